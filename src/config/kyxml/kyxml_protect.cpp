// Protected values: enciphered attribute values, the doctype line's key block
// and the body checksum.
//
// This is obfuscation, not protection: every key involved is either fixed
// (built in or set in a settings file) or stored in the file itself, and
// single DES with 8-byte keys is weak. It keeps passwords off a casual look
// at a configuration file and lets a strict load notice an edited body.
//
// Value schemes:
//   0  the text as it is;
//   1  DES-ECB of the text (zero-padded, always one block more than its full
//      blocks) under the value key, as upper-case hexadecimal;
//   2  the header 01 00 00 01, a masked random mask word M, then the cipher
//      bytes of scheme 1 with every 32-bit little-endian word XORed with M,
//      all as upper-case hexadecimal; M is stored XORed with the guard word
//      (the first four bytes of the default value key, little-endian).
//
// DES runs on a key schedule of each call's own, so no process-wide schedule
// is shared between threads.
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/crypto/des.hpp"
#include "config/kyxml/kyxml.hpp"
#include "config/kyxml/kyxml_constants.hpp"
#include "config/kyxml/kyxml_keys.hpp"

namespace {

std::uint32_t ReadLe32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void WriteLe32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Value of one hexadecimal digit of either case; -1 otherwise.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool ReadHexByte(const char* p, unsigned char* out) {
  int hi = HexDigit(p[0]);
  int lo = hi < 0 ? -1 : HexDigit(p[1]);
  if (lo < 0) return false;
  *out = static_cast<unsigned char>(hi * 16 + lo);
  return true;
}

void WriteHex(const unsigned char* bytes, size_t n, char* out) {
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = KyXml::HexValue(bytes[i] >> 4);
    out[2 * i + 1] = KyXml::HexValue(bytes[i] & 15);
  }
  out[2 * n] = 0;
}

std::uint32_t GuardWord() {
  return ReadLe32(kyxml::CurrentProtectionKeys().defaultValueKey);
}

void DoctypeKey(unsigned char key[8]) {
  std::memcpy(key, kyxml::CurrentProtectionKeys().doctypeKey, 8);
}

// Position of the first '[' outside quotes within the first `limit` bytes.
char* FindBlock(char* text, size_t limit) {
  size_t len = std::strlen(text);
  const char* end = text + (len < limit ? len : limit);
  return const_cast<char*>(KyXml::FindChar('[', text, end, true));
}

}  // namespace

void KyXmlTagInstance::MakeValueKey(const char* keyText, unsigned char key8[8]) {
  std::memcpy(key8, kyxml::CurrentProtectionKeys().valueKeyPad, 8);
  if (keyText == nullptr) return;
  for (int i = 0; i < 8 && keyText[i] != 0; ++i) key8[i] = static_cast<unsigned char>(keyText[i]);
}

unsigned KyXmlTagInstance::DesBlocks(unsigned char* output, unsigned long capacity,
                                     const unsigned char* input, long length, bool encrypt,
                                     const unsigned char* key8) {
  if (output == nullptr || key8 == nullptr) return 0;
  size_t n = 0;
  if (input != nullptr) {
    n = length < 0 ? std::strlen(reinterpret_cast<const char*>(input))
                   : static_cast<size_t>(length);
  }
  crypto::DesKeySchedule schedule;
  crypto::deskey(key8, encrypt ? crypto::kDesEncrypt : crypto::kDesDecrypt, schedule);
  size_t written = 0;
  size_t full = n / 8;
  for (size_t b = 0; b <= full; ++b) {
    if (capacity < written + 9) {
      if (capacity > written) output[written] = 0;
      return 0;
    }
    unsigned char block[8] = {};
    size_t take = b < full ? 8 : n % 8;
    if (take > 0) std::memcpy(block, input + 8 * b, take);
    crypto::des(schedule, block, output + written);
    written += 8;
  }
  output[written] = 0;
  return static_cast<unsigned>(written);
}

unsigned KyXmlTagInstance::CopyValue(char* output, unsigned long capacity, const char* text) {
  if (output == nullptr || capacity == 0) return 0;
  if (text == nullptr) text = "";
  size_t n = std::strlen(text);
  if (n > capacity - 1) n = capacity - 1;
  std::memcpy(output, text, n);
  output[n] = 0;
  return static_cast<unsigned>(n + 1);
}

unsigned KyXmlTagInstance::EncipherScheme1(char* output, unsigned long capacity, const char* text,
                                           const unsigned char* key8) {
  if (output == nullptr || capacity == 0) return 0;
  std::vector<unsigned char> cipher(capacity + 9);
  unsigned n = DesBlocks(cipher.data(), capacity, reinterpret_cast<const unsigned char*>(text), -1,
                         true, key8);
  if (n == 0 || capacity < 2ul * n + 1) return 0;
  WriteHex(cipher.data(), n, output);
  return 2 * n;
}

