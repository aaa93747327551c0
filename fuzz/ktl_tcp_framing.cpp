// The TCP line driver's framing: a byte stream from a peer is cut into
// packets (resynchronising on the packet magic, refusing what is larger than
// the line's maximum) and each packet goes through the converter, as the
// driver's receive thread does.
//
// Input: a u16 that sets the line's maximum packet size (26 and up), then
// the stream. The stream is framed twice, once in reads as large as the
// framer takes and once a byte at a time: both must cut the same packets.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/drivers/ktl_packet_reader.hpp"
#include "ktl_fuzz_input.hpp"

namespace {

// The packets of the stream, fed in reads of at most `step` bytes.
std::vector<std::vector<uint8_t>> Frame(const std::vector<uint8_t>& stream, u32 maxSize,
                                        size_t step) {
  KtlPacketFramer framer(maxSize);
  std::vector<std::vector<uint8_t>> packets;
  std::vector<uint8_t> out(maxSize);
  size_t fed = 0;
  while (true) {
    u32 n = framer.Take(nullptr, out.data(), maxSize);
    if (n != 0) {
      if (n > maxSize || out[0] != KX_PAC_MAGIC) std::abort();
      packets.emplace_back(out.begin(), out.begin() + n);
      continue;
    }
    if (fed == stream.size()) break;
    u8* space = framer.Space();
    size_t room = framer.SpaceSize();
    if (room == 0) std::abort();  // a packet that fits never leaves the framer full
    size_t k = std::min({room, step, stream.size() - fed});
    std::memcpy(space, stream.data() + fed, k);
    framer.Filled(k);
    fed += k;
  }
  return packets;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ktlfuzz::Reader in(data, size);
  const u32 maxSize = KX_PAC_LONG_HDR + in.U16();
  std::vector<uint8_t> stream = in.Rest();

  std::vector<std::vector<uint8_t>> whole = Frame(stream, maxSize, stream.size());
  if (Frame(stream, maxSize, 1) != whole) std::abort();

  std::vector<uint8_t> buffer(maxSize);
  for (const std::vector<uint8_t>& p : whole) {
    std::memcpy(buffer.data(), p.data(), p.size());
    K3HlpConvertKTLPacket(nullptr, buffer.data(), 1, maxSize);
  }
  return 0;
}
