#include <gtest/gtest.h>
#include <string.h>

#include <thread>
#include <vector>

#include "base/packer/kypacker.hpp"
#include "base/packer/rank_coder.hpp"
#include "sample_buffers.hpp"

using packer_test::Bytes;
using packer_test::FromHex;

namespace {

class RankCoder : public ::testing::Test {
 protected:
  alignas(8) uint8_t a_[1884];
  alignas(8) uint8_t b_[1884];
  KYPackerState* packer_ = KYPackerInit(a_);
  KYPackerState* unpacker_ = KYPackerInit(b_);

  Bytes Pack(uint8_t method, const Bytes& in, uint16_t capacity = 0xFFFF) {
    Bytes out(0xFFFF);
    uint16_t n = 0;
    EXPECT_TRUE(
        KYPackerPack(packer_, method, out.data(), &n, capacity, in.data(), uint16_t(in.size())));
    out.resize(n);
    return out;
  }
  Bytes Unpack(uint8_t method, const Bytes& in) {
    Bytes out(0xFFFF);
    uint16_t n = 0;
    EXPECT_TRUE(
        KYPackerUnpack(unpacker_, method, out.data(), &n, 0xFFFF, in.data(), uint16_t(in.size())));
    out.resize(n);
    return out;
  }
  bool SameModels() const { return memcmp(a_, b_, sizeof a_) == 0; }
};

TEST_F(RankCoder, InitialModel) {
  EXPECT_EQ(KYPackerSize(), 1884);
  EXPECT_EQ(KYPackerInit(nullptr), nullptr);
  EXPECT_EQ(packer_->magic, 0x62A6);
  // Code prefixes and bucket bounds of the three coders.
  const uint16_t byte_prefix[] = {0x000, 0x008, 0x030, 0x020, 0x0C0, 0x007};
  const uint16_t byte_first[] = {0, 2, 6, 14, 30, 94, 95};
  for (int b = 0; b < 6; ++b) EXPECT_EQ(packer_->byte_buckets[b].code_prefix, byte_prefix[b]);
  for (int b = 0; b < 7; ++b) EXPECT_EQ(packer_->byte_buckets[b].first_index, byte_first[b]);
  EXPECT_EQ(packer_->byte_buckets[6].number, 6);
  EXPECT_EQ(packer_->byte_buckets[6].code_bits, 0);
  const uint16_t word_prefix[] = {0x000, 0x010, 0x080, 0x003};
  for (int b = 0; b < 4; ++b) EXPECT_EQ(packer_->word_buckets[b].code_prefix, word_prefix[b]);
  EXPECT_EQ(packer_->word_buckets[4].first_index, 141);
  const uint16_t dword_prefix[] = {0x000, 0x020, 0x040, 0x300, 0x003};
  const uint8_t dword_bits[] = {5, 6, 8, 11, 2};
  for (int b = 0; b < 5; ++b) {
    EXPECT_EQ(packer_->dword_buckets[b].code_prefix, dword_prefix[b]);
    EXPECT_EQ(packer_->dword_buckets[b].code_bits, dword_bits[b]);
  }
  EXPECT_EQ(packer_->dword_buckets[3].rotation_mask, 255);
  EXPECT_EQ(packer_->dword_buckets[2].decode_mask, 0xE0);
  EXPECT_EQ(packer_->dword_buckets[2].decode_pattern, 0x40);
  EXPECT_EQ(packer_->dword_buckets[5].first_index, 313);
}

TEST_F(RankCoder, ModelCarriesOverBetweenCalls) {
  // The first 41 is escaped and lands at index 31; the second is coded as
  // index 31 of bucket 4 and promoted into bucket 3.
  EXPECT_EQ(Pack(5, {0x41}), FromHex("0100E820"));
  EXPECT_EQ(packer_->byte_table[31], 0x41);
  EXPECT_EQ(packer_->byte_buckets[4].rotation, 1);
  EXPECT_EQ(Pack(5, {0x41}), FromHex("01006080"));
  EXPECT_EQ(packer_->byte_table[15], 0x41);
  EXPECT_EQ(Unpack(5, FromHex("0100E820")), Bytes{0x41});
  EXPECT_EQ(Unpack(5, FromHex("01006080")), Bytes{0x41});
  EXPECT_TRUE(SameModels());
}

TEST_F(RankCoder, PacketsUnpackInOrderWithMixedCoders) {
  // Several packets of all three coders on one model; the unpacker follows.
  std::vector<std::pair<uint8_t, Bytes>> packets = {{7, packer_test::ScreenTile(4096, 1)},
                                                    {5, packer_test::RunHeavy(3000, 2)},
                                                    {6, packer_test::ScreenTile(2049, 3, true)},
                                                    {7, Bytes{1, 2, 3, 4, 5, 6, 7}},
                                                    {7, packer_test::RandomBytes(1001, 4)},
                                                    {5, packer_test::ScreenTile(4096, 1)},
                                                    {6, Bytes{9}},
                                                    {7, packer_test::ScreenTile(4096, 1)}};
  std::vector<Bytes> packed;
  for (auto& p : packets) packed.push_back(Pack(p.first, p.second));
  // A model that has seen the tile codes it much better the second time.
  EXPECT_LT(packed[7].size(), packed[0].size());
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(Unpack(packets[i].first, packed[i]), packets[i].second) << i;
  }
  EXPECT_TRUE(SameModels());
}

