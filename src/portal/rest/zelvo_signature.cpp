#include "portal/rest/zelvo_signature.hpp"

#include <fcntl.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <vector>

#include "platform/paths.hpp"

namespace {

// The signing tables, shared with the portal's checking service. Key codes
// name where the HMAC key lies in the key text; hash codes name the digest.
// A root-owned file may replace both (see ReadTableFile).
const char* const kTableSettingsPath = "/etc/zelvo/portal-signature.conf";

const std::pair<int, ZelvoSignature::SecretKeyInfo> kBuiltInKeys[10] = {
    {11, {2, 16}}, {17, {3, 20}}, {23, {4, 16}}, {29, {5, 24}}, {31, {6, 18}},
    {37, {7, 22}}, {41, {8, 16}}, {43, {9, 20}}, {47, {10, 16}}, {53, {2, 32}},
};
const std::pair<int, ZelvoSignature::_HASH_TYPE> kBuiltInHashes[10] = {
    {10, ZelvoSignature::HASH_SHA1},   {21, ZelvoSignature::HASH_SHA256},
    {32, ZelvoSignature::HASH_SHA384}, {43, ZelvoSignature::HASH_SHA512},
    {54, ZelvoSignature::HASH_SHA256}, {65, ZelvoSignature::HASH_SHA512},
    {76, ZelvoSignature::HASH_SHA384}, {87, ZelvoSignature::HASH_SHA256},
    {98, ZelvoSignature::HASH_SHA1},   {99, ZelvoSignature::HASH_SHA256},
};

bool two_digits(const char* text, int& code) {
  if (!std::isdigit(static_cast<unsigned char>(text[0])) ||
      !std::isdigit(static_cast<unsigned char>(text[1])))
    return false;
  code = (text[0] - '0') * 10 + (text[1] - '0');
  return true;
}

// The table file when it is safe to trust: a regular file owned by root or the
// running user, closed to group and others.
bool ReadTableFile(std::string& content) {
  const std::string path = platform::SystemPath(kTableSettingsPath);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  struct stat st;
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) == 0 &&
            (st.st_uid == 0 || st.st_uid == geteuid()) && st.st_size <= 4096;
  if (ok) {
    char buffer[4097];
    const ssize_t n = read(fd, buffer, sizeof buffer - 1);
    ok = n >= 0;
    if (ok) content.assign(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return ok;
}

}  // namespace

ZelvoSignature::SecretKeyInfoMap ZelvoSignature::SecretKeyInfoMap_;
ZelvoSignature::HashTypeMap ZelvoSignature::HashTypeMap_;
std::mutex ZelvoSignature::SecretKeyInfoMapMutex_;
std::mutex ZelvoSignature::HashTypeMapMutex_;

bool ZelvoSignature::ParseTables(const std::string& text, SecretKeyInfoMap& keys,
                                 HashTypeMap& hashes) {
  SecretKeyInfoMap k;
  HashTypeMap h;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind;
    if (!(words >> kind) || kind[0] == '#') continue;
    long code = -1, a = -1, b = -1;
    std::string rest;
    if (kind == "key" && (words >> code >> a >> b) && !(words >> rest) && code >= 0 &&
        code <= 99 && a >= 0 && a <= 4096 && b > 0 && b <= 4096) {
      k[static_cast<int>(code)] = {static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(b)};
    } else if (kind == "hash" && (words >> code >> a) && !(words >> rest) && code >= 0 &&
               code <= 99 && a >= HASH_SHA1 && a <= HASH_SHA512) {
      h[static_cast<int>(code)] = static_cast<_HASH_TYPE>(a);
    } else {
      return false;
    }
  }
  if (k.size() != 10 || h.size() != 10) return false;
  keys = std::move(k);
  hashes = std::move(h);
  return true;
}

void ZelvoSignature::BuildTables() {
  // Both tables come from one source: the settings file when it is complete,
  // the built-in tables otherwise.
  static std::once_flag once;
  static SecretKeyInfoMap keys;
  static HashTypeMap hashes;
  std::call_once(once, [] {
    std::string text;
    if (!ReadTableFile(text) || !ParseTables(text, keys, hashes)) {
      keys = SecretKeyInfoMap(std::begin(kBuiltInKeys), std::end(kBuiltInKeys));
      hashes = HashTypeMap(std::begin(kBuiltInHashes), std::end(kBuiltInHashes));
    }
  });
  {
    std::lock_guard<std::mutex> lock(SecretKeyInfoMapMutex_);
    if (SecretKeyInfoMap_.empty()) SecretKeyInfoMap_ = keys;
  }
  std::lock_guard<std::mutex> lock(HashTypeMapMutex_);
  if (HashTypeMap_.empty()) HashTypeMap_ = hashes;
}

const ZelvoSignature::SecretKeyInfoMap& ZelvoSignature::GetSecretKeyInfoMap() {
  static std::once_flag built;
  std::call_once(built, BuildTables);
  return SecretKeyInfoMap_;
}

const ZelvoSignature::HashTypeMap& ZelvoSignature::GetHashTypeMap() {
  static std::once_flag built;
  std::call_once(built, BuildTables);
  return HashTypeMap_;
}

int ZelvoSignature::GetSecretKeyCodeFromInputString(const char* text) {
  int code = -1;
  if (text == nullptr || text[0] == '\0' || !two_digits(text, code)) return -1;
  return code;
}

const ZelvoSignature::SecretKeyInfo* ZelvoSignature::GetSecretKeyInfoFromCode(int code) {
  const auto& table = GetSecretKeyInfoMap();
  auto it = table.find(code);
  return it == table.end() ? nullptr : &it->second;
}

