// Level-3 streams over a stand-in level 2: byte-exact transfer through basic
// and compression streams of every kind, the compression wire format (HIGH
// payloads are one plain zlib stream), stream commands and their refusals,
// hostile records, allocation under contention and the hang-up of a stack.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ktl/core/ktl3.hpp"
#include "ktl/core/tests/ktl3_fake_l2.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"

using k3test::FakeLevel2;
using k3test::FakePort;

namespace ktl3_stream_test {

u8 WaitRc(DCB* d) {
  for (int i = 0; i < 20000 && __atomic_load_n(&d->DCbRetCode, __ATOMIC_ACQUIRE) == 0xFF; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return d->DCbRetCode;
}

std::vector<u8> MakeData(size_t n, u32 seed) {
  std::vector<u8> v(n);
  u32 x = seed;
  size_t i = 0;
  while (i < n) {
    x = x * 1103515245u + 12345u;
    u32 kind = (x >> 16) % 3;
    size_t run = 1 + ((x >> 8) % 300);
    for (size_t k = 0; k < run && i < n; ++k, ++i) {
      x = x * 1103515245u + 12345u;
      v[i] = kind == 0   ? 0x41
             : kind == 1 ? static_cast<u8>("level three "[k % 12])
                         : static_cast<u8>(x >> 24);
    }
  }
  return v;
}

class Ktl3Stream : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ktl3streamXXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("ZELVO_ROOT", root_.c_str(), 1);
    glop_.MaxStreamHandles = 16;
    ASSERT_EQ(K3Open(&glop_), 0);
    l2_.Pair(&a_, &b_, 7, 8);
  }
  void TearDown() override {
    l2_.Drain();
    K3Close();
    std::string cmd = "rm -rf " + root_;
    (void)std::system(cmd.c_str());
  }

  // Allocates a stream on port; returns the stream's port reference.
  void* Alloc(void* port, u8 type, u8 parm, u8 dir, u8* rcOut = nullptr) {
    DCB d{};
    d.DCbCmd = DCB_CMD_STREAM_ALLOC;
    d.DCbPort = port;
    DcbSetU8(&d, K3DCB_POS_TYPE, type);
    DcbSetU8(&d, K3DCB_POS_PARM, parm);
    DcbSetU8(&d, K3DCB_POS_DIRECTION, dir);
    u8 rc = KTL3(&d);
    if (rcOut) *rcOut = rc;
    return rc == 0 ? d.DCbPort : nullptr;
  }

  u8 Send(void* stream, const u8* p, u16 n, u8 cmd) {
    DCB d{};
    d.DCbCmd = cmd;
    d.DCbPort = stream;
    d.DCbBuffer = const_cast<u8*>(p);
    d.DCbBufLen = n;
    KTL3(&d);
    return WaitRc(&d);
  }

  std::vector<u8> Receive(void* stream, size_t total, u16 chunk = 3000) {
    std::vector<u8> out;
    std::vector<u8> buf(chunk);
    while (out.size() < total) {
      DCB d{};
      d.DCbCmd = DCB_CMD_RECEIVE;
      d.DCbPort = stream;
      d.DCbBuffer = buf.data();
      d.DCbBufLen = chunk;
      DcbSetU8(&d, K3DCB_POS_TYPE, 1);
      KTL3(&d);
      if (WaitRc(&d) != 0) break;
      out.insert(out.end(), buf.begin(), buf.begin() + d.DCbBufLen);
    }
    return out;
  }

  // Sends data in pieces (STREAM SEND, the last one a SEND) and receives it.
  std::vector<u8> Transfer(void* tx, void* rx, const std::vector<u8>& data) {
    std::thread sender([&] {
      size_t pos = 0;
      while (pos < data.size()) {
        size_t n = std::min<size_t>(data.size() - pos, 9000 + pos % 5000);
        bool last = pos + n == data.size();
        EXPECT_EQ(Send(tx, data.data() + pos, static_cast<u16>(n),
                       last || pos % 3 == 0 ? DCB_CMD_SEND : DCB_CMD_STREAM_SEND),
                  0);
        pos += n;
      }
    });
    std::vector<u8> got = Receive(rx, data.size());
    sender.join();
    return got;
  }

