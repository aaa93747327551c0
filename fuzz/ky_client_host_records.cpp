// What a called host sends to a client session: its dispatch answer, then
// records walked command by command (host init record, answers to
// credentials, confirm access, chat, the relay server's answer). Every
// record lies in a receive buffer of exactly its own size, so a read past it
// is caught. Prompts that the records cause are answered by a login object
// whose credentials come from the input too.
//
// Input: u8 options (bit 0: protocol version 6, bits 1-3: target service,
// bit 4: batch mode, bit 5: stored credentials), three credential texts
// (u16 length each), the dispatch answer (u16 length), then records (u16
// length each) to the end.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "framework/kyapp.hpp"
#include "framework/kysessionclient.hpp"
#include "input_reader.hpp"

namespace {

class FuzzClient : public KySessionSingleClient {
 public:
  explicit FuzzClient(KyHandlerSessionClient* h) : KySessionSingleClient(nullptr, h) {
    AllocSendBuffers(kBufferSize);
  }
  ~FuzzClient() override {
    WaitForDisconnectThreads();
    SetStatus(kClientClosed);
  }
  int Transmit(unsigned char* b, unsigned length, unsigned char*, bool) override {
    if (length > GetSendBufferAllocatedLength()) std::abort();
    ReleaseBuffer(b);
    return 0;
  }
  int ReceiveInto(std::uint32_t, unsigned char*) override { return 0; }
  KyList<KyStation*>* FindStations(unsigned, const char*, bool, unsigned) override {
    return nullptr;
  }
  unsigned ReceivedLength() override { return received; }
  // The bytes as if the transport had received them, in a buffer of their size.
  void Deliver(const std::string& bytes) {
    FreeReceiveBuffers();
    AllocReceiveBuffers(static_cast<unsigned>(bytes.empty() ? 1 : bytes.size()));
    std::memcpy(GetReceiveBuffer(), bytes.data(), bytes.size());
    received = static_cast<unsigned>(bytes.size());
  }
  unsigned received = 0;
};

class FuzzLogin : public KyLogin {
 public:
  int OnEnterCredentialsPassword(KySessionSingleClient* s, Message) override {
    return s->SendCredentialsPassword(a.c_str());
  }
  int OnEnterCredentialsZelvo(KySessionSingleClient* s, Message) override {
    return s->SendCredentialsZelvo(a.c_str(), b.c_str(), c.c_str());
  }
  int OnEnterCredentialsSystem(KySessionSingleClient* s, Message) override {
    return s->SendCredentialsSystem(c.c_str(), a.c_str(), b.c_str());
  }
  int OnEnterCredentialsPortal(KySessionSingleClient* s, Message) override {
    return s->SendCredentialsPortal(a.c_str(), b.c_str());
  }
  int OnEnterCredentialsLdap(KySessionSingleClient* s, Message) override {
    return s->SendCredentialsLdap(c.c_str(), a.c_str(), b.c_str());
  }
  int OnEnterCredentialsRsa(KySessionSingleClient* s, Message, std::uint32_t p) override {
    return s->SendCredentialsRsa(a.c_str(), c.c_str(), p ? b.c_str() : nullptr, nullptr);
  }
  int OnEnterRsaPincode(KySessionSingleClient* s, Message, std::uint32_t, char* text,
                        std::uint32_t minimum, std::uint32_t maximum, bool) override {
    if (text == nullptr || std::strlen(text) > 8 || minimum > 32 || maximum > 32) std::abort();
    return s->SendCredentialsRsaPin(b.c_str());
  }
  std::string a, b, c;
};

KyApp* g_app = nullptr;

// Runs the session's own events (prompts) and drops the rest.
void RunEvents(KySessionSingleClient& s) {
  for (int round = 0; round < 8; ++round) {
    bool any = false;
    while (KyEvent* e = g_app->GetEventQueue().Next(false)) {
      any = true;
      if (e->GetReceiver() == &s && e->GetType() != 11009 && e->GetType() != 11010)
        s.ProcessEvent(e);
      else
        delete e;
    }
    if (!any) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_app = new KyApp;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_app == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  fuzzin::InputReader in(data, size);
  const unsigned options = in.U8();
  auto* login = new FuzzLogin;
  login->a = std::string(in.Piece().c_str());
  login->b = std::string(in.Piece().c_str());
  login->c = std::string(in.Piece().c_str());
  KyHandlerSessionClient handler;
  handler.SetLogin(login);
  handler.SetStoredCredentials(login->a.c_str(), login->b.c_str(), login->c.c_str());
  {
    FuzzClient s(&handler);
    s.SetPreferredProtocolVersion(options & 1 ? 6 : 5);
    s.SetTargetService(1 + ((options >> 1) & 7));
    s.SetBatchmode((options & 0x10) != 0);
    if (options & 0x20) s.SetAddressType(2);
    s.SetStatus(KySessionSingleClient::kDispatchSent);
    s.Deliver(in.Piece());
    handler.OnParseDispatchRecordFromServer(&s);
    RunEvents(s);
    for (int records = 0; !in.Empty() && records < 64; ++records) {
      s.Deliver(in.Piece());
      if (s.GetStatus() < 5 || s.GetStatus() > 8) s.SetStatus(KySessionSingleClient::kDispatchIn);
      handler.OnParseRecordFromServer(&s);
      RunEvents(s);
    }
    s.SetHandler(nullptr);
  }
  while (KyEvent* e = g_app->GetEventQueue().Next(false)) delete e;
  return 0;
}
