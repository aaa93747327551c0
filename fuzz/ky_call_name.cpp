// 32-byte remote names of completed listens (scrambled, IPv4 and text
// names) through the session's call name. Checked: the call name is a
// terminated text within its field, without trailing blanks, and an IPv4
// name gives its dotted address.
//
// The field may hold zero bytes inside the name; only its last non-zero byte
// is checked for a blank.
//
// Input: the 32-byte name (shorter inputs are padded with blanks, longer
// ones cut).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "framework/kysessionsingle.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  unsigned char name[32];
  std::memset(name, ' ', sizeof name);
  std::memcpy(name, data, size < 32 ? size : 32);
  KySessionSingle session(nullptr, nullptr);
  session.AddCallName(name);
  const char* text = session.GetCallName();
  const size_t n = strnlen(text, 36);
  if (n > 32) abort();
  int last = 31;
  while (last >= 0 && text[last] == 0) --last;
  if (name[0] != 19 && last >= 0 && text[last] == ' ') abort();
  if (name[0] == 2) {
    char want[20];
    std::snprintf(want, sizeof want, "%u.%u.%u.%u", name[4], name[3], name[2], name[1]);
    if (std::strcmp(text, want) != 0) abort();
  }
  return 0;
}
