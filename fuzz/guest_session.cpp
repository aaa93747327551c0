// A guest's records, one after the other, through a session that starts as
// the transport opens it: the listen's completion puts it in the dispatch
// wait, and between two records the events the session and its handler
// posted run as the engine's loop runs them (the engine's dispatch answer to
// a new guest included). In record mode each record is a receive
// completion of its own; after a stream dispatch each record arrives as a
// stream does, a length and then a body of that length. The receive buffer
// behind the received bytes is poisoned, so that a read past a record's
// end shows under ASan even though the buffer holds 20,000 bytes.
//
// Input: byte 0 the access mode; byte 1 bit 0 only unencrypted sessions
// allowed, bit 1 the engine refuses the guest (too many sessions), bit 2
// record transport refused, bit 3 password records (0x07) are scrambled
// with the session's challenge as a guest does (all but the zero byte the
// send appends), bit 4 the session is the engine's remote-control session
// (its tunnel configuration allows nothing; the screen is not started,
// input goes to a backend that drops it); then records, each a two-byte
// little-endian length and that many bytes (the last one cut at the end of
// the input). A close request ends the input (so does a chat's end, which
// closes a session without a screen); the session closes when it goes.
// Accounts are never valid.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELVO_FUZZ_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define ZELVO_FUZZ_ASAN 1
#endif
#ifdef ZELVO_FUZZ_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

#include "framework/kyapp.hpp"
#include "framework/kyevent.hpp"
#include "guest/test_host_operations.hpp"
#include "platform/input/input.hpp"
#include "screen/input_player.hpp"
#include "sessionserver/kyhandlersessionserver.hpp"
#include "sessionserver/kyhandlersessionserverrc.hpp"
#include "sessionserver/kysessionsingleserver.hpp"
#include "sessionserver/kysessionsingleserverrc.hpp"
#include "tunnel/tunnel_config.hpp"

using S = KySessionSingleServer;
using Rc = KySessionSingleServerRc;

namespace {

// The engine's loop, run between two records: events to the session go to
// it; a new guest is answered as the engine answers it; a close request
// ends the input.
class LoopApp : public KyApp {
 public:
  ~LoopApp() override { Clear(); }
  int PostEvent(KyEvent* e) override {
    std::lock_guard<std::mutex> g(m_);
    if (e->GetType() == S::kEvClose || e->GetType() == Rc::kEvChatClosed) {
      // The close runs when the session goes (a chat's end closes a
      // session without a screen).
      closing_ = true;
      delete e;
    } else if (e->GetType() == Rc::kEvScreenStart && e->GetReceiver() != this) {
      // No screen is sent here.
      delete e;
    } else if (e->GetReceiver() != this) {
      queue_.push_back(e);
    } else {
      if (e->GetType() == 12001) newGuest_ = true;
      delete e;
    }
    return 0;
  }
  void Run(S& session, bool refuse) {
    for (;;) {
      KyEvent* e = nullptr;
      bool answer = false;
      {
        std::lock_guard<std::mutex> g(m_);
        answer = newGuest_;
        newGuest_ = false;
        if (!answer) {
          if (queue_.empty()) return;
          e = queue_.front();
          queue_.pop_front();
        }
      }
      if (answer) {
        session.SendDispatch(refuse ? 0 : 1, nullptr);
        if (refuse) Close();
        continue;
      }
      if (!DispatchEvent(e)) delete e;
    }
  }
  bool Closing() {
    std::lock_guard<std::mutex> g(m_);
    return closing_;
  }
  void Close() {
    std::lock_guard<std::mutex> g(m_);
    closing_ = true;
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    for (KyEvent* e : queue_) delete e;
    queue_.clear();
    closing_ = newGuest_ = false;
  }

