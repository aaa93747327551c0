#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/util/random.hpp"
#include "base/util/uri.hpp"

namespace {

TEST(ParseUri, SplitsOnlyThePartsTheUriHolds) {
  const struct {
    const char* uri;
    const char *protocol, *host, *port, *path;
  } cases[] = {
      {"proto://server:8443/a/b", "proto", "server", "8443", "a/b"},
      {"server", "<p>", "server", "<o>", "<a>"},
      {"host:80", "<p>", "host", "80", "<a>"},
      {"scheme://host/", "scheme", "host", "<o>", ""},
      {"https://relay.example.com/api/v1?x=1", "https", "relay.example.com", "<o>", "api/v1?x=1"},
      {"h/a:b", "<p>", "h/a", "b", "a:b"},  // a colon behind the slash still splits the host
      {"://x", "", "x", "<o>", "<a>"},
      {"", "<p>", "", "<o>", "<a>"},
  };
  for (const auto& c : cases) {
    std::string protocol = "<p>", host = "<h>", port = "<o>", path = "<a>";
    EXPECT_TRUE(parse_uri(c.uri, protocol, host, port, path));
    EXPECT_EQ(protocol, c.protocol) << c.uri;
    EXPECT_EQ(host, c.host) << c.uri;
    EXPECT_EQ(port, c.port) << c.uri;
    EXPECT_EQ(path, c.path) << c.uri;
  }
  EXPECT_EQ(PROTOCOL_SEPARATOR, "://");
}

TEST(Random, DrawsOverTheWholeRangeWithSystemSeeds) {
  Random a, b;
  std::vector<int> first, second;
  for (int i = 0; i < 64; ++i) {
    first.push_back(a.random_number());
    second.push_back(b.random_number());
  }
  // Objects made in the same second no longer share a sequence.
  EXPECT_NE(first, second);
  bool negative = false, positive = false;
  for (int v : first) (v < 0 ? negative : positive) = true;
  EXPECT_TRUE(negative && positive);
}

TEST(Random, SharedGeneratorIsSafeFromSeveralThreads) {
  std::vector<std::thread> threads;
  std::vector<std::set<int>> seen(4);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&seen, t] {
      for (int i = 0; i < 2000; ++i) seen[t].insert(get_random());
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int> all;
  for (const auto& s : seen) all.insert(s.begin(), s.end());
  EXPECT_GT(all.size(), 7990u) << "draws repeat: the shared engine is not advanced correctly";
}

}  // namespace
