// Typed accessors of the host configuration: each finds one tag by its fixed
// path of tag ids, reads or writes one attribute, and gives a fixed answer
// when the tag or the attribute is missing.
#include <string>

#include "base/util/string_utils.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "config/host/kyxml_config_zelvo_host_internal.hpp"

using H = KyXmlConfigZelvoHost;

// ---------------------------------------------------------------------------
// Attribute helpers

KyXmlAttributeNumber* H::NumberOf(KyXmlTagInstance* tag, unsigned id) {
  return tag != nullptr ? tag->GetNumericAttributeValueOf(id) : nullptr;
}

KyXmlAttributeString* H::StringOf(KyXmlTagInstance* tag, unsigned id) {
  return tag != nullptr ? tag->GetStringAttributeValueOf(id) : nullptr;
}

bool H::ReadBool(KyXmlTagInstance* tag, unsigned id, bool whenMissing) {
  KyXmlAttributeNumber* a = NumberOf(tag, id);
  return a != nullptr ? a->GetValue() != 0 : whenMissing;
}

bool H::ReadBoolInto(KyXmlTagInstance* tag, unsigned id, bool& out) {
  KyXmlAttributeNumber* a = NumberOf(tag, id);
  if (a == nullptr) return false;
  out = a->GetValue() != 0;
  return true;
}

bool H::ReadInt(KyXmlTagInstance* tag, unsigned id, int& out) {
  KyXmlAttributeNumber* a = NumberOf(tag, id);
  if (a == nullptr) return false;
  out = a->GetValue();
  return true;
}

bool H::ReadText(KyXmlTagInstance* tag, unsigned id, KyString& out) {
  KyXmlAttributeString* a = StringOf(tag, id);
  if (a == nullptr) return false;
  const KyString* value = a->GetValue();
  if (value != nullptr) {
    out = *value;
  } else {
    out = KyString();
  }
  return true;
}

bool H::WriteText(KyXmlTagInstance* tag, unsigned id, const KyString& value) {
  KyXmlAttributeString* a = StringOf(tag, id);
  if (a == nullptr) return false;
  a->SetValue(value);
  return true;
}

bool H::WriteNumber(KyXmlTagInstance* tag, unsigned id, int value) {
  KyXmlAttributeNumber* a = NumberOf(tag, id);
  if (a == nullptr) return false;
  a->SetValue(value);
  return true;
}

static KyString* ValueOf(KyXmlAttributeString* a) {
  return a != nullptr ? const_cast<KyString*>(a->GetValue()) : nullptr;
}

static KyString* ExplicitValueOf(KyXmlAttributeString* a) {
  return a != nullptr && a->HasExplicitValue() ? const_cast<KyString*>(a->GetValue()) : nullptr;
}

KyXmlTagInstance* H::ProfileOfType(unsigned tagId) {
  KyXmlTagInstance* profiles = JumpLocal({TAG_host_computer, TAG_communication, TAG_profiles});
  return profiles != nullptr ? profiles->GetFirstChildTagOfType(tagId) : nullptr;
}

// ---------------------------------------------------------------------------
// Tag and list finders

KyXmlTagInstance* H::GetHostComputerTag() {
  return JumpLocal({TAG_host_computer});
}
KyXmlTagInstance* H::GetMaintenancePasswordTag() {
  return JumpLocal({TAG_host_computer, TAG_host_security, TAG_maintenance});
}
KyXmlTagInstance* H::GetDebugLogTag() {
  return JumpLocal({TAG_host_computer, TAG_debug_log});
}
KyXmlTagInstance* H::GetTunnelConfigurationV1() {
  return JumpLocal({TAG_host_computer, TAG_tunnel});
}
KyXmlTagInstance* H::GetTunnelConfigurationV2() {
  return JumpLocal({TAG_host_computer, TAG_tunnel_configuration});
}
KyXmlTagInstance* H::GetHostMonitorConfiguration() {
  return JumpLocal({TAG_host_computer, TAG_host_monitor});
}
KyXmlTagInstance* H::GetHMLogLevelsTag() {
  return JumpLocal({TAG_host_computer, TAG_host_monitor, TAG_hm_log_levels});
}
KyXmlTagInstance* H::GetHMMonitoredConditionsTag() {
  return JumpLocal({TAG_host_computer, TAG_host_monitor, TAG_hm_monitored_conditions});
}
KyXmlTagInstance* H::GetHMRestartCooldownTag() {
  return JumpLocal({TAG_host_computer, TAG_host_monitor, TAG_hm_restart_cooldown});
}
KyXmlTagInstance* H::GetHMMonitoringParamsTag() {
  return JumpLocal({TAG_host_computer, TAG_host_monitor, TAG_hm_monitoring_parameters});
}
KyXmlTagInstance* H::GetLumacast() {
  return ProfileOfType(TAG_lumacast);
}
KyXmlTagInstance* H::GetGuestSecurityTag() {
  return JumpLocal({TAG_guest_users, TAG_guest_security});
}
KyXmlTagInstance* H::GetPortalAccessTag() {
  return JumpLocal({TAG_guest_users, TAG_guest_security, TAG_portal_authentication});
}
KyXmlAttributeString* H::GetSecurityServerPublicKeyAttribute() {
  return StringOf(JumpLocal({TAG_guest_users, TAG_guest_security,
                             TAG_security_server_authentication, TAG_security_server}),
                  security_server_group_ID);
}

