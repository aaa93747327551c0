// Proxy-Authenticate lines through the choice of a method, their parameter
// values, and NTLM challenge tokens through the challenge reader.
#include <cstdint>
#include <string>

#include "ktl/drivers/ktl_http_auth.hpp"
#include "ktl/drivers/ktl_http_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  HttpHeader h = HttpParseHeader(text);
  HttpChallenge c = HttpChooseChallenge(h.text, h.lower);
  if (c.realm.size() > 128 || c.nonce.size() > 128 || c.opaque.size() > 128) __builtin_trap();
  std::string v;
  HttpParamValue(h.text, h.lower, 0, "realm=", &v);
  // The raw bytes as a token, and the Base64 token of the chosen line.
  HttpNtlmChallenge ch;
  HttpNtlmParseChallenge(std::vector<u8>(data, data + size), &ch);
  HttpNtlmParseChallenge(HttpBase64Decode(c.ntlmToken), &ch);
  if (ch.targetName.size() > 63) __builtin_trap();
  return 0;
}