unsigned KyXmlTagInstance::DecipherScheme1(char* output, unsigned long capacity, const char* text,
                                           const unsigned char* key8) {
  if (output == nullptr || text == nullptr) return 0;
  size_t m = std::strlen(text) / 2;
  std::vector<unsigned char> bytes(m + 1);
  for (size_t i = 0; i < m; ++i) {
    if (!ReadHexByte(text + 2 * i, &bytes[i])) return 0;
  }
  return DesBlocks(reinterpret_cast<unsigned char*>(output), capacity, bytes.data(),
                   static_cast<long>(m), false, key8);
}

unsigned KyXmlTagInstance::EncipherScheme2(char* output, unsigned long capacity, const char* text,
                                           const unsigned char* key8) {
  if (output == nullptr || capacity == 0) return 0;
  unsigned char fallback[8];
  std::memcpy(fallback, kyxml::CurrentProtectionKeys().defaultValueKey, 8);
  if (key8 == nullptr || key8[0] == 0) key8 = fallback;
  std::vector<unsigned char> form(capacity + 17);
  unsigned n = DesBlocks(form.data() + 8, capacity, reinterpret_cast<const unsigned char*>(text),
                         -1, true, key8);
  if (n == 0) return 0;
  if (capacity < 2ul * n + 17) return 0;
  std::uint32_t mask = KyXml::Rand32();
  form[0] = 0x01;
  form[1] = 0x00;
  form[2] = 0x00;
  form[3] = 0x01;
  for (unsigned i = 0; i < n; i += 4) {
    WriteLe32(&form[8 + i], ReadLe32(&form[8 + i]) ^ mask);
  }
  WriteLe32(&form[4], mask ^ GuardWord());
  WriteHex(form.data(), n + 8, output);
  return 2 * n + 16;
}

unsigned KyXmlTagInstance::DecipherScheme2(char* output, unsigned long capacity, const char* text,
                                           const unsigned char* key8, unsigned* headerWord) {
  if (output == nullptr || text == nullptr) return 0;
  size_t len = std::strlen(text);
  if (len < 32 || len % 16 != 0 || std::strncmp(text, "0100", 4) != 0) return 0;
  for (size_t i = 0; i < len; ++i) {
    if (KyXml::DecValue(text[i]) > 15) return 0;
  }
  size_t m = len / 2;
  std::vector<unsigned char> bytes(m);
  for (size_t i = 0; i < m; ++i) {
    if (!ReadHexByte(text + 2 * i, &bytes[i])) return 0;
  }
  if (headerWord != nullptr) {
    *headerWord = (static_cast<unsigned>(bytes[0]) << 24) |
                  (static_cast<unsigned>(bytes[1]) << 16) | (static_cast<unsigned>(bytes[2]) << 8) |
                  bytes[3];
  }
  std::uint32_t mask = ReadLe32(&bytes[4]) ^ GuardWord();
  for (size_t i = 8; i + 4 <= m; i += 4) WriteLe32(&bytes[i], ReadLe32(&bytes[i]) ^ mask);
  unsigned char fallback[8];
  std::memcpy(fallback, kyxml::CurrentProtectionKeys().defaultValueKey, 8);
  if (key8 == nullptr || key8[0] == 0) key8 = fallback;
  return DesBlocks(reinterpret_cast<unsigned char*>(output), capacity, bytes.data() + 8,
                   static_cast<long>(m - 8), false, key8);
}

unsigned KyXmlTagInstance::EncipherValue(char* output, unsigned long capacity, const char* text,
                                         unsigned scheme, const char* keyText) {
  unsigned char key8[8];
  MakeValueKey(keyText, key8);
  switch (scheme) {
    case 0:
      return CopyValue(output, capacity, text);
    case 1:
      return EncipherScheme1(output, capacity, text, key8);
    case 2:
      return EncipherScheme2(output, capacity, text, key8);
    default:
      return 0;
  }
}

