// Layer start and stop, the master configuration, diagnostics and call frames.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/tests/kel_test_util.hpp"

namespace {

struct LayerHolder {
  KelLayer* layer = KelLayerNew();
  ~LayerHolder() { KelLayerFree(layer); }
};

std::vector<u8> Config(KelLayer* layer, u32 length = KEL_CONFIG_SIZE) {
  std::vector<u8> b(length, 0xCC);
  EXPECT_TRUE(KELConfigGet(b.data(), length, layer));
  return b;
}

u32 U32At(const std::vector<u8>& b, u32 off) {
  u32 v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}
u16 U16At(const std::vector<u8>& b, u32 off) {
  u16 v;
  std::memcpy(&v, b.data() + off, 2);
  return v;
}

// The layer's failure flag is process-wide and nothing in the layer clears
// it (an earlier test sets it on purpose): a test that checks it starts it
// at 0, so the check sees only what this test caused.
void ResetFailureFlag() {
  KyTestFailedRC = 0;
}

TEST(KelConfig, DefaultImage) {
  LayerHolder h;
  auto c = Config(h.layer);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(c[i], 0xFF);
  // supported: choices 2..7 and 21
  EXPECT_EQ(c[KELCFG_SUPPORTED + 0], 0xFC);
  EXPECT_EQ(c[KELCFG_SUPPORTED + 1], 0x00);
  EXPECT_EQ(c[KELCFG_SUPPORTED + 2], 0x20);
  for (int i = 3; i < 32; ++i) EXPECT_EQ(c[KELCFG_SUPPORTED + i], 0);
  EXPECT_EQ(U32At(c, KELCFG_TABLESIZE), 160u);
  EXPECT_EQ(U16At(c, KELCFG_EXPIRY), 180u);
  EXPECT_EQ(c[KELCFG_SERVER], 0);
}

TEST(KelConfig, GetLengths) {
  LayerHolder h;
  auto full = Config(h.layer);
  auto longer = Config(h.layer, 200);
  EXPECT_TRUE(std::equal(full.begin(), full.end(), longer.begin()));
  for (u32 i = 128; i < 200; ++i) EXPECT_EQ(longer[i], 0) << i;
  auto shorter = Config(h.layer, 10);
  EXPECT_TRUE(std::equal(shorter.begin(), shorter.end(), full.begin()));
  u8 b[4];
  EXPECT_FALSE(KELConfigGet(nullptr, 10, h.layer));
  EXPECT_FALSE(KELConfigGet(b, 0, h.layer));
  EXPECT_FALSE(KELConfigSet(nullptr, 10, h.layer));
  EXPECT_FALSE(KELConfigSet(b, 0, h.layer));
}

TEST(KelConfig, SetCases) {
  struct Case {
    const char* name;
    void (*edit)(std::vector<u8>&);
    bool accepted;
  };
  const Case cases[] = {
      {"only Compatible",
       [](std::vector<u8>& w) {
         std::memset(w.data(), 0, 32);
         w[0] = 0x01;
       },
       false},
      {"only High",
       [](std::vector<u8>& w) {
         std::memset(w.data(), 0, 32);
         w[0] = 0x80;
       },
       true},
      {"only unsupported 8",
       [](std::vector<u8>& w) {
         std::memset(w.data(), 0, 32);
         w[1] = 0x01;
       },
       false},
      {"option 2", [](std::vector<u8>& w) { w[KELCFG_OPTION] = 2; }, false},
      {"server 2", [](std::vector<u8>& w) { w[KELCFG_SERVER] = 2; }, false},
      {"option 1", [](std::vector<u8>& w) { w[KELCFG_OPTION] = 1; }, true},
  };
  for (const auto& c : cases) {
    LayerHolder h;
    auto before = Config(h.layer);
    auto work = before;
    c.edit(work);
    EXPECT_EQ(KELConfigSet(work.data(), 128, h.layer), c.accepted) << c.name;
    auto after = Config(h.layer);
    if (!c.accepted) {
      EXPECT_EQ(after, before) << c.name;
    } else {
      EXPECT_TRUE(std::equal(after.begin(), after.begin() + 32, work.begin())) << c.name;
      EXPECT_TRUE(std::equal(after.begin() + 32, after.begin() + 64, before.begin() + 32))
          << "supported mask is never set by callers";
    }
  }
}

TEST(KelConfig, TableSizeZeroKeepsServerAndExpiryAndSeedZeroKeepsSeed) {
  LayerHolder h;
  auto w = Config(h.layer);
  w[KELCFG_SERVER] = 1;
  u32 size = 40;
  std::memcpy(w.data() + KELCFG_TABLESIZE, &size, 4);
  u16 expiry = 99;
  std::memcpy(w.data() + KELCFG_EXPIRY, &expiry, 2);
  w[KELCFG_POOLSEED] = 'x';
  w[KELCFG_POOLMODE] = 3;
  ASSERT_TRUE(KELConfigSet(w.data(), 128, h.layer));
  auto c = Config(h.layer);
  EXPECT_EQ(c[KELCFG_SERVER], 1);
  EXPECT_EQ(U32At(c, KELCFG_TABLESIZE), 40u);
  EXPECT_EQ(U16At(c, KELCFG_EXPIRY), 99u);

  std::vector<u8> z(128, 0);
  std::memset(z.data(), 0xFF, 32);
  z[KELCFG_SERVER] = 0;                              // ignored with size 0 ...
  ASSERT_TRUE(KELConfigSet(z.data(), 99, h.layer));  // short input: the rest is zero
  c = Config(h.layer);
  EXPECT_EQ(c[KELCFG_SERVER], 1);
  EXPECT_EQ(U32At(c, KELCFG_TABLESIZE), 40u);
  EXPECT_EQ(U16At(c, KELCFG_EXPIRY), 99u);
  EXPECT_EQ(c[KELCFG_POOLSEED], 'x');  // zero seed keeps the stored one
  EXPECT_EQ(c[KELCFG_POOLMODE], 3);    // zero mode keeps the stored one
}

TEST(KelConfig, HooksSeeWorkImageAndStoredPoolSetting) {
  LayerHolder h;
  static u8 seenMode;
  static u8 seenSeed;
  KelSetConfigHooks(
      h.layer, [](KelLayer*, u8* image) { image[0] |= 0x80; },  // infers choice 7
      [](KelLayer*, const u8* seed, u8 mode) {
        seenSeed = seed[0];
        seenMode = mode;
      });
  std::vector<u8> w(128, 0);
  w[0] = 0x01;  // only Compatible: refused unless completed by the hook
  w[KELCFG_POOLSEED] = 'n';
  w[KELCFG_POOLMODE] = 5;
  ASSERT_TRUE(KELConfigSet(w.data(), 128, h.layer));
  EXPECT_EQ(Config(h.layer)[0], 0x81);
  EXPECT_EQ(seenSeed, 'n');
  EXPECT_EQ(seenMode, 5);
}

TEST(KelLayerLife, ConfigSurvivesStartAndIsResetByStop) {
  keltest::TempRoot root;
  LayerHolder h;
  auto w = Config(h.layer);
  std::memset(w.data(), 0, 32);
  w[0] = 0x80;
  ASSERT_TRUE(KELConfigSet(w.data(), 128, h.layer));
  ASSERT_TRUE(KEL_Init(h.layer));
  EXPECT_EQ(Config(h.layer)[0], 0x80);
  KEL_Done(h.layer);
  EXPECT_EQ(Config(h.layer)[0], 0xFF);
}

TEST(KelLayerLife, SecondInitIsRefusedAndLayerKeepsRunning) {
  ResetFailureFlag();
  keltest::TempRoot root;
  LayerHolder h;
  ASSERT_TRUE(KEL_Init(h.layer));
  EXPECT_FALSE(KEL_Init(h.layer));
  EXPECT_TRUE(KEL_IsRunning(h.layer));
  u8 b[16];
  EXPECT_TRUE(KEL0RandQ1L(h.layer, b, sizeof b));
  EXPECT_EQ(KyTestFailedRC, 0u);
  KEL_Done(h.layer);
  EXPECT_FALSE(KEL_IsRunning(h.layer));
  EXPECT_FALSE(KEL0RandQ1L(h.layer, b, sizeof b));
}

TEST(KelLayerLife, HundredStartsAndStopsLeaveNoThread) {
  ResetFailureFlag();
  keltest::TempRoot root;
  // A hundred stops without the pause after each.
  struct NoDonePause {
    u32 before = KelDefaultLayer()->donePauseMs.load();
    NoDonePause() { KelDefaultLayer()->donePauseMs = 0; }
    ~NoDonePause() { KelDefaultLayer()->donePauseMs = before; }
  } noDonePause;
  const int baseline = keltest::ThreadCount();
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(KEL_Init()) << i;
    KEL_Done();
  }
  EXPECT_TRUE(keltest::WaitFor([&] { return keltest::ThreadCount() <= baseline; }, 3000))
      << keltest::ThreadCount() << " threads, " << baseline << " before";
  EXPECT_EQ(KyTestFailedRC, 0u);
}

