// The Python relay web-service peer (relay_service_peer.py) for tests: a
// scripted reply per method and path, every request recorded. Also a private
// settings root (ZELVO_ROOT) with its own zelvo.ini.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "peers/proxies/proxy_peers.hpp"

namespace relaytest {

struct Recorded {
  std::string method, path, body;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent

  // The value of the header of exactly this name ("" when missing).
  std::string Header(const std::string& name) const {
    for (const auto& [n, v] : headers)
      if (n == name) return v;
    return {};
  }
  bool Has(const std::string& name) const {
    for (const auto& h : headers)
      if (h.first == name) return true;
    return false;
  }
};

class RelayPeer {
 public:
  // https: certificate and key files of the server.
  explicit RelayPeer(const std::string& cert = {}, const std::string& key = {}) {
    script_ = process_.Dir() + "/script.json";
    record_ = process_.Dir() + "/record.jsonl";
    Script("{}");
    std::vector<std::string> argv{"/usr/bin/python3", ZELVO_RELAY_PEER, script_, record_};
    if (!cert.empty()) {
      argv.push_back(cert);
      argv.push_back(key);
    }
    ok_ = process_.Start(argv, 0, true);
  }

  bool Ok() const { return ok_; }
  unsigned short Port() const { return process_.Port(); }
  std::wstring Url(const std::string& scheme, const std::string& host, const std::string& path) const {
    const std::string url = scheme + "://" + host + ":" + std::to_string(Port()) + path;
    return std::wstring(url.begin(), url.end());
  }

  // Replaces the replies (JSON, see the peer) and forgets the recorded requests.
  void Script(const std::string& json) {
    std::ofstream(script_) << json;
    std::ofstream(record_, std::ios::trunc);
  }

  std::vector<Recorded> Requests() const {
    std::vector<Recorded> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream text(line);
      boost::property_tree::ptree tree;
      boost::property_tree::read_json(text, tree);
      Recorded r;
      r.method = tree.get<std::string>("method");
      r.path = tree.get<std::string>("path");
      r.body = tree.get<std::string>("body");
      for (const auto& header : tree.get_child("headers")) {
        auto it = header.second.begin();
        const std::string name = it->second.data();
        ++it;
        r.headers.emplace_back(name, it->second.data());
      }
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  proxypeers::Proxy process_;
  std::string script_, record_;
  bool ok_ = false;
};

// A temporary ZELVO_ROOT with "/etc/zelvo.ini" holding the given text.
class SettingsRoot {
 public:
  explicit SettingsRoot(const std::string& ini = {}) {
    char tmpl[] = "/tmp/zelvo-relay-root-XXXXXX";
    dir_ = mkdtemp(tmpl);
    mkdir((dir_ + "/etc").c_str(), 0755);
    mkdir((dir_ + "/var").c_str(), 0755);
    mkdir((dir_ + "/var/log").c_str(), 0755);
    const char* old = getenv("ZELVO_ROOT");
    if (old != nullptr) old_ = std::make_unique<std::string>(old);
    setenv("ZELVO_ROOT", dir_.c_str(), 1);
    Ini(ini);
  }
  ~SettingsRoot() {
    if (old_)
      setenv("ZELVO_ROOT", old_->c_str(), 1);
    else
      unsetenv("ZELVO_ROOT");
    const std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  void Ini(const std::string& text) { std::ofstream(dir_ + "/etc/zelvo.ini") << text; }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<std::string> old_;
};

}  // namespace relaytest

#include "relay/http_client.hpp"
#include "relay/http_request.hpp"
#include "relay/proxy_support.hpp"

namespace relaytest {

// What every test that makes requests needs: its own settings root (also the
// HOME, without a browser profile), no http_proxy, a fresh proxy lookup, no
// CA bundle and no debug file.
class NetEnv {
 public:
  explicit NetEnv(const std::string& ini = {}) : root_(ini) {
    for (const char* name : {"HOME", "http_proxy", "ZELVOSERVICECLIENTLOG"}) {
      const char* v = getenv(name);
      saved_.push_back({name, v != nullptr, v != nullptr ? v : ""});
    }
    setenv("HOME", root_.Dir().c_str(), 1);
    unsetenv("http_proxy");
    unsetenv("ZELVOSERVICECLIENTLOG");
    Reset();
  }
  ~NetEnv() {
    for (const auto& s : saved_) {
      if (s.set)
        setenv(s.name.c_str(), s.value.c_str(), 1);
      else
        unsetenv(s.name.c_str());
    }
    Reset();
  }
  SettingsRoot& Root() { return root_; }
  static void Reset() {
    kyProxySupport::detail::ResetForTests();
    CKYHttpRequest::setCABundlePath("");
    ResetMessageLogForTests();
  }

 private:
  struct Saved {
    std::string name;
    bool set;
    std::string value;
  };
  SettingsRoot root_;
  std::vector<Saved> saved_;
};

}  // namespace relaytest
