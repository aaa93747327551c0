// The key exchange between two layer instances over an in-process level-2
// RPC: agreement per choice, refusal and REOFFER, KEYKILL, forged messages,
// chunking, the reply cache and the limits on unauthenticated peers.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <tuple>
#include <vector>

#include "ktl/kel/kel_kex.hpp"
#include "ktl/kel/kel_kex_rpc.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/tests/kel_test_util.hpp"

namespace {

// One direction of the fake level-2 RPC: delivers request records to the
// target layer's server with the sender's address in the record.
struct FakeRpc {
  KelLayer* target = nullptr;
  u8 from[8] = {};
  std::function<void(u8* request)> tamper;
  std::function<void(const u8* request, const u8* reply)> watch;
  u32 calls = 0;
};

u16 FakeCall(void* ctx, u8* request, u8* reply, u16, u8) {
  auto* f = static_cast<FakeRpc*>(ctx);
  ++f->calls;
  u8 req[KEL2CPK_RECORD];
  memcpy(req, request, sizeof(req));
  memcpy(req + 10, f->from, 8);  // the transport reports the sender
  if (f->tamper) f->tamper(req);
  const u32 n = KEL2CPk_ServerPostHandler(f->target, req, reply);
  if (f->watch) f->watch(req, reply);
  return n == 0 ? 1 : 0;  // no reply: the transport gives up
}

const u8 kAddrA[8] = {1, 0, 10, 0, 0, 1, 0, 1};
const u8 kAddrB[8] = {1, 0, 10, 0, 0, 2, 0, 1};

void SetAllowed(KelLayer* layer, std::initializer_list<int> choices) {
  u8 cfg[KEL_CONFIG_SIZE];
  ASSERT_TRUE(KELConfigGet(cfg, sizeof(cfg), layer));
  memset(cfg + KELCFG_ALLOWED, 0, 32);
  for (int c : choices) cfg[KELCFG_ALLOWED + c / 8] |= u8(1u << (c % 8));
  ASSERT_TRUE(KELConfigSet(cfg, sizeof(cfg), layer));
}

class KelKex : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = KelLayerNew();
    b_ = KelLayerNew();
    for (KelLayer* l : {a_, b_}) {
      u8 cfg[KEL_CONFIG_SIZE];
      ASSERT_TRUE(KELConfigGet(cfg, sizeof(cfg), l));
      cfg[KELCFG_SERVER] = 1;
      ASSERT_TRUE(KELConfigSet(cfg, sizeof(cfg), l));
      ASSERT_TRUE(KEL_Init(l));
    }
    toB_.target = b_;
    memcpy(toB_.from, kAddrA, 8);
    toA_.target = a_;
    memcpy(toA_.from, kAddrB, 8);
    KEL2CPk_SetRpcCall(a_, FakeCall, &toB_);
    KEL2CPk_SetRpcCall(b_, FakeCall, &toA_);
  }
  void TearDown() override {
    KEL_Done(a_);
    KEL_Done(b_);
    KelLayerFree(a_);
    KelLayerFree(b_);
  }

  u16 GetKey(KelLayer* from, const u8* peer, u8 choice, u32 flags, KelKeyHandle* handle,
             u8* actual = nullptr, KelKeyHandle existing = 0) {
    KelKeyRequest r;
    r.sender = const_cast<u8*>(peer);
    r.flags = flags;
    r.choice = choice;
    r.handle = existing;
    memset(r.purpose, 'P', 64);
    const u16 code = KelKeyClientGetKey(&r, from);
    *handle = r.handle;
    if (actual) *actual = r.actualChoice;
    return code;
  }

  // Moves one message through the agreed key: enc of one side, dec of other.
  void ExpectKeyWorks(KelLayer* s, KelKeyHandle sh, KelLayer* r, KelKeyHandle rh) {
    KEL1RawHdr* enc = nullptr;
    KEL1RawHdr* dec = nullptr;
    ASSERT_EQ(KEL2CKEL1getNext(&enc, sh, 0, s), 0);
    ASSERT_EQ(KEL2CKEL1getNext(&dec, rh, 1, r), 0);
    SendThrough(enc, dec);
    KEL2CKEL1park(enc, 0, s);
    KEL2CKEL1park(dec, 1, r);
  }

  // One message from an encryption state to a decryption state.
  void SendThrough(KEL1RawHdr* enc, KEL1RawHdr* dec) {
    std::vector<u8> block(2048 + 200, 0);
    const char text[] = "through the agreed key";
    memcpy(block.data() + 8, text, sizeof(text));
    const u32 units =
        KEL1RawEncrypt(reinterpret_cast<KEL1RawCtx*>(enc), block.data(), sizeof(text));
    ASSERT_GT(units, 0u);
    auto* d = reinterpret_cast<KEL1RawCtx*>(dec);
    ASSERT_EQ(KEL1RawDecryptB0(d, block.data()), units);
    ASSERT_EQ(KEL1RawDecryptFinish(d, block.data()), i32(sizeof(text)));
    EXPECT_EQ(memcmp(block.data() + 8, text, sizeof(text)), 0);
  }

  KelKeyHandle RemoteOf(KelLayer* l, KelKeyHandle h) {
    u32 remote = 0;
    EXPECT_EQ(KEL2CGetRemoteHandle(h, &remote, l), 0);
    return remote;
  }

  keltest::TempRoot root_;
  KelLayer* a_ = nullptr;
  KelLayer* b_ = nullptr;
  FakeRpc toB_, toA_;
};

