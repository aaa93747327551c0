// The Python portal fake (tests/data/portal_fake.py) with its certificates,
// made by the openssl tool into a temporary directory, and a probe request
// that records what the engine hands to its completion.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <boost/asio/io_service.hpp>

#include "child_process.hpp"
#include "portal/rest/errors.hpp"
#include "portal/rest/rest_client.hpp"
#include "portal/rest/rest_client_connection.hpp"
#include "portal/rest/rest_client_internal.hpp"

namespace resttest {

inline const std::string kData = PORTAL_REST_TEST_DATA;

class PortalFake {
 public:
  PortalFake() {
    char tmpl[] = "/tmp/zelvo-portal-fake-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    testpeers::ChildProcess certs({"/bin/sh", kData + "/make_certs.sh", dir_});
    if (certs.Wait() != 0) return;
    child_ = std::make_unique<testpeers::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", kData + "/portal_fake.py", dir_});
    if (!child_->WaitForOutput("\n")) return;
    std::istringstream line(child_->output());
    std::string word;
    line >> word;
    while (line >> word) {
      const auto eq = word.find('=');
      if (eq != std::string::npos) ports_[word.substr(0, eq)] = std::stoi(word.substr(eq + 1));
    }
  }
  ~PortalFake() {
    child_.reset();
    if (!dir_.empty()) {
      testpeers::ChildProcess rm({"/bin/rm", "-rf", dir_});
      rm.Wait();
    }
  }

  bool Ok() const { return ports_.size() == 5; }
  std::string CaFile() const { return dir_ + "/ca.pem"; }
  const std::string& Dir() const { return dir_; }
  int Port(const std::string& server) const { return ports_.at(server); }
  // "https://localhost:<port of the server with that certificate><path>".
  std::string Url(const std::string& server, const std::string& path) const {
    return "https://localhost:" + std::to_string(ports_.at(server)) + path;
  }

 private:
  std::string dir_;
  std::unique_ptr<testpeers::ChildProcess> child_;
  std::map<std::string, int> ports_;
};

// What one request's completion saw.
struct Outcome {
  int completions = 0;
  boost::system::error_code error;
  std::string body;
  std::deque<std::string> cookies;
  long server_date = 0;
  bool invalid_certificate = false;
  bool ssl_warning = false;
  int retry_after = -1;
  std::string retry_meta;
};

// A GET that records its outcome; on a transport or HTTP error it reads the
// portal's error document, on success it applies the certificate mark, as the
// portal's requests do.
class Probe : public portal::ConnInfo {
 public:
  Probe(boost::weak_ptr<portal::RestClient::Internal> engine, Outcome* outcome,
        std::function<void()> after = {})
      : ConnInfo(std::move(engine), portal::RestClient::Internal::generate_unique_id()),
        outcome_(outcome),
        after_(std::move(after)) {}
  std::string name() const override { return "Probe"; }
  void completion_notify(const boost::system::error_code& error) override {
    boost::system::error_code code = error;
    if (code)
      parse_error_response(code);
    else
      mark_invalid_certificate(code);
    ++outcome_->completions;
    outcome_->error = code;
    outcome_->body = response().str();
    outcome_->cookies = cookies();
    outcome_->server_date = server_date();
    outcome_->invalid_certificate = invalid_certificate();
    outcome_->ssl_warning = ssl_warning(code);
    outcome_->retry_after = retry_after();
    outcome_->retry_meta = retry_meta();
    completion_notify(code, outcome_->body);
    if (after_) after_();
  }
  using ConnInfo::completion_notify;
  // Drops the way back from the handle to this record.
  void forget_private() { curl_easy_setopt(handle(), CURLOPT_PRIVATE, nullptr); }

 private:
  Outcome* outcome_;
  std::function<void()> after_;
};

// Runs the io_service on the calling thread until `done` holds or a minute
// has passed.
inline bool RunUntil(boost::asio::io_service& io, const std::function<bool()>& done,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.restart();
    if (io.run_for(std::chrono::milliseconds(20)) == 0) usleep(1000);
  }
  return true;
}

// One fake for the whole test program.
inline PortalFake& Fake() {
  static PortalFake fake;
  return fake;
}

// A client on its own io_service that trusts the fake's CA; its engine is
// gone when a test ends.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Fake().Ok());
    config.ca_path = Fake().CaFile();
    // Long enough that no request expires on a loaded machine unless a test
    // asks for expiry.
    config.request_expiry_ms = 120000;
  }
  void TearDown() override {
    boost::weak_ptr<portal::RestClient::Internal> engine;
    if (client) engine = client->engine();
    client.reset();
    // The engine goes once its posted cancel and waits have run.
    EXPECT_TRUE(RunUntil(io, [&] { return engine.expired(); }));
  }
  portal::RestClient& Client() {
    if (!client) client = std::make_unique<portal::RestClient>(io, config);
    return *client;
  }

  boost::asio::io_service io;
  portal::RestClientConfig config;
  std::unique_ptr<portal::RestClient> client;
};

}  // namespace resttest
