// Random pools: accounting, reseeding, start-up without sources, Q3 and Q4.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/tests/kel_test_util.hpp"

namespace {

class KelRandRunning : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(KEL_Init(layer_)); }
  void TearDown() override {
    KEL_Done(layer_);
    KelLayerFree(layer_);
  }
  // After the start the reseed thread tops the counter up to the full
  // count, draws a byte for its pause, then rests for at least 20 s: the
  // counter is still until then only once that byte is drawn.
  bool WaitFull() {
    return keltest::WaitFor([&] {
      return KEL0RandQ0GetEntropy(layer_) == u32(KEL0RAND_MAX_ENTROPY - 65536);
    });
  }
  keltest::TempRoot root_;
  KelLayer* layer_ = KelLayerNew();
};

TEST_F(KelRandRunning, Q1DebitsPerChunkAndNeverBelowZero) {
  ASSERT_TRUE(WaitFull());
  const u32 before = KEL0RandQ0GetEntropy(layer_);
  std::vector<u8> b(5000);
  ASSERT_TRUE(KEL0RandQ1L(layer_, b.data(), 100));
  EXPECT_EQ(KEL0RandQ0GetEntropy(layer_), before - 100 * 65536);
  ASSERT_TRUE(KEL0RandQ1L(layer_, b.data(), 5000));
  EXPECT_EQ(KEL0RandQ0GetEntropy(layer_), 0u);
  EXPECT_EQ(KEL0RandQ1L(layer_, b.data(), 0), true);
}

TEST_F(KelRandRunning, StrictDrawReseedsWhenTheCounterIsLow) {
  ASSERT_TRUE(WaitFull());
  std::vector<u8> b(2000, 0);
  ASSERT_TRUE(KEL0RandQ1L(layer_, b.data(), 2000));  // counter to 0
  ASSERT_TRUE(KEL0RandQ0(layer_, b.data(), 600));    // needs reseed rounds first
  EXPECT_LT(KEL0RandQ0GetEntropy(layer_), u32(KEL0RAND_MAX_ENTROPY));
  EXPECT_TRUE(KEL0RandQ0useMAThICentropy(100, layer_));
}

TEST_F(KelRandRunning, DefaultContextEntryPointUsesTheDefaultLayer) {
  u8 b[8];
  EXPECT_EQ(KEL0RandQ1(nullptr, b, sizeof b), 0u);  // the default layer is not running
}

TEST(KelRand, EntropyReadsStoppedBeforeInitAndAfterDone) {
  keltest::TempRoot root;
  KelLayer* layer = KelLayerNew();
  EXPECT_EQ(KEL0RandQ0GetEntropy(layer), 0xFFFFFFFFu);
  ASSERT_TRUE(KEL_Init(layer));
  KEL_Done(layer);
  EXPECT_EQ(KEL0RandQ0GetEntropy(layer), 0xFFFFFFFFu);
  KelLayerFree(layer);
}

TEST(KelRand, StartFailsWithoutOperatingSystemSource) {
  keltest::TempRoot root(false);  // no dev/random, no dev/urandom
  const int baseline = keltest::ThreadCount();
  KelLayer* layer = KelLayerNew();
  EXPECT_FALSE(KEL_Init(layer));
  EXPECT_FALSE(KEL_IsRunning(layer));
  u8 b[4];
  EXPECT_FALSE(KEL0RandQ1L(layer, b, 4));
  EXPECT_TRUE(keltest::WaitFor([&] { return keltest::ThreadCount() <= baseline; }, 3000));
  KelLayerFree(layer);
}

TEST(KelRand, FallbackRoundNeverCountsAsEntropy) {
  keltest::TempRoot root(false);
  KelLayer* layer = KelLayerNew();
  EXPECT_FALSE(KEL0RandQ0putRaw02(layer));  // no device: only the time filler
  layer->rand.stop = 0;
  layer->rand.fullyUp = 1;
  EXPECT_EQ(KEL0RandQ0GetEntropy(layer), 0u);
  layer->rand.stop = 1;
  layer->rand.fullyUp = 0;
  KelLayerFree(layer);
}

TEST(KelRand, ReseedNeedsAFullPieceAndWipesTheBuffer) {
  KelLayer* layer = KelLayerNew();
  std::vector<u8> b(1022, 0x33);
  EXPECT_FALSE(KEL0RandQ0ReSeed(layer, b.data(), 1022, 0));
  EXPECT_EQ(b, std::vector<u8>(1022, 0x5A));
  std::vector<u8> ok(1500, 0x44);
  EXPECT_TRUE(KEL0RandQ0ReSeed(layer, ok.data(), 1500, 0));
  EXPECT_EQ(ok, std::vector<u8>(1500, 0x5A));
  EXPECT_EQ(layer->rand.entropy, 1500 * 16384);  // a quarter of the input counts
  KelLayerFree(layer);
}

TEST_F(KelRandRunning, Q3AndQ4SpanRefillsAndWipeWhatTheyHandOut) {
  auto q3 = std::make_unique<KelQ3State>();
  auto q4 = std::make_unique<KelQ4State>();
  std::memset(q3.get(), 0, sizeof *q3);
  std::memset(q4.get(), 0, sizeof *q4);
  ASSERT_TRUE(KEL0RandQ3Init(q3.get(), layer_));
  ASSERT_TRUE(KEL0RandQ4Init(q4.get(), layer_));
  EXPECT_EQ(q3->position, 960u);
  std::vector<u8> a(2500), b(2500);
  ASSERT_TRUE(KEL0RandQ3(q3.get(), a.data(), 2500));
  EXPECT_EQ(q3->position, 2500u - 960 * 2);
  for (u32 i = 0; i < q3->position; ++i) ASSERT_EQ(q3->buffer[i], 0x5A);
  ASSERT_TRUE(KEL0RandQ4(q4.get(), b.data(), 2500));
  EXPECT_EQ(q4->position, 2500u - 992 * 2);
  EXPECT_NE(a, b);
  // output is not constant and not repeated across refills
  EXPECT_NE(std::vector<u8>(a.begin(), a.begin() + 960),
            std::vector<u8>(a.begin() + 960, a.begin() + 1920));
  // re-keying after the last refill keeps producing
  q3->refills = 1;
  q3->position = 960;
  ASSERT_TRUE(KEL0RandQ3(q3.get(), a.data(), 100));
  // The new key allows 128 + (a random byte) refills, one of which made the
  // buffer these bytes came from.
  EXPECT_GE(q3->refills, 127u);
  KEL0RandQ3Done(q3.get());
  KEL0RandQ4Done(q4.get());
  EXPECT_EQ(q3->cipher.dataKeyed, 0x5A5A5A5Au);
}

}  // namespace