TEST(KelKexChoice, FilterFollowsThePriorityList) {
  keltest::TempRoot root;
  KelLayer* l = KelLayerNew();
  struct Case {
    std::initializer_list<int> allowed;
    u8 wanted, result;
    u16 code;
  } cases[] = {{{3, 7}, 6, 7, 0}, {{3}, 6, 3, 0}, {{3, 21}, 7, 21, 0}, {{2}, 7, 2, 0}};
  for (const Case& c : cases) {
    SetAllowed(l, c.allowed);
    u8 choice = c.wanted;
    EXPECT_EQ(KEL2CFilterAlgorithms(&choice, nullptr, l), c.code);
    EXPECT_EQ(choice, c.result);
  }
  u8 none[32] = {};
  u8 choice = 6;
  EXPECT_EQ(KEL2CFilterAlgorithms(&choice, none, l), KELERR_NO_CHOICE);
  KelLayerFree(l);
}

class KelKexChoices : public KelKex, public ::testing::WithParamInterface<int> {};

TEST_P(KelKexChoices, BothSidesAgreeOnWorkingKeys) {
  const u8 choice = u8(GetParam());
  KelKeyHandle h = 0;
  u8 actual = 0;
  ASSERT_EQ(GetKey(a_, kAddrB, choice, 1, &h, &actual), 0);
  EXPECT_EQ(actual, choice);
  const KelKeyHandle hb = RemoteOf(a_, h);
  ASSERT_GE(hb, 256u);
  EXPECT_EQ(RemoteOf(b_, hb), h);
  EXPECT_EQ(KEL2CGetSublevelEncrypt(h, a_), 12);
  ExpectKeyWorks(a_, h, b_, hb);
  ExpectKeyWorks(b_, hb, a_, h);
  // A further key of the same family reuses the family's key-encryption key.
  KelKeyHandle h2 = 0;
  ASSERT_EQ(GetKey(a_, kAddrB, choice, 0, &h2, nullptr, h), 0);
  ExpectKeyWorks(a_, h2, b_, RemoteOf(a_, h2));
}
INSTANTIATE_TEST_SUITE_P(Choices, KelKexChoices, ::testing::Values(2, 3, 4, 5, 6, 7, 21));

TEST_F(KelKex, RefusalLeadsToOneReofferWithAnAllowedChoice) {
  SetAllowed(b_, {5, 6});
  std::vector<u16> types;
  toB_.watch = [&](const u8* req, const u8*) {
    if (!(KelGetU16(req + 28) & 0x8000)) types.push_back(KelGetU16(req + 30));
  };
  // Forced choice 7 (option bit 6) does not make the host accept it.
  KelKeyHandle h = 0;
  u8 actual = 0;
  ASSERT_EQ(GetKey(a_, kAddrB, 7, KELREQ_FORCE_7 | 1, &h, &actual), 0);
  EXPECT_EQ(actual, 6);
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[0], KELMSG_OFFER);
  EXPECT_EQ(types[1], KELMSG_REOFFER);
  // A guest cannot get "None" (2) or "Integrity" (3) when the host forbids them.
  types.clear();
  ASSERT_EQ(GetKey(a_, kAddrB, 2, 1, &h, &actual), 0);
  EXPECT_EQ(actual, 5);
  // Nothing in common: the REOFFER round ends the request.
  SetAllowed(a_, {2, 3});
  EXPECT_EQ(GetKey(a_, kAddrB, 2, 1, &h, &actual), KELERR_NO_CHOICE);
}

