// Posts of the file manager to the host application, called directly: the
// guest's rights, transfer log entries, user commands run as the guest's
// user, thread rights and power orders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/system/kyuser.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "filemanager/qfm_post.hpp"
#include "host/kyapphost.hpp"
#include "sessionserver/kyhandlersessionserver.hpp"
#include "sessionserver/kysessionsingleserver.hpp"

namespace {

namespace fs = std::filesystem;
using Config = KyXmlConfigZelvoHost;

// A host whose guest session and post user the test chooses; it records
// event-log entries and the messages it would show.
class PostHost : public KyAppHost {
 public:
  KySessionSingleServer* FindSessionForStation(const unsigned char*) override { return session; }
  bool MakePostUser(KySessionSingleServer*, KyUser& user) override {
    return !userName.empty() && user.CreateAsLoginName(userName.c_str());
  }
  int LogZelvoEvent(unsigned event, const char* text) override {
    logged.emplace_back(event, text != nullptr ? text : "");
    return 0;
  }
  int PostEvent(KyEvent* event) override {
    if (event->GetType() == 10102)
      shown.push_back(static_cast<const char*>(event->GetDataPointer()));
    delete event;
    return 0;
  }
  KySessionSingleServer* session = nullptr;
  std::string userName;
  std::vector<std::pair<unsigned, std::string>> logged;
  std::vector<std::string> shown;
};

class QfmPostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KyApp::ResetCloseOnceForTesting();
    host_ = std::make_unique<PostHost>();
    handler_ = std::make_unique<KyHandlerSessionServer>();
    session_ = std::make_unique<KySessionSingleServer>(handler_.get());
    host_->session = session_.get();
  }
  void TearDown() override {
    session_.reset();
    handler_.reset();
    host_.reset();
  }
  _QFM_POST Post(u16 code, const void* body = nullptr, size_t length = 0) {
    _QFM_POST post{};
    post.version = 0x100;
    post.code = code;
    if (body != nullptr) std::memcpy(post.data, body, length);
    return post;
  }
  _QFM_POST Command(const std::string& text) { return Post(15, text.c_str(), text.size() + 1); }
  static i16 Result(const _QFM_POST& post) {
    i16 r;
    std::memcpy(&r, post.data, 2);
    return r;
  }
  std::unique_ptr<PostHost> host_;
  std::unique_ptr<KyHandlerSessionServer> handler_;
  std::unique_ptr<KySessionSingleServer> session_;
};

TEST_F(QfmPostTest, RightsAreTheSessionsFeatureWords) {
  session_->SetFeatureFlags(0x11223344);
  session_->SetFeatureFlagsEx(0x55667788);
  _QFM_POST post = Post(2);
  EXPECT_EQ(host_->QfmServerPost(&post), 0u);
  u32 f, g;
  u64 one;
  std::memcpy(&f, post.data, 4);
  std::memcpy(&g, post.data + 4, 4);
  std::memcpy(&one, post.data + 8, 8);
  EXPECT_EQ(f, 0x11223344u);
  EXPECT_EQ(g, 0x55667788u);
  EXPECT_EQ(one, 1u);
}

TEST_F(QfmPostTest, TransfersAreLoggedWithUnixPaths) {
  struct Case {
    u32 kind;
    const char* path;
    unsigned event;
    const char* logged;
  } cases[] = {
      {96, "C:\\data\\a.txt", Config::logevt_recvfile, "/data/a.txt"},
      {95, "/home/a b.txt", Config::logevt_sendfile, "/home/a b.txt"},
      {95, "D:", Config::logevt_sendfile, ""},
  };
  for (const Case& c : cases) {
    u8 body[64] = {};
    std::memcpy(body, &c.kind, 4);
    std::strcpy(reinterpret_cast<char*>(body + 4), c.path);
    _QFM_POST post = Post(6, body, sizeof body);
    host_->logged.clear();
    EXPECT_EQ(host_->QfmServerPost(&post), 0u);
    ASSERT_EQ(host_->logged.size(), 1u) << c.path;
    EXPECT_EQ(host_->logged[0].first, c.event) << c.path;
    EXPECT_EQ(host_->logged[0].second, c.logged) << c.path;
  }
}

