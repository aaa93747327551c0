// Encrypted level-2 remote procedure calls between two layer instances that
// agreed a key of the level-2 RPC purpose. The answering side is a test peer
// on layer B: it decrypts a request with its key's decryption context and
// answers with the request's payload inverted, encrypted with its key's
// encryption context. Short calls travel as one level-2 RPC record between
// two transport stacks over the in-memory fabric; long calls as a KEL2
// message of type 5 through the chunking client, which here talks to the
// peer directly.
#include "ktl/kel/kel1_rpcc.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/memdriver.hpp"
#include "ktl/core/tests/core_test_env.hpp"
#include "ktl/core/tests/two_stacks.hpp"
#include "ktl/kel/kel_kex.hpp"
#include "ktl/kel/kel_kex_rpc.hpp"
#include "ktl/kel/kel_layer.hpp"

namespace {

using ktltest::Block;
using ktltest::kStationA;
using ktltest::kStationB;

constexpr u16 kSession = 0x1234;

// The answering side of the encrypted calls.
struct Peer {
  KelLayer* layer = nullptr;
  KelKeyHandle key = 0;
  u32 requests = 0;  // requests that reached the peer
  u8 replyOption = 0;
  // Changes an answer before it leaves: the short form's reply record (and
  // its length), or the long form's reply message.
  std::function<void(u8* record, u32* length)> tamperShort;
  std::function<void(std::vector<u8>* message)> tamperLong;
  // Payload bytes added to the plain reply of the next answer only.
  u32 extraOnce = 0;

  // Decrypts the request units sent at the caller's counter `check` and
  // returns the encrypted reply units (empty when the request is refused).
  // The peer takes the counter the caller names (below 65536 here).
  std::vector<u8> Answer(u16 check, const u8* units, u32 n) {
    KEL1RawHdr* eh = nullptr;
    KEL1RawHdr* dh = nullptr;
    std::vector<u8> out;
    if (KEL2CKEL1getNext(&eh, key, 0, layer) != 0 || KEL2CKEL1getNext(&dh, key, 1, layer) != 0)
      return out;
    auto* enc = reinterpret_cast<KEL1RawCtx*>(eh);
    auto* dec = reinterpret_cast<KEL1RawCtx*>(dh);
    std::vector<u8> block(n * 32 + 512, 0);
    memcpy(block.data(), units, n * 32);
    dec->h.counter = check;
    dec->h.lastAccepted = check - 1u;
    i32 len = -2;
    if (KEL1RawDecryptIV(dec) && KEL1RawDecryptB0(dec, block.data()) != 0)
      len = KEL1RawDecryptFinish(dec, block.data());
    if (len >= 8) {
      // plain: option bytes, RPC head (6), payload
      const u32 extra = extraOnce;
      extraOnce = 0;
      block[8] = replyOption;
      for (i32 i = 16; i < 8 + len; ++i) block[size_t(i)] ^= 0xFF;
      memset(block.data() + 8 + len, 0xEE, extra);
      enc->h.counter = check;
      const u32 m = KEL1RawEncryptIV(enc) ? KEL1RawEncrypt(enc, block.data(), u16(len + extra)) : 0;
      out.assign(block.begin(), block.begin() + m * 32);
    }
    KEL2CKEL1park(eh, 0, layer);
    KEL2CKEL1park(dh, 1, layer);
    return out;
  }

  // EXECUTE PROC post on stack B: one short-form record.
  void ServeShort(DCB* d) {
    u8* r = static_cast<u8*>(d->DCbBuffer);
    // The service's timer and its withdrawal post the block without a request.
    if (d->DCbRetCode == KTLRC_CANCELLED || r == nullptr || d->DCbBufLen < 32) {
      d->DCbBufLen = 0;
      return;
    }
    const u32 payload = KelGetU16(r + 3);
    ++requests;
    d->DCbBufLen = 0;
    if (r[26] != KEL1RPCC_RPC_ID || r[27] != KEL1RPCC_SUB || payload < 38 ||
        KelGetU16(r + 30) != u16(key))
      return;
    const std::vector<u8> out = Answer(KelGetU16(r + 28), r + 32, (payload - 6) / 32);
    if (out.empty()) return;
    memcpy(r + 32, out.data(), out.size());
    KelPutU16(r + 3, u16(out.size() + 6));
    u32 length = 32 + u32(out.size());
    if (tamperShort) tamperShort(r, &length);
    d->DCbBufLen = u16(length);
  }

