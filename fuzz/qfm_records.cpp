// A received file-manager message walked record by record: the header, its
// length against what is left of the message, and the converter of its
// code (all 98 codes, in request or answer form); each record that unpacks
// is packed again.
//
// Input: a byte whose bit 0 selects the answer form, then the message (at
// most one record buffer).
#include <cstdint>
#include <cstring>
#include <vector>

#include "filemanager/qfm_records.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const u8 request = (data[0] & 1) ? 0 : 1;
  size_t n = size - 1;
  if (n > QFM_RECORD_SIZE) n = QFM_RECORD_SIZE;
  // The message in a buffer of exactly its size, so a read past it shows.
  std::vector<u8> message(data + 1, data + 1 + n);
  static QfmRecord rec;
  static u8 wire[QFM_RECORD_SIZE];
  size_t at = 0;
  while (at < message.size()) {
    const int used = QfmUnpackRecord(&rec, message.data() + at,
                                     static_cast<u16>(message.size() - at), request);
    if (used <= 0) break;
    QfmPackRecord(&rec, wire, sizeof wire, request);
    at += static_cast<size_t>(used);
  }
  return 0;
}
