// The file-manager service between two processes with their own transport
// and encryption layer, joined by a TCP line on 127.0.0.1: a host running
// the service with a test post entry, and a test file-manager client.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "station_harness.hpp"

namespace {

// The guest form of a host path.
std::string GuestPath(const std::string& host) {
  std::string guest = "C:" + host;
  for (char& c : guest)
    if (c == '/') c = '\\';
  return guest;
}

// A temporary folder that everyone may change, removed with its contents.
struct OpenFolder {
  explicit OpenFolder(const char* prefix) {
    std::string t = std::string("/tmp/") + prefix + "XXXXXX";
    path = mkdtemp(t.data()) ? t : "";
    chmod(path.c_str(), 0777);
  }
  ~OpenFolder() { std::system(("rm -rf " + path).c_str()); }
  std::string Make(const std::string& rel) const {
    const std::string p = path + "/" + rel;
    mkdir(p.c_str(), 0777);
    chmod(p.c_str(), 0777);
    return p;
  }
  std::string Touch(const std::string& rel) const {
    const std::string p = path + "/" + rel;
    if (FILE* f = std::fopen(p.c_str(), "w")) std::fclose(f);
    chmod(p.c_str(), 0666);
    return p;
  }
  std::string path;
};

class FileManagerStations : public qfmtest::StationPair {
 protected:
  void Tick(int n, int total) {
    host_->Send("TICK " + std::to_string(n));
    ASSERT_TRUE(host_->Wait("TICKED " + std::to_string(total) + "\n"));
  }
};

TEST_F(FileManagerStations, ProbeOpenAndSessionStartWithRights) {
  ASSERT_NO_FATAL_FAILURE(Start({"--rights", "0x300", "0x30800", "1"}));
  Client("PROBE", "PROBE 0 1 512\n");
  Client("OPEN 0 1", "STREAMS 0 1\n");
  // The session's thread asked for the peer's user: none is logged in, so
  // the session gets no rights and lists or creates nothing.
  Client("INIT 0 1", "RECORD 0 #1 1 kind=1 flag=0 rights=0x1401 r2=0x0 r3=0x0 ext=3\n");
  ASSERT_TRUE(client_->Wait("RECORD 0 #2 4\n"));
  EXPECT_TRUE(host_->Wait("POST 16 1\n")) << host_->Output();
  Client("STAMP 0 77", "RECORD 0 #3 16 77\n");
  Client("DIRLIST 0 C:\\", "RECORD 0 #5 3 14 0\n");
  Client("MKDIR 0 C:\\tmp\\qfm_never_made", "RECORD 0 #7 22\n");
  EXPECT_NE(access("/tmp/qfm_never_made", F_OK), 0);
  char dir[] = "/tmp/qfmkeepXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  Client("DELETE 0 0x11003 " + GuestPath(dir) + "\\*.*", "RECORD 0 #9 23 30000 15 0 \n");
  EXPECT_EQ(access(dir, F_OK), 0);
  rmdir(dir);
}

// With the user's rights a session lists folders, entry by entry, and makes
// folders; a repeated session start keeps its kind.
TEST_F(FileManagerStations, BrowsingWithTheUsersRights) {
  if (geteuid() != 0) GTEST_SKIP() << "switching a thread's identity needs root";
  char dir[] = "/tmp/qfmbrowseXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  chmod(dir, 0777);
  const std::string root = dir;
  mkdir((root + "/sub").c_str(), 0777);
  std::string guest = "C:" + root + "\\";
  for (char& c : guest)
    if (c == '/') c = '\\';
  ASSERT_NO_FATAL_FAILURE(Start({"--user"}));
  Client("OPEN 0 1", "STREAMS 0 1\n");
  Client("INIT 0 1", "RECORD 0 #1 1 kind=1 flag=0 rights=0x1701 r2=0x800 r3=0x1 ext=3\n");
  Client("DIRLIST 0 " + guest, "RECORD 0 #5 18\n");
  EXPECT_NE(client_->Output().find(" 18 sub\n"), std::string::npos) << client_->Output();
  EXPECT_NE(client_->Output().find(" 18 ..\n"), std::string::npos) << client_->Output();
  Client("MKDIR 0 " + guest + "made", "RECORD 0 #7 22\n");
  struct stat st;
  EXPECT_EQ(stat((root + "/made").c_str(), &st), 0);
  Client("INIT 0 2", "RECORD 0 #9 3 17 0\n");
  std::system(("rm -rf " + root).c_str());
}

// A tree delete as the session's user: browse and delete entries reach the
// host's log; a link to a folder outside the tree is removed, not entered.
TEST_F(FileManagerStations, DeleteTreeAsTheUser) {
  if (geteuid() != 0) GTEST_SKIP() << "switching a thread's identity needs root";
  OpenFolder root("qfmdelst"), outside("qfmdelout");
  outside.Touch("keep");
  root.Make("t");
  root.Make("t/sub");
  root.Touch("t/sub/f");
  ASSERT_EQ(symlink(outside.path.c_str(), (root.path + "/t/link").c_str()), 0);
  const std::string guest = GuestPath(root.path) + "\\";
  ASSERT_NO_FATAL_FAILURE(Start({"--user"}));
  Client("OPEN 0 1", "STREAMS 0 1\n");
  Client("INIT 0 1", "RECORD 0 #1 1 kind=1 flag=0 rights=0x1701 r2=0x800 r3=0x1 ext=3\n");
  client_->Send("DIRLIST 0 " + guest);
  ASSERT_TRUE(host_->Wait("LOG &Browse : " + guest + "*.*\n")) << host_->Output();
  ASSERT_TRUE(client_->Wait(" 18 t\n")) << client_->Output();
  // Start, tree, no folder question, files confirmed.
  Client("DELETE 0 0x11003 t\\*.*", " 23 10000 0 0 \n");
  EXPECT_TRUE(host_->Wait("LOG Deleted : " + guest + "t\\sub\\f\n")) << host_->Output();
  EXPECT_TRUE(host_->Wait("LOG Deleted : " + guest + "t\\\n")) << host_->Output();
  EXPECT_NE(access((root.path + "/t").c_str(), F_OK), 0);
  EXPECT_EQ(access((outside.path + "/keep").c_str(), F_OK), 0);
  // A folder question is answered by the guest's next request.
  root.Make("q");
  root.Touch("q/x");
  Client("DELETE 0 0x10003 q\\*.*", " 23 20000 33 0 " + guest + "q\\\n");
  Client("DELETE 0 0x20", " 23 10008 0 0 \n");
  EXPECT_EQ(access((root.path + "/q/x").c_str(), F_OK), 0);
}

// A session that ends in the middle of a listing is cleaned up: its
// station is let go, and the service takes new sessions.
TEST_F(FileManagerStations, SessionEndingDuringAListing) {
  if (geteuid() != 0) GTEST_SKIP() << "switching a thread's identity needs root";
  OpenFolder dir("qfmlong");
  for (int i = 0; i < 2000; ++i) dir.Touch("f" + std::to_string(i));
  ASSERT_NO_FATAL_FAILURE(Start({"--user"}));
  Client("OPEN 0 1", "STREAMS 0 1\n");
  Client("INIT 0 1", "RECORD 0 #2 4\n");
  ASSERT_TRUE(host_->Wait("CONNECTION 1\n"));
  Client("FILELIST 0 " + GuestPath(dir.path) + "\\", "RECORD 0 #3 19 f");
  Client("HANGUP2 0", "HUNG 0\n");
  EXPECT_TRUE(host_->Wait("CONNECTION 0\n")) << host_->Output();
  Client("OPEN 1 1", "STREAMS 1 1\n");
  Client("INIT 1 1", "RECORD 1 #2 4\n");
}

TEST_F(FileManagerStations, ThreadRightsPostFindsTheLoggedInUser) {
  if (geteuid() != 0) GTEST_SKIP() << "switching a thread's identity needs root";
  ASSERT_NO_FATAL_FAILURE(Start({"--user"}));
  Client("OPEN 0 1", "STREAMS 0 1\n");
  Client("INIT 0 2", "RECORD 0 #1 1 kind=2 flag=1 rights=0x1701 r2=0x800 r3=0x1 ext=3\n");
  EXPECT_TRUE(host_->Wait("POST 16 0\n")) << host_->Output();
}

TEST_F(FileManagerStations, UnencryptedOpenFollowsTheHostsSetting) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  // Without the encryption bit the open request gets no answer.
  Client("OPEN 0 0", "ANNOUNCE 0 21\n");
  EXPECT_EQ(client_->Output().find("STREAMS 0"), std::string::npos);
  Client("OPEN 1 1", "STREAMS 1 1\n");
  Client("INIT 1 1", "RECORD 1 #2 4\n");
}

