#include "tunnel/tunnel_config.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

using TunnelConfig::Endpoint;
using TunnelConfig::EndpointSet;
using TunnelConfig::EndpointSetSerializerV1;
using TunnelConfig::EndpointSetSerializerV2;
using TunnelConfig::PortRange;

namespace {

// "addr:first-last/type,...;addr:..." in set order.
std::string describe(const EndpointSet& set) {
  std::string out;
  for (const auto& entry : set) {
    if (!out.empty()) out += ";";
    out += entry.first + ":";
    for (size_t i = 0; i < entry.second.ranges.size(); ++i) {
      const PortRange& r = entry.second.ranges[i];
      if (i > 0) out += ",";
      out += std::to_string(r.first) + "-" + std::to_string(r.last);
      if (!r.type.empty()) out += "/" + r.type;
    }
  }
  return out;
}

EndpointSet setOf(std::initializer_list<std::pair<const char*, PortRange>> items) {
  EndpointSet set;
  for (const auto& item : items) {
    Endpoint e(item.first);
    if (item.second.first != 0) e.addPortRange(item.second);
    set.addEndpoint(e);
  }
  return set;
}

std::uint32_t ip(const char* text) {
  return inet_addr(text);
}

// Names with fixed answers; a name not listed cannot be looked up.
class FakeLookup : public TunnelConfig::AddressLookup {
 public:
  std::map<std::string, std::vector<std::uint32_t>> names;
  int calls = 0;
  bool lookup(const std::string& name, std::vector<std::uint32_t>& out) override {
    ++calls;
    auto it = names.find(name);
    if (it == names.end()) return false;
    out = it->second;
    return true;
  }
};

}  // namespace

TEST(EndpointSetV2Test, ReadsAndWrites) {
  struct Case {
    const char* text;
    bool result;
    const char* set;
  } cases[] = {
      {"", false, ""},
      {"[10.0.0.5][22-22][][8000-8010][web]", true, "10.0.0.5:22-22,8000-8010/web"},
      {"[ h ][90-80][]", true, "h:80-90"},
      {"[a][1-2][]#[b][3-3][x]", true, "a:1-2;b:3-3/x"},
      {"junk[a][5-5][]", true, "a:5-5"},
      {"[a][0-5][][1-65535][][7-7][]", true, "a:7-7"},   // invalid ranges dropped
      {"[a][5-5]x[6-6][]", true, "a:6-6"},               // range without type item dropped
      {"[a][5-5]", true, ""},                            // range item ends the text
      {"[a][5-5][t", true, ""},                          // item without "]"
      {"[a][5-6][][7-8][]", true, "a:5-8"},              // touching ranges merged
      {"[a]", true, ""},
      {"[a][8a][]", true, ""},
      {"[a][5-5][]#[b", true, "a:5-5"},
      {"[ ][8-8][]#[b][9-9][]", true, "b:9-9"},          // no address
  };
  for (const Case& c : cases) {
    EndpointSet set = setOf({{"stale", PortRange(1, 1)}});
    EXPECT_EQ(EndpointSetSerializerV2().deserialize(c.text, set), c.result) << c.text;
    EXPECT_EQ(describe(set), c.set) << c.text;
  }

  std::string text;
  EXPECT_FALSE(EndpointSetSerializerV2().serialize(EndpointSet(), text));
  EXPECT_EQ(text, "");
  EndpointSet set = setOf({{"a", PortRange()}, {"b", PortRange(22, 22)}});
  set["b"].addPortRange(PortRange(8000, 8010, "web"));
  EXPECT_TRUE(EndpointSetSerializerV2().serialize(set, text));
  EXPECT_EQ(text, "#[b][22-22][][8000-8010][web]");
  EndpointSet back;
  EXPECT_TRUE(EndpointSetSerializerV2().deserialize(text, back));
  EXPECT_EQ(describe(back), "b:22-22,8000-8010/web");
}

TEST(TunnelConfigTest, WalksAllowedPortsThatAreNotBlocked) {
  struct Case {
    const char* what;
    EndpointSet allowed;
    EndpointSet blocked;
    std::vector<std::string> walk;
  } cases[] = {
      {"blocked port skipped", setOf({{"h", PortRange(1, 3)}}), setOf({{"h", PortRange(2, 2)}}),
       {"h:1", "h:3"}},
      {"everything blocked", setOf({{"h", PortRange(1, 3)}}), setOf({{"h", PortRange(1, 3)}}),
       {}},
      {"other case is another address", setOf({{"h", PortRange(1, 3)}}),
       setOf({{"H", PortRange(2, 2)}}), {"h:1", "h:2", "h:3"}},
      {"endpoints without ranges passed over",
       setOf({{"a", PortRange()}, {"b", PortRange(65534, 65535)}, {"c", PortRange(9, 9)}}),
       EndpointSet(), {"b:65534", "b:65535", "c:9"}},
      {"blocked first endpoint", setOf({{"a", PortRange(5, 5)}, {"b", PortRange(6, 6)}}),
       setOf({{"a", PortRange(5, 5)}}), {"b:6"}},
  };
  for (const Case& c : cases) {
    TunnelConfig::TunnelConfig config;
    config.allowed = c.allowed;
    config.blocked = c.blocked;
    std::vector<std::string> walk;
    for (auto it = config.begin(); it != config.end() && walk.size() < 10; ++it) {
      EXPECT_TRUE(it.isAllowedPort());
      walk.push_back(it.address + ":" + std::to_string(it.port));
    }
    EXPECT_EQ(walk, c.walk) << c.what;
    EXPECT_EQ(config.isTunnelAllowed(), !c.walk.empty()) << c.what;
  }
  TunnelConfig::TunnelConfig config;
  config.allowed = setOf({{"h", PortRange(1, 2)}});
  auto it = config.begin();
  auto before = it++;
  EXPECT_EQ(before.port, 1);
  EXPECT_EQ(it.port, 2);
  EXPECT_TRUE(TunnelConfig::Iterator().isAtEnd());
}

