#include "base/endpoint/endpoint_set.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using TunnelConfig::Endpoint;
using TunnelConfig::EndpointSet;
using TunnelConfig::EndpointSetSerializerV1;
using TunnelConfig::PortRange;

namespace {

// "addr:first-last,first-last;addr:..." in set order, for compact expectations.
std::string describe(const EndpointSet& set) {
  std::string out;
  for (const auto& entry : set) {
    if (!out.empty()) out += ";";
    out += entry.first + ":";
    for (size_t i = 0; i < entry.second.ranges.size(); ++i) {
      if (i > 0) out += ",";
      out += std::to_string(entry.second.ranges[i].first) + "-" +
             std::to_string(entry.second.ranges[i].last);
    }
  }
  return out;
}

}  // namespace

TEST(PortRangeTest, ParseRangeString) {
  struct Case {
    const char* text;
    unsigned first, last;
  } cases[] = {
      {"80", 80, 80},       {"80-", 80, 80},         {"-80", 0, 80},
      {"8a", 0, 0},         {"99999", 0, 0},         {"8 0", 8, 8},
      {"", 0, 0},           {"1-2-3", 1, 2},         {"8080-8000", 8080, 8000},
      {" 22 - 23", 22, 23}, {"65535", 65535, 65535},
  };
  for (const Case& c : cases) {
    auto range = PortRange::parseRangeString(c.text);
    EXPECT_EQ(range.first, c.first) << c.text;
    EXPECT_EQ(range.second, c.last) << c.text;
  }
}

TEST(PortRangeTest, ValidityAndText) {
  EXPECT_TRUE(PortRange::isValidRange({1, 65534}));
  EXPECT_TRUE(PortRange::isValidRange({90, 80}));
  EXPECT_FALSE(PortRange::isValidRange({0, 5}));
  EXPECT_FALSE(PortRange::isValidRange({5, 0}));
  EXPECT_FALSE(PortRange::isValidRange({65535, 1}));
  EXPECT_FALSE(PortRange::isValidRange({1, 65535}));
  EXPECT_EQ(PortRange(80, 80).getRangeString(), "80");
  EXPECT_EQ(PortRange(8000, 8010).getRangeString(), "8000-8010");
}

TEST(EndpointTest, MergesTouchingAndOverlappingRangesOfTheSameType) {
  Endpoint a(" 127.0.0.1 ");
  EXPECT_EQ(a.address, "127.0.0.1");
  a.addPortRange(PortRange(10, 20));
  a.addPortRange(PortRange(21, 30));
  ASSERT_EQ(a.ranges.size(), 1u);
  EXPECT_EQ(a.ranges[0], PortRange(10, 30));

  Endpoint b;
  b.addPortRange(PortRange(5, 15));
  b.addPortRange(PortRange(1, 30));
  ASSERT_EQ(b.ranges.size(), 1u);
  EXPECT_EQ(b.ranges[0], PortRange(1, 30));

  Endpoint c;
  c.addPortRange(PortRange(1, 10));
  c.addPortRange(PortRange(5, 5, "x"));
  EXPECT_EQ(c.ranges.size(), 2u);

  // The union of several ranges is appended at the end.
  Endpoint d;
  d.addPortRange(PortRange(1, 5));
  d.addPortRange(PortRange(20, 25));
  d.addPortRange(PortRange(10, 15));
  d.addPortRange(PortRange(6, 9));
  ASSERT_EQ(d.ranges.size(), 2u);
  EXPECT_EQ(d.ranges[0], PortRange(20, 25));
  EXPECT_EQ(d.ranges[1], PortRange(1, 15));

  // 65535 + 1 does not wrap to touch port 0.
  Endpoint e;
  e.addPortRange(PortRange(65535, 65535));
  e.addPortRange(PortRange(0, 0));
  EXPECT_EQ(e.ranges.size(), 2u);
  EXPECT_TRUE(e.hasPort(65535));
  EXPECT_FALSE(e.hasPort(1));
}

TEST(EndpointSetTest, AddEndpointMergesIntoTheStoredOne) {
  EndpointSet set;
  Endpoint first("h");
  first.addPortRange(PortRange(80, 80));
  Endpoint second("h");
  second.addPortRange(PortRange(81, 81));
  set.addEndpoint(first);
  set.addEndpoint(second);
  EXPECT_EQ(describe(set), "h:80-81");
  set.addEndpointPort(" g ", 22);
  EXPECT_EQ(describe(set), "g:22-22;h:80-81");
  EXPECT_TRUE(set.haveEndpointPort("h", 81));
  EXPECT_FALSE(set.haveEndpointPort("H", 81));
  EXPECT_FALSE(set.haveEndpointPort(" g ", 22));
}

TEST(EndpointSetSerializerV1Test, ReadsTheTextForm) {
  struct Case {
    const char* text;
    bool ok;
    const char* set;
  } cases[] = {
      {"80,443", true, "127.0.0.1:80-80,443-443"},
      {"80,443[host]22", true, "127.0.0.1:80-80,443-443;host:22-22"},
      {"[h]80-70", true, "h:70-80"},
      {"[ h ]80 , 90 - 95", true, "h:80-80,90-95"},
      {"[h]80,", true, "h:80-80"},
      {"[h]80, ", false, "h:80-80"},
      {"[h]80x", false, ""},
      {"[h]22,80x", false, "h:22-22"},
      {"[a][b]22", false, ""},
      {"", false, ""},
      {"   ", true, ""},
      {"[h]", true, ""},
      {"[a] ", false, ""},
      {"x80", false, ""},
      {"[h", false, ""},
      {"[h]1-", false, ""},
      {"[a]1[b]2", true, "a:1-1;b:2-2"},
      {"[h]65535", true, "h:65535-65535"},
      {"[]99", false, ""},
      {"[ ]99", false, ""},
      {"[a]1[]2", false, "a:1-1"},
  };
  EndpointSetSerializerV1 serializer;
  for (const Case& c : cases) {
    EndpointSet set;
    set.addEndpointPort("stale", 1);
    EXPECT_EQ(serializer.deserialize(c.text, set), c.ok) << c.text;
    EXPECT_EQ(describe(set), c.set) << c.text;
  }
}

// Ports outside 1..65535 are errors: cutting them to 16 bits would open
// ports nobody listed (70000 would become 4464).
TEST(EndpointSetSerializerV1Test, RejectsPortsOutsideTheValidRange) {
  EndpointSetSerializerV1 serializer;
  const char* texts[] = {"[h]70000", "[h]0", "[h]22,65536", "[h]1-99999999999999999999", "0"};
  for (const char* text : texts) {
    EndpointSet set;
    EXPECT_FALSE(serializer.deserialize(text, set)) << text;
    EXPECT_FALSE(set.haveEndpointPort("h", 4464)) << text;
  }
  EndpointSet set;
  EXPECT_FALSE(serializer.deserialize("[h]22,70000", set));
  EXPECT_EQ(describe(set), "h:22-22");
}

TEST(EndpointSetSerializerV1Test, WritesAndReadsBack) {
  EndpointSet set;
  Endpoint a("10.0.0.5");
  a.addPortRange(PortRange(22, 22));
  a.addPortRange(PortRange(8000, 8010, "web"));
  set.addEndpoint(a);
  set.addEndpoint(Endpoint("empty"));  // passed over: no ranges
  std::string text;
  EndpointSetSerializerV1 serializer;
  EXPECT_TRUE(serializer.serialize(set, text));
  EXPECT_EQ(text, "[10.0.0.5]22,8000-8010");
  EndpointSet back;
  EXPECT_TRUE(serializer.deserialize(text, back));
  EXPECT_EQ(describe(back), "10.0.0.5:22-22,8000-8010");

  EXPECT_FALSE(serializer.serialize(EndpointSet(), text));
  EXPECT_TRUE(text.empty());
}

// A set holding an endpoint the text form cannot carry is not written at all:
// a text that left the endpoint out would be taken as the whole set.
TEST(EndpointSetSerializerV1Test, RefusesToWriteAnEndpointThatWouldNotReadBack) {
  struct Case {
    const char* address;
    std::uint16_t first;
  } cases[] = {{"", 99}, {"a]b", 22}, {"a b", 22}, {"a\tb", 22}, {" a", 22}, {"h", 0}};
  EndpointSetSerializerV1 serializer;
  for (const Case& c : cases) {
    EndpointSet set;
    Endpoint good("10.0.0.5");
    good.addPortRange(PortRange(22, 22));
    set.addEndpoint(good);
    Endpoint bad("x");
    bad.address = c.address;  // as a caller may set it, untrimmed
    bad.addPortRange(PortRange(c.first, 99));
    set.addEndpoint(bad);
    std::string text = "stale";
    EXPECT_FALSE(serializer.serialize(set, text)) << "[" << c.address << "]" << c.first;
    EXPECT_EQ(text, "");
  }
}