TEST(KelLayerLife, TwoLayersRunSideBySide) {
  keltest::TempRoot root;
  LayerHolder a, b;
  ASSERT_TRUE(KEL_Init(a.layer));
  ASSERT_TRUE(KEL_Init(b.layer));
  KEL_Done(a.layer);
  u8 buf[8];
  EXPECT_FALSE(KEL0RandQ1L(a.layer, buf, 8));
  EXPECT_TRUE(KEL0RandQ1L(b.layer, buf, 8));
  KEL_Done(b.layer);
}

TEST(KelDiagnostics, BareLineFeedsBecomeCrLfAtMostEightTimes) {
  EXPECT_EQ(KyTestPrintf(1, 1, "a\nb"), 4);
  EXPECT_EQ(KyTestPrintf(1, 1, "a\r\nb"), 4);
  EXPECT_EQ(KyTestPrintf(1, 1, "%s", "\n\n\n\n\n\n\n\n\n\n"), 18);
  std::string longText(3000, 'x');
  EXPECT_EQ(KyTestPrintf(1, 1, "%s", longText.c_str()), 2039);
}

uintptr_t Inner(uintptr_t layer, uintptr_t outer, uintptr_t, uintptr_t, uintptr_t) {
  MATHICEX* f = MATHICEX_GetThread(true, reinterpret_cast<KelLayer*>(layer));
  return f->previous == reinterpret_cast<MATHICEX*>(outer) ? 7 : 0;
}

