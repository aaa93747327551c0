// An sshd on loopback for the benchmarks' comparisons: a throw-away host key
// and a key of its own for root. `Client` gives the command line of ssh, scp
// or sftp that reaches it through a master connection kept open: each
// command opens a channel on it, without a key exchange and login of its own,
// as our transfers run on a session that is already open. What a new
// connection costs is measured apart, in `setup_seconds`.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "free_port.hpp"

namespace benchsshd {

inline int Run(const std::string& command) { return std::system(command.c_str()); }

struct Sshd {
  std::string dir;
  std::uint16_t port = 0;
  std::unique_ptr<testpeers::ChildProcess> p;
  std::unique_ptr<testpeers::ChildProcess> master;  // ends before the server
  double setup_seconds = -1;  // one new connection (best of 3): key exchange, login, "true"

  // `program` with the option that names the port, e.g. "ssh -p" or "sftp -q -P".
  std::string Client(const std::string& program) const { return Command(program, true); }

  // The same on a connection of its own (ssh takes the first value of an option).
  std::string Command(const std::string& program, bool shared) const {
    return program + " " + std::to_string(port) + " -o ControlPath=" + (shared ? dir + "/master" : "none") +
           " -o ControlMaster=no -i " + dir +
           "/user -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null -o LogLevel=ERROR";
  }

  bool Start(const std::string& base) {
    dir = base + "/ssh";
    mkdir(dir.c_str(), 0700);
    mkdir("/run/sshd", 0755);
    if (Run("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host >/dev/null") != 0 ||
        Run("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/user >/dev/null") != 0 ||
        Run("cp " + dir + "/user.pub " + dir + "/authorized") != 0)
      return false;
    port = testports::FreeLoopbackPort();
    std::ofstream(dir + "/sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << dir
                                        << "/host\nAuthorizedKeysFile " << dir
                                        << "/authorized\nPermitRootLogin prohibit-password\nStrictModes no\n"
                                           "UsePAM no\nPidFile none\nSubsystem sftp internal-sftp\n";
    p = std::make_unique<testpeers::ChildProcess>(
        std::vector<std::string>{"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"},
        std::vector<std::string>{}, true);
    bool up = false;
    for (int i = 0; i < 100 && !up; ++i) {
      up = Run(Command("ssh -p", false) + " root@127.0.0.1 true 2>/dev/null") == 0;
      if (!up) usleep(100000);
    }
    if (!up) return false;
    for (int i = 0; i < 3; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (Run(Command("ssh -p", false) + " root@127.0.0.1 true 2>/dev/null") != 0) return false;
      const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      if (setup_seconds < 0 || s < setup_seconds) setup_seconds = s;
    }
    master = std::make_unique<testpeers::ChildProcess>(
        std::vector<std::string>{"ssh", "-p", std::to_string(port), "-i", dir + "/user", "-o",
                                 "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                 "LogLevel=ERROR", "-o", "ControlMaster=yes", "-o",
                                 "ControlPath=" + dir + "/master", "-N", "-n", "root@127.0.0.1"},
        std::vector<std::string>{}, true);
    for (int i = 0; i < 100; ++i) {
      if (Run("ssh -o ControlPath=" + dir + "/master -O check root@127.0.0.1 2>/dev/null") == 0) return true;
      usleep(100000);
    }
    return false;
  }
};

}  // namespace benchsshd
