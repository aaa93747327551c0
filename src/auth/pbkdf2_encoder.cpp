#include <atomic>
#include <cstdlib>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "auth/encoders.hpp"
#include "auth/secrets.hpp"

namespace passwordcrypt {

using boost::system::error_code;

namespace {
std::atomic<std::uint64_t> gDigests{0};
}  // namespace

std::uint64_t pbkdf2DigestCount() {
  return gDigests.load();
}

PBKDF2PasswordEncoder::PBKDF2PasswordEncoder(EncodingType type, PBKDF2EncoderVersion version,
                                             const unsigned char* salt)
    : version_(version), type_(type) {
  if (salt) {
    salt_.reset(new unsigned char[kSaltLength]);
    std::memcpy(salt_.get(), salt, kSaltLength);
  }
}

PBKDF2PasswordEncoder::~PBKDF2PasswordEncoder() {
  if (salt_) OPENSSL_cleanse(salt_.get(), saltLength_);
}

std::string PBKDF2PasswordEncoder::getID() const {
  return std::string(PBKDF2_ALG_NAME) + "-" + std::to_string(version_);
}

error_code PBKDF2PasswordEncoder::generateSalt(size_t length) {
  salt_.reset(new unsigned char[length ? length : 1]);
  if (error_code ec = generateRandomBytes(salt_.get(), length)) {
    salt_.reset();
    saltLength_ = 0;
    return ec;
  }
  saltLength_ = length;
  return success();
}

error_code PBKDF2PasswordEncoder::computeDigest(const char* password,
                                                std::vector<uint8_t>& digest) {
  if (saltLength_ < 16 || iterations_ < 1000) return makeError(ERR_HASH_DIGEST);
  if (!salt_) {
    if (error_code ec = generateSalt(saltLength_)) return ec;
  }
  const auto secrets = auth::CurrentSecrets();
  if (!secrets) return makeError(ERR_HASH_DIGEST);

  std::string clear = password ? password : "";
  if (type_ == ENCODING_CASE_INSENSITIVE) {
    for (char& c : clear) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  ++gDigests;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLength = 0;
  // An empty key is valid HMAC; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const unsigned char* key =
      clear.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(clear.data());
  const bool macOk =
      HMAC(EVP_sha512(), key, static_cast<int>(clear.size()), secrets->pbkdf2_pepper.data(),
           secrets->pbkdf2_pepper.size(), mac, &macLength) != nullptr &&
      macLength == 64;
  OPENSSL_cleanse(&clear[0], clear.size());
  if (!macOk) return makeError(ERR_HASH_DIGEST);

  char hex[2 * 64 + 1];
  hexlify(mac, 64, hex);
  OPENSSL_cleanse(mac, sizeof mac);
  digest.resize(kDigestLength);
  const int ok = PKCS5_PBKDF2_HMAC(hex, 128, salt_.get(), static_cast<int>(saltLength_),
                                   static_cast<int>(iterations_), EVP_sha512(),
                                   static_cast<int>(kDigestLength), digest.data());
  OPENSSL_cleanse(hex, sizeof hex);
  if (ok != 1) return makeError(ERR_HASH_DIGEST);
  return success();
}

error_code PBKDF2PasswordEncoder::encodeNonReversible(const char* password, std::string& out) {
  std::vector<uint8_t> digest;
  if (error_code ec = computeDigest(password, digest)) return ec;
  out = "$" + getID() + "-" + std::to_string(type_) + "-" + base64Encode(salt_.get(), saltLength_) +
        "$" + base64Encode(digest.data(), digest.size());
  return success();
}

namespace {

// An unsigned decimal number, the whole text.
bool ParseUnsigned(const std::string& text, unsigned long& value) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  if (text.size() > 9) return false;
  value = std::strtoul(text.c_str(), nullptr, 10);
  return true;
}

}  // namespace

error_code PBKDF2PasswordEncoder::parseEncoderParams(const char* header, std::string& name,
                                                     PBKDF2EncoderVersion& version,
                                                     EncodingType& type,
                                                     std::vector<uint8_t>& salt) {
  if (!header) return makeError(ERR_INVALID_ENCODED_PASSWORD);
  std::vector<std::string> pieces;
  const std::string text(header);
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = text.find('-', start);
    pieces.push_back(
        text.substr(start, pos == std::string::npos ? std::string::npos : pos - start));
    if (pos == std::string::npos) break;
    start = pos + 1;
  }
  if (pieces.size() != 4) return makeError(ERR_INVALID_ENCODED_PASSWORD);
  name = pieces[0];
  if (name != PBKDF2_ALG_NAME) return makeError(ERR_INVALID_ENCODED_PASSWORD);
  unsigned long v = 0;
  if (!ParseUnsigned(pieces[1], v) || v != PBKDF2_VERSION_1) {
    return makeError(ERR_INVALID_ENCODED_PASSWORD);
  }
  version = PBKDF2_VERSION_1;
  if (!ParseUnsigned(pieces[2], v) ||
      (v != ENCODING_CASE_INSENSITIVE && v != ENCODING_CASE_SENSITIVE)) {
    return makeError(ERR_INVALID_ENCODED_PASSWORD);
  }
  type = static_cast<EncodingType>(v);
  return base64Decode(pieces[3].c_str(), salt);
}

PBKDF2PasswordEncoder* PBKDF2PasswordEncoder::createFromEncodedPasswordHeader(const char* header) {
  std::string name;
  PBKDF2EncoderVersion version;
  EncodingType type;
  std::vector<uint8_t> salt;
  if (parseEncoderParams(header, name, version, type, salt) || salt.size() != kSaltLength) {
    return nullptr;
  }
  return new PBKDF2PasswordEncoder(type, version, salt.data());
}

}  // namespace passwordcrypt
