// Texts through the conversion to a 32-byte transport name (an address, a
// station number, a group name or a phone number as a user typed it).
// Checked: the kind is one of the known ones and an address name carries
// nothing beyond its address bytes.
//
// Input: the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/kyconnection.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  uint8_t name[32];
  std::memset(name, 0xA5, sizeof name);
  const unsigned kind = AsciiToKtlNam(name, text.c_str());
  switch (kind) {
    case 1:
    case 2: {
      const size_t used = kind == 1 ? 7 : 5;
      if (name[0] != kind) abort();
      for (size_t i = used; i < 32; ++i)
        if (name[i] != 0) abort();
      break;
    }
    case 3:
    case 5:
      break;
    default:
      abort();
  }
  return 0;
}
