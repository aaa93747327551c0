#include "ktl/hlp/k3hlp_callers.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "base/qlog/qlog_bridge.h"
#include "base/util/login_log.hpp"
#include "base/util/repeat_summary.hpp"

namespace {

std::atomic<bool> gOn{false};

// One summariser per level, so that a summary line keeps the level of the
// lines it counts. Bounded (256 addresses each; kinds are fixed texts).
RepeatSummary& Summary(int level) {
  static auto* info = new RepeatSummary(std::chrono::seconds(10), 256);
  static auto* warning = new RepeatSummary(std::chrono::seconds(10), 256);
  return level >= 4 ? *warning : *info;
}

void LogLines(int level, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) QLOG_LOG(qlog_ktl(), level, "%s", line.c_str());
}

}  // namespace

CallerAccount& KtlCallers() {
  static auto* account = new CallerAccount();
  return *account;
}

bool KtlCallersOn() {
  return gOn.load();
}

void KtlCallersTurnOn(const CallerAccount::Bounds& bounds) {
  KtlCallers().Clear();
  KtlCallers().SetBounds(bounds);
  gOn = true;
}

void KtlCallersTurnOff() {
  gOn = false;
  KtlCallers().Clear();
}

void KtlLogSummarised(int level, const std::string& kind, const std::string& address,
                      const std::string& text) {
  std::vector<std::string> ended;
  const bool full = Summary(level).Note(kind, address, &ended);
  LogLines(level, ended);
  if (full) QLOG_LOG(qlog_ktl(), level, "%s", text.c_str());
}

void KtlLogSummariesEnded() {
  for (int level : {3, 4}) LogLines(level, Summary(level).Ended());
  Logins().WriteEnded();
}

namespace {

// A line of the log of logins that strangers can cause: the transport's log
// summarises it as any, the log of logins over its own, longer window.
void LogLoginSummarised(int level, const std::string& kind, const std::string& address,
                        const std::string& text) {
  KtlLogSummarised(level, kind, address, text);
  Logins().WriteSummarised(level, kind, address, text);
}

void LogPenalty(const std::string& from, std::chrono::milliseconds wait, const char* why) {
  if (wait.count() == 0) return;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.1f", static_cast<double>(wait.count()) / 1000.0);
  LogLoginSummarised(
      4, "Addresses refused for a while (their callers keep ending before their login)", from,
      "Callers from " + from + " refused for " + seconds + " s: " + why +
          " (callers from that address keep ending before their login)");
}

}  // namespace

void KtlCallerTimedOut(std::uint64_t caller, const char* what) {
  if (caller == 0) return;
  std::string from;
  const std::chrono::milliseconds wait = KtlCallers().TimedOut(caller, &from);
  const std::string why = std::string("a caller's ") + what + " timed out";
  LogPenalty(from.empty() ? "unknown" : from, wait, why.c_str());
}

void KtlCallerLoggedIn(std::uint64_t caller) {
  if (caller == 0) return;
  std::string from;
  if (KtlCallers().LoggedIn(caller, &from))
    LogLoginSummarised(3, "Penalties of addresses cleared by a login", from,
                       "A login from " + from + " cleared the strikes of its callers");
}

namespace {

std::mutex gLinesMutex;
KtlLinesClock gLinesClock;  // empty: the steady clock

}  // namespace

void KtlSetConnectionLinesClock(KtlLinesClock clock) {
  std::lock_guard<std::mutex> lock(gLinesMutex);
  gLinesClock = std::move(clock);
}

bool KtlConnectionLinesInFull(const std::string& address) {
  // Connections whose lines are written in full within the current second,
  // from one address and in all (so at most kInAll addresses are held).
  constexpr unsigned kFromOneAddress = 3;
  constexpr unsigned kInAll = 6;
  static std::chrono::steady_clock::time_point second;
  static unsigned inAll = 0;
  static std::map<std::string, unsigned> fromAddress;
  bool full = false;
  {
    std::lock_guard<std::mutex> lock(gLinesMutex);
    const auto now = gLinesClock ? gLinesClock() : std::chrono::steady_clock::now();
    if (now - second >= std::chrono::seconds(1) || now < second) {
      second = now;
      inAll = 0;
      fromAddress.clear();
    }
    auto it = fromAddress.find(address);
    full = inAll < kInAll && (it == fromAddress.end() || it->second < kFromOneAddress);
    if (full) {
      ++inAll;
      ++fromAddress[address];
    }
  }
  if (!full)
    KtlLogSummarised(3, "TCP connections whose lines are left out (more than a few a second)",
                     address,
                     "TCP connection from " + address +
                         ": its lines are left out (more than a few connections a second), "
                         "those of further ones counted");
  return full;
}

void KtlLogMadeRoom(const CallerAccount::Admission& a, const std::string& newcomer) {
  if (a.madeRoom == 0) return;
  const std::string from = a.madeRoomFrom.empty() ? "unknown" : a.madeRoomFrom;
  LogPenalty(from, a.madeRoomPenalty, "a caller was ended to make room");
  LogLoginSummarised(
      4, "Callers before their login ended to make room", from,
      "Caller before its login from " + from + " ended to make room: " + std::to_string(a.callers) +
          " callers are before their login, " + std::to_string(a.madeRoomAddressHeld) +
          " of them from that address; a caller from " +
          (newcomer.empty() ? std::string("unknown") : newcomer) + " takes its place");
}
