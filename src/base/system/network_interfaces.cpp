#include "base/system/network_interfaces.hpp"

#include <stdio.h>

#include <algorithm>

#include "platform/netif/netif.hpp"

namespace {

NetworkInterfaceInfo& EntryNamed(std::vector<NetworkInterfaceInfo>& list, const std::string& name) {
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const NetworkInterfaceInfo& e) { return e.name == name; });
  if (it != list.end()) return *it;
  list.push_back(NetworkInterfaceInfo{name, "", "", "", false});
  return list.back();
}

}  // namespace

void add_mac(std::vector<NetworkInterfaceInfo>& list, const std::string& name,
             const std::string& mac) {
  EntryNamed(list, name).mac = mac;
}

void add_ip(std::vector<NetworkInterfaceInfo>& list, const std::string& name,
            const std::string& address, bool is_ipv4) {
  NetworkInterfaceInfo& entry = EntryNamed(list, name);
  (is_ipv4 ? entry.ipv4 : entry.ipv6) = address;
}

void set_main(std::vector<NetworkInterfaceInfo>& list) {
  for (NetworkInterfaceInfo& entry : list) {
    if (entry.ipv4.rfind("127.0.0.", 0) != 0 && entry.mac != "00:00:00:00:00:00") {
      entry.main = true;
      return;
    }
  }
}

boost::system::error_code network_list_interfaces(std::vector<NetworkInterfaceInfo>& list) {
  list.clear();
  std::vector<platform::netif::InterfaceAddress> entries;
  std::error_code listed = platform::netif::Interfaces().List(entries);
  if (listed) return boost::system::error_code(listed.value(), boost::system::system_category());
  using Kind = platform::netif::InterfaceAddress::Kind;
  for (const auto& entry : entries) {
    if (entry.kind == Kind::kLink) {
      std::string mac;
      if (entry.has_mac) {
        char text[18];
        snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", entry.mac[0], entry.mac[1],
                 entry.mac[2], entry.mac[3], entry.mac[4], entry.mac[5]);
        mac = text;
      }
      add_mac(list, entry.name, mac);
    } else {
      add_ip(list, entry.name, entry.address, entry.kind == Kind::kIPv4);
    }
  }
  set_main(list);
  return {};
}

boost::system::error_code network_main_interface_info(NetworkInterfaceInfo& info) {
  info = NetworkInterfaceInfo();
  std::vector<NetworkInterfaceInfo> list;
  boost::system::error_code code = network_list_interfaces(list);
  if (!code) {
    auto it = std::find_if(list.begin(), list.end(),
                           [](const NetworkInterfaceInfo& e) { return e.main; });
    if (it != list.end()) info = *it;
  }
  return code;
}
