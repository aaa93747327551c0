#include "auth/passwordcrypt.hpp"

#include <cstdio>
#include <cstring>
#include <memory>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "auth/encoders.hpp"
#include "platform/paths.hpp"

namespace passwordcrypt {
namespace {

using boost::system::error_code;

// An encoder for one sub-header: PBKDF2 with its parameters, or one of the
// MD5 encoders; null for anything else (DESQrc and the empty text included).
std::unique_ptr<NonReversiblePasswordEncoder> createNonReversibleEncoderFromHeader(
    const std::string& sub) {
  if (sub.compare(0, 6, PBKDF2_ALG_NAME) == 0) {
    return std::unique_ptr<NonReversiblePasswordEncoder>(
        PBKDF2PasswordEncoder::createFromEncodedPasswordHeader(sub.c_str()));
  }
  if (sub == MD5QRC_ALG_NAME) return std::make_unique<MD5QrcPasswordEncoder>();
  if (sub == MD5QSS_ALG_NAME) return std::make_unique<MD5QssPasswordEncoder>();
  if (sub == MD5LM19_ALG_NAME) return std::make_unique<MD5LM19PasswordEncoder>();
  return nullptr;
}

std::unique_ptr<DESQrcPasswordEncoder> createReversibleEncoder(const char* encoded) {
  std::string header;
  if (getEncodedPasswordHeader(encoded, header) || header != DESQRC_ALG_NAME) return nullptr;
  return std::make_unique<DESQrcPasswordEncoder>();
}

// Sub-headers of a header, split at every "$" (empty pieces kept).
std::vector<std::string> expandEncodedPasswordHeader(const std::string& header) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t pos = header.find('$', start);
    if (pos == std::string::npos) {
      parts.push_back(header.substr(start));
      return parts;
    }
    parts.push_back(header.substr(start, pos - start));
    start = pos + 1;
  }
}

error_code encodeWith(NonReversiblePasswordEncoder& encoder, const char* password,
                      std::string& out) {
  return encoder.encodeNonReversible(password, out);
}

error_code encodePbkdf2(const char* password, std::string& out, bool layered, EncodingType type) {
  PBKDF2PasswordEncoder encoder(type, PBKDF2_VERSION_1, nullptr);
  if (!layered) return encoder.encodeNonReversible(password, out);
  std::string header, digest, again;
  if (error_code ec = parseEncodedPassword(password ? password : "", header, digest)) return ec;
  if (error_code ec = encoder.encodeNonReversible(digest.c_str(), again)) return ec;
  out = "$" + header + again;
  return success();
}

}  // namespace

// Errors -----------------------------------------------------------------------

const PasswordEncoderCategory& PasswordEncoderCategory::instance() {
  static const PasswordEncoderCategory category;
  return category;
}

const char* PasswordEncoderCategory::name() const noexcept {
  return CATEGORY_NAME;
}

std::string PasswordEncoderCategory::message(int value) const {
  const char* text;
  switch (value) {
    case ERR_RANDOM_BYTES:
      text = "Error generating random bytes";
      break;
    case ERR_HASH_DIGEST:
      text = "Error generating hash digest";
      break;
    case ERR_INVALID_ENCODED_PASSWORD:
      text = "Invalid encoded password";
      break;
    case ERR_NOT_DECODABLE:
      text = "Password not decodable";
      break;
    case ERR_DECODE_FAILED:
      text = "Failed to decode the password";
      break;
    case ERR_INVALID_ENCODED_STRING:
      text = "Invalid encoded string";
      break;
    default:
      text = "Unknown error";
      break;
  }
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, "%s - %d - %s", CATEGORY_NAME, value, text);
  return buffer;
}

error_code makeError(int value) {
  return error_code(value, PasswordEncoderCategory::instance());
}
error_code success() {
  return error_code(0, boost::system::generic_category());
}

// Encoder bases ------------------------------------------------------------------

bool PasswordEncoder::isCompatible(const PasswordEncoder& other) const {
  return getID() == other.getID();
}

