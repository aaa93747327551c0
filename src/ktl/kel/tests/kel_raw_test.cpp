// Raw stream encryption: round trips in every algorithm set, message layout,
// limits, tampering and the error counter.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_raw.hpp"
#include "ktl/kel/tests/kel_test_util.hpp"

namespace kel_raw_test {

using Bytes = std::vector<u8>;

Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<u8>(g());
  return b;
}

// Secure-heap contexts, released with their keys.
struct Pair {
  KEL1RawEncCtx* enc = static_cast<KEL1RawEncCtx*>(KEL0MemAlloc(sizeof(KEL1RawEncCtx)));
  KEL1RawCtx* dec = static_cast<KEL1RawCtx*>(KEL0MemAlloc(sizeof(KEL1RawCtx)));
  ~Pair() {
    KEL1RawEncryptDone(enc);
    KEL1RawDecryptDone(dec);
    kyuFreeAddr(enc);
    kyuFreeAddr(dec);
  }
  bool Init(u32 set, KelLayer* layer, u16 maxData = 32704) {
    Bytes material = RandomBytes(128, set + 100);
    enc->h.maxData = maxData;
    dec->h.maxData = maxData;
    return KEL1RawEncryptInit(enc, material.data(), set, layer) &&
           KEL1RawDecryptInit(dec, material.data(), set);
  }
};

// Encrypts data (or a control message with the handle) into a fresh block.
Bytes Encrypt(KEL1RawCtx* ctx, const Bytes& data, bool control = false, u32 handle = 0) {
  Bytes block(8 + (control ? 4 : data.size()) + 64 + 32 + KEL_HASH_SLACK);
  if (control)
    std::memcpy(block.data() + 8, &handle, 4);
  else if (!data.empty())
    std::memcpy(block.data() + 8, data.data(), data.size());
  u32 units = KEL1RawEncrypt(ctx, block.data(), control ? KEL1RAW_CONTROL : u16(data.size()));
  block.resize(units * 32);
  return block;
}

// Decrypts one message; -2 on error, data in *out.
i32 Decrypt(KEL1RawCtx* ctx, Bytes wire, Bytes* out = nullptr) {
  if (wire.size() < 32) return -2;
  wire.resize(wire.size() + KEL_HASH_SLACK);
  u32 units = KEL1RawDecryptB0(ctx, wire.data());
  if (units == 0) return -2;
  EXPECT_EQ(units * 32 + KEL_HASH_SLACK, wire.size());
  i32 n = KEL1RawDecryptFinish(ctx, wire.data());
  if (out != nullptr && n >= 0) out->assign(wire.begin() + 8, wire.begin() + 8 + n);
  if (out != nullptr && n == -1) out->assign(wire.begin() + 8, wire.begin() + 12);
  return n;
}

class KelRaw : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(KEL_Init(layer_)); }
  void TearDown() override {
    KEL_Done(layer_);
    KelLayerFree(layer_);
  }
  keltest::TempRoot root_;
  KelLayer* layer_ = KelLayerNew();
};

TEST_F(KelRaw, RoundTripInEverySet) {
  const struct {
    u32 set;
    bool valid;
    u32 macLength;
  } sets[] = {{0, true, 0},  {1, true, 0},  {2, true, 20}, {3, true, 32},
              {4, false, 0}, {5, false, 0}, {6, true, 20}, {7, true, 32}};
  const size_t lengths[] = {0, 1, 23, 24, 25, 100, 4000, 32704};
  for (const auto& s : sets) {
    Pair p;
    if (!s.valid) {
      EXPECT_FALSE(p.Init(s.set, layer_)) << s.set;
      EXPECT_EQ(p.enc->h.error, KELERR_RAW_ARGS) << s.set;
      continue;
    }
    ASSERT_TRUE(p.Init(s.set, layer_)) << s.set;
    EXPECT_EQ(p.enc->h.maxUnits, (s.macLength + 32704 + 39) >> 5);
    for (size_t len : lengths) {
      Bytes data = RandomBytes(len, static_cast<unsigned>(len));
      Bytes wire = Encrypt(p.enc, data);
      if (s.set == 0) {
        EXPECT_TRUE(wire.empty()) << "set 0 carries control messages only";
        EXPECT_EQ(p.enc->h.error, KELERR_RAW_INACTIVE);
        break;
      }
      ASSERT_EQ(wire.size(), (s.macLength + len + 39) & ~31u) << s.set << " " << len;
      EXPECT_EQ(i32(wire.size() / 32), KEL1RawNeedInt(s.set, u32(len)));
      if (s.set >= 6 && len > 16) {
        EXPECT_EQ(std::search(wire.begin(), wire.end(), data.begin(), data.begin() + 16),
                  wire.end())
            << "plaintext visible in set " << s.set;
      }
      Bytes back;
      ASSERT_EQ(Decrypt(p.dec, wire, &back), i32(len)) << s.set << " " << len;
      EXPECT_EQ(back, data) << s.set << " " << len;
    }
    Bytes handle;
    Bytes ctl = Encrypt(p.enc, {}, true, 0x12345678);
    ASSERT_EQ(Decrypt(p.dec, ctl, &handle), -1) << s.set;
    EXPECT_EQ(handle, (Bytes{0x78, 0x56, 0x34, 0x12}));
  }
}

