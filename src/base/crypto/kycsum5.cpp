#include "base/crypto/kycsum5.h"

#include <cstdint>
#include <cstring>

#include "base/crypto/md5.hpp"

extern "C" {

void kyCsum5Init(void* state) {
  static const std::uint32_t initial[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
  crypto::MD5::Encode(static_cast<unsigned char*>(state), initial, 16);
}

unsigned int kyCsum5Pad(unsigned char* end, unsigned int length) {
  end[0] = 0x80;
  // Zeros up to 8 bytes short of a multiple of 64, counted from the message start.
  const unsigned int zeros = (55u - length % 64u + 64u) % 64u;
  std::memset(end + 1, 0, zeros);
  const std::uint32_t bits[2] = {length * 8u, 0};
  crypto::MD5::Encode(end + 1 + zeros, bits, 8);
  return (length + 72u) / 64u * 64u;
}

void kyCsum5Loop(void* state, const void* data, int count) {
  if (count <= 0) return;
  auto* bytes = static_cast<unsigned char*>(state);
  std::uint32_t words[4];
  crypto::MD5::Decode(words, bytes, 16);
  const auto* p = static_cast<const unsigned char*>(data);
  for (int done = 0; done + 64 <= count; done += 64) crypto::MD5::MD5Transform(words, p + done);
  crypto::MD5::Encode(bytes, words, 16);
}

unsigned int kyCsum5Block(char* buffer, unsigned int length) {
  auto* bytes = reinterpret_cast<unsigned char*>(buffer);
  const unsigned int padded = kyCsum5Pad(bytes + length, length);
  kyCsum5Init(bytes + padded);
  kyCsum5Loop(bytes + padded, bytes, static_cast<int>(padded));
  return padded + 16;
}

}  // extern "C"