unsigned H::GetNumConnections() {
  KyXmlTagInstance* profiles = JumpLocal({TAG_host_computer, TAG_communication, TAG_profiles});
  return profiles != nullptr ? profiles->GetNumChildren() : 0;
}
KyXmlTagInstance* H::GetConnection(unsigned n) {
  KyXmlTagInstance* profiles = JumpLocal({TAG_host_computer, TAG_communication, TAG_profiles});
  return profiles != nullptr ? profiles->GetChild(n) : nullptr;
}
unsigned H::GetNumHelpRequests() {
  KyXmlTagInstance* list = JumpLocal({TAG_host_computer, TAG_help_request});
  return list != nullptr ? list->GetNumChildren() : 0;
}
KyXmlTagInstance* H::GetHelpRequest(unsigned n) {
  KyXmlTagInstance* list = JumpLocal({TAG_host_computer, TAG_help_request});
  return list != nullptr ? list->GetChild(n) : nullptr;
}
unsigned H::GetNumAddressList() {
  KyXmlTagInstance* list = JumpLocal({TAG_addresslists});
  return list != nullptr ? list->GetNumChildren() : 0;
}
KyXmlTagInstance* H::GetAddressList(KyString& listName) {
  if (listName.IsEmpty()) return nullptr;
  KyXmlTagInstance* list = JumpLocal({TAG_addresslists});
  if (list == nullptr) return nullptr;
  for (unsigned i = 0; i < list->GetNumChildren(); ++i) {
    KyXmlTagInstance* entry = list->GetChild(i);
    const KyString* value = ValueOf(StringOf(entry, addresslist_name));
    if (value != nullptr && *value == listName) return entry;
  }
  return nullptr;
}
KyXmlTagInstance* H::GetFirstUdpProfile() {
  return ProfileOfType(TAG_udp);
}

// ---------------------------------------------------------------------------
// Getters with a fixed answer

static constexpr std::initializer_list<unsigned> kStartup = {H::TAG_host_computer, H::TAG_general,
                                                             H::TAG_startup};
static constexpr std::initializer_list<unsigned> kPublic = {H::TAG_host_computer, H::TAG_hostname,
                                                            H::TAG_public};
static constexpr std::initializer_list<unsigned> kLogLocally = {H::TAG_host_computer,
                                                                H::TAG_logging, H::TAG_log_locally};
static constexpr std::initializer_list<unsigned> kLogQss = {H::TAG_host_computer, H::TAG_logging,
                                                            H::TAG_log_qss};
static constexpr std::initializer_list<unsigned> kLogWin = {H::TAG_host_computer, H::TAG_logging,
                                                            H::TAG_log_win};
static constexpr std::initializer_list<unsigned> kPortalCertificate = {
    H::TAG_host_computer, H::TAG_host_security, H::TAG_portal_certificate};
static constexpr std::initializer_list<unsigned> kZelvoAuthentication = {
    H::TAG_guest_users, H::TAG_guest_security, H::TAG_zelvo_authentication};

