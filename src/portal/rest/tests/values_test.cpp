// Settings, error categories and classifiers, reply helpers and log printers.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <sstream>

#include <boost/asio/error.hpp>
#include <boost/property_tree/ptree.hpp>

#include <curl/curl.h>

#include "portal/rest/errors.hpp"
#include "portal/rest/rest_client.hpp"
#include "portal/rest/rest_utils.hpp"

namespace values_test {

using boost::system::error_code;
using portal::RestClient;

TEST(RestClientConfigTest, DefaultsAndIndependentCopies) {
  portal::RestClientConfig config;
  EXPECT_EQ(config.login_path, "/auth/v1/login");
  EXPECT_EQ(config.web_header_prefix, "Zelvo ");
  EXPECT_EQ(config.device_cm_endpoint.substr(0, 8), "https://");
  EXPECT_EQ(config.request_expiry_ms, 10000);
  EXPECT_EQ(config.cloud_info_lifetime_s, 3600);
  EXPECT_EQ(config.max_concurrent_requests, 500u);
  EXPECT_TRUE(config.pipelining);
  EXPECT_EQ(config.max_pipeline_length, 32);
  EXPECT_EQ(config.max_connects, 1024);
  EXPECT_EQ(config.max_host_connections, 8);
  EXPECT_EQ(config.max_total_connections, 1024);
  EXPECT_TRUE(config.api_key.empty() && config.ca_path.empty());
  EXPECT_TRUE(config.ssl_cert_verify_callback.empty());

  config.ssl_cert_verify_callback = [](boost::asio::ssl::verify_context&, const std::string&) {
    return 1;
  };
  portal::RestClientConfig copy(config);
  copy.login_path = "/other";
  EXPECT_EQ(config.login_path, "/auth/v1/login");
  EXPECT_FALSE(copy.ssl_cert_verify_callback.empty());
}

error_code Server(int value) { return {value, portal::server_error_category::instance(value, "x")}; }
error_code Curl(int value) { return {value, portal::curl_error_category::instance()}; }
error_code Multi(int value) { return {value, portal::curl_multi_error_category::instance()}; }
error_code Http(int value) { return {value, portal::http_error_category::instance()}; }
error_code Rest(int value) { return {value, portal::rest_client_error_category::instance()}; }

// Each code against every classifier: the names of those that answer true.
TEST(ClassifierTest, Table) {
  using Classifier = bool (*)(const error_code&);
  const std::pair<const char*, Classifier> classifiers[] = {
      {"portal", &RestClient::is_portal_error},
      {"connection", &RestClient::is_connection_error},
      {"handler", &RestClient::is_portal_handler_error},
      {"authentication", &RestClient::is_authentication_error},
      {"ssl", &RestClient::is_ssl_error},
      {"account", &RestClient::is_portal_account_error},
      {"enrollment_key", &RestClient::is_enrollment_key_error},
      {"recoverable", &RestClient::is_recoverable_error},
      {"not_found", &RestClient::is_device_not_found_error},
      {"not_enrolled", &RestClient::is_device_not_enrolled_error},
      {"pending", &RestClient::is_device_pending_error},
      {"conflict", &RestClient::is_device_conflict_error},
      {"conflict_in_threshold", &RestClient::is_device_conflict_in_threshold_error},
      {"hid_uuid", &RestClient::is_device_hid_uuid_inconsistency},
      {"logging_disabled", &RestClient::is_logging_disabled},
      {"date_expired", &RestClient::is_signature_date_expired},
      {"hash_invalid", &RestClient::is_signature_hash_invalid},
      {"conflict_not_found", &RestClient::is_device_conflict_not_found},
  };
  const std::pair<error_code, std::string> cases[] = {
      {Server(4800), "portal connection handler "},
      {Http(401), "authentication "},
      {Http(403), "connection "},
      {Http(500), "connection "},
      {Curl(60), "ssl "},
      {Curl(51), "ssl "},
      {Curl(52), "connection "},
      {Curl(28), "connection "},
      {Curl(7), "connection "},
      {Multi(8), "connection "},
      {Server(4108), "portal recoverable pending "},
      {Server(4302), "portal enrollment_key "},
      {Server(4301), "portal enrollment_key recoverable "},
      {Server(4216), "portal enrollment_key "},
      {Server(400), "portal recoverable "},
      {Server(15004), "portal recoverable "},
      {Server(1205), "portal account "},
      {Server(4002), "portal not_found "},
      {Server(4605), "portal not_enrolled "},
      {Server(4601), "portal recoverable conflict "},
      {Server(4604), "portal recoverable conflict_in_threshold "},
      {Server(4603), "portal hid_uuid "},
      {Server(1200), "portal logging_disabled "},
      {Server(4702), "portal date_expired "},
      {Server(4701), "portal hash_invalid "},
      {Server(4405), "portal conflict_not_found "},
      {Server(4000), "portal "},
      {Rest(2), "connection "},
      {error_code(boost::asio::error::operation_aborted, boost::system::system_category()),
       "connection "},
  };
  for (const auto& c : cases) {
    std::string answered;
    for (const auto& classifier : classifiers)
      if (classifier.second(c.first)) answered += std::string(classifier.first) + " ";
    EXPECT_EQ(answered, c.second) << c.first.category().name() << " " << c.first.value();
  }
}

TEST(ErrorCategoryTest, Messages) {
  EXPECT_EQ(Http(404).message(), "HTTP - 404");
  EXPECT_EQ(Rest(2).message(), "Rest Client - 2 - Failed to parse http json response");
  EXPECT_EQ(Rest(1).message(), "Rest Client - 1 - Failed to init connection");
  EXPECT_EQ(Rest(7).message(), "Rest Client - 7 - Unknown error");
  EXPECT_EQ(Curl(28).message(), std::string("Libcurl - 28 - ") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
  EXPECT_EQ(Multi(1).message(), std::string("Libcurl Multi - 1 - ") + curl_multi_strerror(CURLM_BAD_HANDLE));
  EXPECT_EQ(error_code(5, portal::server_error_category::instance(-77, "")).message(),
            "Zelvo Server - 5 - Unknown");

  // The text is looked up when the message is made.
  const error_code early(4003, portal::server_error_category::instance(4003, "A"));
  portal::server_error_category::instance(4003, "B");
  EXPECT_EQ(early.message(), "Zelvo Server - 4003 - B");
  // Stored texts are bounded.
  portal::server_error_category::instance(4004, std::string(10000, 'z'));
  EXPECT_EQ(error_code(4004, portal::server_error_category::instance(4004, std::string(10000, 'z')))
                .message()
                .size(),
            std::string("Zelvo Server - 4004 - ").size() +
                portal::server_error_category::MAX_TEXT_LENGTH);
}

// The portal channel records texts on its own thread while the REST client
// reads and records them on another.
TEST(ErrorCategoryTest, ServerTextsFromTwoThreads) {
  // Texts of changing length, so that a text is reallocated while the other
  // thread copies it.
  auto work = [](int shift) {
    for (int i = 0; i < 4000; ++i) {
      const auto& category = portal::server_error_category::instance(
          9000 + i % 8, std::string(static_cast<std::size_t>((i * 37 + shift) % 200), 't'));
      EXPECT_FALSE(category.message(9000 + (i + 3) % 8).empty());
    }
  };
  std::thread other(work, 11);
  work(0);
  other.join();
}

TEST(RestUtilsTest, Cookies) {
  struct Case {
    std::string line;
    bool result;
    std::string value;
    long expires;
  } cases[] = {
      {"localhost\tFALSE\t/\tTRUE\t0\tSESSIONID\tabc", true, "abc", 0},
      {"localhost\tFALSE\t/\tTRUE\t+1700000000\tSESSIONID\tabc", true, "abc", 1700000000},
      {"localhost\tFALSE\t/\tTRUE\tsoon\tSESSIONID\tabc", false, "abc", -5},
      {"localhost\tFALSE\t/\tTRUE\t0\tSESSIONID\ta b", false, "", -5},      // 8 fields
      {"localhost\tFALSE\t/\tTRUE\t0\tsessionid\tabc", false, "", -5},     // name with case
      {"localhost\tFALSE\t/\tTRUE\t\t0\tSESSIONID", false, "", -5},         // empty field counts
  };
  for (const Case& c : cases) {
    std::string value;
    long expires = -5;
    EXPECT_EQ(portal::parse_cookie(c.line, value, expires), c.result) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
    EXPECT_EQ(expires, c.expires) << c.line;
  }
}

TEST(RestUtilsTest, DateHeaders) {
  struct Case {
    std::string line;
    bool result;
    long time;
  } cases[] = {
      {"Date: Tue, 15 Nov 1994 08:12:31 GMT\r\n", true, 784887151},
      {"date: Tue, 15 Nov 1994 08:12:31 GMT\r\n", false, -1},
      {"Date Tue, 15 Nov 1994 08:12:31 GMT\r\n", false, -1},
      {"Date: no date here\r\n", false, -1},
      {"Expires: Tue, 15 Nov 1994 08:12:31 GMT\r\n", false, -1},
  };
  for (const Case& c : cases) {
    long time = -1;
    EXPECT_EQ(portal::parse_http_date_header(c.line, time), c.result) << c.line;
    EXPECT_EQ(time, c.time) << c.line;
  }
}

// Proxy addresses in log lines never show a user name or password.
TEST(RestUtilsTest, ProxyAddressesForLogLines) {
  struct Case {
    std::string address, logged;
  } cases[] = {
      {"http://user:secret@proxy.example:3128", "http://***@proxy.example:3128"},
      {"user:secret@proxy.example:3128", "***@proxy.example:3128"},
      {"socks5h://only-user@10.0.0.1:1080/", "socks5h://***@10.0.0.1:1080/"},
      {"http://us@r:p@ss@proxy:8080", "http://***@proxy:8080"},
      {"http://proxy.example:3128", "http://proxy.example:3128"},
      {"http://proxy.example:3128/path@x", "http://proxy.example:3128/path@x"},
      {"proxy.example", "proxy.example"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(portal::proxy_for_log(c.address), c.logged) << c.address;
}

TEST(RestUtilsTest, Json) {
  boost::property_tree::ptree tree;
  tree.put("a", 1);
  EXPECT_EQ(portal::write_ptree(tree), "{\"a\":\"1\"}");
  boost::property_tree::ptree list;
  for (const char* item : {"x", "y"}) list.push_back({"", boost::property_tree::ptree(item)});
  tree.add_child("l", list);
  EXPECT_EQ(portal::write_ptree(tree), "{\"a\":\"1\",\"l\":[\"x\",\"y\"]}");

  std::istringstream good("{\"a\": {\"b\": 7}}");
  EXPECT_EQ(portal::read_json_stream(good).get<int>("a.b"), 7);
  for (const char* text : {"{\"a\": {\"b\": 7}", "", "[1,", "{}"}) {
    std::istringstream in(text);
    EXPECT_TRUE(portal::read_json_stream(in).empty()) << text;
  }
}

TEST(PrinterTest, ListsAndRecords) {
  auto print = [](auto&& value) {
    std::ostringstream out;
    out << value;
    return out.str();
  };
  EXPECT_EQ(print(std::vector<std::string>{"a", "b"}), "[a, b, ]");
  EXPECT_EQ(print(std::vector<std::string>{}), "[]");
  using Device = std::pair<std::string, std::vector<std::pair<std::string, std::string>>>;
  EXPECT_EQ(print(std::vector<Device>{{"mac1", {{"k", "v"}}}, {"mac2", {}}}), "[mac1, mac2, ]");

  RestClient::RegisteredDevice ok{{}, "uuid-1", "mac1"};
  RestClient::RegisteredDevice failed{Http(409), "uuid-2", "mac2"};
  EXPECT_EQ(print(ok), "mac1: uuid-1");
  EXPECT_EQ(print(std::vector<RestClient::RegisteredDevice>{ok, failed}),
            "[mac1: uuid-1, mac2: HTTP - 409, ]");

  RestClient::Permissions permissions;
  permissions["chat"] = {"Allow", "ignored"};
  permissions["files"] = {"Deny", "E17"};
  EXPECT_EQ(print(permissions), "chat Allow \nfiles Deny E17\n");
  EXPECT_EQ(print(RestClient::Permissions()), "");

  RestClient::CloudInfo info;
  info.web_header_prefix = "Zelvo ";
  info.device_cm_endpoint = "https://d/cm";
  const std::string text = print(info);
  EXPECT_EQ(text.substr(0, 21), " CMs: []\n CSs: []\n NA");
  EXPECT_NE(text.find("\n   web-header-prefix: \"Zelvo \", \n"), std::string::npos);
  EXPECT_NE(text.find("\n   web-renew: \n   device-get-public-ip: \n"), std::string::npos);
  EXPECT_NE(text.find("\n   device-cm: https://d/cm\n }\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22);
}

// What the printers show came from the portal: a line feed or a quote in it
// is escaped, so a printed record keeps its own lines and quoted fields.
TEST(PrinterTest, PortalTextsAreEscaped) {
  auto print = [](auto&& value) {
    std::ostringstream out;
    out << value;
    return out.str();
  };
  const std::string forged = "x\n[fake] \"q\"", escaped = R"(x\n[fake] \"q\")";
  EXPECT_EQ(print(std::vector<std::string>{forged}), "[" + escaped + ", ]");
  EXPECT_EQ(print(RestClient::RegisteredDevice{{}, forged, forged}), escaped + ": " + escaped);
  RestClient::Permissions permissions;
  permissions[forged] = {forged, forged};
  EXPECT_EQ(print(permissions), escaped + " " + escaped + " " + escaped + "\n");
  RestClient::CloudInfo info;
  info.web_header_prefix = forged;
  info.device_cm_endpoint = forged;
  info.cm_servers = {forged};
  const std::string text = print(info);
  EXPECT_NE(text.find("\n   web-header-prefix: \"" + escaped + "\", \n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\n   device-cm: " + escaped + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find(" CMs: [" + escaped + ", ]\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 22);
}

TEST(CloudInfoTest, ValidityAndClearLeaveGuestTexts) {
  using Info = RestClient::CloudInfo;
  const std::vector<std::string Info::*> texts = {
      &Info::web_authenticate, &Info::web_authorize, &Info::web_header_prefix,
      &Info::web_logout, &Info::web_renew, &Info::device_get_public_ip,
      &Info::device_enroll_with_hid, &Info::device_re_enroll, &Info::device_access,
      &Info::device_get_time, &Info::device_validate_enrollment_key, &Info::device_upgrade,
      &Info::device_renew, &Info::device_logout, &Info::device_logging_endpoint,
      &Info::device_cm_endpoint};
  const std::vector<RestClient::ServerList Info::*> lists = {
      &Info::cm_servers, &Info::cs_servers, &Info::nas_servers, &Info::autz_servers};
  Info info;
  for (auto list : lists) (info.*list).push_back("s");
  for (auto text : texts) info.*text = "t";
  EXPECT_TRUE(info.valid());  // the guest texts are empty
  for (auto text : texts) {
    Info copy = info;
    copy.*text = "";
    EXPECT_FALSE(copy.valid());
  }
  for (auto list : lists) {
    Info copy = info;
    (copy.*list).clear();
    EXPECT_FALSE(copy.valid());
  }

  info.guest_cm_endpoint = "g1";
  info.guest_switch_account = "g2";
  info.guest_get_current_user = "g3";
  Info copy = info;
  EXPECT_EQ(copy.guest_get_current_user, "g3");
  copy.clear();
  EXPECT_FALSE(copy.valid());
  for (auto list : lists) EXPECT_TRUE((copy.*list).empty());
  for (auto text : texts) EXPECT_TRUE((copy.*text).empty());
  EXPECT_EQ(copy.guest_cm_endpoint + copy.guest_switch_account + copy.guest_get_current_user,
            "g1g2g3");
}

}  // namespace values_test
