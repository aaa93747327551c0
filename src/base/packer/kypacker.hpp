// KYPacker: the engine's block compressor for buffers of at most 65,535 bytes.
//
// One plain C interface with a method number per call:
//   0  store (copy)                       8  QuickLZ 1.5.0, level 1
//   1  run-length on 16-bit units        10  run-length on 24-bit units
//   2  run-length on bytes               11  run-length on 32-bit units
//   3  method-2 records decoded into     20  zero-byte elimination
//      every second byte (unpack only)
//   5, 6, 7  adaptive rank coder on bytes, 16-bit and 32-bit words; its model
//            (KYPackerState) persists from call to call.
// The packed forms travel to guests and peers: every byte is part of the wire format.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// One bucket of a rank-coder table (14 bytes). The closing record of a table
// holds only its bucket number and its first index (the table size).
struct KYPackerBucket {
  uint8_t number;          // 0 for the first bucket
  uint8_t code_bits;       // code length in bits
  uint16_t rotation_mask;  // bucket size - 1
  uint16_t first_index;    // first table index of the bucket
  uint16_t rotation;       // round-robin position of the next promotion into the bucket
  uint16_t code_prefix;    // code of the bucket's first entry
  uint8_t decode_mask;     // applied to the top 8 bits of the bit buffer
  uint8_t decode_pattern;
  uint8_t prefix_bits;  // 2 or 3
  uint8_t pad;
};

// The adaptive model of methods 5 to 7 (1,884 bytes). Callers allocate
// KYPackerSize() bytes and initialise them with KYPackerInit.
struct KYPackerState {
  uint16_t magic;  // 0x62A6 once initialised
  KYPackerBucket byte_buckets[7];
  uint8_t byte_table[95];
  uint8_t byte_pad;
  KYPackerBucket word_buckets[5];
  uint16_t word_table[141];
  KYPackerBucket dword_buckets[6];
  uint32_t dword_table[313];
};

// Byte size of a model state: 1,884.
uint16_t KYPackerSize(void);

// Zeroes `memory` (KYPackerSize() bytes) and loads the initial model; returns
// it as a state, or null when memory is null.
KYPackerState* KYPackerInit(void* memory);

// Packs `length` bytes of `src` into `dst` with `method`, writing at most
// `capacity` bytes. On success the packed length goes to *out_length (when
// given) and the result is true; on failure *out_length is 0 and the result
// false. Source and destination must not overlap, except for methods 0 and 8,
// which accept src == dst. A failed call leaves the model state as it was.
bool KYPackerPack(KYPackerState* state, uint8_t method, void* dst, uint16_t* out_length,
                  uint16_t capacity, const void* src, uint16_t length);

// The reverse of KYPackerPack: `capacity` bounds the unpacked output.
bool KYPackerUnpack(KYPackerState* state, uint8_t method, void* dst, uint16_t* out_length,
                    uint16_t capacity, const void* src, uint16_t length);

}  // extern "C"

static_assert(sizeof(KYPackerBucket) == 14, "bucket record is 14 bytes");
static_assert(sizeof(KYPackerState) == 1884, "model state is 1,884 bytes");
