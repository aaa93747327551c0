// Method 8 of KYPacker: the QuickLZ 1.5.0 data format at compression level 1,
// without a streaming buffer (every call independent).
//
// Packet: a header, then the compressed body or the stored input.
//   header byte  bit 0 compressed, bit 1 long header, bits 2-3 level (1),
//                bits 4-5 streaming buffer (0), bit 6 always set
//   short header (inputs below 216 bytes): packet size (u8), input size (u8)
//   long header: packet size (u32), input size (u32), little-endian
// The compressed body is a sequence of 32-bit control words, each followed by
// the items it describes: bit 0 describes the first item, a set bit is a
// match, a clear bit a literal byte, and bit 31 is the sentinel. A match names
// the most recent earlier position with the same 12-bit hash of its first
// three bytes: two bytes (hash << 4 | length - 2) for lengths 3 to 17, or
// three bytes (hash << 4, then the length) for lengths 18 to 255.
#pragma once

#include <stddef.h>
#include <stdint.h>

extern "C" {

// Compressor state: the hash table of the last position and first bytes seen.
struct qlz_state_compress {
  size_t stream_counter;
  struct {
    uint32_t cache;
    uint32_t offset;
  } hash[4096];
  uint8_t hash_counter[4096];
};

// Decompressor state: the last position written with each hash, valid for the
// call whose generation it carries.
struct qlz_state_decompress {
  uint32_t offset[4096];
  uint32_t generation[4096];
  uint8_t hash_counter[4096];
  size_t stream_counter;
};

// Settings 0..9: level 1, the two state sizes, streaming buffer 0, (none),
// (none), memory-safe 0, version 1.5.0; -1 for any other index.
int qlz_get_setting(int setting);

// Header fields of a packet; `source` must hold at least the header (3 or 9 bytes).
size_t qlz_size_header(const char* source);
size_t qlz_size_compressed(const char* source);
size_t qlz_size_decompressed(const char* source);

// Worst-case packet size for an input of `size` bytes.
size_t qlz_bound(size_t size);

// Compresses `size` bytes into `destination`, which must hold qlz_bound(size)
// bytes; returns the packet size, 0 for an empty input.
size_t qlz_compress(const void* source, char* destination, size_t size, qlz_state_compress* state);

// Decompresses the packet in `source` (`source_length` bytes available) into
// `destination` (`capacity` bytes). Returns false, having written nothing
// beyond the capacity, when the packet is malformed or declares more than the
// capacity; otherwise stores the unpacked size in *size.
bool qlz_decompress_checked(const char* source, size_t source_length, void* destination,
                            size_t capacity, size_t* size, qlz_state_decompress* state);

}  // extern "C"

namespace kypacker {

// Method 8 through the process-wide QuickLZ states, serialised by a lock.
// src may equal dst.
bool QuickLzPack(uint8_t* dst, uint16_t* out_length, size_t capacity, const uint8_t* src,
                 size_t length);
bool QuickLzUnpack(uint8_t* dst, uint16_t* out_length, size_t capacity, const uint8_t* src,
                   size_t length);

}  // namespace kypacker
