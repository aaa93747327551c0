#include "ktl/hlp/k3hlp_slot.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "k3hlp_test_env.hpp"
#include "ktl/hlp/k3hlp_art.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"

namespace {

class SlotTest : public HlpTest {
 protected:
  void TearDown() override {
    if (cache_) K3HlpCacheDelete(cache_);
    K3HlpSetTransport(nullptr);
    HlpTest::TearDown();
  }
  void Make(u16 entries, u16 arenas = 1) {
    u16 err = 1;
    cache_ = K3HlpCacheCreate(entries, arenas, 8, K3MEMKTL, &err);
    ASSERT_NE(cache_, nullptr);
    ASSERT_EQ(err, 0);
  }
  static std::vector<u8> Id(u32 n) {
    std::vector<u8> id(16, 0);
    std::memcpy(id.data(), &n, 4);
    id[6] = 0x5A;
    return id;
  }
  bool IdMatches(u16 position, u32 n) {
    return std::memcmp(cache_->entry[position].id, Id(n).data(), 8) == 0;
  }
  K3HLPCACHE* cache_ = nullptr;
};

TEST_F(SlotTest, CreateChecksItsArguments) {
  struct Case {
    u16 entries, idLen, error;
  };
  const Case cases[] = {{19, 8, 421},  {1001, 8, 421}, {20, 3, 422},
                        {20, 17, 422}, {20, 4, 0},     {1000, 16, 0}};
  for (const Case& c : cases) {
    u16 err = 99;
    K3HLPCACHE* k = K3HlpCacheCreate(c.entries, 0, c.idLen, K3MEMKTL, &err);
    EXPECT_EQ(err, c.error) << c.entries << "/" << c.idLen;
    EXPECT_EQ(k != nullptr, c.error == 0);
    if (k) {
      EXPECT_EQ(k->protectedCount, c.entries - c.entries / 4);
      EXPECT_EQ(k->next, k->protectedCount);
      EXPECT_EQ(k->entry[c.entries - 1].slot, c.entries);
      EXPECT_EQ(K3HlpCacheDelete(k), 1);
    }
  }
  K3HLPCACHE bad{};
  EXPECT_EQ(K3HlpCacheDelete(&bad), 0);
  EXPECT_EQ(K3HlpCacheSearch(&bad, Id(1).data()), 0);
  EXPECT_EQ(K3HlpCacheGetSlot(&bad, 1), nullptr);
}

TEST_F(SlotTest, InsertSearchAndGetData) {
  Make(20);
  // An entry that has not moved is reached by its slot.
  ASSERT_EQ(K3HlpCacheInsertSlot(cache_, 20, Id(100).data(), "abc", 4), 20);
  K3HLPCACHEENTRY* got = K3HlpCacheGetSlot(cache_, 20);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->length, 4);
  EXPECT_STREQ(static_cast<char*>(got->data), "abc");
  EXPECT_EQ(K3HlpCacheInsertSlot(cache_, 21, Id(100).data(), "abc", 4), 0);
  std::vector<u16> slots;
  for (u32 i = 0; i < 8; ++i) {
    std::string data = "data-" + std::to_string(i);
    u16 s = K3HlpCacheInsert(cache_, Id(i).data(), data.c_str(), static_cast<u16>(data.size() + 1));
    ASSERT_NE(s, 0);
    slots.push_back(s);
  }
  // 20 entries protect 15: inserts cycle through positions 15..19.
  EXPECT_EQ(cache_->next, 15 + 8 % 5);
  for (u32 i = 0; i < 8; ++i) {  // new entries climbed into the empty protected region
    u16 s = K3HlpCacheSearch(cache_, Id(i).data());
    ASSERT_NE(s, 0) << i;
    // The entry (and its pool data) moved up with its slot number.
    K3HLPCACHEENTRY* e = nullptr;
    for (u16 p = 0; p < cache_->entries; ++p)
      if (cache_->entry[p].slot == s) e = &cache_->entry[p];
    ASSERT_NE(e, nullptr) << i;
    EXPECT_STREQ(static_cast<char*>(e->data), ("data-" + std::to_string(i)).c_str());
  }

  EXPECT_EQ(K3HlpCacheSearch(cache_, Id(999).data()), 0);
  EXPECT_EQ(K3HlpCacheGetSlot(cache_, 0), nullptr);
  EXPECT_EQ(K3HlpCacheGetSlot(cache_, 21), nullptr);
}

