// HTTP request and client against the recording peer: headers, bodies,
// cookies, redirects, certificates and proxies.
#include "relay/http_client.hpp"

#include <gtest/gtest.h>

#include <string>

#include "relay/http_request.hpp"
#include "relay_peer.hpp"

namespace {

using relaytest::NetEnv;
using relaytest::RelayPeer;

class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.Ok()); }
  int Get(KYHttpClient& client, const std::string& path, const std::string& method = "GET",
          const std::string& scheme = "http") {
    client.Navigate(scheme, "127.0.0.1", static_cast<short>(peer_.Port()), path, method, "", false, nullptr,
                    nullptr);
    return client.GetResponse().GetHTTPStatus();
  }
  NetEnv env_;
  RelayPeer peer_;
};

TEST_F(HttpClient, Basic) {
  peer_.Script(R"({"GET /a": [{"status": 200, "body": "hi"}]})");
  KYHttpClient client;
  EXPECT_EQ(Get(client, "/a"), 200);
  std::string err;
  client.GetResponse().GetErrorMsg(err);
  EXPECT_EQ(err, "");
}

}  // namespace
