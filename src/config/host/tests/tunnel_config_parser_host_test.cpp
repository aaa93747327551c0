#include <string>

#include "config/host/tunnel_config_parser_host.hpp"
#include "host_test_support.hpp"

using namespace host_test;
using TunnelConfig::PortRange;
using TunnelConfig::TunnelConfigParserHost;

TEST(TunnelConfigParserHostTest, ReadsTheStructuredSection) {
  H config;
  LoadFixture(config, "tunnels_v2.xml");
  TunnelConfigParserHost parser(&config);
  ASSERT_TRUE(parser.parseConfiguration());
  EXPECT_FALSE(parser.scanTunneledPorts);

  // The older tunnel section is ignored while the structured one exists.
  EXPECT_EQ(parser.allowed.count("old"), 0u);
  ASSERT_EQ(parser.allowed.size(), 3u);
  const TunnelConfig::Endpoint& web = parser.allowed.at("10.0.0.5");
  ASSERT_EQ(web.ranges.size(), 2u);  // 0, 65535, 80x and "" are skipped
  EXPECT_EQ(web.ranges[0], PortRange(8000, 8080, "web"));
  EXPECT_EQ(web.ranges[1], PortRange(22, 22, ""));
  // Two endpoints of one (trimmed) address merge their touching ranges.
  const TunnelConfig::Endpoint& h = parser.allowed.at("h");
  ASSERT_EQ(h.ranges.size(), 1u);
  EXPECT_EQ(h.ranges[0], PortRange(80, 81));
  // A blank address means the local host.
  EXPECT_TRUE(parser.allowed.haveEndpointPort("127.0.0.1", 3389));
  EXPECT_TRUE(parser.allowed.haveEndpointPort("127.0.0.1", 5900));
  EXPECT_EQ(parser.allowed.count("nothing-valid"), 0u);

  EXPECT_TRUE(parser.blocked.haveEndpointPort("10.0.0.5", 8001));
  EXPECT_EQ(parser.blocked.size(), 1u);
}

TEST(TunnelConfigParserHostTest, DefaultAndMissingSections) {
  TunnelConfigParserHost none(nullptr);
  EXPECT_FALSE(none.parseConfiguration());

  H config;
  ASSERT_EQ(config.LoadDefault(), 0u);
  TunnelConfigParserHost parser(&config);
  EXPECT_TRUE(parser.parseConfiguration());
  EXPECT_TRUE(parser.allowed.empty());
  EXPECT_TRUE(parser.blocked.empty());
  EXPECT_TRUE(parser.scanTunneledPorts);

  // Without either section the sets are emptied and the flag kept.
  KyXmlTagInstance* hostComputer = config.GetHostComputerTag();
  hostComputer->RemoveChild(config.GetTunnelConfigurationV2());
  parser.allowed.addEndpointPort("stale", 1);
  parser.scanTunneledPorts = false;
  EXPECT_FALSE(parser.parseConfiguration());
  EXPECT_TRUE(parser.allowed.empty());
  EXPECT_FALSE(parser.scanTunneledPorts);
}