TEST_F(KelKex, KeyKillRetiresTheKeyOnBothSides) {
  KelKeyHandle h = 0;
  ASSERT_EQ(GetKey(a_, kAddrB, 4, 1, &h), 0);
  EXPECT_EQ(KEL2CHandleCount(a_), 1u);
  EXPECT_EQ(KEL2CHandleCount(b_), 1u);
  KelKeyRequest kill;
  kill.flags = KELREQ_KILL;
  kill.handle = h;
  ASSERT_EQ(KelKeyClientGetKey(&kill, a_), 0);
  EXPECT_EQ(KEL2CHandleCount(a_), 0u);
  EXPECT_EQ(KEL2CHandleCount(b_), 0u);
  // The other way round: B asks A for a key and retires it.
  KelKeyHandle hb = 0;
  ASSERT_EQ(GetKey(b_, kAddrA, 7, 1, &hb), 0);
  EXPECT_EQ(KEL2CHandleCount(a_), 1u);
  kill.handle = hb;
  ASSERT_EQ(KelKeyClientGetKey(&kill, b_), 0);
  EXPECT_EQ(KEL2CHandleCount(a_), 0u);
  EXPECT_EQ(KEL2CHandleCount(b_), 0u);
  kill.handle = hb;
  EXPECT_EQ(KelKeyClientGetKey(&kill, b_), KELERR_BAD_HANDLE);
}

TEST_F(KelKex, ForgedKeySignMacIsRefused) {
  toB_.tamper = [](u8* req) {
    if (!(KelGetU16(req + 28) & 0x8000) && KelGetU16(req + 30) == KELMSG_KEYSIGN)
      req[32 + 160] ^= 1;  // first byte of the family signature
  };
  u16 keySignCode = 0;
  toB_.watch = [&](const u8* req, const u8*) {
    if (!(KelGetU16(req + 28) & 0x8000) && KelGetU16(req + 30) == KELMSG_KEYSIGN)
      keySignCode = b_->rpc->lastPostCode;
  };
  KelKeyHandle h = 0;
  EXPECT_NE(GetKey(a_, kAddrB, 6, 1, &h), 0);
  EXPECT_EQ(keySignCode, KELERR_MAC);
  EXPECT_EQ(KEL2CHandleCount(a_), 0u);
  EXPECT_EQ(KEL2CHandleCount(b_), 0u);
}

TEST_F(KelKex, PeerValueOutsideTheGroupIsRefused) {
  for (u8 value : {0, 1}) {
    toB_.tamper = [value](u8* req) {
      if (!(KelGetU16(req + 28) & 0x8000) && KelGetU16(req + 30) == KELMSG_OFFER) {
        memset(req + 32 + 64, 0, 128);  // the value after the description
        req[32 + 64] = value;
      }
    };
    KelKeyHandle h = 0;
    EXPECT_NE(GetKey(a_, kAddrB, 6, 1, &h), 0);
    EXPECT_EQ(b_->rpc->lastPostCode, 684);
  }
}

