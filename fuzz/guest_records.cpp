// A guest's dispatch record and runs of commands through the guest session
// handler, in every access mode and session status. Input: byte 0 the access
// mode, byte 1 the session status, byte 2 bit 0 whether only unencrypted
// sessions are allowed (so that logins with secrets are parsed), bit 1 a
// guest of the long password form; the rest is the record as received.
// Events the handler posts are dropped; accounts are never valid.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "framework/kyapp.hpp"
#include "framework/kyevent.hpp"
#include "guest/guest_records.hpp"
#include "guest/test_host_operations.hpp"
#include "session_input.hpp"
#include "sessionserver/kyhandlersessionserver.hpp"
#include "sessionserver/kysessionsingleserver.hpp"
#include "sessionserver/login_backoff.hpp"

using fuzzinput::Receive;

namespace {

class DroppingApp : public KyApp {
 public:
  int PostEvent(KyEvent* e) override {
    delete e;
    return 0;
  }
};

DroppingApp* gApp = nullptr;
guesttest::TestHostOperations* gOps = nullptr;

const int kStatuses[] = {0, 1, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 1025, 1036};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gApp = new DroppingApp;
  gOps = new guesttest::TestHostOperations;
  gOps->SetHostPassword("Secret1");
  // No system account is ever valid here: PAM stays out of the inputs.
  KyHandlerSessionServer::SetAccountCheckForTesting(
      [](const std::string&, const std::string&, std::chrono::milliseconds*) { return false; });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (gApp == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  if (size < 3) return 0;
  // Each input starts without failed logins of earlier ones.
  sessionserver::LoginBackoff::Host().Clear();
  gOps->AllowEncryptions((data[2] & 1) ? 1 : 0x7F);
  auto handler = std::make_unique<KyHandlerSessionServer>();
  {
    KySessionSingleServer session(handler.get());
    if (session.AllocReceiveBuffers(KySessionSingleServer::kBufferSize) != 0) return 0;
    session.SetAccessMode(static_cast<KySessionSingleServer::Accessmode>(data[0] % 5));
    if (data[2] & 2) {
      // A guest of the long password form has sent its init record.
      session.SetStatus(KySessionSingleServer::kDispatchAnswered);
      const std::vector<unsigned char> init = guest::InitRecord(2, 2100000, "800", 0x48);
      Receive(session, init.data(), init.size());
    }
    session.SetStatus(kStatuses[data[1] % (sizeof kStatuses / sizeof kStatuses[0])]);
    const std::size_t n = size - 3 < KySessionSingleServer::kBufferSize
                              ? size - 3
                              : KySessionSingleServer::kBufferSize;
    Receive(session, data + 3, n);
    // A session that asked to be closed is closed before it goes.
    session.SetStatus(KySessionSingleServer::kToClose);
  }
  return 0;
}
