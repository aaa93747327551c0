// KYPacker: a sequence of calls on long-lived models, as a session makes them.
//
// Input: records of [op][capacity u16][piece]. The low bits of op pick the
// method (every method, unpack-only method 3 and unknown numbers included).
// Bit 7 clear: the piece is hostile packed data, unpacked with the receiving
// model. Bit 7 set: the piece is packed with the sending model and the result
// unpacked with its mirror, which must give the piece back. Bit 6 re-primes
// the receiving model with the credential priming text. Bit 5 runs methods 0
// and 8 in place.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/packer/kypacker.hpp"
#include "base/packer/kyprime.hpp"
#include "input_reader.hpp"

namespace {

const uint8_t kMethods[] = {0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 20, 4, 9, 255};

struct Model {
  Model() : memory(KYPackerSize()), state(KYPackerInit(memory.data())) {}
  std::vector<uint8_t> memory;
  KYPackerState* state;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::InputReader in(data, size);
  Model receiver, sender, mirror;
  while (!in.Empty()) {
    const uint8_t op = in.U8();
    const uint8_t method = kMethods[(op & 0x1F) % sizeof(kMethods)];
    const uint16_t capacity = in.U16();
    const std::string piece = in.Piece();
    const uint16_t length = static_cast<uint16_t>(piece.size());
    if (op & 0x40) KYPackerInitPrimedUnpack(receiver.memory.data());
    const bool in_place = (op & 0x20) && (method == 0 || method == 8) && length <= capacity;

    if (!(op & 0x80)) {
      fuzzin::ExactBlock src(piece);
      fuzzin::ExactBlock dst(piece, capacity);
      uint16_t out = 0xFFFF;
      const bool ok = in_place ? KYPackerUnpack(receiver.state, method, dst.data(), &out,
                                                capacity, dst.data(), length)
                               : KYPackerUnpack(receiver.state, method, dst.data(), &out,
                                                capacity, src.data(), length);
      if (ok ? out > capacity : out != 0) std::abort();
      continue;
    }

    fuzzin::ExactBlock packed(piece, capacity);
    uint16_t packed_length = 0xFFFF;
    fuzzin::ExactBlock src(piece);
    const bool ok = in_place ? KYPackerPack(sender.state, method, packed.data(), &packed_length,
                                            capacity, packed.data(), length)
                             : KYPackerPack(sender.state, method, packed.data(), &packed_length,
                                            capacity, src.data(), length);
    if (!ok) {
      if (packed_length != 0) std::abort();
      continue;
    }
    if (packed_length > capacity) std::abort();
    // What was packed unpacks to the same bytes with the mirrored model.
    fuzzin::ExactBlock back(std::string(), length);
    uint16_t back_length = 0;
    const std::string packed_bytes(packed.chars(), packed_length);
    fuzzin::ExactBlock packed_exact(packed_bytes);
    if (!KYPackerUnpack(mirror.state, method, back.data(), &back_length, length,
                        packed_exact.data(), packed_length) ||
        back_length != length || std::string(back.chars(), length) != piece) {
      std::abort();
    }
  }
  return 0;
}
