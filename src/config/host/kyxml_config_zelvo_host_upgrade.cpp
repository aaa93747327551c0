// Upgrades of host.xml documents written by older hosts. Every step first
// tests whether its work is needed, so running the upgrade twice changes
// nothing; new tags are made from the schema's own declarations and get
// exactly the attributes listed in each step.
#include <memory>
#include <string>

#include "base/qlog/qlog.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "config/host/kyxml_config_zelvo_host_internal.hpp"
#include "config/host/tunnel_config_parser_host.hpp"

using H = KyXmlConfigZelvoHost;
using zelvo_host_config::AddNumber;
using zelvo_host_config::AddString;

namespace {

// The text of a string attribute; empty when absent or without value.
KyString TextOf(KyXmlTagInstance* tag, unsigned id) {
  KyXmlAttributeString* a = tag != nullptr ? tag->GetStringAttributeValueOf(id) : nullptr;
  const KyString* value = a != nullptr ? a->GetValue() : nullptr;
  return value != nullptr ? *value : KyString("", false);
}

int NumberOr(KyXmlTagInstance* tag, unsigned id, int whenAbsent) {
  KyXmlAttributeNumber* a = tag != nullptr ? tag->GetNumericAttributeValueOf(id) : nullptr;
  return a != nullptr ? a->GetValue() : whenAbsent;
}

// Appends child to parent; on failure the child is destroyed.
bool Append(KyXmlTagInstance* parent, KyXmlTagInstance* child) {
  if (child == nullptr) return false;
  if (parent->AddChild(child) == 0) {
    delete child;
    return false;
  }
  return true;
}

// The parent folder of a path: the text before its last "/" (trailing
// separators of that part dropped, the root kept); empty without a "/".
std::string ParentFolder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return std::string();
  std::string parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent.empty() ? std::string("/") : parent;
}

}  // namespace

bool H::upgradeXML() {
  upgradeXMLToPortalSettings();
  upgradeXMLTunnelConfig();
  upgradeXMLHostMonitor();
  upgradeXMLLogFolder();
  return upgradeXMLDebugLog();
}

void H::upgradeXMLToPortalSettings() {
  if (KyXmlTagInstance* profiles =
          JumpLocal({TAG_host_computer, TAG_communication, TAG_profiles})) {
    KyString url("", false), user("", false), secret("", false);
    int enable = 0;
    if (KyXmlTagInstance* old = profiles->GetFirstChildTagOfType(TAG_lumacast_2)) {
      url = TextOf(old, new_lm_url);
      user = TextOf(old, new_lm_usr);
      secret = TextOf(old, new_lm_pwd);
      enable = NumberOr(old, profile_enable, 0);
      profiles->RemoveChild(old);
    }
    if (profiles->GetFirstChildTagOfType(TAG_portal) == nullptr) {
      KyXmlTagInstance* portal = createTagForTag(profiles, TAG_portal);
      if (portal != nullptr) {
        AddString(portal, profile_name, "Zelvo Portal");
        AddNumber(portal, profile_enable, enable);
        AddString(portal, portal_url, url);
        if (!user.IsEmpty() && !secret.IsEmpty()) {
          AddString(portal, portal_username, user);
          AddString(portal, portal_password, secret);
        }
        AddString(portal, portal_enrollment_key, "");
        Append(profiles, portal);
      }
    }
  }

  if (KyXmlTagInstance* security = JumpLocal({TAG_host_computer, TAG_host_security})) {
    int show = 1;
    int ignore = 0;
    if (KyXmlTagInstance* old = security->GetFirstChildTagOfType(TAG_lumacast_20_certificate)) {
      show = NumberOr(old, show_certificate_warning, 1);
      ignore = NumberOr(old, ignore_certificate_error, 0);
      security->RemoveChild(old);
    }
    if (security->GetFirstChildTagOfType(TAG_portal_certificate) == nullptr) {
      KyXmlTagInstance* certificate = createTagForTag(security, TAG_portal_certificate);
      if (certificate != nullptr) {
        AddNumber(certificate, show_certificate_warning, show);
        AddNumber(certificate, ignore_certificate_error, ignore);
        Append(security, certificate);
      }
    }
  }

  if (KyXmlTagInstance* guest = GetGuestSecurityTag()) {
    if (KyXmlTagInstance* old = guest->GetFirstChildTagOfType(TAG_portal_access_rights)) {
      guest->RemoveChild(old);
    }
    if (guest->GetFirstChildTagOfType(TAG_portal_authentication) == nullptr) {
      KyXmlTagInstance* access = createTagForTag(guest, TAG_portal_authentication);
      if (access != nullptr) {
        AddString(access, portal_description, PORTAL_ACCESS_DESCRIPTION);
        Append(guest, access);
      }
    }
  }
}

