// The workers that decide logins away from the threads that serve sessions:
// account checks through PAM and calls to the security server. Each check
// runs on one of a few workers of its own; further checks wait, at most as
// many as the caller table holds callers before their login (every caller
// has at most one check under way).
//
// A waiting check whose session has ended is dropped unrun at once and
// holds no place; one that has started runs to its end (its session then
// ignores the outcome). Waiting checks are taken by the caller's address in
// turn, one of each address that has any waiting, so a caller's check waits
// behind at most one of each other address's. When as many checks as the
// bounds allow run and wait, the address with the most checks waiting gives
// way: a newcomer from it is refused, otherwise its oldest waiting check is
// dropped (and that check's session refused) for the newcomer.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace sessionserver {

// Workers deciding logins at once.
constexpr unsigned kLoginWorkers = 4;

struct LoginCheck {
  // The caller's address: waiting checks are taken in turn by it.
  std::string address;
  // Set once the check's session has ended (none: it never ends).
  std::shared_ptr<const std::atomic<bool>> ended;
  // The check, run on a login worker.
  std::function<void()> run;
  // Called instead of the check when it waited and was dropped for another
  // address's check (on that check's submitting thread).
  std::function<void()> dropped;
};

// Runs the check on a login worker, now or once it is its turn; false (the
// check destroyed unrun) when the bounds allow no more and its address has
// the most waiting.
bool RunLoginCheck(LoginCheck check);

}  // namespace sessionserver
