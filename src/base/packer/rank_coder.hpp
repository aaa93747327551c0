// Internal interface of the rank coder (methods 5, 6 and 7 of KYPacker).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/packer/kypacker.hpp"

namespace kypacker {

// Bit writer: codes are written most significant bit first into a continuous
// bit stream; a byte leaves as soon as its 8 bits are complete. When a byte
// would exceed the bytes still allowed, the overflow flag is set and every
// later call returns at once.
struct BitWriter {
  uint8_t* out;
  size_t left;
  uint64_t acc;
  unsigned count;  // pending bits in acc (below 8 between calls)
  bool overflow;
};

// Bit reader: bits beyond the end of the input read as zeros.
struct BitReader {
  const uint8_t* in;
  size_t left;
  uint64_t acc;
  unsigned count;  // valid bits in acc
};

// Code `count` bytes with the byte coder.
void MiPackB(KYPackerState* state, BitWriter* bits, const uint8_t* src, size_t count);
// Code `length` bytes as 16-bit words; a trailing odd byte goes through MiPackB.
void MiPackW(KYPackerState* state, BitWriter* bits, const uint8_t* src, size_t length);
// Code `length` bytes as 32-bit words, then the remaining 1 to 3 bytes through
// MiPackW.
void MiPackD(KYPackerState* state, BitWriter* bits, const uint8_t* src, size_t length);
// Write the partly filled last byte (filled up with zero bits).
void FlushBits(BitWriter* bits);

void MiUnpackB(KYPackerState* state, BitReader* bits, uint8_t* dst, size_t count);
void MiUnpackW(KYPackerState* state, BitReader* bits, uint8_t* dst, size_t length);
void MiUnpackD(KYPackerState* state, BitReader* bits, uint8_t* dst, size_t length);

constexpr uint16_t kStateMagic = 0x62A6;

// Methods 5 to 7 on a state whose magic has been checked by the caller.
bool RankPack(KYPackerState* state, uint8_t method, uint8_t* dst, uint16_t* out_length,
              uint16_t capacity, const uint8_t* src, uint16_t length);
bool RankUnpack(KYPackerState* state, uint8_t method, uint8_t* dst, uint16_t* out_length,
                uint16_t capacity, const uint8_t* src, uint16_t length);

}  // namespace kypacker