TEST_F(KelKex, LargeOfferIsChunkedAndAReplayIsAnsweredFromTheCache) {
  struct Step {
    u16 field, type;
    u32 units;
    u16 replyField;
    u32 replyUnits;
  };
  std::vector<Step> steps;
  bool offerDone = false;
  toB_.watch = [&](const u8* req, const u8* rep) {
    if (offerDone) return;
    steps.push_back({KelGetU16(req + 28), KelGetU16(req + 30), (KelGetU16(req + 3) - 6u) / 32,
                     KelGetU16(rep + 28), (KelGetU16(rep + 3) - 6u) / 32});
    if (steps.size() == 3) offerDone = true;
  };
  KelKeyHandle h = 0;
  ASSERT_EQ(GetKey(a_, kAddrB, 21, 1, &h), 0);
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0].field, 18);
  EXPECT_EQ(steps[0].type, KELMSG_OFFER);
  EXPECT_EQ(steps[0].units, 14u);
  EXPECT_EQ(steps[0].replyField, 0x8000);
  EXPECT_EQ(steps[0].replyUnits, 0u);
  EXPECT_EQ(steps[1].field, 0x8000 | 14);
  EXPECT_EQ(steps[1].units, 4u);
  EXPECT_EQ(steps[1].replyField, 17);
  EXPECT_EQ(steps[1].replyUnits, 4u);
  EXPECT_EQ(steps[2].field, 0x8000 | 18);
  EXPECT_EQ(steps[2].units, 13u);
  EXPECT_EQ(steps[2].replyUnits, 13u);

  // A retransmitted KEYSIGN is answered from the cache, without a new post.
  u8 saved[KEL2CPK_RECORD] = {};
  u8 savedReply[KEL2CPK_RECORD] = {};
  toB_.watch = [&](const u8* req, const u8* rep) {
    if (!(KelGetU16(req + 28) & 0x8000) && KelGetU16(req + 30) == KELMSG_KEYSIGN) {
      memcpy(saved, req, sizeof(saved));
      memcpy(savedReply, rep, sizeof(savedReply));
    }
  };
  KelKeyHandle h2 = 0;
  ASSERT_EQ(GetKey(a_, kAddrB, 21, 0, &h2, nullptr, h), 0);
  ASSERT_EQ(saved[26], KEL2CPK_RPC_ID);
  const u32 posts = b_->rpc->posts;
  const u32 hits = b_->rpc->cacheHits;
  u8 again[KEL2CPK_RECORD];
  const u32 n = KEL2CPk_ServerPostHandler(b_, saved, again);
  ASSERT_GT(n, 26u);
  EXPECT_EQ(memcmp(again + 26, savedReply + 26, n - 26), 0);
  EXPECT_EQ(b_->rpc->posts, posts);
  EXPECT_EQ(b_->rpc->cacheHits, hits + 1);
}

// A raw OFFER record with a choice the host refuses: leaves a refused entry.
u32 SendRefusedOffer(KelLayer* server, const u8* from, u32* handleOut) {
  u8 req[KEL2CPK_RECORD] = {};
  memcpy(req + 10, from, 8);
  req[26] = KEL2CPK_RPC_ID;
  req[27] = 3;
  KelPutU16(req + 28, 6);
  KelPutU16(req + 30, KELMSG_OFFER);
  u8* m = req + 32;
  KelPutU16(m, 0x0200);
  m[8] = 4;
  m[10] = 5;
  static u32 next = 0x1234500;
  KelPutU32(m + 16, next++);  // a fresh request, not a retransmission
  KelPutU32(m + 28, 0x000D0009);
  KelPutU16(req + 3, 6 * 32 + 6);
  u8 rep[KEL2CPK_RECORD];
  const u32 n = KEL2CPk_ServerPostHandler(server, req, rep);
  if (n > 26 && handleOut) *handleOut = KelGetU32(rep + 32 + 4);
  return n;
}

u32 SendUnsignedKill(KelLayer* server, const u8* from, u32 handle) {
  u8 req[KEL2CPK_RECORD] = {};
  memcpy(req + 10, from, 8);
  req[26] = KEL2CPK_RPC_ID;
  req[27] = 3;
  KelPutU16(req + 28, 1);
  KelPutU16(req + 30, KELMSG_KEYKILL);
  KelPutU16(req + 32, 0x0200);
  KelPutU32(req + 32 + 4, handle);
  req[32 + 9] = 3;
  KelPutU16(req + 3, 32 + 6);
  u8 rep[KEL2CPK_RECORD];
  return KEL2CPk_ServerPostHandler(server, req, rep);
}

TEST_F(KelKex, UnsignedKeyKillOnlyFromTheFamilysPeer) {
  SetAllowed(b_, {6});
  u32 handle = 0;
  ASSERT_GT(SendRefusedOffer(b_, kAddrA, &handle), 26u);
  ASSERT_GE(handle, 256u);
  EXPECT_EQ(KEL2CHandleCount(b_), 1u);
  EXPECT_EQ(SendUnsignedKill(b_, kAddrB, handle), 0u);  // another address: ignored
  EXPECT_EQ(KEL2CHandleCount(b_), 1u);
  EXPECT_GT(SendUnsignedKill(b_, kAddrA, handle), 26u);
  EXPECT_EQ(KEL2CHandleCount(b_), 0u);
}

u32 g_now = 1000000;
u32 TestClock() {
  return g_now;
}