  // The long form's chunked exchange (one session at a time).
  std::vector<u8> in, out;
  u32 got = 0, outStart = 0;
  bool outReady = false;

  u16 ServeChunk(const u8* req, u8* reply) {
    memset(reply, 0, KEL2CPK_RECORD);
    memcpy(reply, req, 32);
    const u32 d = (KelGetU16(req + 3) - 6u) / 32;
    const u16 field = KelGetU16(req + 28);
    u32 at = 0;
    if (!(field & 0x8000)) {
      if (KelGetU16(req + 30) != KELMSG_KEL1RPC) return KTLRC_TIMEOUT;
      in.assign(field * 32u, 0);
      got = 0;
      outReady = false;
    } else {
      if (KelGetU16(req + 30) != kSession) return KTLRC_TIMEOUT;
      at = field & 0x7FFF;
    }
    const u32 total = u32(in.size() / 32);
    for (u32 i = 0; i < d && at + i < total; ++i) memcpy(&in[(at + i) * 32], req + 32 + 32 * i, 32);
    got = std::max(got, std::min(at + d, total));
    KelPutU16(reply + 30, kSession);
    if (got < total) {
      KelPutU16(reply + 28, u16(at | 0x8000));
      KelPutU16(reply + 3, 6);
      return 0;
    }
    if (!outReady) {
      ++requests;
      if (total < 2 || KelGetU32(&in[4]) != key) return KTLRC_TIMEOUT;
      const std::vector<u8> units = Answer(KelGetU16(&in[8]), &in[32], total - 1);
      if (units.empty()) return KTLRC_TIMEOUT;
      out.assign(in.begin(), in.begin() + 32);  // same head
      out.insert(out.end(), units.begin(), units.end());
      if (tamperLong) tamperLong(&out);
      outReady = true;
      outStart = at;
    }
    const u32 outUnits = u32(out.size() / 32);
    const u32 index = at - outStart;
    const u32 n = index < outUnits ? std::min(d, outUnits - index) : 0;
    memcpy(reply + 32, out.data() + index * 32, n * 32);
    KelPutU16(reply + 28, at == outStart ? u16(outUnits) : u16(at | 0x8000));
    KelPutU16(reply + 3, u16(n * 32 + 6));
    return 0;
  }
};

u16 LongCall(void* ctx, u8* request, u8* reply, u16, u8) {
  return static_cast<Peer*>(ctx)->ServeChunk(request, reply);
}

// The key exchange's own messages go straight to layer B's server.
u16 KexCall(void* ctx, u8* request, u8* reply, u16, u8) {
  return KEL2CPk_ServerPostHandler(static_cast<KelLayer*>(ctx), request, reply) == 0 ? 1 : 0;
}

Peer* g_peer = nullptr;
void ServePost(DCB* d) {
  g_peer->ServeShort(d);
}

// One caller's CALL REMOTE PROC through KTL302: request record, room for the
// reply and the post.
struct Call {
  std::vector<u8> buffer;
  Block block;
  u32 payload;

