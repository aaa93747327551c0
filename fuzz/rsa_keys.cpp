// RSA keys and ciphertexts from outside: a PEM text loaded as the public or
// the private key (a security server's group key, an exported key file), the
// key-text helpers on it, and a ciphertext decrypted with the loaded key.
// With a private key loaded, what is encrypted for it decrypts back.
//
// Input: a flag byte (bit 0 load as private key, bit 1 also as public key,
// bit 2 check a round trip of the data), the key text piece, then the data.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "auth/rsa_crypto.h"
#include "input_reader.hpp"

namespace {

// Runs one call that hands out a malloc'ed buffer and frees what it gave.
template <class Call>
void AndFree(Call call) {
  char* out = nullptr;
  call(&out);
  std::free(out);
}

void KeyTextHelpers(const char* text) {
  IsPublicKeyValid(text);
  AndFree([&](char** out) { FormatAsKeyInputBuff(text, out); });
  AndFree([&](char** out) { FormatKeyForDisplay(text, out); });
  AndFree([&](char** out) {
    unsigned char* bytes = nullptr;
    if (FormatAsBase64Buff(text, &bytes) != 1) bytes = nullptr;
    *out = reinterpret_cast<char*>(bytes);
  });
  CountSubStr(text, "-----");
  AndFree([&](char** out) { *out = ReplSubstr(text, "\n", "\r\n"); });
}

void Decrypt(const std::string& data) {
  fuzzin::ExactBlock in(data);
  int length = 0;
  AndFree([&](char** out) {
    PrivateDecrypt(in.data(), static_cast<unsigned>(data.size()), out, &length);
  });
  AndFree([&](char** out) {
    PublicDecrypt(in.data(), static_cast<unsigned>(data.size()), out, &length);
  });
}

// With a private key loaded, data encrypted for it decrypts to the same bytes.
void RoundTrip(const std::string& data) {
  fuzzin::ExactBlock in(data);
  char* sealed = nullptr;
  int sealedLength = 0;
  if (PublicEncrypt(in.data(), static_cast<int>(data.size()), &sealed, &sealedLength) !=
      RSA_CRYPTO_OK) {
    std::free(sealed);
    return;
  }
  const std::string ciphertext(sealed, static_cast<size_t>(sealedLength));
  std::free(sealed);
  fuzzin::ExactBlock exact(ciphertext);
  char* opened = nullptr;
  int openedLength = 0;
  if (PrivateDecrypt(exact.data(), static_cast<unsigned>(ciphertext.size()), &opened,
                     &openedLength) != RSA_CRYPTO_OK ||
      std::string(opened, static_cast<size_t>(openedLength)) != data) {
    std::abort();
  }
  std::free(opened);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No secrets file: the built-in passphrase of exported keys applies.
  setenv("ZELVO_ROOT", "/nonexistent/zelvo-fuzz-root", 1);
  RSACryptoInit();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::InputReader in(data, size);
  const uint8_t flags = in.U8();
  const std::string keyText = in.Piece();
  const std::string rest = in.Rest();
  fuzzin::ExactBlock key = fuzzin::CText(keyText);

  ClearKeys();
  KeyTextHelpers(key.chars());
  bool privateKey = false;
  if (flags & 1) {
    privateKey = SetPrivateKeyFromBuffer(key.chars(), static_cast<unsigned>(keyText.size())) ==
                 RSA_CRYPTO_OK;
  }
  if (flags & 2) SetPublicKeyFromBuffer(key.chars(), static_cast<unsigned>(keyText.size()));
  Decrypt(rest);
  if ((flags & 4) && privateKey && !(flags & 2)) RoundTrip(rest);
  AndFree([&](char** out) {
    int length = 0;
    GetPublicKeyToBuffer(out, &length);
  });
  ClearKeys();
  return 0;
}
