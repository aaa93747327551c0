// The RPC record converter used by callers that carry records inside other
// messages.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "ktl/core/ktl_align_rpc.hpp"

namespace ktl_align_rpc_test {

std::vector<u8> Record(u8 id, u8 sub, u32 payload) {
  std::vector<u8> r(32 + payload);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<u8>(i * 7 + 1);
  r[26] = id;
  r[27] = sub;
  r[28] = static_cast<u8>(payload);
  r[29] = static_cast<u8>(payload >> 8);
  return r;
}

u32 g_qnsCalls = 0;
// Stands for the name-server aligner: the wire form drops the first payload
// byte, the memory form puts it back as 0xEE.
u32 FakeQns(const u8* src, u32 len, u8* dst, u32 room, u8 fromWire) {
  ++g_qnsCalls;
  u32 out = fromWire ? len + 1 : len - 1;
  if (out > room) return 0;
  std::memcpy(dst, src, 6);
  if (fromWire) {
    dst[6] = 0xEE;
    std::memcpy(dst + 7, src + 6, len - 6);
  } else {
    std::memcpy(dst + 6, src + 7, len - 7);
  }
  return out;
}

TEST(KtlAlignRpc, RoundTripsPlainRecordsAndAdvancesCursor) {
  for (u32 payload : {0u, 1u, 100u, 61438u}) {
    std::vector<u8> rec = Record(0x37, 5, payload);
    std::vector<u8> wire(6 + payload + 4, 0xCC);
    u8* c = wire.data();
    ASSERT_TRUE(K3HlpAlignRpc(rec.data(), payload, c, 0));
    EXPECT_EQ(c - wire.data(), static_cast<long>(6 + payload));
    EXPECT_EQ(wire[6 + payload], 0xCC) << "wrote past the record";

    std::vector<u8> back(32 + payload, 0);
    const u8* start = wire.data();
    c = wire.data();
    ASSERT_TRUE(K3HlpAlignRpc(back.data(), payload, c, 1));
    EXPECT_EQ(c - start, static_cast<long>(6 + payload));
    EXPECT_EQ(0, std::memcmp(back.data() + 26, rec.data() + 26, 6 + payload));
    EXPECT_EQ(back[0], 0) << "the transport head is not part of the RPC form";
  }
}

TEST(KtlAlignRpc, RefusesWhatDoesNotFitOrCannotBeConverted) {
  std::vector<u8> rec = Record(0x37, 5, 20);
  std::vector<u8> wire(64, 0xCC);
  u8* c = wire.data();
  EXPECT_FALSE(K3HlpAlignRpc(rec.data(), 20, c, 0, 25));
  EXPECT_EQ(c, wire.data());
  EXPECT_EQ(wire[0], 0xCC);
  EXPECT_FALSE(K3HlpAlignRpc(nullptr, 20, c, 0));

  K3HlpAlignQnsFn saved = K3HlpGetAlignQns();
  K3HlpSetAlignQns(nullptr);
  std::vector<u8> qns = Record(K2PROCID, 3, 40);
  EXPECT_FALSE(K3HlpAlignRpc(qns.data(), 40, c, 0)) << "name-server record without aligner";
  EXPECT_EQ(c, wire.data());
  K3HlpSetAlignQns(saved);
}

TEST(KtlAlignRpc, NameServerRecordsGoThroughTheirAligner) {
  K3HlpAlignQnsFn saved = K3HlpGetAlignQns();
  K3HlpSetAlignQns(FakeQns);
  g_qnsCalls = 0;
  std::vector<u8> rec = Record(K2PROCID, 3, 40);
  std::vector<u8> wire(64, 0);
  u8* c = wire.data();
  ASSERT_TRUE(K3HlpAlignRpc(rec.data(), 40, c, 0));
  EXPECT_EQ(c - wire.data(), 45);
  EXPECT_EQ(0, std::memcmp(wire.data() + 6, rec.data() + 33, 39));

  std::vector<u8> back(80, 0);
  c = wire.data();
  ASSERT_TRUE(K3HlpAlignRpc(back.data(), 39, c, 1, 80 - 26));
  EXPECT_EQ(c - wire.data(), 45);
  EXPECT_EQ(back[32], 0xEE);
  EXPECT_EQ(0, std::memcmp(back.data() + 33, rec.data() + 33, 39));
  // Too little room for the memory form.
  c = wire.data();
  EXPECT_FALSE(K3HlpAlignRpc(back.data(), 39, c, 1));
  EXPECT_EQ(c, wire.data());
  EXPECT_EQ(g_qnsCalls, 3u);
  K3HlpSetAlignQns(saved);
}

}  // namespace ktl_align_rpc_test