TEST_F(KelKex, HalfOpenFamiliesAreLimitedPerPeerAndExpire) {
  SetAllowed(b_, {6});
  KelLayerOf(b_)->keys->clock = TestClock;
  for (u32 i = 0; i < 8; ++i) ASSERT_GT(SendRefusedOffer(b_, kAddrA, nullptr), 26u) << i;
  EXPECT_EQ(SendRefusedOffer(b_, kAddrA, nullptr), 0u);   // ninth from A: refused
  EXPECT_GT(SendRefusedOffer(b_, kAddrB, nullptr), 26u);  // another peer still served
  g_now += 31;
  EXPECT_GT(SendRefusedOffer(b_, kAddrA, nullptr), 26u);  // the old ones expired
  EXPECT_EQ(KEL2CHandleCount(b_), 1u);
}

TEST_F(KelKex, OversizedFirstChunkIsRefused) {
  u8 req[KEL2CPK_RECORD] = {};
  req[26] = KEL2CPK_RPC_ID;
  req[27] = 3;
  KelPutU16(req + 28, 30000);  // announces a huge OFFER
  KelPutU16(req + 30, KELMSG_OFFER);
  KelPutU16(req + 3, 14 * 32 + 6);
  u8 rep[KEL2CPK_RECORD];
  EXPECT_EQ(KEL2CPk_ServerPostHandler(b_, req, rep), 0u);
  KelPutU16(req + 28, 20);
  KelPutU16(req + 30, 300);  // opcode too big
  EXPECT_EQ(KEL2CPk_ServerPostHandler(b_, req, rep), 0u);
  req[27] = 5;  // KEL1 RPC: no hook in this system
  EXPECT_EQ(KEL2CPk_ServerPostHandler(b_, req, rep), 0u);
}

TEST_F(KelKex, LevelTwoRpcKeyWithAnOldPeerFallsBackOnlyWhenEnabled) {
  // The peer reports version 7.0 in its OFFER reply.
  toB_.watch = [](const u8*, const u8* rep) {
    u8* r = const_cast<u8*>(rep);
    if (KelGetU16(r + 30) == KELMSG_OFFER && !(KelGetU16(r + 28) & 0x8000))
      KelPutU32(r + 32 + 28, 0x00070000);
  };
  KelKeyRequest r;
  r.sender = const_cast<u8*>(kAddrB);
  r.flags = KELREQ_FORCE_7;
  memcpy(r.purpose, KEL2CPurposeLevel2Rpc, 64);
  EXPECT_EQ(KelKeyClientGetKey(&r, a_), KELERR_UNSUPPORTED);
  KEL2CSetPlainFallback(true, a_);
  r.handle = 0;
  EXPECT_EQ(KelKeyClientGetKey(&r, a_), KELERR_OLD_PEER);
}

}  // namespace

