#include "base/util/chunked_stream.hpp"

#include <algorithm>
#include <cstring>

// ---------------------------------------------------------------- writer

ChunkedOStreamBuffer::ChunkedOStreamBuffer(unsigned short chunk_size) : chunk_size_(chunk_size) {}

ChunkedOStreamBuffer::~ChunkedOStreamBuffer() {
  // Here the virtual calls reach this class's own doFreeBuffer, which matches
  // only chunks from the default allocation.
  if (default_allocation_) clear(false);
}

char* ChunkedOStreamBuffer::doAllocateBuffer() {
  default_allocation_ = true;
  return new char[chunk_size_];
}

void ChunkedOStreamBuffer::doFreeBuffer(char* buffer) {
  delete[] buffer;
}

void ChunkedOStreamBuffer::recordLength() {
  if (index_ < 0 || static_cast<size_t>(index_) >= chunks_.size()) return;
  Chunk& chunk = chunks_[static_cast<size_t>(index_)];
  if (chunk.data == nullptr) return;
  // A length only grows: overwriting earlier bytes after a seek back keeps it,
  // and bytes added behind a recorded length are counted.
  const auto written = static_cast<unsigned short>(wptr_ - chunk.data - data_offset);
  if (written > chunk.length) chunk.length = written;
}

bool ChunkedOStreamBuffer::leaveChunk() {
  recordLength();
  const size_t next = static_cast<size_t>(index_ + 1);
  if (next == chunks_.size()) {
    char* data = doAllocateBuffer();
    if (data == nullptr) return false;
    chunks_.push_back(Chunk{data, 0});
  } else if (chunks_[next].data == nullptr) {  // emptied entry ahead: give it a new chunk
    char* data = doAllocateBuffer();
    if (data == nullptr) return false;
    chunks_[next] = Chunk{data, 0};
  }
  index_ = static_cast<int>(next);
  wptr_ = chunks_[next].data + data_offset;
  wend_ = chunks_[next].data + chunk_size_;
  return true;
}

bool ChunkedOStreamBuffer::currentReleased() const {
  return index_ >= 0 && chunks_[static_cast<size_t>(index_)].data == nullptr;
}

char* ChunkedOStreamBuffer::doMoveNextBuffer() {
  if (capacity() == 0 || !leaveChunk()) return nullptr;
  return chunks_[static_cast<size_t>(index_)].data;
}

void ChunkedOStreamBuffer::doneWrite() {
  recordLength();
}

ChunkedOStreamBuffer::int_type ChunkedOStreamBuffer::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  if (capacity() == 0 || currentReleased()) return traits_type::eof();
  if (wptr_ == wend_ && !leaveChunk()) return traits_type::eof();
  *wptr_++ = traits_type::to_char_type(ch);
  ++total_;
  return ch;
}

std::streamsize ChunkedOStreamBuffer::xsputn(const char* s, std::streamsize n) {
  if (n <= 0 || capacity() == 0 || currentReleased()) return 0;
  std::streamsize done = 0;
  while (done < n) {
    if (wptr_ == wend_ && !leaveChunk()) break;
    const std::streamsize count = std::min<std::streamsize>(n - done, wend_ - wptr_);
    std::memcpy(wptr_, s + done, static_cast<size_t>(count));
    wptr_ += count;
    total_ += static_cast<std::uint32_t>(count);
    done += count;
  }
  return done;
}

ChunkedOStreamBuffer::pos_type ChunkedOStreamBuffer::seekoff(off_type off,
                                                             std::ios_base::seekdir dir,
                                                             std::ios_base::openmode) {
  const pos_type failure(off_type(-1));
  const off_type cap = capacity();
  if (cap == 0 || currentReleased()) return failure;
  off_type target = 0;
  if (dir == std::ios_base::beg) {
    target = off;
  } else if (dir == std::ios_base::end) {
    target = static_cast<off_type>(total_) + off;
  } else {
    const off_type current =
        index_ < 0
            ? 0
            : index_ * cap + (wptr_ - chunks_[static_cast<size_t>(index_)].data - data_offset);
    if (off == 0) return pos_type(current);
    target = current + off;
  }
  if (target < 0 || target > static_cast<off_type>(total_)) return failure;

  const size_t index = static_cast<size_t>(target / cap);
  const off_type within = target % cap;
  if (index < chunks_.size()) {
    if (chunks_[index].data == nullptr) return failure;  // that chunk has been handed out
    recordLength();
    index_ = static_cast<int>(index);
    wptr_ = chunks_[index].data + data_offset + within;
    wend_ = chunks_[index].data + chunk_size_;
  } else if (index == chunks_.size() && within == 0) {
    // The end of a full last chunk: the next byte starts a new chunk.
    if (!chunks_.empty() && chunks_.back().data == nullptr) return failure;
    recordLength();
    if (chunks_.empty()) {
      index_ = -1;
      wptr_ = wend_ = nullptr;
    } else {
      index_ = static_cast<int>(chunks_.size() - 1);
      wptr_ = wend_ = chunks_.back().data + chunk_size_;
    }
  } else {
    return failure;  // beyond the chunks (the total counts overwritten bytes too)
  }
  return pos_type(target);
}

ChunkedOStreamBuffer::pos_type ChunkedOStreamBuffer::seekpos(pos_type pos,
                                                             std::ios_base::openmode which) {
  return seekoff(off_type(pos), std::ios_base::beg, which);
}

void ChunkedOStreamBuffer::bufferAt(unsigned i, char*& data, unsigned short& length) const {
  if (i >= chunks_.size()) {
    data = nullptr;
    length = 0;
    return;
  }
  data = chunks_[i].data;
  length = chunks_[i].length;
}

