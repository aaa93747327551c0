// Key texts into the request signer, then the raw and hex HMAC into buffers
// of every small size. The first byte splits the input into key and body.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "portal/rest/zelvo_signature.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t split = data[0] % size;
  const std::string spec(reinterpret_cast<const char*>(data) + 1, split > 0 ? split - 1 : 0);
  const unsigned char* body = data + split;
  const unsigned body_length = static_cast<unsigned>(size - split);
  ZelvoSignature signer(spec.c_str());
  const int digest = static_cast<int>(signer.DigestLength());
  if (signer.IsValid() && digest <= 0) __builtin_trap();
  for (unsigned length = 0; length <= 130; length += (length < 70 ? 1 : 29)) {
    std::vector<unsigned char> raw(length + 1, 0xa5);
    const int n = signer.HashData("1700000000", body, body_length, raw.data(), length);
    if (raw[length] != 0xa5) __builtin_trap();  // wrote past the buffer
    if (signer.IsValid() ? n != digest : n != -1) __builtin_trap();
    std::vector<char> hex(length + 1, 'z');
    const int m = signer.HashDataAsHexString("1700000000", body, body_length, hex.data(), length);
    if (hex[length] != 'z') __builtin_trap();
    if (!signer.IsValid()) continue;
    if (static_cast<int>(length) < 2 * digest ? m != 2 * digest
                                              : m < 2 * digest || m > 2 * digest + 1)
      __builtin_trap();
  }
  return 0;
}
