// Station processes of the file-manager tests: a host running the service
// with a test post entry and a test client, each with its own transport,
// joined by a TCP line on 127.0.0.1.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "station_process.hpp"

namespace qfmtest {

// A host and a client station.
class StationPair : public ::testing::Test {
 protected:
  // `relay` (when given) starts something between the two and returns the
  // port the client calls instead of the host's.
  void Start(std::vector<std::string> hostArgs, const std::function<uint16_t(uint16_t)>& relay = nullptr) {
    const uint16_t port = FreePort();
    hostArgs.insert(hostArgs.begin(), {"--host", std::to_string(port)});
    host_ = std::make_unique<Station>(hostArgs);
    ASSERT_TRUE(host_->Opened()) << host_->Output();
    const uint16_t call = relay ? relay(port) : port;
    ASSERT_NE(call, 0);
    client_ = std::make_unique<Station>(
        std::vector<std::string>{"--client", std::to_string(call), "--peer", "QFMHOST"});
    ASSERT_TRUE(client_->Opened()) << client_->Output();
  }
  // Sends `command` to the client and waits for `answer` from it.
  void Client(const std::string& command, const std::string& answer) {
    client_->Send(command);
    ASSERT_TRUE(client_->Wait(answer)) << command << "\n" << client_->Output() << "\nhost:\n"
                                       << host_->Output();
  }
  void TearDown() override {
    if (client_) {
      EXPECT_EQ(client_->Quit(), 0) << client_->Output();
    }
    if (host_) {
      EXPECT_EQ(host_->Quit(), 0) << host_->Output();
    }
  }
  std::unique_ptr<Station> host_, client_;
};

}  // namespace qfmtest
