// Proxy lookup: http_proxy, the first Firefox profile's manual proxy and its
// exclusion list, and the once-per-process result.
#include "relay/proxy_support.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using kyProxySupport::proxyforurl;
using namespace kyProxySupport::detail;

// prefs.js with a manual proxy and, when given, an exclusion list.
std::string Prefs(const std::string& list) {
  return "user_pref(\"network.proxy.type\", 1);\n"
         "user_pref(\"network.proxy.http\", \"proxy.lan\");\n"
         "user_pref(\"network.proxy.http_port\", 3128);\n" +
         (list.empty() ? std::string() : "user_pref(\"network.proxy.no_proxies_on\", \"" + list + "\");\n") +
         std::string(40, ' ');
}


// A temporary HOME with an optional Firefox profile; http_proxy unset.
class ProxyEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvo-proxy-home-XXXXXX";
    home_ = mkdtemp(tmpl);
    for (const char* name : {"HOME", "http_proxy"}) {
      const char* v = getenv(name);
      saved_.push_back({name, v != nullptr, v != nullptr ? v : ""});
    }
    setenv("HOME", home_.c_str(), 1);
    unsetenv("http_proxy");
    ResetForTests();
  }
  void TearDown() override {
    for (const auto& s : saved_) {
      if (s.set)
        setenv(s.name.c_str(), s.value.c_str(), 1);
      else
        unsetenv(s.name.c_str());
    }
    ResetForTests();
    const std::string cmd = "rm -rf '" + home_ + "'";
    if (std::system(cmd.c_str()) != 0) {
    }
  }
  // Writes profiles.ini and, under the profile path "p", prefs.js.
  void Profile(const std::string& ini, const std::string& prefs, const std::string& dir = "p") {
    const std::string ff = home_ + "/.mozilla/firefox/";
    const std::string cmd = "mkdir -p '" + ff + dir + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ofstream(ff + "profiles.ini") << ini;
    std::ofstream(ff + dir + "/prefs.js") << prefs;
  }
  struct Saved {
    std::string name;
    bool set;
    std::string value;
  };
  std::string home_;
  std::vector<Saved> saved_;
};

TEST_F(ProxyEnv, EnvironmentVariable) {
  struct Case {
    const char* value;
    const char* proxy;
    int port;
  } cases[] = {
      {"proxy.lan:3128", "proxy.lan", 3128},
      {"proxy.lan:", "proxy.lan", 80},
      {"proxy.lan", "proxy.lan", 80},
      {"http://proxy.lan", "http", 0},  // split at the scheme's colon, still a result
  };
  for (const auto& c : cases) {
    ResetForTests();
    setenv("http_proxy", c.value, 1);
    std::string proxy;
    int port = -5;
    EXPECT_TRUE(proxyforurl(2, "relay.example", proxy, port)) << c.value;
    EXPECT_EQ(proxy, c.proxy);
    EXPECT_EQ(port, c.port);
  }
}

TEST_F(ProxyEnv, FirstResultServesLaterCallersWithTheirOwnExclusions) {
  Profile("[General]\n[Profile0]\nName=default\nPath=p\n", Prefs(".internal, 10.0.0.0/8"));
  std::string proxy;
  int port = 0;
  // Kind 3 is never looked up and does not use up the lookup.
  EXPECT_FALSE(proxyforurl(3, "relay.example", proxy, port));
  ASSERT_TRUE(proxyforurl(2, "relay.example", proxy, port));
  EXPECT_EQ(proxy, "proxy.lan");
  EXPECT_EQ(port, 3128);
  // The sources are gone (a later edit is not seen) but the result stays.
  setenv("http_proxy", "other:1", 1);
  EXPECT_TRUE(proxyforurl(2, "cs.example:443", proxy, port));
  EXPECT_EQ(proxy, "proxy.lan");
  EXPECT_FALSE(proxyforurl(2, "cs.internal", proxy, port));
  EXPECT_EQ(proxy, "");
  EXPECT_EQ(port, 0);
  EXPECT_FALSE(proxyforurl(2, "10.1.2.3", proxy, port));
  EXPECT_TRUE(proxyforurl(2, "11.0.0.1", proxy, port));
  EXPECT_FALSE(proxyforurl(3, "relay.example", proxy, port));
}

