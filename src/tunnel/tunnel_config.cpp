#include "tunnel/tunnel_config.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

namespace TunnelConfig {

// ---------------------------------------------------------------------------
// V2 text form

bool EndpointSetSerializerV2::serialize(const EndpointSet& set, std::string& text) {
  text.clear();
  if (set.empty()) return false;
  bool first = true;
  for (const auto& entry : set) {
    if (!first) text += "#";
    first = false;
    const Endpoint& endpoint = entry.second;
    if (endpoint.address.empty() || endpoint.ranges.empty()) continue;
    text += "[" + endpoint.address + "]";
    for (const PortRange& range : endpoint.ranges) {
      text += "[" + std::to_string(range.first) + "-" + std::to_string(range.last) + "]";
      text += "[" + range.type + "]";
    }
  }
  return true;
}

bool EndpointSetSerializerV2::deserialize(const std::string& text, EndpointSet& set) {
  set.clear();
  if (text.empty()) return false;
  const size_t n = text.size();
  size_t i = 0;
  bool stop = false;
  while (i < n && !stop) {
    if (text[i] != '[') {
      ++i;
      continue;
    }
    const size_t addressEnd = text.find(']', i + 1);
    if (addressEnd == std::string::npos) break;
    Endpoint endpoint(text.substr(i + 1, addressEnd - i - 1));
    size_t itemsEnd = text.find('#', addressEnd + 1);
    if (itemsEnd == std::string::npos) itemsEnd = n;
    size_t j = addressEnd + 1;
    while (j < itemsEnd) {
      if (text[j] != '[') {
        ++j;
        continue;
      }
      const size_t rangeEnd = text.find(']', j + 1);
      if (rangeEnd == std::string::npos || rangeEnd >= itemsEnd) {
        stop = true;  // an item without its "]"
        break;
      }
      auto ends = PortRange::parseRangeString(text.substr(j + 1, rangeEnd - j - 1));
      const size_t typeStart = rangeEnd + 1;
      if (typeStart >= n) {
        stop = true;  // the range item ends the text
        break;
      }
      if (typeStart >= itemsEnd || text[typeStart] != '[') {
        j = typeStart + 1;  // no type item: the range is dropped
        continue;
      }
      const size_t typeEnd = text.find(']', typeStart + 1);
      if (typeEnd == std::string::npos || typeEnd >= itemsEnd) {
        stop = true;
        break;
      }
      if (PortRange::isValidRange(ends)) {
        endpoint.addPortRange(PortRange(std::min(ends.first, ends.second),
                                        std::max(ends.first, ends.second),
                                        text.substr(typeStart + 1, typeEnd - typeStart - 1)));
      }
      j = typeEnd + 1;
    }
    // An endpoint without an address names no destination.
    if (!endpoint.ranges.empty() && !endpoint.address.empty()) set.addEndpoint(endpoint);
    i = itemsEnd;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Iterator

Iterator::Iterator(const EndpointSet& allowed, const EndpointSet& blocked, bool atEnd)
    : allowed_(&allowed), blocked_(&blocked), endpoint_(allowed.end()) {
  if (atEnd) return;
  endpoint_ = allowed.begin();
  if (endpoint_ == allowed.end()) return;
  enterEndpoint();
  if (port == 0) incrementEndpoint();
}

void Iterator::enterEndpoint() {
  address = endpoint_->second.address;
  range_ = 0;
  port = 0;
  skipBlockedPortsInEndpoint();
}

void Iterator::skipBlockedPortsInEndpoint() {
  const std::vector<PortRange>& ranges = endpoint_->second.ranges;
  while (range_ < ranges.size()) {
    const PortRange& range = ranges[range_];
    if (port == 0) {
      port = range.first;
      type = range.type;
    }
    // Port 0 is never a port of the walk (it marks "no current port").
    std::uint32_t candidate = std::max<std::uint32_t>(port, 1);
    while (candidate <= range.last &&
           blocked_->haveEndpointPort(address, static_cast<std::uint16_t>(candidate))) {
      ++candidate;
    }
    if (candidate <= range.last) {
      port = static_cast<std::uint16_t>(candidate);
      return;
    }
    ++range_;
    port = 0;
  }
  port = 0;
  address.clear();
  type.clear();
}

void Iterator::incrementPort() {
  if (!isValid() || isAtEnd()) return;
  if (port != 0) {
    const std::vector<PortRange>& ranges = endpoint_->second.ranges;
    if (range_ < ranges.size() && port == ranges[range_].last) {
      ++range_;  // the range is done (also when it ends at 65535)
      port = 0;
    } else {
      ++port;
    }
  }
  skipBlockedPortsInEndpoint();
}

void Iterator::incrementEndpoint() {
  if (!isValid() || isAtEnd()) return;
  for (++endpoint_; endpoint_ != allowed_->end(); ++endpoint_) {
    enterEndpoint();
    if (port != 0) return;
  }
  port = 0;
  address.clear();
  type.clear();
}

Iterator& Iterator::increment() {
  if (!isValid() || isAtEnd()) return *this;
  incrementPort();
  if (port == 0) incrementEndpoint();
  return *this;
}

Iterator Iterator::operator++() {
  increment();
  return *this;
}

Iterator Iterator::operator++(int) {
  Iterator before = *this;
  increment();
  return before;
}

bool Iterator::operator==(const Iterator& other) const {
  if (allowed_ != other.allowed_ || blocked_ != other.blocked_) return false;
  if (allowed_ != nullptr && endpoint_ != other.endpoint_) return false;
  return port == other.port && address == other.address;
}

bool Iterator::isAtEnd() const {
  return allowed_ == nullptr || endpoint_ == allowed_->end();
}

bool Iterator::isAllowedPort() const {
  return port != 0 && !address.empty() && blocked_ != nullptr &&
         !blocked_->haveEndpointPort(address, port);
}

// ---------------------------------------------------------------------------
// Name look-up for the destination check

constexpr std::chrono::milliseconds CachingAddressLookup::kDefaultDeadline;
constexpr std::chrono::milliseconds CachingAddressLookup::kDefaultCacheTime;

CachingAddressLookup::CachingAddressLookup(std::chrono::milliseconds deadline,
                                           std::chrono::milliseconds cacheTime)
    : deadline_(deadline), cacheTime_(cacheTime) {}

namespace {

// One system look-up on a thread of its own, so that the caller can give up
// at its deadline; the thread finishes on its own.
struct PendingLookup {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool ok = false;
  std::vector<std::uint32_t> addresses;
};

void systemLookup(const std::string& name, const std::shared_ptr<PendingLookup>& pending) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  std::vector<std::uint32_t> addresses;
  const int rc = getaddrinfo(name.c_str(), nullptr, &hints, &result);
  if (rc == 0) {
    for (addrinfo* ai = result; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family != AF_INET) continue;
      addresses.push_back(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr);
    }
    freeaddrinfo(result);
  }
  std::lock_guard<std::mutex> lock(pending->mutex);
  pending->ok = rc == 0 && !addresses.empty();
  pending->addresses = std::move(addresses);
  pending->finished = true;
  pending->done.notify_all();
}

bool parseIPv4(const std::string& text, std::uint32_t& address) {
  in_addr parsed{};
  if (inet_pton(AF_INET, text.c_str(), &parsed) != 1) return false;
  address = parsed.s_addr;
  return true;
}

}  // namespace

bool CachingAddressLookup::lookup(const std::string& name, std::vector<std::uint32_t>& out) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = cache_.find(name);
    if (it != cache_.end() && it->second.expires > now) {
      out = it->second.addresses;
      return it->second.ok;
    }
  }
  auto pending = std::make_shared<PendingLookup>();
  std::thread(systemLookup, name, pending).detach();
  Entry entry;
  {
    std::unique_lock<std::mutex> lock(pending->mutex);
    pending->done.wait_for(lock, deadline_, [&] { return pending->finished; });
    entry.ok = pending->finished && pending->ok;
    entry.addresses = pending->addresses;
  }
  entry.expires = std::chrono::steady_clock::now() + cacheTime_;
  out = entry.addresses;
  std::lock_guard<std::mutex> lock(mutex_);
  cache_[name] = entry;
  return entry.ok;
}

