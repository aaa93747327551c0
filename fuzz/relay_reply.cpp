// Replies of the relay web service: the bytes as a key-value reply and as a
// host list (UTF-8 to wide, splitting, Base64 of the record texts), and as
// Base64 text.
#include <cstdint>
#include <string>

#include "relay/reply_parser.hpp"
#include "relay/string_helpers.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : relay::ParseReply(body)) {
    if (key.find_first_of(L"\r\n,;") != std::wstring::npos) __builtin_trap();
    if (value.find_first_of(L"\r\n,;") != std::wstring::npos) __builtin_trap();
  }
  for (bool extended : {false, true}) {
    relay::HostRecords records;
    int error = 0;
    relay::ParseHostList(body, extended, records, error);
    int index = 0;
    for (const auto& [number, record] : records)
      if (number != index++ || !record) __builtin_trap();
  }
  std::wstring wide;
  DecodeStringBase64(body, wide);
  std::string bytes, again, back;
  DecodeStringBase64(body, bytes);
  EncodeStringBase64(bytes, again);
  DecodeStringBase64(again, back);
  if (back != bytes) __builtin_trap();
  return 0;
}
