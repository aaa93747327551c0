#include "sessionserver/portal_login.hpp"

#include <cstdlib>
#include <new>
#include <type_traits>

#include "base/core/kydebug.hpp"
#include "base/qlog/qlog.hpp"

namespace sessionserver {

static_assert(std::is_trivially_destructible<PortalPermissionsData>::value,
              "the record is released with free()");

PortalPermissionsData* NewPortalPermissionsData() {
  void* block = std::malloc(sizeof(PortalPermissionsData));
  if (block == nullptr) throw std::bad_alloc();
  return new (block) PortalPermissionsData;
}

namespace {

struct Mapping {
  const char* id;
  const char* label;
  bool extended;  // FLMX rather than FLM
  std::uint32_t bits;
};

// In the order the flags are computed.
const Mapping kMappings[] = {
    {permissions::RemoteSessionViewRemoteScreen, "View remote screen", false, 0x4000},
    {permissions::RemoteSessionUseKeyboardAndMouse, "Use keyboard and mouse", false, 0x4 | 0x8},
    {permissions::RemoteSessionLockKeyboardAndMouse, "Lock keyboard and mouse", false, 0x20},
    {permissions::RemoteSessionBlankTheScreen, "Blank the screen", false, 0x80},
    {permissions::RemoteSessionTransferClipboard, "Transfer clipboard", true, 0x8},
    {permissions::RemoteSessionExecuteCommand, "Execute command", false, 0x40},
    {permissions::RemoteSessionRequestChat, "Request chat", false, 0x10},
    {permissions::RemoteSessionRequestAudioChatAndTransferSound,
     "Request audio chat and transfer sound", false, 0x2000000},
    {permissions::RemoteSessionRequestVideo, "Request video", true, 0x8000000},
    {permissions::RemoteSessionSendFilesToHost, "Send files to host", false, 0x100},
    {permissions::RemoteSessionReceiveFilesFromHost, "Receive files from host", false, 0x200},
    {permissions::RemoteSessionRunPrograms, "Run programs", true, 0x800},
    {permissions::RemoteSessionRemoteManage, "Remote Manage", true, 0x800000},
    {permissions::RemoteSessionRetrieveInventory, "Retrieve inventory", true, 0x40000},
    {permissions::RemoteSessionSendMessage, "Send message", true, 0x10000},
    {permissions::RemoteSessionDemonstrate, "Demonstrate", true, 0x10000000},
    {permissions::RemoteSessionJoinMultiGuestSession, "Join multi Guest session", true, 0x4000000},
    {permissions::RemoteSessionActAsMultiGuestSessionAdministrator,
     "Act as multi Guest session Administrator", true, 0x2000000},
    {permissions::TunnelStartTunnel, "Start tunnel", true, 0x20000000},
    {permissions::RemoteSessionSelectRemoteMonitor, "Select remote monitor", true, 0x4},
};

struct GuestType {
  std::uint8_t osType;
  const char* id;
  const char* label;
};
const GuestType kGuestTypes[] = {
    {2, permissions::RemoteSessionGuestTypeWin, "Windows Guest access permission"},
    {5, permissions::RemoteSessionGuestTypeLinux, "Linux Guest access permission"},
    {8, permissions::RemoteSessionGuestTypeMac, "Mac Guest access permission"},
    {13, permissions::RemoteSessionGuestTypeLMS, "LMS access permission"},
    {14, permissions::RemoteSessionGuestTypeZarovov, "Zarovov access permission"},
};

const GuestType& GuestTypeOf(std::uint8_t osType) {
  static const GuestType kUnknown{0, permissions::RemoteSessionGuestTypeUnknown,
                                  "Unknown Guest access permission"};
  for (const GuestType& t : kGuestTypes)
    if (t.osType == osType) return t;
  return kUnknown;
}

}  // namespace

const char* GuestTypePermission(std::uint8_t osType) {
  return GuestTypeOf(osType).id;
}

std::vector<std::string> PortalPermissionList(std::uint8_t osType) {
  static const char* const kAsked[] = {
      permissions::RemoteSessionViewRemoteScreen,
      permissions::RemoteSessionUseKeyboardAndMouse,
      permissions::RemoteSessionLockKeyboardAndMouse,
      permissions::RemoteSessionBlankTheScreen,
      permissions::RemoteSessionTransferClipboard,
      permissions::RemoteSessionExecuteCommand,
      permissions::RemoteSessionRequestChat,
      permissions::RemoteSessionRequestAudioChatAndTransferSound,
      permissions::RemoteSessionRequestVideo,
      permissions::RemoteSessionSendFilesToHost,
      permissions::RemoteSessionReceiveFilesFromHost,
      permissions::RemoteSessionRunPrograms,
      permissions::RemoteSessionRedirectPrint,
      permissions::RemoteSessionRemoteManage,
      permissions::RemoteSessionRetrieveInventory,
      permissions::RemoteSessionSendMessage,
      permissions::RemoteSessionDemonstrate,
      permissions::RemoteSessionJoinMultiGuestSession,
      permissions::RemoteSessionActAsMultiGuestSessionAdministrator,
      permissions::RemoteSessionSelectRemoteMonitor,
      permissions::TunnelStartTunnel,
  };
  std::vector<std::string> list(std::begin(kAsked), std::end(kAsked));
  list.emplace_back(GuestTypePermission(osType));
  return list;
}

bool PermissionAllowed(const PortalPermissions& permissions, const std::string& id,
                       const std::string& label) {
  const auto it = permissions.find(id);
  if (it != permissions.end() && it->second.permission == "Allow") {
    QLOG_INFO(kkit_logger()) << "    Allowed - " << id << " - " << label;
    return true;
  }
  QLOG_INFO(kkit_logger()) << "Not Allowed - " << id << " - " << label;
  return false;
}

void GetFeatureListFromPortalPermissions(const PortalPermissions& permissions, std::uint32_t& flm,
                                         std::uint32_t& flmx, std::uint8_t guestType,
                                         bool monitorAvailable) {
  const GuestType& type = GuestTypeOf(guestType);
  const bool allowed = PermissionAllowed(permissions, type.id, type.label);
  for (const Mapping& m : kMappings) {
    bool on = allowed && PermissionAllowed(permissions, m.id, m.label);
    if (m.bits == 0x4 && m.extended) on = on && monitorAvailable;
    std::uint32_t& word = m.extended ? flmx : flm;
    word = on ? (word | m.bits) : (word & ~m.bits);
  }
  // Running programs is granted through its own flag only.
  flmx &= ~0x10u;
}

void ApplyPortalAuthorization(const HostPortalConnection::AuthorizationInfo& info,
                              std::uint8_t guestType, bool monitorAvailable,
                              PortalPermissionsData* data) {
  if (data->flmx2 & 0x200) {
    // The guest handles the portal's confirmation settings.
    data->flm = info.confirm ? (data->flm | 0x400) : (data->flm & ~0x400u);
    data->flmx = info.exceptNoUserLogged ? (data->flmx | 0x20) : (data->flmx & ~0x20u);
    data->confirmMode = 0;
    if (info.confirmViaEmail)
      data->confirmMode = 1 | (info.onlyComputerLocked ? 4 : 0) | (info.onlyNoUserLogged ? 2 : 0);
    GetFeatureListFromPortalPermissions(info.permissions, data->flm, data->flmx, guestType,
                                        monitorAvailable);
    return;
  }
  data->flm &= ~0x400u;
  data->flmx &= ~0x20u;
  if (!info.confirm) {
    GetFeatureListFromPortalPermissions(info.permissions, data->flm, data->flmx, guestType,
                                        monitorAvailable);
    return;
  }
  // A guest that cannot be held for confirmation gets only what needs none.
  static const char* const kKept[] = {
      permissions::RemoteSessionRetrieveInventory, permissions::RemoteSessionSendMessage,
      permissions::RemoteSessionGuestTypeWin,      permissions::RemoteSessionGuestTypeLinux,
      permissions::RemoteSessionGuestTypeMac,      permissions::RemoteSessionGuestTypeLMS,
      permissions::RemoteSessionGuestTypeZarovov,
  };
  PortalPermissions reduced;
  for (const char* id : kKept) {
    const auto it = info.permissions.find(id);
    if (it != info.permissions.end() && it->second.permission == "Allow")
      reduced[id].permission = "Allow";
  }
  GetFeatureListFromPortalPermissions(reduced, data->flm, data->flmx, guestType, monitorAvailable);
}

}  // namespace sessionserver