TEST_F(SlotTest, PopularEntriesClimbIntoTheProtectedRegion) {
  Make(20);
  u16 s = K3HlpCacheInsert(cache_, Id(7).data(), "x", 1);
  // A second hit makes it beat the (empty) protected entries: it moves to
  // the lowest position whose hits are all below its own.
  EXPECT_EQ(K3HlpCacheSearch(cache_, Id(7).data()), s);
  EXPECT_TRUE(IdMatches(0, 7));
  // Its slot number moved with it: the old position's slot is stale.
  K3HLPCACHEENTRY* e = K3HlpCacheGetSlot(cache_, s);
  EXPECT_EQ(e, nullptr);
  EXPECT_STREQ(static_cast<char*>(cache_->entry[0].data), "x");
}

TEST_F(SlotTest, ReorganisationEvery500Searches) {
  Make(100, 0);
  for (int i = 0; i < 500; ++i) K3HlpCacheSearch(cache_, Id(99999).data());
  for (u16 p = 0; p < 100; ++p) EXPECT_EQ(cache_->entry[p].hits, p < 75 ? 100u - p : 1u) << p;
  EXPECT_EQ(K3HlpCacheInsert(cache_, Id(1).data(), "x", 1), 0);  // no pool: no data
  EXPECT_NE(K3HlpCacheInsert(cache_, Id(1).data(), nullptr, 0), 0);
}

TEST_F(SlotTest, ProtectedEntryMovesUpOneStep) {
  Make(20);
  for (u16 p = 0; p < 20; ++p) cache_->entry[p].hits = 10;
  u8 id[16] = {};
  std::memcpy(cache_->entry[5].id, Id(42).data(), 16);
  u16 slot = cache_->entry[5].slot;
  EXPECT_EQ(K3HlpCacheSearch(cache_, Id(42).data()), slot);
  EXPECT_EQ(cache_->entry[4].slot, slot);
  EXPECT_EQ(cache_->entry[5].slot, 5);
  (void)id;
}

TEST(K3HlpHistory, ValuesAndRecords) {
  K3HLPCACHE4U32* h = K3HlpCache4U32Create(2, K3MEMKTL);
  ASSERT_NE(h, nullptr);
  u8 code = 0xA0;
  EXPECT_EQ(K3HlpCache4U32Insert(&h[0], 1234, &code), 1u);
  EXPECT_EQ(code, 0xA1);  // low nibble selected, high kept
  EXPECT_EQ(K3HlpCache4U32GetU32(&h[0], code), 1234u);
  u8 found = 0;
  EXPECT_EQ(K3HlpCache4U32Seek(&h[0], 1234, &found), 1);
  EXPECT_EQ(found & 0x0F, 1);
  EXPECT_EQ(K3HlpCache4U32Seek(&h[0], 999, &found), 0);
  for (int i = 0; i < 16; ++i) K3HlpCache4U32Insert(&h[0], 5000 + i, &code);
  EXPECT_EQ(code & 0x0F, 1);  // wrapped round the 16 values

  ASSERT_EQ(K3HlpCache4U32SetAttr(&h[1], 1, 12, K3MEMKTL), 1);
  const char rec[12] = "record-one";
  u8 c2 = 0x05;
  u32 idx = K3HlpCache4U32Insert(&h[1], reinterpret_cast<std::uintptr_t>(rec), &c2);
  EXPECT_EQ(c2, (idx << 4) | 0x05);
  auto* stored = reinterpret_cast<const char*>(K3HlpCache4U32GetU32(&h[1], c2));
  EXPECT_STREQ(stored, "record-one");
  EXPECT_EQ(h[1].value[idx], K3HlpAdler32(0xFFFFFFFFu, reinterpret_cast<const u8*>(rec), 12));
  char copy[12];
  std::memcpy(copy, rec, 12);
  u8 c3 = 0;
  EXPECT_EQ(K3HlpCache4U32Seek(&h[1], reinterpret_cast<std::uintptr_t>(copy), &c3), 1);
  EXPECT_EQ(c3 >> 4, idx);
  K3HlpCache4U32Delete(h);
}