unsigned KyXmlTagInstance::DecipherValue(char* output, unsigned long capacity, const char* text,
                                         unsigned encryptionMode, const char* keyText,
                                         unsigned* headerWord) {
  unsigned char key8[8];
  MakeValueKey(keyText, key8);
  switch (encryptionMode) {
    case 0:
    case 2:
      return DecipherScheme2(output, capacity, text, key8, headerWord);
    case 1:
      // Scheme 1 has no header: the value's flags stay "all ones".
      if (headerWord != nullptr) *headerWord = 0xFFFFFFFFu;
      return DecipherScheme1(output, capacity, text, key8);
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------
// Keys of a document

void KyXmlTree::SetKeys(const char* priv, const char* pub) {
  auto copy = [](char* to, bool& has, const char* from) {
    has = from != nullptr;
    std::memset(to, 0, 9);
    if (from != nullptr) std::strncpy(to, from, 8);
  };
  copy(privKey_, hasPrivKey_, priv);
  copy(pubKey_, hasPubKey_, pub);
}

void KyXmlTree::DropKeys() {
  SetKeys(nullptr, nullptr);
}

bool KyXmlTree::PrepareStoreKeys(unsigned mode, const char* keyText) {
  if (mode == 0 || mode == 2) {
    HiddenMakeRandomEncryptionKeys2(keyText != nullptr ? keyText : "");
    return true;
  }
  if (mode == 1) {
    HiddenMakeRandomEncryptionKeys1();
    return true;
  }
  return false;
}

void KyXmlTree::HiddenMakeRandomEncryptionKeys1() {
  char key[16];
  std::snprintf(key, sizeof(key), "%4.4x%4.4x", Random(0x8000), Random(0x8000));
  SetKeys(key, key);
}

void KyXmlTree::HiddenMakeRandomEncryptionKeys2(const char* text) {
  SetKeys(text, text);
}

bool KyXmlTree::HiddenEmbedKey(char* text) {
  if (text == nullptr || !hasPubKey_) return false;
  char* open = FindBlock(text, std::strlen(text));
  if (open == nullptr || std::strlen(open + 1) < 64) return false;
  char* block = open + 1;
  unsigned k = Rand(16);
  block[32] = HexValue(k);
  unsigned char fileKey[8] = {};
  std::memcpy(fileKey, pubKey_, std::strlen(pubKey_));
  crypto::DesKeySchedule schedule;
  unsigned char doctypeKey[8];
  DoctypeKey(doctypeKey);
  crypto::deskey(doctypeKey, crypto::kDesEncrypt, schedule);
  unsigned char cipher[8];
  crypto::des(schedule, fileKey, cipher);
  char digits[17];
  WriteHex(cipher, 8, digits);
  std::memcpy(block + 33 + k, digits, 16);
  return true;
}

std::uint32_t KyXmlTree::ComputeBodyChecksum(const char* text) {
  if (text == nullptr) return 0;
  const char* end = text + std::strlen(text);
  const char* first = FindChar('>', text, end, true);
  if (first == nullptr || first + 1 >= end) return 0;
  const char* second = FindChar('>', first + 1, end, true);
  if (second == nullptr || second + 1 >= end) return 0;
  const unsigned char* body = reinterpret_cast<const unsigned char*>(second + 1);
  size_t n = static_cast<size_t>(end - (second + 1));
  std::uint32_t sum = 0;
  for (size_t i = 0; i + 4 <= n; i += 4) sum ^= ReadLe32(body + i);
  return sum == 0 ? kyxml::kChecksumSubstitute : sum;
}

unsigned KyXmlTree::HiddenEmbedChecksum(char* text, unsigned mode) {
  if (mode == 0) return 0;
  if (mode == 1) return HiddenEmbedChecksum1(text);
  return kyxml::kOutOfMemory;
}

unsigned KyXmlTree::HiddenEmbedChecksum1(char* text) {
  std::uint32_t sum = ComputeBodyChecksum(text);
  if (sum == 0) return kyxml::kOutOfMemory;
  char* open = FindBlock(text, 1024);
  if (open == nullptr || std::strlen(open + 1) < 64) return kyxml::kOutOfMemory;
  char* block = open + 1;
  unsigned c = Rand(16);
  block[0] = HexValue(c);
  char digits[9];
  std::snprintf(digits, sizeof(digits), "%8.8X", sum);
  std::memcpy(block + c + 1, digits, 8);
  return 0;
}

bool KyXmlTree::CheckDoctypeBlock(const char* block) {
  if (block == nullptr || std::strlen(block) < 64) return false;
  unsigned c = DecValue(block[0]);
  if (c > 15) return false;
  std::uint32_t stored = 0;
  for (unsigned i = 0; i < 8; ++i) {
    int d = HexDigit(block[c + 1 + i]);
    if (d < 0) return false;
    stored = (stored << 4) | static_cast<std::uint32_t>(d);
  }
  checksum_ = stored;
  std::uint32_t actual = ComputeBodyChecksum(bufferStart_);
  if (actual != stored) return false;
  unsigned k = DecValue(block[32]);
  if (k >= 16) return false;
  unsigned char cipher[8];
  for (unsigned i = 0; i < 8; ++i) {
    if (!ReadHexByte(block + 33 + k + 2 * i, &cipher[i])) return false;
  }
  crypto::DesKeySchedule schedule;
  unsigned char doctypeKey[8];
  DoctypeKey(doctypeKey);
  crypto::deskey(doctypeKey, crypto::kDesDecrypt, schedule);
  unsigned char plain[9] = {};
  crypto::des(schedule, cipher, plain);
  hasPrivKey_ = true;
  std::memset(privKey_, 0, sizeof(privKey_));
  std::memcpy(privKey_, plain, 8);
  return true;
}

bool KyXmlTree::CheckDoctypeBlockForVersion(unsigned version, const char* block) {
  return version == 1 && CheckDoctypeBlock(block);
}
