// Byte encoding of control-centre records: portable integers, strings, raw
// bytes and the record preamble (tracking flag and class version) that comes
// before the first value of each record type within one message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

namespace kcc {

// Raised when a record cannot be read (too few bytes, an integer wider than its
// field, an impossible length) or written.
class ArchiveError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Record types that carry their own preamble, counted separately per message.
enum class RecordKind : unsigned {
  Message,
  Uid,
  KeyValue,
  HostInfo,
  Address4,
  Address16,
  ListHostInfo,
  ListUid,
  ListString,
  ListKeyValue,
  ListAddress4,
  ListAddress16,
  Count
};

class OArchive {
 public:
  explicit OArchive(std::string& out) : out_(out) {}

  void integer(uint64_t value);
  void raw(uint8_t byte) { out_.push_back(static_cast<char>(byte)); }
  void fixed32(uint32_t value);
  void string(const std::string& text);
  // Writes the preamble when this record type has not appeared yet.
  void preamble(RecordKind kind, unsigned version);

 private:
  std::string& out_;
  unsigned seen_ = 0;
};

class IArchive {
 public:
  IArchive(const char* data, size_t size) : data_(data), size_(size) {}

  // Reads an integer whose count byte may not exceed width_bytes.
  uint64_t integer(unsigned width_bytes);
  uint8_t raw();
  uint32_t fixed32();
  std::string string();
  // Reads an element count that cannot exceed the bytes left (each element
  // takes at least one byte).
  uint64_t count();
  // Reads the preamble at the first occurrence of the record type and returns
  // the class version of that type in this message.
  unsigned preamble(RecordKind kind);

  size_t consumed() const { return pos_; }
  size_t left() const { return size_ - pos_; }

 private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
  unsigned seen_ = 0;
  unsigned versions_[static_cast<unsigned>(RecordKind::Count)] = {};
};

}  // namespace kcc
