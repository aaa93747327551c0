// The packet converter between the wire form and the memory form, on a
// buffer exactly as large as the caller says, in both directions.
//
// Input: a flag byte (bit 0: wire to memory, else memory to wire; bit 1: fix
// length and checksum first; bit 2: the buffer has room for the converted
// form, else exactly the packet's bytes), then the packet.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ktl_fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ktlfuzz::Reader in(data, size);
  const uint8_t flags = in.U8();
  std::vector<uint8_t> packet = in.Rest();
  const bool fromWire = flags & 1;
  if (fromWire && (flags & 2)) ktlfuzz::FixWirePacket(&packet);
  // An exactly sized block, so that a write past the stated length is seen.
  const size_t length = (flags & 4) ? std::max<size_t>(packet.size(), KTL_CONVERT_WORK) : packet.size();
  if (length == 0) return 0;
  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(length));
  std::memset(buffer, 0, length);
  if (!packet.empty()) std::memcpy(buffer, packet.data(), packet.size());
  u32 total = K3HlpConvertKTLPacket(nullptr, buffer, fromWire ? 1 : 0, static_cast<u32>(length));
  if (total != KTL_PACKET_BAD) {
    if (total > length) std::abort();  // reported a packet larger than the buffer
    // A converted packet converts back: the other direction on the result.
    K3HlpConvertKTLPacket(nullptr, buffer, fromWire ? 0 : 1, static_cast<u32>(length));
  }
  std::free(buffer);
  return 0;
}
