// Network namespaces for the tests: a pair joined by a veth pair, and child
// processes that run inside one of them.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "ktl/drivers/ktl_drivers.hpp"

namespace drvtest {

inline bool Run(const std::string& command) {
  return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Two namespaces with unique names and a veth pair between them; removed
// again whatever happens.
class NetnsPair {
 public:
  NetnsPair() {
    int id = static_cast<int>(getpid() % 100000);
    nsA_ = "zdrvA" + std::to_string(id);
    nsB_ = "zdrvB" + std::to_string(id);
    subnet_ = "10.77." + std::to_string(id % 250) + ".";
    std::string va = "zva" + std::to_string(id), vb = "zvb" + std::to_string(id);
    ok_ = Run("ip netns add " + nsA_);
    created_ = ok_;
    ok_ = ok_ && Run("ip netns add " + nsB_);
    ok_ = ok_ && Run("ip link add " + va + " type veth peer name " + vb);
    ok_ = ok_ && Run("ip link set " + va + " netns " + nsA_);
    ok_ = ok_ && Run("ip link set " + vb + " netns " + nsB_);
    ok_ = ok_ && Run("ip -n " + nsA_ + " addr add " + subnet_ + "1/24 dev " + va);
    ok_ = ok_ && Run("ip -n " + nsB_ + " addr add " + subnet_ + "2/24 dev " + vb);
    ok_ = ok_ && Run("ip -n " + nsA_ + " link set " + va + " up");
    ok_ = ok_ && Run("ip -n " + nsB_ + " link set " + vb + " up");
    ok_ = ok_ && Run("ip -n " + nsA_ + " link set lo up");
    ok_ = ok_ && Run("ip -n " + nsB_ + " link set lo up");
  }
  ~NetnsPair() {
    // Deleting a namespace deletes its end of the veth pair and the other end.
    Run("ip netns del " + nsA_);
    Run("ip netns del " + nsB_);
  }
  bool Ok() const { return ok_; }
  const std::string& A() const { return nsA_; }
  const std::string& B() const { return nsB_; }
  const std::string& Subnet() const { return subnet_; }

 private:
  std::string nsA_, nsB_, subnet_;
  bool ok_ = false;
  bool created_ = false;
};

// Enters the namespace whose file is at path (async-signal-safe calls only).
inline bool EnterNetns(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

// Runs body in a forked child inside the namespace ns: the body shares what
// the test made before (pipes, keys), so the child does not exec. The
// namespace's path is built before the fork, so the child enters it with
// async-signal-safe calls.
inline pid_t Spawn(const std::string& ns, int (*body)()) {
  const std::string path = "/var/run/netns/" + ns;
  pid_t pid = fork();
  if (pid == 0) {
    int rc = EnterNetns(path.c_str()) ? 0 : 99;
    if (rc == 0) {
      KtlRegisterStandardDrivers();
      rc = body();
    }
    fflush(nullptr);
    _exit(rc);
  }
  return pid;
}

// Waits up to `seconds` for the byte another process writes on the pipe
// end fd when it has reached a step; false when none came.
inline bool AwaitStep(int fd, int seconds) {
  pollfd p{fd, POLLIN, 0};
  char step = 0;
  return poll(&p, 1, seconds * 1000) == 1 && read(fd, &step, 1) == 1;
}

// Tells the process waiting with AwaitStep on the pipe that a step is done.
inline bool SignalStep(int fd) {
  const char step = 1;
  return write(fd, &step, 1) == 1;
}

inline int Wait(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 10; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 98;
    usleep(100000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return 97;
}

}  // namespace drvtest
