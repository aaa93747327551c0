#include "base/system/network_interfaces.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/netif/netif.hpp"

namespace {

using platform::netif::InterfaceAddress;
using Kind = platform::netif::InterfaceAddress::Kind;

InterfaceAddress Link(const std::string& name, std::array<uint8_t, 6> mac, bool has_mac = true) {
  InterfaceAddress a;
  a.kind = Kind::kLink;
  a.name = name;
  a.has_mac = has_mac;
  a.mac = mac;
  return a;
}

InterfaceAddress Ip(const std::string& name, Kind kind, const std::string& address) {
  InterfaceAddress a;
  a.kind = kind;
  a.name = name;
  a.address = address;
  return a;
}

class NetworkInterfaces : public ::testing::Test {
 protected:
  void SetUp() override { platform::netif::SetInterfaceSourceForTesting(&source_); }
  void TearDown() override { platform::netif::SetInterfaceSourceForTesting(nullptr); }
  platform::netif::MemoryInterfaceSource source_;
};

TEST_F(NetworkInterfaces, ListsAndPicksTheMainInterface) {
  source_.entries = {
      Link("lo0", {0, 0, 0, 0, 0, 0}),       Ip("lo0", Kind::kIPv4, "127.0.0.1"),
      Ip("lo0", Kind::kIPv6, "::1"),         Link("en0", {0x3C, 0x22, 0xFB, 0x0A, 0xB1, 0x7F}),
      Ip("en0", Kind::kIPv6, "fe80::1%en0"), Ip("en0", Kind::kIPv4, "192.168.1.20"),
      Ip("en1", Kind::kIPv4, "10.0.0.5"),    Link("en1", {1, 2, 3, 4, 5, 6})};
  std::vector<NetworkInterfaceInfo> list{NetworkInterfaceInfo{"stale", "", "", "", true}};
  EXPECT_FALSE(network_list_interfaces(list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].name, "lo0");
  EXPECT_EQ(list[0].mac, "00:00:00:00:00:00");
  EXPECT_EQ(list[0].ipv4, "127.0.0.1");
  EXPECT_EQ(list[0].ipv6, "::1");
  EXPECT_FALSE(list[0].main);
  EXPECT_EQ(list[1].mac, "3c:22:fb:0a:b1:7f");
  EXPECT_EQ(list[1].ipv4, "192.168.1.20");
  EXPECT_EQ(list[1].ipv6, "fe80::1%en0");
  EXPECT_TRUE(list[1].main);
  EXPECT_EQ(list[2].name, "en1");  // appended by its address, the mac filled in later
  EXPECT_EQ(list[2].mac, "01:02:03:04:05:06");
  EXPECT_FALSE(list[2].main);

  NetworkInterfaceInfo info{"x", "y", "z", "w", false};
  EXPECT_FALSE(network_main_interface_info(info));
  EXPECT_EQ(info.name, "en0");
  EXPECT_TRUE(info.main);
}

TEST_F(NetworkInterfaces, LoopbackOnlyHasNoMain) {
  source_.entries = {Link("lo", {0, 0, 0, 0, 0, 0}), Ip("lo", Kind::kIPv4, "127.0.0.1")};
  NetworkInterfaceInfo info{"x", "y", "z", "w", true};
  EXPECT_FALSE(network_main_interface_info(info));
  EXPECT_EQ(info.name, "");
  EXPECT_EQ(info.mac, "");
  EXPECT_FALSE(info.main);
}

TEST_F(NetworkInterfaces, MainWithoutIPv4AndLinksWithoutMac) {
  source_.entries = {Link("lo", {0, 0, 0, 0, 0, 0}),
                     Ip("lo", Kind::kIPv4, "127.0.0.1"),
                     Link("tun0", {}, false),
                     Ip("tun0", Kind::kIPv4, "127.0.0.9"),
                     Link("en2", {0xAA, 0, 0, 0, 0, 1}),
                     Ip("en2", Kind::kIPv6, "2001:db8::2")};
  std::vector<NetworkInterfaceInfo> list;
  EXPECT_FALSE(network_list_interfaces(list));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1].mac, "");
  EXPECT_FALSE(list[1].main);  // a loopback IPv4 address
  EXPECT_TRUE(list[2].main);   // a MAC without IPv4 qualifies
}

TEST_F(NetworkInterfaces, ListingErrorsAreReturned) {
  source_.error = std::error_code(EMFILE, std::system_category());
  NetworkInterfaceInfo info{"x", "", "", "", true};
  boost::system::error_code code = network_main_interface_info(info);
  EXPECT_EQ(code.value(), EMFILE);
  EXPECT_EQ(code.category(), boost::system::system_category());
  EXPECT_EQ(info.name, "");
}

TEST_F(NetworkInterfaces, AddHelpersReplaceByName) {
  std::vector<NetworkInterfaceInfo> list;
  add_ip(list, "a", "10.1.1.1", true);
  add_ip(list, "a", "10.1.1.2", true);
  add_mac(list, "b", "00:00:00:00:00:00");
  add_mac(list, "a", "aa:bb:cc:dd:ee:ff");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ipv4, "10.1.1.2");
  EXPECT_EQ(list[0].mac, "aa:bb:cc:dd:ee:ff");
  set_main(list);
  set_main(list);
  EXPECT_TRUE(list[0].main);
  EXPECT_FALSE(list[1].main);
}

// The system's own list: the loopback interface is there and never main.
TEST(NetworkInterfacesLinux, LoopbackIsListed) {
  std::vector<NetworkInterfaceInfo> list;
  ASSERT_FALSE(network_list_interfaces(list));
  int main_count = 0;
  for (const auto& entry : list) {
    main_count += entry.main;
    if (entry.name == "lo") {
      EXPECT_EQ(entry.mac, "00:00:00:00:00:00");
      EXPECT_EQ(entry.ipv4.rfind("127.", 0), 0u);
      EXPECT_FALSE(entry.main);
    }
  }
  EXPECT_LE(main_count, 1);
}

}  // namespace
