// OpenSSL serves as an independent reference; its own DES_* calls are
// deprecated but still the plainest way to run one ECB block.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "base/crypto/des.hpp"

#include <gtest/gtest.h>
#include <openssl/des.h>

#include <atomic>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Block = std::array<unsigned char, 8>;

Block FromHex(const char* hex) {
  Block b{};
  for (int i = 0; i < 8; ++i)
    b[i] = static_cast<unsigned char>(std::stoi(std::string(hex + 2 * i, 2), nullptr, 16));
  return b;
}

struct Vector {
  const char* key;
  const char* plain;
  const char* cipher;
};

// FIPS 81 appendix B ("Now is the time for all ") and known answers of
// SP 800-17 (variable plaintext, variable key, permutation and S-box tests).
const Vector kVectors[] = {
    {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
    {"0123456789abcdef", "68652074696d6520", "6a271787ab8883f9"},
    {"0123456789abcdef", "666f7220616c6c20", "893d51ec4b563b53"},
    {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
    {"0101010101010101", "8000000000000000", "95f8a5e5dd31d900"},
    {"0101010101010101", "0000000000000001", "166b40b44aba4bd6"},
    {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    {"1046913489980131", "0000000000000000", "88d55e54f54c97b4"},
    {"7ca110454a1a6e57", "01a1d6d039776742", "690f5b0d9a26939b"},
    {"0131d9619dc1376e", "5cd54ca83def57da", "7a389d10354bd271"},
};

TEST(DesTest, KnownAnswersBothDirections) {
  for (const Vector& v : kVectors) {
    const Block key = FromHex(v.key), plain = FromHex(v.plain), cipher = FromHex(v.cipher);
    crypto::DesKeySchedule enc, dec;
    crypto::deskey(key.data(), crypto::kDesEncrypt, enc);
    crypto::deskey(key.data(), crypto::kDesDecrypt, dec);
    Block out{};
    crypto::des(enc, plain.data(), out.data());
    EXPECT_EQ(out, cipher) << v.key << " " << v.plain;
    crypto::des(dec, cipher.data(), out.data());
    EXPECT_EQ(out, plain) << v.key << " " << v.cipher;

    // The same through the process-wide schedule, in place.
    crypto::DesLock lock;
    Block inplace = plain;
    crypto::deskey(key.data(), 0);
    crypto::des(inplace.data(), inplace.data());
    EXPECT_EQ(inplace, cipher);
    crypto::deskey(key.data(), 1);
    crypto::des(inplace.data(), inplace.data());
    EXPECT_EQ(inplace, plain);
  }
}

TEST(DesTest, MatchesOpenSslOnRandomKeysAndBlocks) {
  std::mt19937 rng(12345);
  for (int n = 0; n < 2000; ++n) {
    Block key, in;
    for (auto& b : key) b = static_cast<unsigned char>(rng());
    for (auto& b : in) b = static_cast<unsigned char>(rng());
    DES_cblock ossl_key;
    std::memcpy(ossl_key, key.data(), 8);
    DES_key_schedule ossl_ks;
    DES_set_key_unchecked(&ossl_key, &ossl_ks);
    DES_cblock ossl_in, ossl_out;
    std::memcpy(ossl_in, in.data(), 8);
    const bool decrypt = n & 1;
    DES_ecb_encrypt(&ossl_in, &ossl_out, &ossl_ks, decrypt ? DES_DECRYPT : DES_ENCRYPT);

    crypto::DesKeySchedule ks;
    crypto::deskey(key.data(), decrypt ? 1 : 0, ks);
    Block out{};
    crypto::des(ks, in.data(), out.data());
    ASSERT_EQ(0, std::memcmp(out.data(), ossl_out, 8)) << "case " << n;
  }
}

TEST(DesTest, ParityBitsTakeNoPart) {
  const Block key = FromHex("0123456789abcdef");
  Block flipped = key;
  for (auto& b : flipped) b ^= 0x01;
  crypto::DesKeySchedule a, b;
  crypto::deskey(key.data(), 0, a);
  crypto::deskey(flipped.data(), 0, b);
  EXPECT_EQ(0, std::memcmp(a.words, b.words, sizeof a.words));
}

TEST(DesTest, SavedScheduleRestoresFirstKey) {
  const Block k1 = FromHex("0123456789abcdef"), k2 = FromHex("133457799bbcdff1");
  const Block plain = FromHex("4e6f772069732074");
  crypto::DesLock lock;
  crypto::deskey(k1.data(), 0);
  std::uint32_t saved[crypto::kDesScheduleWords];
  crypto::cpkey(saved);
  crypto::deskey(k2.data(), 0);
  Block out{};
  crypto::des(plain.data(), out.data());
  EXPECT_NE(out, FromHex("3fa40e8a984d4815"));
  crypto::usekey(saved);
  crypto::des(plain.data(), out.data());
  EXPECT_EQ(out, FromHex("3fa40e8a984d4815"));
}

// Threads that each build the process-wide schedule under a DesLock and run
// blocks with it always see their own key.
TEST(DesTest, LockKeepsEachThreadsScheduleForItsBlocks) {
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &wrong] {
      Block key{};
      for (int i = 0; i < 8; ++i) key[i] = static_cast<unsigned char>(t * 31 + i * 7);
      crypto::DesKeySchedule own;
      crypto::deskey(key.data(), 0, own);
      Block in{}, expect{}, out{};
      for (int n = 0; n < 300; ++n) {
        in[0] = static_cast<unsigned char>(n);
        crypto::des(own, in.data(), expect.data());
        crypto::DesLock lock;
        crypto::deskey(key.data(), 0);
        std::this_thread::yield();
        crypto::des(in.data(), out.data());
        if (out != expect) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
