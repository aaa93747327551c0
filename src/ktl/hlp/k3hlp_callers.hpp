// The transport's account of callers before their login and its log of
// what strangers make it do.
//
// The account (base/util/caller_account.hpp) is one per process and off
// until the engine turns it on with its bounds: the TCP line counts each
// connection from its accept (those of the portal's line, its relay
// tunnels, in a pool of their own), level 2 each listen
// a call takes and each session it becomes (a session on a line that counts
// no connection is a caller of its own, in the pool of unchecked addresses
// when its line carries datagrams), the session layers each session until
// its close is done. Holders mark how far a caller got: the TCP line its
// first packet, level 2 its call, the guest session its init record; the
// guest session also marks a caller whose login is being decided, one that
// logged in and one whose login timed out.
//
// The log lines strangers can cause (refusals, callers ended to make room,
// dropped calls, set-ups ended) go through KtlLogSummarised: the first of a
// kind from an address in full, the repeats of the next 10 seconds counted
// in one line, so that no caller can fill the log. The lines every
// connection writes (accepted, ended, closed) are written in full for a few
// connections a second (KtlConnectionLinesInFull), counted for the rest.
// Callers ended to make room and penalties also go to the log of logins
// (base/util/login_log.hpp), summarised over its own window.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/util/caller_account.hpp"

CallerAccount& KtlCallers();
// Whether the account counts (the engine turned it on).
bool KtlCallersOn();
// Turns the account on with these bounds (a process's earlier callers are
// forgotten), or off.
void KtlCallersTurnOn(const CallerAccount::Bounds& bounds);
void KtlCallersTurnOff();

// `text` at qlog `level` (3 info, 4 warning) on the transport's log when it
// is the first of `kind` from `address` in 10 s; the repeats are counted
// and told in one line when the 10 s have passed. `kind` names no address.
void KtlLogSummarised(int level, const std::string& kind, const std::string& address,
                      const std::string& text);
// The summary lines of the windows that have ended (a periodic wake-up
// calls it, so that a last burst is told without a further event).
void KtlLogSummariesEnded();
// Whether the lines of a new connection from `address` are written in full:
// a few connections a second from one address and in all are; the lines of
// the others are left out, counted per address by KtlLogSummarised, so
// that connections opened and closed in a stream cannot push the lines of
// logins and refusals out of the log's rotation.
bool KtlConnectionLinesInFull(const std::string& address);
// The clock of that count (tests; empty: the steady clock).
using KtlLinesClock = std::function<std::chrono::steady_clock::time_point()>;
void KtlSetConnectionLinesClock(KtlLinesClock clock);
// Logs the caller an admission ended to make room, if any (`newcomer`: the
// address of the caller that takes its place).
// and the penalty its address got for it.
void KtlLogMadeRoom(const CallerAccount::Admission& admission, const std::string& newcomer);
// A caller's time for its set-up or login ran out (`what`: which time):
// its address's strike, logged when it brings a penalty.
void KtlCallerTimedOut(std::uint64_t caller, const char* what);
// A login was accepted on the caller: it leaves the account, and a penalty
// of its address is cleared (logged).
void KtlCallerLoggedIn(std::uint64_t caller);