TEST_F(RankCoder, TailUnitsUseTheSmallerCoders) {
  // Method 7 on 7 bytes: one dword, one word and one byte, all escapes on a
  // fresh model: 2 + 2·(2 + 2·11) for the dword, 2 + 2·11 for the word, 11
  // for the byte = 85 bits = 11 bytes.
  Bytes seven = FromHex("01020304050607");
  Bytes packed = Pack(7, seven);
  EXPECT_EQ(packed.size(), 2u + 11u);
  EXPECT_EQ(packer_->word_table[15], 0x0605);  // the tail word, after the two dword halves
  EXPECT_EQ(Unpack(7, packed), seven);
  EXPECT_TRUE(SameModels());
  // Method 6 on an odd length: the last byte is a byte-coder escape (11 bits).
  KYPackerInit(a_);
  EXPECT_EQ(Pack(6, FromHex("3412 56")), FromHex("0300F9A712 EAC0"));
}

TEST_F(RankCoder, FailedPackLeavesTheModelUntouched) {
  Pack(7, packer_test::ScreenTile(2000, 5));
  Bytes before(a_, a_ + sizeof a_);
  Bytes in = packer_test::RandomBytes(500, 6);
  Bytes out(600);
  uint16_t n = 1;
  for (uint8_t m : {5, 6, 7}) {
    EXPECT_FALSE(KYPackerPack(packer_, m, out.data(), &n, 2, in.data(), 500));
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(KYPackerPack(packer_, m, out.data(), &n, 300, in.data(), 500));
    EXPECT_FALSE(KYPackerPack(packer_, m, out.data(), &n, 1, in.data(), 0));
    EXPECT_EQ(Bytes(a_, a_ + sizeof a_), before) << int(m);
  }
  // Unpacking with a capacity below the declared length changes nothing either.
  Bytes packed = FromHex("0500 FF");
  EXPECT_FALSE(KYPackerUnpack(packer_, 5, out.data(), &n, 4, packed.data(), 3));
  EXPECT_EQ(Bytes(a_, a_ + sizeof a_), before);
}

TEST_F(RankCoder, ExactCapacitySucceeds) {
  Bytes in = packer_test::ScreenTile(1000, 8);
  Bytes packed = Pack(7, in);
  KYPackerInit(a_);
  Bytes out(packed.size());
  uint16_t n = 0;
  EXPECT_FALSE(KYPackerPack(packer_, 7, out.data(), &n, uint16_t(packed.size() - 1), in.data(),
                            uint16_t(in.size())));
  EXPECT_TRUE(KYPackerPack(packer_, 7, out.data(), &n, uint16_t(packed.size()), in.data(),
                           uint16_t(in.size())));
  EXPECT_EQ(out, packed);
}