bool H::GetLoadAtBoot() {
  return ReadBool(JumpLocal(kStartup), load_at_boot, true);
}
bool H::GetStartAtLoad() {
  return ReadBool(JumpLocal(kStartup), start_at_load, true);
}
bool H::GetStandbyOnExitIdle() {
  return ReadBool(JumpLocal(kStartup), standby, false);
}
bool H::GetHideExitMenuitem() {
  return ReadBool(JumpLocal(kStartup), hide_exit, false);
}
bool H::GetDaemonUseTray() {
  return ReadBool(JumpLocal(kStartup), in_tray, true);
}
unsigned H::GetExitIdleWait() {
  KyXmlAttributeNumber* a = NumberOf(JumpLocal(kStartup), idle_exit);
  return a != nullptr ? static_cast<unsigned>(a->GetValue()) : 0;
}
bool H::GetPublicHostname() {
  return ReadBool(JumpLocal(kPublic), public_hostname, true);
}
bool H::GetPublicUsername() {
  return ReadBool(JumpLocal(kPublic), public_username, true);
}
bool H::GetPublicIP() {
  return ReadBool(JumpLocal(kPublic), public_ip, true);
}
unsigned H::GetAccessMode() {
  KyXmlAttributeNumber* a = NumberOf(GetGuestSecurityTag(), guest_security_mode);
  return a != nullptr ? a->GetEnumValue() : ENUM_system_authentication;
}
bool H::GetLogLocally() {
  return ReadBool(JumpLocal(kLogLocally), log_locally, false);
}
bool H::GetLogQssUse() {
  return ReadBool(JumpLocal(kLogQss), log_to_qss, false);
}
bool H::GetLogWinUse() {
  return ReadBool(JumpLocal(kLogWin), log_to_window, false);
}
unsigned H::GetLogWinMessageNumber() {
  KyXmlAttributeNumber* a = NumberOf(JumpLocal(kLogWin), wparam_value);
  return a != nullptr ? static_cast<unsigned>(a->GetValue()) : 0;
}
bool H::GetQnsUse() {
  return ReadBool(GetFirstUdpProfile(), use_name_servers, false);
}
bool H::GetQnsUseOverridePort() {
  return ReadBool(GetFirstUdpProfile(), use_qns_override_port, false);
}
unsigned H::GetQnsOverridePort() {
  KyXmlAttributeNumber* a = NumberOf(GetFirstUdpProfile(), qns_override_port);
  return a != nullptr ? static_cast<unsigned>(a->GetValue()) : 0;
}
bool H::HasMaintenancePassword() {
  KyXmlAttributeString* a = StringOf(GetMaintenancePasswordTag(), password);
  return a != nullptr && a->HasExplicitValue();
}

// ---------------------------------------------------------------------------
// Text getters

KyString* H::GetMaintenancePassword() {
  return ExplicitValueOf(StringOf(GetMaintenancePasswordTag(), password));
}
KyString* H::GetMaintenancePasswordAuth() {
  return ExplicitValueOf(StringOf(GetMaintenancePasswordTag(), old_password));
}
KyString* H::GetDefaultPassword() {
  return ValueOf(StringOf(JumpLocal(kZelvoAuthentication), zelvo_password));
}
KyString* H::GetQnsNamespace() {
  return ValueOf(
      StringOf(JumpLocal({TAG_host_computer, TAG_hostname, TAG_hostname_qns}), qns_namespace));
}
KyString* H::GetQnsPrimaryServer() {
  return ValueOf(StringOf(GetFirstUdpProfile(), nameserver1));
}
KyString* H::GetQnsSecondaryServer() {
  return ValueOf(StringOf(GetFirstUdpProfile(), nameserver2));
}
KyString* H::GetLogQssHostname() {
  return ValueOf(StringOf(JumpLocal(kLogQss), log_qss_hostname));
}
KyString* H::GetLogWinName() {
  return ValueOf(StringOf(JumpLocal(kLogWin), log_window_name));
}
KyString* H::GetLogWinClass() {
  return ValueOf(StringOf(JumpLocal(kLogWin), log_window_class));
}
KyString* H::GetLogWinIdIn() {
  return ValueOf(StringOf(JumpLocal(kLogWin), id_in));
}
KyString* H::GetLogWinIdOut() {
  return ValueOf(StringOf(JumpLocal(kLogWin), id_out));
}

KyString* H::GetLogFilename() {
  const KyString* value = ValueOf(StringOf(JumpLocal(kLogLocally), log_filename));
  if (value == nullptr) return nullptr;
  // The expansion goes into this object's own copy: writing it back would
  // store one user's home folder in the file (and, for a default value,
  // change the schema's default for every later document).
  logFilename_.SetUcs1(expand_path(value->GetUcs1()).c_str());
  return &logFilename_;
}

