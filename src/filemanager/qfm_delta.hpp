// Delta transfer building blocks: block checksums and samples, the rolling
// checksum, the byte histogram, the receiver's checksum lists and the
// sender's block table and matcher.
//
// The old file (the receiver's) is cut into 4096-byte blocks; each block is
// described by an Adler-32 started from 0xFFFFFFFF and a sample of four of
// its bytes. The sender looks for these blocks in its file with a rolling
// checksum and sends block references instead of data for every match.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "ktl/kyu/kyu.hpp"

constexpr u32 kDftBlock = 4096;
constexpr u32 kDftMaxValues = 1024;  // u32 values of one checksum list (512 blocks)
constexpr u32 kDftMaxBlocksPerList = kDftMaxValues / 2;
constexpr u32 kDftMinSize = 4096;         // smallest file offered a delta transfer
constexpr u32 kDftMaxSize = 0x2FFFFFFF;   // largest file offered a delta transfer

u32 DftBlockChecksum(const u8* data, u32 length);
// Byte 0, 63, 2094 and 4016 of the block in bits 0..7, 8..15, 16..23 and
// 24..31; a position at or beyond the length gives 0x20.
u32 DftBlockSample(const u8* data, u32 length);
// The checksum of a 4096-byte window moved by one byte.
u32 adler32advanceOf4K(u32 checksum, u8 leaving, u8 entering);

// Counts of every byte value of the file bytes transferred.
struct DftHistogram {
  u32 count[256];
};
void DftHistogramClear(DftHistogram* h);
void DftHistogramAdd(DftHistogram* h, const u8* data, size_t length);
// Adler-32 from 0xFFFFFFFF over the 1024 little-endian count bytes.
u32 DftHistogramChecksum(const DftHistogram* h);

// A checksum list as the record carries it: count of values, length of the
// last block described, then checksum and sample of each block.
struct DftChecksumList {
  u32 count;
  u32 lastLength;
  u32 values[kDftMaxValues];
};

// Reads up to `size` bytes at `offset`; 0 or the error number; `*got` is
// the count read (0 at end of file).
using DftReadAt = int (*)(void* ctx, u64 offset, u8* buffer, u32 size, u32* got);

// Fills `list` with the blocks from `firstBlock` on (up to 512, stopping
// after a short block or at end of file). False when a read failed.
bool DftGetNextChecksums(DftReadAt read, void* ctx, u32 firstBlock, DftChecksumList* list);

// The sender's table of the receiver's blocks: buckets of chained entries.
struct DftEntry {
  i32 block;
  u32 checksum;
  u32 sample;
  i32 next;
};
struct DftTable {
  std::vector<DftEntry> entries;  // buckets first, then the overflow area
  u32 size = 0;                   // buckets
  u32 capacity = 0;
  u32 count = 0;
  u32 nextFree = 0;
  u32 blocksSeen = 0;  // blocks described by the lists taken so far
  u64 oldSize = 0;
  // The receiver's short last block, when one was described.
  bool haveTail = false;
  u32 tailLength = 0, tailChecksum = 0, tailSample = 0, tailBlock = 0;
};

// Prepares an empty table for an old file of `oldSize` bytes. False when
// the table could not be had.
bool DftTableInit(DftTable* t, u64 oldSize);
// Takes one checksum list. False when the list is unusable (more values
// than a list holds, an odd count, blocks beyond the old file, a last
// length above 4096): the transfer must then go on plainly.
bool DftTableAdd(DftTable* t, u32 count, u32 lastLength, const u32* values);
// Searches the positions [from, to) of `buffer` (each followed by 4096
// bytes) for a block of the table. Returns the position of the first
// match and its block, or -1 (and `to`) when none.
i64 DftBlockMatch(const DftTable* t, const u8* buffer, u32 from, u32 to, i32* block);
// True when `length` bytes (fewer than 4096) equal the receiver's short
// last block by checksum and sample.
bool DftTailMatches(const DftTable* t, const u8* data, u32 length);

// One step of the sender's output.
enum class DftOp : u8 { kNone, kLiteral, kRun, kEnd, kError };
struct DftStep {
  DftOp op = DftOp::kNone;
  u32 count = 0;  // literal length, or run length in blocks
  i32 first = -1;
  const u8* data = nullptr;  // literal bytes (valid until the next step)
};

// The sender's matcher over its source file: it walks the file with a
// window, emitting literal data (at most 4096 bytes), runs of consecutive
// blocks, and the end. Every emitted byte (literal or matched) is counted
// in `histogram`.
struct DftSender {
  DftTable table;
  DftReadAt read = nullptr;
  void* ctx = nullptr;
  std::vector<u8> buffer;
  u64 bufferPos = 0;  // file offset of buffer[0]
  u32 fill = 0;
  u32 window = 0;     // current window in the buffer
  u32 literal = 0;    // start of the pending literal in the buffer
  bool eof = false;
  i32 runFirst = -1;
  u32 runCount = 0;
  bool done = false;
  int error = 0;
  DftHistogram* histogram = nullptr;
};
void DftSenderStart(DftSender* s, DftReadAt read, void* ctx, DftHistogram* histogram);
// The next step; kError carries the read error in `s->error`.
DftStep DftSenderNext(DftSender* s);
