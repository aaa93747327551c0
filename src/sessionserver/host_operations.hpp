// What the guest session server asks of the host application. The host
// application installs its implementation once at start-up; without one the
// session server behaves as under an application that is not the host's
// (logins that need the host's configuration are refused).
#pragma once

#include <memory>
#include <string>

class KyXmlConfigZelvoHost;
class KyInputPlayer;
class KyEndpointStatus;
namespace TunnelConfig {
class TunnelConfig;
}

namespace sessionserver {

class SecurityServer;

class HostOperations {
 public:
  virtual ~HostOperations() = default;

  // The host configuration (default password, roles, allowed encryption
  // levels); null when none is loaded. The caller's reference keeps it
  // alive while the host closes or loads another one.
  virtual std::shared_ptr<KyXmlConfigZelvoHost> GetConfiguration() = 0;
  // Guests may log in over the record transport, without streams (the last
  // of the allowed encryption levels, "6.5 compatible"). True without a
  // configuration.
  virtual bool RecordTransportAllowed();
  // host.ini "HOST" "AllowEmptyHostPassword" is 1: an empty host password
  // admits guests without a login.
  virtual bool AllowEmptyHostPassword() = 0;
  // The security server takes Windows credential logins.
  virtual bool SecurityServerHandlesWindowsLogins() = 0;
  // The capability bits the security server announced (0x04, 0x20, 0x80,
  // 0x800, 0x1000), after asking it again when `refresh` is set.
  virtual unsigned SecurityServerCapabilities(bool refresh) = 0;
  // The template of guest names in logs (empty: the guest's own name).
  virtual std::string GetLogCustomGuestName() = 0;
  // The host runs its transport without retransmissions.
  virtual bool RetransmissionsDisabled() = 0;
  // The PAM service that checks local accounts.
  virtual std::string PamService() = 0;
  // The security server that checks guests of security-server logins (null:
  // none, such logins are refused).
  virtual SecurityServer* GetSecurityServer() { return nullptr; }
  // The host's name as the security server knows it.
  virtual std::string GetHostname() { return std::string(); }
  // The security servers' information was refreshed: `count` servers
  // answer (the host shows it to the local user).
  virtual void OnOpenServiceQss(unsigned count) { (void)count; }
  // The host's input player, which plays every guest's keyboard and mouse
  // (`display` names the guest's display when the host has several; null
  // otherwise). Null: the host plays no input.
  virtual KyInputPlayer* GetInputPlayer(const char* display) { return nullptr; }
  // One of the host's places for guests, taken by a session whose login was
  // accepted and kept until it ends; false when every place is taken, and
  // the login is then refused. Without a host every login gets one.
  virtual bool TakeGuestPlace(const void* session) {
    (void)session;
    return true;
  }
  // The destinations guests may reach through port forwarding (null: none).
  virtual TunnelConfig::TunnelConfig* GetTunnelConfig() { return nullptr; }
  // The prober of the allowed tunnel destinations, whose offline report the
  // remote-control sessions send to their guests (null: none).
  virtual KyEndpointStatus* GetEndpointStat() { return nullptr; }
};

// Whether the configuration's host password is empty (no configuration or
// no value: empty). Finding out costs a password derivation, so it is
// decided once per stored value and configuration key, not for each guest.
bool HostPasswordEmpty(KyXmlConfigZelvoHost* config);

// The installed operations (null: none).
HostOperations* GetHostOperations();
void SetHostOperations(HostOperations* operations);

}  // namespace sessionserver
