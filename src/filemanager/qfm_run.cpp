#include "filemanager/qfm_run.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/util/log_text.hpp"
#include "filemanager/qfm_module.hpp"
#include "filemanager/qfm_post.hpp"
#include "filemanager/qfm_util.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "platform/process/process.hpp"

namespace {

constexpr u32 kStarted = 0xFFFFFFFFu;
constexpr int kMaxGroups = 256;

// One program start. Everything the child needs is prepared before it
// exists: between fork and exec it only makes system calls.
struct RunRecord {
  u64 callerValue;
  u32 wait;  // 0 no wait, all ones no limit, else milliseconds
  u32 pid;
  u32 startTime;
  std::atomic<u32> status;  // 0 starting, all ones started, 4 no process
  QfmRunOwner* owner;
  std::shared_ptr<QfmRunHold> hold;  // set when the watcher follows the owner
  char work[kQfmCommandLine + 1];
  char* argv[kQfmMaxArguments + 1];
  uid_t uid;
  gid_t gid;
  gid_t groups[kMaxGroups];
  int groupCount;
  char home[300], user[80], logname[80];
  char* envp[5];
};

// The user's environment: nothing of the engine's.
void PrepareIdentity(RunRecord* r) {
  r->uid = geteuid();
  r->gid = getegid();
  r->groupCount = getgroups(kMaxGroups, r->groups);
  if (r->groupCount < 0) r->groupCount = 0;
  struct passwd pw, *found = nullptr;
  char buffer[4096];
  if (getpwuid_r(r->uid, &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    snprintf(r->home, sizeof r->home, "HOME=%s", pw.pw_dir);
    snprintf(r->user, sizeof r->user, "USER=%s", pw.pw_name);
    snprintf(r->logname, sizeof r->logname, "LOGNAME=%s", pw.pw_name);
  } else {
    snprintf(r->home, sizeof r->home, "HOME=/");
    snprintf(r->user, sizeof r->user, "USER=%u", unsigned(r->uid));
    snprintf(r->logname, sizeof r->logname, "LOGNAME=%u", unsigned(r->uid));
  }
  static char path[] = "PATH=/usr/local/bin:/usr/bin:/bin";
  r->envp[0] = r->home;
  r->envp[1] = r->user;
  r->envp[2] = r->logname;
  r->envp[3] = path;
  r->envp[4] = nullptr;
}

// In the child: takes the user's ids for good (real, effective, saved) and
// the user's groups, then runs the program. Only system calls here.
[[noreturn]] void RunChild(const RunRecord* r) {
  // The thread runs with the user's effective ids over the engine's real
  // ones; back to the engine's first, so that the groups can be set.
  if (syscall(SYS_setresuid, -1, 0, -1) == 0 &&
      syscall(SYS_setgroups, r->groupCount, r->groups) != 0)
    _exit(errno);
  if (syscall(SYS_setresgid, r->gid, r->gid, r->gid) != 0) _exit(errno);
  if (syscall(SYS_setresuid, r->uid, r->uid, r->uid) != 0) _exit(errno);
  // The program gets none of the engine's sockets or files, and none of the
  // signals it blocks or ignores.
  platform::process::CloseDescriptorsOnExec();
  platform::process::ResetSignalsForExec();
  execve(r->argv[0], r->argv, r->envp);
  _exit(errno);
}

void Hook(QfmRunStep step) {
  if (auto hook = gQfmRunHook.load()) hook(step);
}

// The watcher no longer looks at its owner. Told while the lock is held:
// the owner may free its fields as soon as it sees this.
void LetGo(QfmRunHold* hold) {
  std::lock_guard<std::mutex> guard(hold->lock);
  --hold->watchers;
  hold->changed.notify_all();
}

void Deliver(QfmRunOwner* owner, u32 result) {
  owner->error = result;
  owner->extended = 0;
  owner->finished = 1;
  ExecObjPost(owner->exec);
}

// Waits for the end of a child nobody follows any more, so that it does
// not stay behind as a zombie.
void Reap(pid_t pid) {
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Follows the program for its owner until it ends, its wait runs out or the
// owner withdraws. The owner's fields are only looked at under the hold's
// lock, and the owner waits for the let-go before it frees them. False when
// the program's end was already collected.
bool Follow(QfmRunOwner* owner, QfmRunHold* hold, pid_t pid, u32 wait, u32 start) {
  std::unique_lock<std::mutex> lock(hold->lock);
  bool running = true;
  for (;;) {
    lock.unlock();
    Hook(QfmRunStep::kWatcherPoll);
    lock.lock();
    if (owner->waiting == 0) break;  // withdrawn: the program runs on
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      Deliver(owner, WIFEXITED(status) ? u32(WEXITSTATUS(status)) : 4);
      running = false;
      break;
    }
    if (done < 0 && errno != EINTR) {
      Deliver(owner, u32(errno));
      running = false;
      break;
    }
    if (wait != 0xFFFFFFFFu && start + wait / 1000 < KYTime()) {
      Deliver(owner, 16);  // the program runs on
      break;
    }
    // A withdrawal wakes the watcher at once.
    hold->changed.wait_for(lock, std::chrono::milliseconds(100));
  }
  --hold->watchers;
  hold->changed.notify_all();
  return running;
}

}  // namespace

QfmRunOwner::~QfmRunOwner() { QfmRunWithdraw(this); }

std::atomic<void (*)(QfmRunStep)> gQfmRunHook{nullptr};

void QfmRunWithdraw(QfmRunOwner* owner) {
  QfmRunHold* hold = owner->hold.get();
  std::unique_lock<std::mutex> lock(hold->lock);
  owner->waiting = 0;
  if (hold->watchers == 0) return;
  hold->changed.notify_all();
  Hook(QfmRunStep::kOwnerWaits);
  hold->changed.wait(lock, [hold] { return hold->watchers == 0; });
}

int QfmSplitCommandLine(const char* line, char* work, size_t workSize,
                        char* argv[kQfmMaxArguments + 1]) {
  const size_t len = strnlen(line, kQfmCommandLine + 1);
  if (len > kQfmCommandLine || len >= workSize) return -1;
  for (size_t i = 0; i < len; ++i) work[i] = line[i] == '\\' ? '/' : line[i];
  work[len] = '\0';
  int count = 1;
  argv[0] = work;
  bool quoted = false;
  for (size_t i = 0; i < len; ++i) {
    if (work[i] == '"') {
      quoted = !quoted;
    } else if (work[i] == ' ' && !quoted) {
      if (count == kQfmMaxArguments) return -1;
      work[i] = '\0';
      argv[count++] = work + i + 1;
    }
  }
  argv[count] = nullptr;
  return count;
}

u32 KYRunProgram(u64 callerValue, QfmRunOwner* owner, const QfmRecord* request) {
  // Programs run as the session's user only: never as the engine.
  if (owner == nullptr || owner->exec == nullptr || owner->exec->state != 1) {
    QfmLog("\r\nQFM KYRunProgram()>no user's identity: refused", 16);
    return 15;
  }
  auto* r = new (std::nothrow) RunRecord();
  if (r == nullptr) return 3;
  u32 seconds = 0;
  if (request->length >= 12) memcpy(&seconds, request->body + 8, 4);
  const char* line = reinterpret_cast<const char*>(request->body + 12);
  const size_t room = request->length > 12 ? std::min<size_t>(request->length - 12, 560) : 0;
  if (strnlen(line, room) >= room ||
      QfmSplitCommandLine(line, r->work, sizeof r->work, r->argv) < 0) {
    delete r;
    return 1;
  }
  PrepareIdentity(r);
  r->callerValue = callerValue;
  r->owner = owner;
  r->wait = seconds == 0      ? 0
            : seconds == 1000 ? 0xFFFFFFFFu
            : seconds >= 0xFFFFFFFFu / 1000 ? 0xFFFFFFFEu
                                             : seconds * 1000;
  owner->waiting = 1;
  owner->finished = 0;
  if (r->wait != 0) {
    // Counted before the watcher exists: a withdrawal from here on waits
    // for it.
    r->hold = owner->hold;
    std::lock_guard<std::mutex> guard(r->hold->lock);
    ++r->hold->watchers;
  }
  if (KTLBeginThread(WaitForProcessUNX, 4096, r) == 0xFFFFFFFFu) {
    if (r->hold) LetGo(r->hold.get());
    owner->waiting = 0;
    delete r;
    return 4;
  }
  u32 status;
  while ((status = r->status.load()) == 0) K3HlpSleep(10);
  // The watcher took what it needs before it reported: the record is the
  // starter's to free in every case.
  delete r;
  if (status == kStarted) return 0;
  owner->waiting = 0;
  return status;
}

void WaitForProcessUNX(void* argument) {
  auto* r = static_cast<RunRecord*>(argument);
  // What the watcher needs after the starter freed the record.
  QfmRunOwner* owner = r->owner;
  const u32 wait = r->wait;
  const std::shared_ptr<QfmRunHold> hold = std::move(r->hold);
  const pid_t pid = fork();
  if (pid == 0) RunChild(r);
  if (pid < 0) {
    if (hold) LetGo(hold.get());
    r->status = 4;
    return;
  }
  K3HlpSleep(1000);
  r->pid = u32(pid);
  r->startTime = KYTime();
  const u32 start = r->startTime;
  // The starter frees the record as soon as it sees this.
  r->status = kStarted;
  // A program whose end the poll collected is not waited for again: its
  // process id may already belong to another child.
  if (!hold || Follow(owner, hold.get(), pid, wait, start)) Reap(pid);
}

namespace {

u32 NotCarriedOut(const char* what) {
  QfmLog(what);
  QfmLog(" QFM: not carried out by this host ");
  return kQfmNotSupported;
}

}  // namespace

u32 KYLogoff(u64, const KtlAddr*) { return NotCarriedOut("\r\nQFM Logoff"); }
u32 KYRestart(u64, const KtlAddr*) { return NotCarriedOut("\r\nQFM Restart"); }
u32 KYPoweroff(u64, const KtlAddr*) { return NotCarriedOut("\r\nQFM Poweroff"); }
u32 KYLock(u64, const KtlAddr*) { return NotCarriedOut("\r\nQFM Lock"); }

u32 KYUsercmd(u64, const char* command, const KtlAddr* guest) {
  QfmLog("\r\nQFM User command : ");
  QfmLog(LogText(command != nullptr ? command : "").c_str());
  _QFM_POST post;
  memset(&post, 0, sizeof post);
  if (guest != nullptr) post.peer = *guest;
  const size_t n = strnlen(command, 260);
  memcpy(post.data, command, n);
  post.data[n] = '\0';
  PostUser(&post, QFM_POST_USERCMD, nullptr);
  u32 result;
  memcpy(&result, post.data, 4);
  return result;
}