const char* H::GetHostname() {
  KyXmlTagInstance* naming = JumpLocal({TAG_host_computer, TAG_hostname, TAG_naming});
  KyXmlAttributeNumber* mode = NumberOf(naming, naming_mode);
  if (mode == nullptr || mode->GetEnumValue() != ENUM_naming_mode_enter_or_leave_blank) {
    return nullptr;
  }
  const KyString* value = ValueOf(StringOf(naming, hostname));
  return value != nullptr ? value->GetUcs1() : nullptr;
}

const char* H::GetSecurityServerPublicKey() {
  const KyString* value = ValueOf(GetSecurityServerPublicKeyAttribute());
  if (value == nullptr) return nullptr;
  const char* text = value->GetUcs1();
  return zelvo_host_config::IsWellFormedPublicKey(text) ? text : nullptr;
}

// ---------------------------------------------------------------------------
// Getters with an output argument

bool H::GetDisplay(KyString& out) {
  KyString value;
  if (!ReadText(JumpLocal({TAG_host_computer, TAG_general}), display, value)) return false;
  out = value;
  return !out.IsEmpty();
}

bool H::GetLumacastStringAttr(KyString& out, unsigned id) {
  return ReadText(GetLumacast(), id, out);
}
bool H::GetLumacastNumericAttr(int& out, unsigned id) {
  return ReadInt(GetLumacast(), id, out);
}
bool H::GetLumacastURL(KyString& out) {
  return GetLumacastStringAttr(out, lm_url);
}
bool H::GetLumacastUsr(KyString& out) {
  return GetLumacastStringAttr(out, lm_usr);
}
bool H::GetLumacastPas(KyString& out) {
  return GetLumacastStringAttr(out, lm_pwd);
}
bool H::GetLumacastDom(KyString& out) {
  return GetLumacastStringAttr(out, lm_dom);
}
bool H::GetLumacastPol(int& out) {
  return GetLumacastNumericAttr(out, lm_pol);
}
bool H::GetLumacastTimeout(int& out) {
  return GetLumacastNumericAttr(out, lm_tout);
}

bool H::GetPortalStringAttr(KyString& out, unsigned id) {
  return ReadText(ProfileOfType(TAG_portal), id, out);
}
bool H::GetPortalNumericAttr(int& out, unsigned id) {
  return ReadInt(ProfileOfType(TAG_portal), id, out);
}
bool H::GetPortalURL(KyString& out) {
  return GetPortalStringAttr(out, portal_url);
}
bool H::GetPortalUser(KyString& out) {
  return GetPortalStringAttr(out, portal_username);
}
bool H::GetPortalPassword(KyString& out) {
  return GetPortalStringAttr(out, portal_password);
}
bool H::GetPortalEnrollmentKey(KyString& out) {
  return GetPortalStringAttr(out, portal_enrollment_key);
}
bool H::GetPortalEnabled(bool& out) {
  if (ReadBoolInto(ProfileOfType(TAG_portal), profile_enable, out)) return true;
  out = false;
  return false;
}
bool H::GetListenPort(int& out) {
  return ReadInt(ProfileOfType(TAG_tcp), receiveport, out);
}

bool H::GetPortalCertificateBoolAttr(bool& out, unsigned id) {
  return ReadBoolInto(JumpLocal(kPortalCertificate), id, out);
}
bool H::GetPortalCertificateShowWarning(bool& out) {
  return GetPortalCertificateBoolAttr(out, show_certificate_warning);
}
bool H::GetPortalCertificateIgnoreError(bool& out) {
  return GetPortalCertificateBoolAttr(out, ignore_certificate_error);
}

