// Login and NT frames through the unpacking functions. Input: a selector byte
// (bit 0: NT frame), the frame. A frame that unpacks packs again to a frame
// that unpacks to the same parameters.
#include <cstdint>
#include <cstring>
#include <vector>

#include "auth/qss_records.hpp"

using namespace qss;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* frame = data + 1;
  const size_t length = size - 1;
  if (data[0] & 1) {
    QSS_WINNTCHECK_PARAM p, q;
    if (!QssWinNTCheckUnpack(&p, frame, length)) return 0;
    std::vector<uint8_t> again;
    if (QssWinNTCheckPackUnpack(p, &again) != 0) return 0;
    if (!QssWinNTCheckUnpack(&q, again.data(), again.size())) __builtin_trap();
    std::vector<uint8_t> a(kWinNTParamWire), b(kWinNTParamWire);
    QSS_WINNTCHECK_PARAM_PUT(a.data(), p);
    QSS_WINNTCHECK_PARAM_PUT(b.data(), q);
    if (a != b) __builtin_trap();
  } else {
    QSS_LOGIN_PARAM p, q;
    if (!QssLoginUnpack(&p, frame, length)) return 0;
    std::vector<uint8_t> again = QssLoginPackUnpack(p, data[0] >> 1 & 3);
    if (again.empty()) return 0;
    if (!QssLoginUnpack(&q, again.data(), again.size())) __builtin_trap();
    std::vector<uint8_t> a(kLoginParamWire), b(kLoginParamWire);
    QSS_LOGIN_PARAM_PUT(a.data(), p);
    QSS_LOGIN_PARAM_PUT(b.data(), q);
    if (a != b) __builtin_trap();
  }
  return 0;
}
