// The request signer of the device requests that prove the host holds an
// enrolment key (enrol, re-enrol, access token). The key text names, in its
// first two characters, the segment of itself that is the HMAC key and, in its
// last two, the hash; the signature is the HMAC over the key segment, the rest
// of the key text, the request's date text and its body.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

class ZelvoSignature {
 public:
  enum _HASH_TYPE { HASH_NONE = 0, HASH_SHA1 = 1, HASH_SHA256 = 2, HASH_SHA384 = 3, HASH_SHA512 = 4 };
  // Position of a key segment inside the key text: offset and length in bytes.
  using SecretKeyInfo = std::pair<std::uint32_t, std::uint32_t>;
  using SecretKeyInfoMap = std::map<int, SecretKeyInfo>;
  using HashTypeMap = std::map<int, _HASH_TYPE>;

  // Never fails: an unusable key text (or null) gives an invalid signer.
  explicit ZelvoSignature(const char* spec);
  ~ZelvoSignature();
  ZelvoSignature(const ZelvoSignature&) = delete;
  ZelvoSignature& operator=(const ZelvoSignature&) = delete;

  // Frees the copies and leaves the signer invalid for good.
  void Reset();
  bool CheckValidity() const;
  bool IsValid() const { return valid_; }
  // The key text as given (null when constructed from null).
  const char* Spec() const { return spec_; }
  unsigned DigestLength() const { return digest_length_; }

  // The raw HMAC into out: its length, the digest length without writing when
  // out_length is too small, or -1 (null text or out, invalid signer, null data
  // with a length, a failing digest).
  int HashData(const char* text, const unsigned char* data, unsigned data_length,
               unsigned char* out, unsigned out_length) const;
  // The same HMAC as lower-case hex digits: 2n, or 2n + 1 when a NUL fitted
  // after them; twice the digest length when out_length is too small.
  int HashDataAsHexString(const char* text, const unsigned char* data, unsigned data_length,
                          char* out, unsigned out_length) const;

  static int GetSecretKeyCodeFromInputString(const char* text);
  static const SecretKeyInfo* GetSecretKeyInfoFromCode(int code);
  static int GetHashCodeFromInputString(const char* text, int length);
  static _HASH_TYPE GetHashTypeFromCode(int code);
  static unsigned GetDigestLengthFromHashType(_HASH_TYPE type);
  static const EVP_MD* GetEvpMdFromHashType(_HASH_TYPE type);
  static const EVP_MD* GetEvpMdFromInputString(const char* text, int length);
  // The tables, built on first use: the built-in ones, or those of the
  // root-owned settings file when one is present and complete.
  static const SecretKeyInfoMap& GetSecretKeyInfoMap();
  static const HashTypeMap& GetHashTypeMap();
  // Parses a table file text ("key CODE OFFSET LENGTH" and "hash CODE TYPE"
  // lines, "#" comments); true with both tables filled with ten entries each.
  static bool ParseTables(const std::string& text, SecretKeyInfoMap& keys, HashTypeMap& hashes);

 private:
  static void BuildTables();

  char* spec_ = nullptr;
  int spec_length_ = 0;
  char* key_segment_ = nullptr;
  int key_code_ = -1;
  const SecretKeyInfo* key_info_ = nullptr;
  int hash_code_ = -1;
  _HASH_TYPE hash_type_ = HASH_NONE;
  const EVP_MD* digest_ = nullptr;
  unsigned digest_length_ = 0;
  bool valid_ = false;

  static SecretKeyInfoMap SecretKeyInfoMap_;
  static HashTypeMap HashTypeMap_;
  static std::mutex SecretKeyInfoMapMutex_;
  static std::mutex HashTypeMapMutex_;
};