bool H::GetHMLogEnabled(unsigned id, bool& out) {
  return ReadBoolInto(GetHMLogLevelsTag(), id, out);
}
bool H::GetHMLogError(bool& out) {
  return GetHMLogEnabled(hm_log_error, out);
}
bool H::GetHMLogWarning(bool& out) {
  return GetHMLogEnabled(hm_log_warning, out);
}
bool H::GetHMLogInfo(bool& out) {
  return GetHMLogEnabled(hm_log_info, out);
}
bool H::GetHMLogVerbose(bool& out) {
  return GetHMLogEnabled(hm_log_verbose, out);
}
bool H::GetHMMonitoringEnabled(unsigned id, bool& out) {
  return ReadBoolInto(GetHMMonitoredConditionsTag(), id, out);
}
bool H::GetHMPollThreadMonitoring(bool& out) {
  return GetHMMonitoringEnabled(poll_thread_monitoring, out);
}
bool H::GetHMPollLoopMonitoring(bool& out) {
  return GetHMMonitoringEnabled(poll_loop_monitoring, out);
}
bool H::GetHMEventLoopMonitoring(bool& out) {
  return GetHMMonitoringEnabled(event_loop_monitoring, out);
}
bool H::GetHMHostListMonitoring(bool& out) {
  return GetHMMonitoringEnabled(host_list_monitoring, out);
}
bool H::GetHMRestartCooldownParam(unsigned id, int& out) {
  return ReadInt(GetHMRestartCooldownTag(), id, out);
}
bool H::GetHMMaxRestarts(int& out) {
  return GetHMRestartCooldownParam(hm_max_restarts, out);
}
bool H::GetHMMinCooldown(int& out) {
  return GetHMRestartCooldownParam(hm_min_cooldown, out);
}
bool H::GetHMMaxCooldown(int& out) {
  return GetHMRestartCooldownParam(hm_max_cooldown, out);
}
bool H::GetHMMonitoringParam(unsigned id, int& out) {
  return ReadInt(GetHMMonitoringParamsTag(), id, out);
}
bool H::GetHMReachabilityTimout(int& out) {
  return GetHMMonitoringParam(hm_reachability_timeout, out);
}
bool H::GetHMPollTimeMultiplier(int& out) {
  return GetHMMonitoringParam(hm_poll_time_multiplier, out);
}

static bool CopyExplicit(KyXmlAttributeString* a, std::string& out) {
  KyString* value = ExplicitValueOf(a);
  if (value == nullptr) return false;
  out = value->GetUcs1();
  return true;
}

static bool CopyValue(KyXmlAttributeString* a, std::string& out) {
  if (a == nullptr) return false;
  const KyString* value = a->GetValue();
  out = value != nullptr ? value->GetUcs1() : "";
  return true;
}

bool H::getAllowedPorts(std::string& out) {
  return CopyExplicit(StringOf(GetTunnelConfigurationV1(), allowed_ports), out);
}
bool H::getBlockedPorts(std::string& out) {
  return CopyExplicit(StringOf(GetTunnelConfigurationV1(), blocked_ports), out);
}
bool H::getLogCustomHostName(std::string& out) {
  return CopyValue(StringOf(JumpLocal({TAG_host_computer, TAG_logging}), log_custom_host_name),
                   out);
}
bool H::getLogCustomGuestName(std::string& out) {
  return CopyValue(StringOf(JumpLocal({TAG_host_computer, TAG_logging}), log_custom_guest_name),
                   out);
}

bool H::GetGpsInventory(int*) {
  return false;
}
bool H::GetGpsLumacast(int*) {
  return false;
}
bool H::GetGpsTracking(int*, int*, KyString*) {
  return false;
}

// ---------------------------------------------------------------------------
// Generic accessors

KyString* H::GetStringAttribute(KyXmlTagInstance* tag, unsigned id) {
  return ValueOf(StringOf(tag, id));
}
bool H::GetNumericAttribute(KyXmlTagInstance* tag, unsigned id, int* out) {
  KyXmlAttributeNumber* a = NumberOf(tag, id);
  if (a == nullptr) return false;
  if (out != nullptr) *out = a->GetValue();
  return true;
}
bool H::GetAttributeValue(KyXmlTagInstance* tag, unsigned id, bool& out) {
  return ReadBoolInto(tag, id, out);
}
bool H::GetAttributeValue(KyXmlTagInstance* tag, unsigned id, int& out) {
  return ReadInt(tag, id, out);
}

// ---------------------------------------------------------------------------
// Setters

