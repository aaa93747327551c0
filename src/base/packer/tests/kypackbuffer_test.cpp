#include "base/packer/kypackbuffer.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "sample_buffers.hpp"

using packer_test::Bytes;

namespace {

struct HookLog {
  std::string calls;
};
void Before(void* data) {
  static_cast<HookLog*>(data)->calls += "<";
}
void After(void* data) {
  static_cast<HookLog*>(data)->calls += ">";
}

class PackBuffer : public ::testing::Test {
 protected:
  void Make(uint16_t scratch, bool hooks = false) {
    block_.reset(new uint64_t[KYPackBufferSize(scratch) / 8]);
    ctx_ = KYPackBufferInit(block_.get(), scratch, hooks ? Before : nullptr,
                            hooks ? After : nullptr, &log_);
  }
  void SetUp() override {
    Make(8000);
    KYPackerInit(a_);
    KYPackerInit(b_);
  }
  KYPackerState* Packer() { return reinterpret_cast<KYPackerState*>(a_); }
  KYPackerState* Unpacker() { return reinterpret_cast<KYPackerState*>(b_); }

  std::unique_ptr<uint64_t[]> block_;
  KYPackBufferContext* ctx_ = nullptr;
  HookLog log_;
  alignas(8) uint8_t a_[1884];
  alignas(8) uint8_t b_[1884];
};

TEST_F(PackBuffer, Layout) {
  EXPECT_EQ(KYPackBufferSize(256), 56u + 1888u + 256u);
  EXPECT_EQ(KYPackBufferSize(5100), 56u + 1888u + 5104u);
  EXPECT_EQ(KYPackBufferInit(nullptr, 16, nullptr, nullptr, nullptr), nullptr);
  EXPECT_EQ(ctx_->magic, 0x4997);
  EXPECT_EQ(ctx_->state_size, 1884);
  EXPECT_EQ(ctx_->scratch_size, 8000);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx_->save) % 8, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(ctx_->scratch) % 8, 0u);
  EXPECT_EQ(ctx_->scratch + 8000,
            reinterpret_cast<uint8_t*>(block_.get()) + KYPackBufferSize(8000));
}

// Every type, in place and not, on a sequence of buffers sharing one model:
// the unpacker's model ends equal to the packer's.
class EveryType : public PackBuffer, public ::testing::WithParamInterface<int> {};

TEST_P(EveryType, RoundTripsInPlaceAndNot) {
  const uint8_t type = uint8_t(GetParam());
  std::vector<Bytes> inputs = {packer_test::ScreenTile(4096, 1), packer_test::RunHeavy(3001, 2),
                               packer_test::ScreenTile(2000, 3, true), Bytes{}, Bytes{0, 0, 0, 7}};
  for (bool in_place : {false, true}) {
    for (const Bytes& in : inputs) {
      Bytes buf(12000, 0xCC), back(12000, 0xDD);
      std::copy(in.begin(), in.end(), buf.begin());
      uint16_t n = 0, m = 0;
      const uint8_t* src = in_place ? buf.data() : in.data();
      ASSERT_TRUE(
          KYPackBufferPack(ctx_, Packer(), type, buf.data(), &n, 12000, src, uint16_t(in.size())))
          << int(type) << " size " << in.size() << " in place " << in_place;
      if (in_place) {
        back = buf;
        ASSERT_TRUE(
            KYPackBufferUnpack(ctx_, Unpacker(), type, back.data(), &m, 12000, back.data(), n));
      } else {
        ASSERT_TRUE(
            KYPackBufferUnpack(ctx_, Unpacker(), type, back.data(), &m, 12000, buf.data(), n));
      }
      ASSERT_EQ(m, in.size()) << int(type);
      EXPECT_TRUE(std::equal(in.begin(), in.end(), back.begin())) << int(type);
    }
  }
  EXPECT_EQ(memcmp(a_, b_, sizeof a_), 0);
}

INSTANTIATE_TEST_SUITE_P(Types, EveryType, ::testing::Values(1, 2, 3, 4, 5, 7, 8, 9, 10, 12, 13));

