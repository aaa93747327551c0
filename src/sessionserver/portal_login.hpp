// Portal logins: the permission identifiers asked of the portal for a guest
// user, and how the portal's answer becomes the session's feature words.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "framework/host_portal.hpp"

namespace permissions {
constexpr const char* RemoteSessionViewRemoteScreen = "2.1.1";
constexpr const char* RemoteSessionUseKeyboardAndMouse = "2.1.2";
constexpr const char* RemoteSessionLockKeyboardAndMouse = "2.1.3";
constexpr const char* RemoteSessionBlankTheScreen = "2.1.4";
constexpr const char* RemoteSessionTransferClipboard = "2.1.5";
constexpr const char* RemoteSessionExecuteCommand = "2.1.6";
constexpr const char* RemoteSessionRequestChat = "2.1.7";
constexpr const char* RemoteSessionRequestAudioChatAndTransferSound = "2.1.8";
constexpr const char* RemoteSessionRequestVideo = "2.1.9";
constexpr const char* RemoteSessionSendFilesToHost = "2.1.10";
constexpr const char* RemoteSessionReceiveFilesFromHost = "2.1.11";
constexpr const char* RemoteSessionRunPrograms = "2.1.12";
constexpr const char* RemoteSessionRedirectPrint = "2.1.13";
constexpr const char* RemoteSessionRemoteManage = "2.1.14";
constexpr const char* RemoteSessionRetrieveInventory = "2.1.16";
constexpr const char* RemoteSessionSendMessage = "2.1.17";
constexpr const char* RemoteSessionDemonstrate = "2.1.18";
constexpr const char* RemoteSessionJoinMultiGuestSession = "2.1.19";
constexpr const char* RemoteSessionActAsMultiGuestSessionAdministrator = "2.1.20";
constexpr const char* RemoteSessionSelectRemoteMonitor = "2.1.21";
constexpr const char* TunnelStartTunnel = "2.3.1";
constexpr const char* DevicesWebAccess = "1.2.8";
constexpr const char* RemoteSessionGuestTypeUnknown = "2.4.1";
constexpr const char* RemoteSessionGuestTypeWin = "2.4.2";
constexpr const char* RemoteSessionGuestTypeLinux = "2.4.3";
constexpr const char* RemoteSessionGuestTypeMac = "2.4.4";
constexpr const char* RemoteSessionGuestTypeLMS = "2.4.5";
constexpr const char* RemoteSessionGuestTypeZarovov = "2.4.6";
}  // namespace permissions

namespace sessionserver {

using PortalPermissions = HostPortalConnection::Permissions;

// One portal permission request: made by the portal login, filled by the
// portal's answer, applied and freed by the session.
struct PortalPermissionsData {
  boost::system::error_code error;
  std::uint32_t sessionId = 0;
  std::uint32_t flm = 0;
  std::uint32_t flmx = 0;
  std::uint32_t flmx2 = 0;
  // Bit 0 confirm by e-mail, bit 1 only without a logged-in user, bit 2 only
  // while the computer is locked.
  std::uint32_t confirmMode = 0;
};
// A new record. It travels in the data blocks of the application's events,
// which free() their blocks (the application frees an answer that no
// session takes), so it is made with malloc and needs no destructor.
PortalPermissionsData* NewPortalPermissionsData();

// The guest-type identifier of a guest's OS type byte.
const char* GuestTypePermission(std::uint8_t osType);
// The identifiers asked of the portal for a guest of this OS type.
std::vector<std::string> PortalPermissionList(std::uint8_t osType);

// Whether the portal granted `id` (its text is exactly "Allow").
bool PermissionAllowed(const PortalPermissions& permissions, const std::string& id,
                       const std::string& label);
// Sets or clears the mapped feature flags from the granted permissions;
// `monitorAvailable` gates the choice of monitor.
void GetFeatureListFromPortalPermissions(const PortalPermissions& permissions, std::uint32_t& flm,
                                         std::uint32_t& flmx, std::uint8_t guestType,
                                         bool monitorAvailable);
// Fills the record from a successful answer of the portal (feature words and
// confirm mode) for a guest with these FLMX2 word and OS type.
void ApplyPortalAuthorization(const HostPortalConnection::AuthorizationInfo& info,
                              std::uint8_t guestType, bool monitorAvailable,
                              PortalPermissionsData* data);

}  // namespace sessionserver
