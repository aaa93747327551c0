#include "config/kyxml/kynamespace.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(KyNamespaceTest, SetAndGet) {
  KyNamespace map;
  unsigned short id = 77;
  EXPECT_FALSE(map.Get("", id));
  EXPECT_FALSE(map.Get("tcp", id));
  EXPECT_FALSE(map.Get(nullptr, id));

  map.Set("tcp", 17);
  struct Case {
    const char* name;
    bool found;
    unsigned short id;
  } cases[] = {{"tcp", true, 17}, {"tc", false, 0}, {"tcpx", false, 0},
               {"TCP", false, 0}, {"", false, 0},   {"t", false, 0}};
  for (const Case& c : cases) {
    id = 77;
    EXPECT_EQ(map.Get(c.name, id), c.found) << c.name;
    EXPECT_EQ(id, c.found ? c.id : 77) << c.name;  // a failed Get leaves the id alone
  }
}

TEST(KyNamespaceTest, NodesWidenAndKeepTheirSubtrees) {
  KyNamespace map;
  map.Set("b", 2);
  map.Set("bz", 20);
  map.Set("a", 1);            // widens the first node downwards
  map.Set("c", 3);            // and upwards
  map.Set("\xE9t\xE9", 400);  // bytes above 127
  map.Set("", 9);
  map.Set(nullptr, 5);  // no change
  unsigned short id = 0;
  const std::pair<const char*, unsigned short> expected[] = {
      {"a", 1}, {"b", 2}, {"bz", 20}, {"c", 3}, {"\xE9t\xE9", 400}, {"", 9}};
  for (const auto& e : expected) {
    ASSERT_TRUE(map.Get(e.first, id)) << e.first;
    EXPECT_EQ(id, e.second) << e.first;
  }
  map.Set("b", 22);  // the later id wins
  ASSERT_TRUE(map.Get("b", id));
  EXPECT_EQ(id, 22);
  map.Set("bz", 0xFFFF);  // removes the value, keeps the map usable
  EXPECT_FALSE(map.Get("bz", id));
  EXPECT_TRUE(map.Get("b", id));
}

TEST(KyNamespaceTest, ManyNames) {
  KyNamespace map;
  for (unsigned i = 0; i < 2000; ++i) map.Set(("name" + std::to_string(i)).c_str(), i);
  for (unsigned i = 0; i < 2000; ++i) {
    unsigned short id = 0;
    ASSERT_TRUE(map.Get(("name" + std::to_string(i)).c_str(), id));
    EXPECT_EQ(id, i);
  }
}

}  // namespace
