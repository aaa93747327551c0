// The cloud controller as the application object holds it. The framework
// cannot link the cloud controller, so it keeps a shared pointer to this
// interface; the cloud controller implements it, and the subsystems that
// call the controller through the application add the operations they use.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>

#include <functional>
#include <map>
#include <string>
#include <vector>

// Errors of a portal permission request.
class PortalGetUserPermissionsCategory : public boost::system::error_category {
 public:
  enum : int {
    invalid_credentials = 1,
    authorization_error = 19,
    authentication_service_unreachable = 20,
    authorization_service_unreachable = 21,
  };
  const char* name() const noexcept override { return "portal_get_user_permissions"; }
  std::string message(int value) const override {
    switch (value) {
      case invalid_credentials: return "Authentication error. Invalid credentials";
      case authorization_error: return "Authorization error";
      case authentication_service_unreachable: return "Error connecting to the authentication service";
      case authorization_service_unreachable: return "Error connecting to the authorization service";
      default: return "Unknown error";
    }
  }
  static const PortalGetUserPermissionsCategory& instance() {
    static const PortalGetUserPermissionsCategory category;
    return category;
  }
};

namespace kcc {
struct HostInfo;
}

// The listener through which the cloud controller reports portal state to
// the GUI side. It is declared here, below both, so that the GUI bridge can
// implement it without linking the controller. The base class is the no-op
// listener.
class PortalNotificationAdapterI {
 public:
  virtual ~PortalNotificationAdapterI() = default;
  virtual bool connected(bool ssl_verified, const char* text) {
    (void)ssl_verified;
    (void)text;
    return false;
  }
  virtual bool disconnected(bool ssl_verified, const char* text) {
    (void)ssl_verified;
    (void)text;
    return false;
  }
  // The text is the new enrolment key.
  virtual bool upgraded(bool ssl_verified, const char* text) {
    (void)ssl_verified;
    (void)text;
    return false;
  }
  // The first text is the host's new UUID.
  virtual void uuid(const std::string& first, const std::string& second) {
    (void)first;
    (void)second;
  }
  virtual void uuid_conflict() {}
  virtual void confirm_access_via_email_response(const std::string& session, int code,
                                                 const std::string& text) {
    (void)session;
    (void)code;
    (void)text;
  }
  static boost::shared_ptr<PortalNotificationAdapterI> make() {
    return boost::make_shared<PortalNotificationAdapterI>();
  }
};

class HostPortalConnection {
 public:
  // What the portal granted one guest user on this device.
  struct PermissionInfo {
    std::string permission;  // "Allow" when granted
  };
  using Permissions = std::map<std::string, PermissionInfo>;
  struct AuthorizationInfo {
    Permissions permissions;
    bool confirm = false;
    bool exceptComputerLocked = false;
    bool exceptNoUserLogged = false;
    bool confirmViaEmail = false;
    bool onlyComputerLocked = false;
    bool onlyNoUserLogged = false;
  };
  using GetUserPermissionsHandler =
      std::function<void(const boost::system::error_code&, const AuthorizationInfo&)>;

  virtual ~HostPortalConnection() = default;

  // Starts the portal sequence with these settings; stops the portal connection.
  virtual void start(const std::string& url, const std::string& user, const std::string& password,
                     const std::string& enrollmentKey, bool ignoreCertificate,
                     kcc::HostInfo& hostInfo) {
    (void)url;
    (void)user;
    (void)password;
    (void)enrollmentKey;
    (void)ignoreCertificate;
    (void)hostInfo;
  }
  virtual void stop() {}
  // Logged in; still connecting; the server certificate was verified.
  virtual bool authenticated() const { return false; }
  virtual bool connecting() const { return false; }
  virtual bool sslVerified() const { return false; }
  // Non-zero when the last connection met a certificate problem.
  virtual int sslErrorCode() const { return 0; }
  virtual const char* sslWarningText() const {
    return "Invalid certificate. The connection has been established.";
  }
  virtual const char* sslErrorText() const {
    return "Invalid certificate. The connection has not been established.";
  }
  // A host UUID conflict is pending; keep the new identity (drop the saved
  // previous one) or go back to the previous one.
  virtual bool conflict() const { return false; }
  virtual void keep_new_uuid() {}
  virtual void restore_old_uuid() {}
  // Installs the listener of the controller's portal reports (an empty
  // pointer: the no-op listener); any thread.
  virtual void set_connection_notification_listener(
      boost::shared_ptr<PortalNotificationAdapterI> listener) {
    (void)listener;
  }

  // The portal's connection manager: 1 "OLD", 2 "NEW", 0 not known yet.
  virtual int GetConnectionManagerType() { return 0; }
  // Queues a permission request for the guest user of the web token; the
  // handler is called on the controller's thread. Without a portal channel
  // the request fails as if the authentication service were unreachable.
  virtual void async_get_permissions_from_portal(const std::string& token,
                                                 const std::vector<std::string>& permissions,
                                                 GetUserPermissionsHandler handler) {
    (void)token;
    (void)permissions;
    handler(boost::system::error_code(
                PortalGetUserPermissionsCategory::authentication_service_unreachable,
                PortalGetUserPermissionsCategory::instance()),
            AuthorizationInfo());
  }
  // Asks the portal to have the guest's owner confirm this session's access by e-mail.
  virtual void RequestConfirmAccessViaEmail(const std::string& sessionId,
                                            const std::string& userToken) {
    (void)sessionId;
    (void)userToken;
  }
  // Withdraws that request (1 cancelled by the user, 2 allowed on the host,
  // 3 denied on the host, 4 session lost).
  virtual void CancelConfirmAccessViaEmail(const std::string& sessionId, int reason) {
    (void)sessionId;
    (void)reason;
  }
};
