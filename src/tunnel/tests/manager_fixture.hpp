// A started manager with a test guest, and helpers shared by the manager tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "guest_peer.hpp"
#include "tunnel/manager.hpp"

namespace tunnel_test {

inline std::string connectTo(std::uint16_t port, const char* host = "127.0.0.1") {
  return std::string(host) + ":" + std::to_string(port);
}

// The first frame the host sent for connection idx.
inline int firstCommand(Guest& guest, std::uint16_t idx, std::uint16_t* uid = nullptr) {
  for (const tunnel_test::Frame& f : guest.frames()) {
    if (f.idx != idx) continue;
    if (uid != nullptr) *uid = f.uid;
    return f.cmd;
  }
  return -1;
}

inline bool waitAny(Guest& guest, std::uint16_t idx) {
  return guest.waitFor([idx](const std::vector<tunnel_test::Frame>& frames) {
    for (const auto& f : frames)
      if (f.idx == idx) return true;
    return false;
  });
}

// A resolver that never answers.
class SilentResolver : public tunnel::Resolver {
 public:
  void resolve(const std::string&, const std::string&, Done) override {}
};

class ManagerTest : public ::testing::Test {
 protected:
  void startManager(const tunnel::ManagerSettings& settings = {}) {
    manager = std::make_unique<tunnel::Manager>(nullptr, false, false, settings);
    manager->start();
    guest = std::make_unique<Guest>(*manager);
  }
  void TearDown() override {
    if (guest) guest->finish();
    guest.reset();
    manager.reset();
  }

  // Barrier through the service thread: a Connect to a closed port is
  // answered with Close once everything posted before it has run.
  void barrier() {
    static std::uint16_t next = 60000;
    const std::uint16_t idx = next++;
    ASSERT_EQ(guest->write(frame(idx, 1, tunnel::CmdConnect, connectTo(closedPort.port()))), 12 +
              static_cast<int>(connectTo(closedPort.port()).size()));
    ASSERT_TRUE(guest->waitCount(idx, tunnel::CmdClose, 1));
  }

  // A port nothing listens on (bound, never listening).
  struct ClosedPort {
    ClosedPort() {
      fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
      socklen_t len = sizeof sa;
      getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
      value = ntohs(sa.sin_port);
    }
    ~ClosedPort() { close(fd); }
    std::uint16_t port() const { return value; }
    int fd;
    std::uint16_t value;
  } closedPort;

  std::unique_ptr<tunnel::Manager> manager;
  std::unique_ptr<Guest> guest;
};

}  // namespace tunnel_test
