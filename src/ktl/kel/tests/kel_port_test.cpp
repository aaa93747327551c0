// Crypt information of level-2 ports and the crypt status of ports and keys.
#include <gtest/gtest.h>

#include <cstring>

#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_port.hpp"

namespace {

DCB Block(u8 cmd, const void* data = nullptr, u16 length = 0) {
  DCB d;
  memset(&d, 0, sizeof(d));
  d.DCbCmd = cmd;
  d.DCbBuffer = const_cast<void*>(data);
  d.DCbBufLen = length;
  return d;
}

std::vector<u8> Record(u16 level) {
  std::vector<u8> r(35, 0x33);
  KelPutU16(r.data() + 1, level);
  return r;
}

std::vector<u8> Announcement(u32 handle) {
  static const u8 magic[20] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                               0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
  std::vector<u8> a(32, 0);
  a[6] = a[7] = 0xFF;
  KelPutU32(a.data() + 8, handle);
  memcpy(a.data() + 12, magic, 20);
  return a;
}

TEST(KelPort, UnnamedCallAnnouncesKeysAfterTheStartRecords) {
  u8 info[64] = {};
  DCB call = Block(0x90);
  call.DCbRemoteName.KtlNameBytes[0] = 0x20;  // not a station name
  KEL2KTL2InfoCmd(info, &call);
  EXPECT_EQ(info[0], 0xF9);
  const auto mine = Record(6), theirs = Record(7);
  DCB send = Block(0x94, mine.data(), 35);
  EXPECT_EQ(KEL2KTL2InfoData(info, &send), 0);
  EXPECT_EQ(info[0], 0xF5);
  u8 label[64];
  ASSERT_TRUE(KEL2KTL2GetPurpose(info, label));
  EXPECT_EQ(memcmp(label, "KTL3DISPKTL3DISPKTL3DISPKTL3", 28), 0);
  EXPECT_EQ(label[28], 0);
  EXPECT_EQ(memcmp(label + 29, mine.data(), 35), 0);
  DCB recv = Block(0x95, theirs.data(), 35);
  EXPECT_EQ(KEL2KTL2InfoData(info, &recv), 0);
  EXPECT_EQ(info[0], 0xED);
  const auto other = Record(1);
  DCB bad = Block(0x94, other.data(), 32);
  EXPECT_EQ(KEL2KTL2InfoData(info, &bad), 96);  // not an announcement
  const auto ours = Announcement(0x12345678), peers = Announcement(0xABCD0100);
  DCB a1 = Block(0x94, ours.data(), 32);
  EXPECT_EQ(KEL2KTL2InfoData(info, &a1), 0);
  EXPECT_EQ(info[0], 0xE9);
  DCB a2 = Block(0x95, peers.data(), 32);
  EXPECT_EQ(KEL2KTL2InfoData(info, &a2), 0);
  EXPECT_EQ(info[0], 0x11);
  u8 status[128];
  EXPECT_EQ(KEL2KTL2GetStatus(info, status, 128), 255);
  EXPECT_EQ(KelGetU32(status + 80), 0xABCD0100u);
  EXPECT_EQ(status[71], 1);
  EXPECT_EQ(KEL2KTL2GetStatus(info, status, 127), 1);
  for (int i = 0; i < 127; ++i) ASSERT_EQ(status[i], 0);
}

TEST(KelPort, ShortFirstRecordTurnsEncryptionOff) {
  u8 info[64] = {};
  DCB call = Block(0x90);
  KEL2KTL2InfoCmd(info, &call);
  const auto r = Record(6);
  DCB send = Block(0x94, r.data(), 34);
  EXPECT_EQ(KEL2KTL2InfoData(info, &send), 0);
  EXPECT_EQ(info[0], 0x0D);
  u8 status[128];
  EXPECT_EQ(KEL2KTL2GetStatus(info, status, 128), 0);
}

TEST(KelPort, HashModeGivesBothSidesTheSameValue) {
  u8 caller[64] = {}, listener[64] = {};
  DCB call = Block(0x90), listen = Block(0x91);
  KEL2KTL2InfoCmd(caller, &call);
  KEL2KTL2InfoCmd(listener, &listen);
  const auto r1 = Record(2), r2 = Record(3);
  const std::vector<u8> d1(500, 1), d2(700, 2);
  DCB s1 = Block(0x94, r1.data(), 35), g1 = Block(0x95, r1.data(), 35);
  DCB s2 = Block(0x94, r2.data(), 35), g2 = Block(0x95, r2.data(), 35);
  EXPECT_EQ(KEL2KTL2InfoData(caller, &s1), 0);
  EXPECT_EQ(KEL2KTL2InfoData(listener, &g1), 0);
  EXPECT_EQ(KEL2KTL2InfoData(listener, &s2), 0);
  EXPECT_EQ(KEL2KTL2InfoData(caller, &g2), 0);
  EXPECT_EQ(caller[0], 0xF1);
  EXPECT_EQ(listener[0], 0xF0);
  DCB cs = Block(0x94, d1.data(), 500), lr = Block(0x95, d1.data(), 500);
  DCB ls = Block(0x94, d2.data(), 700), cr = Block(0x95, d2.data(), 700);
  EXPECT_EQ(KEL2KTL2InfoData(caller, &cs), 0);
  EXPECT_EQ(KEL2KTL2InfoData(caller, &cr), 0);
  EXPECT_EQ(KEL2KTL2InfoData(listener, &ls), 0);
  EXPECT_EQ(KEL2KTL2InfoData(listener, &lr), 0);
  EXPECT_EQ(caller[0], 0x05);
  EXPECT_EQ(listener[0], 0x04);
  EXPECT_EQ(memcmp(caller + 1, listener + 1, 63), 0);
  // A port released in the middle of hashing frees its buffer.
  u8 half[64] = {};
  KEL2KTL2InfoCmd(half, &call);
  EXPECT_EQ(KEL2KTL2InfoData(half, &s1), 0);
  EXPECT_EQ(KEL2KTL2InfoData(half, &g2), 0);
  KEL2KTL2PortInfoFree(half);
}

TEST(KelPort, SessionCheckValueOnlyForRecentPeers) {
  KelLayer* layer = KelLayerNew();
  auto* t = new KEL2CMain();
  ASSERT_TRUE(KEL2CHandleTableInit(t, 16, 180, layer));
  layer->keys = t;
  KEL2CEntry* e = nullptr;
  {
    std::unique_lock<std::mutex> lock(t->lock);
    ASSERT_EQ(KEL2ChandleAllocate(t, &e, true, lock), 0);
  }
  e->choice = 6;
  e->caller = 1;
  e->hasSs3 = 1;
  memset(e->ss3, 0x77, 64);
  e->peerVersion = 0x00090000;
  u8 status[128];
  struct Case {
    u32 build;
    u8 has;
  } cases[] = {{0x07D50163, 0}, {0x07D50164, 1}};
  for (const Case& c : cases) {
    e->peerBuild = c.build;
    ASSERT_EQ(KTL304(e->handle, status, layer), 0u);
    EXPECT_EQ(status[67], c.has);
    EXPECT_EQ(status[0], c.has ? 0x77 : 0);
    EXPECT_EQ(status[64], 6);
    EXPECT_EQ(status[68], 1);
  }
  EXPECT_EQ(KTL304(0x100, status, layer), KELERR_BAD_HANDLE);
  {
    std::lock_guard<std::mutex> lock(t->lock);
    KEL2ChandleBusyUnMark(t, e);
  }
  KEL2CHandleTableDone(t);
  layer->keys = nullptr;
  delete t;
  KelLayerFree(layer);
}

}  // namespace
