// The host-application operations of the guest session server for tests: a
// host configuration made from the default document, with setters for what
// the tests vary (host password, allowed encryption levels, confirm access,
// the empty-password key, the PAM service, logins on the record transport).
#pragma once

#include <atomic>
#include <string>

#include "auth/host_password.hpp"
#include "base/core/kystring.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "sessionserver/host_operations.hpp"
#include "sessionserver/security_server_login.hpp"

namespace guesttest {

class TestHostOperations : public sessionserver::HostOperations {
 public:
  using H = KyXmlConfigZelvoHost;

  TestHostOperations() {
    config.LoadDefault();
    sessionserver::SetHostOperations(this);
  }
  ~TestHostOperations() override { sessionserver::SetHostOperations(nullptr); }

  std::shared_ptr<KyXmlConfigZelvoHost> GetConfiguration() override {
    return std::shared_ptr<KyXmlConfigZelvoHost>(std::shared_ptr<void>(), &config);
  }
  bool AllowEmptyHostPassword() override { return allowEmpty; }
  bool RecordTransportAllowed() override {
    return recordTransport || HostOperations::RecordTransportAllowed();
  }
  bool SecurityServerHandlesWindowsLogins() override { return windowsLogins; }
  unsigned SecurityServerCapabilities(bool) override { return securityServerCapabilities; }
  std::string GetLogCustomGuestName() override { return logTemplate; }
  bool RetransmissionsDisabled() override { return retransmissionsDisabled; }
  std::string PamService() override { return pamService; }
  sessionserver::SecurityServer* GetSecurityServer() override { return securityServer; }
  std::string GetHostname() override { return "ZHOST"; }
  void OnOpenServiceQss(unsigned count) override { serviceQss = static_cast<int>(count); }
  bool TakeGuestPlace(const void*) override { return !guestPlacesTaken; }

  // Stores the host password in its two-part encoded form ("" stores an
  // empty value).
  void SetHostPassword(const std::string& password) {
    std::string stored;
    if (!password.empty()) passwordcrypt::encodePasswordNonReversibleBothCases(password.c_str(), stored);
    KyString value(stored.c_str(), false);
    config.SetDefaultPassword(value);
  }
  // Allows exactly the levels whose bit is set (bit 0 none ... bit 6 extra high).
  void AllowEncryptions(unsigned bits) {
    static constexpr unsigned kLevels[7] = {H::none, H::data_integrity, H::keyboard,
                                            H::data_integrity_keyboard, H::high,
                                            H::very_high, H::extra_high};
    KyXmlTagInstance* allowed = config.JumpLocal(
        {H::TAG_host_computer, H::TAG_host_security, H::TAG_encryption, H::TAG_allowed_encryptions});
    for (unsigned i = 0; i < 7; ++i)
      allowed->GetNumericAttributeValueOf(kLevels[i])->SetValue((bits >> i) & 1 ? 1 : 0);
  }
  // Whether the default role asks the local user to confirm access.
  void SetConfirmAccess(bool always) {
    KyXmlTagInstance* role =
        config.JumpLocal({H::TAG_guest_users, H::TAG_guest_security, H::TAG_roles})->GetChild(0);
    role->GetNumericAttributeValueOf(H::confirm_access)
        ->SetEnumValue(always ? H::ENUM_always : H::ENUM_never);
  }

  KyXmlConfigZelvoHost config;
  bool allowEmpty = false;
  // Record sessions (no streams) may log in, which the configuration never
  // allows: the login tests run on records. False: as the configuration says.
  bool recordTransport = true;
  std::atomic<bool> retransmissionsDisabled{false};
  unsigned securityServerCapabilities = 0x04;
  std::string logTemplate;
  std::string pamService = "zelvo_matrix";
  bool windowsLogins = false;
  sessionserver::SecurityServer* securityServer = nullptr;
  // Every guest place of the host is taken: accepted logins are refused.
  bool guestPlacesTaken = false;
  // The last security-server count shown (-1: none).
  std::atomic<int> serviceQss{-1};
};

}  // namespace guesttest
