#include "base/crypto/hashwrapper.hpp"

#include <cstdio>
#include <vector>

namespace crypto {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

std::string hashwrapper::getHashFromString(const std::string& text) {
  resetContext();
  // Fed in pieces so that texts longer than an unsigned int are hashed whole.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t left = text.size();
  while (left > 0) {
    const unsigned int n = left > (1u << 30) ? (1u << 30) : static_cast<unsigned int>(left);
    updateContext(p, n);
    p += n;
    left -= n;
  }
  return hashIt();
}

std::string hashwrapper::getHashFromString(const std::wstring& text) {
  std::string bytes;
  bytes.reserve(2 * text.size());
  for (wchar_t c : text) {
    const auto unit = static_cast<std::uint32_t>(c);
    bytes.push_back(static_cast<char>(unit & 0xff));
    bytes.push_back(static_cast<char>((unit >> 8) & 0xff));
  }
  return getHashFromString(bytes);
}

std::string hashwrapper::getHashFromFile(const std::string& path) {
  resetContext();
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) throw hlException(1, "Cannot read file \"" + path + "\".");
  unsigned char buffer[1024];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
    updateContext(buffer, static_cast<unsigned int>(n));
  }
  std::fclose(file);
  return hashIt();
}

md5wrapper::md5wrapper() : md5_(new MD5), ctx_() {
  md5_->MD5Init(&ctx_);
}
md5wrapper::~md5wrapper() = default;

std::string md5wrapper::hashIt() {
  unsigned char digest[16];
  md5_->MD5Final(digest, &ctx_);
  return convToString(digest);
}

std::string md5wrapper::convToString(const unsigned char* data) {
  std::string out;
  out.reserve(32);
  for (int i = 0; i < 16; ++i) {
    out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0xf]);
  }
  return out;
}

void md5wrapper::updateContext(const unsigned char* data, unsigned int len) {
  md5_->MD5Update(&ctx_, data, len);
}

void md5wrapper::resetContext() {
  md5_->MD5Init(&ctx_);
}

sha1wrapper::sha1wrapper() : sha1_(new SHA1), ctx_() {
  sha1_->SHA1Reset(&ctx_);
}
sha1wrapper::~sha1wrapper() = default;

std::string sha1wrapper::hashIt() {
  std::uint8_t digest[SHA1HashSize] = {};
  sha1_->SHA1Result(&ctx_, digest);
  return convToString(digest);
}

std::string sha1wrapper::convToString(const unsigned char* data) {
  std::string out;
  out.reserve(2 * SHA1HashSize);
  for (int i = 0; i < SHA1HashSize; ++i) {
    if (data[i] >> 4) out.push_back(kHex[data[i] >> 4]);
    out.push_back(kHex[data[i] & 0xf]);
  }
  return out;
}

void sha1wrapper::updateContext(const unsigned char* data, unsigned int len) {
  sha1_->SHA1Input(&ctx_, data, len);
}

void sha1wrapper::resetContext() {
  sha1_->SHA1Reset(&ctx_);
}

}  // namespace crypto
