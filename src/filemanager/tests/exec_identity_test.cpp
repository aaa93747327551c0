// The execution thread of a session asks the host for the identity of the
// user of the peer station's remote-control session. The host's post entry
// switches the calling thread (groups, group id, user id) and answers 0; it
// answers non-zero when it knows no such session, and the thread then runs
// without a user's rights (state 3).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filemanager/qfm_commobj.hpp"
#include "filemanager/qfm_module.hpp"
#include "platform/identity/identity.hpp"

namespace {

using namespace std::chrono_literals;

constexpr u32 kUid = 65534, kGid = 65534;
const std::vector<u32> kGroups = {4242, 4343, 65534};
const u8 kLoggedIn[6] = {127, 0, 0, 1, 0x19, 0x66};

// The host's post entry: a remote-control session is logged in on the
// station kLoggedIn only.
u32 HostEntry(_QFM_POST* post) {
  if (post->code != QFM_POST_THREADRIGHTS) return 0;
  if (std::memcmp(post->peer.KtlStation, kLoggedIn, 6) != 0) return 1;
  auto& id = platform::identity::Identity();
  if (!id.SetSupplementaryGroups(kGroups) || !id.SetEffectiveGid(kGid) || !id.SetEffectiveUid(kUid))
    return 2;
  return 0;
}

// Uid, Gid and Groups lines of the calling thread.
std::string ThreadIdentity() {
  std::ifstream in("/proc/thread-self/status");
  std::string line, out;
  while (std::getline(in, line))
    if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0)
      out += line + "\n";
  return out;
}

struct Passes {
  std::mutex m;
  std::vector<std::string> seen;
  std::atomic<int> count{0};
};
void Record(void* argument) {
  auto* p = static_cast<Passes*>(argument);
  {
    std::lock_guard<std::mutex> g(p->m);
    p->seen.push_back(ThreadIdentity());
  }
  p->count.fetch_add(1);
}

bool WaitFor(const std::atomic<int>& n, int value) {
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (n.load() < value) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class QfmExecIdentity : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "switching a thread's identity needs root";
    saved_ = gQfm.init;
    std::memset(&gQfm.init, 0, sizeof gQfm.init);
    gQfm.init.post = HostEntry;
    gQfm.init.mask = 0x1F;
    gQfm.lostStatus = 0;
  }
  void TearDown() override {
    if (geteuid() == 0) gQfm.init = saved_;
  }
  QfmInitRecord saved_;
};

TEST_F(QfmExecIdentity, ThreadRunsAsTheLoggedInUserOnEveryPass) {
  const std::string engine = ThreadIdentity();
  Passes passes;
  KtlAddr peer{9, 0, {}};
  std::memcpy(peer.KtlStation, kLoggedIn, 6);
  QfmExecObj* exec = ExecObjInit(Record, &passes, &peer);
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ(exec->state.load(), 1);
  for (int i = 1; i <= 3; ++i) {
    ExecObjPost(exec);
    ASSERT_TRUE(WaitFor(passes.count, i));
  }
  ExecObjHangup(exec);
  std::ostringstream user;
  user << "Uid:\t0\t" << kUid << "\t0\t" << kUid << "\n"
       << "Gid:\t0\t" << kGid << "\t0\t" << kGid << "\n"
       << "Groups:\t4242 4343 65534 \n";
  std::lock_guard<std::mutex> g(passes.m);
  ASSERT_EQ(passes.seen.size(), 3u);
  for (const std::string& s : passes.seen) EXPECT_EQ(s, user.str());
  // Other threads keep the engine's identity.
  EXPECT_EQ(ThreadIdentity(), engine);
}

TEST_F(QfmExecIdentity, WithoutALoggedInSessionTheThreadHasNoUser) {
  const std::string engine = ThreadIdentity();
  Passes passes;
  KtlAddr stranger{9, 0, {10, 0, 0, 9, 0, 1}};
  QfmExecObj* exec = ExecObjInit(Record, &passes, &stranger);
  ASSERT_NE(exec, nullptr);
  EXPECT_EQ(exec->state.load(), 3);
  ExecObjPost(exec);
  ASSERT_TRUE(WaitFor(passes.count, 1));
  ExecObjHangup(exec);
  std::lock_guard<std::mutex> g(passes.m);
  EXPECT_EQ(passes.seen[0], engine);
}

// A session's thread made by a thread that works as a guest's user (the
// host's own file manager called from a copy session) starts as the
// process: it takes its own peer's user, and without one it keeps none of
// its maker's.
TEST_F(QfmExecIdentity, ThreadMadeByAGuestsThreadStartsAsTheProcess) {
  const std::string engine = ThreadIdentity();
  Passes logged, stranger;
  KtlAddr peer{9, 0, {}};
  std::memcpy(peer.KtlStation, kLoggedIn, 6);
  const KtlAddr other{9, 0, {10, 0, 0, 9, 0, 1}};
  QfmExecObj* a = nullptr;
  QfmExecObj* b = nullptr;
  bool switched = false;
  std::thread maker([&] {
    auto& id = platform::identity::Identity();
    switched = id.SetSupplementaryGroups({4444}) && id.SetEffectiveGid(1234) && id.SetEffectiveUid(1234);
    a = ExecObjInit(Record, &logged, &peer);
    b = ExecObjInit(Record, &stranger, &other);
  });
  maker.join();
  ASSERT_TRUE(switched);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->state.load(), 1);
  EXPECT_EQ(b->state.load(), 3);
  ExecObjPost(a);
  ExecObjPost(b);
  ASSERT_TRUE(WaitFor(logged.count, 1));
  ASSERT_TRUE(WaitFor(stranger.count, 1));
  ExecObjHangup(a);
  ExecObjHangup(b);
  std::ostringstream user;
  user << "Uid:\t0\t" << kUid << "\t0\t" << kUid << "\n"
       << "Gid:\t0\t" << kGid << "\t0\t" << kGid << "\n"
       << "Groups:\t4242 4343 65534 \n";
  EXPECT_EQ(logged.seen[0], user.str());
  EXPECT_EQ(stranger.seen[0], engine);
}

}  // namespace