void H::upgradeXMLTunnelConfig() {
  KyXmlTagInstance* hostComputer = GetHostComputerTag();
  KyXmlTagInstance* old = GetTunnelConfigurationV1();
  if (hostComputer == nullptr || old == nullptr || GetTunnelConfigurationV2() != nullptr) return;

  TunnelConfig::TunnelConfigParserHost parser(this);
  if (!parser.parseConfiguration()) {
    // A port list that cannot be read is kept as it is (and allows nothing)
    // rather than converted into a partial list or dropped.
    QLOG_WARNING(zelvo_host_config::logger())
        << "The tunnel port lists cannot be read; they are kept and allow no tunnel";
    return;
  }

  KyXmlTagInstance* configuration = createTagForTag(hostComputer, TAG_tunnel_configuration);
  if (!Append(hostComputer, configuration)) return;
  AddNumber(configuration, scan_tunneled_ports, 1);

  auto writeSet = [this, configuration](unsigned listId, const TunnelConfig::EndpointSet& set) {
    KyXmlTagInstance* list = createTagForTag(configuration, static_cast<int>(listId));
    if (!Append(configuration, list)) return false;
    for (const auto& entry : set) {
      const TunnelConfig::Endpoint& endpoint = entry.second;
      KyXmlTagInstance* tag = createTagForTag(list, TAG_endpoint);
      if (!Append(list, tag)) return false;
      AddString(tag, address, endpoint.address.c_str());
      for (const TunnelConfig::PortRange& r : endpoint.ranges) {
        KyXmlTagInstance* port = createTagForTag(tag, TAG_port);
        if (!Append(tag, port)) continue;
        AddString(port, range, r.getRangeString().c_str());
        AddString(port, type, r.type.c_str());
      }
    }
    return true;
  };
  if (!writeSet(TAG_allowed_tunnels, parser.allowed)) return;
  if (!writeSet(TAG_blocked_tunnels, parser.blocked)) return;
  hostComputer->RemoveChild(old);
}

bool H::upgradeXMLHostMonitor() {
  if (GetHostMonitorConfiguration() != nullptr) return true;
  KyXmlTagInstance* hostComputer = GetHostComputerTag();
  if (hostComputer == nullptr) return false;
  std::unique_ptr<KyXmlTagInstance> monitor(createTagForTag(hostComputer, TAG_host_monitor));
  if (monitor == nullptr) return false;

  struct Value {
    unsigned id;
    int value;
  };
  auto addChild = [this, &monitor](unsigned tagId, std::initializer_list<Value> values) {
    KyXmlTagInstance* child = createTagForTag(monitor.get(), static_cast<int>(tagId));
    if (!Append(monitor.get(), child)) return false;
    for (const Value& v : values) AddNumber(child, v.id, v.value);
    return true;
  };
  if (!addChild(TAG_hm_log_levels,
                {{hm_log_error, 1}, {hm_log_warning, 0}, {hm_log_info, 0}, {hm_log_verbose, 0}}) ||
      !addChild(TAG_hm_monitored_conditions, {{poll_thread_monitoring, 1},
                                              {poll_loop_monitoring, 1},
                                              {event_loop_monitoring, 1},
                                              {host_list_monitoring, 1}}) ||
      !addChild(TAG_hm_restart_cooldown,
                {{hm_max_restarts, 10}, {hm_min_cooldown, 1}, {hm_max_cooldown, 60}}) ||
      !addChild(TAG_hm_monitoring_parameters,
                {{hm_reachability_timeout, 10}, {hm_poll_time_multiplier, 3}})) {
    return false;
  }
  return Append(hostComputer, monitor.release());
}

