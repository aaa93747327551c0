// The tunnel configuration: the destinations a guest may reach through port
// forwarding (allowed endpoint set, minus the blocked endpoint set) and the
// switch that lets the host probe the allowed ports.
//
// Besides the value types of base/endpoint this adds the V2 text form of an
// endpoint set, the walk over allowed and not blocked ports (Iterator), the
// blob sent to guests (serializeConfiguration) and the destination check of
// forwarded connections (isTunnelAllowed).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/endpoint/endpoint_set.hpp"
#include "base/endpoint/tunnel_config_parser.hpp"

namespace TunnelConfig {

// The V2 port-list form: "[address]" then pairs "[first-last][type]" per
// range, endpoints separated by "#". Reading is lenient: bad items are
// dropped and the result is true for every non-empty text.
class EndpointSetSerializerV2 : public EndpointSetSerializer {
 public:
  bool serialize(const EndpointSet& set, std::string& text) override;
  bool deserialize(const std::string& text, EndpointSet& set) override;
};

// Forward walk over the ports of an allowed set that a blocked set does not
// list for the same address text: endpoints in address order, ranges in list
// order, ports ascending. Users read address, port and type directly; port 0
// means there is no current port.
class Iterator {
 public:
  Iterator() = default;
  Iterator(const EndpointSet& allowed, const EndpointSet& blocked, bool atEnd);

  Iterator& increment();
  Iterator operator++();     // advances, returns the advanced iterator
  Iterator operator++(int);  // returns the iterator before advancing
  bool operator==(const Iterator& other) const;
  bool operator!=(const Iterator& other) const { return !(*this == other); }

  bool isAtEnd() const;
  bool isValid() const { return allowed_ != nullptr && blocked_ != nullptr; }
  bool isAllowedPort() const;
  void incrementPort();
  void incrementEndpoint();
  void skipBlockedPortsInEndpoint();

  std::uint16_t port = 0;
  std::string address;
  std::string type;

 private:
  void enterEndpoint();
  const EndpointSet* allowed_ = nullptr;
  const EndpointSet* blocked_ = nullptr;
  EndpointSet::const_iterator endpoint_{};
  size_t range_ = 0;
};

// IPv4 addresses of a configured host name, for the destination check.
class AddressLookup {
 public:
  virtual ~AddressLookup() = default;
  // Fills out with the name's IPv4 addresses (network byte order); false
  // when the name could not be looked up (failure or deadline passed).
  virtual bool lookup(const std::string& name, std::vector<std::uint32_t>& out) = 0;
};

// The system resolver with a deadline per look-up and a short cache of
// answers (failures included), safe to share between threads.
class CachingAddressLookup : public AddressLookup {
 public:
  static constexpr std::chrono::milliseconds kDefaultDeadline{2000};
  static constexpr std::chrono::milliseconds kDefaultCacheTime{30000};

  explicit CachingAddressLookup(std::chrono::milliseconds deadline = kDefaultDeadline,
                                std::chrono::milliseconds cacheTime = kDefaultCacheTime);
  bool lookup(const std::string& name, std::vector<std::uint32_t>& out) override;

 private:
  struct Entry {
    bool ok = false;
    std::vector<std::uint32_t> addresses;
    std::chrono::steady_clock::time_point expires;
  };
  std::chrono::milliseconds deadline_;
  std::chrono::milliseconds cacheTime_;
  std::mutex mutex_;
  std::map<std::string, Entry> cache_;
};

class TunnelConfig {
 public:
  TunnelConfig();

  // Takes the reader's two sets and scan switch, whatever parseConfiguration
  // returned; returns what it returned.
  bool loadConfiguration(TunnelConfigParser& parser);

  // May a forwarded connection go to this destination and port? The
  // destination (normally a dotted IPv4 address) is compared with every
  // configured address by text and by IPv4 address, configured names being
  // looked up; a blocked entry that matches, or a blocked name that cannot be
  // looked up, refuses the port. Port 0 and 0.0.0.0 are never allowed.
  bool isTunnelAllowed(const std::string& address, std::uint16_t port) const;
  // Is at least one port of the allowed set not blocked for its address?
  bool isTunnelAllowed() const;
  bool isScanTunneledPortsAllowed() const { return scanTunneledPorts; }

  Iterator begin() const { return Iterator(allowed, blocked, false); }
  Iterator end() const { return Iterator(allowed, blocked, true); }

  // The blob sent to guests: u32 LE length and text of the allowed set, then
  // the same for the blocked set. False at the first set that writes
  // nothing, keeping what was appended before.
  bool serializeConfiguration(std::string& text, EndpointSetSerializer& serializer) const;

  // Replaces the look-up of configured names (tests).
  void setAddressLookup(std::shared_ptr<AddressLookup> lookup) { lookup_ = std::move(lookup); }

  EndpointSet allowed;
  EndpointSet blocked;
  bool scanTunneledPorts = true;

 private:
  std::shared_ptr<AddressLookup> lookup_;
};

}  // namespace TunnelConfig
