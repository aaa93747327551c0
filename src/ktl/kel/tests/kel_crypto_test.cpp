// Hashes, HMAC, AES modes and helpers of the encryption layer, checked against
// OpenSSL, the openssl command and libgcrypt (Tiger).
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "ktl/kel/kel_crypto.hpp"

#ifdef ZELVO_HAVE_GCRYPT
#include <gcrypt.h>
#endif

namespace {

using Bytes = std::vector<u8>;

std::string Hex(const u8* p, size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}
std::string Hex(const Bytes& b) {
  return Hex(b.data(), b.size());
}

Bytes RandomBytes(size_t n, unsigned seed) {
  std::mt19937 g(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<u8>(g());
  return b;
}

// Hash through a set, padding in a copy with slack.
Bytes LayerHash(const KelHashFuncs* h, const Bytes& data) {
  Bytes buf(data.size() + KEL_HASH_SLACK);
  if (!data.empty()) std::memcpy(buf.data(), data.data(), data.size());
  Bytes out(64);
  h->GenHash(h, out.data(), buf.data(), static_cast<u32>(data.size()));
  out.resize(h->digestLength);
  return out;
}

Bytes EvpHash(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

struct HashCase {
  const KelHashFuncs* set;
  const EVP_MD* (*md)();
};

TEST(KelHash, SetsMatchOpenSslOverLengthsAndReadOnlyFormAgrees) {
  const HashCase cases[] = {{&KTL305, EVP_sha1},
                            {&KEL0SHA256_HashFuncs, EVP_sha256},
                            {&KEL0SHA512_HashFuncs, EVP_sha512}};
  const size_t lengths[] = {0, 1, 3, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 1000, 70001};
  for (const auto& c : cases) {
    for (size_t len : lengths) {
      Bytes data = RandomBytes(len, static_cast<unsigned>(len));
      Bytes want = EvpHash(c.md(), data);
      EXPECT_EQ(Hex(LayerHash(c.set, data)), Hex(want)) << c.set->digestLength << " " << len;
      Bytes ro(64);
      c.set->GenHashRo(c.set, ro.data(), data.data(), static_cast<u32>(len));
      ro.resize(c.set->digestLength);
      EXPECT_EQ(Hex(ro), Hex(want)) << "read-only " << len;
    }
  }
}

TEST(KelHash, Sha384OverTheSha512BlockFunction) {
  for (size_t len : {0, 3, 111, 112, 200, 5000}) {
    Bytes data = RandomBytes(len, 7);
    Bytes buf = data;
    buf.resize(len + KEL_HASH_SLACK);
    u8 state[64];
    KEL0SHA384HashInit(state);
    u32 pad = KEL0SHA512_HashFuncs.Pad(buf.data(), len, static_cast<u32>(len));
    KEL0SHA512_HashFuncs.Loop(state, buf.data(), (len + pad) / 128);
    Bytes out(48);
    KEL0SHA384HashFinish(state, out.data());
    EXPECT_EQ(Hex(out), Hex(EvpHash(EVP_sha384(), data))) << len;
  }
}

TEST(KelHash, TigerPublishedVectors) {
  const struct {
    const char* text;
    const char* digest;
  } cases[] = {
      {"", "3293AC630C13F0245F92BBB1766E16167A4E58492DDE73F3"},
      {"abc", "2AAB1484E8C158F2BFB8C5FF41B57A525129131C957B5F93"},
      {"Tiger", "DD00230799F5009FEC6DEBC838BB6A27DF2B9D6F110C7937"},
  };
  for (const auto& c : cases) {
    Bytes data(c.text, c.text + std::strlen(c.text));
    EXPECT_EQ(Hex(LayerHash(&KEL0TIGER_HashFuncs, data)), c.digest) << c.text;
  }
}

#ifdef ZELVO_HAVE_GCRYPT
TEST(KelHash, TigerMatchesLibgcrypt) {
  ASSERT_NE(gcry_check_version(nullptr), nullptr);
  for (size_t len : {1, 55, 56, 63, 64, 65, 119, 200, 1024, 9999}) {
    Bytes data = RandomBytes(len, static_cast<unsigned>(len) + 1);
    Bytes want(24);
    gcry_md_hash_buffer(GCRY_MD_TIGER1, want.data(), data.data(), data.size());
    EXPECT_EQ(Hex(LayerHash(&KEL0TIGER_HashFuncs, data)), Hex(want)) << len;
  }
}
#endif

TEST(KelHmac, GenMacEqualsHmacWithDigestLengthKey) {
  const HashCase cases[] = {{&KTL305, EVP_sha1},
                            {&KEL0SHA256_HashFuncs, EVP_sha256},
                            {&KEL0SHA512_HashFuncs, EVP_sha512}};
  for (const auto& c : cases) {
    const u32 d = c.set->digestLength;
    Bytes key = RandomBytes(d, d);
    u8 mac[KEL_HMAC_CONTEXT];
    std::memset(mac, 0, sizeof mac);
    std::memcpy(mac, key.data(), d);
    ASSERT_TRUE(c.set->GenMacExp(c.set, mac));
    for (size_t len : {0, 1, 64, 100, 128, 3000}) {
      Bytes data = RandomBytes(len, 99);
      Bytes buf = data;
      buf.resize(len + KEL_HASH_SLACK);
      c.set->GenMac(c.set, mac, buf.data(), static_cast<u32>(len));
      Bytes want(EVP_MAX_MD_SIZE);
      unsigned n = 0;
      HMAC(c.md(), key.data(), static_cast<int>(d), data.data(), data.size(), want.data(), &n);
      want.resize(n);
      EXPECT_EQ(Hex(mac, d), Hex(want)) << d << " " << len;
    }
  }
}

#ifdef ZELVO_HAVE_GCRYPT
TEST(KelHmac, TigerHmacMatchesLibgcrypt) {
  ASSERT_NE(gcry_check_version(nullptr), nullptr);
  Bytes key = RandomBytes(24, 5);
  u8 mac[KEL_HMAC_CONTEXT] = {};
  std::memcpy(mac, key.data(), 24);
  ASSERT_TRUE(KEL0TIGER_HashFuncs.GenMacExp(&KEL0TIGER_HashFuncs, mac));
  Bytes data = RandomBytes(333, 6);
  Bytes buf = data;
  buf.resize(data.size() + KEL_HASH_SLACK);
  KEL0TIGER_HashFuncs.GenMac(&KEL0TIGER_HashFuncs, mac, buf.data(), 333);
  gcry_md_hd_t hd;
  ASSERT_EQ(gcry_md_open(&hd, GCRY_MD_TIGER1, GCRY_MD_FLAG_HMAC), 0u);
  gcry_md_setkey(hd, key.data(), key.size());
  gcry_md_write(hd, data.data(), data.size());
  EXPECT_EQ(Hex(mac, 24), Hex(gcry_md_read(hd, GCRY_MD_TIGER1), 24));
  gcry_md_close(hd);
}
#endif

// --- AES against the openssl command ----------------------------------------

Bytes RunOpenssl(const std::string& args, const Bytes& input) {
  char in[] = "/tmp/kel-aes-in-XXXXXX";
  char out[] = "/tmp/kel-aes-out-XXXXXX";
  int fi = mkstemp(in);
  int fo = mkstemp(out);
  if (!input.empty()) {
    EXPECT_EQ(write(fi, input.data(), input.size()), (ssize_t)input.size());
  }
  close(fi);
  close(fo);
  std::string cmd = "openssl enc " + args + " -in " + in + " -out " + out + " 2>/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  Bytes result;
  if (FILE* f = std::fopen(out, "rb")) {
    int ch;
    while ((ch = std::fgetc(f)) != EOF) result.push_back(static_cast<u8>(ch));
    std::fclose(f);
  }
  unlink(in);
  unlink(out);
  return result;
}

struct AesCase {
  const KelSymFuncs* family;
  const char* name;  // openssl cipher name stem
  const EVP_MD* (*keyHash)();
  u32 keyLength;
};

TEST(KelAes, ChainsMatchOpensslWithDerivedKeyAndIv) {
  const AesCase cases[] = {{KEL0AES128_SymFuncs, "aes-128", EVP_sha1, 16},
                           {KEL0AES256_SymFuncs, "aes-256", EVP_sha256, 32}};
  for (const auto& c : cases) {
    Bytes material = RandomBytes(32, c.keyLength);
    Bytes ivSource = RandomBytes(32, 77);
    Bytes key = EvpHash(c.keyHash(), material);
    key.resize(c.keyLength);
    Bytes lastIvBlock(ivSource.begin() + 16, ivSource.end());
    Bytes iv = RunOpenssl(std::string("-") + c.name + "-ecb -nopad -K " + Hex(key), lastIvBlock);
    ASSERT_EQ(iv.size(), 16u);
    const std::string keyArgs = " -nopad -K " + Hex(key) + " -iv " + Hex(iv);

    Bytes plain = RandomBytes(5 * 32, 3);
    std::vector<KelSymCtx> ctx(3);
    for (int r = 0; r < 3; ++r) {
      std::memset(&ctx[r], 0, sizeof(KelSymCtx));
      Bytes m = material;
      const KelSymFuncs* s = &c.family[r];
      ASSERT_TRUE(s->SetKey(s, &ctx[r], m.data(), -1));
      ASSERT_TRUE(s->BlockSetIV(s, &ctx[r], ivSource.data(), 0));
    }

    // CBC encryption over two calls continues one chain.
    Bytes cipher = plain;
    const KelSymFuncs* enc = &c.family[0];
    ASSERT_TRUE(enc->DoIt(enc, &ctx[0], cipher.data(), 2));
    ASSERT_TRUE(enc->DoIt(enc, &ctx[0], cipher.data() + 64, 3));
    EXPECT_EQ(Hex(cipher), Hex(RunOpenssl(std::string("-") + c.name + "-cbc" + keyArgs, plain)))
        << c.name;

    // CBC decryption, again over two calls.
    Bytes back = cipher;
    const KelSymFuncs* dec = &c.family[1];
    ASSERT_TRUE(dec->DoIt(dec, &ctx[1], back.data(), 3));
    ASSERT_TRUE(dec->DoIt(dec, &ctx[1], back.data() + 96, 2));
    EXPECT_EQ(Hex(back), Hex(plain));

    // Key stream: output feedback of the chaining value.
    Bytes stream(4 * 32);
    const KelSymFuncs* str = &c.family[2];
    ASSERT_TRUE(str->DoIt(str, &ctx[2], stream.data(), 1));
    ASSERT_TRUE(str->DoIt(str, &ctx[2], stream.data() + 32, 3));
    EXPECT_EQ(Hex(stream),
              Hex(RunOpenssl(std::string("-") + c.name + "-ofb" + keyArgs, Bytes(128, 0))));

    for (int r = 0; r < 3; ++r) {
      c.family[r].Cleanup(&c.family[r], &ctx[r]);
      EXPECT_EQ(ctx[r].chain[0], 0x5A);
      EXPECT_NE(ctx[r].dataKeyed, KELSYM_KEYED);
    }
  }
}

TEST(KelAes, SaveAndRestoreRepeatAChainStep) {
  const KelSymFuncs* enc = &KEL0AES256_SymFuncs[0];
  KelSymCtx ctx;
  std::memset(&ctx, 0, sizeof ctx);
  Bytes key = RandomBytes(32, 1);
  ASSERT_TRUE(enc->SetKey(enc, &ctx, key.data(), -2));
  ASSERT_TRUE(enc->BlockSetIV(enc, &ctx, RandomBytes(32, 2).data(), 0));
  enc->BlockSave(enc, &ctx);
  Bytes a(32, 1), b(32, 1);
  enc->DoIt(enc, &ctx, a.data(), 1);
  enc->BlockRestore(enc, &ctx);
  enc->DoIt(enc, &ctx, b.data(), 1);
  EXPECT_EQ(a, b);
  enc->Cleanup(enc, &ctx);
}

// --- helpers -----------------------------------------------------------------

TEST(KelHelpers, WhiteningIsInvertedAndMixes) {
  for (unsigned seed = 0; seed < 20; ++seed) {
    Bytes block = RandomBytes(32, seed);
    Bytes w = block;
    KEL0_NBLOCKWHITE_Enc(w.data());
    EXPECT_NE(w, block);
    KEL0_NBLOCKWHITE_Dec(w.data());
    EXPECT_EQ(w, block);
  }
}

TEST(KelHelpers, HashExpandGrowsFoldsAndWipes) {
  // growing: zero-extend, then append digests of the first want bytes
  Bytes buf(300, 0xEE);
  for (int i = 0; i < 21; ++i) buf[i] = static_cast<u8>(i);
  KEL0HashExpand(&KTL305, buf.data(), 21, 65);
  Bytes first(buf.begin(), buf.begin() + 21);
  EXPECT_EQ(first, [] {
    Bytes b(21);
    for (int i = 0; i < 21; ++i) b[i] = static_cast<u8>(i);
    return b;
  }());
  for (int i = 65; i < 65 + 160; ++i) ASSERT_EQ(buf[i], 0x5A) << i;

  // want == have only wipes the slack
  Bytes same(200, 0x11);
  KEL0HashExpand(&KTL305, same.data(), 10, 10);
  EXPECT_EQ(same[9], 0x11);
  EXPECT_EQ(same[10], 0x5A);
  EXPECT_EQ(same[169], 0x5A);
  EXPECT_EQ(same[170], 0x11);

  // want = 1, have = 5: nothing is folded
  Bytes one = {9, 1, 2, 3, 4};
  one.resize(200, 0);
  KEL0HashExpand(nullptr, one.data(), 5, 1);
  EXPECT_EQ(one[0], 9);
  EXPECT_EQ(one[1], 0x5A);

  // folding: bytes beyond want are XORed into positions 1.. (wrapping)
  Bytes fold = {0, 1, 2, 0x10, 0x20, 0x40};
  fold.resize(200, 0);
  KEL0HashExpand(nullptr, fold.data(), 6, 3);
  EXPECT_EQ(fold[0], 0);
  EXPECT_EQ(fold[1], 1 ^ 0x10 ^ 0x40);
  EXPECT_EQ(fold[2], 2 ^ 0x20);
}

TEST(KelHelpers, InterleaveStripesAndScatters) {
  Bytes in = RandomBytes(100, 4);
  Bytes work(64 + 256);
  Bytes out(40);
  // two stripes of SHA-1 (40 bytes), contiguous output
  KEL0HashInterleave(&KTL305, nullptr, work.data(), out.data(), 40, in.data(), 100, 2);
  Bytes stripe0;
  for (int i = 0; i < 100; i += 2) stripe0.push_back(in[i]);
  EXPECT_EQ(Hex(out.data(), 20), Hex(EvpHash(EVP_sha1(), stripe0)));
  // scattered output holds the same digest bytes at j + k*S
  Bytes scattered(40);
  KEL0HashInterleave(&KTL305, nullptr, work.data(), scattered.data(), 40, in.data(), 100, 0);
  for (int k = 0; k < 20; ++k) EXPECT_EQ(scattered[2 * k], out[k]);
  // without a hash the output is zeroed
  Bytes zero(8, 1);
  KEL0HashInterleave(nullptr, nullptr, work.data(), zero.data(), 8, in.data(), 100, 0);
  EXPECT_EQ(zero, Bytes(8, 0));
}

TEST(KelHelpers, BigNumberBytes) {
  BIGNUM* n = BN_new();
  BN_set_word(n, 0x010203);
  u8 five[5];
  EXPECT_EQ(KEL0_bn2bin(n, five, 5), 5);
  EXPECT_EQ(Hex(five, 5), "0000010203");
  u8 two[2];
  EXPECT_EQ(KEL0_bn2bin(n, two, 2), -1);
  EXPECT_EQ(KEL0_bn2bin_le(n, five, 5), 5);
  EXPECT_EQ(Hex(five, 5), "0302010000");
  BIGNUM* back = KEL0_bin2bn_le(five, 5, nullptr);
  EXPECT_EQ(BN_cmp(n, back), 0);
  BN_free(back);
  BN_free(n);
}

TEST(KelHelpers, FillAndBurn) {
  u32 words[4];
  KEL0FillU32(words, 0xA1B2C3D4u, 16);
  for (u32 w : words) EXPECT_EQ(w, 0xA1B2C3D4u);
  KEL0MemBurnAsCall(words, sizeof words);
  EXPECT_EQ(words[3], 0x5A5A5A5Au);
}

}  // namespace
