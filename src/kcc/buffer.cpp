#include "kcc/buffer.hpp"

#include <snappy.h>

#include <cstring>
#include <new>

#include "base/qlog/qlog.hpp"

namespace kcc {

qlog::logger& logger();

namespace {

class BufferCache {
 public:
  BufferCache(size_t size, size_t limit) : size_(size), limit_(limit) {}
  ~BufferCache() {
    // A buffer still out at thread end is a leak in its owner; report it, but
    // never let the exception leave a thread's end (it would end the process).
    try {
      release();
    } catch (const CacheException& e) {
      QLOG_ERROR(logger()) << e.what() << ": " << live_ << " buffers of " << size_
                           << " bytes not returned";
    }
  }

  char* take() {
    if (head_ != nullptr) {
      char* b = head_;
      std::memcpy(&head_, b, sizeof(char*));
      --cached_;
      return b;
    }
    char* b = static_cast<char*>(::operator new(size_));
    ++live_;
    return b;
  }

  void give(char* b) {
    if (b == nullptr) return;
    if (cached_ >= limit_) {
      ::operator delete(b);
      --live_;
      return;
    }
    std::memcpy(b, &head_, sizeof(char*));
    head_ = b;
    ++cached_;
  }

  void release() {
    size_t freed = 0;
    while (head_ != nullptr) {
      char* b = head_;
      std::memcpy(&head_, b, sizeof(char*));
      ::operator delete(b);
      ++freed;
    }
    const bool complete = freed == cached_ && freed == live_;
    live_ -= freed;
    cached_ = 0;
    if (!complete) throw CacheException();
  }

  size_t live() const { return live_; }

 private:
  size_t size_;
  size_t limit_;
  size_t live_ = 0;
  size_t cached_ = 0;
  char* head_ = nullptr;
};

struct ThreadCaches {
  BufferCache small{kChunkPayloadMax, 1024};
  BufferCache large{kReadBufferSize, 1024};
};

thread_local std::unique_ptr<ThreadCaches> t_caches;

ThreadCaches& caches() {
  if (!t_caches) t_caches = std::make_unique<ThreadCaches>();
  return *t_caches;
}

}  // namespace

char* BufferHeader::store(char* out) const {
  out[0] = static_cast<char>(type);
  out[1] = static_cast<char>(flags);
  out[2] = static_cast<char>(size >> 8);
  out[3] = static_cast<char>(size & 0xFF);
  return out + kChunkHeaderSize;
}

const char* BufferHeader::parse(const char* in) {
  type = static_cast<uint8_t>(in[0]);
  flags = static_cast<uint8_t>(in[1]);
  size = static_cast<uint16_t>((static_cast<uint8_t>(in[2]) << 8) | static_cast<uint8_t>(in[3]));
  return in + kChunkHeaderSize;
}

unsigned Buffer::dataCapacity() {
  static const unsigned capacity = [] {
    unsigned n = 0;
    while (32 + (n + 1) + (n + 1) / 6 <= kChunkPayloadMax - kChunkHeaderSize) ++n;
    return n;
  }();
  return capacity;
}

void Buffer::prepareThread() {
  t_caches.reset();
  t_caches = std::make_unique<ThreadCaches>();
}

char* Buffer::allocate() { return caches().small.take(); }
void Buffer::free(char* buffer) { caches().small.give(buffer); }
char* Buffer::allocateRead() { return caches().large.take(); }
void Buffer::freeRead(char* buffer) { caches().large.give(buffer); }
char* Buffer::allocateWrite() { return caches().large.take(); }
void Buffer::freeWrite(char* buffer) { caches().large.give(buffer); }
size_t Buffer::liveCount() { return caches().small.live(); }
size_t Buffer::liveReadCount() { return caches().large.live(); }

char* Buffer::compress(char* out, const char* in, unsigned long length) {
  size_t written = 0;
  snappy::RawCompress(in, length, out, &written);
  return out + written;
}

char* Buffer::decompress(const char* in, unsigned long& length) {
  size_t plain = 0;
  // The declared length is checked before anything is written: a chunk may
  // claim to expand beyond the buffer that receives it.
  if (!snappy::GetUncompressedLength(in, length, &plain) || plain > kChunkPayloadMax) return nullptr;
  char* out = allocate();
  if (!snappy::RawUncompress(in, length, out)) {
    free(out);
    return nullptr;
  }
  length = plain;
  return out;
}

}  // namespace kcc
