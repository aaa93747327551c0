// Station processes of the file-manager tests: a host running the service
// with a test post entry and a test client, each with its own transport,
// joined by a TCP line on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../child_process.hpp"

namespace qfmtest {

// A loopback TCP port that is free now.
inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// A station process in a root of its own (the encryption layer reads its
// random devices below it).
class Station {
 public:
  explicit Station(std::vector<std::string> args) {
    char dir[] = "/tmp/qfmstationXXXXXX";
    root_ = mkdtemp(dir) ? dir : "";
    mkdir((root_ + "/dev").c_str(), 0755);
    symlink("/dev/random", (root_ + "/dev/random").c_str());
    symlink("/dev/urandom", (root_ + "/dev/urandom").c_str());
    args.insert(args.begin(), QFM_STATION_PATH);
    process_ = std::make_unique<testpeers::ChildProcess>(args, std::vector<std::string>{"ZELVO_ROOT=" + root_});
  }
  ~Station() {
    process_.reset();
    if (!root_.empty()) std::system(("rm -rf " + root_).c_str());
  }
  bool Wait(const std::string& text) { return process_->WaitForOutput(text, std::chrono::seconds(120)); }
  void Send(const std::string& line) { process_->Send(line); }
  const std::string& Output() const { return process_->output(); }
  // Ends the process by its command; its exit status (0: it ran clean).
  int Quit() {
    process_->Send("QUIT");
    return process_->Wait(std::chrono::seconds(120));
  }

 private:
  std::string root_;
  std::unique_ptr<testpeers::ChildProcess> process_;
};

// A host and a client station.
class StationPair : public ::testing::Test {
 protected:
  // `relay` (when given) starts something between the two and returns the
  // port the client calls instead of the host's.
  void Start(std::vector<std::string> hostArgs, const std::function<uint16_t(uint16_t)>& relay = nullptr) {
    const uint16_t port = FreePort();
    hostArgs.insert(hostArgs.begin(), {"--host", std::to_string(port)});
    host_ = std::make_unique<Station>(hostArgs);
    ASSERT_TRUE(host_->Wait("READY")) << host_->Output();
    const uint16_t call = relay ? relay(port) : port;
    ASSERT_NE(call, 0);
    client_ = std::make_unique<Station>(
        std::vector<std::string>{"--client", std::to_string(call), "--peer", "QFMHOST"});
    ASSERT_TRUE(client_->Wait("READY")) << client_->Output();
    ASSERT_EQ(client_->Output().find("FAILED"), std::string::npos) << client_->Output();
  }
  // Sends `command` to the client and waits for `answer` from it.
  void Client(const std::string& command, const std::string& answer) {
    client_->Send(command);
    ASSERT_TRUE(client_->Wait(answer)) << command << "\n" << client_->Output() << "\nhost:\n"
                                       << host_->Output();
  }
  void TearDown() override {
    if (client_) EXPECT_EQ(client_->Quit(), 0) << client_->Output();
    if (host_) EXPECT_EQ(host_->Quit(), 0) << host_->Output();
  }
  std::unique_ptr<Station> host_, client_;
};

}  // namespace qfmtest
