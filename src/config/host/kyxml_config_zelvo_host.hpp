// KyXmlConfigZelvoHost: the host configuration, host.xml.
//
// The schema of the document (tags, attributes, value types, defaults,
// flags, ranges, enumerations and foreign keys) is declared in code by
// LoadSyntax when the object is made. On top of the KyXmlConfig engine this
// class adds the host's default document, a check of the security server's
// public key after every load, the upgrade steps that bring a document of an
// older host up to date, and the typed accessors through which the engine's
// subsystems read and write their settings.
//
// Every tag, attribute and enumeration value is named by a small id (the
// enums below); the name tables give the names used in the file (language 0)
// and the names shown by editors (language 1).
//
// The accessors take no locks: a configuration used from several threads
// needs the caller's own locking (texts are KyString caches).
#pragma once

#include <initializer_list>
#include <string>

#include "config/kyxml/kyxml_config.hpp"

extern const char KyXmlConfigZelvoHost_tags_xm[];
extern const char KyXmlConfigZelvoHost_tags_uk[];
extern const char KyXmlConfigZelvoHost_attribs_xm[];
extern const char KyXmlConfigZelvoHost_attribs_uk[];
extern const char KyXmlConfigZelvoHost_enums_xm[];
extern const char KyXmlConfigZelvoHost_enums_uk[];

