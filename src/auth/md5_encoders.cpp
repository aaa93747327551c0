#include <cstring>

#include "auth/encoders.hpp"
#include "base/crypto/hashwrapper.hpp"
#include "base/crypto/kycsum5.h"

namespace passwordcrypt {

using boost::system::error_code;

namespace {

// Room for 64 characters, the pad bytes and the state of kyCsum5Block.
constexpr unsigned kWorkSize = 64 + 88;

char Upper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// MD5 of the first `length` bytes of work; the 16 digest bytes into digest.
error_code Md5OfWork(char* work, unsigned length, std::vector<uint8_t>& digest) {
  const unsigned end = kyCsum5Block(work, length);
  if (end < 16 || end > kWorkSize) return makeError(ERR_HASH_DIGEST);
  digest.assign(work + end - 16, work + end);
  return success();
}

}  // namespace

error_code MD5QrcPasswordEncoder::computeDigest(const char* password,
                                                std::vector<uint8_t>& digest) {
  const char* text = password ? password : "";
  size_t length = std::strlen(text);
  while (length > 16 && text[length - 1] == ' ') --length;
  const size_t n = length < 64 ? length : 64;
  char work[kWorkSize];
  std::memset(work, ' ', 64);
  for (size_t i = 0; i < n; ++i) work[i] = Upper(text[i]);
  const error_code ec = Md5OfWork(work, static_cast<unsigned>(n < 16 ? 16 : n), digest);
  std::memset(work, 0, sizeof work);
  return ec;
}

error_code MD5QrcPasswordEncoder::encodeNonReversible(const char* password, std::string& out) {
  std::vector<uint8_t> digest;
  if (error_code ec = computeDigest(password, digest)) return ec;
  out = "$" + getID() + "$" + base64Encode(digest.data(), digest.size());
  return success();
}

error_code MD5QssPasswordEncoder::computeDigest(const char* password,
                                                std::vector<uint8_t>& digest) {
  const char* text = password ? password : "";
  const size_t length = std::strlen(text);
  const size_t n = length < 64 ? length : 64;
  char work[kWorkSize] = {};
  for (size_t i = 0; i < n; ++i) work[i] = Upper(text[i]);
  const error_code ec = Md5OfWork(work, static_cast<unsigned>(n), digest);
  std::memset(work, 0, sizeof work);
  return ec;
}

error_code MD5LM19PasswordEncoder::computeDigest(const char* password,
                                                 std::vector<uint8_t>& digest) {
  if (!password) return makeError(ERR_HASH_DIGEST);
  // Each byte widened by sign extension (0xE9 becomes the unit 0xFFE9).
  std::wstring wide;
  for (const char* p = password; *p; ++p) {
    wide.push_back(static_cast<wchar_t>(static_cast<std::uint16_t>(static_cast<signed char>(*p))));
  }
  try {
    crypto::md5wrapper md5;
    const std::string hex = md5.getHashFromString(wide);
    digest.assign(hex.begin(), hex.end());
  } catch (...) {
    return makeError(ERR_HASH_DIGEST);
  }
  return success();
}

error_code MD5LM19PasswordEncoder::encodeNonReversible(const char* password, std::string& out) {
  std::vector<uint8_t> digest;
  if (error_code ec = computeDigest(password, digest)) return ec;
  out = "$" + getID() + "$" + std::string(digest.begin(), digest.end());
  return success();
}

}  // namespace passwordcrypt
