// The workers that decide logins away from the threads that serve sessions:
// account checks through PAM and calls to the security server. Each check
// runs on one of a few workers of its own; further checks wait, at most as
// many as the caller table holds callers before their login (every caller
// has at most one check under way), and a check beyond that is refused.
#pragma once

#include <functional>

namespace sessionserver {

// Workers deciding logins at once.
constexpr unsigned kLoginWorkers = 4;

// Runs the check on a login worker; false (the check destroyed unrun) when
// as many checks as the bounds allow are running and waiting.
bool RunLoginCheck(std::function<void()> check);

}  // namespace sessionserver