uintptr_t Outer(uintptr_t layer, uintptr_t a, uintptr_t b, uintptr_t c, uintptr_t d) {
  auto* l = reinterpret_cast<KelLayer*>(layer);
  MATHICEX* f = MATHICEX_GetThread(true, l);
  if (f->thread != kyuGetThreadId() || f->previous != nullptr) return 0;
  return a + b + c + d + MATHICEX_CallSafe(l, Inner, layer, reinterpret_cast<uintptr_t>(f));
}

TEST(KelFrames, NestedSafeCallsChainPerThreadBeforeAndAfterInit) {
  ResetFailureFlag();
  LayerHolder h;
  const uintptr_t l = reinterpret_cast<uintptr_t>(h.layer);
  EXPECT_EQ(MATHICEX_CallSafe(h.layer, Outer, l, 1, 2, 3, 4), 17u);  // single-thread slot
  EXPECT_EQ(MATHICEX_GetThread(false, h.layer), nullptr);
  ASSERT_TRUE(MATHICEX_InitNew(h.layer));
  EXPECT_EQ(MATHICEX_CallSafe(h.layer, Outer, l, 1, 2, 3, 4), 17u);
  uintptr_t other = 0;
  std::thread t([&] { other = MATHICEX_CallSafe(h.layer, Outer, l, 0, 0, 0, 0); });
  t.join();
  EXPECT_EQ(other, 7u);
  EXPECT_EQ(MATHICEX_GetThread(false, h.layer), nullptr);
  EXPECT_EQ(KyTestFailedRC, 0u);
  MATHICEX_DoneNew(h.layer);
}

TEST(KelFrames, ReinitIsAnErrorAndMissingFrameGivesDummy) {
  ResetFailureFlag();
  LayerHolder h;
  ASSERT_TRUE(MATHICEX_InitNew(h.layer));
  EXPECT_FALSE(MATHICEX_InitNew(h.layer));
  EXPECT_EQ(KyTestFailedRC, 1u);
  EXPECT_NE(MATHICEX_GetThread(true, h.layer), nullptr);
  MATHICEX_DoneNew(h.layer);
}

TEST(KelTables, ChoiceNamesAndSets) {
  EXPECT_STREQ(KelAlgorithmChoiceName(7), "Very High");
  EXPECT_STREQ(KelAlgorithmChoiceName(21), "Extra High");
  EXPECT_STREQ(KelAlgorithmChoiceName(31), "#1F");
  EXPECT_STREQ(KelAlgorithmChoiceName(200), "Unknown/changing");
  EXPECT_EQ(KEL2Calgchos[7].setSub12, 7);
  EXPECT_EQ(KEL2Calgchos[3].setSub12, 3);
  EXPECT_EQ(KEL2Calgchos[8].valid, 0);
  EXPECT_EQ(pKEL0SHA1_Alg->digestLength, 20u);
}

}  // namespace