error_code PasswordEncoder::extractCryptedPassword(const char* encoded,
                                                   std::vector<uint8_t>& out) const {
  if (!encoded) return makeError(ERR_INVALID_ENCODED_PASSWORD);
  const char* last = nullptr;
  for (const char* p = encoded; *p; ++p) {
    if (*p == '#' || *p == '$') last = p;
  }
  if (!last || last[1] == '\0') return makeError(ERR_INVALID_ENCODED_PASSWORD);
  return base64Decode(last + 1, out);
}

error_code NonReversiblePasswordEncoder::verifyAgainstDigest(const char* password,
                                                             const uint8_t* digest, size_t length,
                                                             bool& match) {
  std::vector<uint8_t> computed;
  if (error_code ec = computeDigest(password, computed)) return ec;
  match = constantTimeEquals(computed.data(), computed.size(), digest, length);
  return success();
}

// Encoding -----------------------------------------------------------------------

error_code encodeNonReversible(const char* password, std::string& out, bool layered) {
  return encodePbkdf2(password, out, layered, ENCODING_CASE_SENSITIVE);
}

error_code encodeNonReversibleCaseInsensitive(const char* password, std::string& out,
                                              bool layered) {
  return encodePbkdf2(password, out, layered, ENCODING_CASE_INSENSITIVE);
}

error_code chainEncodeNonReversible(const char* password, const PasswordEncoderType* stages,
                                    size_t count, EncodingType type, std::string& out) {
  // A chain without stages would store the clear password.
  if (count == 0 || !stages) return makeError(ERR_INVALID_ENCODED_PASSWORD);
  std::string current = password ? password : "";
  std::string chainHeader;
  for (size_t i = 0; i < count; ++i) {
    std::unique_ptr<NonReversiblePasswordEncoder> encoder;
    switch (stages[i]) {
      case ENCODER_MD5QRC:
        encoder = std::make_unique<MD5QrcPasswordEncoder>();
        break;
      case ENCODER_MD5QSS:
        encoder = std::make_unique<MD5QssPasswordEncoder>();
        break;
      case ENCODER_MD5LM19:
        encoder = std::make_unique<MD5LM19PasswordEncoder>();
        break;
      case ENCODER_PBKDF2:
        encoder = std::make_unique<PBKDF2PasswordEncoder>(type, PBKDF2_VERSION_1, nullptr);
        break;
      default:
        return makeError(ERR_INVALID_ENCODED_PASSWORD);
    }
    std::string encoded, header, digest;
    if (error_code ec = encodeWith(*encoder, current.c_str(), encoded)) return ec;
    if (error_code ec = parseEncodedPassword(encoded, header, digest)) return ec;
    if (!chainHeader.empty()) chainHeader += "$";
    chainHeader += header;
    current = digest;
    // Only the first stage sees the clear password.
    if (type == ENCODING_CASE_INSENSITIVE) type = ENCODING_CASE_SENSITIVE;
  }
  out = "$" + chainHeader + "$" + current;
  return success();
}

error_code encodeWithMD5Qrc(const char* password, std::string& out) {
  MD5QrcPasswordEncoder encoder;
  return encoder.encodeNonReversible(password, out);
}

error_code encodeWithMD5Qss(const char* password, std::string& out) {
  MD5QssPasswordEncoder encoder;
  return encoder.encodeNonReversible(password, out);
}

error_code encodeWithMD5LM19(const char* password, std::string& out) {
  MD5LM19PasswordEncoder encoder;
  return encoder.encodeNonReversible(password, out);
}

error_code encodeWithDESQrc(const char* password, const char* key, unsigned mode,
                            std::string& out) {
  DESQrcPasswordEncoder encoder;
  return encoder.encodeReversible(password, key, mode, out);
}

// Parsing --------------------------------------------------------------------------

error_code parseEncodedPassword(const std::string& encoded, std::string& header,
                                std::string& digest) {
  if (encoded.size() < 4 || encoded[0] != '$') return makeError(ERR_INVALID_ENCODED_PASSWORD);
  const std::size_t last = encoded.rfind('$');
  if (last == 0) return makeError(ERR_INVALID_ENCODED_PASSWORD);
  header = encoded.substr(1, last - 1);
  digest = encoded.substr(last + 1);
  return success();
}

