// The security-server access base: the field scrambler's round trips and
// limits, the text rules, and the translation of access-base requests into
// security-server requests for the registered login routine.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ktl/core/ktl3_qss.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"

namespace ktl3_qss_test {

struct Field {
  std::string plain;
  u16 size;
};

TEST(Ktl3Qss, ScramblerRoundTrips) {
  const Field cases[] = {{"", 81},
                         {"a", 30},
                         {"Guest Operator;domain\x01secret", 81},
                         {std::string(67, 'x'), 67},
                         {std::string(200, '\x7F') + "tail", 252}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain.size());
    std::vector<u8> f(c.size, 0);
    std::memcpy(f.data(), c.plain.data(), c.plain.size());
    u8 stored = AcBaseCrypt(f.data(), static_cast<u16>(c.plain.size()), c.size, 1);
    ASSERT_EQ(stored, f[0] + 1);
    if (!c.plain.empty()) {
      EXPECT_NE(std::string(f.begin(), f.begin() + c.plain.size()), c.plain);
    }
    for (size_t i = 1 + f[0]; i < f.size(); ++i) ASSERT_EQ(f[i], 0) << "rest of the field is zero";
    AcBaseCrypt(f.data(), static_cast<u16>(c.plain.size()), c.size, 0);
    EXPECT_EQ(std::string(f.begin(), f.begin() + c.plain.size()), c.plain);
  }
  // The 16-bit form takes longer texts.
  std::vector<u8> big(3000, 0);
  for (size_t i = 0; i < 2900; ++i) big[i] = static_cast<u8>(i * 31);
  std::vector<u8> copy(big.begin(), big.begin() + 2900);
  ASSERT_NE(AcBaseCrypt16(big.data(), 2900, 3000, 1), 0);
  AcBaseCrypt16(big.data(), 2900, 3000, 0);
  EXPECT_TRUE(std::equal(copy.begin(), copy.end(), big.begin()));
  EXPECT_EQ(AcBaseCrypt16(big.data(), 5121, 3000, 1), 0);
}

TEST(Ktl3Qss, ScramblerLimits) {
  // Length byte 0 unscrambles to an empty text.
  std::vector<u8> f(30, 0);
  f[5] = 'q';
  AcBaseCrypt(f.data(), 17, 30, 0);
  EXPECT_EQ(f, std::vector<u8>(30, 0));
  // A text whose scrambled form does not fit the field is stored empty.
  std::vector<u8> small(8, 0);
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<u8>(0x80 + i * 37);
  EXPECT_EQ(AcBaseCrypt(small.data(), 8, 8, 1), 0);
  EXPECT_EQ(small[0], 0);
}

TEST(Ktl3Qss, TextRules) {
  char t[] = " \t abc def\t ";
  EXPECT_STREQ(CvStrNorm(t), "abc def");
  char u[] = {'a',
              'z',
              static_cast<char>(0x86),
              static_cast<char>(0x91),
              static_cast<char>(0x9B),
              static_cast<char>(0xE4),
              0};
  BseK3HlpStrUpr(u);
  EXPECT_EQ(std::string(u), std::string({'A', 'Z', static_cast<char>(0x8F), static_cast<char>(0x92),
                                         static_cast<char>(0x9D), static_cast<char>(0xE4)}));
  char fixed[8];
  CvAToPU8(fixed, "  abcdefgh", 8);
  EXPECT_STREQ(fixed, "abcde");
  char md5[40] = "secret";
  AcBaseChangePassToMd5(md5);
  EXPECT_STREQ(md5, "0X5EBE2294ECD0E0F08EAB7690D2A6EE69");
}

AcQssRecord g_seen[4];
int g_calls = 0;
i32 g_result = 0;

i32 FakeQss(void* record, u32 flags) {
  auto* r = static_cast<AcQssRecord*>(record);
  if (g_calls < 4) g_seen[g_calls] = *r;
  ++g_calls;
  if (r->code == AC_QSS_LOGIN2) std::strcpy(r->answer, "keyvalue");
  std::memset(r->value, 0x5A, 16);
  return r->code == AC_QSS_ISACTIVE ? 0 : g_result;
}

class Ktl3QssAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    g_ = K3HlpAllocGlobals();
    g_calls = 0;
    g_result = 0;
  }
  void TearDown() override { g_->pQssLogin = nullptr; }
  KtlGlobals* g_ = nullptr;
};

TEST_F(Ktl3QssAccess, WithoutRoutineEveryRequestFails) {
  g_->pQssLogin = nullptr;
  EXPECT_FALSE(AcIsActive());
  AcQssRecord r{};
  EXPECT_EQ(QssLoginCall(&r), 20484);
  AcBaseRequest q{};
  q.type = 34;
  EXPECT_EQ(AcBaseAccess(&q), 4);
  EXPECT_EQ(q.marker, 257);
  q = AcBaseRequest{};
  q.type = 5;
  EXPECT_EQ(AcBaseAccess(&q), 0);
  EXPECT_EQ(q.marker, 257);
}

TEST_F(Ktl3QssAccess, LoginTranslatesAndStoresTheKey) {
  g_->pQssLogin = reinterpret_cast<void*>(&FakeQss);
  EXPECT_TRUE(AcIsActive());
  g_calls = 0;
  AcBaseRequest q{};
  q.type = 32;
  std::memcpy(q.block + 1, "  guest  ", 9);
  std::memcpy(q.block + 33, "\tdom ", 5);
  std::memcpy(q.block + 49, "pw", 2);
  AcBaseChangeLogin(q.block, 1);
  std::vector<u8> scrambled(q.block, q.block + AC_LOGIN_LEN);
  EXPECT_EQ(AcBaseAccess(&q), 0);
  ASSERT_EQ(g_calls, 2);
  EXPECT_EQ(g_seen[0].code, AC_QSS_ACCESS);
  EXPECT_EQ(g_seen[0].kind, 4u);
  EXPECT_STREQ(g_seen[0].text512, "GUEST");
  EXPECT_STREQ(g_seen[0].text33a, "DOM");
  EXPECT_EQ(g_seen[1].code, AC_QSS_LOGIN2);
  EXPECT_TRUE(AcBaseCheckKey(&q, "KEYVALUE"));
  EXPECT_FALSE(AcBaseCheckKey(&q, "other"));
  // The login block is scrambled again afterwards.
  EXPECT_EQ(std::vector<u8>(q.block, q.block + AC_LOGIN_LEN), scrambled);
  EXPECT_EQ(q.marker, 257);
}

TEST_F(Ktl3QssAccess, ResultsOfTheRoutineReachTheRequest) {
  g_->pQssLogin = reinterpret_cast<void*>(&FakeQss);
  g_result = 7;
  AcBaseRequest q{};
  q.type = 35;
  q.variant = 1;
  AcBaseChangeLoginPss(q.block, 1);
  EXPECT_EQ(AcBaseAccess(&q), 7);
  EXPECT_EQ(g_seen[0].kind, 7u);
  EXPECT_EQ(q.value[0], 0);  // the returned value is taken only on success
  g_result = 0;
  g_calls = 0;
  q = AcBaseRequest{};
  q.type = 33;
  std::memcpy(q.block, "user", 4);
  std::strcpy(q.name, " other ");
  EXPECT_EQ(AcBaseAccess(&q), 0);
  EXPECT_STREQ(g_seen[0].text512, "USER");
  EXPECT_STREQ(g_seen[0].text33a, "OTHER");
  EXPECT_EQ(q.value[15], 0x5A);
}

}  // namespace ktl3_qss_test