TEST(K3HlpBitPack, BytesAndWordsRoundTrip) {
  u8 prev[10] = {}, cur[10] = {}, packed[32];
  cur[0] = 7;
  cur[9] = 9;
  ASSERT_EQ(K3HlpU8BitPack(cur, prev, packed, 10), 4);
  EXPECT_EQ(packed[0], 0x80);
  EXPECT_EQ(packed[1], 0x40);
  EXPECT_EQ(packed[2], 7);
  EXPECT_EQ(packed[3], 9);
  EXPECT_EQ(std::memcmp(prev, cur, 10), 0);
  u8 prev2[10] = {}, out[10];
  ASSERT_EQ(K3HlpU8BitUnPack(out, prev2, packed, 10), 4);
  EXPECT_EQ(std::memcmp(out, cur, 10), 0);

  struct Case {
    u16 count;
    std::vector<int> changed;  // word indexes
  };
  const Case cases[] = {{64, {0, 15, 16, 31}}, {32, {0, 15}}, {6, {2}}, {40, {}}};
  for (const Case& c : cases) {
    std::vector<u8> p(c.count, 1), q(c.count, 1), cw(c.count, 1), pk(c.count * 2 + 16, 0xEE);
    for (int w : c.changed) cw[2 * w] = static_cast<u8>(w + 50);
    u16 len = K3HlpU16BitPack(cw.data(), p.data(), pk.data(), c.count);
    EXPECT_EQ(len, (c.count / 32 + 1 + c.changed.size()) * 2) << c.count;
    std::vector<u8> out2(c.count);
    EXPECT_EQ(K3HlpU16BitUnPack(out2.data(), q.data(), pk.data(), c.count), len);
    EXPECT_EQ(out2, cw) << c.count;
  }
  u8 one = 3, prevOne = 4, pk1[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(K3HlpU16BitPack(&one, &prevOne, pk1, 1), 2);
  EXPECT_EQ(pk1[0], 0xEE);  // untouched
}

// A log-server station answering name lookups.
u16 g_answerCode = 0;
int g_notReady = 0;  // answers 507 this many times first
int g_calls = 0;
u8 FakeLookup(DCB* dcb) {
  ++g_calls;
  u8* rec = static_cast<u8*>(dcb->DCbBuffer);
  EXPECT_EQ(rec[26], 0x32);
  EXPECT_EQ(rec[27], 13);
  K3HLPDNSREQ ans{};
  ans.result = g_notReady-- > 0 ? 507 : g_answerCode;
  u16 port = 8080;
  u32 ip = 0x0A000102;  // 10.0.1.2
  std::memcpy(ans.answer + 2, &port, 2);
  std::memcpy(ans.answer + 4, &ip, 4);
  std::memcpy(rec + 26 + 487 + 32, &ans, 40);
  DcbSetU16(dcb, DCB_POS_ANSWERS_RECEIVED, 1);
  dcb->DCbRetCode = 0;
  return 0;
}

TEST_F(SlotTest, ParseNamePrefixes) {
  K3HlpTransport tr{};
  tr.submit = FakeLookup;
  K3HlpSetTransport(&tr);
  KtlAddr station{};
  station.KtlNet = 9;
  struct Case {
    const char* text;
    u8 def;
    u16 rc;
    u8 code;
    std::string out;
  };
  const Case cases[] = {
      {"dns::server.example", 4, 0, 11, "10.0.1.2:8080"},
      {" Host ::  myhost ", 4, 0, 10, "myhost"},
      {"user::bob", 4, 0, 9,
       "\x09"
       "bob"},
      {"ldap::cn=x", 4, 510, 15, ""},
      {"nope::x", 4, 501, 0, ""},
      {"plain", 4, 0, 4,
       "\x04"
       "plain"},
      {"plain", 10, 0, 10, "plain"},
      {"u::h::inner", 4, 0, 9,
       "\x09"
       "inner"},
  };
  for (const Case& c : cases) {
    char result[128];
    u8 code = 0;
    u16 err = 0;
    u16 rc = K3HlpParseKeyWord(c.def, c.text, result, sizeof(result), &code, &station, &err);
    EXPECT_EQ(rc, c.rc) << c.text;
    if (rc == 0) {
      EXPECT_EQ(code, c.code) << c.text;
      EXPECT_EQ(std::string(result), c.out) << c.text;
    }
  }
  char result[8];
  u8 code;
  u16 err;
  EXPECT_EQ(K3HlpParseKeyWord(4, "x", nullptr, 8, &code, &station, &err), 502);
  std::string longPrefix(101, 'h');
  EXPECT_EQ(K3HlpParseKeyWord(4, (longPrefix + "::x").c_str(), result, 8, &code, &station, &err),
            500);
}

TEST_F(SlotTest, NameLookupRetriesWhileNotReady) {
  K3HlpTransport tr{};
  tr.submit = FakeLookup;
  K3HlpSetTransport(&tr);
  KtlAddr station{};
  station.KtlNet = 9;
  u8 answer[16];
  u16 err;
  g_answerCode = 503;
  g_calls = 0;
  EXPECT_EQ(K3HlpGetDnsName("a", &station, 0, answer, &err), 503);
  EXPECT_EQ(g_calls, 1);
  g_answerCode = 0;
  g_notReady = 2;
  g_calls = 0;
  std::memset(answer, 0, 16);
  EXPECT_EQ(K3HlpGetDnsName("a", &station, 0, answer, &err), 0);
  EXPECT_EQ(g_calls, 3);
  EXPECT_EQ(answer[2] | answer[3] << 8, 8080);
  EXPECT_EQ(K3HlpGetDnsName(std::string(450, 'n').c_str(), &station, 0, answer, &err), 500);
}

}  // namespace