  Call(KelKeyHandle key, u32 payloadBytes, u8 option = 0, u8 tries = 3)
      : buffer(2 * (32 + payloadBytes) + 64, 0), payload(payloadBytes) {
    u8* r = buffer.data();
    r[1] = 0x81;
    KelPutU16(r + 3, u16(6 + payloadBytes));
    r[10] = 1;  // the local net
    memcpy(r + 12, kStationB, 6);
    KelPutU32(r + 20, key);
    r[24] = option;
    r[26] = 0x50;  // the service's RPC id and sub-function
    r[27] = 2;
    for (u32 i = 0; i < payloadBytes; ++i) r[32 + i] = u8(i * 7 + 3);
    DCB& d = block.dcb;
    d.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
    d.DCbBuffer = r;
    d.DCbPostRoutine = ktltest::BlockPost;
    DcbSetU16(&d, DCB_POS_ANSWERS_WANTED, 1);
    DcbSetU16(&d, DCB_POS_RPC_TIMEOUT, 2000);  // ticks; the test ticks fast
    DcbSetU8(&d, DCB_POS_RPC_TRIES, tries);
    DcbSetU16(&d, DCB_POS_RPC_CAPACITY, u16(32 + payloadBytes + 32 + payloadBytes));
  }
  // The reply record behind the request carries the inverted payload.
  bool ReplyIsInverted() const {
    const u8* r = buffer.data() + 32 + payload;
    if (KelGetU16(r + 3) != 6 + payload || r[26] != 0x50 || r[27] != 2) return false;
    for (u32 i = 0; i < payload; ++i)
      if (r[32 + i] != u8(~(i * 7 + 3))) return false;
    return block.dcb.DCbBufLen == 2 * (32 + payload) &&
           DcbGetU16(&block.dcb, DCB_POS_ANSWERS_RECEIVED) == 1;
  }
};

constexpr u32 kShort = 40;   // a record of 2 or 3 units
constexpr u32 kLong = 1000;  // a record of about 33 units

class Kel1Rpcc : public ktltest::TwoStackTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    std::filesystem::create_directories(root_ + "/dev");
    ASSERT_EQ(symlink("/dev/random", (root_ + "/dev/random").c_str()), 0);
    ASSERT_EQ(symlink("/dev/urandom", (root_ + "/dev/urandom").c_str()), 0);
    layerA_ = KelLayerNew();
    layerB_ = KelLayerNew();
    for (KelLayer* l : {layerA_, layerB_}) {
      u8 cfg[KEL_CONFIG_SIZE];
      ASSERT_TRUE(KELConfigGet(cfg, sizeof(cfg), l));
      cfg[KELCFG_SERVER] = l == layerB_ ? 1 : 0;
      ASSERT_TRUE(KELConfigSet(cfg, sizeof(cfg), l));
      ASSERT_TRUE(KEL_Init(l));
    }
    KEL2CPk_SetRpcCall(layerA_, KexCall, layerB_);
    KelKeyRequest r;
    r.sender = const_cast<u8*>(kPeerAddr);
    r.flags = KELREQ_FAMILY_OPEN;
    r.choice = 6;
    memcpy(r.purpose, KEL2CPurposeLevel2Rpc, 64);
    ASSERT_EQ(KelKeyClientGetKey(&r, layerA_), 0);
    key_ = r.handle;
    u32 remote = 0;
    ASSERT_EQ(KEL2CGetRemoteHandle(key_, &remote, layerA_), 0);
    peer_.layer = layerB_;
    peer_.key = remote;
    g_peer = &peer_;
    KEL2CPk_SetRpcCall(layerA_, LongCall, &peer_);

    ASSERT_NO_FATAL_FAILURE(OpenStacks(5119, Ktl2CoreOps()));
    proc_.DCbCmd = DCB_CMD_EXECUTE_PROC;
    DcbSetU8(&proc_, DCB_POS_PROC_RPCID, KEL1RPCC_RPC_ID);
    DcbSetU16(&proc_, DCB_POS_PROC_TIMER, 18);
    proc_.DCbBuffer = procBuffer_;
    proc_.DCbBufLen = sizeof(procBuffer_);
    proc_.DCbPostRoutine = ServePost;
    KtlStackScope scope(b_.stack);
    ASSERT_EQ(KtlSubmit(&proc_), KTLRC_PENDING);
  }
  void TearDown() override {
    if (fabric_ != nullptr) {
      {
        KtlStackScope scope(b_.stack);
        KtlSubmit(&proc_);  // withdraws the service
      }
    }
    CloseStacks();
    for (KelLayer* l : {layerA_, layerB_}) {
      if (l == nullptr) continue;
      KEL_Done(l);
      KelLayerFree(l);
    }
    g_peer = nullptr;
    TwoStackTest::TearDown();
  }

  // Runs the call on stack A, ticking both stacks until it is posted.
  u8 Run(Call* c) {
    {
      KtlStackScope scope(a_.stack);
      EXPECT_EQ(KTL302(&c->block.dcb, layerA_), KTLRC_PENDING);
    }
    Until([&] { return c->block.posts.load() != 0; }, 30);
    EXPECT_EQ(c->block.posts.load(), 1);
    return c->block.dcb.DCbRetCode;
  }
  bool KeyAlive() {
    u32 remote = 0;
    return KEL2CGetRemoteHandle(key_, &remote, layerA_) == 0;
  }
  // The error line of a refused attempt in the trace (the process's trace
  // file: CTest runs every case in its own process).
  bool Logged(u16 code) {
    return Trace().find("KEL1RPCC Error " + std::to_string(code)) != std::string::npos;
  }

  static constexpr u8 kPeerAddr[8] = {1, 0, 0xB0, 1, 2, 3, 4, 5};
  KelLayer* layerA_ = nullptr;
  KelLayer* layerB_ = nullptr;
  KelKeyHandle key_ = 0;
  Peer peer_;
  DCB proc_{};
  u8 procBuffer_[4096] = {};
};