bool H::upgradeXMLLogFolder() {
  KyXmlTagInstance* debugLog = GetDebugLogTag();
  KyXmlTagInstance* file =
      debugLog != nullptr ? debugLog->GetFirstChildTagOfType(TAG_file) : nullptr;
  if (file == nullptr) return false;
  KyXmlAttributeString* fileName = file->GetStringAttributeValueOf(file_name);
  if (fileName == nullptr) return false;
  std::string path;
  if (fileName->HasExplicitValue() && fileName->GetValue() != nullptr) {
    path = fileName->GetValue()->GetUcs1();
  }
  file->RemoveAttribute(fileName);
  KyXmlAttributeString* folder = file->GetStringAttributeValueOf(logs_folder);
  if (path.empty() || folder == nullptr) return false;
  std::string parent = ParentFolder(path);
  if (parent.empty()) return false;
  folder->SetValue(parent.c_str(), false);
  return true;
}

bool H::upgradeXMLDebugLog() {
  if (GetDebugLogTag() != nullptr) return true;
  KyXmlTagInstance* hostComputer = GetHostComputerTag();
  if (hostComputer == nullptr) return false;
  std::unique_ptr<KyXmlTagInstance> debugLog(createTagForTag(hostComputer, TAG_debug_log));
  if (debugLog == nullptr) return false;
  AddNumber(debugLog.get(), enabled, 1);
  AddNumber(debugLog.get(), level, ENUM_trace);

  KyXmlTagInstance* console = createTagForTag(debugLog.get(), TAG_console);
  if (!Append(debugLog.get(), console)) return false;
  AddNumber(console, level, ENUM_no_log);

  KyXmlTagInstance* syslog = createTagForTag(debugLog.get(), TAG_syslog);
  if (!Append(debugLog.get(), syslog)) return false;
  AddNumber(syslog, level, ENUM_no_log);

  KyXmlTagInstance* file = createTagForTag(debugLog.get(), TAG_file);
  if (!Append(debugLog.get(), file)) return false;
  AddNumber(file, level, ENUM_info);
  AddNumber(file, max_size, 40);
  AddNumber(file, rotation_size, 10);
  AddNumber(file, min_free_space, 10);
  AddString(file, logs_folder, DEFAULT_DEBUG_FILE_LOG_FOLDER);
  AddString(file, folder_old, DEFAULT_DEBUG_FILE_LOG_OLD_FOLDER);

  if (!Append(debugLog.get(), createTagForTag(debugLog.get(), TAG_modules))) return false;
  return Append(hostComputer, debugLog.release());
}

void H::upgradeXMLPortal() {
  KyXmlTagInstance* profiles = JumpLocal({TAG_host_computer, TAG_communication, TAG_profiles});
  if (profiles == nullptr || profiles->GetFirstChildTagOfType(TAG_portal) != nullptr) return;
  // Made from the schema's own portal declaration, so the new element is in
  // memory exactly what it becomes after the file is stored and read again.
  KyXmlTagInstance* portal = createTagForTag(profiles, TAG_portal);
  if (portal == nullptr) return;
  AddString(portal, profile_name, "Zelvo Portal");
  AddNumber(portal, profile_enable, 1);
  AddString(portal, portal_url, "");
  AddString(portal, portal_enrollment_key, "");
  Append(profiles, portal);
}
