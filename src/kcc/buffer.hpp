// Chunk header and the per-thread caches of chunk, read and write buffers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>

namespace kcc {

constexpr unsigned kChunkPayloadMax = 1024;  // largest chunk payload accepted on the wire
constexpr unsigned kReadBufferSize = 2048;
constexpr unsigned kChunkHeaderSize = 4;
constexpr unsigned kMaxMessageChunks = 1000;

// The 4-byte chunk header: type (always 1), flags (bit 0: snappy raw payload),
// payload size big-endian.
struct BufferHeader {
  uint8_t type = 1;
  uint8_t flags = 0;
  uint16_t size = 0;

  char* store(char* out) const;
  const char* parse(const char* in);
};

class CacheException : public std::exception {
 public:
  const char* what() const noexcept override { return "Buffer cache memory problem"; }
};

struct Buffer {
  // Largest uncompressed payload of a sent chunk: snappy's worst case for it
  // plus the header still fits in 1,024 bytes.
  static unsigned dataCapacity();

  // Gives the calling thread new, empty caches (an existing one is released first).
  static void prepareThread();

  static char* allocate();  // 1,024-byte buffers
  static void free(char* buffer);
  static char* allocateRead();  // 2,048-byte buffers
  static void freeRead(char* buffer);
  static char* allocateWrite();
  static void freeWrite(char* buffer);

  // snappy raw compression; returns the position after the compressed bytes.
  static char* compress(char* out, const char* in, unsigned long length);
  // Uncompresses into a 1,024-byte buffer; null when snappy refuses the input
  // or its uncompressed length would not fit the buffer.
  static char* decompress(const char* in, unsigned long& length);

  // Buffers obtained from the heap and not yet returned, per cache of this thread.
  static size_t liveCount();
  static size_t liveReadCount();
};

}  // namespace kcc
