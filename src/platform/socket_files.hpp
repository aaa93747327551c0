// The local socket files this process has bound, so that an end that skips
// the owners' destructors (the engine's exit after a terminating signal)
// still removes them.
#pragma once

#include <functional>
#include <string>

namespace platform {
namespace socketfiles {

// Runs `bind`, which makes the socket file at `path`, and remembers the path
// when it returns true. Once RemoveAll has run, `bind` is not run and the
// result is false: no file is made that the ending process would leave.
bool Make(const std::string& path, const std::function<bool()>& bind);

// Forgets `path`; its owner removes the file itself.
void Forget(const std::string& path);

// Removes every remembered path that still is a socket (a file or link put
// there since stays) and refuses further Make calls.
void RemoveAll();

}  // namespace socketfiles
}  // namespace platform
