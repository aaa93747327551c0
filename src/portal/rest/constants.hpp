// The portal's fixed names: keys of its JSON documents, form fields, cookie and
// header names, reply values and connection-manager types. One definition for
// the whole REST client and every source that uses it.
#pragma once

#include <string>

namespace portal {

// Connection-manager types, the values of "cmType" in the CM-endpoint reply.
inline const std::string CM_TYPE_OLD = "OLD";
inline const std::string CM_TYPE_NEW = "NEW";

// Keys of the getInfo reply (property paths, "." separates levels).
inline const std::string CM_TAG = "cm";
inline const std::string CS_TAG = "cs";
inline const std::string APICONFIG_TAG = "apiconfig.";
inline const std::string VERSION_TAG = "v4.";
inline const std::string NAS_SERVER_PROTOCOL = "auth.server.protocol";
inline const std::string NAS_SERVER_PORT = "auth.server.port";
inline const std::string NAS_SERVER_HOSTNAME = "auth.server.hostname";
inline const std::string NAS_SERVER_LOGIN_PATH = "auth.service.login.path";
inline const std::string NAS_SERVER_LOGOUT_PATH = "auth.service.logout.path";
inline const std::string NAS_SERVER_VALIDATE_PATH = "auth.service.checkSession.path";
inline const std::string AUTZ_SERVER_PROTOCOL = "autz.server.protocol";
inline const std::string AUTZ_SERVER_PORT = "autz.server.port";
inline const std::string AUTZ_SERVER_HOSTNAME = "autz.server.hostname";
inline const std::string AUTZ_SERVER_AUTHORIZE_PATH = "autz.service.authorize.path";

// URL keys of the getInfo reply.
inline const std::string WEB_AUTHENTICATE_TAG = "apiconfig.web-authenticate";
inline const std::string WEB_AUTHORIZE_TAG = "apiconfig.web-authorize";
inline const std::string WEB_HEADER_PREFIX_TAG = "apiconfig.web-header-prefix";
inline const std::string WEB_LOGOUT_TAG = "apiconfig.web-logout";
inline const std::string WEB_RENEW_TAG = "apiconfig.web-renew";
inline const std::string WEB_VERIFY_TAG = "apiconfig.web-verify";
inline const std::string DEVICE_GET_PUBLIC_IP = "apiconfig.device-get-public-ip";
inline const std::string DEVICE_GET_TIME_TAG = "apiconfig.device-get-time";
inline const std::string DEVICE_ENROLL_WITH_HID_TAG = "apiconfig.v4.device-enroll-with-hid";
inline const std::string DEVICE_RE_ENROLL_TAG = "apiconfig.v4.device-re-enroll";
inline const std::string DEVICE_ACCESS_TAG = "apiconfig.v4.device-access";
inline const std::string DEVICE_UPGRADE_TAG = "apiconfig.v4.device-upgrade";
inline const std::string DEVICE_VALIDATE_ENROLLMENT_KEY_TAG = "apiconfig.v4.device-validate-enrollment-key";
inline const std::string DEVICE_RENEW_TAG = "apiconfig.v4.device-renew";
inline const std::string DEVICE_LOGOUT_TAG = "apiconfig.v4.device-logout";
inline const std::string DEVICE_CONFIGURATION_TAG = "apiconfig.v4.device-configuration";
inline const std::string DEVICE_LOGGING_ENDPOINT_TAG = "apiconfig.v4.device-get-logging-endpoint";
inline const std::string DEVICE_CM_ENDPOINT_TAG = "apiconfig.v4.device-get-cm-endpoint";
inline const std::string GUEST_CM_ENDPOINT_TAG = "apiconfig.v4.guest.get-cm-endpoint";
inline const std::string GUEST_SWITCH_ACCOUNT_TAG = "apiconfig.v4.guest.switch-account";
inline const std::string GUEST_GET_CURRENT_USER_TAG = "apiconfig.v4.guest.get-current-user";

// Form fields, cookie and keys of the sign-in, account, device and time requests.
inline const std::string API_KEY_TAG = "apikey";
inline const std::string USERNAME_TAG = "username";
inline const std::string PASSWORD_TAG = "password";
inline const std::string SESSIONID_TAG = "SESSIONID";
inline const std::string USERID_TAG = "userid";
inline const std::string ENROLLMENT_KEY_TAG = "enrollmentKey";
inline const std::string DEVICE_UUID_TAG = "uuid";
inline const std::string DEVICE_STATUS_TAG = "status";
inline const std::string ACCOUNTID_TAG = "id";
inline const std::string ACCOUNTNAME_TAG = "company";
inline const std::string GETTIME_DATE_TAG = "date";
inline const std::string GETTIME_TIMESTAMP_TAG = "timestamp";
inline const std::string HOST_NAME_TAG = "host_name";
inline const std::string TOKEN_TAG = "token";
inline const std::string TTL_TAG = "ttl";
inline const std::string GET_PUBLIC_IP_TAG = "ip";
inline const std::string ENDPOINT_TAG = "endpoint";
inline const std::string CAPABILITIES_TAG = "capabilities";
inline const std::string CM_TYPE_TAG = "cmType";
inline const std::string HEADERS_TAG = "headers";

// Keys of the permission check.
inline const std::string USER_SESSION_ID_TAG = "user_session_id";
inline const std::string DEVICE_ID_TAG = "device_id";
inline const std::string PERMISSIONS_TAG = "permissions";
inline const std::string PERMISSION_TAG = "permission";
inline const std::string CONFIG_TAG = "config";
inline const std::string ACCESS_TAG = "access";
inline const std::string CONFIRM_TAG = "confirm";
inline const std::string EXCEPT_COMPUTER_LOCKED_TAG = "exceptComputerLocked";
inline const std::string EXCEPT_NO_USER_LOGGED_TAG = "exceptNoUserLogged";
inline const std::string CONFIRM_VIA_EMAIL_TAG = "confirmViaEmail";
inline const std::string ONLY_COMPUTER_LOCKED_TAG = "onlyComputerLocked";
inline const std::string ONLY_NO_USER_LOGGED_TAG = "onlyNoUserLogged";
inline const std::string WHITELIST_TAG = "whitelisting";
inline const std::string ENABLED_TAG = "enabled";
inline const std::string APPLICATIONS_TAG = "applications";
inline const std::string YES_VALUE = "yes";
inline const std::string NO_VALUE = "no";

// Keys of the guest requests' replies.
inline const std::string CURRENT_USER_ID_TAG = "id";
inline const std::string CURRENT_USER_ACCOUNTS_TAG = "accounts";
inline const std::string CURRENT_USER_ACCOUNTS_ID_TAG = "id";
inline const std::string CURRENT_USER_ACCOUNTS_COMPANY_TAG = "company";
inline const std::string CURRENT_USER_ACCOUNTS_PRIMARY_TAG = "primary";
inline const std::string CURRENT_USER_ACCOUNTS_CURRENT_TAG = "current";
inline const std::string CURRENT_USER_FIRSTNAME_TAG = "firstname";
inline const std::string CURRENT_USER_LASTNAME_TAG = "lastname";
inline const std::string CURRENT_USER_EMAIL_TAG = "email";
inline const std::string CURRENT_USER_USERNAME_TAG = "username";
inline const std::string SWITCH_ACCOUNT_ID_TAG = "accountId";
inline const std::string SWITCH_ACCOUNT_TOKEN_TAG = "token";
inline const std::string SWITCH_ACCOUNT_URL_TAG = "url";

// Keys of the portal's error document.
inline const std::string ERROR_CODE_TAG = "error_code";
inline const std::string ERROR_NAME_TAG = "error_name";
inline const std::string RETRY_AFTER_TAG = "retry_after";
inline const std::string RETRY_META_TAG = "retry_meta";

// Request headers of the signed and retried device requests (sent as the name,
// a colon and the value, without a blank between them).
inline const std::string X_ZELVO_DATE_HDR = "x-zelvo-date";
inline const std::string X_ZELVO_ENROLL_HDR = "x-zelvo-enroll";
inline const std::string X_ZELVO_SIGNATURE_HDR = "x-zelvo-signature";
inline const std::string X_ZELVO_HID_HDR = "x-zelvo-hid";
inline const std::string X_ZELVO_UUID_HDR = "x-zelvo-uuid";
inline const std::string X_ZELVO_RETRY_META = "x-zelvo-retry-meta";

}  // namespace portal