// ---------------------------------------------------------------------------
// TunnelConfig

TunnelConfig::TunnelConfig() : lookup_(std::make_shared<CachingAddressLookup>()) {}

bool TunnelConfig::loadConfiguration(TunnelConfigParser& parser) {
  const bool result = parser.parseConfiguration();
  allowed = parser.getAllowedSet();
  blocked = parser.getBlockedSet();
  scanTunneledPorts = parser.getScanTunneledPorts();
  return result;
}

bool TunnelConfig::isTunnelAllowed(const std::string& address, std::uint16_t port) const {
  if (port == 0) return false;
  const std::string destination = trimWhiteSpace(address);
  std::vector<std::uint32_t> destinationAddresses;
  std::uint32_t parsed = 0;
  if (parseIPv4(destination, parsed)) {
    destinationAddresses.push_back(parsed);
  } else if (!destination.empty()) {
    lookup_->lookup(destination, destinationAddresses);
  }
  const std::uint32_t any = htonl(INADDR_ANY);
  if (std::find(destinationAddresses.begin(), destinationAddresses.end(), any) !=
      destinationAddresses.end()) {
    return false;
  }

  // 1: the entry names the destination; 0: it does not; -1: unknown (a
  // configured name that could not be looked up).
  auto matches = [&](const std::string& configured) -> int {
    if (configured.empty()) return 0;
    if (configured == destination) return 1;
    std::vector<std::uint32_t> configuredAddresses;
    std::uint32_t one = 0;
    if (parseIPv4(configured, one)) {
      configuredAddresses.push_back(one);
    } else if (!lookup_->lookup(configured, configuredAddresses)) {
      return -1;
    }
    for (std::uint32_t a : configuredAddresses) {
      if (std::find(destinationAddresses.begin(), destinationAddresses.end(), a) !=
          destinationAddresses.end()) {
        return 1;
      }
    }
    return 0;
  };

  for (const auto& entry : blocked) {
    if (!entry.second.hasPort(port)) continue;
    if (matches(entry.second.address) != 0) return false;  // unknown counts as blocked
  }
  for (const auto& entry : allowed) {
    if (!entry.second.hasPort(port)) continue;
    if (matches(entry.second.address) == 1) return true;
  }
  return false;
}

bool TunnelConfig::isTunnelAllowed() const {
  return begin() != end();
}

bool TunnelConfig::serializeConfiguration(std::string& text,
                                          EndpointSetSerializer& serializer) const {
  text.clear();
  std::string part;
  auto append = [&text, &part] {
    const std::uint32_t length = static_cast<std::uint32_t>(part.size());
    for (int shift = 0; shift < 32; shift += 8) text.push_back(static_cast<char>(length >> shift));
    text += part;
  };
  if (!serializer.serialize(allowed, part)) return false;
  append();
  if (!serializer.serialize(blocked, part)) return false;
  append();
  return true;
}

}  // namespace TunnelConfig