TEST_F(RankCoder, TruncatedInputReadsAsZeroBits) {
  // Zero bits decode as the entry at index 0 of the byte table (a zero byte
  // on a fresh model): three bytes declared, nothing behind the length.
  EXPECT_EQ(Unpack(5, FromHex("0300")), Bytes(3, 0));
}

// Longer inputs are packed through a value index; the output and the model
// must be exactly those of the plain table scan.
Bytes ScanPack(KYPackerState* state, uint8_t method, const Bytes& in) {
  Bytes out(0x20000);
  out[0] = uint8_t(in.size());
  out[1] = uint8_t(in.size() >> 8);
  kypacker::BitWriter w{out.data() + 2, out.size() - 2, 0, 0, false};
  if (method == 5) kypacker::MiPackB(state, &w, in.data(), in.size());
  if (method == 6) kypacker::MiPackW(state, &w, in.data(), in.size());
  if (method == 7) kypacker::MiPackD(state, &w, in.data(), in.size());
  kypacker::FlushBits(&w);
  out.resize(size_t(w.out - out.data()));
  return out;
}

TEST(RankCoderIndex, SameOutputAsTheScan) {
  alignas(8) uint8_t a[1884], b[1884];
  KYPackerState* indexed = KYPackerInit(a);
  KYPackerState* scanned = KYPackerInit(b);
  std::vector<Bytes> inputs = {
      packer_test::ScreenTile(16384, 1),  packer_test::RandomBytes(3000, 2),
      packer_test::RunHeavy(5000, 3),     packer_test::ScreenTile(8191, 4, true),
      packer_test::RandomBytes(40000, 5), packer_test::ScreenTile(16384, 1)};
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (uint8_t method : {5, 6, 7}) {
      Bytes out(0xFFFF);
      uint16_t n = 0;
      ASSERT_TRUE(KYPackerPack(indexed, method, out.data(), &n, 0xFFFF, inputs[i].data(),
                               uint16_t(inputs[i].size())));
      out.resize(n);
      EXPECT_EQ(out, ScanPack(scanned, method, inputs[i])) << i << " method " << int(method);
      ASSERT_EQ(memcmp(a, b, sizeof a), 0) << i << " method " << int(method);
    }
  }
}

TEST(RankCoderIndex, TablesWithRepeatedValuesAreScanned) {
  // A model that no coder could have made: the value 7 twice in each table.
  alignas(8) uint8_t a[1884], b[1884];
  KYPackerState* s = KYPackerInit(a);
  s->byte_table[3] = s->byte_table[40] = 7;
  s->word_table[5] = s->word_table[100] = 7;
  s->dword_table[9] = s->dword_table[200] = 7;
  memcpy(b, a, sizeof a);
  Bytes in = packer_test::RunHeavy(2000, 6);
  for (size_t i = 0; i < in.size(); i += 9) in[i] = 7;
  for (uint8_t method : {5, 6, 7}) {
    Bytes out(0xFFFF);
    uint16_t n = 0;
    ASSERT_TRUE(KYPackerPack(reinterpret_cast<KYPackerState*>(a), method, out.data(), &n, 0xFFFF,
                             in.data(), uint16_t(in.size())));
    out.resize(n);
    EXPECT_EQ(out, ScanPack(reinterpret_cast<KYPackerState*>(b), method, in));
    EXPECT_EQ(memcmp(a, b, sizeof a), 0);
  }
}

TEST(RankCoderIndex, ThreadsWithTheirOwnModels) {
  std::vector<std::thread> threads;
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      alignas(8) uint8_t a[1884], b[1884];
      KYPackerState* packer = KYPackerInit(a);
      KYPackerState* unpacker = KYPackerInit(b);
      for (int i = 0; i < 20; ++i) {
        Bytes in = packer_test::ScreenTile(6000, uint32_t(t * 100 + i), i % 2 == 0);
        Bytes packed(0xFFFF), back(6000);
        uint16_t n = 0, m = 0;
        uint8_t method = uint8_t(5 + i % 3);
        if (!KYPackerPack(packer, method, packed.data(), &n, 0xFFFF, in.data(), 6000) ||
            !KYPackerUnpack(unpacker, method, back.data(), &m, 6000, packed.data(), n) ||
            back != in)
          ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
}

}  // namespace
