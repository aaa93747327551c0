// The host application's whole life without an event loop, on the default
// profiles: open, close, destroy, round after round, with the close of the
// guest line still inside the transport when the host goes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "../../../tests/free_port.hpp"
#include "host/kyapphost.hpp"
#include "host_xml_root.hpp"
#include "ktl/core/ktl_stack.hpp"
#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/drivers/ktl_sock.hpp"
#include "ktl/drivers/tests/held_close.hpp"
#include "ktl/kyu/kyu.hpp"

namespace hostclose {

// The transport's net of the host's guest line (a listening TCP line in
// session).
K0Cb* GuestLine() {
  KtlStack* s = KtlDefaultStack();
  for (u16 i = 0; s->cb0t != nullptr && i < s->cb0tCount; ++i) {
    K0Cb* n = s->cb0t[i].K1Cb0eAddr;
    if (n != nullptr && n->K0CbProtocol == KTL_PROT_TCP && n->K0CbStatus == K0ST_SESSION) return n;
  }
  return nullptr;
}

bool WaitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

class HostLife : public ::testing::Test {
 protected:
  void SetUp() override {
    KtlSocketSetBackend(heldclose::HeldApi());
    // Without an event loop nothing leaves the lists: the close waits the
    // whole time, kept short here.
    KyApp::SetCloseWaitForTesting(200);
  }
  void TearDown() override {
    heldclose::TheHold().Disarm();
    KyApp::SetCloseWaitForTesting(3100);
    KtlSocketSetBackend(nullptr);
  }
};

// The close's wait for the connections ends while the guest line's close is
// held inside the transport; the host is destroyed, and the transport's
// close meets the line's hang-up under way. The line is let go once the
// transport's close has either closed the net (and freed what the held
// hang-up still uses) or waits for the net's lock. Every round ends with
// the host gone and the next one opens afresh.
TEST_F(HostLife, DestroyedWhileTheGuestLinesCloseIsUnderWay) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string tcp = std::to_string(testports::FreeLoopbackPort());
    const std::string udp = std::to_string(testports::FreeLoopbackPort(SOCK_DGRAM));
    hosttest::HostXmlRoot root(hosttest::Edits{
        {"<tcp profile_name=\"TCP 1\"", "<tcp profile_name=\"TCP 1\" receiveport=\"" + tcp +
                                            "\" sendport=\"" + tcp + "\""},
        {"<udp profile_name=\"UDP 1\"", "<udp profile_name=\"UDP 1\" receiveport=\"" + udp +
                                            "\" sendport=\"" + udp + "\""}});
    KyApp::ResetCloseOnceForTesting();
    auto app = std::make_unique<KyAppHost>();
    ASSERT_EQ(app->Open(), 0);
    K0Cb* line = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (line = GuestLine()) != nullptr; }));
    KyuSemaphore* netLock = KtlDefaultStack()->semNet;
    heldclose::Hold& hold = heldclose::TheHold();
    // The close on a thread of the transport, not the host's own.
    hold.Arm(true);
    std::thread letGo([&] {
      if (hold.WaitHeld())
        WaitFor([&] { return KtlDrvPartFind(line) == nullptr || kyuSemWaiters(netLock) > 0; });
      hold.LetGo();
    });
    EXPECT_EQ(app->CloseI(), 0);
    app.reset();
    letGo.join();
    EXPECT_TRUE(hold.WasHeld());
  }
}

}  // namespace hostclose
