// Runs of remote-control commands through the remote-control handler in each
// session status, with tunnel data going to the session's tunnel manager
// (whose tunnel configuration allows nothing, so no connection is made).
// Input: byte 0 the session status, byte 1 bit 0 the input permissions
// (keyboard, mouse, lock, chat, remote control), bit 1 port forwarding, bit 2
// UTF-8 chat, bit 3 remote management; the rest is the run as received.
// Input goes to a backend that drops it; events are dropped.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "framework/kyapp.hpp"
#include "framework/kyevent.hpp"
#include "guest/test_host_operations.hpp"
#include "platform/input/input.hpp"
#include "screen/input_player.hpp"
#include "session_input.hpp"
#include "sessionserver/kyhandlersessionserverrc.hpp"
#include "sessionserver/kysessionsingleserverrc.hpp"
#include "sessionserver/login_backoff.hpp"
#include "tunnel/tunnel_config.hpp"

using fuzzinput::Receive;
using Rc = KySessionSingleServerRc;

namespace {

class DroppingApp : public KyApp {
 public:
  int PostEvent(KyEvent* e) override {
    delete e;
    return 0;
  }
};

class NoInput : public platform::input::InputSystem {
 public:
  bool PostKey(uint16_t, bool) override { return true; }
  bool PostMouse(int, int, uint32_t, bool) override { return true; }
  bool GetPointer(int* x, int* y) override {
    *x = *y = 0;
    return true;
  }
  bool KeyMap(uint8_t map[16]) override {
    std::memset(map, 0, 16);
    return true;
  }
};

class RcOperations : public guesttest::TestHostOperations {
 public:
  KyInputPlayer* GetInputPlayer(const char*) override { return &player; }
  TunnelConfig::TunnelConfig* GetTunnelConfig() override { return &tunnels; }
  KyInputPlayer player;
  TunnelConfig::TunnelConfig tunnels;
};

DroppingApp* gApp = nullptr;
RcOperations* gOps = nullptr;
NoInput* gInput = nullptr;

const int kStatuses[] = {0, 5, 6, 7, 8, 9, 10, 13, 14, 1025};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gApp = new DroppingApp;
  gInput = new NoInput;
  platform::input::SetInputSystemForTesting(gInput);
  gOps = new RcOperations;
  gOps->player.Init();
  gOps->player.SetScancodeDelayPeriode(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (gApp == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  if (size < 2) return 0;
  // Each input starts without failed logins of earlier ones.
  sessionserver::LoginBackoff::Host().Clear();
  auto handler = std::make_unique<KyHandlerSessionServerRc>();
  {
    Rc session(nullptr, 1);
    session.SetHandler(handler.get());
    if (session.AllocReceiveBuffers(Rc::kBufferSize) != 0) return 0;
    // Blanking would start a helper program: never granted here.
    session.SetFeatureFlags((data[1] & 1) ? 0x740FC33Cu : 0);
    session.SetFeatureFlagsEx(((data[1] & 2) ? 0x20000000u : 0) | ((data[1] & 4) ? 0x8000u : 0) |
                              ((data[1] & 8) ? 0x800000u : 0));
    const int status = kStatuses[data[0] % (sizeof kStatuses / sizeof kStatuses[0])];
    session.SetStatus(status);
    handler->SetLoginDone(status >= 9 && status < 1024);
    const std::size_t n = size - 2 < Rc::kBufferSize ? size - 2 : Rc::kBufferSize;
    Receive(session, data + 2, n);
    // The tunnel's pump ends before the session goes.
    handler->StopTunnel();
    session.SetStatus(Rc::kToClose);
  }
  return 0;
}