TEST_F(PackBuffer, ChainsProduceTheMethodSequence) {
  // Type 13 is method 20, then 1, then 7; type 9 is method 20, then 8.
  Bytes in = packer_test::ScreenTile(3000, 4);
  alignas(8) uint8_t model[1884];
  KYPackerState* state = KYPackerInit(model);
  Bytes s1(8000), s2(8000), s3(8000);
  uint16_t n1, n2, n3;
  ASSERT_TRUE(KYPackerPack(nullptr, 20, s1.data(), &n1, 8000, in.data(), 3000));
  ASSERT_TRUE(KYPackerPack(nullptr, 1, s2.data(), &n2, 8000, s1.data(), n1));
  ASSERT_TRUE(KYPackerPack(state, 7, s3.data(), &n3, 8000, s2.data(), n2));
  s3.resize(n3);
  Bytes out(8000);
  uint16_t n = 0;
  ASSERT_TRUE(KYPackBufferPack(ctx_, Packer(), 13, out.data(), &n, 8000, in.data(), 3000));
  out.resize(n);
  EXPECT_EQ(out, s3);
  EXPECT_EQ(memcmp(model, a_, sizeof model), 0);

  ASSERT_TRUE(KYPackerPack(nullptr, 8, s2.data(), &n2, 8000, s1.data(), n1));
  s2.resize(n2);
  out.assign(8000, 0);
  ASSERT_TRUE(KYPackBufferPack(ctx_, nullptr, 9, out.data(), &n, 8000, in.data(), 3000));
  out.resize(n);
  EXPECT_EQ(out, s2);
}

TEST_F(PackBuffer, TypeOneInPlaceTouchesNothing) {
  Bytes buf = {1, 2, 3, 4, 5};
  uint16_t n = 0;
  EXPECT_TRUE(KYPackBufferPack(ctx_, nullptr, 1, buf.data(), &n, 5, buf.data(), 5));
  EXPECT_EQ(n, 5);
  EXPECT_EQ(buf, (Bytes{1, 2, 3, 4, 5}));
  EXPECT_FALSE(KYPackBufferPack(ctx_, nullptr, 1, buf.data(), &n, 4, buf.data(), 5));
  EXPECT_EQ(n, 0);
}

TEST_F(PackBuffer, ScratchBoundsInPlaceWork) {
  Make(100);
  Bytes in = packer_test::RunHeavy(500, 5);
  Bytes buf = in, out(2000);
  uint16_t n = 0;
  EXPECT_FALSE(KYPackBufferPack(ctx_, nullptr, 2, buf.data(), &n, 2000, buf.data(), 500));
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(KYPackBufferPack(ctx_, nullptr, 2, out.data(), &n, 2000, in.data(), 500));
  // A two-step chain needs the intermediate result in the scratch.
  EXPECT_FALSE(KYPackBufferPack(ctx_, Packer(), 3, out.data(), &n, 2000,
                                packer_test::RandomBytes(500, 6).data(), 500));
}

TEST_F(PackBuffer, RefusesBadContextsAndTypes) {
  Bytes in(10, 1), out(100);
  uint16_t n = 4;
  for (uint8_t type : {0, 6, 11, 14, 255}) {
    EXPECT_FALSE(KYPackBufferPack(ctx_, Packer(), type, out.data(), &n, 100, in.data(), 10));
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(KYPackBufferUnpack(ctx_, Packer(), type, out.data(), &n, 100, in.data(), 10));
  }
  EXPECT_FALSE(KYPackBufferPack(nullptr, Packer(), 2, out.data(), &n, 100, in.data(), 10));
  ctx_->magic = 0;
  EXPECT_FALSE(KYPackBufferPack(ctx_, Packer(), 2, out.data(), &n, 100, in.data(), 10));
}

