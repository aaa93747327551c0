// Stream buffers that keep a stream's bytes in a list of separate chunks.
//
// ChunkedOStreamBuffer is written to: it fills fixed-size chunks one after the
// other, leaving the first data_offset bytes of every chunk free for a header
// that its owner fills in later, and hands the finished chunks out one by one.
// ChunkedIStreamBuffer is read from: its owner appends received chunks and the
// stream reads across them as one byte sequence. Neither uses the get or put
// area of std::streambuf: every character goes through the virtual operations.
#pragma once

#include <cstdint>
#include <istream>
#include <ostream>
#include <streambuf>
#include <utility>
#include <vector>

class ChunkedOStreamBuffer : public std::streambuf {
 public:
  explicit ChunkedOStreamBuffer(unsigned short chunk_size);
  // Frees the chunks still listed only when they came from the default
  // allocation; a buffer with its own allocation calls clear(false) in its
  // destructor.
  ~ChunkedOStreamBuffer() override;
  ChunkedOStreamBuffer(const ChunkedOStreamBuffer&) = delete;
  ChunkedOStreamBuffer& operator=(const ChunkedOStreamBuffer&) = delete;

  // Bytes at the start of each chunk that the writer leaves untouched; set by
  // the owner before writing (0 after construction).
  unsigned short data_offset = 0;

  unsigned short chunkSize() const { return chunk_size_; }
  // Payload bytes written, heads not counted (overwrites after a seek count too).
  std::uint32_t totalLength() const { return total_; }
  unsigned bufferCount() const { return static_cast<unsigned>(chunks_.size()); }

  // Records the current chunk's length (it only grows), moves to the next
  // chunk (allocating one at the end of the list) and returns its start.
  char* doMoveNextBuffer();
  // Records the current chunk's payload length (a recorded length only grows).
  void doneWrite();
  // The i-th chunk (its start, before the offset) and its payload length.
  void bufferAt(unsigned i, char*& data, unsigned short& length) const;
  // As bufferAt; the entry is emptied and the caller owns the chunk.
  void bufferRelease(unsigned i, char*& data, unsigned short& length);
  // Frees the i-th chunk and empties its entry (the entry keeps its place).
  void bufferErase(unsigned i);
  // Frees every chunk; with keep_last the last chunk survives as the only one
  // and writing continues behind its content.
  void clear(bool keep_last);

 protected:
  virtual char* doAllocateBuffer();
  virtual void doFreeBuffer(char* buffer);

  pos_type seekoff(off_type off, std::ios_base::seekdir dir,
                   std::ios_base::openmode which = std::ios_base::out) override;
  pos_type seekpos(pos_type pos, std::ios_base::openmode which = std::ios_base::out) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int_type overflow(int_type ch) override;

 private:
  struct Chunk {
    char* data;
    unsigned short length;
  };

  unsigned capacity() const {
    return chunk_size_ > data_offset ? static_cast<unsigned>(chunk_size_ - data_offset) : 0u;
  }
  void recordLength();
  bool leaveChunk();
  bool currentReleased() const;

  unsigned short chunk_size_;
  int index_ = -1;
  std::uint32_t total_ = 0;
  char* wptr_ = nullptr;
  char* wend_ = nullptr;
  std::vector<Chunk> chunks_;
  bool default_allocation_ = false;
};

class ChunkedIStreamBuffer : public std::streambuf {
 public:
  ChunkedIStreamBuffer() = default;
  ChunkedIStreamBuffer(const ChunkedIStreamBuffer&) = delete;
  ChunkedIStreamBuffer& operator=(const ChunkedIStreamBuffer&) = delete;

  // Appends a chunk (owned by the caller, kept alive while listed) and returns
  // the total length of all appended chunks.
  std::uint32_t bufferPushBack(const char* data, unsigned short length);
  // Replaces the data of the last chunk (same length); a reader inside it keeps
  // its offset.
  void bufferReplaceBack(const char* data);
  void bufferAt(unsigned i, const char*& data, unsigned short& length) const;
  void bufferRelease(unsigned i, const char*& data, unsigned short& length);
  // True when every appended byte has been read.
  bool isAtEnd() const;
  // Moves to the next chunk; false when there is none.
  bool doMoveNextBuffer();
  // Forgets every chunk, or every chunk but the last (the reader stays where it is).
  void clear(bool keep_last);

  std::uint32_t totalLength() const { return total_; }
  unsigned bufferCount() const { return static_cast<unsigned>(chunks_.size()); }

 protected:
  int_type underflow() override;
  int_type uflow() override;
  std::streamsize xsgetn(char* s, std::streamsize n) override;
  // The bytes not read yet in the appended chunks (-1 when there are none), so
  // a reader can check a length against them before it allocates.
  std::streamsize showmanyc() override;

 private:
  struct Chunk {
    const char* data;
    unsigned short length;
  };
  // Moves on while the current chunk is used up; false at the end of the data.
  bool ensureData();

  std::uint32_t total_ = 0;
  int index_ = -1;
  const char* rptr_ = nullptr;
  const char* rend_ = nullptr;
  std::vector<Chunk> chunks_;
};

// Standard streams over such buffers; the stream owns its buffer.
template <class Buffer>
class ChunkedOStream : public std::ostream {
 public:
  template <class... Args>
  explicit ChunkedOStream(Args&&... args)
      : std::ostream(nullptr), buffer_(std::forward<Args>(args)...) {
    std::ostream::rdbuf(&buffer_);
  }
  Buffer* rdbuf() { return &buffer_; }
  Buffer& buffer() { return buffer_; }

 private:
  Buffer buffer_;
};

template <class Buffer>
class ChunkedIStream : public std::istream {
 public:
  template <class... Args>
  explicit ChunkedIStream(Args&&... args)
      : std::istream(nullptr), buffer_(std::forward<Args>(args)...) {
    std::istream::rdbuf(&buffer_);
  }
  Buffer* rdbuf() { return &buffer_; }
  Buffer& buffer() { return buffer_; }

 private:
  Buffer buffer_;
};