namespace {

TEST_F(KelKex, MessageShapesOnTheWire) {
  SetAllowed(b_, {3, 6});
  std::vector<std::pair<u16, std::vector<u8>>> replies, requests;
  toB_.watch = [&](const u8* req, const u8* rep) {
    if (KelGetU16(req + 28) & 0x8000) return;
    const u16 type = KelGetU16(req + 30);
    const u32 units = (KelGetU16(req + 3) - 6u) / 32;
    requests.push_back({type, std::vector<u8>(req + 32, req + 32 + 32 * units)});
    const u32 r = (KelGetU16(rep + 3) - 6u) / 32;
    replies.push_back({type, std::vector<u8>(rep + 32, rep + 32 + 32 * r)});
  };
  KelKeyHandle h = 0;
  ASSERT_EQ(GetKey(a_, kAddrB, 7, 1, &h), 0);
  ASSERT_GE(requests.size(), 3u);
  // First OFFER: no called-side handle, not a reply; the refusal is 2 units
  // with the host's mask (bit 0 never set).
  EXPECT_EQ(requests[0].first, KELMSG_OFFER);
  EXPECT_EQ(KelGetU32(requests[0].second.data() + 4), 0u);
  EXPECT_EQ(requests[0].second[9] & 0x80, 0);
  ASSERT_EQ(replies[0].second.size(), 64u);
  EXPECT_EQ(KelGetU16(replies[0].second.data() + 2), KELERR_UNSUPPORTED);
  EXPECT_EQ(replies[0].second[32] & 1, 0);
  EXPECT_EQ(replies[0].second[32], (1 << 3) | (1 << 6));
  // REOFFER reply: bit 7, the called side's handle, the caller's echoed.
  EXPECT_EQ(requests[1].first, KELMSG_REOFFER);
  EXPECT_NE(replies[1].second[9] & 0x80, 0);
  EXPECT_EQ(KelGetU32(replies[1].second.data() + 4), RemoteOf(a_, h));
  EXPECT_EQ(KelGetU32(replies[1].second.data() + 16), h);
  EXPECT_EQ(KelGetU32(replies[1].second.data() + 28), 0x000D0009u);
  // KEYSIGN with a 32-byte hash and no predecessor family: 4 + 1 + 0 + 5 units.
  EXPECT_EQ(requests[2].first, KELMSG_KEYSIGN);
  EXPECT_EQ(requests[2].second.size(), 10u * 32);
  EXPECT_EQ(requests[2].second[8], 0xCC);  // sub-levels 12/12
}

TEST_F(KelKex, ReofferForAnEntryThatWasNotRefusedIsBusy) {
  KelKeyHandle h = 0;
  ASSERT_EQ(GetKey(a_, kAddrB, 6, 1, &h), 0);
  u8 req[KEL2CPK_RECORD] = {};
  memcpy(req + 10, kAddrA, 8);
  req[26] = KEL2CPK_RPC_ID;
  req[27] = 3;
  KelPutU16(req + 28, 6);
  KelPutU16(req + 30, KELMSG_REOFFER);
  u8* m = req + 32;
  KelPutU16(m, 0x0200);
  KelPutU32(m + 4, RemoteOf(a_, h));  // a complete key, never refused
  m[8] = 6;
  m[10] = 5;
  KelPutU32(m + 16, h);
  KelPutU16(req + 3, 6 * 32 + 6);
  u8 rep[KEL2CPK_RECORD];
  EXPECT_EQ(KEL2CPk_ServerPostHandler(b_, req, rep), 0u);
  EXPECT_EQ(b_->rpc->lastPostCode, KELERR_BUSY);
}

TEST_F(KelKex, KeySignWithABadSubLevelIsRefused) {
  toB_.tamper = [](u8* req) {
    if (!(KelGetU16(req + 28) & 0x8000) && KelGetU16(req + 30) == KELMSG_KEYSIGN)
      req[32 + 8] = 0xC5;  // decryption nibble 5
  };
  u16 keySignCode = 0;
  toB_.watch = [&](const u8* req, const u8*) {
    if (!(KelGetU16(req + 28) & 0x8000) && KelGetU16(req + 30) == KELMSG_KEYSIGN)
      keySignCode = b_->rpc->lastPostCode;
  };
  KelKeyHandle h = 0;
  EXPECT_NE(GetKey(a_, kAddrB, 6, 1, &h), 0);
  EXPECT_EQ(keySignCode, KELERR_SUBLEVEL);
}

// Family renewal: a new family whose head succeeds the last key of an open
// family; its KEYSIGN is signed under both families' MAC keys.
TEST_F(KelKex, RenewalChainsANewFamilyToTheOldOne) {
  KelKeyHandle h = 0, r = 0;
  ASSERT_EQ(GetKey(a_, kAddrB, 6, KELREQ_FAMILY_OPEN, &h), 0);
  const KelKeyHandle hB = RemoteOf(a_, h);
  // A stream from A to B runs on the old key.
  KEL1RawHdr* enc = nullptr;
  KEL1RawHdr* dec = nullptr;
  ASSERT_EQ(KEL2CKEL1getNext(&enc, h, 0, a_), 0);
  ASSERT_EQ(KEL2CKEL1getNext(&dec, hB, 1, b_), 0);
  std::vector<std::pair<u16, std::vector<u8>>> requests;
  toB_.watch = [&](const u8* req, const u8*) {
    if (KelGetU16(req + 28) & 0x8000) return;
    const u32 units = (KelGetU16(req + 3) - 6u) / 32;
    requests.push_back({KelGetU16(req + 30), std::vector<u8>(req + 32, req + 32 + 32 * units)});
  };
  ASSERT_EQ(GetKey(a_, kAddrB, 6, KELREQ_RENEW, &r, nullptr, h), 0);
  toB_.watch = nullptr;
  const KelKeyHandle rB = RemoteOf(a_, r);
  // The OFFER names B's family; the KEYSIGN names B's old key and carries the
  // old family's signature (P units) after the key material.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].first, KELMSG_OFFER);
  EXPECT_EQ(KelGetU32(requests[0].second.data() + 20), hB);
  const std::vector<u8>& ks = requests[1].second;
  EXPECT_EQ(requests[1].first, KELMSG_KEYSIGN);
  EXPECT_EQ(KelGetU32(ks.data() + 20), 0u);
  EXPECT_EQ(KelGetU32(ks.data() + 24), hB);
  ASSERT_GT(ks[14], 0);
  EXPECT_EQ(ks.size(), 32u * (ks[10] + ks[12] + ks[14] + 5));
  for (auto [layer, oldH, newH] : {std::tuple{a_, h, r}, std::tuple{b_, hB, rB}}) {
    KEL2CMain* t = KEL2CTable(layer);
    std::lock_guard<std::mutex> lock(t->lock);
    KEL2CEntry* o = KEL2ChandleToPtr(t, oldH);
    KEL2CEntry* n = KEL2ChandleToPtr(t, newH);
    ASSERT_TRUE(o && n);
    EXPECT_EQ(n->head, n);  // a family of its own
    EXPECT_EQ(n->pred, o);
    EXPECT_EQ(o->succ, n);
    EXPECT_EQ(n->state, 5);
  }
  // The stream's states announce the new key and the stream moves to it.
  EXPECT_EQ(enc->control, r);
  EXPECT_EQ(dec->control, rB);
  ASSERT_EQ(KEL2CKEL1getNext(&enc, r, 0, a_), 0);
  ASSERT_EQ(KEL2CKEL1getNext(&dec, rB, 1, b_), 0);
  SendThrough(enc, dec);
  // Further keys join the new family's chain.
  KelKeyHandle more = 0;
  ASSERT_EQ(GetKey(a_, kAddrB, 6, KELREQ_SUCCESSOR, &more, nullptr, r), 0);
  ASSERT_EQ(KEL2CKEL1getNext(&enc, more, 0, a_), 0);
  ASSERT_EQ(KEL2CKEL1getNext(&dec, RemoteOf(a_, more), 1, b_), 0);
  SendThrough(enc, dec);
  KEL2CKEL1park(enc, 0, a_);
  KEL2CKEL1park(dec, 1, b_);
}

TEST_F(KelKex, ForgedOldFamilySignatureIsRefused) {
  KelKeyHandle h = 0, r = 0;
  ASSERT_EQ(GetKey(a_, kAddrB, 6, KELREQ_FAMILY_OPEN, &h), 0);
  u16 keySignCode = 0;
  toB_.tamper = [](u8* req) {
    u8* m = req + 32;
    if (!(KelGetU16(req + 28) & 0x8000) && KelGetU16(req + 30) == KELMSG_KEYSIGN && m[14] != 0)
      m[160 + 32 * (m[10] + m[12])] ^= 1;
  };
  toB_.watch = [&](const u8* req, const u8*) {
    if (!(KelGetU16(req + 28) & 0x8000) && KelGetU16(req + 30) == KELMSG_KEYSIGN)
      keySignCode = b_->rpc->lastPostCode;
  };
  EXPECT_NE(GetKey(a_, kAddrB, 6, KELREQ_RENEW, &r, nullptr, h), 0);
  EXPECT_EQ(keySignCode, KELERR_MAC);
  // The half-made family is gone on both sides; the old one still works.
  EXPECT_EQ(KEL2CHandleCount(a_), 1u);
  EXPECT_EQ(KEL2CHandleCount(b_), 1u);
  toB_.tamper = nullptr;
  toB_.watch = nullptr;
  ExpectKeyWorks(a_, h, b_, RemoteOf(a_, h));
}

TEST_F(KelKex, RenewalOnlyOfOpenFamiliesOfTheSamePeer) {
  KelKeyHandle open = 0, closed = 0, fromB = 0, r = 0;
  ASSERT_EQ(GetKey(a_, kAddrB, 6, KELREQ_FAMILY_OPEN, &open), 0);
  ASSERT_EQ(GetKey(a_, kAddrB, 6, 0, &closed), 0);
  ASSERT_EQ(GetKey(b_, kAddrA, 6, KELREQ_FAMILY_OPEN, &fromB), 0);
  // The caller refuses to renew a closed family without asking the peer.
  const u32 calls = toB_.calls;
  EXPECT_EQ(GetKey(a_, kAddrB, 6, KELREQ_RENEW, &r, nullptr, closed), KELERR_HANDLE_MISMATCH);
  EXPECT_EQ(toB_.calls, calls);
  EXPECT_EQ(GetKey(a_, kAddrB, 6, KELREQ_RENEW, &r, nullptr, 0x7777), KELERR_BAD_HANDLE);
  // The called side checks the for-handle of a hand-made OFFER.
  const u8 kAddrC[8] = {1, 0, 10, 0, 0, 3, 0, 1};
  struct Case {
    const char* what;
    KelKeyHandle forHandle;
    const u8* from;
    u16 code;
  } cases[] = {
      {"unknown family", 0x12345600, kAddrA, KELERR_BAD_HANDLE},
      {"family of another peer", RemoteOf(a_, open), kAddrC, KELERR_HANDLE_MISMATCH},
      {"closed family", RemoteOf(a_, closed), kAddrA, KELERR_HANDLE_MISMATCH},
      {"family B asked for", fromB, kAddrA, KELERR_HANDLE_MISMATCH},
  };
  const u32 before = KEL2CHandleCount(b_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    u8 req[KEL2CPK_RECORD] = {};
    memcpy(req + 10, c.from, 8);
    req[26] = KEL2CPK_RPC_ID;
    req[27] = 3;
    KelPutU16(req + 28, 6);
    KelPutU16(req + 30, KELMSG_OFFER);
    u8* m = req + 32;
    KelPutU16(m, 0x0200);
    m[8] = 6;
    m[10] = 5;
    KelPutU32(m + 16, 0x4444);
    KelPutU32(m + 20, c.forHandle);
    KelPutU16(req + 3, 6 * 32 + 6);
    u8 rep[KEL2CPK_RECORD];
    KEL2CPk_ServerPostHandler(b_, req, rep);
    EXPECT_EQ(b_->rpc->lastPostCode, c.code);
    EXPECT_EQ(KEL2CHandleCount(b_), before);  // no entry left behind
  }
}

TEST_F(KelKex, RenewalSurvivesARefusalAndReoffer) {
  KelKeyHandle h = 0, r = 0;
  u8 actual = 0;
  ASSERT_EQ(GetKey(a_, kAddrB, 7, KELREQ_FAMILY_OPEN, &h), 0);
  SetAllowed(b_, {3, 6});  // the old family's choice 7 is now refused
  std::vector<u16> types;
  toB_.watch = [&](const u8* req, const u8*) {
    if (!(KelGetU16(req + 28) & 0x8000)) types.push_back(KelGetU16(req + 30));
  };
  ASSERT_EQ(GetKey(a_, kAddrB, 7, KELREQ_RENEW, &r, &actual, h), 0);
  EXPECT_EQ(types, (std::vector<u16>{KELMSG_OFFER, KELMSG_REOFFER, KELMSG_KEYSIGN}));
  EXPECT_EQ(actual, 6);
  KEL2CMain* t = KEL2CTable(b_);
  std::lock_guard<std::mutex> lock(t->lock);
  KEL2CEntry* n = KEL2ChandleToPtr(t, RemoteOf(a_, r));
  ASSERT_TRUE(n != nullptr);
  EXPECT_EQ(n->pred, KEL2ChandleToPtr(t, RemoteOf(a_, h)));
  EXPECT_EQ(n->state, 5);
}

TEST_F(KelKex, KillOfAKeyWithASuccessorEndsOnlyTheOlderKeys) {
  KelKeyHandle h = 0, next = 0;
  ASSERT_EQ(GetKey(a_, kAddrB, 6, 1, &h), 0);
  ASSERT_EQ(GetKey(a_, kAddrB, 6, KELREQ_SUCCESSOR, &next, nullptr, h), 0);
  const KelKeyHandle nextB = RemoteOf(a_, next);
  // A type-1 kill of the old key on B's side retires the keys before the
  // successor: their raw contexts end, the successor's stay.
  KEL2CMain* t = KEL2CTable(b_);
  std::lock_guard<std::mutex> lock(t->lock);
  KEL2CEntry* old = KEL2ChandleToPtr(t, RemoteOf(a_, h));
  KEL2CEntry* succ = KEL2ChandleToPtr(t, nextB);
  ASSERT_TRUE(old && succ);
  ASSERT_EQ(old->succ, succ);
  KEL2CkeyKillExecution(t, old, KELKT_KEY);
  EXPECT_EQ(old->raw->enc.h.initialised, 0);
  EXPECT_EQ(old->raw->dec.h.initialised, 0);
  EXPECT_EQ(succ->raw->enc.h.initialised, 1);
  EXPECT_EQ(succ->raw->dec.h.initialised, 1);
  EXPECT_EQ(succ->state, 5);
}

}  // namespace
