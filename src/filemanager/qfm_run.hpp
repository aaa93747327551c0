// Programs started on the host for a guest, and the remote-management
// commands (log off, restart, power off, lock, the user command) handed to
// the host application.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>

#include "filemanager/qfm_commobj.hpp"
#include "filemanager/qfm_records.hpp"

constexpr size_t kQfmCommandLine = 559;
constexpr int kQfmMaxArguments = 10;

// Error code of a command the host does not carry out.
constexpr u32 kQfmNotSupported = 17;

// The hand-back between an owner and the watchers that follow it: shared by
// both, so that neither frees it while the other may still touch it.
struct QfmRunHold {
  std::mutex lock;
  std::condition_variable changed;  // a withdrawal, or a watcher let go
  int watchers = 0;                 // watchers that still look at the owner
};

// The fields through which a waiting start reports to its owner. A watcher
// looks at them until it has delivered or seen the owner withdraw; an owner
// withdraws with QfmRunWithdraw before it frees them (its destructor does).
struct QfmRunOwner {
  std::atomic<u32> waiting{0};   // cleared by QfmRunWithdraw
  std::atomic<u32> finished{0};  // set after the result
  std::atomic<u32> error{0};     // exit code, 4 killed by a signal, 16 time-out
  std::atomic<u32> extended{0};
  QfmExecObj* exec = nullptr;  // the owner's thread: posted with the result
  std::shared_ptr<QfmRunHold> hold = std::make_shared<QfmRunHold>();

  QfmRunOwner() = default;
  QfmRunOwner(const QfmRunOwner&) = delete;
  QfmRunOwner& operator=(const QfmRunOwner&) = delete;
  ~QfmRunOwner();
};

// Withdraws the owner from the program it waits for (the program runs on)
// and returns once no watcher looks at the owner's fields any more.
void QfmRunWithdraw(QfmRunOwner* owner);

// Test hook: called by a watcher at each poll, before it looks at its
// owner, and by an owner that has to wait for its watchers to let go.
enum class QfmRunStep { kWatcherPoll, kOwnerWaits };
extern std::atomic<void (*)(QfmRunStep)> gQfmRunHook;

// Splits a command line as a started program gets it: '\' becomes '/',
// arguments end at spaces outside double quotes (the quotes stay, two
// spaces give an empty argument). `work` receives the arguments, `argv`
// points into it and ends with null. The number of arguments, or -1 when
// the line is longer than 559 characters or has more than ten arguments.
int QfmSplitCommandLine(const char* line, char* work, size_t workSize,
                        char* argv[kQfmMaxArguments + 1]);

// Starts the program of a run request (in-memory body: three u32, the third
// the wait time in seconds, 0 no wait and 1000 no limit; then the 560-byte
// command line) as the user whose identity the owner's thread has: real,
// effective and saved ids and the groups of that user, with an environment
// of HOME, USER, LOGNAME and PATH only. Returns 0 started, 1 a command line
// that cannot be run (too long, too many arguments), 3 no memory, 4 no
// process could be made, 15 no user's identity (the owner's thread runs
// without one). With a wait time the result reaches the owner later.
u32 KYRunProgram(u64 callerValue, QfmRunOwner* owner, const QfmRecord* request);
// The thread procedure of a program start.
void WaitForProcessUNX(void* record);

// Log off, restart, power off and lock: this host does not carry them out
// and answers kQfmNotSupported.
u32 KYLogoff(u64 ignored, const KtlAddr* guest);
u32 KYRestart(u64 ignored, const KtlAddr* guest);
u32 KYPoweroff(u64 ignored, const KtlAddr* guest);
u32 KYLock(u64 ignored, const KtlAddr* guest);
// Hands the user command (at most 260 characters) to the host application;
// its result.
u32 KYUsercmd(u64 ignored, const char* command, const KtlAddr* guest);
