// Sizes of the clipboard transfer records exchanged with a guest. The layout
// changed with peer version 2026108: from then on the data begins one byte
// later and the chunks are larger.
#pragma once

#include <cstdint>

// A clipboard transfer record as it lies in a session record: two leading
// bytes, the 16-bit data length (little-endian) at byte 2, and the data at
// byte 4, or at byte 5 for peers of version 2026108 and higher.
struct TClipboardData {
  unsigned char header[2];
  unsigned char length[2];
  unsigned char data[1];
};
static_assert(sizeof(TClipboardData) == 5, "TClipboardData is a byte layout");

class ClipboardUtilities {
 public:
  // The first peer version with the larger records.
  static constexpr unsigned kLargeRecordVersion = 2026108;

  // 3,200 bytes for older peers, 19,500 from version 2026108 on.
  static unsigned GetClipboardChunkSize(unsigned peer_version);
  // The record's length from its start: data length + 3, + 4 from 2026108 on;
  // 0 when that exceeds 16 bits (a forged length).
  static uint16_t GetClipboardStructLength(unsigned peer_version, TClipboardData& record);
  // The address of the record's data: byte 4, or byte 5 from 2026108 on.
  static unsigned char* GetClipboardDataPtr(unsigned peer_version, TClipboardData& record);
};