error_code getEncodedPasswordHeader(const char* encoded, std::string& header) {
  std::string digest;
  return parseEncodedPassword(encoded ? encoded : "", header, digest);
}

error_code getCryptedPassword(const char* encoded, std::string& digest) {
  std::string header;
  return parseEncodedPassword(encoded ? encoded : "", header, digest);
}

bool usesNewEncodingFormat(const char* text) {
  return text && text[0] == '$';
}

bool usesCurrentNonReversibleEncoder(const char* encoded) {
  std::string header;
  if (getEncodedPasswordHeader(encoded, header)) return false;
  const std::vector<std::string> subs = expandEncodedPasswordHeader(header);
  const auto last = createNonReversibleEncoderFromHeader(subs.back());
  if (!last) return false;
  PBKDF2PasswordEncoder current(ENCODING_CASE_SENSITIVE, PBKDF2_VERSION_1, nullptr);
  return current.isCompatible(*last);
}

// Checking -----------------------------------------------------------------------------

bool compareToNonReversibleEncodedPassword(const std::string& password,
                                           const std::string& encoded) {
  if (password.empty() && encoded.empty()) return true;
  std::string header, digest;
  if (parseEncodedPassword(encoded, header, digest)) return false;
  std::string current = password;
  for (const std::string& sub : expandEncodedPasswordHeader(header)) {
    const auto encoder = createNonReversibleEncoderFromHeader(sub);
    if (!encoder) return false;
    std::string stage;
    if (encoder->encodeNonReversible(current.c_str(), stage)) return false;
    if (getCryptedPassword(stage.c_str(), current)) return false;
  }
  return constantTimeEquals(digest.data(), digest.size(), current.data(), current.size());
}

bool compareToReversibleEncodedPassword(const char* password, const char* encoded, const char* key,
                                        unsigned mode, PasswordCompareOption option) {
  const auto encoder = createReversibleEncoder(encoded);
  if (!encoder) return false;
  std::vector<uint8_t> bytes;
  if (encoder->extractCryptedPassword(encoded, bytes)) return false;
  bool match = false;
  if (encoder->verifyAgainstEncryptedPassword(password, bytes.data(), bytes.size(), key, mode,
                                              option, match)) {
    return false;
  }
  return match;
}

bool compareToDESQrcLegacyEncodedPassword(const char* password, const char* legacy, const char* key,
                                          unsigned mode, PasswordCompareOption option) {
  if (!legacy) return false;
  DESQrcPasswordEncoder encoder;
  bool match = false;
  if (encoder.verifyAgainstEncryptedPassword(password, reinterpret_cast<const uint8_t*>(legacy),
                                             std::strlen(legacy), key, mode, option, match)) {
    return false;
  }
  return match;
}

namespace {

bool compareLegacyDigest(NonReversiblePasswordEncoder& encoder, const char* password,
                         const char* hexDigest) {
  if (!hexDigest) return false;
  std::vector<unsigned char> bytes;
  if (unhexlify(hexDigest, bytes)) return false;
  bool match = false;
  if (encoder.verifyAgainstDigest(password, bytes.data(), bytes.size(), match)) return false;
  return match;
}

}  // namespace

bool compareToMD5QrcLegacyEncodedPassword(const char* password, const char* hexDigest) {
  MD5QrcPasswordEncoder encoder;
  return compareLegacyDigest(encoder, password, hexDigest);
}

bool compareToMD5QssLegacyEncodedPassword(const char* password, const char* hexDigest) {
  MD5QssPasswordEncoder encoder;
  return compareLegacyDigest(encoder, password, hexDigest);
}

bool compareToMD5LM19LegacyEncodedPassword(const char* password, const char* hexDigest) {
  MD5LM19PasswordEncoder encoder;
  return compareLegacyDigest(encoder, password, hexDigest);
}

// Reversible decoding ---------------------------------------------------------------------

bool isDecodable(const char* encoded) {
  std::string header;
  return !getEncodedPasswordHeader(encoded, header) && header == DESQRC_ALG_NAME;
}

error_code decode(const char* encoded, const char* key, unsigned mode, std::string& out,
                  unsigned* format) {
  const auto encoder = createReversibleEncoder(encoded);
  if (!encoder) return makeError(ERR_INVALID_ENCODED_PASSWORD);
  return encoder->decode(encoded, key, mode, out, format);
}

