// The encoders of the password library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "auth/passwordcrypt.hpp"

namespace passwordcrypt {

// How many PBKDF2 digests this process has computed. Each one is a
// deliberate cost of tens of milliseconds: callers that must not spend it per
// request can be checked against it.
std::uint64_t pbkdf2DigestCount();

// PBKDF2-HMAC-SHA512 over the hex text of HMAC-SHA512(password, pepper);
// 25000 iterations, 32-byte salt, 64-byte key. The current encoder.
class PBKDF2PasswordEncoder : public NonReversiblePasswordEncoder {
 public:
  static constexpr uint64_t kIterations = 25000;
  static constexpr size_t kSaltLength = 32;
  static constexpr size_t kDigestLength = 64;

  // A null salt leaves the encoder without one until its first digest.
  PBKDF2PasswordEncoder(EncodingType type, PBKDF2EncoderVersion version, const unsigned char* salt);
  ~PBKDF2PasswordEncoder() override;

  std::string getID() const override;
  boost::system::error_code encodeNonReversible(const char* password, std::string& out) override;
  boost::system::error_code computeDigest(const char* password,
                                          std::vector<uint8_t>& digest) override;
  // Replaces the salt with `length` fresh random bytes.
  boost::system::error_code generateSalt(size_t length);

  // A new encoder from a sub-header "pbkdf2-<version>-<type>-<Base64 salt>",
  // or null when it is malformed or its salt is not 32 bytes.
  static PBKDF2PasswordEncoder* createFromEncodedPasswordHeader(const char* header);
  static boost::system::error_code parseEncoderParams(const char* header, std::string& name,
                                                      PBKDF2EncoderVersion& version,
                                                      EncodingType& type,
                                                      std::vector<uint8_t>& salt);

  EncodingType encodingType() const { return type_; }

 private:
  PBKDF2EncoderVersion version_;
  EncodingType type_;
  uint64_t iterations_ = kIterations;
  std::unique_ptr<unsigned char[]> salt_;
  uint64_t saltLength_ = kSaltLength;
};

// MD5 of the upper-cased password (at most 64 characters), trailing blanks
// dropped down to 16 characters and blank-filled up to 16.
class MD5QrcPasswordEncoder : public NonReversiblePasswordEncoder {
 public:
  MD5QrcPasswordEncoder() : name_(MD5QRC_ALG_NAME) {}
  std::string getID() const override { return name_; }
  // "$" name "$" Base64 of the 16 digest bytes.
  boost::system::error_code encodeNonReversible(const char* password, std::string& out) override;
  boost::system::error_code computeDigest(const char* password,
                                          std::vector<uint8_t>& digest) override;

 protected:
  std::string name_;
};

// MD5 of exactly the upper-cased password (at most 64 characters).
class MD5QssPasswordEncoder : public MD5QrcPasswordEncoder {
 public:
  MD5QssPasswordEncoder() { name_ = MD5QSS_ALG_NAME; }
  boost::system::error_code computeDigest(const char* password,
                                          std::vector<uint8_t>& digest) override;
};

// MD5 of the password widened to 16-bit little-endian units by sign
// extension; the digest is the 32-character lower-case hexadecimal text.
class MD5LM19PasswordEncoder : public NonReversiblePasswordEncoder {
 public:
  MD5LM19PasswordEncoder() : name_(MD5LM19_ALG_NAME) {}
  std::string getID() const override { return name_; }
  boost::system::error_code encodeNonReversible(const char* password, std::string& out) override;
  boost::system::error_code computeDigest(const char* password,
                                          std::vector<uint8_t>& digest) override;

 private:
  std::string name_;
};

// The legacy DES cipher of older host configurations.
namespace legacy {

// The text of the password for a mode: 1 upper-case hex of the DES-ECB
// ciphertext, 2 the same behind a format word and a masked nonce. Mode 0
// (the clear text) is refused, as is any other mode. The length of the
// NUL-terminated text, or 0.
unsigned long encrypt(char* out, unsigned long outSize, const char* password, unsigned mode,
                      const char* key);
// Reverses encrypt (modes 0 and 2 read the mode 2 format); the number of
// bytes written, the clear password being the NUL-terminated text at out;
// 0 on failure. format receives the format word in modes 0 and 2.
unsigned long decrypt(char* out, unsigned long outSize, const char* text, unsigned mode,
                      const char* key, unsigned* format);
// DES-ECB of data (length -1: its text length) plus one final zero-filled
// block, with its own key schedule; the bytes written (NUL behind), or 0.
unsigned long hiddenEncrypt1base(char* out, unsigned long outSize, const char* data,
                                 unsigned long length, bool encrypt, const char* key8);

}  // namespace legacy

class DESQrcPasswordEncoder : public ReversiblePasswordEncoder {
 public:
  DESQrcPasswordEncoder() : name_(DESQRC_ALG_NAME) {}
  std::string getID() const override { return name_; }

  // "$DESQrc$" and the Base64 of the legacy text.
  virtual boost::system::error_code encodeReversible(const char* password, const char* key,
                                                     unsigned mode, std::string& out);
  virtual boost::system::error_code decode(const char* encoded, const char* key, unsigned mode,
                                           std::string& out, unsigned* format);
  virtual boost::system::error_code decodeFromLegacyFormat(const char* legacy, const char* key,
                                                           unsigned mode, std::string& out,
                                                           unsigned* format);
  virtual boost::system::error_code verifyAgainstEncryptedPassword(
      const char* password, const uint8_t* encrypted, size_t length, const char* key, unsigned mode,
      PasswordCompareOption option, bool& match);

  boost::system::error_code encryptPassword(const char* password, const char* key, unsigned mode,
                                            std::vector<uint8_t>& bytes) const;
  boost::system::error_code decryptPassword(const uint8_t* encrypted, size_t length,
                                            const char* key, unsigned mode, std::string& out,
                                            unsigned* format) const;

 private:
  std::string name_;
};

}  // namespace passwordcrypt