TEST_F(ProxyEnv, ProfileScan) {
  const std::string ini = "[Profile0]\nName=default\nPath=p\n";
  struct Case {
    const char* what;
    std::string ini, prefs;
    const char* proxy;
  } cases[] = {
      {"no exclusion list: taken at the end", ini, Prefs(""), "proxy.lan"},
      {"target excluded by name", ini, Prefs("localhost, .example"), ""},
      {"type 0", ini,
       "user_pref(\"network.proxy.type\", 0);\nuser_pref(\"network.proxy.http\", \"h\");\n"
       "user_pref(\"network.proxy.http_port\", 8);" + std::string(40, ' '),
       ""},
      {"space before the comma", ini,
       "user_pref(\"network.proxy.type\" , 1);\nuser_pref(\"network.proxy.http\", \"h\");\n"
       "user_pref(\"network.proxy.http_port\", 8);" + std::string(40, ' '),
       ""},
      {"port 0", ini,
       "user_pref(\"network.proxy.type\", 1);\nuser_pref(\"network.proxy.http\", \"h\");\n"
       "user_pref(\"network.proxy.http_port\", 0);" + std::string(40, ' '),
       ""},
      {"Path in a later section", "[Profile0]\nName=x\n[Profile1]\nPath = p\n", Prefs(""), "proxy.lan"},
      {"no [Profile0]", "[Profile1]\nPath=p\n", Prefs(""), ""},
      {"overlong lines passed over", "[Profile0]\n" + std::string(5000, 'x') + "Path=q\nPath=p\n", Prefs(""),
       "proxy.lan"},
  };
  for (const auto& c : cases) {
    ResetForTests();
    Profile(c.ini, c.prefs);
    std::string proxy;
    int port = 0;
    EXPECT_EQ(proxyforurl(2, "relay.example", proxy, port), *c.proxy != 0) << c.what;
    EXPECT_EQ(proxy, c.proxy) << c.what;
  }
}

TEST_F(ProxyEnv, EmptyEnvironmentHostFallsBackToProfile) {
  setenv("http_proxy", ":8080", 1);
  Profile("[Profile0]\nPath=p\n", Prefs(""));
  std::string proxy;
  int port = 0;
  EXPECT_TRUE(proxyforurl(2, "relay.example", proxy, port));
  EXPECT_EQ(proxy, "proxy.lan");
  EXPECT_EQ(port, 3128);
}

TEST(ProxyParts, Isip) {
  struct Case {
    const char* text;
    bool ok;
    int prefix;
  } cases[] = {{"10.0.0.1", true, -1},   {"192.168.0.0/16", true, 16}, {"0.1.2.3", false, -1},
               {"10.0.0.1/0", false, 0}, {"10.0.0.1/33", false, 33},   {"10.0.0", false, -1},
               {"10.0.0.1 ", false, -1}, {"256.0.0.1", false, -1},     {"010.000.0.01", true, -1},
               {"1.2.3.4/", false, 0},   {"1.2.3.99999999999999", false, -1}};
  for (const auto& c : cases) {
    uint32_t address = 0;
    int prefix = 7;
    EXPECT_EQ(isip(c.text, address, prefix), c.ok) << c.text;
    EXPECT_EQ(prefix, c.prefix) << c.text;
  }
  uint32_t address = 0;
  int prefix = 0;
  ASSERT_TRUE(isip("1.2.3.4", address, prefix));
  EXPECT_EQ(address, 0x04030201u);
}

TEST(ProxyParts, ExclusionList) {
  const std::string list = "localhost, 127.0.0.1, 10.0.0.0/8";
  struct Case {
    std::string list, target;
    bool excluded;
  } cases[] = {
      {list, "10.1.2.3", true},
      {list, "10.1.2.3:443", false},
      {list, "11.0.0.1", false},
      {list, "127.0.0.1", true},
      {list, "localhost", false},  // a name entry needs its leading dot
      {".example", "a.example", true},
      {".example", ".example", true},
      {".example", "example", false},
      {".Example", "a.example", false},
      {"a ,.example", "x.example", true},
      {"192.168.1.0/23", "192.168.0.200", true},
      {"192.168.1.0/24", "192.168.0.200", false},
      {",,", "x", false},
      {"." + std::string(600, 'a'), std::string(600, 'a'), false},  // overlong entry passed over
      {"." + std::string(600, 'a') + ",.b", "x.b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Excluded(c.list, c.target), c.excluded) << c.list << " / " << c.target;
}

TEST(ProxyParts, ProfilePathAndPrefsEdges) {
  std::string path;
  std::istringstream ini("[Profile0]\nPathX=a\n  Path \t= \tdir one/\n");
  EXPECT_TRUE(ReadProfilePath(ini, path));
  EXPECT_EQ(path, "dir one/");

  // Reads stop at the end of the data; a truncated value never reads past it.
  const std::string cut = std::string(40, ' ') + "user_pref(\"network.proxy.http\", \"abc";
  EXPECT_EQ(ScanPrefs(cut, "").proxy, "");
  // A host of more than 256 characters is cut.
  const std::string longHost = "user_pref(\"network.proxy.type\", 1);user_pref(\"network.proxy.http\", \"" +
                               std::string(300, 'h') + "\");user_pref(\"network.proxy.http_port\", 1);" +
                               std::string(40, ' ');
  EXPECT_EQ(ScanPrefs(longHost, "").proxy, std::string(256, 'h'));
  // Unknown preferences are passed over; the digits give the port.
  const std::string other = "user_pref(\"network.proxy.share_proxy_settings\", true);" + Prefs("");
  const PrefsResult r = ScanPrefs(other, "");
  EXPECT_EQ(r.proxy, "proxy.lan");
  EXPECT_EQ(r.port, 3128);
}

}  // namespace