error_code decodeLegacyDESQrc(const char* legacy, const char* key, unsigned mode, std::string& out,
                              unsigned* format) {
  DESQrcPasswordEncoder encoder;
  return encoder.decodeFromLegacyFormat(legacy, key, mode, out, format);
}

// Utilities ---------------------------------------------------------------------------------

error_code generateRandomBytes(unsigned char* buffer, size_t length) {
  if (length == 0) return success();
  if (length > static_cast<size_t>(INT32_MAX)) return makeError(ERR_RANDOM_BYTES);
  if (RAND_bytes(buffer, static_cast<int>(length)) == 1) return success();
  if (!reseedPRNG() && RAND_bytes(buffer, static_cast<int>(length)) == 1) return success();
  return makeError(ERR_RANDOM_BYTES);
}

error_code reseedPRNG() {
  std::FILE* f = std::fopen(platform::SystemPath("/dev/random").c_str(), "rb");
  if (!f) return makeError(ERR_RANDOM_BYTES);
  unsigned char seed[128];
  const size_t n = std::fread(seed, 1, sizeof seed, f);
  std::fclose(f);
  if (n != sizeof seed) return makeError(ERR_RANDOM_BYTES);
  RAND_seed(seed, sizeof seed);
  OPENSSL_cleanse(seed, sizeof seed);
  return success();
}

bool constantTimeEquals(const void* a, size_t lengthA, const void* b, size_t lengthB) {
  const auto* pa = static_cast<const volatile unsigned char*>(a);
  const auto* pb = static_cast<const volatile unsigned char*>(b);
  size_t acc = lengthA ^ lengthB;
  const size_t n = lengthA < lengthB ? lengthA : lengthB;
  for (size_t i = 0; i < n; ++i) acc |= static_cast<size_t>(pa[i] ^ pb[i]);
  return acc == 0;
}

void hexlify(const unsigned char* data, size_t length, char* out) {
  static const char digits[] = "0123456789abcdef";
  for (size_t i = 0; i < length; ++i) {
    out[2 * i] = digits[data[i] >> 4];
    out[2 * i + 1] = digits[data[i] & 0xf];
  }
  out[2 * length] = '\0';
}

error_code unhexlify(const char* text, std::vector<unsigned char>& out) {
  if (!text) return makeError(ERR_INVALID_ENCODED_STRING);
  const size_t length = std::strlen(text);
  if (length % 2) return makeError(ERR_INVALID_ENCODED_STRING);
  out.resize(length / 2);
  auto value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < length / 2; ++i) {
    const int hi = value(text[2 * i]), lo = value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return makeError(ERR_INVALID_ENCODED_STRING);
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return success();
}

std::string base64Encode(const unsigned char* data, size_t length) {
  std::string out(4 * ((length + 2) / 3), '\0');
  if (length == 0) return out;
  // EVP_EncodeBlock writes standard Base64 with "=" fill and no line breaks.
  std::vector<unsigned char> buffer(out.size() + 1);
  const int n = EVP_EncodeBlock(buffer.data(), data, static_cast<int>(length));
  out.assign(reinterpret_cast<const char*>(buffer.data()), n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

error_code base64Decode(const char* text, std::vector<unsigned char>& out) {
  out.clear();
  if (!text || !*text) return makeError(ERR_INVALID_ENCODED_STRING);
  BIO* mem = BIO_new_mem_buf(text, -1);
  BIO* b64 = BIO_new(BIO_f_base64());
  if (!mem || !b64) {
    BIO_free(mem);
    BIO_free(b64);
    return makeError(ERR_INVALID_ENCODED_STRING);
  }
  BIO_set_flags(b64, BIO_FLAGS_BASE64_NO_NL);
  BIO_push(b64, mem);
  unsigned char piece[128];
  int n;
  while ((n = BIO_read(b64, piece, sizeof piece)) > 0) out.insert(out.end(), piece, piece + n);
  BIO_free_all(b64);
  if (out.empty()) return makeError(ERR_INVALID_ENCODED_STRING);
  return success();
}

}  // namespace passwordcrypt
