// TunnelConfigParserHost: reads the allowed and blocked endpoint sets and the
// scan-tunneled-ports switch from the host configuration, from the current
// tunnel_configuration section (V2) or, when that is missing, from the two
// port-list texts of the older tunnel section (V1).
#pragma once

#include "base/endpoint/tunnel_config_parser.hpp"

class KyXmlConfigZelvoHost;
class KyXmlTagInstance;

namespace TunnelConfig {

class TunnelConfigParserHost : public TunnelConfigParser {
 public:
  // config is not owned and may be null.
  explicit TunnelConfigParserHost(KyXmlConfigZelvoHost* config);
  ~TunnelConfigParserHost() override;

  // False without a configuration; else loadConfiguration(config).
  bool parseConfiguration() override;

  bool loadConfiguration(KyXmlConfigZelvoHost* config);
  bool loadConfigurationV2(KyXmlTagInstance* tunnelConfiguration);
  // The V1 texts must both read without error: a text with an error allows
  // nothing (both sets end empty) and the result is false, so a half-read
  // list never opens ports. True when every present text was read.
  bool loadConfigurationV1(KyXmlTagInstance* tunnel);
  bool loadEndpointSet(KyXmlTagInstance* list, EndpointSet& set);
  bool loadEndpoint(KyXmlTagInstance* endpoint, Endpoint& result);
  bool loadPortRange(KyXmlTagInstance* port, PortRange& result);

 private:
  KyXmlConfigZelvoHost* config_;
};

}  // namespace TunnelConfig
