// Reads a fuzz input front to back as small typed pieces. Past the end it
// yields zeros and empty pieces, so every input drives a whole run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace fuzzin {

class InputReader {
 public:
  InputReader(const uint8_t* data, size_t size) : p_(data), n_(size) {}
  bool Empty() const { return pos_ >= n_; }
  size_t Left() const { return n_ - pos_; }
  uint8_t U8() { return pos_ < n_ ? p_[pos_++] : 0; }
  uint16_t U16() {
    const uint16_t lo = U8();
    return static_cast<uint16_t>(lo | (U8() << 8));
  }
  // The next piece: a u16 length, then that many bytes (cut at the end).
  std::string Piece() { return Bytes(U16()); }
  // The next n bytes (fewer at the end).
  std::string Bytes(size_t n) {
    n = std::min(n, Left());
    std::string out(reinterpret_cast<const char*>(p_ + pos_), n);
    pos_ += n;
    return out;
  }
  std::string Rest() { return Bytes(Left()); }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// A heap block of exactly `size` bytes holding `bytes` at its start (zeros
// behind), so the address sanitizer sees any access past the stated size.
class ExactBlock {
 public:
  ExactBlock(const std::string& bytes, size_t size)
      : data_(static_cast<uint8_t*>(std::malloc(size == 0 ? 1 : size))), size_(size) {
    if (data_ == nullptr) std::abort();
    std::memset(data_, 0, size);
    std::memcpy(data_, bytes.data(), std::min(size, bytes.size()));
  }
  explicit ExactBlock(const std::string& bytes) : ExactBlock(bytes, bytes.size()) {}
  ~ExactBlock() { std::free(data_); }
  ExactBlock(const ExactBlock&) = delete;
  ExactBlock& operator=(const ExactBlock&) = delete;
  uint8_t* data() { return data_; }
  char* chars() { return reinterpret_cast<char*>(data_); }
  size_t size() const { return size_; }

 private:
  uint8_t* data_;
  size_t size_;
};

// A NUL-terminated copy of a text in an exactly sized block.
inline ExactBlock CText(const std::string& text) { return ExactBlock(text, text.size() + 1); }

}  // namespace fuzzin
