// The password library: the stored password text, its encoders, comparison
// and small utilities.
//
// Current format: "$" header "$" digest, where the header is one or more
// sub-headers joined by "$" (one per stage of a chained encoding), e.g.
//   $pbkdf2-1-2-<44 Base64 salt characters>$<88 Base64 digest characters>
// Legacy DES texts are bare hexadecimal, without header.
//
// Every operation that can fail returns a boost::system::error_code: 0 in the
// generic category for success, or one of the negative values below in the
// category "passhash".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

namespace passwordcrypt {

constexpr const char* CATEGORY_NAME = "passhash";
constexpr const char* PBKDF2_ALG_NAME = "pbkdf2";
constexpr const char* DESQRC_ALG_NAME = "DESQrc";
constexpr const char* MD5QRC_ALG_NAME = "MD5Qrc";
constexpr const char* MD5QSS_ALG_NAME = "MD5Qss";
constexpr const char* MD5LM19_ALG_NAME = "MD5LM19";

enum PasswordEncoderError : int {
  ERR_RANDOM_BYTES = -1,              // "Error generating random bytes"
  ERR_HASH_DIGEST = -2,               // "Error generating hash digest"
  ERR_INVALID_ENCODED_PASSWORD = -3,  // "Invalid encoded password"
  ERR_NOT_DECODABLE = -4,             // "Password not decodable"
  ERR_DECODE_FAILED = -5,             // "Failed to decode the password"
  ERR_INVALID_ENCODED_STRING = -6,    // "Invalid encoded string"
};

class PasswordEncoderCategory : public boost::system::error_category {
 public:
  static const PasswordEncoderCategory& instance();
  const char* name() const noexcept override;
  // "passhash - <value> - <text>".
  std::string message(int value) const override;

 private:
  PasswordEncoderCategory() = default;
};

// An error of the library's category.
boost::system::error_code makeError(int value);
// Success: value 0 in the generic category.
boost::system::error_code success();

enum EncodingType : std::uint32_t {
  ENCODING_CASE_INSENSITIVE = 1,  // ASCII letters are upper-cased before hashing
  ENCODING_CASE_SENSITIVE = 2,
};

enum PBKDF2EncoderVersion : std::uint32_t { PBKDF2_VERSION_1 = 1 };

// Stages of a chained encoding.
enum PasswordEncoderType : std::uint32_t {
  ENCODER_MD5QRC = 0,
  ENCODER_MD5QSS = 1,
  ENCODER_MD5LM19 = 2,
  ENCODER_PBKDF2 = 4,
};

// Comparison of legacy DES texts.
enum PasswordCompareOption : std::uint32_t {
  COMPARE_CASE_INSENSITIVE = 1,  // both texts upper-cased
  COMPARE_CASE_SENSITIVE = 2,
};

class NonCopyable {
 protected:
  NonCopyable() = default;
  ~NonCopyable() = default;

