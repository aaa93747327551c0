// An sshd on loopback for the benchmarks' comparisons: a throw-away host key
// and a key of its own for root. `Client` gives the command line of ssh, scp
// or sftp that reaches it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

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

  // `program` with the option that names the port, e.g. "ssh -p" or "sftp -q -P".
  std::string Client(const std::string& program) const {
    return program + " " + std::to_string(port) + " -i " + dir +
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
    for (int i = 0; i < 100; ++i) {
      if (Run(Client("ssh -p") + " root@127.0.0.1 true 2>/dev/null") == 0) return true;
      usleep(100000);
    }
    return false;
  }
};

}  // namespace benchsshd