unsigned H::SetMaintenancePassword(KyString& value) {
  return WriteText(GetMaintenancePasswordTag(), password, value) ? 0 : 1;
}
unsigned H::SetMaintenancePasswordAuth(KyString& value) {
  return WriteText(GetMaintenancePasswordTag(), old_password, value) ? 0 : 1;
}
void H::SetDefaultPassword(KyString& value) {
  WriteText(JumpLocal(kZelvoAuthentication), zelvo_password, value);
}
void H::SetAccessMode(int enumId) {
  KyXmlAttributeNumber* a = NumberOf(GetGuestSecurityTag(), guest_security_mode);
  if (a != nullptr) a->SetEnumValue(static_cast<unsigned>(enumId));
}
void H::SetStartAtLoadToTrue() {
  WriteNumber(JumpLocal(kStartup), start_at_load, 1);
}
void H::SetLogWinUse(bool use) {
  WriteNumber(JumpLocal(kLogWin), log_to_window, use ? 1 : 0);
}
void H::SetLogWinName(KyString& value) {
  WriteText(JumpLocal(kLogWin), log_window_name, value);
}
void H::SetLogWinClass(KyString& value) {
  WriteText(JumpLocal(kLogWin), log_window_class, value);
}
void H::SetLogWinIdIn(KyString& value) {
  WriteText(JumpLocal(kLogWin), id_in, value);
}
void H::SetLogWinIdOut(KyString& value) {
  WriteText(JumpLocal(kLogWin), id_out, value);
}

bool H::SetLumacastStringAttr(const KyString& value, unsigned id) {
  return WriteText(GetLumacast(), id, value);
}
bool H::SetLumacastNumericAttr(int value, unsigned id) {
  return WriteNumber(GetLumacast(), id, value);
}
bool H::SetLumacastURL(const KyString& value) {
  return SetLumacastStringAttr(value, lm_url);
}
bool H::SetLumacastUsr(const KyString& value) {
  return SetLumacastStringAttr(value, lm_usr);
}
bool H::SetLumacastPas(const KyString& value) {
  return SetLumacastStringAttr(value, lm_pwd);
}
bool H::SetLumacastDom(const KyString& value) {
  return SetLumacastStringAttr(value, lm_dom);
}
bool H::SetLumacastPol(int value) {
  return SetLumacastNumericAttr(value, lm_pol);
}
bool H::SetLumacastTimeout(int value) {
  return SetLumacastNumericAttr(value, lm_tout);
}

bool H::SetPortalStringAttr(const KyString& value, unsigned id) {
  return WriteText(ProfileOfType(TAG_portal), id, value);
}
bool H::SetPortalNumericAttr(int value, unsigned id) {
  return WriteNumber(ProfileOfType(TAG_portal), id, value);
}
bool H::SetPortalURL(const KyString& value) {
  return SetPortalStringAttr(value, portal_url);
}
bool H::SetPortalUser(const KyString& value) {
  return SetPortalStringAttr(value, portal_username);
}
bool H::SetPortalPassword(const KyString& value) {
  return SetPortalStringAttr(value, portal_password);
}
bool H::SetPortalEnrollmentKey(const KyString& value) {
  return SetPortalStringAttr(value, portal_enrollment_key);
}
bool H::SetPortalCertificateBoolAttr(bool value, unsigned id) {
  return WriteNumber(JumpLocal(kPortalCertificate), id, value ? 1 : 0);
}
bool H::SetPortalCertificateShowWarning(bool value) {
  return SetPortalCertificateBoolAttr(value, show_certificate_warning);
}
bool H::SetPortalCertificateIgnoreError(bool value) {
  return SetPortalCertificateBoolAttr(value, ignore_certificate_error);
}
void H::SetAllowFileTransfer(bool receive, bool send) {
  fileTransferAccess_.set = true;
  fileTransferAccess_.receive = receive;
  fileTransferAccess_.send = send;
}
void H::SetAllowRemoteControl(bool allowed) {
  remoteControlAccess_.set = true;
  remoteControlAccess_.allowed = allowed;
}

// ---------------------------------------------------------------------------
// Roles

namespace {

void SetBits(unsigned* mask, unsigned bits, bool on) {
  if (on) {
    *mask |= bits;
  } else {
    *mask &= ~bits;
  }
}

// A role switch and the mask bits it controls.
struct RoleSwitch {
  unsigned id;
  bool second;  // FLMX rather than FLM
  unsigned bits;
};

// Steps 2-6 and 8-13 of the role translation (remote control, file transfer
// and confirm access have their own rules).
constexpr RoleSwitch kSwitchesBeforeFiles[] = {
    {H::use_keyboard_and_mouse, false, 0x0C}, {H::lock_keyboard_and_mouse, false, 0x20},
    {H::blank_screen, false, 0x80},           {H::execute_command, false, 0x40},
    {H::transfer_clipboard, true, 0x08},
};
constexpr RoleSwitch kSwitchesAfterFiles[] = {
    {H::run_programs, true, 0x800},         {H::chat, false, 0x10},
    {H::audio_chat, false, 0x2000000},      {H::remote_manage, true, 0x800000},
    {H::retrieve_inventory, true, 0x40000}, {H::right_to_demo, true, 0x10000000},
};

}  // namespace