TEST_F(PackBuffer, FailedChainsLeaveTheModel) {
  Bytes warm = packer_test::ScreenTile(2000, 7), tmp(4000);
  uint16_t n = 0;
  ASSERT_TRUE(KYPackBufferPack(ctx_, Packer(), 7, tmp.data(), &n, 4000, warm.data(), 2000));
  const Bytes before(a_, a_ + sizeof a_);
  Bytes in = packer_test::ScreenTile(4000, 8);
  for (uint8_t type : {3, 4, 7, 13}) {
    // In place, with room for every step but the last.
    Bytes buf = in;
    buf.resize(4000);
    EXPECT_FALSE(KYPackBufferPack(ctx_, Packer(), type, buf.data(), &n, 40, buf.data(), 4000))
        << int(type);
    EXPECT_EQ(Bytes(a_, a_ + sizeof a_), before) << int(type);
  }
  // Unpacking type 13 whose final step (method 20) fails after method 7 succeeded.
  Bytes packed(4000);
  ASSERT_TRUE(KYPackBufferPack(ctx_, Unpacker(), 13, packed.data(), &n, 4000, in.data(), 4000));
  KYPackerInit(b_);
  const Bytes unpacker_before(b_, b_ + sizeof b_);
  Bytes out(4000);
  uint16_t m = 0;
  EXPECT_FALSE(KYPackBufferUnpack(ctx_, Unpacker(), 13, out.data(), &m, 3999, packed.data(), n));
  EXPECT_EQ(Bytes(b_, b_ + sizeof b_), unpacker_before);
  // Type 3 unpacking whose method-1 step overflows the capacity.
  ASSERT_TRUE(KYPackBufferPack(ctx_, Unpacker(), 3, packed.data(), &n, 4000, in.data(), 4000));
  KYPackerInit(b_);
  EXPECT_FALSE(KYPackBufferUnpack(ctx_, Unpacker(), 3, out.data(), &m, 100, packed.data(), n));
  EXPECT_EQ(Bytes(b_, b_ + sizeof b_), unpacker_before);
}

TEST_F(PackBuffer, HooksBracketTheScratch) {
  Make(8000, true);
  Bytes in = packer_test::ScreenTile(1000, 9), buf = in, out(3000);
  uint16_t n = 0;
  struct Case {
    uint8_t type;
    bool in_place;
    bool ok;
    const char* calls;
  } cases[] = {{1, true, true, ""},      {2, false, true, ""},   {2, true, true, "<>"},
               {3, false, true, "<>"},   {8, false, true, "<>"}, {10, false, true, ""},
               {13, false, false, "<>"}, {6, true, false, ""}};
  for (const Case& c : cases) {
    log_.calls.clear();
    buf = in;
    buf.resize(3000);
    uint16_t capacity = c.ok ? 3000 : 10;
    bool ok =
        c.in_place
            ? KYPackBufferPack(ctx_, Packer(), c.type, buf.data(), &n, capacity, buf.data(), 1000)
            : KYPackBufferPack(ctx_, Packer(), c.type, out.data(), &n, capacity, in.data(), 1000);
    EXPECT_EQ(ok, c.ok) << int(c.type);
    EXPECT_EQ(log_.calls, c.calls) << int(c.type);
  }
  // Only one hook given: none is kept.
  block_.reset(new uint64_t[KYPackBufferSize(8000) / 8]);
  ctx_ = KYPackBufferInit(block_.get(), 8000, Before, nullptr, &log_);
  log_.calls.clear();
  EXPECT_TRUE(KYPackBufferPack(ctx_, Packer(), 3, out.data(), &n, 3000, in.data(), 1000));
  EXPECT_EQ(log_.calls, "");
  EXPECT_EQ(ctx_->hook_data, nullptr);
}

TEST_F(PackBuffer, PrimedModelScramblesTheSecondPacket) {
  // Two packets on one model: the second depends on the first, and an
  // unpacker primed the same way recovers it.
  Bytes priming(70, 'p'), block(117, 'U');
  for (size_t i = 0; i < priming.size(); ++i) priming[i] = uint8_t('A' + i % 26);
  Make(256);
  Bytes first(512), second(512);
  uint16_t n1 = 0, n2 = 0;
  ASSERT_TRUE(KYPackBufferPack(ctx_, Packer(), 7, first.data(), &n1, 512, priming.data(), 70));
  ASSERT_TRUE(KYPackBufferPack(ctx_, Packer(), 7, second.data(), &n2, 512, block.data(), 117));
  Bytes unprimed(512);
  uint16_t n3 = 0;
  alignas(8) uint8_t fresh[1884];
  ASSERT_TRUE(
      KYPackBufferPack(ctx_, KYPackerInit(fresh), 7, unprimed.data(), &n3, 512, block.data(), 117));
  EXPECT_NE(Bytes(second.begin(), second.begin() + n2),
            Bytes(unprimed.begin(), unprimed.begin() + n3));
  Bytes back(512);
  uint16_t m = 0;
  ASSERT_TRUE(KYPackBufferUnpack(ctx_, Unpacker(), 7, back.data(), &m, 512, first.data(), n1));
  ASSERT_TRUE(KYPackBufferUnpack(ctx_, Unpacker(), 7, back.data(), &m, 512, second.data(), n2));
  back.resize(m);
  EXPECT_EQ(back, block);
}

}  // namespace