class KyXmlConfigZelvoHost : public KyXmlConfig {
 public:
  // Ids of tags (TAG_*), attributes (their file names) and enumeration
  // values (ENUM_*): each id is the position of its name in the name tables.
  enum KyTagNameZelvoHost : unsigned {
    TAG_zelvohost = 1,
    TAG_configuration = 6,
    TAG_local_configuration = 9,
    TAG_host_computer = 10,
    TAG_communication = 11,
    TAG_modem_definitions = 12,
    TAG_modem = 13,
    TAG_addresslists = 14,
    TAG_addresslist = 15,
    TAG_profiles = 16,
    TAG_tcp = 17,
    TAG_udp = 18,
    TAG_general = 19,
    TAG_startup = 20,
    TAG_hostname = 23,
    TAG_naming = 24,
    TAG_public = 25,
    TAG_hostname_qns = 26,
    TAG_host_security = 27,
    TAG_address = 29,
    TAG_maintenance = 33,
    TAG_help_request = 45,
    TAG_request = 46,
    TAG_broadcastlist = 49,
    TAG_serial = 50,
    TAG_guest_users = 54,
    TAG_guest_security = 55,
    TAG_role = 56,
    TAG_security_server_authentication = 57,
    TAG_security_server = 58,
    TAG_system_authentication = 60,
    TAG_user = 61,
    TAG_roles = 71,
    TAG_zelvo_authentication = 72,
    TAG_encryption = 73,
    TAG_allowed_encryptions = 74,
    TAG_logging = 75,
    TAG_log_locally = 77,
    TAG_log_local_eventlist = 78,
    TAG_log_qss = 79,
    TAG_log_qss_eventlist = 80,
    TAG_log_win = 81,
    TAG_log_win_eventlist = 82,
    TAG_lumacast = 83,
    TAG_tunnel = 85,
    TAG_lumacast_2 = 86,
    TAG_tunnel_configuration = 88,
    TAG_allowed_tunnels = 89,
    TAG_blocked_tunnels = 90,
    TAG_port = 91,
    TAG_endpoint = 92,
    TAG_host_monitor = 93,
    TAG_hm_log_levels = 94,
    TAG_hm_monitored_conditions = 95,
    TAG_hm_restart_cooldown = 96,
    TAG_hm_monitoring_parameters = 97,
    TAG_lumacast_20_certificate = 98,
    TAG_debug_log = 99,
    TAG_console = 100,
    TAG_file = 101,
    TAG_syslog = 102,
    TAG_modules = 103,
    TAG_module = 104,
    TAG_portal_access_rights = 105,
    TAG_portal = 106,
    TAG_portal_certificate = 107,
    TAG_portal_authentication = 108,
  };
  enum KyAttributeNameZelvoHost : unsigned {
    old_password = 2,
    name = 11,
    dial = 12,
    hangup = 13,
    setup1 = 14,
    setup2 = 15,
    send = 16,
    answer = 17,
    flow_control = 18,
    ignore_carrier = 19,
    maxbaud = 20,
    addresslist_name = 21,
    profile_name = 22,
    profile_enable = 23,
    sendport = 26,
    receiveport = 27,
    mtu = 28,
    broadcast_to_subnet = 29,
    nameserver1 = 31,
    start_at_load = 32,
    load_at_boot = 33,
    naming_mode = 50,
    public_hostname = 53,
    public_username = 54,
    qns_namespace = 55,
    address_type = 62,
    address_value = 63,
    password = 65,
    program_exit_and_Stop_Host = 68,
    guest_access_security = 69,
    all_other_configuration = 70,
    in_tray = 79,
    service = 80,
    description = 81,
    ticket_format = 82,
    provider = 83,
    timeout = 84,
    on_activesync = 85,
    log_locally = 86,
    log_to_qss = 87,
    nameserver2 = 90,
    broadcastlist_name = 91,
    nullmodem = 92,
    dialmode = 93,
    serial_port_name = 94,
    callback_wait = 95,
    data_rate = 96,
    modemdefinition = 98,
    guest_security_mode = 101,
    remote_control = 102,
    use_keyboard_and_mouse = 103,
    lock_keyboard_and_mouse = 104,
    blank_screen = 105,
    execute_command = 106,
    transfer_clipboard = 107,
    send_files_to_host = 108,
    receive_files_from_host = 109,
    run_programs = 110,
    chat = 111,
    audio_chat = 112,
    confirm_access = 114,
    rolename = 115,
    security_server_group_ID = 116,
    systemname = 117,
    system_role = 121,
    zelvo_password = 125,
    zelvo_default_role = 127,
    hostname = 129,
    rtscts = 130,
    qns_override_port = 131,
    compatible = 133,
    none = 134,
    data_integrity = 135,
    keyboard = 136,
    data_integrity_keyboard = 137,
    high = 138,
    very_high = 139,
    extra_high = 140,
    help_request_max_providers = 141,
    use_qns_override_port = 142,
    use_name_servers = 143,
    log_filename = 144,
    log_qss_hostname = 145,
    logevt_starthost = 146,
    logevt_stophost = 147,
    logevt_reqhelp = 148,
    logevt_canhelp = 149,
    logevt_startses = 150,
    logevt_stopses = 151,
    logevt_pwdrej = 152,
    logevt_loginrej = 153,
    logevt_caden = 154,
    logevt_hsttimo = 155,
    logevt_startrc = 156,
    logevt_stoprc = 157,
    logevt_startchat = 158,
    logevt_stopchat = 159,
    logevt_startqfm = 160,
    logevt_stopqfm = 161,
    logevt_sendfile = 162,
    logevt_recvfile = 163,
    http = 164,
    tcp_sessions = 165,
    gwlogin_user = 166,
    gwlogin_domain = 167,
    gwlogin_password = 168,
    hrq_http = 169,
    req_mode = 170,
    vk = 171,
    vk_shift = 172,
    vk_ctrl = 173,
    req_name = 174,
    img_file = 175,
    force_as = 176,
    silent = 177,
    port = 178,
    vk_alt = 179,
    wakeup = 180,
    wup_hour = 181,
    wup_min = 182,
    log_to_window = 183,
    log_window_name = 184,
    log_window_class = 185,
    logevt_hrq_pending = 186,
    logevt_hrq_noprov = 187,
    logevt_hrq_noans = 188,
    logevt_hrq_chat_msg = 189,
    logevt_hrq_guest_msg = 190,
    logevt_hrq_inventory = 191,
    wparam_value = 192,
    idle_exit = 193,
    id_out = 194,
    id_in = 195,
    uses_conn_mgr = 196,
    conn_mgr_name = 197,
    dialup_mode = 198,
    on_activesync_wait = 199,
    lm_url = 200,
    lm_usr = 201,
    lm_dom = 202,
    lm_pwd = 203,
    standby = 204,
    hide_exit = 205,
    right_to_demo = 214,
    remote_manage = 215,
    retrieve_inventory = 216,
    lm_pol = 217,
    lm_tout = 218,
    lm_uses_conn_mgr = 219,
    lm_conn_mgr_name = 220,
    lm_dialup_mode = 221,
    allowed_ports = 222,
    blocked_ports = 223,
    new_lm_url = 224,
    new_lm_usr = 225,
    new_lm_pwd = 227,
    logevt_starttunnel = 233,
    logevt_stoptunnel = 234,
    address = 235,
    range = 236,
    type = 237,
    scan_tunneled_ports = 238,
    hm_log_error = 239,
    hm_log_warning = 240,
    hm_log_info = 241,
    hm_log_verbose = 242,
    poll_thread_monitoring = 243,
    poll_loop_monitoring = 244,
    event_loop_monitoring = 245,
    host_list_monitoring = 246,
    hm_max_restarts = 247,
    hm_min_cooldown = 248,
    hm_max_cooldown = 249,
    hm_reachability_timeout = 250,
    hm_poll_time_multiplier = 251,
    show_certificate_warning = 252,
    ignore_certificate_error = 253,
    log_custom_host_name = 254,
    log_custom_guest_name = 255,
    enabled = 256,
    module_name = 257,
    file_name = 258,
    folder_old = 259,
    rotation_size = 260,
    max_size = 261,
    min_free_space = 262,
    level = 263,
    logs_folder = 264,
    porta_description = 265,
    portal_url = 266,
    portal_username = 267,
    portal_password = 268,
    portal_description = 269,
    public_ip = 270,
    display = 271,
    portal_enrollment_key = 272,
  };
  enum KyEnumNameZelvoHost : unsigned {
    ENUM_handshake_none = 4,
    ENUM_handshake_modem_preferred = 5,
    ENUM_handshake_hard = 6,
    ENUM_naming_mode_computername = 11,
    ENUM_naming_mode_enter_or_leave_blank = 12,
    ENUM_naming_mode_variable = 13,
    ENUM_address_type_ip = 18,
    ENUM_address_type_mac = 19,
    ENUM_address_type_dns = 20,
    ENUM_dialmode_tone = 21,
    ENUM_dialmode_pulse = 22,
    ENUM_zelvo_authentication = 23,
    ENUM_zelvo_individual_authentication = 24,
    ENUM_system_authentication = 25,
    ENUM_security_server_authentication = 26,
    ENUM_never = 27,
    ENUM_only_when_logged_in = 28,
    ENUM_always = 29,
    ENUM_help_request = 30,
    ENUM_service_ticket = 31,
    ENUM_connmgr = 32,
    ENUM_ras = 33,
    ENUM_lm_connmgr = 35,
    ENUM_lm_ras = 36,
    ENUM_no_log = 37,
    ENUM_critical = 38,
    ENUM_error = 39,
    ENUM_warning = 40,
    ENUM_info = 41,
    ENUM_debug = 42,
    ENUM_trace = 43,
    ENUM_portal_access_rights = 44,
  };

