// Security-server and portal logins through the guest session handler, with
// a security server and a cloud controller that answer at once. Input: byte 0
// the login form (0 product login, 1 LDAP logins announced, 2 Windows
// exchange, 3 portal token, 4 portal JSON), byte 1 how the back-ends answer
// (bit 0 accept, bit 1 ask for a passcode, bit 2 portal error, bit 3 portal
// confirmation settings, bits 4 to 7 which portal error); the rest is the run
// of commands as received. In the portal forms the payload of a 0x5D at the
// start is scrambled with the session's challenge first, so the same input
// means the same token.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "framework/host_portal.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyevent.hpp"
#include "guest/guest_records.hpp"
#include "guest/test_host_operations.hpp"
#include "session_input.hpp"
#include "sessionserver/kyhandlersessionserver.hpp"
#include "sessionserver/kysessionsingleserver.hpp"
#include "sessionserver/login_backoff.hpp"
#include "sessionserver/security_server_login.hpp"

using fuzzinput::Receive;

namespace {

using S = KySessionSingleServer;

std::uint8_t gAnswers = 0;

// Keeps the events that carry login results for the session; drops the rest.
class LoginApp : public KyApp {
 public:
  int PostEvent(KyEvent* e) override {
    std::lock_guard<std::mutex> g(m_);
    const unsigned type = e->GetType();
    if (type == 12055 && session != nullptr) {
      queue_.push_back(new KyEvent(session, S::kEvPortalPermissions, e->GetDataPointer(), 1,
                                   nullptr, 0));
    } else if (type == 12055) {
      std::free(e->GetDataPointer());
    } else if (e->GetReceiver() == session &&
               (type == S::kEvLoginCheckDone || type == S::kEvQssAnswer)) {
      queue_.push_back(e);
      return 0;
    }
    delete e;
    return 0;
  }
  // Runs the kept events; true when there were any.
  bool Run() {
    bool any = false;
    for (;;) {
      KyEvent* e = nullptr;
      {
        std::lock_guard<std::mutex> g(m_);
        if (queue_.empty()) return any;
        e = queue_.front();
        queue_.pop_front();
      }
      any = true;
      if (!DispatchEvent(e)) delete e;
    }
  }
  S* session = nullptr;

 private:
  std::mutex m_;
  std::deque<KyEvent*> queue_;
};

class InstantSecurityServer : public sessionserver::SecurityServer {
 public:
  bool Login(const std::string&, const std::string&, const std::string&, const std::string&,
             sessionserver::SecurityServerRights*) override {
    return gAnswers & 1;
  }
  std::uint16_t LoginLdap(const std::string&, const TSSLoginDS&,
                          sessionserver::SecurityServerRights*, std::uint8_t handle[16],
                          std::string* prompt) override {
    if (gAnswers & 2) {
      std::memset(handle, 1, 16);
      *prompt = "Passcode";
      return 20546;
    }
    return (gAnswers & 1) ? 0 : 20500;
  }
  std::uint16_t PasscodeAnswer(const std::uint8_t*, const std::string&,
                               sessionserver::SecurityServerRights*) override {
    return (gAnswers & 1) ? 0 : 20500;
  }
  std::uint16_t WinNtStep(bool, std::uint32_t* context, const std::string& input,
                          std::string* reply, bool* done, const std::string&, const std::string&,
                          std::string* state) override {
    ++*context;
    *state = "state";
    *reply = input.substr(0, 64);
    *done = (gAnswers & 2) != 0;
    return (gAnswers & 1) ? 0 : 1;
  }
  bool LoginWinNt(const std::string&, const std::string&, const std::string&,
                  sessionserver::SecurityServerRights*) override {
    return gAnswers & 1;
  }
  int Status(int* servers) override {
    *servers = 1;
    return 0;
  }
};

class InstantPortal : public HostPortalConnection {
 public:
  void async_get_permissions_from_portal(const std::string&, const std::vector<std::string>& ids,
                                         GetUserPermissionsHandler handler) override {
    AuthorizationInfo info;
    for (const std::string& id : ids) info.permissions[id].permission = "Allow";
    info.confirm = info.confirmViaEmail = (gAnswers & 8) != 0;
    boost::system::error_code error;
    static const int kErrors[] = {1, 19, 20, 21, 7};
    if (gAnswers & 4)
      error = boost::system::error_code(kErrors[(gAnswers >> 4) % 5],
                                        PortalGetUserPermissionsCategory::instance());
    handler(error, info);
  }
};

LoginApp* gApp = nullptr;
guesttest::TestHostOperations* gOps = nullptr;
InstantSecurityServer* gServer = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gApp = new LoginApp;
  gOps = new guesttest::TestHostOperations;
  gOps->AllowEncryptions(1);
  gServer = new InstantSecurityServer;
  gOps->securityServer = gServer;
  gApp->SetHostPortalConnection(std::make_shared<InstantPortal>());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (gApp == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  if (size < 3) return 0;
  // Each input starts without failed logins of earlier ones.
  sessionserver::LoginBackoff::Host().Clear();
  const unsigned form = data[0] % 5;
  gAnswers = data[1];
  gOps->securityServerCapabilities = form == 1 ? 0x804 : 0x04;
  gOps->windowsLogins = form == 2;
  auto handler = std::make_unique<KyHandlerSessionServer>();
  {
    S session(handler.get());
    if (session.AllocReceiveBuffers(S::kBufferSize) != 0) return 0;
    gApp->session = &session;
    const bool portal = form >= 3;
    session.SetAccessMode(portal ? S::portal_access_rights : S::security_server_authentication);
    session.SetStatus(S::kDispatchAnswered);
    const std::vector<unsigned char> init = guest::InitRecord(
        2, 2100000, "800", 0x48, 197, "Guest One", "second", "third", form == 4 ? 0x600 : 0x4000);
    Receive(session, init.data(), init.size());
    gApp->Run();
    if (form == 2) {
      const std::vector<unsigned char> login = guest::SystemLogin("user", "DOMAIN");
      Receive(session, login.data(), login.size());
    }
    const std::size_t n = size - 2 < S::kBufferSize - 1 ? size - 2 : S::kBufferSize - 1;
    std::vector<unsigned char> run(data + 2, data + 2 + n);
    if (portal && run.size() > 3 && run[0] == 0x5D)
      guest::Scramble(&run[3], run.size() - 3, session.GetChallenge());
    run.push_back(0);
    Receive(session, run.data(), run.size());
    // Every call the run started comes back before the session goes.
    for (;;) {
      const bool running = handler->LoginCheckRunning();
      if (!gApp->Run() && !running) break;
      if (running) std::this_thread::yield();
    }
    gApp->session = nullptr;
    session.SetStatus(S::kToClose);
  }
  return 0;
}
