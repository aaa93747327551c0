// The network interfaces of this machine (name, MAC, IPv4 and IPv6 address)
// and the main interface that names the host.
#pragma once

#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

struct NetworkInterfaceInfo {
  std::string name;
  std::string mac;  // "%02x:%02x:%02x:%02x:%02x:%02x", empty when unknown
  std::string ipv4;
  std::string ipv6;
  bool main = false;
};

// Lists every interface in the system's order and marks the main one;
// returns a system error (0 for success) and keeps what it collected.
boost::system::error_code network_list_interfaces(std::vector<NetworkInterfaceInfo>& list);

// The first interface marked main (info stays empty when there is none);
// returns the code of the listing.
boost::system::error_code network_main_interface_info(NetworkInterfaceInfo& info);

// Steps of the listing: set the mac (or the address) of the entry of that
// name, appending an entry when there is none.
void add_mac(std::vector<NetworkInterfaceInfo>& list, const std::string& name,
             const std::string& mac);
void add_ip(std::vector<NetworkInterfaceInfo>& list, const std::string& name,
            const std::string& address, bool is_ipv4);
// Marks the first entry whose IPv4 address is not a loopback one
// ("127.0.0.") and whose mac is not all zero.
void set_main(std::vector<NetworkInterfaceInfo>& list);