TEST(KelRawMini, ControlMessageInSetZeroIsOnePlainUnit) {
  KEL1RawHdr enc, dec;
  ASSERT_NE(KEL1RawMiniInit(&enc, 0, 64, 0), nullptr);
  ASSERT_NE(KEL1RawMiniInit(&dec, 0, 64, 0), nullptr);
  auto* e = reinterpret_cast<KEL1RawCtx*>(&enc);
  Bytes wire = Encrypt(e, {}, true, 0x0A0B0C0D);
  const Bytes expected = {0,    0,    0,    0,    0,    0,    0xFF, 0xFF, 0x0D, 0x0C, 0x0B,
                          0x0A, 0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                          0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};
  EXPECT_EQ(wire, expected);
  Bytes payload;
  EXPECT_EQ(Decrypt(reinterpret_cast<KEL1RawCtx*>(&dec), wire, &payload), -1);
  EXPECT_EQ(payload, (Bytes{0x0D, 0x0C, 0x0B, 0x0A}));
  // a data message on set 0 is refused on both sides
  EXPECT_TRUE(Encrypt(e, Bytes(3, 1)).empty());
  Bytes forged = wire;
  forged[6] = 3;
  forged[7] = 0;
  EXPECT_EQ(Decrypt(reinterpret_cast<KEL1RawCtx*>(&dec), forged), -2);
  EXPECT_EQ(dec.error, KELERR_RAW_SET0DATA);
}

TEST(KelRawMini, InitArguments) {
  const struct {
    u32 units, data, set;
    bool ok;
    u16 maxData;
    u32 maxUnits;
  } cases[] = {
      {0, 64, 1, true, 64, 3},
      {2, 0, 1, true, 56, 2},
      {0, 0, 1, false, 0, 0},
      {2, 64, 1, false, 0, 0},
      {0, 3, 1, false, 0, 0},
      {0, 64, 2, false, 0, 0},
      {0, 0xFFFE, 0, true, 0xFFFE, 2049},
      {0xFFFF, 0, 1, false, 0, 0},
  };
  for (const auto& c : cases) {
    KEL1RawHdr h;
    KEL1RawHdr* r = KEL1RawMiniInit(&h, c.units, c.data, c.set);
    EXPECT_EQ(r != nullptr, c.ok) << c.units << " " << c.data << " " << c.set;
    if (c.ok) {
      EXPECT_EQ(h.maxData, c.maxData);
      EXPECT_EQ(h.maxUnits, c.maxUnits);
      EXPECT_EQ(h.counter, 1u);
    } else {
      EXPECT_EQ(h.error, KELERR_RAW_ARGS);
    }
  }
  // a 1-byte message in set 1 takes one unit
  KEL1RawHdr h;
  KEL1RawMiniInit(&h, 0, 100, 1);
  EXPECT_EQ(Encrypt(reinterpret_cast<KEL1RawCtx*>(&h), Bytes(1, 7)).size(), 32u);
}

TEST_F(KelRaw, LengthLimitAndOneByteInSetSeven) {
  Pair p;
  ASSERT_TRUE(p.Init(7, layer_, 1000));
  EXPECT_EQ(Encrypt(p.enc, Bytes(1, 1)).size(), 64u);
  Bytes full = Encrypt(p.enc, Bytes(1000, 2));
  EXPECT_FALSE(full.empty());
  EXPECT_TRUE(Encrypt(p.enc, Bytes(1001, 3)).empty());
  EXPECT_EQ(p.enc->h.error, KELERR_RAW_TOOLONG);
}

TEST_F(KelRaw, ReplayAndTamperingFailTheMacAndTheHundredFirstDeactivates) {
  Pair p;
  ASSERT_TRUE(p.Init(7, layer_));
  Bytes first = Encrypt(p.enc, RandomBytes(100, 1));
  Bytes second = Encrypt(p.enc, RandomBytes(100, 2));

  // the same message twice: the counter has moved on
  ASSERT_TRUE(KEL1RawDecryptSave(p.dec));
  ASSERT_EQ(Decrypt(p.dec, first), 100);
  ASSERT_TRUE(KEL1RawDecryptRestore(p.dec));
  EXPECT_EQ(Decrypt(p.dec, first), -2);
  EXPECT_EQ(p.dec->h.error, KELERR_RAW_MAC);

  // a flipped bit in the last unit
  Bytes tampered = second;
  tampered.back() ^= 0x01;
  ASSERT_TRUE(KEL1RawDecryptSave(p.dec));
  for (int i = 2; i <= 100; ++i) {
    ASSERT_TRUE(KEL1RawDecryptRestore(p.dec));
    ASSERT_EQ(Decrypt(p.dec, tampered), -2) << i;
    ASSERT_EQ(p.dec->h.error, KELERR_RAW_MAC) << i;
    ASSERT_TRUE(p.dec->h.active) << i;
  }
  ASSERT_TRUE(KEL1RawDecryptRestore(p.dec));
  EXPECT_EQ(Decrypt(p.dec, tampered), -2);
  EXPECT_EQ(p.dec->h.error, KELERR_RAW_TOOMANY);
  EXPECT_FALSE(p.dec->h.active);
  EXPECT_FALSE(KEL1RawDecryptRestore(p.dec));
  EXPECT_EQ(Decrypt(p.dec, second), -2);
}

