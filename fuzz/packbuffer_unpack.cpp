// KYPackBuffer: every compound type, unpacking hostile data and packing with
// a check that the result unpacks back, in place or through a second buffer,
// with scratch sizes and capacities taken from the input.
//
// Input: the scratch size (u16), then records of [op][capacity u16][piece].
// The low four bits of op pick the type (0 to 15: known and refused types);
// bit 4 works in place; bit 7 packs with the sending model and unpacks with
// its mirror, else the piece is unpacked with the receiving model. The hooks
// must bracket every use of the scratch area.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/packer/kypackbuffer.hpp"
#include "input_reader.hpp"

namespace {

struct Model {
  Model() : memory(KYPackerSize()), state(KYPackerInit(memory.data())) {}
  std::vector<uint8_t> memory;
  KYPackerState* state;
};

int g_depth = 0;
void Before(void* data) {
  if (data != &g_depth || g_depth != 0) std::abort();
  ++g_depth;
}
void After(void* data) {
  if (data != &g_depth || g_depth != 1) std::abort();
  --g_depth;
}

// One call in place or not; checks the reported length against the capacity.
bool Call(bool pack, KYPackBufferContext* context, KYPackerState* state, uint8_t type,
          bool in_place, const std::string& input, uint16_t capacity, std::string* output) {
  const uint16_t length = static_cast<uint16_t>(input.size());
  fuzzin::ExactBlock src(input);
  fuzzin::ExactBlock dst(input, in_place ? std::max<size_t>(capacity, length) : capacity);
  uint16_t out = 0xFFFF;
  auto* run = pack ? &KYPackBufferPack : &KYPackBufferUnpack;
  const bool ok = run(context, state, type, dst.data(), &out, capacity,
                      in_place ? dst.data() : src.data(), length);
  if (g_depth != 0) std::abort();  // a before hook without its after hook
  if (ok ? out > capacity : out != 0) std::abort();
  if (ok) output->assign(dst.chars(), out);
  return ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::InputReader in(data, size);
  const uint16_t scratch = in.U16();
  std::vector<uint8_t> memory(KYPackBufferSize(scratch));
  KYPackBufferContext* context = KYPackBufferInit(memory.data(), scratch, Before, After, &g_depth);
  Model receiver, sender, mirror;
  while (!in.Empty()) {
    const uint8_t op = in.U8();
    const uint8_t type = op & 0x0F;
    const bool in_place = op & 0x10;
    const uint16_t capacity = in.U16();
    const std::string piece = in.Piece();
    std::string result;
    if (!(op & 0x80)) {
      Call(false, context, receiver.state, type, in_place, piece, capacity, &result);
      continue;
    }
    if (!Call(true, context, sender.state, type, in_place, piece, capacity, &result)) continue;
    std::string back;
    if (!Call(false, context, mirror.state, type, in_place, result,
              static_cast<uint16_t>(piece.size()), &back)) {
      // The way back may need more scratch than the way there; the mirror
      // then lost step with the sender, so the sequence ends here.
      break;
    }
    if (back != piece) std::abort();
  }
  return 0;
}