  // Destinations of the event log (GetLogItem).
  enum LogDestination : int {
    LogDestinationLocally = 1,  // log_locally: the local event file
    LogDestinationQss = 2,      // log_qss: the security server
    LogDestinationWin = 3,      // log_win: window messages
  };

  // In-memory permission overrides (never stored): when set, GetRole uses
  // them instead of the role's own switches.
  struct FileTransferAccess {
    bool set = false;
    bool receive = false;  // receive files from the host
    bool send = false;     // send files to the host
    explicit operator bool() const { return set; }
  };
  struct RemoteControlAccess {
    bool set = false;
    bool allowed = false;
    explicit operator bool() const { return set; }
  };

  // Static texts used as defaults by the schema and the upgrades.
  static constexpr char DEFAULT_DEBUG_FILE_LOG_NAME[] = "zelvo_host.log";
  static constexpr char DEFAULT_DEBUG_FILE_LOG_FOLDER[] = "~/Library/Logs";
  static constexpr char DEFAULT_DEBUG_FILE_LOG_OLD_FOLDER[] = "~/Library/Logs/zelvo_host_old";
  static constexpr char PORTAL_ACCESS_DESCRIPTION[] =
      "Access rights are defined in the Zelvo Portal.\n"
      "The connection is achieved using the Zelvo Portal\n"
      "profile configured at Communication > Network listen.";
  static constexpr char LUMACAST_DEFAULT_URL[] = "https://lumacast.zelvo.net/";
  static constexpr char QNS_DEFAULT_PRIMARY_SERVER[] = "qns1.zelvo.net";
  static constexpr char QNS_DEFAULT_SECONDARY_SERVER[] = "qns2.zelvo.net";
  // Default of security_server_group_ID: the service operator's security
  // server key (2048-bit RSA, PEM, no line end after the footer).
  static const char SECURITY_SERVER_DEFAULT_PUBLIC_KEY[];

