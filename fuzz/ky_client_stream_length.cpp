// Stream-mode records of a client session: each is a two-byte length word
// and a body. The length word decides how many bytes the session asks the
// transport for; asking for more than its receive buffer holds would let
// the peer write past it. The stand-in transport fills exactly what was
// asked for into the buffer given, and the body is walked as host commands.
//
// Input: u8 receive buffer size in 64-byte steps (1 to 256 steps), then
// records: u16 length word, then as many body bytes as the input has (up to
// that length).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/kyapp.hpp"
#include "framework/kysessionclient.hpp"
#include "input_reader.hpp"

namespace {

class StreamClient : public KySessionSingleClient {
 public:
  StreamClient(KyHandlerSessionClient* h, unsigned receiveSize)
      : KySessionSingleClient(nullptr, h) {
    AllocSendBuffers(kBufferSize);
    AllocReceiveBuffers(receiveSize);
    SetModeRecv(1);
  }
  ~StreamClient() override {
    WaitForDisconnectThreads();
    SetStatus(kClientClosed);
  }
  int Transmit(unsigned char* b, unsigned, unsigned char*, bool) override {
    ReleaseBuffer(b);
    return 0;
  }
  // The transport: exactly `length` bytes into the buffer asked for.
  int ReceiveInto(std::uint32_t length, unsigned char* buffer) override {
    unsigned char* into = buffer != nullptr ? buffer : GetReceiveBuffer();
    if (buffer == nullptr && length > GetReceiveBufferAllocatedLength()) std::abort();
    const std::string bytes = input->Bytes(length);
    std::memset(into, 0, length);
    std::memcpy(into, bytes.data(), bytes.size());
    received = length;
    armed = true;
    return 0;
  }
  unsigned ReceivedLength() override { return received; }
  fuzzin::InputReader* input = nullptr;
  unsigned received = 0;
  bool armed = false;
};

KyApp* g_app = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_app = new KyApp;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_app == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  fuzzin::InputReader in(data, size);
  const unsigned receiveSize = 64u * (1u + in.U8());
  KyHandlerSessionClient handler;
  {
    StreamClient s(&handler, receiveSize);
    s.input = &in;
    s.SetStatus(KySessionSingleClient::kDispatchIn);
    for (int records = 0; !in.Empty() && records < 64; ++records) {
      // The length word, then the body it announces.
      s.armed = false;
      s.Receive(0, nullptr);
      if (!s.armed || !handler.GetLengthPending()) std::abort();
      s.armed = false;
      s.Receive(0, nullptr);
      if (handler.GetLengthPending()) std::abort();
      if (!s.armed) {
        // Refused: the session ends.
        if (s.GetRecordLength() <= receiveSize) std::abort();
        break;
      }
      if (s.GetStatus() < 5 || s.GetStatus() > 8) s.SetStatus(KySessionSingleClient::kDispatchIn);
      handler.OnParseRecordFromServer(&s);
    }
    s.SetHandler(nullptr);
  }
  while (KyEvent* e = g_app->GetEventQueue().Next(false)) delete e;
  return 0;
}