  u8 HangUp(void* stream) {
    DCB d{};
    d.DCbCmd = DCB_CMD_HANGUP;
    d.DCbPort = stream;
    KTL3(&d);
    return WaitRc(&d);
  }

  std::string root_;
  GlopMain glop_{};
  FakeLevel2 l2_;
  FakePort a_, b_;
};

struct Records {
  std::vector<std::pair<u8, std::vector<u8>>> list;
  bool ok = true;
};

Records ParseRecords(const std::vector<u8>& wire) {
  Records r;
  size_t i = 0;
  while (i + 3 <= wire.size()) {
    u8 tag = wire[i];
    u16 len = static_cast<u16>(wire[i + 1] | wire[i + 2] << 8);
    i += 3;
    if (tag == K3CMP_CHANGE) {
      r.list.push_back({tag, {static_cast<u8>(len)}});
      continue;
    }
    if (i + len > wire.size() || len > K3CMP_BLOCK) {
      r.ok = false;
      return r;
    }
    r.list.push_back({tag, std::vector<u8>(wire.begin() + i, wire.begin() + i + len)});
    i += len;
  }
  r.ok = r.ok && i == wire.size();
  return r;
}

struct KindCase {
  u8 type;
  u8 kind;
};

class Ktl3StreamKinds : public Ktl3Stream, public ::testing::WithParamInterface<KindCase> {};