  // The engine passes false; true hides the lumacast, tcp, udp and serial
  // profile tags from editors (portal-only editing).
  explicit KyXmlConfigZelvoHost(bool portalOnly = false);
  ~KyXmlConfigZelvoHost() override;

  // ---- Schema, defaults and loading -------------------------------------
  unsigned LoadDefault() override;
  const char* Doctype() override;  // "ZelvoHost"
  // The engine's loads followed by validateContent(); the load result is
  // returned unchanged.
  unsigned LoadFile(const char* path, bool strict = false, const char* key = nullptr) override;
  unsigned LoadFile(const wchar_t* path, bool strict = false, const char* key = nullptr) override;
  unsigned LoadSyntax() override;

  // Writes the debug-log defaults into the existing debug_log section.
  void SetDebugLogDefaults();
  // Appends the "HTTP 1" profile to profiles; 0, or 1 when profiles or the
  // tcp declaration is missing.
  unsigned AddHttpConnection();
  // Reports a security-server public key that is not a readable PEM public
  // key; such a key disables security-server login (see
  // GetSecurityServerPublicKey). The stored value is left as it is.
  void validateContent();
  // A new, empty, unattached instance of parent's child declaration tagId
  // (the caller owns it); null when there is none.
  KyXmlTagInstance* createTagForSyntax(KyXmlTagSyntax* parent, int tagId);
  KyXmlTagInstance* createTagForTag(KyXmlTagInstance* parent, int tagId);

  // Stores a freshly built configuration (first run) so that every value,
  // protected ones included, loads back unchanged with LoadFile: file names,
  // tags by name, no doctype line, protected values under the installation's
  // value key (the form every later store of host.xml uses).
  unsigned StoreFirstRunFile(const char* path);

  // ---- Upgrades ---------------------------------------------------------
  bool upgradeXML();
  void upgradeXMLToPortalSettings();
  void upgradeXMLTunnelConfig();
  bool upgradeXMLHostMonitor();
  bool upgradeXMLLogFolder();
  bool upgradeXMLDebugLog();
  void upgradeXMLPortal();

  // ---- Tag and list finders (null when missing) -------------------------
  KyXmlTagInstance* GetHostComputerTag();
  KyXmlTagInstance* GetMaintenancePasswordTag();
  KyXmlTagInstance* GetDebugLogTag();
  KyXmlTagInstance* GetTunnelConfigurationV1();
  KyXmlTagInstance* GetTunnelConfigurationV2();
  KyXmlTagInstance* GetHostMonitorConfiguration();
  KyXmlTagInstance* GetHMLogLevelsTag();
  KyXmlTagInstance* GetHMMonitoredConditionsTag();
  KyXmlTagInstance* GetHMRestartCooldownTag();
  KyXmlTagInstance* GetHMMonitoringParamsTag();
  KyXmlTagInstance* GetLumacast();
  KyXmlTagInstance* GetGuestSecurityTag();
  KyXmlTagInstance* GetPortalAccessTag();
  KyXmlAttributeString* GetSecurityServerPublicKeyAttribute();
  unsigned GetNumConnections();
  KyXmlTagInstance* GetConnection(unsigned n);
  unsigned GetNumHelpRequests();
  KyXmlTagInstance* GetHelpRequest(unsigned n);
  unsigned GetNumAddressList();
  KyXmlTagInstance* GetAddressList(KyString& name);
  KyXmlTagInstance* GetFirstUdpProfile();

  // ---- Getters with a fixed answer when missing -------------------------
  bool GetLoadAtBoot();
  bool GetStartAtLoad();
  bool GetStandbyOnExitIdle();
  bool GetHideExitMenuitem();
  bool GetDaemonUseTray();
  unsigned GetExitIdleWait();
  bool GetPublicHostname();
  bool GetPublicUsername();
  bool GetPublicIP();
  unsigned GetAccessMode();
  bool GetLogLocally();
  bool GetLogQssUse();
  bool GetLogWinUse();
  unsigned GetLogWinMessageNumber();
  bool GetQnsUse();
  bool GetQnsUseOverridePort();
  unsigned GetQnsOverridePort();
  bool HasMaintenancePassword();