unsigned H::GetRole(KyXmlTagInstance* role, unsigned* flm, unsigned* flmx) {
  if (role == nullptr || flm == nullptr || flmx == nullptr) return 0;
  auto apply = [&](const RoleSwitch& s) {
    if (KyXmlAttributeNumber* a = NumberOf(role, s.id)) {
      SetBits(s.second ? flmx : flm, s.bits, a->GetValue() != 0);
    }
  };
  if (remoteControlAccess_.set) {
    SetBits(flm, 0x4000, remoteControlAccess_.allowed);
  } else {
    apply({remote_control, false, 0x4000});
  }
  for (const RoleSwitch& s : kSwitchesBeforeFiles) apply(s);
  if (fileTransferAccess_.set) {
    SetBits(flm, 0x200, fileTransferAccess_.receive);
    SetBits(flm, 0x100, fileTransferAccess_.send);
  } else {
    apply({send_files_to_host, false, 0x100});
    apply({receive_files_from_host, false, 0x200});
  }
  for (const RoleSwitch& s : kSwitchesAfterFiles) apply(s);
  KyXmlAttributeNumber* confirm = NumberOf(role, confirm_access);
  if (confirm == nullptr) return 0;
  switch (confirm->GetEnumValue()) {
    case ENUM_never:
      SetBits(flm, 0x400, false);
      SetBits(flmx, 0x20, false);
      break;
    case ENUM_only_when_logged_in:
      SetBits(flm, 0x400, true);
      SetBits(flmx, 0x20, true);
      break;
    case ENUM_always:
      SetBits(flm, 0x400, true);
      SetBits(flmx, 0x20, false);
      break;
    default:
      break;
  }
  return *flmx;
}

void H::SetRole(KyXmlTagInstance* role, unsigned flm, unsigned flmx) {
  if (role == nullptr) return;
  auto store = [&](const RoleSwitch& s) {
    if (KyXmlAttributeNumber* a = NumberOf(role, s.id)) {
      a->SetValue(((s.second ? flmx : flm) & s.bits) != 0 ? 1 : 0);
    }
  };
  store({remote_control, false, 0x4000});
  for (const RoleSwitch& s : kSwitchesBeforeFiles) store(s);
  store({send_files_to_host, false, 0x100});
  store({receive_files_from_host, false, 0x200});
  for (const RoleSwitch& s : kSwitchesAfterFiles) store(s);
  if (KyXmlAttributeNumber* confirm = NumberOf(role, confirm_access)) {
    if ((flm & 0x400) == 0) {
      confirm->SetEnumValue(ENUM_never);
    } else if ((flmx & 0x20) != 0) {
      confirm->SetEnumValue(ENUM_only_when_logged_in);
    } else {
      confirm->SetEnumValue(ENUM_always);
    }
  }
}

KyXmlTagInstance* H::FindRoleBySerial(unsigned serial) {
  KyXmlTagInstance* roles = JumpLocal({TAG_guest_users, TAG_guest_security, TAG_roles});
  if (roles == nullptr) return nullptr;
  for (unsigned i = 0; i < roles->GetNumChildren(); ++i) {
    KyXmlTagInstance* role = roles->GetChild(i);
    if (role != nullptr && role->GetSerial() == serial) return role;
  }
  return nullptr;
}

void H::GetRoleDefault(unsigned* flm, unsigned* flmx) {
  KyXmlAttributeNumber* a = NumberOf(JumpLocal(kZelvoAuthentication), zelvo_default_role);
  if (a == nullptr) return;
  if (KyXmlTagInstance* role = FindRoleBySerial(a->GetFkeySerial())) GetRole(role, flm, flmx);
}

void H::SetRoleDefault(unsigned flm, unsigned flmx) {
  KyXmlAttributeNumber* a = NumberOf(JumpLocal(kZelvoAuthentication), zelvo_default_role);
  if (a == nullptr) return;
  if (KyXmlTagInstance* role = FindRoleBySerial(a->GetFkeySerial())) SetRole(role, flm, flmx);
}

