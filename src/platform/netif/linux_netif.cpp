#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "platform/netif/netif.hpp"

namespace platform {
namespace netif {
namespace {

class SystemInterfaceSource : public InterfaceSource {
 public:
  std::error_code List(std::vector<InterfaceAddress>& list) override {
    list.clear();
    struct ifaddrs* addresses = nullptr;
    if (getifaddrs(&addresses) != 0) return std::error_code(errno, std::system_category());
    for (struct ifaddrs* a = addresses; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_name == nullptr) continue;
      InterfaceAddress entry;
      entry.name = a->ifa_name;
      const int family = a->ifa_addr->sa_family;
      if (family == AF_PACKET) {
        entry.kind = InterfaceAddress::Kind::kLink;
        const auto* link = reinterpret_cast<const struct sockaddr_ll*>(a->ifa_addr);
        if (link->sll_halen == 6) {
          entry.has_mac = true;
          std::memcpy(entry.mac.data(), link->sll_addr, 6);
        }
      } else if (family == AF_INET || family == AF_INET6) {
        entry.kind =
            family == AF_INET ? InterfaceAddress::Kind::kIPv4 : InterfaceAddress::Kind::kIPv6;
        char host[NI_MAXHOST];
        socklen_t size =
            family == AF_INET ? sizeof(struct sockaddr_in) : sizeof(struct sockaddr_in6);
        if (getnameinfo(a->ifa_addr, size, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
          continue;
        entry.address = host;
      } else {
        continue;
      }
      list.push_back(std::move(entry));
    }
    freeifaddrs(addresses);
    return {};
  }
};

std::atomic<InterfaceSource*> installed{nullptr};

}  // namespace

InterfaceSource& Interfaces() {
  if (InterfaceSource* test = installed.load()) return *test;
  static SystemInterfaceSource system_source;
  return system_source;
}

void SetInterfaceSourceForTesting(InterfaceSource* source) {
  installed.store(source);
}

}  // namespace netif
}  // namespace platform
