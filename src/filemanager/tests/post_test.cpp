// Posts to the host application against a recording post entry.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "filemanager/qfm_module.hpp"
#include "filemanager/qfm_post.hpp"

namespace {

std::vector<_QFM_POST> gPosts;
u32 gAnswer = 0;
// What the entry writes into the first data words, when set.
std::vector<u32> gWords;

u32 Recorder(_QFM_POST* post) {
  for (size_t i = 0; i < gWords.size(); ++i) std::memcpy(post->data + 4 * i, &gWords[i], 4);
  gPosts.push_back(*post);
  return gAnswer;
}

class QfmPosts : public ::testing::Test {
 protected:
  void SetUp() override {
    gPosts.clear();
    gWords.clear();
    gAnswer = 0;
    saved_ = gQfm.init;
    std::memset(&gQfm.init, 0, sizeof gQfm.init);
    gQfm.init.post = Recorder;
    gQfm.init.context = 0x1122334455667788ull;
    gQfm.init.mask = 0x1F;
    gQfm.lostStatus = 0;
    peer_ = KtlAddr{11, 7, {1, 2, 3, 4, 5, 6}};
  }
  void TearDown() override {
    gQfm.init = saved_;
    gQfm.lostStatus = 0;
  }
  QfmInitRecord saved_;
  KtlAddr peer_;
};

TEST_F(QfmPosts, MaskSelectsTheOptionalPosts) {
  struct {
    const char* sender;
    std::function<void()> send;
    u16 code;  // 0: nothing posted with mask 0x1F
  } senders[] = {
      {"call", [] { EXPECT_EQ(PostUserCall("x", 1, 2), 1u); }, QFM_POST_CALL},
      {"log", [this] { u32 v = 5; PostUserLog("t", &v, &peer_); }, QFM_POST_LOG},
      {"script", [] { u8 b[312] = {}; EXPECT_EQ(PostUserScript(b), 1u); }, QFM_POST_SCRIPT},
      {"transport log", [this] { PostUserKtlLog(1, 0, 0, "t", &peer_); }, QFM_POST_KTLLOG},
      {"school log", [this] { PostUserLogSchool(2, "t", 5, 3, &peer_); }, 0},
      {"execute", [this] { PostUserExecute("t", 1, 2, &peer_); }, QFM_POST_EXECUTE},
      {"thread rights", [this] { PostUserThreadRights(&peer_); }, QFM_POST_THREADRIGHTS},
  };
  for (auto& s : senders) {
    SCOPED_TRACE(s.sender);
    gPosts.clear();
    s.send();
    if (s.code == 0) {
      EXPECT_TRUE(gPosts.empty());
      continue;
    }
    ASSERT_EQ(gPosts.size(), 1u);
    EXPECT_EQ(gPosts[0].code, s.code);
    EXPECT_EQ(gPosts[0].version, 0x100);
    EXPECT_EQ(gPosts[0].context, 0x1122334455667788ull);
  }
  // The thread-rights post names the peer whose user the thread wants.
  gPosts.clear();
  PostUserThreadRights(&peer_);
  ASSERT_EQ(gPosts.size(), 1u);
  EXPECT_EQ(std::memcmp(&gPosts[0].peer, &peer_, 8), 0);

  EXPECT_EQ(QfmSetCallBackMask(0), 0x1Fu);
  gPosts.clear();
  u8 block[312] = {};
  EXPECT_EQ(PostUserCall("x", 1, 2), 0u);
  EXPECT_EQ(PostUserScript(block), 0u);
  u32 v = 9;
  PostUserLog("t", &v, &peer_);
  EXPECT_EQ(v, 0u);
  EXPECT_TRUE(gPosts.empty());
}

TEST_F(QfmPosts, RightsAnswerAndDefaults) {
  gWords = {0x300, 0x30800, 1, 0};
  u32 r[4];
  PostUserRights(r, &peer_);
  EXPECT_EQ(r[0], 0x300u);
  EXPECT_EQ(r[1], 0x30800u);
  EXPECT_EQ(r[2], 1u);
  gQfm.init.post = nullptr;
  PostUserRights(r, &peer_);
  EXPECT_EQ(std::vector<u32>(r, r + 4), (std::vector<u32>{0x300, 0x800, 0, 0}));
  // Without an entry no thread gets a user.
  EXPECT_NE(PostUserThreadRights(&peer_), 0u);
}

TEST_F(QfmPosts, ThreadRightsFollowTheHostsAnswer) {
  struct {
    u32 answer;
    std::vector<u32> words;
    bool granted;
  } cases[] = {{0, {0}, true}, {1, {0}, false}, {0, {5}, false}};
  for (auto& c : cases) {
    gAnswer = c.answer;
    gWords = c.words;
    gQfm.lostStatus = 0;
    EXPECT_EQ(PostUserThreadRights(&peer_) == 0, c.granted) << c.answer;
  }
  // While the session counts as lost the post is dropped: no grant.
  gAnswer = 0;
  gWords = {0};
  gQfm.lostStatus = 7;
  gPosts.clear();
  EXPECT_NE(PostUserThreadRights(&peer_), 0u);
  EXPECT_TRUE(gPosts.empty());
}

TEST_F(QfmPosts, LostSessionDropsPostsUntilARightsPost) {
  gAnswer = 0x44;
  PostUserExecute("t", 1, 2, &peer_);
  EXPECT_EQ(gQfm.lostStatus.load(), 0x44u);
  gAnswer = 0;
  gPosts.clear();
  PostUserExecute("t", 1, 2, &peer_);
  EXPECT_TRUE(gPosts.empty());
  u32 r[4];
  PostUserRights(r, &peer_);
  PostUserExecute("t", 1, 2, &peer_);
  EXPECT_EQ(gPosts.size(), 2u);
}

TEST_F(QfmPosts, TextsStayInTheirFields) {
  const std::string longText(2000, 'L');
  u32 v = 1;
  PostUserLog(longText.c_str(), &v, &peer_);
  PostUserKtlLog(1, 5, 6, longText.c_str(), &peer_);
  PostUserExecute(longText.c_str(), 1, 2, &peer_);
  PostUserInventory(longText.c_str(), longText.c_str(), longText.c_str(), longText.c_str());
  EXPECT_EQ(PostUserBrowseEnd(0, longText.c_str(), longText.c_str()), 0x4C4C4C4Cu);
  ASSERT_EQ(gPosts.size(), 5u);
  struct {
    size_t at, width;
  } fields[] = {{8, 572}, {4, 261}, {16, 261}, {522, 33}, {0, 256}};
  for (size_t i = 0; i < 5; ++i) {
    const u8* d = gPosts[i].data;
    EXPECT_EQ(strnlen(reinterpret_cast<const char*>(d + fields[i].at), fields[i].width),
              fields[i].width - 1)
        << i;
    EXPECT_EQ(d[fields[i].at + fields[i].width - 1], 0) << i;
  }
  // The browse end's second text starts right after the first field.
  EXPECT_EQ(gPosts[4].data[256], 'L');
  // Inventory with an empty third text: the first goes to text A, C to E stay empty.
  gPosts.clear();
  PostUserInventory("first", "second", "", "fourth");
  EXPECT_STREQ(reinterpret_cast<const char*>(gPosts[0].data), "first");
  EXPECT_STREQ(reinterpret_cast<const char*>(gPosts[0].data + 261), "fourth");
  EXPECT_EQ(gPosts[0].data[522], 0);
  // The transport-log text of an error.
  gPosts.clear();
  PostUserKtlLog(0, 80, 2, "Copy", &peer_);
  u32 kind;
  std::memcpy(&kind, gPosts[0].data, 4);
  EXPECT_EQ(kind, 0x61u);
  EXPECT_STREQ(reinterpret_cast<const char*>(gPosts[0].data + 4),
               "Error : Copy. Error code : 80, Extended error code : 2");
}

TEST_F(QfmPosts, ProfileListDefaults) {
  u8 list[QFM_POST_DATA];
  ASSERT_EQ(PostUserGetProfiles(list), 1u);
  const std::vector<std::pair<std::string, u8>> expected = {
      {"NetBios", 1}, {"IPX", 2},     {"Uart", 3}, {"Capi", 4}, {"Capi 1", 6}, {"APPC", 5},
      {"TApi", 7},    {"memory", 8}, {"UDP", 9},  {"COM", 10}, {"TCP", 11},   {"irda", 12}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_STREQ(reinterpret_cast<const char*>(list + 32 * i), expected[i].first.c_str());
    EXPECT_EQ(list[32 * i + 31], expected[i].second);
  }
  EXPECT_EQ(list[32 * expected.size()], 0);
  EXPECT_EQ(PostUserMaintPassword(0x0000000500000007ull), 7u);
}

}  // namespace
