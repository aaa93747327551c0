#include "config/host/tunnel_config_parser_host.hpp"

#include <algorithm>
#include <string>

#include "config/host/kyxml_config_zelvo_host.hpp"

namespace TunnelConfig {

using H = KyXmlConfigZelvoHost;

namespace {

// The explicit value of a string attribute as single-byte text. A name the
// loader made up for an empty unique attribute does not count.
bool explicitText(KyXmlTagInstance* tag, unsigned id, std::string& out) {
  KyXmlAttributeString* a = tag != nullptr ? tag->GetStringAttributeValueOf(id) : nullptr;
  if (a == nullptr || !a->HasExplicitValue() || a->HasSyntheticValue()) return false;
  const KyString* value = a->GetValue();
  out = value != nullptr ? value->GetUcs1() : "";
  return true;
}

}  // namespace

TunnelConfigParserHost::TunnelConfigParserHost(KyXmlConfigZelvoHost* config) : config_(config) {}

TunnelConfigParserHost::~TunnelConfigParserHost() = default;

bool TunnelConfigParserHost::parseConfiguration() {
  if (config_ == nullptr) return false;
  return loadConfiguration(config_);
}

bool TunnelConfigParserHost::loadConfiguration(KyXmlConfigZelvoHost* config) {
  allowed.clear();
  blocked.clear();
  if (config == nullptr) return false;
  if (KyXmlTagInstance* v2 = config->GetTunnelConfigurationV2()) return loadConfigurationV2(v2);
  if (KyXmlTagInstance* v1 = config->GetTunnelConfigurationV1()) return loadConfigurationV1(v1);
  return false;
}

bool TunnelConfigParserHost::loadConfigurationV2(KyXmlTagInstance* tag) {
  allowed.clear();
  blocked.clear();
  if (tag == nullptr) return false;
  if (KyXmlAttributeNumber* scan = tag->GetNumericAttributeValueOf(H::scan_tunneled_ports)) {
    scanTunneledPorts = scan->GetValue() != 0;
  }
  if (KyXmlTagInstance* list = tag->GetFirstChildTagOfType(H::TAG_allowed_tunnels)) {
    loadEndpointSet(list, allowed);
  }
  if (KyXmlTagInstance* list = tag->GetFirstChildTagOfType(H::TAG_blocked_tunnels)) {
    loadEndpointSet(list, blocked);
  }
  return true;
}

bool TunnelConfigParserHost::loadEndpointSet(KyXmlTagInstance* list, EndpointSet& set) {
  if (list == nullptr) return false;
  Endpoint work;
  for (unsigned i = 0; i < list->GetNumChildren(); ++i) {
    KyXmlTagInstance* child = list->GetChild(i);
    if (child == nullptr || child->GetId() != H::TAG_endpoint) continue;
    if (loadEndpoint(child, work)) set.addEndpoint(work);
    work.clear();
  }
  return true;
}

bool TunnelConfigParserHost::loadEndpoint(KyXmlTagInstance* tag, Endpoint& endpoint) {
  if (tag == nullptr) return false;
  std::string address = Endpoint::EndpointDefaultAddress;
  std::string text;
  if (explicitText(tag, H::address, text)) {
    text = trimWhiteSpace(text);
    if (!text.empty()) address = text;
  }
  endpoint.setAddress(address);
  PortRange work;
  for (unsigned i = 0; i < tag->GetNumChildren(); ++i) {
    KyXmlTagInstance* child = tag->GetChild(i);
    if (child == nullptr || child->GetId() != H::TAG_port) continue;
    if (loadPortRange(child, work)) endpoint.addPortRange(work);
    work = PortRange();
  }
  return !endpoint.ranges.empty();
}

bool TunnelConfigParserHost::loadPortRange(KyXmlTagInstance* tag, PortRange& range) {
  std::string text;
  if (tag == nullptr || !explicitText(tag, H::range, text)) return false;
  auto ports = PortRange::parseRangeString(text);
  if (!PortRange::isValidRange(ports)) return false;
  range.first = std::min(ports.first, ports.second);
  range.last = std::max(ports.first, ports.second);
  std::string type;
  if (explicitText(tag, H::type, type)) range.type = type;
  return true;
}

bool TunnelConfigParserHost::loadConfigurationV1(KyXmlTagInstance* tag) {
  allowed.clear();
  blocked.clear();
  if (tag == nullptr) return false;
  // An empty list is a list without ports, not an error.
  auto read = [](KyXmlTagInstance* t, unsigned id, EndpointSet& set) {
    std::string text;
    if (!explicitText(t, id, text) || trimWhiteSpace(text).empty()) return true;
    EndpointSetSerializerV1 serializer;
    return serializer.deserialize(text, set);
  };
  bool ok = read(tag, H::allowed_ports, allowed);
  ok = read(tag, H::blocked_ports, blocked) && ok;
  if (!ok) {
    // Fail closed: a list that could not be read completely allows nothing.
    allowed.clear();
    blocked.clear();
  }
  return ok;
}

}  // namespace TunnelConfig