// Power orders are not carried out here, and are not reported as done.
TEST_F(QfmPostTest, PowerOrdersAnswerNotSupported) {
  for (u16 code : {7, 8, 9, 10, 22}) {
    _QFM_POST post = Post(code);
    EXPECT_EQ(host_->QfmServerPost(&post), KyAppHost::kQfmNotSupported) << code;
  }
}

// Thread rights: without the guest's session or user the answer is non-zero,
// so the file manager does no file work for it.
TEST_F(QfmPostTest, ThreadRightsNeedTheGuestsUser) {
  _QFM_POST post = Post(16);
  host_->session = nullptr;
  EXPECT_NE(host_->QfmServerPost(&post), 0u);
  host_->session = session_.get();
  host_->userName.clear();
  EXPECT_NE(host_->QfmServerPost(&post), 0u);
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  host_->userName = "nobody";
  unsigned answer = 1;
  uid_t during = 0;
  std::thread([&] {
    answer = host_->QfmServerPost(&post);
    during = geteuid();
  }).join();
  EXPECT_EQ(answer, 0u);
  EXPECT_NE(during, 0u);
  EXPECT_EQ(geteuid(), 0u);  // only the posting thread changed
}

TEST_F(QfmPostTest, CommandsAndRights) {
  struct Case {
    const char* text;
    unsigned rights;
    i16 result;
  } cases[] = {
      {"no equals sign", 0x70000, -1},
      {"GET_INVENTORY=1", 0x40000, -1},
      {"get_inventory=1", 0, -2},
      {"SHOWMSG=/nonexistent", 0, -2},
      {"FROBNICATE=1", 0x70000, -1},
  };
  for (const Case& c : cases) {
    session_->SetFeatureFlagsEx(c.rights);
    _QFM_POST post = Command(c.text);
    EXPECT_EQ(host_->QfmServerPost(&post), 0u);
    EXPECT_EQ(Result(post), c.result) << c.text;
  }
  EXPECT_TRUE(host_->shown.empty());
}

// The message file a guest names is opened with the guest's user: a file
// only root may read is refused, a readable one is shown (255 bytes at most).
TEST_F(QfmPostTest, ShowMessageOpensAsTheGuest) {
  if (geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  char pattern[] = "/tmp/qfm_post_test_XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  chmod(dir.c_str(), 0755);
  const std::string open = dir + "/open.txt", secret = dir + "/secret.txt";
  std::ofstream(open) << std::string(300, 'm');
  std::ofstream(secret) << "root only";
  chmod(open.c_str(), 0644);
  chmod(secret.c_str(), 0600);
  host_->userName = "nobody";
  session_->SetFeatureFlagsEx(0x10000);

  _QFM_POST refused = Command("SHOWMSG=" + secret);
  host_->QfmServerPost(&refused);
  EXPECT_EQ(Result(refused), -1);
  EXPECT_TRUE(host_->shown.empty());

  _QFM_POST shown = Command("showmsg=" + open);
  host_->QfmServerPost(&shown);
  EXPECT_EQ(Result(shown), 0);
  ASSERT_EQ(host_->shown.size(), 1u);
  EXPECT_EQ(host_->shown[0], std::string(255, 'm'));
  EXPECT_EQ(geteuid(), 0u);

  // No user for the guest: nothing is opened.
  host_->userName.clear();
  _QFM_POST noUser = Command("SHOWMSG=" + open);
  host_->QfmServerPost(&noUser);
  EXPECT_EQ(Result(noUser), -1);
  fs::remove_all(dir);
}

}  // namespace