int ZelvoSignature::GetHashCodeFromInputString(const char* text, int length) {
  int code = -1;
  if (text == nullptr || length <= 3 || !two_digits(text + length - 2, code)) return -1;
  return code;
}

ZelvoSignature::_HASH_TYPE ZelvoSignature::GetHashTypeFromCode(int code) {
  const auto& table = GetHashTypeMap();
  auto it = table.find(code);
  return it == table.end() ? HASH_NONE : it->second;
}

unsigned ZelvoSignature::GetDigestLengthFromHashType(_HASH_TYPE type) {
  switch (type) {
    case HASH_SHA1: return 20;
    case HASH_SHA256: return 32;
    case HASH_SHA384: return 48;
    case HASH_SHA512: return 64;
    default: return 0;
  }
}

const EVP_MD* ZelvoSignature::GetEvpMdFromHashType(_HASH_TYPE type) {
  switch (type) {
    case HASH_SHA1: return EVP_sha1();
    case HASH_SHA256: return EVP_sha256();
    case HASH_SHA384: return EVP_sha384();
    case HASH_SHA512: return EVP_sha512();
    default: return nullptr;
  }
}

const EVP_MD* ZelvoSignature::GetEvpMdFromInputString(const char* text, int length) {
  return GetEvpMdFromHashType(GetHashTypeFromCode(GetHashCodeFromInputString(text, length)));
}

ZelvoSignature::ZelvoSignature(const char* spec) {
  if (spec == nullptr) return;
  const std::size_t length = std::strlen(spec);
  if (length > 0x7fffffff) return;
  spec_length_ = static_cast<int>(length);
  spec_ = new char[length + 1];
  std::memcpy(spec_, spec, length + 1);
  key_code_ = spec_length_ >= 2 ? GetSecretKeyCodeFromInputString(spec_) : -1;
  key_info_ = GetSecretKeyInfoFromCode(key_code_);
  if (key_info_ != nullptr &&
      static_cast<std::uint64_t>(spec_length_) >=
          static_cast<std::uint64_t>(key_info_->first) + key_info_->second) {
    key_segment_ = new char[key_info_->second + 1];
    std::memcpy(key_segment_, spec_ + key_info_->first, key_info_->second);
    key_segment_[key_info_->second] = '\0';
  }
  hash_code_ = GetHashCodeFromInputString(spec_, spec_length_);
  hash_type_ = GetHashTypeFromCode(hash_code_);
  digest_ = GetEvpMdFromHashType(hash_type_);
  digest_length_ = GetDigestLengthFromHashType(hash_type_);
  valid_ = CheckValidity();
}

ZelvoSignature::~ZelvoSignature() { Reset(); }

void ZelvoSignature::Reset() {
  delete[] spec_;
  delete[] key_segment_;
  spec_ = nullptr;
  key_segment_ = nullptr;
  spec_length_ = 0;
  key_code_ = -1;
  key_info_ = nullptr;
  hash_code_ = -1;
  hash_type_ = HASH_NONE;
  digest_ = nullptr;
  digest_length_ = 0;
  valid_ = false;
}

bool ZelvoSignature::CheckValidity() const {
  return spec_length_ > 3 && spec_ != nullptr && key_segment_ != nullptr && key_info_ != nullptr &&
         static_cast<std::uint64_t>(spec_length_) >=
             static_cast<std::uint64_t>(key_info_->first) + key_info_->second &&
         hash_type_ >= HASH_SHA1 && hash_type_ <= HASH_SHA512 && digest_ != nullptr &&
         digest_length_ != 0;
}

int ZelvoSignature::HashData(const char* text, const unsigned char* data, unsigned data_length,
                             unsigned char* out, unsigned out_length) const {
  if (text == nullptr || out == nullptr || !valid_ || (data == nullptr && data_length != 0))
    return -1;
  if (out_length < digest_length_) return static_cast<int>(digest_length_);
  const std::uint32_t offset = key_info_->first;
  const std::uint32_t length = key_info_->second;
  std::vector<unsigned char> message;
  message.reserve(static_cast<std::size_t>(spec_length_) + std::strlen(text) + data_length);
  message.insert(message.end(), key_segment_, key_segment_ + length);
  message.insert(message.end(), spec_, spec_ + offset);
  message.insert(message.end(), spec_ + offset + length, spec_ + spec_length_);
  message.insert(message.end(), text, text + std::strlen(text));
  if (data_length != 0) message.insert(message.end(), data, data + data_length);
  unsigned written = 0;
  if (HMAC(digest_, key_segment_, static_cast<int>(length), message.data(), message.size(), out,
           &written) == nullptr)
    return -1;
  return static_cast<int>(written);
}

int ZelvoSignature::HashDataAsHexString(const char* text, const unsigned char* data,
                                        unsigned data_length, char* out,
                                        unsigned out_length) const {
  if (out_length < 2 * digest_length_) return static_cast<int>(2 * digest_length_);
  const int n = HashData(text, data, data_length, reinterpret_cast<unsigned char*>(out),
                         digest_length_);
  if (n <= 0 || static_cast<unsigned>(n) > digest_length_) return n;
  static const char kHex[] = "0123456789abcdef";
  for (int i = n - 1; i >= 0; --i) {
    const unsigned char byte = static_cast<unsigned char>(out[i]);
    out[2 * i] = kHex[byte >> 4];
    out[2 * i + 1] = kHex[byte & 0x0f];
  }
  if (static_cast<unsigned>(2 * n) < out_length) {
    out[2 * n] = '\0';
    return 2 * n + 1;
  }
  return 2 * n;
}
