// Schema of host.xml, declared in code: the tag tree in declaration order
// (which is also the order of the default document and of the attributes in
// the file) with every tag's attributes, types, defaults, flags, ranges,
// enumeration lists and foreign keys.
#include <iterator>

#include "config/host/kyxml_config_zelvo_host.hpp"
#include "config/kyxml/kyxml_constants.hpp"

const char KyXmlConfigZelvoHost::SECURITY_SERVER_DEFAULT_PUBLIC_KEY[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEA1KJOG1i/Hi1kgBJn/GaH\n"
    "Kx06Ml1RXHQ2FK9ThYlP2uzzCzJcqkmF+nMSY2TEaKzqxE2KxlvMhcJGyRhXc2/Q\n"
    "IyGnmPaZ0ppJFVcEJlNrCz8Dc0VrlKIPgdm0VnfZsYER567UQYvTEZLxjgu9GneD\n"
    "C23n5YypvbA51bPOkwb2sqbr1u3FivArNGxZ0YIFKNKDhIqCYJi5XvxS45Zi1Qt+\n"
    "MfQsoLYhZEgrTL6W3zOKXdV9Gant9pXL6sh1KojOYwT+zU8rKrqkCTlg7ukDJAtn\n"
    "N6etPyDW81IKRdXOxVXw7tBUUrMxihjHlXKI/OmGdGiIyFAPmbnO8WuNM0fMrwYV\n"
    "HQIDAQAB\n"
    "-----END PUBLIC KEY-----";

namespace {

using H = KyXmlConfigZelvoHost;

enum Kind : unsigned char { KN, KB, KE, KF, KS, KT };

enum : unsigned char { kHasMinimum = 1, kHasMaximum = 2 };

struct AttributeDeclaration {
  unsigned id;
  Kind kind;
  int number;        // default of a number or boolean
  const char* text;  // default of a string or text (null: none)
  unsigned flags;
  unsigned char range;  // kHasMinimum | kHasMaximum
  int minimum;
  int maximum;
  const unsigned* list;  // enumeration ids, or the tag-id path of a foreign key
  unsigned count;
  unsigned display;  // foreign key: attribute id by which entries are shown
};

struct TagDeclaration {
  unsigned id;
  unsigned flags;
  unsigned depth;  // 0: zelvohost
  bool hiddenInPortalOnly;
  const AttributeDeclaration* attributes;
  size_t count;
};

const unsigned kAddressTypeValues[] = {18, 19, 20};
const unsigned kLmDialupModeValues[] = {35, 36};
const unsigned kAddresslistsPath[] = {6, 9, 14};
const unsigned kModemDefinitionsPath[] = {6, 9, 10, 11, 12};
const unsigned kFlowControlValues[] = {6, 4, 5};
const unsigned kDialmodeValues[] = {21, 22};
const unsigned kNamingModeValues[] = {11, 12};
const unsigned kReqModeValues[] = {30, 31};
const unsigned kDialupModeValues[] = {32, 33};
const unsigned kLevelValues[] = {37, 38, 39, 40, 41, 42, 43};
const unsigned kGuestSecurityModeValues[] = {23, 26, 25, 44};
const unsigned kConfirmAccessValues[] = {27, 29, 28};
const unsigned kRolesPath[] = {6, 9, 54, 55, 71};

const AttributeDeclaration kAddresslistsAddresslist[] = {
    {H::addresslist_name, KS, 0, "#1", 0x21, 1, 1, 0, nullptr, 0, 0},
};

const AttributeDeclaration kAddresslistsAddresslistAddress[] = {
    {H::address_value, KS, 0, "", 0x21, 1, 1, 0, nullptr, 0, 0},
    {H::address_type, KE, 0, nullptr, 0x1, 0, 0, 0, kAddressTypeValues, 3, 0},
};

const AttributeDeclaration kHostComputerCommunicationModemDefinitionsModem[] = {
    {H::name, KS, 0, "Hayes", 0x21, 1, 1, 0, nullptr, 0, 0},
    {H::dial, KS, 0, "ATD?D", 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::hangup, KS, 0, "ATH0S0=0", 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::setup1, KS, 0, "AT&F", 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::setup2, KS, 0, "AT&C1&D2S10=20", 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::send, KS, 0, "", 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::answer, KS, 0, "ATS0=1", 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::rtscts, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::ignore_carrier, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::maxbaud, KN, 38400, nullptr, 0x0, 1, 1, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerCommunicationProfilesLumacast[] = {
    {H::profile_name, KS, 0, "Lumacast", 0x21, 1, 1, 0, nullptr, 0, 0},
    {H::profile_enable, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::lm_url, KS, 0, KyXmlConfigZelvoHost::LUMACAST_DEFAULT_URL, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::lm_usr, KS, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::lm_dom, KS, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::lm_pwd, KS, 0, nullptr, 0x6, 0, 0, 0, nullptr, 0, 0},
    {H::lm_uses_conn_mgr, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::lm_conn_mgr_name, KS, 0, "", 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::lm_dialup_mode, KE, 0, nullptr, 0x0, 0, 0, 0, kLmDialupModeValues, 2, 0},
};

const AttributeDeclaration kHostComputerCommunicationProfilesLumacast2[] = {
    {H::profile_name, KS, 0, "Zelvo Portal", 0x21, 1, 1, 0, nullptr, 0, 0},
    {H::profile_enable, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::new_lm_url, KS, 0, "", 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::new_lm_usr, KS, 0, "", 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::new_lm_pwd, KS, 0, "", 0x6, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerCommunicationProfilesPortal[] = {
    {H::profile_name, KS, 0, "Zelvo Portal", 0x21, 1, 1, 0, nullptr, 0, 0},
    {H::profile_enable, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::portal_url, KS, 0, "", 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::portal_username, KS, 0, "", 0x80, 0, 0, 0, nullptr, 0, 0},
    {H::portal_password, KS, 0, "", 0x86, 0, 0, 0, nullptr, 0, 0},
    {H::portal_enrollment_key, KS, 0, "", 0x0, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerCommunicationProfilesTcp[] = {
    {H::profile_name, KS, 0, "TCP 1", 0x21, 1, 1, 0, nullptr, 0, 0},
    {H::profile_enable, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::sendport, KN, 6502, nullptr, 0x0, 1, 1, 0, nullptr, 0, 0},
    {H::receiveport, KN, 6502, nullptr, 0x0, 1, 1, 0, nullptr, 0, 0},
    {H::http, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerCommunicationProfilesUdp[] = {
    {H::profile_name, KS, 0, "UDP 1", 0x21, 1, 1, 0, nullptr, 0, 0},
    {H::profile_enable, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::sendport, KN, 6502, nullptr, 0x0, 1, 1, 0, nullptr, 0, 0},
    {H::receiveport, KN, 6502, nullptr, 0x0, 1, 1, 0, nullptr, 0, 0},
    {H::mtu, KN, 2600, nullptr, 0x0, 1, 512, 0, nullptr, 0, 0},
    {H::broadcast_to_subnet, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::use_name_servers, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::nameserver1, KS, 0, KyXmlConfigZelvoHost::QNS_DEFAULT_PRIMARY_SERVER, 0x0, 0, 0, 0, nullptr,
     0, 0},
    {H::nameserver2, KS, 0, KyXmlConfigZelvoHost::QNS_DEFAULT_SECONDARY_SERVER, 0x0, 0, 0, 0,
     nullptr, 0, 0},
    {H::use_qns_override_port, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::qns_override_port, KN, 6502, nullptr, 0x0, 1, 1, 0, nullptr, 0, 0},
    {H::tcp_sessions, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerCommunicationProfilesUdpBroadcastlist[] = {
    {H::broadcastlist_name, KF, 0, nullptr, 0x21, 0, 0, 0, kAddresslistsPath, 3, 21},
};

const AttributeDeclaration kHostComputerCommunicationProfilesSerial[] = {
    {H::profile_name, KS, 0, "My modem", 0x21, 1, 1, 0, nullptr, 0, 0},
    {H::profile_enable, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::modemdefinition, KF, 0, nullptr, 0x21, 0, 0, 0, kModemDefinitionsPath, 5, 11},
    {H::nullmodem, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::flow_control, KE, 0, nullptr, 0x0, 0, 0, 0, kFlowControlValues, 3, 0},
    {H::dialmode, KE, 0, nullptr, 0x0, 0, 0, 0, kDialmodeValues, 2, 0},
    {H::serial_port_name, KS, 0, "/dev/tty", 0x0, 1, 1, 0, nullptr, 0, 0},
    {H::callback_wait, KN, 10, nullptr, 0x0, 1, 0, 0, nullptr, 0, 0},
    {H::data_rate, KN, 38400, nullptr, 0x0, 1, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerGeneral[] = {
    {H::display, KS, 0, "", 0x0, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerGeneralStartup[] = {
    {H::load_at_boot, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::start_at_load, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::wakeup, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::wup_hour, KN, 20, nullptr, 0x0, 3, 0, 23, nullptr, 0, 0},
    {H::wup_min, KN, 0, nullptr, 0x0, 3, 0, 59, nullptr, 0, 0},
    {H::idle_exit, KN, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::standby, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::hide_exit, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::in_tray, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerHostnameNaming[] = {
    {H::naming_mode, KE, 0, nullptr, 0x0, 0, 0, 0, kNamingModeValues, 2, 0},
    {H::hostname, KS, 0, "", 0x0, 2, 0, 64, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerHostnamePublic[] = {
    {H::public_hostname, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::public_username, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::public_ip, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerHostnameHostnameQns[] = {
    {H::qns_namespace, KS, 0, "PUBLIC", 0x0, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerHostSecurityEncryptionAllowedEncryptions[] = {
    {H::compatible, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::none, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::data_integrity, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::keyboard, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::data_integrity_keyboard, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::high, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::very_high, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::extra_high, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerHostSecurityLumacast20Certificate[] = {
    {H::ignore_certificate_error, KB, 0, nullptr, 0x1, 0, 0, 0, nullptr, 0, 0},
    {H::show_certificate_warning, KB, 1, nullptr, 0x1, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerHostSecurityPortalCertificate[] = {
    {H::ignore_certificate_error, KB, 0, nullptr, 0x1, 0, 0, 0, nullptr, 0, 0},
    {H::show_certificate_warning, KB, 1, nullptr, 0x1, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerHostSecurityMaintenance[] = {
    {H::password, KS, 0, nullptr, 0x84, 1, 0, 0, nullptr, 0, 0},
    {H::program_exit_and_Stop_Host, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::guest_access_security, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::all_other_configuration, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::old_password, KS, 0, nullptr, 0x84, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerHelpRequestRequest[] = {
    {H::req_name, KS, 0, "Request Help", 0x21, 0, 0, 0, nullptr, 0, 0},
    {H::img_file, KS, 0, "", 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::service, KS, 0, "", 0x1, 0, 0, 0, nullptr, 0, 0},
    {H::provider, KS, 0, "169.254.2.2", 0x1, 0, 0, 0, nullptr, 0, 0},
    {H::port, KN, 6502, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::ticket_format, KS, 0, "######", 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::description, KS, 0, "", 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::gwlogin_user, KS, 0, "", 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::gwlogin_domain, KS, 0, "", 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::gwlogin_password, KS, 0, "", 0x6, 0, 0, 0, nullptr, 0, 0},
    {H::on_activesync, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::on_activesync_wait, KN, 15, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::force_as, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::hrq_http, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::silent, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::req_mode, KE, 0, nullptr, 0x0, 0, 0, 0, kReqModeValues, 2, 0},
    {H::timeout, KN, 5, nullptr, 0x0, 1, 1, 0, nullptr, 0, 0},
    {H::help_request_max_providers, KN, 25, nullptr, 0x0, 1, 1, 0, nullptr, 0, 0},
    {H::vk, KN, 114, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::vk_shift, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::vk_ctrl, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::vk_alt, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::uses_conn_mgr, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::conn_mgr_name, KS, 0, "", 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::dialup_mode, KE, 0, nullptr, 0x0, 0, 0, 0, kDialupModeValues, 2, 0},
};

const AttributeDeclaration kHostComputerDebugLog[] = {
    {H::enabled, KB, 1, nullptr, 0x1, 0, 0, 0, nullptr, 0, 0},
    {H::level, KE, 0, nullptr, 0x1, 0, 0, 0, kLevelValues, 7, 0},
};

const AttributeDeclaration kHostComputerDebugLogConsole[] = {
    {H::level, KE, 0, nullptr, 0x1, 0, 0, 0, kLevelValues, 7, 0},
};

const AttributeDeclaration kHostComputerDebugLogSyslog[] = {
    {H::level, KE, 0, nullptr, 0x1, 0, 0, 0, kLevelValues, 7, 0},
};

const AttributeDeclaration kHostComputerDebugLogFile[] = {
    {H::level, KE, 0, nullptr, 0x1, 0, 0, 0, kLevelValues, 7, 0},
    {H::file_name, KS, 0, KyXmlConfigZelvoHost::DEFAULT_DEBUG_FILE_LOG_NAME, 0x80, 0, 0, 0, nullptr,
     0, 0},
    {H::logs_folder, KS, 0, KyXmlConfigZelvoHost::DEFAULT_DEBUG_FILE_LOG_FOLDER, 0x1, 0, 0, 0,
     nullptr, 0, 0},
    {H::folder_old, KS, 0, KyXmlConfigZelvoHost::DEFAULT_DEBUG_FILE_LOG_OLD_FOLDER, 0x1, 0, 0, 0,
     nullptr, 0, 0},
    {H::rotation_size, KN, 10, nullptr, 0x1, 0, 0, 0, nullptr, 0, 0},
    {H::max_size, KN, 40, nullptr, 0x1, 0, 0, 0, nullptr, 0, 0},
    {H::min_free_space, KN, 10, nullptr, 0x1, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerDebugLogModulesModule[] = {
    {H::module_name, KS, 0, "", 0x21, 0, 0, 0, nullptr, 0, 0},
    {H::level, KE, 0, nullptr, 0x1, 0, 0, 0, kLevelValues, 7, 0},
};

const AttributeDeclaration kHostComputerLogging[] = {
    {H::log_custom_host_name, KS, 0, "", 0x1, 0, 0, 0, nullptr, 0, 0},
    {H::log_custom_guest_name, KS, 0, "", 0x1, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerLoggingLogWin[] = {
    {H::log_to_window, KB, 0, nullptr, 0x1, 0, 0, 0, nullptr, 0, 0},
    {H::log_window_name, KS, 0, "", 0x1, 0, 0, 0, nullptr, 0, 0},
    {H::log_window_class, KS, 0, "", 0x1, 0, 0, 0, nullptr, 0, 0},
    {H::id_out, KS, 0, "", 0x7, 0, 0, 0, nullptr, 0, 0},
    {H::id_in, KS, 0, "", 0x7, 0, 0, 0, nullptr, 0, 0},
    {H::wparam_value, KN, 1025, nullptr, 0x0, 1, 1025, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerLoggingLogWinLogWinEventlist[] = {
    {H::logevt_starthost, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_stophost, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_reqhelp, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_hrq_pending, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_hrq_noprov, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_hrq_noans, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_canhelp, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_startses, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_stopses, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_startrc, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_stoprc, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_hrq_chat_msg, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_hrq_guest_msg, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_starttunnel, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_stoptunnel, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerLoggingLogLocally[] = {
    {H::log_locally, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::log_filename, KS, 0, "~/Library/Logs/zelvohost.qlg", 0x0, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerLoggingLogLocallyLogLocalEventlist[] = {
    {H::logevt_starthost, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_stophost, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_reqhelp, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_canhelp, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_startses, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_stopses, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_pwdrej, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_loginrej, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_caden, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_hsttimo, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_startrc, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_stoprc, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_startchat, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_stopchat, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_startqfm, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_stopqfm, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_sendfile, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_recvfile, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_starttunnel, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_stoptunnel, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerLoggingLogQss[] = {
    {H::log_qss_hostname, KS, 0, "", 0x0, 2, 0, 32, nullptr, 0, 0},
    {H::log_to_qss, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerLoggingLogQssLogQssEventlist[] = {
    {H::logevt_starthost, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_stophost, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_reqhelp, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_canhelp, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_startses, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_stopses, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_pwdrej, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_loginrej, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_caden, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_hsttimo, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_startrc, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_stoprc, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_startchat, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_stopchat, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_startqfm, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_stopqfm, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_sendfile, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_recvfile, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_hrq_inventory, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_hrq_guest_msg, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_starttunnel, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::logevt_stoptunnel, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerTunnel[] = {
    {H::allowed_ports, KS, 0, "", 0x1, 0, 0, 0, nullptr, 0, 0},
    {H::blocked_ports, KS, 0, "", 0x1, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerTunnelConfiguration[] = {
    {H::scan_tunneled_ports, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerTunnelConfigurationAllowedTunnelsEndpoint[] = {
    {H::address, KS, 0, "", 0x21, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerTunnelConfigurationAllowedTunnelsEndpointPort[] = {
    {H::range, KS, 0, "", 0x21, 0, 0, 0, nullptr, 0, 0},
    {H::type, KS, 0, "", 0x1, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerTunnelConfigurationBlockedTunnelsEndpoint[] = {
    {H::address, KS, 0, "", 0x21, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerTunnelConfigurationBlockedTunnelsEndpointPort[] = {
    {H::range, KS, 0, "", 0x21, 0, 0, 0, nullptr, 0, 0},
    {H::type, KS, 0, "", 0x1, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerHostMonitorHmLogLevels[] = {
    {H::hm_log_error, KB, 1, nullptr, 0x1, 0, 0, 0, nullptr, 0, 0},
    {H::hm_log_warning, KB, 0, nullptr, 0x1, 0, 0, 0, nullptr, 0, 0},
    {H::hm_log_info, KB, 0, nullptr, 0x1, 0, 0, 0, nullptr, 0, 0},
    {H::hm_log_verbose, KB, 0, nullptr, 0x1, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerHostMonitorHmMonitoredConditions[] = {
    {H::poll_thread_monitoring, KB, 1, nullptr, 0x1, 0, 0, 0, nullptr, 0, 0},
    {H::poll_loop_monitoring, KB, 1, nullptr, 0x1, 0, 0, 0, nullptr, 0, 0},
    {H::event_loop_monitoring, KB, 1, nullptr, 0x1, 0, 0, 0, nullptr, 0, 0},
    {H::host_list_monitoring, KB, 1, nullptr, 0x1, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerHostMonitorHmRestartCooldown[] = {
    {H::hm_max_restarts, KN, 10, nullptr, 0x1, 3, 1, 10, nullptr, 0, 0},
    {H::hm_min_cooldown, KN, 1, nullptr, 0x1, 3, 1, 120, nullptr, 0, 0},
    {H::hm_max_cooldown, KN, 60, nullptr, 0x1, 3, 1, 120, nullptr, 0, 0},
};

const AttributeDeclaration kHostComputerHostMonitorHmMonitoringParameters[] = {
    {H::hm_reachability_timeout, KN, 10, nullptr, 0x1, 3, 1, 60, nullptr, 0, 0},
    {H::hm_poll_time_multiplier, KN, 3, nullptr, 0x1, 3, 3, 10, nullptr, 0, 0},
};

const AttributeDeclaration kGuestUsersGuestSecurity[] = {
    {H::guest_security_mode, KE, 0, nullptr, 0x1, 0, 0, 0, kGuestSecurityModeValues, 4, 0},
};

const AttributeDeclaration kGuestUsersGuestSecurityPortalAccessRights[] = {
    {H::porta_description, KT, 0, "", 0x200, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kGuestUsersGuestSecurityPortalAuthentication[] = {
    {H::portal_description, KT, 0, KyXmlConfigZelvoHost::PORTAL_ACCESS_DESCRIPTION, 0x200, 0, 0, 0,
     nullptr, 0, 0},
};

const AttributeDeclaration kGuestUsersGuestSecurityRolesRole[] = {
    {H::rolename, KS, 0, "Default role", 0x21, 0, 0, 0, nullptr, 0, 0},
    {H::blank_screen, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::use_keyboard_and_mouse, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::lock_keyboard_and_mouse, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::transfer_clipboard, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::execute_command, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::chat, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::send_files_to_host, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::receive_files_from_host, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::run_programs, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::remote_manage, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::retrieve_inventory, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::right_to_demo, KB, 0, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::confirm_access, KE, 0, nullptr, 0x0, 0, 0, 0, kConfirmAccessValues, 3, 0},
    {H::audio_chat, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
    {H::remote_control, KB, 1, nullptr, 0x0, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kGuestUsersGuestSecuritySecurityServerAuthenticationSecurityServer[] = {
    {H::security_server_group_ID, KT, 0, KyXmlConfigZelvoHost::SECURITY_SERVER_DEFAULT_PUBLIC_KEY,
     0x1, 0, 0, 0, nullptr, 0, 0},
};

const AttributeDeclaration kGuestUsersGuestSecuritySystemAuthenticationUser[] = {
    {H::systemname, KS, 0, "root", 0x21, 1, 1, 0, nullptr, 0, 0},
    {H::system_role, KF, 0, nullptr, 0x1, 0, 0, 0, kRolesPath, 5, 115},
};

const AttributeDeclaration kGuestUsersGuestSecurityZelvoAuthentication[] = {
    {H::zelvo_password, KS, 0, nullptr, 0x104, 2, 0, 64, nullptr, 0, 0},
    {H::zelvo_default_role, KF, 0, nullptr, 0x1, 0, 0, 0, kRolesPath, 5, 115},
};

const TagDeclaration kTags[] = {
    {H::TAG_zelvohost, 0x7, 0, false, nullptr, 0},            // zelvohost
    {H::TAG_configuration, 0xF, 1, false, nullptr, 0},        // zelvohost/configuration
    {H::TAG_local_configuration, 0x7, 2, false, nullptr, 0},  // local_configuration
    {H::TAG_addresslists, 0x7, 3, false, nullptr, 0},         // addresslists
    {H::TAG_addresslist, 0x14, 4, false, kAddresslistsAddresslist,
     std::size(kAddresslistsAddresslist)},  // addresslists/addresslist
    {H::TAG_address, 0x50, 5, false, kAddresslistsAddresslistAddress,
     std::size(kAddresslistsAddresslistAddress)},       // addresslists/addresslist/address
    {H::TAG_host_computer, 0x7, 3, false, nullptr, 0},  // host_computer
    {H::TAG_communication, 0x7, 4, false, nullptr, 0},  // host_computer/communication
    {H::TAG_modem_definitions, 0x7, 5, false, nullptr,
     0},  // host_computer/communication/modem_definitions
    {H::TAG_modem, 0x30, 6, false, kHostComputerCommunicationModemDefinitionsModem,
     std::size(
         kHostComputerCommunicationModemDefinitionsModem)},  // host_computer/communication/modem_definitions/modem
    {H::TAG_profiles, 0x7, 5, false, nullptr, 0},  // host_computer/communication/profiles
    {H::TAG_lumacast, 0x10, 6, true, kHostComputerCommunicationProfilesLumacast,
     std::size(
         kHostComputerCommunicationProfilesLumacast)},  // host_computer/communication/profiles/lumacast
    {H::TAG_lumacast_2, 0x94, 6, false, kHostComputerCommunicationProfilesLumacast2,
     std::size(
         kHostComputerCommunicationProfilesLumacast2)},  // host_computer/communication/profiles/lumacast_2
    {H::TAG_portal, 0x116, 6, false, kHostComputerCommunicationProfilesPortal,
     std::size(
         kHostComputerCommunicationProfilesPortal)},  // host_computer/communication/profiles/portal
    {H::TAG_tcp, 0x10, 6, true, kHostComputerCommunicationProfilesTcp,
     std::size(kHostComputerCommunicationProfilesTcp)},  // host_computer/communication/profiles/tcp
    {H::TAG_udp, 0x14, 6, true, kHostComputerCommunicationProfilesUdp,
     std::size(kHostComputerCommunicationProfilesUdp)},  // host_computer/communication/profiles/udp
    {H::TAG_broadcastlist, 0x10, 7, false, kHostComputerCommunicationProfilesUdpBroadcastlist,
     std::size(
         kHostComputerCommunicationProfilesUdpBroadcastlist)},  // host_computer/communication/profiles/udp/broadcastlist
    {H::TAG_serial, 0x10, 6, true, kHostComputerCommunicationProfilesSerial,
     std::size(
         kHostComputerCommunicationProfilesSerial)},  // host_computer/communication/profiles/serial
    {H::TAG_general, 0x7, 4, false, kHostComputerGeneral,
     std::size(kHostComputerGeneral)},  // host_computer/general
    {H::TAG_startup, 0x3, 5, false, kHostComputerGeneralStartup,
     std::size(kHostComputerGeneralStartup)},      // host_computer/general/startup
    {H::TAG_hostname, 0x7, 4, false, nullptr, 0},  // host_computer/hostname
    {H::TAG_naming, 0x3, 5, false, kHostComputerHostnameNaming,
     std::size(kHostComputerHostnameNaming)},  // host_computer/hostname/naming
    {H::TAG_public, 0x3, 5, false, kHostComputerHostnamePublic,
     std::size(kHostComputerHostnamePublic)},  // host_computer/hostname/public
    {H::TAG_hostname_qns, 0x3, 5, false, kHostComputerHostnameHostnameQns,
     std::size(kHostComputerHostnameHostnameQns)},      // host_computer/hostname/hostname_qns
    {H::TAG_host_security, 0x7, 4, false, nullptr, 0},  // host_computer/host_security
    {H::TAG_encryption, 0x7, 5, false, nullptr, 0},     // host_computer/host_security/encryption
    {H::TAG_allowed_encryptions, 0x3, 6, false,
     kHostComputerHostSecurityEncryptionAllowedEncryptions,
     std::size(
         kHostComputerHostSecurityEncryptionAllowedEncryptions)},  // host_computer/host_security/encryption/allowed_encryptions
    {H::TAG_lumacast_20_certificate, 0x83, 5, false, kHostComputerHostSecurityLumacast20Certificate,
     std::size(
         kHostComputerHostSecurityLumacast20Certificate)},  // host_computer/host_security/lumacast_20_certificate
    {H::TAG_portal_certificate, 0x3, 5, false, kHostComputerHostSecurityPortalCertificate,
     std::size(
         kHostComputerHostSecurityPortalCertificate)},  // host_computer/host_security/portal_certificate
    {H::TAG_maintenance, 0x3, 5, false, kHostComputerHostSecurityMaintenance,
     std::size(kHostComputerHostSecurityMaintenance)},  // host_computer/host_security/maintenance
    {H::TAG_help_request, 0x7, 4, false, nullptr, 0},   // host_computer/help_request
    {H::TAG_request, 0x10, 5, false, kHostComputerHelpRequestRequest,
     std::size(kHostComputerHelpRequestRequest)},  // host_computer/help_request/request
    {H::TAG_debug_log, 0x7, 4, false, kHostComputerDebugLog,
     std::size(kHostComputerDebugLog)},  // host_computer/debug_log
    {H::TAG_console, 0x3, 5, false, kHostComputerDebugLogConsole,
     std::size(kHostComputerDebugLogConsole)},  // host_computer/debug_log/console
    {H::TAG_syslog, 0x3, 5, false, kHostComputerDebugLogSyslog,
     std::size(kHostComputerDebugLogSyslog)},  // host_computer/debug_log/syslog
    {H::TAG_file, 0x7, 5, false, kHostComputerDebugLogFile,
     std::size(kHostComputerDebugLogFile)},       // host_computer/debug_log/file
    {H::TAG_modules, 0x7, 5, false, nullptr, 0},  // host_computer/debug_log/modules
    {H::TAG_module, 0x54, 6, false, kHostComputerDebugLogModulesModule,
     std::size(kHostComputerDebugLogModulesModule)},  // host_computer/debug_log/modules/module
    {H::TAG_logging, 0x7, 4, false, kHostComputerLogging,
     std::size(kHostComputerLogging)},  // host_computer/logging
    {H::TAG_log_win, 0x7, 5, false, kHostComputerLoggingLogWin,
     std::size(kHostComputerLoggingLogWin)},  // host_computer/logging/log_win
    {H::TAG_log_win_eventlist, 0x3, 6, false, kHostComputerLoggingLogWinLogWinEventlist,
     std::size(
         kHostComputerLoggingLogWinLogWinEventlist)},  // host_computer/logging/log_win/log_win_eventlist
    {H::TAG_log_locally, 0x7, 5, false, kHostComputerLoggingLogLocally,
     std::size(kHostComputerLoggingLogLocally)},  // host_computer/logging/log_locally
    {H::TAG_log_local_eventlist, 0x3, 6, false, kHostComputerLoggingLogLocallyLogLocalEventlist,
     std::size(
         kHostComputerLoggingLogLocallyLogLocalEventlist)},  // host_computer/logging/log_locally/log_local_eventlist
    {H::TAG_log_qss, 0x7, 5, false, kHostComputerLoggingLogQss,
     std::size(kHostComputerLoggingLogQss)},  // host_computer/logging/log_qss
    {H::TAG_log_qss_eventlist, 0x3, 6, false, kHostComputerLoggingLogQssLogQssEventlist,
     std::size(
         kHostComputerLoggingLogQssLogQssEventlist)},  // host_computer/logging/log_qss/log_qss_eventlist
    {H::TAG_tunnel, 0x42, 4, false, kHostComputerTunnel,
     std::size(kHostComputerTunnel)},  // host_computer/tunnel
    {H::TAG_tunnel_configuration, 0x7, 4, false, kHostComputerTunnelConfiguration,
     std::size(kHostComputerTunnelConfiguration)},  // host_computer/tunnel_configuration
    {H::TAG_allowed_tunnels, 0x5, 5, false, nullptr,
     0},  // host_computer/tunnel_configuration/allowed_tunnels
    {H::TAG_endpoint, 0x54, 6, false, kHostComputerTunnelConfigurationAllowedTunnelsEndpoint,
     std::size(
         kHostComputerTunnelConfigurationAllowedTunnelsEndpoint)},  // host_computer/tunnel_configuration/allowed_tunnels/endpoint
    {H::TAG_port, 0x10, 7, false, kHostComputerTunnelConfigurationAllowedTunnelsEndpointPort,
     std::size(
         kHostComputerTunnelConfigurationAllowedTunnelsEndpointPort)},  // host_computer/tunnel_configuration/allowed_tunnels/endpoint/port
    {H::TAG_blocked_tunnels, 0x5, 5, false, nullptr,
     0},  // host_computer/tunnel_configuration/blocked_tunnels
    {H::TAG_endpoint, 0x54, 6, false, kHostComputerTunnelConfigurationBlockedTunnelsEndpoint,
     std::size(
         kHostComputerTunnelConfigurationBlockedTunnelsEndpoint)},  // host_computer/tunnel_configuration/blocked_tunnels/endpoint
    {H::TAG_port, 0x10, 7, false, kHostComputerTunnelConfigurationBlockedTunnelsEndpointPort,
     std::size(
         kHostComputerTunnelConfigurationBlockedTunnelsEndpointPort)},  // host_computer/tunnel_configuration/blocked_tunnels/endpoint/port
    {H::TAG_host_monitor, 0x7, 4, false, nullptr, 0},  // host_computer/host_monitor
    {H::TAG_hm_log_levels, 0x3, 5, false, kHostComputerHostMonitorHmLogLevels,
     std::size(kHostComputerHostMonitorHmLogLevels)},  // host_computer/host_monitor/hm_log_levels
    {H::TAG_hm_monitored_conditions, 0x3, 5, false, kHostComputerHostMonitorHmMonitoredConditions,
     std::size(
         kHostComputerHostMonitorHmMonitoredConditions)},  // host_computer/host_monitor/hm_monitored_conditions
    {H::TAG_hm_restart_cooldown, 0x3, 5, false, kHostComputerHostMonitorHmRestartCooldown,
     std::size(
         kHostComputerHostMonitorHmRestartCooldown)},  // host_computer/host_monitor/hm_restart_cooldown
    {H::TAG_hm_monitoring_parameters, 0x3, 5, false, kHostComputerHostMonitorHmMonitoringParameters,
     std::size(
         kHostComputerHostMonitorHmMonitoringParameters)},  // host_computer/host_monitor/hm_monitoring_parameters
    {H::TAG_guest_users, 0x7, 3, false, nullptr, 0},  // guest_users
    {H::TAG_guest_security, 0x7, 4, false, kGuestUsersGuestSecurity,
     std::size(kGuestUsersGuestSecurity)},  // guest_users/guest_security
    {H::TAG_portal_access_rights, 0x87, 5, false, kGuestUsersGuestSecurityPortalAccessRights,
     std::size(
         kGuestUsersGuestSecurityPortalAccessRights)},  // guest_users/guest_security/portal_access_rights
    {H::TAG_portal_authentication, 0x7, 5, false, kGuestUsersGuestSecurityPortalAuthentication,
     std::size(
         kGuestUsersGuestSecurityPortalAuthentication)},  // guest_users/guest_security/portal_authentication
    {H::TAG_roles, 0x7, 5, false, nullptr, 0},            // guest_users/guest_security/roles
    {H::TAG_role, 0x10, 6, false, kGuestUsersGuestSecurityRolesRole,
     std::size(kGuestUsersGuestSecurityRolesRole)},  // guest_users/guest_security/roles/role
    {H::TAG_security_server_authentication, 0x7, 5, false, nullptr,
     0},  // guest_users/guest_security/security_server_authentication
    {H::TAG_security_server, 0x7, 6, false,
     kGuestUsersGuestSecuritySecurityServerAuthenticationSecurityServer,
     std::size(
         kGuestUsersGuestSecuritySecurityServerAuthenticationSecurityServer)},  // guest_users/guest_security/security_server_authentication/security_server
    {H::TAG_system_authentication, 0x7, 5, false, nullptr,
     0},  // guest_users/guest_security/system_authentication
    {H::TAG_user, 0x10, 6, false, kGuestUsersGuestSecuritySystemAuthenticationUser,
     std::size(
         kGuestUsersGuestSecuritySystemAuthenticationUser)},  // guest_users/guest_security/system_authentication/user
    {H::TAG_zelvo_authentication, 0x3, 5, false, kGuestUsersGuestSecurityZelvoAuthentication,
     std::size(
         kGuestUsersGuestSecurityZelvoAuthentication)},  // guest_users/guest_security/zelvo_authentication
};

KyXmlAttributeSyntax* Declare(KyXmlTagSyntax* tag, const AttributeDeclaration& a) {
  KyXmlAttributeSyntax* s = nullptr;
  switch (a.kind) {
    case KN:
      s = tag->AddAttributeNumber(a.id, a.number, a.flags);
      break;
    case KB:
      s = tag->AddAttributeBoolean(a.id, a.number, a.flags);
      break;
    case KE:
      s = tag->AddAttributeEnum(a.id, a.list, a.count, a.flags);
      break;
    case KF:
      s = tag->AddAttributeFkey(a.id, a.list, a.count, a.display, a.flags);
      break;
    case KS:
      s = tag->AddAttributeString(a.id, a.text, a.flags);
      break;
    case KT:
      s = tag->AddAttributeText(a.id, a.text, a.flags);
      break;
  }
  if (s == nullptr) return nullptr;
  if (a.range & kHasMinimum) s->SetMinimum(a.minimum);
  if (a.range & kHasMaximum) s->SetMaximum(a.maximum);
  return s;
}

}  // namespace

unsigned KyXmlConfigZelvoHost::LoadSyntax() {
  unsigned result = KyXmlConfig::LoadSyntax();
  if (result != 0) return result;
  KyXmlTagSyntax* parents[8] = {};
  for (const TagDeclaration& t : kTags) {
    KyXmlTagSyntax* parent = t.depth == 0 ? GetTreeSyntax() : parents[t.depth - 1];
    if (parent == nullptr) return kyxml::kOutOfMemory;
    unsigned flags = t.flags;
    if (portalOnly_ && t.hiddenInPortalOnly) flags |= KYXML_TAG_HIDDEN;
    KyXmlTagSyntax* tag = parent->AddChild(t.id, flags);
    if (tag == nullptr) return kyxml::kOutOfMemory;
    parents[t.depth] = tag;
    for (size_t i = 0; i < t.count; ++i) {
      if (Declare(tag, t.attributes[i]) == nullptr) return kyxml::kOutOfMemory;
    }
  }
  return 0;
}
