// The service's start-up and its remote procedure without a running
// transport: every listen is refused at once.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "filemanager/qfm_module.hpp"
#include "filemanager/qfm_service.hpp"

namespace {

u32 NoPost(_QFM_POST*) { return 0; }

// A remote-procedure request of `function` from station 10.0.0.7.
std::vector<u8> Request(u8 function, u8 encrypt, size_t length = 61) {
  std::vector<u8> p(length, 0);
  p[3] = static_cast<u8>(length - 26);
  p[18] = 9;
  const u8 station[6] = {10, 0, 0, 7, 0x19, 0x66};
  std::memcpy(p.data() + 20, station, 6);
  p[26] = QFM_RPC_ID;
  p[27] = function;
  if (length > 33) p[31] = 1, p[32] = 1, p[33] = encrypt;
  return p;
}

u8 Handle(std::vector<u8>* packet) {
  DCB d{};
  d.DCbBuffer = packet->data();
  d.DCbBufLen = static_cast<u16>(packet->size());
  FileTransPostHandler(&d);
  return d.DCbBufLen == 0 ? 0 : 1;
}

TEST(QfmService, StartProbeAndRefusedListens) {
  QfmInitRecord bad{};
  bad.version = 0x200;
  EXPECT_EQ(QfmInit(&bad), 1);
  EXPECT_EQ(bad.version, 0x100);
  QfmInitRecord init{};
  init.version = 0x100;
  init.post = NoPost;
  init.mask = 0x1F;
  ASSERT_EQ(QfmInit(&init), 0);
  ASSERT_EQ(QfmInit(&init), 0);  // once per process; later calls take the record only
  // A probe is answered with 0x200 at 31 and makes no session.
  std::vector<u8> probe = Request(QFM_RPC_PROBE, 0);
  ASSERT_EQ(Handle(&probe), 1);
  EXPECT_EQ(probe[31] | (probe[32] << 8), 0x200);
  // Too short to hold the crypt block, another function: no answer.
  std::vector<u8> shortOne = Request(QFM_RPC_OPEN, 1, 40), other = Request(12, 1);
  EXPECT_EQ(Handle(&shortOne), 0);
  EXPECT_EQ(Handle(&other), 0);
  // Each open request's listen is refused: its pending count goes again,
  // so a third request is not taken for one too many.
  for (int i = 0; i < 3; ++i) {
    std::vector<u8> open = Request(QFM_RPC_OPEN, 1);
    EXPECT_EQ(Handle(&open), 0) << i;
    for (size_t e = 0; e < QFM_LISTEN_ENTRIES; ++e) EXPECT_EQ(gQfm.listenNet[e], 0) << e;
  }
}

}  // namespace

namespace {

TEST(QfmService, OptionDefaultsByGroup) {
  QfmOptions o;
  std::memset(&o, 0xEE, sizeof o);
  OptionsDefault(&o, 4440);
  EXPECT_EQ(o.group4440d, 4);
  EXPECT_EQ(o.group4440a[3], 2);
  EXPECT_EQ(o.group4410a[0], 0xEE);  // other groups keep their values
  EXPECT_EQ(static_cast<int>(o.group4465a), 0xEEEE);
  QfmOptions before = o;
  OptionsDefault(&o, 9999);
  EXPECT_EQ(std::memcmp(&o, &before, sizeof o), 0);
  DCB* server = gQfm.serverBlock;  // the load-time set-up forgets it
  InitQfm(nullptr);
  EXPECT_EQ(gQfm.serverBlock, nullptr);
  gQfm.serverBlock = server;
  EXPECT_EQ(Options.group4440d, 4);
  EXPECT_STREQ(Options.logName, "QFM.LOG");
  EXPECT_EQ(static_cast<int>(Options.sizes[3]), 800);
  EXPECT_EQ(Options.browseEndSuppress, 0);
}

}  // namespace