TEST_F(Kel1Rpcc, ShortAndLongCallsRoundTripAndTheKeyCarriesOn) {
  for (u32 payload : {kShort, kLong, kShort}) {
    SCOPED_TRACE(payload);
    Call c(key_, payload);
    const u32 before = peer_.requests;
    EXPECT_EQ(Run(&c), 0);
    EXPECT_TRUE(c.ReplyIsInverted());
    EXPECT_EQ(peer_.requests, before + 1);
  }
  EXPECT_TRUE(KeyAlive());
}

TEST_F(Kel1Rpcc, BadBlocksAreFinishedAtOnce) {
  struct Case {
    const char* what;
    std::function<void(Call*)> change;
    u8 code;
  } cases[] = {
      {"no key handle", [](Call* c) { KelPutU32(c->buffer.data() + 20, 255); }, 10},
      {"two replies", [](Call* c) { DcbSetU16(&c->block.dcb, DCB_POS_ANSWERS_WANTED, 2); }, 10},
      {"no tries", [](Call* c) { DcbSetU8(&c->block.dcb, DCB_POS_RPC_TRIES, 0); }, 10},
      {"no room for the reply", [](Call* c) { DcbSetU16(&c->block.dcb, DCB_POS_RPC_CAPACITY, 0); },
       10},
      {"payload too large", [](Call* c) { KelPutU16(c->buffer.data() + 3, 61439 + 6); }, 10},
      {"unknown key", [](Call* c) { KelPutU32(c->buffer.data() + 20, 0x7777); }, 10},
      {"not a remote call", [](Call* c) { c->block.dcb.DCbCmd = DCB_CMD_SEND; }, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Call c(key_, kShort);
    k.change(&c);
    EXPECT_EQ(KTL302(&c.block.dcb, layerA_), KTLRC_PENDING);
    EXPECT_EQ(c.block.posts.load(), 1);
    EXPECT_EQ(c.block.dcb.DCbRetCode, k.code);
    EXPECT_EQ(DcbGetU16(&c.block.dcb, DCB_POS_ANSWERS_RECEIVED), 0);
  }
  EXPECT_EQ(peer_.requests, 0u);
  Call ok(key_, kShort);
  EXPECT_EQ(Run(&ok), 0);
  EXPECT_TRUE(ok.ReplyIsInverted());
}

// A stack that is not open refuses the short form's record without a post:
// the caller gets the transport's code once and the key stays.
TEST_F(Kel1Rpcc, ASendTheTransportRefusesFinishesTheCallOnce) {
  KtlStack* closed = KtlStackNew();
  Call c(key_, kShort);
  {
    KtlStackScope scope(closed);
    EXPECT_EQ(KTL302(&c.block.dcb, layerA_), KTLRC_PENDING);
  }
  KtlStackDelete(closed);
  EXPECT_EQ(c.block.posts.load(), 1);
  EXPECT_EQ(c.block.dcb.DCbRetCode, KTLRC_INVALID_COMMAND);
  Call next(key_, kShort);
  EXPECT_EQ(Run(&next), 0);
  EXPECT_TRUE(next.ReplyIsInverted());
}

// The first answer is refused; the same record goes out again and the second
// answer is taken.
TEST_F(Kel1Rpcc, RefusedRepliesAreSentAgainWhileTriesRemain) {
  struct Case {
    const char* what;
    u32 payload;
    u16 code;
    std::function<void(Peer*)> arm;
  } cases[] = {
      {"short form, wrong check value", kShort, 666,
       [](Peer* p) {
         p->tamperShort = [p](u8* r, u32*) {
           if (p->requests == 1) r[28] ^= 1;
         };
       }},
      {"long form, wrong check value", kLong, 666,
       [](Peer* p) {
         p->tamperLong = [p](std::vector<u8>* m) {
           if (p->requests == 1) (*m)[8] ^= 1;
         };
       }},
      {"short form, reply from another key", kShort, 666,
       [](Peer* p) {
         p->tamperShort = [p](u8* r, u32*) {
           if (p->requests == 1) r[30] ^= 0x40;
         };
       }},
      {"short form, corrupted reply", kShort, 662,
       [](Peer* p) {
         p->tamperShort = [p](u8* r, u32*) {
           if (p->requests == 1) r[32 + 40] ^= 0x10;
         };
       }},
      // Decrypts but does not fit behind the request: the counters go back
      // so the answer to the record sent again decrypts.
      {"long form, reply too long for the caller", kLong, 660, [](Peer* p) { p->extraOnce = 3; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    peer_.requests = 0;
    peer_.tamperShort = nullptr;
    peer_.tamperLong = nullptr;
    k.arm(&peer_);
    Call c(key_, k.payload, 0, 2);
    EXPECT_EQ(Run(&c), 0);
    EXPECT_TRUE(c.ReplyIsInverted());
    EXPECT_EQ(peer_.requests, 2u);
    EXPECT_TRUE(Logged(k.code));
  }
}

TEST_F(Kel1Rpcc, ShortAndOversizedRepliesEndTheLastTry) {
  struct Case {
    const char* what;
    u32 payload;
    u16 code;
    std::function<void(Peer*)> arm;
  } cases[] = {
      {"short form, payload below the RPC head", kShort, 644,
       [](Peer* p) {
         p->tamperShort = [](u8* r, u32* length) {
           KelPutU16(r + 3, 4);
           *length = 30;
         };
       }},
      {"short form, more units than sent", kShort, 660,
       [](Peer* p) {
         p->tamperShort = [](u8* r, u32* length) {
           memset(r + *length, 0, 32);
           *length += 32;
           KelPutU16(r + 3, u16(*length - 26));
         };
       }},
      {"long form, head alone", kLong, 644,
       [](Peer* p) { p->tamperLong = [](std::vector<u8>* m) { m->resize(32); }; }},
      {"long form, more units than sent", kLong, 660,
       [](Peer* p) { p->tamperLong = [](std::vector<u8>* m) { m->resize(m->size() + 64, 0); }; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    peer_.requests = 0;
    peer_.tamperShort = nullptr;
    peer_.tamperLong = nullptr;
    k.arm(&peer_);
    Call c(key_, k.payload, 0, 1);
    EXPECT_EQ(Run(&c), 10);
    EXPECT_EQ(DcbGetU16(&c.block.dcb, DCB_POS_ANSWERS_RECEIVED), 0);
    EXPECT_EQ(peer_.requests, 1u);
    EXPECT_TRUE(Logged(k.code));
    // The key stays usable.
    peer_.tamperShort = nullptr;
    peer_.tamperLong = nullptr;
    Call next(key_, kShort);
    EXPECT_EQ(Run(&next), 0);
    EXPECT_TRUE(next.ReplyIsInverted());
  }
}

// The transport drops answers from other stations already; the client checks
// the source of the reply record itself too.
TEST_F(Kel1Rpcc, AShortReplyFromAnotherStationIsRefused) {
  // From station B the reply passes the check (and fails its decryption).
  const struct {
    const u8* station;
    bool refused;
  } cases[] = {{kStationB, false}, {kStationA, true}};
  for (const auto& k : cases) {
    Call c(key_, kShort, 0, 1);
    KEL1RPCCall* call = nullptr;
    {
      KtlStackScope scope(a_.stack);
      ASSERT_EQ(KEL1RPCC_Prepare(&c.block.dcb, &call, layerA_), 0);
    }
    // The request itself comes back as the answer, from the given station.
    u8* request = reinterpret_cast<u8*>(call) + KEL1RPCC_HEAD;
    const u32 length = 32 + 32u * call->units;
    memcpy(request + length, request, length);
    memcpy(request + length + 20, k.station, 6);
    call->dcb.DCbRetCode = 0;
    call->dcb.DCbBufLen = u16(2 * length);
    DcbSetU16(&call->dcb, DCB_POS_ANSWERS_RECEIVED, 1);
    KEL1RPCC_Ktl2Post(&call->dcb);
    EXPECT_EQ(c.block.posts.load(), 1);
    EXPECT_EQ(c.block.dcb.DCbRetCode, 10);
    EXPECT_EQ(Logged(666), k.refused);
  }
}

TEST_F(Kel1Rpcc, OptionBitRetiresTheKeyAfterTheReply) {
  Call c(key_, kShort, 1);
  EXPECT_EQ(Run(&c), 0);
  EXPECT_TRUE(c.ReplyIsInverted());
  EXPECT_FALSE(KeyAlive());
  Call after(key_, kShort);
  EXPECT_EQ(Run(&after), 10);
}

TEST_F(Kel1Rpcc, TheReturnCodeMapping) {
  const struct {
    u16 in;
    u8 out;
  } cases[] = {{0, 0},     {5, 5},    {254, 254},  {255, 10}, {613, 10},
               {4400, 10}, {4405, 5}, {4654, 254}, {4655, 10}};
  for (const auto& k : cases) EXPECT_EQ(KEL1RPCC_MapCode(k.in), k.out) << k.in;
}

}  // namespace
