// Abstract reader of a tunnel configuration: fills an allowed and a blocked
// endpoint set and the scan-tunneled-ports switch from some source. The host
// configuration's reader (config/host/tunnel_config_parser_host.hpp) derives
// from it; the tunnel configuration takes the three results after
// parseConfiguration(), whatever it returned.
#pragma once

#include "base/endpoint/endpoint_set.hpp"

namespace TunnelConfig {

class TunnelConfigParser {
 public:
  TunnelConfigParser() = default;
  virtual ~TunnelConfigParser() = default;

  // Fills the two sets and the flag; true when the source held a configuration.
  virtual bool parseConfiguration() = 0;

  const EndpointSet& getAllowedSet() const { return allowed; }
  const EndpointSet& getBlockedSet() const { return blocked; }
  bool getScanTunneledPorts() const { return scanTunneledPorts; }

  EndpointSet allowed;
  EndpointSet blocked;
  bool scanTunneledPorts = true;
};

}  // namespace TunnelConfig
