// Diffie-Hellman groups from descriptions: generation, search, keys, checks,
// and a cross-check of the shared secret with python3-cryptography.
#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ktl/kel/kel_crypto.hpp"
#include "ktl/kel/kel_defaults.hpp"
#include "ktl/kel/kel_dh.hpp"

namespace {

struct SizeCase {
  const KelDhSize* size;
  const u8* def;
};
const SizeCase kSizes[] = {{&KEL0DH1024_Size, KEL0DH1024_DefParam},
                           {&KEL0DH2048_Size, KEL0DH2048_DefParam},
                           {&KEL0DH4096_Size, KEL0DH4096_DefParam}};

std::string Hex(const BIGNUM* n) {
  char* s = BN_bn2hex(n);
  std::string r(s);
  OPENSSL_free(s);
  return r;
}

TEST(KelDh, DefaultGroupsArePrimeAndGeneratorHasOrderQ) {
  for (const SizeCase& c : kSizes) {
    KelDhGroup* g = KEL0DH_GroupNew(c.size, c.def);
    ASSERT_EQ(KEL0DH_earlyGen_MEX(g), 2) << c.size->lp;
    ASSERT_EQ(KEL0DH_fastCheck_MEX(g), 2);
    BN_CTX* ctx = BN_CTX_new();
    EXPECT_EQ(BN_check_prime(g->p, ctx, nullptr), 1);
    EXPECT_EQ(BN_check_prime(g->q, ctx, nullptr), 1);
    EXPECT_EQ(BN_num_bits(g->p), int(c.size->lp));
    EXPECT_EQ(BN_num_bits(g->q), int(c.size->lq));
    BIGNUM* t = BN_new();
    ASSERT_TRUE(BN_mod_exp(t, g->g, g->q, g->p, ctx));
    EXPECT_TRUE(BN_is_one(t));
    EXPECT_GT(BN_cmp(g->g, BN_value_one()), 0);
    BN_free(t);
    BN_CTX_free(ctx);
    KEL0DH_GroupFree(g);
  }
}

TEST(KelDh, SearchResultIsReproducedByFastGeneration) {
  u8 id[32] = {};
  memcpy(id, KEL0DH1024_DefParam, 24);
  KelDhGroup* s = KEL0DH_GroupNew(&KEL0DH1024_Size, id);
  ASSERT_EQ(KEL0DH_Search(s), 3);
  // The committed default completion is the search's result.
  EXPECT_EQ(memcmp(s->desc, KEL0DH1024_DefParam, 32), 0);
  KelDhGroup* f = KEL0DH_GroupNew(&KEL0DH1024_Size, s->desc);
  ASSERT_EQ(KEL0DH_earlyGen_MEX(f), 2);
  EXPECT_EQ(BN_cmp(s->p, f->p), 0);
  EXPECT_EQ(BN_cmp(s->q, f->q), 0);
  EXPECT_EQ(BN_cmp(s->g, f->g), 0);
  KEL0DH_GroupFree(s);
  KEL0DH_GroupFree(f);
}

// The prime test answers as OpenSSL's own test does, for numbers with and
// without small factors, for the small primes the quick division uses and
// for the numbers next to them.
TEST(KelDh, PrimeTestAgreesWithOpenSsl) {
  BN_CTX* ctx = BN_CTX_new();
  KelDhGroup* def = KEL0DH_GroupNew(&KEL0DH1024_Size, KEL0DH1024_DefParam);
  ASSERT_EQ(KEL0DH_earlyGen_MEX(def), 2);
  BIGNUM* big = BN_new();  // a 1024-bit prime
  ASSERT_TRUE(BN_copy(big, def->p));
  BIGNUM* other = BN_new();  // a 256-bit prime
  ASSERT_TRUE(BN_copy(other, def->q));
  std::vector<BIGNUM*> numbers;
  const auto add = [&](const BIGNUM* a, BN_ULONG times, BN_ULONG plus) {
    BIGNUM* n = BN_dup(a);
    ASSERT_TRUE(n != nullptr && BN_mul_word(n, times) && BN_add_word(n, plus));
    numbers.push_back(n);
  };
  BIGNUM* one = BN_new();
  BN_one(one);
  for (BN_ULONG small : {0, 1, 2, 3, 5, 9, 2039, 2041, 2047, 2049, 2053, 4095, 4097, 65537})
    add(one, small, 0);
  for (BN_ULONG factor : {1, 3, 5, 7, 1613, 1619, 2039, 2053, 10007}) add(big, factor, 0);
  add(big, 1, 2);   // big + 2: odd, whatever its factors
  add(big, 2, 1);   // 2 big + 1
  add(other, 1, 0);
  add(other, 3 * 5 * 7, 0);
  BIGNUM* product = BN_new();  // two large primes: no small factor, not prime
  ASSERT_TRUE(BN_mul(product, big, other, ctx));
  numbers.push_back(product);
  KelDhGroup* g = KEL0DH_GroupNew(&KEL0DH1024_Size, nullptr);
  for (const BIGNUM* n : numbers) {
    const bool expected = BN_check_prime(n, ctx, nullptr) == 1;
    EXPECT_EQ(KEL0X942_IsPrime(g, n), expected) << Hex(n);
    EXPECT_EQ(KEL0X942_IsPrimeFast(g, n), expected) << Hex(n);
    BN_free(const_cast<BIGNUM*>(n));
  }
  // Small factors are found across the whole range of the division's primes.
  EXPECT_TRUE(KEL0X942_IsPrime(g, big));
  for (BN_ULONG factor : {3, 11, 1021, 1999, 2039}) {
    BIGNUM* n = BN_dup(big);
    ASSERT_TRUE(BN_mul_word(n, factor));
    EXPECT_FALSE(KEL0X942_IsPrime(g, n)) << factor;
    BN_free(n);
  }
  KEL0DH_GroupFree(g);
  BN_free(one);
  BN_free(other);
  BN_free(big);
  KEL0DH_GroupFree(def);
  BN_CTX_free(ctx);
}

TEST(KelDh, BadDescriptionsAndCounterRules) {
  u8 d[32];
  memcpy(d, KEL0DH1024_DefParam, 32);
  KelPutU32(d + 24, 0);  // restart 0
  KelDhGroup* g = KEL0DH_GroupNew(&KEL0DH1024_Size, d);
  EXPECT_EQ(KEL0DH_earlyGen_MEX(g), 1);
  EXPECT_EQ(g->error, KELERR_PK_BADDESC);
  KEL0DH_GroupFree(g);
  memcpy(d, KEL0DH1024_DefParam, 32);
  KelPutU16(d + 28, 4096);
  g = KEL0DH_GroupNew(&KEL0DH1024_Size, d);
  EXPECT_EQ(KEL0DH_earlyGen_MEX(g), 1);
  EXPECT_EQ(g->error, KELERR_PK_BADDESC);
  KEL0DH_GroupFree(g);
  EXPECT_EQ(KEL0DH_ForceTop(0x7F), 0xFE);
  EXPECT_EQ(KEL0DH_ForceTop(0xFF), 0xFE);
  EXPECT_EQ(KEL0DH_ForceTop(0x12), 0x92);
  // Skipping wraps the counter modulo 2^(8K) with carries through all bytes.
  g = KEL0DH_GroupNew(&KEL0DH1024_Size, nullptr);
  memset(g->counter, 0xFF, 32);
  KEL0DH_SkipNums(g, 1, 160, 0);  // one block
  for (int i = 0; i < 32; ++i) EXPECT_EQ(g->counter[i], 0) << i;
  KEL0DH_GroupFree(g);
}

class KelDhExchange : public ::testing::TestWithParam<int> {};

TEST_P(KelDhExchange, BothSidesAgreeAndPythonCryptographyToo) {
  const SizeCase& c = kSizes[GetParam()];
  KelDhGroup* g = KEL0DH_GroupNew(c.size, c.def);
  ASSERT_EQ(KEL0DH_earlyGen_MEX(g), 2);
  const u32 n = c.size->valueBytes;
  KelDhKey a = {}, b = {};
  ASSERT_TRUE(KEL0DH_keyGen(g, &a));
  ASSERT_TRUE(KEL0DH_keyGen(g, &b));
  // 2 <= x <= q - 3
  EXPECT_GE(BN_cmp(a.x, BN_value_one()), 1);
  std::string xa = Hex(a.x), yb = Hex(b.y);
  std::vector<u8> ya(n), ybv(n), za(n), zb(n);
  KEL0_bn2bin_le(a.y, ya.data(), int(n));
  KEL0_bn2bin_le(b.y, ybv.data(), int(n));
  ASSERT_EQ(KEL0DH_Secret(g, &a, ybv.data(), za.data()), 0);
  ASSERT_EQ(KEL0DH_Secret(g, &b, ya.data(), zb.data()), 0);
  EXPECT_EQ(za, zb);
  EXPECT_EQ(a.x, nullptr);  // the private exponent is gone after use

  // python3-cryptography computes the same secret from the same numbers.
  std::string script =
      "import sys\n"
      "from cryptography.hazmat.primitives.asymmetric import dh\n"
      "p,g,q,x,y=[int(v,16) for v in sys.argv[1:6]]\n"
      "pn=dh.DHParameterNumbers(p,g,q)\n"
      "priv=dh.DHPrivateNumbers(x,dh.DHPublicNumbers(pow(g,x,p),pn)).private_key()\n"
      "peer=dh.DHPublicNumbers(y,pn).public_key()\n"
      "print(priv.exchange(peer).hex().upper())\n";
  if (system("python3 -c 'import cryptography' >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "python3-cryptography is not installed";
  const std::string path = "/tmp/kel_dh_check_" + std::to_string(getpid()) + ".py";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(script.c_str(), f);
  fclose(f);
  std::string cmd =
      "python3 " + path + " " + Hex(g->p) + " " + Hex(g->g) + " " + Hex(g->q) + " " + xa + " " + yb;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[2048] = {};
  size_t got = fread(out, 1, sizeof(out) - 1, p);
  const int rc = pclose(p);
  unlink(path.c_str());
  ASSERT_EQ(rc, 0);
  ASSERT_GT(got, 0u);
  std::string expect;
  for (u32 i = 0; i < n; ++i) {  // big-endian hex of the little-endian secret
    char h[3];
    snprintf(h, sizeof(h), "%02X", za[n - 1 - i]);
    expect += h;
  }
  EXPECT_EQ(std::string(out, strcspn(out, "\n")), expect);
  KEL0DH_KeyFree(&a);
  KEL0DH_KeyFree(&b);
  KEL0DH_GroupFree(g);
}
INSTANTIATE_TEST_SUITE_P(Sizes, KelDhExchange, ::testing::Values(0, 1, 2));

TEST(KelDh, PeerValuesOutsideTheSubgroupAreRefused) {
  KelDhGroup* g = KEL0DH_GroupNew(&KEL0DH1024_Size, KEL0DH1024_DefParam);
  ASSERT_EQ(KEL0DH_earlyGen_MEX(g), 2);
  BIGNUM* pm1 = BN_dup(g->p);
  BN_sub_word(pm1, 1);
  BIGNUM* two = BN_new();
  BN_set_word(two, 2);  // in range, but not of order q
  const BIGNUM* values[] = {BN_value_one(), pm1, g->p, two};
  u8 buf[128];
  memset(buf, 0, sizeof(buf));
  EXPECT_EQ(KEL0DH_PeerCheck(g, buf), KELERR_PK_PEERVALUE);  // 0
  for (const BIGNUM* v : values) {
    KEL0_bn2bin_le(v, buf, 128);
    KelDhKey k = {};
    ASSERT_TRUE(KEL0DH_keyGen(g, &k));
    u8 out[128];
    EXPECT_EQ(KEL0DH_Secret(g, &k, buf, out), KELERR_PK_PEERVALUE);
    KEL0DH_KeyFree(&k);
  }
  BN_free(pm1);
  BN_free(two);
  KEL0DH_GroupFree(g);
}

}  // namespace
