// SHA-1 message digest (RFC 3174).
//
// In namespace crypto for the same reason as MD5: OpenSSL declares a global
// function SHA1.
#pragma once

#include <cstdint>

namespace crypto {

// Results of the SHA1 operations.
enum {
  shaSuccess = 0,
  shaNull = 1,          // a null argument
  shaInputTooLong = 2,  // more than 2^64 - 1 bits of input
  shaStateError = 3     // input after the result was taken
};

constexpr int SHA1HashSize = 20;

struct SHA1_CTX {
  std::uint32_t Intermediate_Hash[SHA1HashSize / 4];
  std::uint32_t Length_Low;  // message length in bits
  std::uint32_t Length_High;
  std::int_least16_t Message_Block_Index;  // index into Message_Block
  std::uint8_t Message_Block[64];
  int Computed;   // the digest has been taken
  int Corrupted;  // an error left the digest invalid
};

class SHA1 {
 public:
  int SHA1Reset(SHA1_CTX* context);
  int SHA1Input(SHA1_CTX* context, const std::uint8_t* message_array, unsigned int length);
  int SHA1Result(SHA1_CTX* context, std::uint8_t Message_Digest[SHA1HashSize]);

  static void SHA1PadMessage(SHA1_CTX* context);
  static void SHA1ProcessMessageBlock(SHA1_CTX* context);
};

}  // namespace crypto