  // ---- Text getters (null when missing) ---------------------------------
  KyString* GetMaintenancePassword();      // only an explicit value
  KyString* GetMaintenancePasswordAuth();  // only an explicit value
  KyString* GetDefaultPassword();
  KyString* GetQnsNamespace();
  KyString* GetQnsPrimaryServer();
  KyString* GetQnsSecondaryServer();
  KyString* GetLogQssHostname();
  KyString* GetLogWinName();
  KyString* GetLogWinClass();
  KyString* GetLogWinIdIn();
  KyString* GetLogWinIdOut();
  // The local event file with a leading home-folder mark expanded. The
  // returned text is this object's own copy (valid until the next call); the
  // stored value keeps its unexpanded form.
  KyString* GetLogFilename();
  // Only in naming_mode_enter_or_leave_blank; else null.
  const char* GetHostname();
  // Null when the key is missing or is not a readable PEM public key.
  const char* GetSecurityServerPublicKey();

  // ---- Getters with an output argument (true when found) ----------------
  bool GetDisplay(KyString& out);
  bool GetLumacastStringAttr(KyString& out, unsigned id);
  bool GetLumacastNumericAttr(int& out, unsigned id);
  bool GetLumacastURL(KyString& out);
  bool GetLumacastUsr(KyString& out);
  bool GetLumacastPas(KyString& out);
  bool GetLumacastDom(KyString& out);
  bool GetLumacastPol(int& out);
  bool GetLumacastTimeout(int& out);
  bool GetPortalStringAttr(KyString& out, unsigned id);
  bool GetPortalNumericAttr(int& out, unsigned id);
  bool GetPortalURL(KyString& out);
  bool GetPortalUser(KyString& out);
  bool GetPortalPassword(KyString& out);
  bool GetPortalEnrollmentKey(KyString& out);
  bool GetPortalEnabled(bool& out);  // out false when missing
  bool GetListenPort(int& out);
  bool GetPortalCertificateBoolAttr(bool& out, unsigned id);
  bool GetPortalCertificateShowWarning(bool& out);
  bool GetPortalCertificateIgnoreError(bool& out);
  bool GetHMLogEnabled(unsigned id, bool& out);
  bool GetHMLogError(bool& out);
  bool GetHMLogWarning(bool& out);
  bool GetHMLogInfo(bool& out);
  bool GetHMLogVerbose(bool& out);
  bool GetHMMonitoringEnabled(unsigned id, bool& out);
  bool GetHMPollThreadMonitoring(bool& out);
  bool GetHMPollLoopMonitoring(bool& out);
  bool GetHMEventLoopMonitoring(bool& out);
  bool GetHMHostListMonitoring(bool& out);
  bool GetHMRestartCooldownParam(unsigned id, int& out);
  bool GetHMMaxRestarts(int& out);
  bool GetHMMinCooldown(int& out);
  bool GetHMMaxCooldown(int& out);
  bool GetHMMonitoringParam(unsigned id, int& out);
  bool GetHMReachabilityTimout(int& out);
  bool GetHMPollTimeMultiplier(int& out);
  bool getAllowedPorts(std::string& out);  // only an explicit value
  bool getBlockedPorts(std::string& out);  // only an explicit value
  bool getLogCustomHostName(std::string& out);
  bool getLogCustomGuestName(std::string& out);
  // The schema declares no gps section: these always answer false.
  bool GetGpsInventory(int* timeout);
  bool GetGpsLumacast(int* timeout);
  bool GetGpsTracking(int* interval, int* timeout, KyString* file);

  // ---- Generic accessors on an instance ---------------------------------
  KyString* GetStringAttribute(KyXmlTagInstance* tag, unsigned id);
  bool GetNumericAttribute(KyXmlTagInstance* tag, unsigned id, int* out);
  bool GetAttributeValue(KyXmlTagInstance* tag, unsigned id, bool& out);
  bool GetAttributeValue(KyXmlTagInstance* tag, unsigned id, int& out);