TEST(TunnelConfigTest, SerializedConfiguration) {
  using Bytes = std::string;
  struct Case {
    EndpointSet allowed;
    EndpointSet blocked;
    bool v2;
    bool result;
    Bytes blob;
  } cases[] = {
      {EndpointSet(), setOf({{"h", PortRange(1, 1)}}), false, false, Bytes()},
      {setOf({{"h", PortRange(80, 80)}}), EndpointSet(), false, false,
       Bytes("\x05\x00\x00\x00[h]80", 9)},
      {setOf({{"h", PortRange(80, 80)}}), setOf({{"h", PortRange(81, 82)}}), false, true,
       Bytes("\x05\x00\x00\x00[h]80\x08\x00\x00\x00[h]81-82", 21)},
      {setOf({{"h", PortRange(80, 80)}}), setOf({{"g", PortRange(1, 1)}}), true, true,
       Bytes("\x0C\x00\x00\x00[h][80-80][]\x0A\x00\x00\x00[g][1-1][]", 30)},
  };
  for (const Case& c : cases) {
    TunnelConfig::TunnelConfig config;
    config.allowed = c.allowed;
    config.blocked = c.blocked;
    EndpointSetSerializerV1 v1;
    EndpointSetSerializerV2 v2;
    std::string blob = "old";
    EXPECT_EQ(config.serializeConfiguration(blob, c.v2 ? static_cast<TunnelConfig::EndpointSetSerializer&>(v2) : v1),
              c.result);
    EXPECT_EQ(blob, c.blob);
  }
}

namespace {
class FixedParser : public TunnelConfig::TunnelConfigParser {
 public:
  bool parseConfiguration() override {
    allowed = setOf({{" 127.0.0.1 ", PortRange(80, 80)}});
    scanTunneledPorts = false;
    return false;
  }
};
}  // namespace

TEST(TunnelConfigTest, LoadTakesTheReadersResultWhateverItReturned) {
  TunnelConfig::TunnelConfig config;
  config.blocked = setOf({{"x", PortRange(1, 1)}});
  FixedParser parser;
  EXPECT_FALSE(config.loadConfiguration(parser));
  EXPECT_EQ(describe(config.allowed), "127.0.0.1:80-80");
  EXPECT_TRUE(config.blocked.empty());
  EXPECT_FALSE(config.isScanTunneledPortsAllowed());
}

// The destination check compares addresses, not texts: names in the
// configuration are looked up and a blocked name refuses its addresses.
TEST(TunnelConfigTest, DestinationCheckMatchesAddresses) {
  TunnelConfig::TunnelConfig config;
  auto lookup = std::make_shared<FakeLookup>();
  lookup->names["localhost"] = {ip("127.0.0.1")};
  lookup->names["web.example"] = {ip("10.1.1.1"), ip("10.1.1.2")};
  config.setAddressLookup(lookup);
  config.allowed = setOf({{"127.0.0.1", PortRange(7000, 7010)},
                          {"localhost", PortRange(7100, 7100)},
                          {"web.example", PortRange(443, 443)},
                          {"0.0.0.0", PortRange(1, 60000)},
                          {"dead.example", PortRange(9000, 9000)},
                          {"10.2.0.1", PortRange(9000, 9000)}});
  config.blocked = setOf({{"127.0.0.1", PortRange(7005, 7005)},
                          {"localhost", PortRange(7003, 7003)},
                          {"gone.example", PortRange(9000, 9000)}});
  struct Case {
    const char* address;
    unsigned port;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", 7001, true},   {"127.0.0.1", 7005, false}, {"127.0.0.1", 7003, false},
      {"127.0.0.2", 7001, false},  {"127.0.0.1", 22, false},   {"127.0.0.1", 0, false},
      {"127.0.0.1", 7100, true},   {"localhost", 7100, true},  {"localhost", 7003, false},
      {"10.1.1.2", 443, true},     {"10.1.1.3", 443, false},   {"0.0.0.0", 80, false},
      {" 127.0.0.1 ", 7001, true}, {"10.2.0.1", 9000, false},  // blocked name unknown
  };
  for (const Case& c : cases) {
    EXPECT_EQ(config.isTunnelAllowed(c.address, static_cast<std::uint16_t>(c.port)), c.allowed)
        << c.address << ":" << c.port;
  }
}

TEST(TunnelConfigTest, LookupHasACache) {
  TunnelConfig::CachingAddressLookup lookup;
  std::vector<std::uint32_t> first, second;
  ASSERT_TRUE(lookup.lookup("localhost", first));
  EXPECT_NE(std::find(first.begin(), first.end(), ip("127.0.0.1")), first.end());
  ASSERT_TRUE(lookup.lookup("localhost", second));
  EXPECT_EQ(first, second);
  std::vector<std::uint32_t> none;
  EXPECT_FALSE(lookup.lookup("no-such-host.invalid", none));
}
