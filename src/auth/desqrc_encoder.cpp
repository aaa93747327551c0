#include <cctype>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "auth/encoders.hpp"
#include "auth/secrets.hpp"
#include "base/crypto/des.hpp"

namespace passwordcrypt {

using boost::system::error_code;

namespace legacy {
namespace {

constexpr std::uint32_t kFormatWord = 0x1000001u;
constexpr char kUpperHex[] = "0123456789ABCDEF";

std::uint32_t LoadLe(const unsigned char* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
         std::uint32_t{p[3]} << 24;
}

void StoreLe(std::uint32_t v, unsigned char* p) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// The 8-byte DES key: blanks overwritten by the first characters of the text.
void MakeKey(const char* key, char out[8]) {
  std::memset(out, ' ', 8);
  if (!key) return;
  for (int i = 0; i < 8 && key[i]; ++i) out[i] = key[i];
}

// Upper-case hex of n bytes in place over out (which holds the bytes).
void ToUpperHex(char* out, const unsigned char* bytes, unsigned long n) {
  std::vector<unsigned char> copy(bytes, bytes + n);
  for (unsigned long i = 0; i < n; ++i) {
    out[2 * i] = kUpperHex[copy[i] >> 4];
    out[2 * i + 1] = kUpperHex[copy[i] & 0xf];
  }
  out[2 * n] = '\0';
  OPENSSL_cleanse(copy.data(), copy.size());
}

int HexDigit(char c) {
  // Callers pass characters from "0" to "F" only; the seven punctuation
  // characters between "9" and "A" (never written) read as c - '0'.
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c - '0';
}

}  // namespace

unsigned long hiddenEncrypt1base(char* out, unsigned long outSize, const char* data,
                                 unsigned long length, bool encrypt, const char* key8) {
  if (!out || !key8) return 0;
  if (!data) data = "";
  if (length == static_cast<unsigned long>(-1)) length = std::strlen(data);
  // Each call has its own key schedule: parallel checks share no DES state.
  crypto::DesKeySchedule schedule;
  crypto::deskey(reinterpret_cast<const unsigned char*>(key8),
                 encrypt ? crypto::kDesEncrypt : crypto::kDesDecrypt, schedule);
  unsigned long written = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(data);
  auto* dst = reinterpret_cast<unsigned char*>(out);
  unsigned long pos = 0;
  for (; pos + 8 <= length; pos += 8) {
    if (outSize < written + 9) {
      out[written] = '\0';
      OPENSSL_cleanse(&schedule, sizeof schedule);
      return 0;
    }
    crypto::des(schedule, in + pos, dst + written);
    written += 8;
  }
  unsigned char last[8] = {};
  std::memcpy(last, in + pos, length - pos);
  if (outSize < written + 9) {
    if (outSize > written) out[written] = '\0';
    OPENSSL_cleanse(&schedule, sizeof schedule);
    OPENSSL_cleanse(last, sizeof last);
    return 0;
  }
  crypto::des(schedule, last, dst + written);
  written += 8;
  out[written] = '\0';
  OPENSSL_cleanse(&schedule, sizeof schedule);
  OPENSSL_cleanse(last, sizeof last);
  return written;
}

unsigned long encrypt(char* out, unsigned long outSize, const char* password, unsigned mode,
                      const char* key) {
  if (!out || outSize == 0) return 0;
  if (!password) password = "";
  // Mode 0 would store the password as clear text: refused.
  if (mode != 1 && mode != 2) return 0;
  char key8[8];
  MakeKey(key, key8);
  const unsigned long n =
      hiddenEncrypt1base(out, outSize, password, static_cast<unsigned long>(-1), true, key8);
  if (n == 0) return 0;
  auto* bytes = reinterpret_cast<unsigned char*>(out);
  if (mode == 1) {
    if (2 * n + 1 > outSize) return 0;
    ToUpperHex(out, bytes, n);
    return 2 * n;
  }
  if (2 * n + 17 > outSize) return 0;
  const auto secrets = auth::CurrentSecrets();
  std::uint32_t nonce = 0;
  if (!secrets || RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof nonce) != 1) {
    OPENSSL_cleanse(out, n);
    return 0;
  }
  std::vector<unsigned char> format(n + 8);
  StoreLe(kFormatWord, format.data());
  StoreLe(nonce ^ secrets->legacy_des_mask, format.data() + 4);
  for (unsigned long i = 0; i + 4 <= n; i += 4)
    StoreLe(LoadLe(bytes + i) ^ nonce, format.data() + 8 + i);
  ToUpperHex(out, format.data(), n + 8);
  return 2 * n + 16;
}

unsigned long decrypt(char* out, unsigned long outSize, const char* text, unsigned mode,
                      const char* key, unsigned* format) {
  if (!text) text = "";
  const std::size_t length = std::strlen(text);
  char key8[8];
  MakeKey(key, key8);
  if (mode == 0 || mode == 2) {
    if (length < 32 || length % 16 != 0 || std::strncmp(text, "0100", 4) != 0) return 0;
    for (std::size_t i = 0; i < length; ++i) {
      if (text[i] < '0' || text[i] > 'F') return 0;
    }
    const auto secrets = auth::CurrentSecrets();
    if (!secrets) return 0;
    std::vector<unsigned char> bytes(length / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      bytes[i] = static_cast<unsigned char>(HexDigit(text[2 * i]) << 4 | HexDigit(text[2 * i + 1]));
    }
    if (format) {
      std::uint32_t value = 0;
      for (int i = 0; i < 8; ++i)
        value = value << 4 | static_cast<std::uint32_t>(HexDigit(text[i]));
      *format = value;
    }
    const std::uint32_t nonce = LoadLe(bytes.data() + 4) ^ secrets->legacy_des_mask;
    for (std::size_t i = 8; i + 4 <= bytes.size(); i += 4)
      StoreLe(LoadLe(&bytes[i]) ^ nonce, &bytes[i]);
    const unsigned long n =
        hiddenEncrypt1base(out, outSize, reinterpret_cast<const char*>(bytes.data() + 8),
                           bytes.size() - 8, false, key8);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return n;
  }
  if (mode == 1) {
    // Only hexadecimal digits; an odd last digit is ignored.
    for (std::size_t i = 0; i < length; ++i) {
      if (!std::isxdigit(static_cast<unsigned char>(text[i]))) return 0;
    }
    std::vector<unsigned char> bytes(length / 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
      bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    const unsigned long n = hiddenEncrypt1base(
        out, outSize, reinterpret_cast<const char*>(bytes.data()), bytes.size(), false, key8);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return n;
  }
  return 0;
}

}  // namespace legacy

namespace {
constexpr unsigned long kBufferSize = 1024;
}

error_code DESQrcPasswordEncoder::encryptPassword(const char* password, const char* key,
                                                  unsigned mode,
                                                  std::vector<uint8_t>& bytes) const {
  char buffer[kBufferSize];
  const unsigned long n = legacy::encrypt(buffer, sizeof buffer, password, mode, key);
  if (n == 0) {
    OPENSSL_cleanse(buffer, sizeof buffer);
    return makeError(ERR_HASH_DIGEST);
  }
  bytes.assign(buffer, buffer + n);
  OPENSSL_cleanse(buffer, sizeof buffer);
  return success();
}

error_code DESQrcPasswordEncoder::decryptPassword(const uint8_t* encrypted, size_t length,
                                                  const char* key, unsigned mode, std::string& out,
                                                  unsigned* format) const {
  const std::string text(reinterpret_cast<const char*>(encrypted), length);
  char buffer[kBufferSize];
  unsigned scratch = 0;
  const unsigned long n =
      legacy::decrypt(buffer, sizeof buffer, text.c_str(), mode, key, format ? format : &scratch);
  if (n == 0) {
    OPENSSL_cleanse(buffer, sizeof buffer);
    return makeError(ERR_DECODE_FAILED);
  }
  out.assign(buffer, strnlen(buffer, n));
  OPENSSL_cleanse(buffer, sizeof buffer);
  return success();
}

error_code DESQrcPasswordEncoder::encodeReversible(const char* password, const char* key,
                                                   unsigned mode, std::string& out) {
  std::vector<uint8_t> bytes;
  if (error_code ec = encryptPassword(password, key, mode, bytes)) return ec;
  out = "$" + getID() + "$" + base64Encode(bytes.data(), bytes.size());
  return success();
}

error_code DESQrcPasswordEncoder::decode(const char* encoded, const char* key, unsigned mode,
                                         std::string& out, unsigned* format) {
  std::vector<uint8_t> bytes;
  if (error_code ec = extractCryptedPassword(encoded, bytes)) return ec;
  return decryptPassword(bytes.data(), bytes.size(), key, mode, out, format);
}

error_code DESQrcPasswordEncoder::decodeFromLegacyFormat(const char* legacy, const char* key,
                                                         unsigned mode, std::string& out,
                                                         unsigned* format) {
  const char* text = legacy ? legacy : "";
  return decryptPassword(reinterpret_cast<const uint8_t*>(text), std::strlen(text), key, mode, out,
                         format);
}

error_code DESQrcPasswordEncoder::verifyAgainstEncryptedPassword(
    const char* password, const uint8_t* encrypted, size_t length, const char* key, unsigned mode,
    PasswordCompareOption option, bool& match) {
  std::string clear;
  if (error_code ec = decryptPassword(encrypted, length, key, mode, clear, nullptr)) return ec;
  std::string typed = password ? password : "";
  if (option == COMPARE_CASE_INSENSITIVE) {
    for (char& c : typed) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    for (char& c : clear) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  match = constantTimeEquals(typed.data(), typed.size(), clear.data(), clear.size());
  OPENSSL_cleanse(&clear[0], clear.size());
  OPENSSL_cleanse(&typed[0], typed.size());
  return success();
}

}  // namespace passwordcrypt