  // ---- Setters -----------------------------------------------------------
  unsigned SetMaintenancePassword(KyString& value);      // 0, or 1 when missing
  unsigned SetMaintenancePasswordAuth(KyString& value);  // 0, or 1 when missing
  void SetDefaultPassword(KyString& value);
  void SetAccessMode(int enumId);
  void SetStartAtLoadToTrue();
  void SetLogWinUse(bool use);
  void SetLogWinName(KyString& value);
  void SetLogWinClass(KyString& value);
  void SetLogWinIdIn(KyString& value);
  void SetLogWinIdOut(KyString& value);
  bool SetLumacastStringAttr(const KyString& value, unsigned id);
  bool SetLumacastNumericAttr(int value, unsigned id);
  bool SetLumacastURL(const KyString& value);
  bool SetLumacastUsr(const KyString& value);
  bool SetLumacastPas(const KyString& value);
  bool SetLumacastDom(const KyString& value);
  bool SetLumacastPol(int value);
  bool SetLumacastTimeout(int value);
  bool SetPortalStringAttr(const KyString& value, unsigned id);
  bool SetPortalNumericAttr(int value, unsigned id);
  bool SetPortalURL(const KyString& value);
  bool SetPortalUser(const KyString& value);
  bool SetPortalPassword(const KyString& value);
  bool SetPortalEnrollmentKey(const KyString& value);
  bool SetPortalCertificateBoolAttr(bool value, unsigned id);
  bool SetPortalCertificateShowWarning(bool value);
  bool SetPortalCertificateIgnoreError(bool value);
  void SetAllowFileTransfer(bool receive, bool send);
  void SetAllowRemoteControl(bool allowed);

  // ---- Operations with logic ---------------------------------------------
  // Sets or clears the permission bits of the guest session's two feature
  // masks from a role; returns the new FLMX, or 0 without confirm_access.
  unsigned GetRole(KyXmlTagInstance* role, unsigned* flm, unsigned* flmx);
  void SetRole(KyXmlTagInstance* role, unsigned flm, unsigned flmx);
  void GetRoleDefault(unsigned* flm, unsigned* flmx);
  void SetRoleDefault(unsigned flm, unsigned flmx);
  bool GetRoleForSystemUser(char* userName, char* domain, unsigned* flm, unsigned* flmx);
  unsigned AddSystemUserWithFullAccess(char* userName);  // 0, or 1 on failure
  // Fills eight flags (none, data_integrity, keyboard,
  // data_integrity_keyboard, high, very_high, extra_high, 6.5 compatible
  // transport); returns 8, or 0 when count is below 8.
  unsigned GetEncryptionsAllowed(bool* levels, unsigned count);
  bool GetLogItem(LogDestination destination, KyAttributeNameZelvoHost event);

  const FileTransferAccess& GetFileTransferAccess() const { return fileTransferAccess_; }
  const RemoteControlAccess& GetRemoteControlAccess() const { return remoteControlAccess_; }
  bool IsPortalOnly() const { return portalOnly_; }

  // Paths of tag ids below zelvohost, for Jump.
  KyXmlTagInstance* JumpLocal(std::initializer_list<unsigned> below);

 private:
  KyXmlAttributeNumber* NumberOf(KyXmlTagInstance* tag, unsigned id);
  KyXmlAttributeString* StringOf(KyXmlTagInstance* tag, unsigned id);
  KyXmlTagInstance* ProfileOfType(unsigned tagId);
  bool ReadBool(KyXmlTagInstance* tag, unsigned id, bool whenMissing);
  bool ReadBoolInto(KyXmlTagInstance* tag, unsigned id, bool& out);
  bool ReadInt(KyXmlTagInstance* tag, unsigned id, int& out);
  bool ReadText(KyXmlTagInstance* tag, unsigned id, KyString& out);
  bool WriteText(KyXmlTagInstance* tag, unsigned id, const KyString& value);
  bool WriteNumber(KyXmlTagInstance* tag, unsigned id, int value);
  KyXmlTagInstance* FindRoleBySerial(unsigned serial);

  FileTransferAccess fileTransferAccess_;
  RemoteControlAccess remoteControlAccess_;
  bool portalOnly_ = false;
  KyString logFilename_;  // GetLogFilename's expanded copy
};