TEST_F(FileManagerStations, UnencryptedOpenWhereTheHostAllowsIt) {
  ASSERT_NO_FATAL_FAILURE(Start({"--plain"}));
  Client("OPEN 0 0", "STREAMS 0 0\n");
  Client("INIT 0 1", "RECORD 0 #2 4\n");
}

TEST_F(FileManagerStations, TwoPendingListensPerStation) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  Client("ANNOUNCE 1 1", "ANNOUNCE 1 0\n");
  Client("ANNOUNCE 2 1", "ANNOUNCE 2 0\n");
  Client("ANNOUNCE 3 1", "ANNOUNCE 3 21\n");
  // One listen completes: the next request is answered again.
  Client("CALL 1", "STREAMS 1 1\n");
  Client("ANNOUNCE 4 1", "ANNOUNCE 4 0\n");
}

// One empty record per 540 idle ticks; a record sent in between re-arms the
// count, so a session that keeps talking gets none.
TEST_F(FileManagerStations, KeepAliveAfterIdleTicksOnly) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  Client("OPEN 0 1", "STREAMS 0 1\n");
  Client("INIT 0 1", "RECORD 0 #2 4\n");
  Tick(539, 539);
  Client("STAMP 0 1", "RECORD 0 #3 16 1\n");
  ASSERT_TRUE(client_->Wait("RECORD 0 #4 4\n"));
  Tick(539, 1078);
  Client("STAMP 0 2", "RECORD 0 #5 16 2\n");
  ASSERT_TRUE(client_->Wait("RECORD 0 #6 4\n"));
  Tick(540, 1618);
  ASSERT_TRUE(client_->Wait("RECORD 0 #7 4\n"));
  Tick(540, 2158);
  ASSERT_TRUE(client_->Wait("RECORD 0 #8 4\n"));
  Client("STAMP 0 3", "RECORD 0 #9 16 3\n");
}

TEST_F(FileManagerStations, TwoHangupsInARowFreeTheSessionOnce) {
  ASSERT_NO_FATAL_FAILURE(Start({}));
  Client("OPEN 0 1", "STREAMS 0 1\n");
  Client("INIT 0 1", "RECORD 0 #2 4\n");
  Client("HANGUP2 0", "HUNG 0\n");
  // Both sides go on: a new session opens and starts.
  Client("OPEN 1 1", "STREAMS 1 1\n");
  Client("INIT 1 1", "RECORD 1 #2 4\n");
}

}  // namespace
