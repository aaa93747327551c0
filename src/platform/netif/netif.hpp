// The network-interface address list of this machine.
#pragma once

#include <stdint.h>

#include <array>
#include <string>
#include <system_error>
#include <vector>

namespace platform {
namespace netif {

// One entry of the interface address list, in the system's order: the
// link-layer entry of an interface (with its hardware address when it has a
// 6-byte one), or one of its IPv4 or IPv6 addresses as numeric text.
struct InterfaceAddress {
  enum class Kind { kLink, kIPv4, kIPv6 };
  Kind kind = Kind::kLink;
  std::string name;
  bool has_mac = false;
  std::array<uint8_t, 6> mac{};
  std::string address;
};

class InterfaceSource {
 public:
  virtual ~InterfaceSource() = default;
  // Replaces `list` with the current entries; a system error on failure.
  virtual std::error_code List(std::vector<InterfaceAddress>& list) = 0;
};

// The source in use: the system's list (getifaddrs; link-layer entries from
// the packet family) unless a test installed another.
InterfaceSource& Interfaces();
// Installs `source` (null restores the system's). The caller keeps ownership.
void SetInterfaceSourceForTesting(InterfaceSource* source);

// A fixed list for tests, optionally failing with `error`.
class MemoryInterfaceSource : public InterfaceSource {
 public:
  std::vector<InterfaceAddress> entries;
  std::error_code error;
  std::error_code List(std::vector<InterfaceAddress>& list) override {
    list.clear();
    if (error) return error;
    list = entries;
    return {};
  }
};

}  // namespace netif
}  // namespace platform