TEST_P(Ktl3StreamKinds, MovesBytesExactlyBetweenTwoStacks) {
  KindCase c = GetParam();
  void* tx = Alloc(&a_, c.type, c.kind, 1);
  void* rx = Alloc(&b_, c.type, 0, 0);
  ASSERT_NE(tx, nullptr);
  ASSERT_NE(rx, nullptr);
  std::vector<u8> data = MakeData(120000, c.kind * 7 + 1);
  std::vector<u8> got = Transfer(tx, rx, data);
  EXPECT_TRUE(got == data) << "received " << got.size() << " of " << data.size();
  l2_.Drain();

  if (c.type == K3STREAM_COMPRESS) {
    Records rec = ParseRecords(a_.sent);
    ASSERT_TRUE(rec.ok);
    ASSERT_FALSE(rec.list.empty());
    // The first record is the change to the stream's kind.
    EXPECT_EQ(rec.list[0].first, K3CMP_CHANGE);
    EXPECT_EQ(rec.list[0].second[0], c.kind);
    for (size_t i = 1; i < rec.list.size(); ++i) EXPECT_EQ(rec.list[i].first, c.kind);
    if (c.kind == K3CMP_LOW || c.kind >= K3CMP_HIGH1) {
      EXPECT_LT(a_.sent.size(), data.size());
    }
  } else {
    EXPECT_TRUE(a_.sent == data);
  }
  EXPECT_EQ(HangUp(tx), 0);
  EXPECT_EQ(HangUp(rx), 0);
  l2_.Drain();
  EXPECT_EQ(K3xStreamCountEntries(K3Cur()), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, Ktl3StreamKinds,
                         ::testing::Values(KindCase{K3STREAM_BASIC, 0},
                                           KindCase{K3STREAM_COMPRESS, K3CMP_NONE},
                                           KindCase{K3STREAM_COMPRESS, K3CMP_LOW},
                                           KindCase{K3STREAM_COMPRESS, K3CMP_HIGH1},
                                           KindCase{K3STREAM_COMPRESS, K3CMP_HIGH2},
                                           KindCase{K3STREAM_COMPRESS, K3CMP_HIGH3}));

TEST_F(Ktl3Stream, HighPayloadsFormOnePlainZlibStream) {
  void* tx = Alloc(&a_, K3STREAM_COMPRESS, K3CMP_HIGH3, 1);
  void* rx = Alloc(&b_, K3STREAM_COMPRESS, 0, 0);
  std::vector<u8> data = MakeData(50000, 99);
  ASSERT_TRUE(Transfer(tx, rx, data) == data);
  l2_.Drain();
  Records rec = ParseRecords(a_.sent);
  ASSERT_TRUE(rec.ok);
  std::vector<u8> z;
  for (size_t i = 1; i < rec.list.size(); ++i)
    z.insert(z.end(), rec.list[i].second.begin(), rec.list[i].second.end());
  // Plain zlib inflates the concatenated payloads.
  {
    z_stream zs{};
    ASSERT_EQ(inflateInit(&zs), Z_OK);
    std::vector<u8> plain(data.size() + 16);
    zs.next_in = z.data();
    zs.avail_in = static_cast<uInt>(z.size());
    zs.next_out = plain.data();
    zs.avail_out = static_cast<uInt>(plain.size());
    int r = inflate(&zs, Z_SYNC_FLUSH);
    EXPECT_TRUE(r == Z_OK || r == Z_BUF_ERROR);
    plain.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_TRUE(plain == data);
  }
  // And so does another implementation's (Python's zlib module).
  if (std::system("python3 -c 'import zlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  std::string in = root_ + "/payload.z", out = root_ + "/payload.raw";
  std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(z.data()), z.size());
  std::string cmd =
      "python3 -c \"import sys,zlib; d=zlib.decompressobj(); "
      "open(sys.argv[2],'wb').write(d.decompress(open(sys.argv[1],'rb').read()))\" " +
      in + " " + out;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream f(out, std::ios::binary);
  std::vector<u8> plain((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(plain == data);
  HangUp(tx);
  HangUp(rx);
}

TEST_F(Ktl3Stream, ZeroByteSendProducesNoRecord) {
  void* tx = Alloc(&a_, K3STREAM_COMPRESS, K3CMP_LOW, 1);
  ASSERT_NE(tx, nullptr);
  l2_.Drain();
  // The change record waits for a full chunk or an end of message.
  EXPECT_TRUE(a_.sent.empty());
  u8 none = 0;
  EXPECT_EQ(Send(tx, &none, 0, DCB_CMD_SEND), 0);
  l2_.Drain();
  // Only the change record FF 02 00 went out: no data record.
  EXPECT_EQ(a_.sent, (std::vector<u8>{0xFF, K3CMP_LOW, 0}));
  HangUp(tx);
}

TEST_F(Ktl3Stream, StreamConfigChecks) {
  void* tx = Alloc(&a_, K3STREAM_COMPRESS, K3CMP_NONE, 1);
  void* rx = Alloc(&b_, K3STREAM_COMPRESS, 0, 0);
  void* basic = Alloc(&a_, K3STREAM_BASIC, 0, 1);
  auto config = [](void* s, u8 kind) {
    DCB d{};
    d.DCbCmd = DCB_CMD_STREAM_CONFIG;
    d.DCbPort = s;
    DcbSetU8(&d, K3DCB_POS_PARM, kind);
    KTL3(&d);
    return WaitRc(&d);
  };
  EXPECT_EQ(config(tx, 6), K3RC_CONFIG_KIND);
  EXPECT_EQ(config(rx, K3CMP_LOW), K3RC_CONFIG_RECV);
  EXPECT_EQ(config(basic, K3CMP_LOW), K3RC_CONFIG_PENDING);
  // A change of kind in mid-stream: the receiver follows the change record.
  std::vector<u8> d1 = MakeData(20000, 3), d2 = MakeData(30000, 4);
  ASSERT_TRUE(Transfer(tx, rx, d1) == d1);
  l2_.Drain();
  EXPECT_EQ(config(tx, K3CMP_HIGH2), 0);
  ASSERT_TRUE(Transfer(tx, rx, d2) == d2);
  HangUp(tx);
  HangUp(rx);
  HangUp(basic);
}

TEST_F(Ktl3Stream, RefusesBadBlocks) {
  void* rx = Alloc(&b_, K3STREAM_BASIC, 0, 0);
  ASSERT_NE(rx, nullptr);
  DCB d{};
  d.DCbCmd = DCB_CMD_RECEIVE;
  d.DCbPort = rx;
  EXPECT_EQ(KTL3(&d), K3RC_NO_BUFFER);
  u8 buf[8];
  d.DCbBuffer = buf;
  d.DCbBufLen = 0;
  EXPECT_EQ(KTL3(&d), K3RC_RECV_EMPTY);
  // The same block submitted twice: the second submit is refused.
  d.DCbBufLen = sizeof buf;
  EXPECT_EQ(KTL3(&d), 0xFF);
  EXPECT_EQ(KTL3(&d), K3RC_DUPLICATE);
  EXPECT_EQ(d.DCbRetCode, 0xFF);  // the pending block is left as it was
  // No port, and a made-up stream port.
  DCB n{};
  n.DCbCmd = DCB_CMD_SEND;
  EXPECT_EQ(KTL3(&n), K3RC_NO_PORT);
  struct {
    u16 port = 4000;
    u8 junk[64] = {};
  } fake;
  n.DCbPort = &fake;
  EXPECT_EQ(KTL3(&n), K3RC_NO_PORT);
  // Unknown command on a stream; CRYPT HANDLE on a non-encryption stream.
  DCB x{};
  x.DCbCmd = 0x42;
  x.DCbPort = rx;
  EXPECT_EQ(KTL3(&x), K3RC_NOT_SERVED);
  x.DCbCmd = DCB_CMD_STREAM_CRYPT_HANDLE;
  EXPECT_EQ(KTL3(&x), K3RC_KEL_NOT_RUNNING);
  // Encryption stream without KEL: INIT fails with 96.
  u8 rc = 0;
  EXPECT_EQ(Alloc(&a_, K3STREAM_CRYPT, 0, 1, &rc), nullptr);
  EXPECT_EQ(rc, K3RC_KEL_NOT_RUNNING);
  EXPECT_EQ(HangUp(rx), 0);
  EXPECT_EQ(d.DCbRetCode, KTLRC_SESSION_CLOSED);
}

// A stand-in for the KEL1 stream functions: a byte-wise XOR with the key
// handle's low byte and the sub-level, through small buffers.
struct FakeKel {
  u8 in[300];
  u16 inFill = 0;
  u8 out[300];
  u16 outPos = 0, outLen = 0;
  u32 key = 0;
  u8 sub = 0;
};
int g_kelStates = 0;
void* KelSendInit(u32 key) {
  auto* k = new FakeKel;
  k->key = key;
  ++g_kelStates;
  return k;
}
void* KelRecvInit() {
  ++g_kelStates;
  return new FakeKel;
}
bool KelRun(void* st, u8) {
  auto* k = static_cast<FakeKel*>(st);
  if (k->outPos < k->outLen) return true;  // previous output not taken yet
  for (u16 i = 0; i < k->inFill; ++i) k->out[i] = static_cast<u8>(k->in[i] ^ 0x5C);
  k->outLen = k->inFill;
  k->outPos = 0;
  k->inFill = 0;
  return true;
}
bool KelRecv(void* st) {
  return KelRun(st, 0);
}
bool KelEmpty(void* st) {
  auto* k = static_cast<FakeKel*>(st);
  return k->inFill == 0 && k->outPos >= k->outLen;
}
bool KelSubLev(void* st, u8 sub) {
  static_cast<FakeKel*>(st)->sub = sub;
  return sub != 9;
}
void KelFree(void* st) {
  --g_kelStates;
  delete static_cast<FakeKel*>(st);
}
bool KelView(void* st, K3KelStreamView* v) {
  auto* k = static_cast<FakeKel*>(st);
  v->in = k->in;
  v->inFill = &k->inFill;
  v->inCapacity = sizeof k->in;
  v->out = k->out;
  v->outPos = &k->outPos;
  v->outLen = &k->outLen;
  v->lastError = 0;
  v->keyHandle = k->key;
  return true;
}
const K3KelStreamOps kFakeKel = {KelSendInit, KelRecvInit, KelRun,  KelRecv, KelEmpty,
                                 KelSubLev,   KelFree,     KelFree, KelView};

TEST_F(Ktl3Stream, EncryptionStreamsGoThroughTheKelSeam) {
  K3HlpAllocGlobals()->kelInited = 1;
  K3SetKelStreamOps(&kFakeKel);
  DCB d{};
  d.DCbCmd = DCB_CMD_STREAM_ALLOC;
  d.DCbPort = &a_;
  DcbSetU8(&d, K3DCB_POS_TYPE, K3STREAM_CRYPT);
  DcbSetU8(&d, K3DCB_POS_DIRECTION, 1);
  DcbSetU32(&d, K3DCB_POS_KEYHANDLE, 0x1234);
  ASSERT_EQ(KTL3(&d), 0);
  void* tx = d.DCbPort;
  void* rx = Alloc(&b_, K3STREAM_CRYPT, 0, 0);
  ASSERT_NE(rx, nullptr);
  // Compression on top of encryption, as a guest session stacks them.
  void* ctx = Alloc(tx, K3STREAM_COMPRESS, K3CMP_LOW, 1);
  void* crx = Alloc(rx, K3STREAM_COMPRESS, 0, 0);
  ASSERT_TRUE(ctx && crx);
  std::vector<u8> data = MakeData(60000, 11);
  EXPECT_TRUE(Transfer(ctx, crx, data) == data);
  l2_.Drain();
  // What crossed the line is enciphered.
  Records plain = ParseRecords(a_.sent);
  EXPECT_FALSE(plain.ok && !plain.list.empty() && plain.list[0].first == K3CMP_CHANGE);

  // The partner of an encryption stream is the other one on its port.
  void* aRx = Alloc(&a_, K3STREAM_CRYPT, 0, 0);
  ASSERT_NE(aRx, nullptr);
  auto kelOf = [](void* s) { return *static_cast<void**>(static_cast<K3StreamEntry*>(s)->xform); };
  EXPECT_EQ(Ktl3StreamFindMatchingKel(kelOf(tx)), kelOf(aRx));
  EXPECT_EQ(Ktl3StreamFindMatchingKel(kelOf(aRx)), kelOf(tx));
  EXPECT_EQ(Ktl3StreamFindMatchingKel(kelOf(rx)), nullptr);
  EXPECT_EQ(HangUp(aRx), 0);

  DCB h{};
  h.DCbCmd = DCB_CMD_STREAM_CRYPT_HANDLE;
  h.DCbPort = tx;
  EXPECT_EQ(KTL3(&h), 0);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(h.DCbBuffer), 0x1234u);
  h.DCbPort = rx;
  EXPECT_EQ(KTL3(&h), K3RC_KEL_NOT_RUNNING);
  DCB c{};
  c.DCbCmd = DCB_CMD_STREAM_CONFIG;
  c.DCbPort = tx;
  DcbSetU8(&c, K3DCB_POS_PARM, 9);
  EXPECT_EQ(KTL3(&c), K3RC_SUBLEVEL);
  DcbSetU8(&c, K3DCB_POS_PARM, 2);
  EXPECT_EQ(KTL3(&c), 0);
  EXPECT_EQ(HangUp(ctx), 0);
  EXPECT_EQ(HangUp(crx), 0);
  l2_.Drain();
  EXPECT_EQ(g_kelStates, 0);
  K3SetKelStreamOps(nullptr);
  K3HlpAllocGlobals()->kelInited = 0;
}

struct HostileCase {
  const char* name;
  std::vector<u8> bytes;
};

TEST_F(Ktl3Stream, HostileCompressionRecordsAreRefused) {
  std::vector<u8> lowBomb = {0xFF, K3CMP_LOW, 0};
  // Method-2 records of 255 runs each: 40 records unpack to 10200 bytes.
  std::vector<u8> payload;
  for (int i = 0; i < 40; ++i) payload.insert(payload.end(), {0, 255, 0x55});
  lowBomb.push_back(K3CMP_LOW);
  lowBomb.push_back(static_cast<u8>(payload.size()));
  lowBomb.push_back(0);
  lowBomb.insert(lowBomb.end(), payload.begin(), payload.end());
  std::vector<u8> tooLong = {0xFF, K3CMP_NONE, 0, K3CMP_NONE, 0x59, 0x1B};  // 7001 bytes
  tooLong.resize(tooLong.size() + 7001, 0x20);
  std::vector<u8> badZ = {0xFF, K3CMP_HIGH1, 0, K3CMP_HIGH1, 4, 0, 0xDE, 0xAD, 0xBE, 0xEF};
  const HostileCase cases[] = {{"record over 7000", tooLong},
                               {"LOW unpacking past the block", lowBomb},
                               {"HIGH not a deflate stream", badZ}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakePort p, q;
    l2_.Pair(&p, &q, 20, 21);
    void* rx = Alloc(&p, K3STREAM_COMPRESS, 0, 0);
    ASSERT_NE(rx, nullptr);
    l2_.Inject(&p, c.bytes);
    std::vector<u8> buf(20000);
    DCB d{};
    d.DCbCmd = DCB_CMD_RECEIVE;
    d.DCbPort = rx;
    d.DCbBuffer = buf.data();
    d.DCbBufLen = static_cast<u16>(buf.size());
    KTL3(&d);
    EXPECT_EQ(WaitRc(&d), K3RC_BAD_RECORD);
    EXPECT_EQ(HangUp(rx), 0);
    l2_.Drain();
  }
}

TEST_F(Ktl3Stream, ReceiveRefusedAfterTheHangUpPostFreesItsBuffer) {
  // Level 2 posts the hang-up first: the stream is freed while its lower
  // RECEIVE is still held below, and that block's late refusal frees its
  // buffer (a leak otherwise).
  for (u8 type : {K3STREAM_BASIC, K3STREAM_COMPRESS}) {
    SCOPED_TRACE(type);
    FakePort p, q;
    l2_.Pair(&p, &q, 20, 21);
    p.refuseAfterHangUp = true;
    void* rx = Alloc(&p, type, 0, 0);
    ASSERT_NE(rx, nullptr);
    l2_.Drain();
    EXPECT_EQ(HangUp(rx), 0);
    l2_.Drain();
    // The entry is free and can be allocated again.
    void* again = Alloc(&q, type, 0, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(HangUp(again), 0);
    l2_.Drain();
  }
}

// The hang-up's post frees the stream while level 2 still holds its lower
// RECEIVE.
class Ktl3StreamHeldBelow : public Ktl3Stream {
 protected:
  void SetUp() override {
    Ktl3Stream::SetUp();
    l2_.Pair(&p_, &q_, 20, 21);
    p_.holdReceiveAtHangUp = true;
    void* rx = Alloc(&p_, K3STREAM_BASIC, 0, 0);
    ASSERT_NE(rx, nullptr);
    l2_.Drain();
    ASSERT_EQ(HangUp(rx), 0);
    l2_.Drain();
    held_ = p_.recv;
    ASSERT_NE(held_, nullptr);
  }
  FakePort p_, q_;
  DCB* held_ = nullptr;
};

TEST_F(Ktl3StreamHeldBelow, EntryIsHandedOutAgainOnlyAfterTheLatePost) {
  // Every other entry is taken; refilling the freed one would overwrite the
  // block that level 2 still queues.
  std::vector<void*> streams;
  while (void* s = Alloc(&q_, K3STREAM_BASIC, 0, 1)) streams.push_back(s);
  EXPECT_EQ(streams.size(), glop_.MaxStreamHandles - 1u);
  EXPECT_EQ(held_->DCbCmd, DCB_CMD_RECEIVE);
  EXPECT_EQ(held_->DCbPort, &p_);
  l2_.ReleaseHeld(&p_, 10);
  l2_.Drain();
  void* again = Alloc(&q_, K3STREAM_BASIC, 0, 1);
  EXPECT_NE(again, nullptr);
  if (again != nullptr) streams.push_back(again);
  for (void* s : streams) EXPECT_EQ(HangUp(s), 0);
}

// The block is never posted: the close frees the buffer it kept (the leak
// checker reports it otherwise).
TEST_F(Ktl3StreamHeldBelow, CloseFreesTheBufferOfABlockStillBelow) {
  EXPECT_NE(held_->DCbBuffer, nullptr);
}

TEST_F(Ktl3Stream, UnknownKindStopsDelivery) {
  void* rx = Alloc(&b_, K3STREAM_COMPRESS, 0, 0);
  l2_.Inject(&b_, {0xFF, 9, 0, 1, 3, 0, 'a', 'b', 'c'});
  l2_.Drain();
  u8 buf[16];
  DCB d{};
  d.DCbCmd = DCB_CMD_RECEIVE;
  d.DCbPort = rx;
  d.DCbBuffer = buf;
  d.DCbBufLen = sizeof buf;
  DcbSetU8(&d, K3DCB_POS_TYPE, 1);
  KTL3(&d);
  l2_.Drain();
  EXPECT_EQ(d.DCbRetCode, 0xFF);
  EXPECT_EQ(HangUp(rx), 0);
  EXPECT_EQ(d.DCbRetCode, KTLRC_SESSION_CLOSED);
}

TEST_F(Ktl3Stream, ReceiveWithoutEarlyFlagWaitsUntilFull) {
  void* tx = Alloc(&a_, K3STREAM_BASIC, 0, 1);
  void* rx = Alloc(&b_, K3STREAM_BASIC, 0, 0);
  std::vector<u8> buf(100);
  DCB d{};
  d.DCbCmd = DCB_CMD_RECEIVE;
  d.DCbPort = rx;
  d.DCbBuffer = buf.data();
  d.DCbBufLen = 100;
  KTL3(&d);
  std::vector<u8> part(60, 7);
  ASSERT_EQ(Send(tx, part.data(), 60, DCB_CMD_SEND), 0);
  l2_.Drain();
  EXPECT_EQ(d.DCbRetCode, 0xFF);
  ASSERT_EQ(Send(tx, part.data(), 60, DCB_CMD_SEND), 0);
  EXPECT_EQ(WaitRc(&d), 0);
  EXPECT_EQ(d.DCbBufLen, 100);
  HangUp(tx);
  HangUp(rx);
}

TEST_F(Ktl3Stream, StackedStreamsAndHangUpOfTheTop) {
  // Compression over basic on each side; hanging up the top ends the stack.
  void* txb = Alloc(&a_, K3STREAM_BASIC, 0, 1);
  void* rxb = Alloc(&b_, K3STREAM_BASIC, 0, 0);
  void* tx = Alloc(txb, K3STREAM_COMPRESS, K3CMP_HIGH1, 1);
  void* rx = Alloc(rxb, K3STREAM_COMPRESS, 0, 0);
  ASSERT_TRUE(tx && rx);
  EXPECT_EQ(K3xStreamCountEntries(K3Cur()), 4);
  std::vector<u8> data = MakeData(80000, 5);
  EXPECT_TRUE(Transfer(tx, rx, data) == data);
  EXPECT_EQ(HangUp(tx), 0);
  EXPECT_EQ(HangUp(rx), 0);
  l2_.Drain();
  EXPECT_EQ(K3xStreamCountEntries(K3Cur()), 0);
  EXPECT_TRUE(a_.hungUp && b_.hungUp);
}

TEST_F(Ktl3Stream, ConcurrentAllocationsNeverShareAnEntry) {
  std::vector<void*> got(16, nullptr);
  std::vector<std::thread> th;
  for (int i = 0; i < 16; ++i)
    th.emplace_back([&, i] { got[i] = Alloc(i % 2 ? &a_ : &b_, K3STREAM_BASIC, 0, 1); });
  for (auto& t : th) t.join();
  std::set<void*> entries;
  std::set<u16> ports;
  for (void* p : got) {
    ASSERT_NE(p, nullptr);
    entries.insert(p);
    ports.insert(static_cast<K3StreamEntry*>(p)->port);
  }
  EXPECT_EQ(entries.size(), 16u);
  EXPECT_EQ(ports.size(), 16u);
  u8 rc = 0;
  EXPECT_EQ(Alloc(&a_, K3STREAM_BASIC, 0, 1, &rc), nullptr);
  EXPECT_EQ(rc, K3RC_NO_ENTRY);
  for (void* p : got) HangUp(p);
}

TEST_F(Ktl3Stream, PortsWrapAndSkipNumbersInUse) {
  K3OpenState* st = K3Cur();
  st->lastPort = 65534;
  void* s1 = Alloc(&a_, K3STREAM_BASIC, 0, 1);
  EXPECT_EQ(static_cast<K3StreamEntry*>(s1)->port, 65535);
  void* s2 = Alloc(&a_, K3STREAM_BASIC, 0, 1);
  EXPECT_EQ(static_cast<K3StreamEntry*>(s2)->port, 1024);
  st->lastPort = 65535;
  void* s3 = Alloc(&a_, K3STREAM_BASIC, 0, 1);
  EXPECT_EQ(static_cast<K3StreamEntry*>(s3)->port, 1025);
  HangUp(s1);
  HangUp(s2);
  HangUp(s3);
}

// A block stamped with its stream's port number is refused once the entry was
// freed and taken by another stream: a late hang-up of the first stream's
// session leaves the stream that took its entry.
TEST_F(Ktl3Stream, BlockOfAFreedStreamLeavesTheStreamThatTookItsEntry) {
  K3OpenState* st = K3Cur();
  const u16 index = st->nextIndex;
  auto* first = static_cast<K3StreamEntry*>(Alloc(&a_, K3STREAM_BASIC, 0, 1));
  ASSERT_NE(first, nullptr);
  const u16 firstPort = first->port;
  EXPECT_EQ(HangUp(first), 0);
  l2_.Drain();
  st->nextIndex = index;
  auto* next = static_cast<K3StreamEntry*>(Alloc(&b_, K3STREAM_BASIC, 0, 1));
  ASSERT_EQ(next, first) << "the freed entry is taken again";
  ASSERT_NE(next->port, firstPort);

  DCB late{};
  late.DCbCmd = DCB_CMD_HANGUP;
  late.DCbPort = first;
  DcbSetU32(&late, DCB_POS_HANDLE_ID, firstPort);
  DcbSetU8(&late, DCB_POS_HANDLE_KIND, DCB_HANDLE_STREAM_PORT);
  KTL3(&late);
  EXPECT_EQ(WaitRc(&late), K3RC_NO_PORT);
  l2_.Drain();
  EXPECT_FALSE(b_.hungUp);
  EXPECT_EQ(K3xStreamCountEntries(st), 1);

  // Stamped with its own port number, the hang-up ends the stream.
  DCB now{};
  now.DCbCmd = DCB_CMD_HANGUP;
  now.DCbPort = next;
  DcbSetU32(&now, DCB_POS_HANDLE_ID, next->port);
  DcbSetU8(&now, DCB_POS_HANDLE_KIND, DCB_HANDLE_STREAM_PORT);
  KTL3(&now);
  EXPECT_EQ(WaitRc(&now), 0);
  l2_.Drain();
  EXPECT_TRUE(b_.hungUp);
  EXPECT_EQ(K3xStreamCountEntries(st), 0);
}

// Every block a stream puts on its lower port carries the stamp its
// allocating block had for that port: a stream that outlives its session's
// level-2 port cannot send, receive or hang up on the session that takes the
// port next (level 2 refuses the stamp of another generation).
TEST_F(Ktl3Stream, BlocksBelowCarryTheLowerPortsStampOfTheAllocation) {
  DCB d{};
  d.DCbCmd = DCB_CMD_STREAM_ALLOC;
  d.DCbPort = &a_;
  DcbSetU8(&d, K3DCB_POS_TYPE, K3STREAM_BASIC);
  DcbSetU8(&d, K3DCB_POS_DIRECTION, 1);
  DcbSetU32(&d, DCB_POS_HANDLE_ID, 77);
  DcbSetU8(&d, DCB_POS_HANDLE_KIND, DCB_HANDLE_PORT_GENERATION);
  ASSERT_EQ(KTL3(&d), 0);
  void* tx = d.DCbPort;
  void* rx = Alloc(&b_, K3STREAM_BASIC, 0, 0);
  ASSERT_NE(rx, nullptr);
  std::vector<u8> data = MakeData(5000, 3);
  EXPECT_TRUE(Transfer(tx, rx, data) == data);
  EXPECT_EQ(HangUp(tx), 0);
  HangUp(rx);
  l2_.Drain();
  ASSERT_FALSE(a_.stamps.empty());
  for (const auto& stamp : a_.stamps) {
    EXPECT_EQ(stamp.first, DCB_HANDLE_PORT_GENERATION);
    EXPECT_EQ(stamp.second, 77u);
  }
  // A stream allocated with no stamp puts none on its blocks.
  for (const auto& stamp : b_.stamps) EXPECT_EQ(stamp.first, DCB_HANDLE_NONE);
}

}  // namespace ktl3_stream_test
