#include "auth/qss_scramble.hpp"

#include <algorithm>
#include <vector>

#include "base/packer/kypackbuffer.hpp"
#include "base/packer/kyprime.hpp"

namespace {

using Prime = KYPackerState* (*)(void*);
using Run = bool (*)(KYPackBufferContext*, KYPackerState*, uint8_t, void*, uint16_t*, uint16_t,
                     const void*, uint16_t);

std::uint8_t Crypt(Prime prime, Run run, std::uint8_t* out, std::uint16_t* outLength,
                   std::uint16_t outCapacity, const std::uint8_t* in, std::uint16_t inLength) {
  if (outLength) *outLength = 0;
  std::vector<std::uint8_t> model(KYPackerSize());
  KYPackerState* state = prime(model.data());
  // The buffer's scratch: twice the larger of input and output, 16..65535.
  std::uint32_t n = 2u * std::max<std::uint32_t>(inLength, outCapacity);
  n = std::min<std::uint32_t>(std::max<std::uint32_t>(n, 16), 0xFFFF);
  std::vector<std::uint64_t> memory((KYPackBufferSize(static_cast<std::uint16_t>(n)) + 7) / 8);
  KYPackBufferContext* ctx =
      KYPackBufferInit(memory.data(), static_cast<std::uint16_t>(n), nullptr, nullptr, nullptr);
  return run(ctx, state, 7, out, outLength, outCapacity, in, inLength) ? 1 : 0;
}

}  // namespace

std::uint8_t KyScramble(std::uint8_t* out, std::uint16_t* outLength, std::uint16_t outCapacity,
                        const std::uint8_t* in, std::uint16_t inLength) {
  return Crypt(KYPackerInitPrimedPack, KYPackBufferPack, out, outLength, outCapacity, in, inLength);
}

std::uint8_t KyDescramble(std::uint8_t* out, std::uint16_t* outLength, std::uint16_t outCapacity,
                          const std::uint8_t* in, std::uint16_t inLength) {
  return Crypt(KYPackerInitPrimedUnpack, KYPackBufferUnpack, out, outLength, outCapacity, in,
               inLength);
}
