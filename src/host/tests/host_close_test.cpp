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
#include "ktl/kyu/kyu.hpp"

namespace hostclose {

// The transport's sockets, with one hold: once armed, the first close of a
// listening TCP socket on a thread other than the test's own waits until
// the test lets it go. That is a line's hang-up, inside the TCP line driver
// with the line's driver state in use: a close of the line that is still
// under way.
struct Hold {
  std::mutex mutex;
  std::condition_variable wake;
  std::thread::id test;
  bool armed = false;
  bool held = false;
  bool letGo = false;

  void Arm() {
    std::lock_guard<std::mutex> lock(mutex);
    test = std::this_thread::get_id();
    armed = true;
    held = letGo = false;
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex);
    return wake.wait_for(lock, std::chrono::seconds(60), [this] { return held; });
  }
  void LetGo() {
    std::lock_guard<std::mutex> lock(mutex);
    letGo = true;
    wake.notify_all();
  }
  bool WasHeld() {
    std::lock_guard<std::mutex> lock(mutex);
    return held;
  }
  void Disarm() {
    std::lock_guard<std::mutex> lock(mutex);
    armed = false;
  }
};

Hold& TheHold() {
  static Hold hold;
  return hold;
}

bool Listening(int fd) {
  int on = 0;
  socklen_t size = sizeof on;
  return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &size) == 0 && on != 0;
}

int HeldClose(int fd) {
  Hold& h = TheHold();
  std::unique_lock<std::mutex> lock(h.mutex);
  if (h.armed && std::this_thread::get_id() != h.test && Listening(fd)) {
    h.armed = false;
    h.held = true;
    h.wake.notify_all();
    h.wake.wait(lock, [&] { return h.letGo; });
  }
  lock.unlock();
  return ::close(fd);
}

const KtlSocketApi* HeldApi() {
  static KtlSocketApi api = [] {
    KtlSocketApi a = *KtlSocketPosixApi();
    a.close = HeldClose;
    return a;
  }();
  return &api;
}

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
    KtlSocketSetBackend(HeldApi());
    // Without an event loop nothing leaves the lists: the close waits the
    // whole time, kept short here.
    KyApp::SetCloseWaitForTesting(200);
  }
  void TearDown() override {
    TheHold().Disarm();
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
    Hold& hold = TheHold();
    hold.Arm();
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
