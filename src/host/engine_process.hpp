// Process-level pieces of the engine: the single-instance lock, the
// console-user rule and watch, the redirect of the standard streams and the
// signal thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <thread>

#include "platform/paths.hpp"

namespace host {

// The lock file and the folders of the engine's own files.
constexpr const char* kLockFile = platform::kEngineLock;
constexpr const char* kHostIni = platform::kHostIni;
constexpr const char* kHostXml = platform::kHostXml;
constexpr const char* kProgram = "zelvohost";

// Descriptor of the held single-instance lock; -1 when none is held.
extern std::atomic<int> Fd_lockfile;
// Set when the engine runs as GUI agent: any console change then ends it.
extern std::atomic<int> isGUIAgent;

// Exit code of an engine that could not take the single-instance lock.
constexpr int kLockRefusedExit = 37;

// Opens `path` (a path of this machine) and takes a whole-file write lock
// without waiting. The folder is created owner-only when missing; the file is
// created 0600 and a symbolic link there is not followed. Returns the
// descriptor, or -1 after saying why on standard error, with the lock's path
// and the exit code the engine then ends with: "zelvohost locked: another
// engine is running" (and the holder's process id) when the lock is held,
// "zelvohost get lock: cannot open" with the system error (and, for a user
// other than root, how to get a lock of one's own) when it cannot be opened.
int AcquireSingleInstanceLock(const std::string& path);
// Releases the lock (the descriptor stays open).
void ReleaseSingleInstanceLock(int fd);

// The console user: the owner of the active display; "loginwindow" when the
// display belongs to root or to a greeter account; nothing without a display.
std::optional<std::string> ConsoleUserName();
// Whether `processUser` may run the engine while `consoleUser` is at the console.
bool ConsoleRuleAllows(const std::string& processUser,
                       const std::optional<std::string>& consoleUser);
// Login name of the process's real user ("" when unknown).
std::string ProcessUserName();

// Follows the console user on a thread of its own, one look a second, until
// destroyed. `login` gets a new console user, `logout` runs when there is
// none any more. The current user at start is not reported.
class ConsoleWatch {
 public:
  ConsoleWatch(std::function<void(const std::string&)> login, std::function<void()> logout);
  ~ConsoleWatch();
  ConsoleWatch(const ConsoleWatch&) = delete;
  ConsoleWatch& operator=(const ConsoleWatch&) = delete;

 private:
  struct State;
  std::shared_ptr<State> state_;
  std::thread thread_;
};
// The engine's reactions: a login other than the login window (any login for
// a GUI agent) and every logout end the process with exit code 1.
void LoginFunction(const std::string& user);
void LogoutFunction();
// Ends the engine with `code` for a change of the console: logs `reason` with
// the engine's display at warning level and leaves it for the daemon in its
// run folder (platform::kConsoleChangeNote).
[[noreturn]] void EndForConsoleChange(int code, const std::string& reason);

// Reopens standard output and error for appending on zelvohost.out and
// zelvohost.err in `folder` (created owner-only when missing), 0600, never
// through a symbolic link. Failures are reported and start-up goes on.
void RedirectStandardStreams(const std::string& folder);

// Blocks the terminating signals in the calling thread and in every thread
// it starts afterwards; called first thing, so that only the signal thread
// ever takes them.
void BlockTerminatingSignals();

// The C library's allocator in a process of many short-lived threads. Every
// TCP connection to the engine has a receive thread with two packet buffers
// of about 100 kB, and every session before its login a login time-out
// thread. glibc gives each thread that allocates an arena of its own (up to
// eight per core), and an arena gives freed pages back only from its top, so
// a crowd of strangers left 20 to 30 MB behind after they had gone.
// `BoundMallocArenas` lets all threads share kMallocArenas arenas (each keeps
// a little when trimmed); it runs first thing in main, before any thread
// starts, as arenas made earlier stay. `ReturnFreeMemory` hands the free pages
// of every arena back to the system; the host application calls it on each
// maintenance step. Without glibc (or under a sanitizer's allocator) both do
// nothing.
constexpr int kMallocArenas = 4;
void BoundMallocArenas();
void ReturnFreeMemory();

// Writes "zelvohost caught signal N. Exiting." and a line end into `out`
// (cut to room - 1 characters and terminated); the characters written. Uses
// nothing but async-signal-safe work, for the crash-signal handler.
std::size_t FormatSignalLine(char* out, std::size_t room, int sig);

// Takes SIGHUP, SIGINT, SIGQUIT, SIGTERM and SIGTSTP on a thread of its own
// (they are blocked in every other thread started afterwards), ignores
// SIGPIPE and makes SIGSEGV end the process at once. On a taken signal the
// thread writes "zelvohost caught signal N. Exiting.", runs `close` (the
// application's ordered close, bounded by the caller), releases the lock and
// ends the process with exit code 1.
void StartSignalThread(std::function<void()> close);

}  // namespace host
