// Endpoint sets of port forwarding: which TCP ports of which destination
// addresses a guest may reach through a tunnel.
//
// These are plain value types shared by the host configuration (which reads
// them from host.xml) and the tunnel subsystem (which checks, walks and sends
// them), so they live below both.
//
//   PortRange    a closed range of ports with a kind label ("type")
//   Endpoint     one destination address and its list of ranges
//   EndpointSet  endpoints by address, in byte-wise ascending address order
//
// The V1 text form ("[10.0.0.5]22,8000-8010") is read and written by
// EndpointSetSerializerV1; the tunnel-configuration reader that fills two
// sets (allowed, blocked) is TunnelConfigParser (tunnel_config_parser.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace TunnelConfig {

// Space, tab, line feed, vertical tab, form feed and carriage return.
bool isWhiteSpace(char c);
// The text without white space at both ends.
std::string trimWhiteSpace(const std::string& text);

struct PortRange {
  std::uint16_t first = 0;
  std::uint16_t last = 0;
  std::string type;  // kind label; empty unless the source gives one

  PortRange() = default;
  PortRange(std::uint16_t firstPort, std::uint16_t lastPort, std::string rangeType = {})
      : first(firstPort), last(lastPort), type(std::move(rangeType)) {}

  // One port ("80") or two joined by "-" ("8000-8010"), unordered and not
  // validated. (0, 0) for a text holding anything but digits, blank, tab and
  // "-"; a part without a number or above 65535 reads as 0.
  static std::pair<std::uint16_t, std::uint16_t> parseRangeString(const std::string& text);
  // Neither end is 0 or 65535 (the order of the ends does not matter).
  static bool isValidRange(const std::pair<std::uint16_t, std::uint16_t>& range);

  // Same type text, and the ranges overlap or touch (65535 + 1 touches nothing).
  bool canBeMergedWith(const PortRange& other) const;
  // Widens this range to cover other when canBeMergedWith(other); else false.
  bool mergeWith(const PortRange& other);
  // "80" when first equals last, else "8000-8010".
  std::string getRangeString() const;

  bool operator==(const PortRange& other) const {
    return first == other.first && last == other.last && type == other.type;
  }
  bool operator!=(const PortRange& other) const { return !(*this == other); }
};

struct Endpoint {
  // The address of ports given without one.
  static const char* const EndpointDefaultAddress;  // "127.0.0.1"

  std::string address;            // trimmed of white space
  std::vector<PortRange> ranges;  // no two of them can be merged

  Endpoint() = default;
  explicit Endpoint(const std::string& endpointAddress);

  void setAddress(const std::string& endpointAddress);
  // Merges the range with every stored range it can be merged with (each one
  // is removed and the union carried on), then appends the result.
  void addPortRange(const PortRange& range);
  void addPortRanges(const std::vector<PortRange>& list);
  bool hasPort(std::uint16_t port) const;
  void clear();

  bool operator==(const Endpoint& other) const {
    return address == other.address && ranges == other.ranges;
  }
  bool operator!=(const Endpoint& other) const { return !(*this == other); }
};

class EndpointSet : public std::map<std::string, Endpoint> {
 public:
  // Stores a copy under its address, or adds its ranges to the endpoint
  // already stored there.
  void addEndpoint(const Endpoint& endpoint);
  // Adds the single-port range (port, port) with an empty type.
  void addEndpointPort(const std::string& address, std::uint16_t port);
  // An endpoint stored under exactly this address has a range holding port.
  bool haveEndpointPort(const std::string& address, std::uint16_t port) const;
};

// Text converter between an EndpointSet and one of its text forms.
class EndpointSetSerializer {
 public:
  virtual ~EndpointSetSerializer() = default;
  // Clears text and writes the set; false when the set has no endpoint.
  virtual bool serialize(const EndpointSet& set, std::string& text) = 0;
  // Clears the set and reads text into it; true on success.
  virtual bool deserialize(const std::string& text, EndpointSet& set) = 0;
};

// The V1 port-list form: groups "[" address "]" followed by a comma list of
// ports and port ranges; ports before the first group belong to 127.0.0.1.
// Every port must be a decimal number from 1 to 65535: a 0 or a larger
// number is an error, never cut to 16 bits. On an error reading stops and
// the result is false; what was read before the error stays in the set, so a
// caller that must fail closed discards the set.
class EndpointSetSerializerV1 : public EndpointSetSerializer {
 public:
  bool serialize(const EndpointSet& set, std::string& text) override;
  bool deserialize(const std::string& text, EndpointSet& set) override;
};

}  // namespace TunnelConfig
