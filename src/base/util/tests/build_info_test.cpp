#include "base/util/build_info.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

TEST(BuildInfo, JoinsRevisionVersionAndRelease) {
  const std::string rev = git_revision();
  EXPECT_TRUE(std::regex_match(rev, std::regex("[0-9a-f]{40}"))) << rev;
  EXPECT_EQ(std::string(git_revision_short()), rev.substr(0, 9));
  EXPECT_STREQ(git_branch(), "HEAD");
  EXPECT_EQ(std::string(build_info()), rev + "-13.09-2026.166");
}