void ChunkedOStreamBuffer::bufferRelease(unsigned i, char*& data, unsigned short& length) {
  bufferAt(i, data, length);
  if (i < chunks_.size()) chunks_[i] = Chunk{nullptr, 0};
}

void ChunkedOStreamBuffer::bufferErase(unsigned i) {
  if (i >= chunks_.size()) return;
  if (chunks_[i].data != nullptr) doFreeBuffer(chunks_[i].data);
  chunks_[i] = Chunk{nullptr, 0};
}

void ChunkedOStreamBuffer::clear(bool keep_last) {
  if (keep_last && !chunks_.empty() && chunks_.back().data != nullptr) {
    const Chunk last = chunks_.back();
    const bool writing_in_last = static_cast<size_t>(index_) == chunks_.size() - 1;
    const size_t written =
        writing_in_last ? static_cast<size_t>(wptr_ - last.data - data_offset) : last.length;
    chunks_.pop_back();
    for (const Chunk& chunk : chunks_) {
      if (chunk.data != nullptr) doFreeBuffer(chunk.data);
    }
    chunks_.assign(1, Chunk{last.data, 0});
    index_ = 0;
    total_ = static_cast<std::uint32_t>(written);
    wptr_ = last.data + data_offset + written;
    wend_ = last.data + chunk_size_;
    return;
  }
  for (const Chunk& chunk : chunks_) {
    if (chunk.data != nullptr) doFreeBuffer(chunk.data);
  }
  chunks_.clear();
  total_ = 0;
  index_ = -1;
  wptr_ = wend_ = nullptr;
}

// ---------------------------------------------------------------- reader

std::uint32_t ChunkedIStreamBuffer::bufferPushBack(const char* data, unsigned short length) {
  chunks_.push_back(Chunk{data, length});
  total_ += length;
  if (chunks_.size() == 1 && index_ == 0) {  // the first chunk after clear
    rptr_ = data;
    rend_ = data == nullptr ? nullptr : data + length;
  }
  return total_;
}

void ChunkedIStreamBuffer::bufferReplaceBack(const char* data) {
  if (chunks_.empty()) return;
  Chunk& last = chunks_.back();
  if (static_cast<size_t>(index_) == chunks_.size() - 1 && last.data != nullptr &&
      data != nullptr) {
    rptr_ = data + (rptr_ - last.data);
    rend_ = data + last.length;
  }
  last.data = data;
}

void ChunkedIStreamBuffer::bufferAt(unsigned i, const char*& data, unsigned short& length) const {
  if (i >= chunks_.size()) {
    data = nullptr;
    length = 0;
    return;
  }
  data = chunks_[i].data;
  length = chunks_[i].length;
}

void ChunkedIStreamBuffer::bufferRelease(unsigned i, const char*& data, unsigned short& length) {
  bufferAt(i, data, length);
  if (i < chunks_.size()) chunks_[i] = Chunk{nullptr, 0};
}

bool ChunkedIStreamBuffer::isAtEnd() const {
  if (rptr_ != rend_) return false;
  for (size_t i = static_cast<size_t>(index_ + 1); i < chunks_.size(); ++i) {
    if (chunks_[i].data != nullptr && chunks_[i].length > 0) return false;
  }
  return true;
}

bool ChunkedIStreamBuffer::doMoveNextBuffer() {
  const size_t next = static_cast<size_t>(index_ + 1);
  if (next >= chunks_.size()) return false;  // stays on the last chunk, so later chunks are read
  index_ = static_cast<int>(next);
  const Chunk& chunk = chunks_[next];
  rptr_ = chunk.data;
  rend_ = chunk.data == nullptr ? nullptr : chunk.data + chunk.length;
  return true;
}

bool ChunkedIStreamBuffer::ensureData() {
  while (rptr_ == rend_) {
    if (!doMoveNextBuffer()) return false;
  }
  return true;
}

void ChunkedIStreamBuffer::clear(bool keep_last) {
  if (keep_last && !chunks_.empty()) {
    const Chunk last = chunks_.back();
    if (static_cast<size_t>(index_) != chunks_.size() - 1) {
      // The reader was not in the last chunk: it continues at its start.
      rptr_ = last.data;
      rend_ = last.data == nullptr ? nullptr : last.data + last.length;
    }
    chunks_.assign(1, last);
    total_ = last.length;
    index_ = 0;
    return;
  }
  chunks_.clear();
  total_ = 0;
  index_ = 0;
  rptr_ = rend_ = nullptr;
}

ChunkedIStreamBuffer::int_type ChunkedIStreamBuffer::underflow() {
  if (!ensureData()) return traits_type::eof();
  return traits_type::to_int_type(*rptr_);
}

ChunkedIStreamBuffer::int_type ChunkedIStreamBuffer::uflow() {
  if (!ensureData()) return traits_type::eof();
  return traits_type::to_int_type(*rptr_++);
}

std::streamsize ChunkedIStreamBuffer::xsgetn(char* s, std::streamsize n) {
  std::streamsize done = 0;
  while (done < n && ensureData()) {
    const std::streamsize count = std::min<std::streamsize>(n - done, rend_ - rptr_);
    std::memcpy(s + done, rptr_, static_cast<size_t>(count));
    rptr_ += count;
    done += count;
  }
  return done;
}

std::streamsize ChunkedIStreamBuffer::showmanyc() {
  std::streamsize left = rend_ - rptr_;
  for (size_t i = static_cast<size_t>(index_ + 1); i < chunks_.size(); ++i) {
    if (chunks_[i].data != nullptr) left += chunks_[i].length;
  }
  return left > 0 ? left : -1;
}
