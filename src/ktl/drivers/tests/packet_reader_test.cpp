// Cutting a TCP stream into KTL packets: however the reads split the stream,
// the same packets come out whole and in order, and what is not a packet is
// skipped.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "ktl/core/ktl_core.hpp"
#include "ktl/drivers/ktl_packet_reader.hpp"

namespace {

using Bytes = std::vector<u8>;

// A wire packet with a long header and `data` bytes (the framer looks at the
// magic and the data length only).
Bytes Packet(u8 tag, size_t data) {
  Bytes p(KX_PAC_LONG_HDR + data, 0);
  p[0] = KX_PAC_MAGIC;
  p[1] = p[2] = 0x11;
  p[3] = static_cast<u8>(data & 0xFF);
  p[4] = static_cast<u8>(data >> 8);
  p[7] = tag;
  for (size_t i = 0; i < data; ++i) p[KX_PAC_LONG_HDR + i] = static_cast<u8>(tag + i);
  return p;
}

Bytes Join(const std::vector<Bytes>& parts) {
  Bytes s;
  for (const Bytes& b : parts) s.insert(s.end(), b.begin(), b.end());
  return s;
}

// The packets of `stream`, read in the pieces that `cuts` (ascending offsets)
// make, through a framer of the given capacity.
std::vector<Bytes> Frame(const Bytes& stream, const std::vector<size_t>& cuts, u32 maxSize,
                         K0Cb* net = nullptr, size_t capacity = 0) {
  KtlPacketFramer framer(capacity != 0 ? capacity : maxSize + 100);
  std::vector<Bytes> out;
  Bytes packet(maxSize);
  size_t from = 0;
  std::vector<size_t> ends = cuts;
  ends.push_back(stream.size());
  for (size_t to : ends) {
    while (from < to) {
      size_t k = std::min(to - from, framer.SpaceSize());
      EXPECT_GT(k, 0u) << "the framer is full";
      if (k == 0) return out;
      std::memcpy(framer.Space(), stream.data() + from, k);
      framer.Filled(k);
      from += k;
      while (u32 n = framer.Take(net, packet.data(), maxSize))
        out.emplace_back(packet.begin(), packet.begin() + n);
    }
  }
  return out;
}

TEST(PacketFramer, PacketsArriveWholeAndInOrderHoweverTheReadsSplitTheStream) {
  const std::vector<Bytes> packets = {Packet(1, 0), Packet(2, 7), Packet(3, 300), Packet(4, 1)};
  const Bytes stream = Join({packets[0], {'\r'}, packets[1], packets[2], {'\r', '\r'}, packets[3]});
  // Everything in one read.
  EXPECT_EQ(Frame(stream, {}, 400), packets);
  // Two reads, split at every byte; then two splits together.
  for (size_t cut = 1; cut < stream.size(); ++cut)
    ASSERT_EQ(Frame(stream, {cut}, 400), packets) << "split at " << cut;
  for (size_t cut = 1; cut + 1 < stream.size(); cut += 5)
    ASSERT_EQ(Frame(stream, {cut, cut + 1}, 400), packets) << "split at " << cut;
  // One byte a read.
  std::vector<size_t> every;
  for (size_t i = 1; i < stream.size(); ++i) every.push_back(i);
  EXPECT_EQ(Frame(stream, every, 400), packets);
}

TEST(PacketFramer, PacketsAsLargeAsTheCapacityPassOneAfterAnother) {
  // A framer that holds exactly one largest packet: the unfinished packet
  // behind a taken one moves to the front and still fits.
  const std::vector<Bytes> packets = {Packet(1, 10), Packet(2, 200 - KX_PAC_LONG_HDR),
                                      Packet(3, 200 - KX_PAC_LONG_HDR), Packet(4, 0)};
  const Bytes stream = Join(packets);
  for (size_t cut = 1; cut < stream.size(); cut += 3)
    ASSERT_EQ(Frame(stream, {cut}, 200, nullptr, 200), packets) << "split at " << cut;
}

TEST(PacketFramer, WhatIsNotAPacketIsSkipped) {
  const Bytes a = Packet(0xA, 5), b = Packet(0xB, 40);
  Bytes oversized = Packet(0xC, 0);
  oversized[3] = 0xE8;  // announces 65,000 data bytes
  oversized[4] = 0xFD;
  Bytes exactlyTooLarge = Packet(0xD, 100 - KX_PAC_LONG_HDR + 1);
  struct Case {
    const char* name;
    Bytes stream;
    std::vector<Bytes> packets;
    u32 crcErrors;
  };
  const Case cases[] = {
      {"heartbeats only", {'\r', '\r', '\r'}, {}, 0},
      {"stray bytes before and between", Join({{'x', 'y', 0, 0xFF}, a, {'Q', '\r'}, b}), {a, b}, 0},
      {"a header announcing more than the line takes",
       Join({a, oversized, {'z', 'z', 'z'}, b}), {a, b}, 1},
      {"one byte over the line's largest packet", Join({exactlyTooLarge, a}), {a}, 1},
      {"the line's largest packet", Packet(0xE, 100 - KX_PAC_LONG_HDR),
       {Packet(0xE, 100 - KX_PAC_LONG_HDR)}, 0},
      {"a packet cut off by the end of the stream", Join({a, {b.begin(), b.end() - 1}}), {a}, 0},
      {"a header cut off by the end of the stream", Join({a, {b.begin(), b.begin() + 10}}), {a}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t cut : {size_t{0}, size_t{1}, c.stream.size() / 2}) {
      K0Cb net{};
      std::vector<size_t> cuts;
      if (cut != 0 && cut < c.stream.size()) cuts.push_back(cut);
      EXPECT_EQ(Frame(c.stream, cuts, 100, &net), c.packets) << "split at " << cut;
      EXPECT_EQ(net.K0CbCrcErrors, c.crcErrors) << "split at " << cut;
    }
  }
}

TEST(PacketReader, ReadsEveryPacketOfTheSocketThenReportsItsEnd) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::vector<Bytes> packets;
  for (u8 i = 0; i < 40; ++i) packets.push_back(Packet(i, (i * 977u) % 3000));
  // The last packet is cut off by the end of the stream.
  Bytes stream = Join(packets);
  stream.insert(stream.end(), {'\r', KX_PAC_MAGIC, 0x11, 0x11, 5, 0});
  ASSERT_EQ(write(fds[0], stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  shutdown(fds[0], SHUT_WR);

  KtlPacketReader reader(4000);
  Bytes buffer(4000);
  for (const Bytes& p : packets) {
    int n = reader.Next(nullptr, fds[1], buffer.data(), 4000);
    ASSERT_EQ(n, static_cast<int>(p.size()));
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + n), p);
  }
  EXPECT_LE(reader.Next(nullptr, fds[1], buffer.data(), 4000), 0);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace
