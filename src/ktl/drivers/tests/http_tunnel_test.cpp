// Level-2 records through the HTTP tunnel between two transport stacks:
// directly and through proxies (real squid and tinyproxy, and a Python fake
// proxy for the answers real proxies do not give).
#include <gtest/gtest.h>

#include "ktl/drivers/ktl_http.hpp"
#include "ktl/drivers/tests/http_roads.hpp"

using namespace drvtest;

namespace {

const std::vector<size_t> kSizes = {1, 700, 20000, 65000};

class HttpTunnel : public ::testing::Test {
 protected:
  void SetUp() override { KtlRegisterStandardDrivers(); }
  TestRoot root;
};

TEST_F(HttpTunnel, DirectRoadCarriesRecordsBothWays) {
  TunnelPair pair;
  ASSERT_TRUE(pair.StartServer());
  pair.StartClient(0);
  ASSERT_TRUE(pair.Client().WaitStatus(K0ST_SESSION, 20000));
  KtlHttpInfo info = KtlHttpGetInfo(pair.Client().Cb());
  EXPECT_EQ(info.peerVersion, 1309u);
  EXPECT_NE(info.clientId, 0u);
  ASSERT_EQ(pair.Connect(), "");
  EXPECT_EQ(pair.Exchange(kSizes), "");
  KtlHttpInfo server = KtlHttpGetInfo(pair.Server().Cb());
  EXPECT_EQ(server.activeRecords, 1);
  EXPECT_EQ(server.clientId, info.clientId);
}

}  // namespace
