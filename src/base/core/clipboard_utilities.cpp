#include "base/core/clipboard_utilities.hpp"

namespace {
bool IsLarge(unsigned peer_version) {
  return peer_version >= ClipboardUtilities::kLargeRecordVersion;
}
}  // namespace

unsigned ClipboardUtilities::GetClipboardChunkSize(unsigned peer_version) {
  return IsLarge(peer_version) ? 19500 : 3200;
}

uint16_t ClipboardUtilities::GetClipboardStructLength(unsigned peer_version,
                                                      TClipboardData& record) {
  const unsigned data_length = record.length[0] | (record.length[1] << 8);
  const unsigned total = data_length + 3 + (IsLarge(peer_version) ? 1 : 0);
  // A length that does not fit into 16 bits cannot describe a real record;
  // 0 tells the reader that the record cannot be skipped.
  return total > 0xFFFF ? 0 : static_cast<uint16_t>(total);
}

unsigned char* ClipboardUtilities::GetClipboardDataPtr(unsigned peer_version,
                                                       TClipboardData& record) {
  unsigned char* base = reinterpret_cast<unsigned char*>(&record);
  return base + (IsLarge(peer_version) ? 5 : 4);
}
