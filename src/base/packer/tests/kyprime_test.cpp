// The shared scrambler priming: the packed form is what a fresh model makes
// of the text, and a model primed for packing and one primed for unpacking
// stay in step.
#include "base/packer/kyprime.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

TEST(KyPrime, PackedFormIsTheTextPackedByAFreshModel) {
  std::vector<uint8_t> model(KYPackerSize());
  KYPackerState* st = KYPackerInit(model.data());
  uint8_t out[200];
  uint16_t n = 0;
  ASSERT_TRUE(KYPackerPack(st, 7, out, &n, sizeof out, KYPackerPrimeText, 70));
  ASSERT_EQ(n, 101);
  EXPECT_EQ(std::memcmp(out, KYPackerPrimePacked, 101), 0);
}

TEST(KyPrime, PrimedModelsRoundTripAndDifferFromFreshOnes) {
  std::vector<uint8_t> pm(KYPackerSize()), um(KYPackerSize()), fm(KYPackerSize());
  KYPackerState* pack = KYPackerInitPrimedPack(pm.data());
  KYPackerState* unpack = KYPackerInitPrimedUnpack(um.data());
  KYPackerState* fresh = KYPackerInit(fm.data());
  ASSERT_TRUE(pack && unpack && fresh);
  EXPECT_NE(std::memcmp(pm.data(), fm.data(), pm.size()), 0);
  EXPECT_EQ(std::memcmp(pm.data(), um.data(), pm.size()), 0);
  const char text[] = "operator;DOMAIN;secret password 123";
  uint8_t packed[256], plain[256], fromFresh[256];
  uint16_t n = 0, m = 0, f = 0;
  ASSERT_TRUE(KYPackerPack(pack, 7, packed, &n, sizeof packed, text, sizeof text));
  ASSERT_TRUE(KYPackerPack(fresh, 7, fromFresh, &f, sizeof fromFresh, text, sizeof text));
  EXPECT_FALSE(n == f && std::memcmp(packed, fromFresh, n) == 0);
  ASSERT_TRUE(KYPackerUnpack(unpack, 7, plain, &m, sizeof plain, packed, n));
  ASSERT_EQ(m, sizeof text);
  EXPECT_EQ(std::memcmp(plain, text, m), 0);
  EXPECT_EQ(KYPackerInitPrimedPack(nullptr), nullptr);
  EXPECT_EQ(KYPackerInitPrimedUnpack(nullptr), nullptr);
}

}  // namespace
