#include "kcc/wire.hpp"

namespace kcc {

void OArchive::integer(uint64_t value) {
  if (value == 0) {
    out_.push_back('\0');
    return;
  }
  char bytes[8];
  int n = 0;
  while (value != 0) {
    bytes[n++] = static_cast<char>(value & 0xFF);
    value >>= 8;
  }
  out_.push_back(static_cast<char>(n));
  out_.append(bytes, static_cast<size_t>(n));
}

void OArchive::fixed32(uint32_t value) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void OArchive::string(const std::string& text) {
  integer(text.size());
  out_.append(text);
}

void OArchive::preamble(RecordKind kind, unsigned version) {
  const unsigned bit = 1u << static_cast<unsigned>(kind);
  if (seen_ & bit) return;
  seen_ |= bit;
  integer(0);  // tracking flag
  integer(version);
}

uint8_t IArchive::raw() {
  if (pos_ >= size_) throw ArchiveError("too few bytes");
  return static_cast<uint8_t>(data_[pos_++]);
}

uint64_t IArchive::integer(unsigned width_bytes) {
  const int8_t n = static_cast<int8_t>(raw());
  if (n == 0) return 0;
  // Every value of these records is unsigned: a negative count is refused.
  if (n < 0 || static_cast<unsigned>(n) > width_bytes) throw ArchiveError("integer too wide");
  if (left() < static_cast<size_t>(n)) throw ArchiveError("too few bytes");
  uint64_t value = 0;
  for (int i = 0; i < n; ++i)
    value |= static_cast<uint64_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
  pos_ += static_cast<size_t>(n);
  return value;
}

uint32_t IArchive::fixed32() {
  if (left() < 4) throw ArchiveError("too few bytes");
  uint32_t value = 0;
  for (int i = 0; i < 4; ++i)
    value |= static_cast<uint32_t>(static_cast<uint8_t>(data_[pos_ + i])) << (8 * i);
  pos_ += 4;
  return value;
}

std::string IArchive::string() {
  const uint64_t length = integer(8);
  if (length > left()) throw ArchiveError("string longer than the message");
  std::string text(data_ + pos_, static_cast<size_t>(length));
  pos_ += static_cast<size_t>(length);
  return text;
}

uint64_t IArchive::count() {
  const uint64_t n = integer(8);
  if (n > left()) throw ArchiveError("element count longer than the message");
  return n;
}

unsigned IArchive::preamble(RecordKind kind) {
  const unsigned index = static_cast<unsigned>(kind);
  const unsigned bit = 1u << index;
  if (!(seen_ & bit)) {
    seen_ |= bit;
    // Object tracking is never used by this protocol; a peer asking for it is refused.
    if (integer(1) != 0) throw ArchiveError("object tracking requested");
    versions_[index] = static_cast<unsigned>(integer(4));
  }
  return versions_[index];
}

}  // namespace kcc