bool H::GetRoleForSystemUser(char* userName, char* domain, unsigned* flm, unsigned* flmx) {
  KyXmlTagInstance* users =
      JumpLocal({TAG_guest_users, TAG_guest_security, TAG_system_authentication});
  if (users == nullptr || userName == nullptr) return false;
  // The user declaration has no domain attribute: with a domain nobody matches.
  if (domain != nullptr) return false;
  for (unsigned i = 0; i < users->GetNumChildren(); ++i) {
    KyXmlTagInstance* user = users->GetChild(i);
    const KyString* value = ValueOf(StringOf(user, systemname));
    if (value == nullptr || std::string(value->GetUcs1()) != userName) continue;
    KyXmlAttributeNumber* roleKey = NumberOf(user, system_role);
    if (roleKey == nullptr || roleKey->GetFkeySerial() == 0) return false;
    KyXmlTagInstance* role = FindRoleBySerial(roleKey->GetFkeySerial());
    if (role == nullptr) return false;
    GetRole(role, flm, flmx);
    return true;
  }
  return false;
}

unsigned H::AddSystemUserWithFullAccess(char* userName) {
  KyXmlTagInstance* users =
      JumpLocal({TAG_guest_users, TAG_guest_security, TAG_system_authentication});
  if (users == nullptr || userName == nullptr) return 1;
  KyXmlTagInstance* roles = JumpLocal({TAG_guest_users, TAG_guest_security, TAG_roles});
  KyXmlTagInstance* firstRole = roles != nullptr ? roles->GetChild(0) : nullptr;
  if (firstRole == nullptr) return 1;
  KyXmlTagInstance* user = createTagForTag(users, TAG_user);
  if (user == nullptr) return 1;
  zelvo_host_config::AddString(user, systemname, userName);
  zelvo_host_config::AddNumber(user, system_role, static_cast<int>(firstRole->GetSerial()));
  if (users->AddChild(user) == 0) {
    delete user;
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Encryption levels and event switches

unsigned H::GetEncryptionsAllowed(bool* levels, unsigned count) {
  static constexpr unsigned kLevels[7] = {none, data_integrity, keyboard,  data_integrity_keyboard,
                                          high, very_high,      extra_high};
  if (levels == nullptr || count < 8) return 0;
  for (unsigned i = 0; i < count; ++i) levels[i] = true;
  levels[7] = false;
  KyXmlTagInstance* allowed =
      JumpLocal({TAG_host_computer, TAG_host_security, TAG_encryption, TAG_allowed_encryptions});
  if (allowed != nullptr) {
    for (unsigned i = 0; i < 7; ++i) {
      KyXmlAttributeNumber* a = NumberOf(allowed, kLevels[i]);
      if (a != nullptr && a->GetValue() == 0) levels[i] = false;
    }
    return 8;
  }
  // Without the section the schema's declared defaults apply (as for a
  // section without explicit values); an undeclared level stays off.
  static constexpr unsigned kPath[] = {TAG_configuration, TAG_local_configuration,
                                       TAG_host_computer, TAG_host_security,
                                       TAG_encryption,    TAG_allowed_encryptions};
  KyXmlTagSyntax* syntax = JumpSyntax(kPath, 6);
  for (unsigned i = 0; i < 7; ++i) {
    KyXmlAttributeSyntax* s =
        syntax != nullptr ? syntax->GetNumericAttributeValueOf(kLevels[i]) : nullptr;
    levels[i] = s != nullptr && s->GetDefaultNumber() != 0;
  }
  return 8;
}

bool H::GetLogItem(LogDestination destination, KyAttributeNameZelvoHost event) {
  KyXmlTagInstance* list = nullptr;
  switch (destination) {
    case LogDestinationLocally:
      list = JumpLocal({TAG_host_computer, TAG_logging, TAG_log_locally, TAG_log_local_eventlist});
      break;
    case LogDestinationQss:
      list = JumpLocal({TAG_host_computer, TAG_logging, TAG_log_qss, TAG_log_qss_eventlist});
      break;
    case LogDestinationWin:
      list = JumpLocal({TAG_host_computer, TAG_logging, TAG_log_win, TAG_log_win_eventlist});
      break;
    default:
      return false;
  }
  KyXmlAttributeNumber* a = NumberOf(list, event);
  return a != nullptr && a->GetValue() != 0;
}