TEST_F(KelRaw, SuccessHalvesTheErrorCountAndWipesTheBlock) {
  Pair p;
  ASSERT_TRUE(p.Init(6, layer_));
  Bytes good = Encrypt(p.enc, RandomBytes(40, 9));
  Bytes bad = good;
  bad[40] ^= 0x80;
  ASSERT_TRUE(KEL1RawDecryptSave(p.dec));
  for (int i = 0; i < 10; ++i) {
    KEL1RawDecryptRestore(p.dec);
    Decrypt(p.dec, bad);
  }
  EXPECT_EQ(p.dec->h.errorCount, 10);
  KEL1RawDecryptRestore(p.dec);
  Bytes wire = good;
  wire.resize(good.size() + KEL_HASH_SLACK, 0x11);
  ASSERT_GT(KEL1RawDecryptB0(p.dec, wire.data()), 0u);
  ASSERT_EQ(KEL1RawDecryptFinish(p.dec, wire.data()), 40);
  EXPECT_EQ(p.dec->h.errorCount, 5);
  EXPECT_EQ(p.dec->h.lastAccepted, 1u);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(wire[i], 0x5A);
  for (size_t i = 48; i < wire.size(); ++i) ASSERT_EQ(wire[i], 0x5A) << i;
  // setting the IVs again needs a counter above the last accepted one
  p.dec->h.lastAccepted = p.dec->h.counter;
  EXPECT_FALSE(KEL1RawDecryptIV(p.dec));
  EXPECT_EQ(p.dec->h.error, KELERR_RAW_REPLAY);
  EXPECT_TRUE(KEL1RawEncryptIV(p.enc));
  EXPECT_TRUE(p.enc->h.ivRefreshed);
}

TEST_F(KelRaw, InitRefusesInitialisedContextAndDoneRemovesKeys) {
  Pair p;
  ASSERT_TRUE(p.Init(7, layer_));
  Bytes material(128, 1);
  EXPECT_FALSE(KEL1RawDecryptInit(p.dec, material.data(), 7));
  EXPECT_EQ(p.dec->h.error, KELERR_RAW_REINIT);
  KEL1RawDecryptDone(p.dec);
  EXPECT_FALSE(p.dec->h.initialised);
  EXPECT_EQ(p.dec->cipherA.dataKeyed, 0x5A5A5A5Au);
  EXPECT_EQ(p.dec->hmac[100], 0x5A);
  // the sticky error keeps a re-init out until it is cleared
  EXPECT_FALSE(KEL1RawDecryptInit(p.dec, material.data(), 7));
  p.dec->h.error = 0;
  p.dec->h.maxData = 0;
  p.dec->h.maxUnits = 0;
  EXPECT_FALSE(KEL1RawDecryptInit(p.dec, material.data(), 7));  // no size preset
  EXPECT_EQ(p.dec->h.error, KELERR_RAW_ARGS);
}

TEST(KelRawTwoLayers, CallerAndAnswerSideBySide) {
  keltest::TempRoot root;
  KelLayer* caller = KelLayerNew();
  KelLayer* answerer = KelLayerNew();
  ASSERT_TRUE(KEL_Init(caller));
  ASSERT_TRUE(KEL_Init(answerer));
  Bytes material = RandomBytes(128, 42);
  auto* enc = static_cast<KEL1RawEncCtx*>(KEL0MemAlloc(sizeof(KEL1RawEncCtx)));
  auto* dec = static_cast<KEL1RawCtx*>(KEL0MemAlloc(sizeof(KEL1RawCtx)));
  enc->h.maxData = dec->h.maxData = 1000;
  ASSERT_TRUE(KEL1RawEncryptInit(enc, material.data(), 7, caller));
  ASSERT_TRUE(KEL1RawDecryptInit(dec, material.data(), 7));
  EXPECT_EQ(enc->layer, caller);
  Bytes msg = RandomBytes(500, 1), back;
  EXPECT_EQ(Decrypt(dec, Encrypt(enc, msg), &back), 500);
  EXPECT_EQ(back, msg);
  KEL1RawEncryptDone(enc);
  KEL1RawDecryptDone(dec);
  kyuFreeAddr(enc);
  kyuFreeAddr(dec);
  KEL_Done(caller);
  KEL_Done(answerer);
  KelLayerFree(caller);
  KelLayerFree(answerer);
}

}  // namespace kel_raw_test
