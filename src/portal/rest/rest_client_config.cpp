#include "portal/rest/rest_client_config.hpp"

namespace portal {

#define ZELVO_ACCOUNT_HOST "https://accounts.portal.zelvo.com"
#define ZELVO_DEVICE_HOST "https://device.portal.zelvo.com"
#define ZELVO_GUEST_HOST "https://guest.portal.zelvo.com"

const char* const RestClientConfig::DEFAULT_LOGIN_PATH = "/auth/v1/login";
const char* const RestClientConfig::DEFAULT_LOGOUT_PATH = "/auth/v1/logout";
const char* const RestClientConfig::DEFAULT_VALIDATE_PATH = "/auth/v1/checkSession";
const char* const RestClientConfig::DEFAULT_GETINFO_PATH = "/portal/v2/getInfo";
const char* const RestClientConfig::DEFAULT_GET_ACCOUNT_PATH = "/api/v1/rest/account/getCurrent";
const char* const RestClientConfig::DEFAULT_REGISTER_DEVICES_PATH = "/api/v1/rest/device/register";
const char* const RestClientConfig::DEFAULT_GET_PERMISSIONS_PATH = "/api/v2/authorize/verify";
const char* const RestClientConfig::DEFAULT_WEB_AUTHENTICATE = ZELVO_ACCOUNT_HOST "/";
const char* const RestClientConfig::DEFAULT_WEB_AUTHORIZE =
    ZELVO_ACCOUNT_HOST "/api/v2/authorize/viatoken";
const char* const RestClientConfig::DEFAULT_WEB_HEADER_PREFIX = "Zelvo ";
const char* const RestClientConfig::DEFAULT_WEB_LOGOUT = ZELVO_ACCOUNT_HOST "/logout";
const char* const RestClientConfig::DEFAULT_WEB_RENEW = ZELVO_ACCOUNT_HOST "/renew";
const char* const RestClientConfig::DEFAULT_DEVICE_GET_PUBLIC_IP =
    ZELVO_DEVICE_HOST "/api/v2/getPublicIP";
const char* const RestClientConfig::DEFAULT_DEVICE_ENROLL_WITH_HID =
    ZELVO_DEVICE_HOST "/api/v3/enroll";
const char* const RestClientConfig::DEFAULT_DEVICE_RE_ENROLL = ZELVO_DEVICE_HOST "/api/v3/re-enroll";
const char* const RestClientConfig::DEFAULT_DEVICE_ACCESS = ZELVO_DEVICE_HOST "/api/v3/getAccess";
const char* const RestClientConfig::DEFAULT_DEVICE_GET_TIME = ZELVO_DEVICE_HOST "/getTime";
const char* const RestClientConfig::DEFAULT_DEVICE_VALIDATE_ENROLLMENT_KEY =
    ZELVO_DEVICE_HOST "/api/v3/validateEnrollmentKey";
const char* const RestClientConfig::DEFAULT_DEVICE_UPGRADE = ZELVO_DEVICE_HOST "/api/v3/upgrade";
const char* const RestClientConfig::DEFAULT_DEVICE_RENEW =
    ZELVO_DEVICE_HOST "/api/v3/renewDeviceToken";
const char* const RestClientConfig::DEFAULT_DEVICE_LOGOUT = ZELVO_DEVICE_HOST "/api/v3/deviceLogout";
const char* const RestClientConfig::DEFAULT_DEVICE_LOGGING_ENDPOINT =
    ZELVO_DEVICE_HOST "/api/v3/getLoggingEndpoint";
const char* const RestClientConfig::DEFAULT_DEVICE_CM_ENDPOINT =
    ZELVO_DEVICE_HOST "/api/v3/deviceConnectionManagerEndpoint";
const char* const RestClientConfig::DEFAULT_GUEST_CM_ENDPOINT =
    ZELVO_DEVICE_HOST "/api/v3/guestConnectionManagerEndpoint";
const char* const RestClientConfig::DEFAULT_GUEST_SWITCH_ACCOUNT =
    ZELVO_GUEST_HOST "/v4/rpc/switch-user-account";
const char* const RestClientConfig::DEFAULT_GUEST_GET_CURRENT_USER =
    ZELVO_GUEST_HOST "/v4/rpc/get-current-user";

RestClientConfig::RestClientConfig()
    : login_path(DEFAULT_LOGIN_PATH),
      logout_path(DEFAULT_LOGOUT_PATH),
      validate_path(DEFAULT_VALIDATE_PATH),
      getinfo_path(DEFAULT_GETINFO_PATH),
      get_account_path(DEFAULT_GET_ACCOUNT_PATH),
      register_devices_path(DEFAULT_REGISTER_DEVICES_PATH),
      get_permissions_path(DEFAULT_GET_PERMISSIONS_PATH),
      web_authenticate(DEFAULT_WEB_AUTHENTICATE),
      web_authorize(DEFAULT_WEB_AUTHORIZE),
      web_header_prefix(DEFAULT_WEB_HEADER_PREFIX),
      web_logout(DEFAULT_WEB_LOGOUT),
      web_renew(DEFAULT_WEB_RENEW),
      device_get_public_ip(DEFAULT_DEVICE_GET_PUBLIC_IP),
      device_enroll_with_hid(DEFAULT_DEVICE_ENROLL_WITH_HID),
      device_re_enroll(DEFAULT_DEVICE_RE_ENROLL),
      device_access(DEFAULT_DEVICE_ACCESS),
      device_get_time(DEFAULT_DEVICE_GET_TIME),
      device_validate_enrollment_key(DEFAULT_DEVICE_VALIDATE_ENROLLMENT_KEY),
      device_upgrade(DEFAULT_DEVICE_UPGRADE),
      device_renew(DEFAULT_DEVICE_RENEW),
      device_logout(DEFAULT_DEVICE_LOGOUT),
      device_logging_endpoint(DEFAULT_DEVICE_LOGGING_ENDPOINT),
      device_cm_endpoint(DEFAULT_DEVICE_CM_ENDPOINT),
      guest_cm_endpoint(DEFAULT_GUEST_CM_ENDPOINT),
      guest_switch_account(DEFAULT_GUEST_SWITCH_ACCOUNT),
      guest_get_current_user(DEFAULT_GUEST_GET_CURRENT_USER) {}

}  // namespace portal