 public:
  NonCopyable(const NonCopyable&) = delete;
  NonCopyable& operator=(const NonCopyable&) = delete;
};

class PasswordEncoder : private NonCopyable {
 public:
  virtual ~PasswordEncoder() = default;
  // Name and version of the algorithm ("pbkdf2-1", "MD5Qrc", ...).
  virtual std::string getID() const = 0;
  virtual bool isReversible() const = 0;
  // True when both identities are equal.
  virtual bool isCompatible(const PasswordEncoder& other) const;
  // The Base64 text after the last "#" or "$", decoded.
  virtual boost::system::error_code extractCryptedPassword(const char* encoded,
                                                           std::vector<uint8_t>& out) const;
};

class NonReversiblePasswordEncoder : public PasswordEncoder {
 public:
  bool isReversible() const override { return false; }
  // The complete encoded text of the password.
  virtual boost::system::error_code encodeNonReversible(const char* password, std::string& out) = 0;
  virtual boost::system::error_code computeDigest(const char* password,
                                                  std::vector<uint8_t>& digest) = 0;
  // match = the constant-time equality of the password's digest and `digest`;
  // a digest error is returned and match left alone.
  virtual boost::system::error_code verifyAgainstDigest(const char* password, const uint8_t* digest,
                                                        size_t length, bool& match);
};

class ReversiblePasswordEncoder : public PasswordEncoder {
 public:
  bool isReversible() const override { return true; }
};

// Encoding ---------------------------------------------------------------

// PBKDF2, case-sensitive, fresh salt. With layered, `password` is an existing
// encoded text whose digest is encoded again and whose header is kept in front.
boost::system::error_code encodeNonReversible(const char* password, std::string& out,
                                              bool layered = false);
// The same with the case-insensitive encoding type.
boost::system::error_code encodeNonReversibleCaseInsensitive(const char* password, std::string& out,
                                                             bool layered = false);
// Applies the stages in order, each to the digest text of the one before.
// No stages, or a stage value other than 0, 1, 2 and 4, gives -3.
boost::system::error_code chainEncodeNonReversible(const char* password,
                                                   const PasswordEncoderType* stages, size_t count,
                                                   EncodingType type, std::string& out);
boost::system::error_code encodeWithMD5Qrc(const char* password, std::string& out);
boost::system::error_code encodeWithMD5Qss(const char* password, std::string& out);
boost::system::error_code encodeWithMD5LM19(const char* password, std::string& out);
// Reversible legacy DES (mode 1 or 2; mode 0 would store the clear text and is refused).
boost::system::error_code encodeWithDESQrc(const char* password, const char* key, unsigned mode,
                                           std::string& out);

// Parsing -----------------------------------------------------------------

boost::system::error_code parseEncodedPassword(const std::string& encoded, std::string& header,
                                               std::string& digest);
boost::system::error_code getEncodedPasswordHeader(const char* encoded, std::string& header);
boost::system::error_code getCryptedPassword(const char* encoded, std::string& digest);
bool usesNewEncodingFormat(const char* text);
bool usesCurrentNonReversibleEncoder(const char* encoded);

// Checking ------------------------------------------------------------------

bool compareToNonReversibleEncodedPassword(const std::string& password, const std::string& encoded);
bool compareToReversibleEncodedPassword(const char* password, const char* encoded, const char* key,
                                        unsigned mode, PasswordCompareOption option);
bool compareToDESQrcLegacyEncodedPassword(const char* password, const char* legacy, const char* key,
                                          unsigned mode, PasswordCompareOption option);
bool compareToMD5QrcLegacyEncodedPassword(const char* password, const char* hexDigest);
bool compareToMD5QssLegacyEncodedPassword(const char* password, const char* hexDigest);
bool compareToMD5LM19LegacyEncodedPassword(const char* password, const char* hexDigest);

// Reversible decoding ------------------------------------------------------------

bool isDecodable(const char* encoded);
boost::system::error_code decode(const char* encoded, const char* key, unsigned mode,
                                 std::string& out, unsigned* format);
boost::system::error_code decodeLegacyDESQrc(const char* legacy, const char* key, unsigned mode,
                                             std::string& out, unsigned* format);

// Utilities --------------------------------------------------------------------

boost::system::error_code generateRandomBytes(unsigned char* buffer, size_t length);
boost::system::error_code reseedPRNG();
// Equal lengths and bytes; the time depends only on the lengths.
bool constantTimeEquals(const void* a, size_t lengthA, const void* b, size_t lengthB);
// 2 * length lower-case digits and a NUL into out.
void hexlify(const unsigned char* data, size_t length, char* out);
boost::system::error_code unhexlify(const char* text, std::vector<unsigned char>& out);
std::string base64Encode(const unsigned char* data, size_t length);
boost::system::error_code base64Decode(const char* text, std::vector<unsigned char>& out);

}  // namespace passwordcrypt