 private:
  std::mutex m_;
  std::deque<KyEvent*> queue_;
  bool closing_ = false;
  bool newGuest_ = false;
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

// The host's operations; the tunnel configuration allows nothing.
class RcOperations : public guesttest::TestHostOperations {
 public:
  KyInputPlayer* GetInputPlayer(const char*) override { return &player; }
  TunnelConfig::TunnelConfig* GetTunnelConfig() override { return &tunnels; }
  KyInputPlayer player;
  TunnelConfig::TunnelConfig tunnels;
};

LoopApp* gApp = nullptr;
RcOperations* gOps = nullptr;
NoInput* gInput = nullptr;

// Completes the session's receive with `n` bytes written to `into`; the
// rest of the receive buffer is unreadable meanwhile.
void Complete(S& session, unsigned char* into, const std::uint8_t* bytes, std::size_t n) {
  unsigned char* buffer = session.GetReceiveBuffer();
  const std::size_t room = session.GetReceiveBufferAllocatedLength();
  if (buffer == nullptr) return;
  if (n > 0) std::memcpy(into, bytes, n);
  const bool inBuffer = into == buffer;
  if (inBuffer) POISON(buffer + n, room - n);
  KySessionSingle::Block b{};
  b.dcb.DCbCmd = DCB_CMD_RECEIVE;
  b.dcb.DCbBufLen = static_cast<std::uint16_t>(n);
  b.owner = &session;
  KySessionSingle::ktlSessionPostFunction(&b.dcb);
  // A receive completion never frees the buffer: that takes a close, which
  // runs as an event.
  if (inBuffer) UNPOISON(buffer, room);
}

std::unique_ptr<S> NewSession(KyHandlerSessionServer* h) {
  return std::make_unique<S>(h);
}
// The engine gives a remote-control session its handler once made.
std::unique_ptr<Rc> NewSession(KyHandlerSessionServerRc* h) {
  auto s = std::make_unique<Rc>(h, 1);
  s->SetHandler(h);
  return s;
}

void StopTunnel(KyHandlerSessionServer&) {}
// The tunnel's pump ends before the session goes.
void StopTunnel(KyHandlerSessionServerRc& h) { h.StopTunnel(); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gApp = new LoopApp;
  // No system account is ever valid here: PAM stays out of the inputs.
  KyHandlerSessionServer::SetAccountCheckForTesting(
      [](const std::string&, const std::string&, std::chrono::milliseconds*) { return false; });
  gInput = new NoInput;
  platform::input::SetInputSystemForTesting(gInput);
  gOps = new RcOperations;
  gOps->player.Init();
  gOps->player.SetScancodeDelayPeriode(0);
  gOps->SetHostPassword("Secret1");
  return 0;
}

namespace {

// Runs the records through a session of kind Session with a handler of
// kind Handler.
template <class Session, class Handler>
void RunSession(const std::uint8_t* data, std::size_t size) {
  const std::uint8_t flags = data[1];
  const bool refuse = (flags & 2) != 0;
  const bool scramble = (flags & 8) != 0;
  auto handler = std::make_unique<Handler>();
  {
    const auto owned = NewSession(handler.get());
    Session& session = *owned;
    if (session.AllocSendBuffers(S::kBufferSize) != 0 ||
        session.AllocReceiveBuffers(S::kBufferSize) != 0)
      return;
    session.SetAccessMode(static_cast<S::Accessmode>(data[0] % 5));
    // The listen completed: the handler takes the session as the transport
    // hands it over.
    handler->OnOpenOk(&session);
    gApp->Run(session, refuse);
    std::size_t at = 2;
    std::vector<std::uint8_t> record;
    while (at < size && !gApp->Closing()) {
      std::size_t n = data[at];
      if (at + 1 < size) n |= static_cast<std::size_t>(data[at + 1]) << 8;
      at += 2;
      const std::size_t room = session.GetReceiveBufferAllocatedLength();
      const std::size_t have = at < size ? size - at : 0;
      record.assign(data + at, data + at + (n < have ? n : have));
      at += record.size();
      if (scramble && session.ChallengeMade() && !record.empty() && record[0] == 0x07) {
        const std::uint8_t* c = session.GetChallenge();
        // The zero byte the guest's send appends stays as it is.
        for (std::size_t i = 1; i + 1 < record.size(); ++i) record[i] ^= c[(i - 1) % 34];
      }
      if (session.GetModeRecv() == 0) {
        // The transport delivers at most what the receive asked for.
        Complete(session, session.GetReceiveBuffer(), record.data(),
                 record.size() < room ? record.size() : room);
      } else {
        // A stream: the length first (the size the input stated), then the
        // body when the session asks for it.
        const auto length = static_cast<std::uint16_t>(n);
        KySessionSingle::Block* r = session.GetRecvDCB();
        if (r->dcb.DCbBuffer == session.GetReceiveBuffer()) {
          // The switch to streams finishes when the dispatch answer has
          // gone out, and asks for the first length then.
          session.Receive(0, nullptr);
          r = session.GetRecvDCB();
        }
        auto* into = static_cast<unsigned char*>(r->dcb.DCbBuffer);
        if (into == nullptr || into == session.GetReceiveBuffer()) break;
        std::uint8_t word[2];
        std::memcpy(word, &length, 2);
        Complete(session, into, word, 2);
        if (length == 0 || length > room || record.size() < length) {
          gApp->Run(session, refuse);
          break;
        }
        Complete(session, session.GetReceiveBuffer(), record.data(), length);
      }
      gApp->Run(session, refuse);
    }
    gApp->Clear();
    StopTunnel(*handler);
  }
  gApp->Clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (gApp == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  if (size < 2) return 0;
  gOps->AllowEncryptions((data[1] & 1) ? 1 : 0x7F);
  gOps->recordTransport = (data[1] & 4) == 0;
  gApp->Clear();
  if (data[1] & 0x10)
    RunSession<Rc, KyHandlerSessionServerRc>(data, size);
  else
    RunSession<S, KyHandlerSessionServer>(data, size);
  return 0;
}
