// MD5 message digest (RFC 1321).
//
// The names live in namespace crypto: OpenSSL declares a global typedef
// MD5_CTX and a global function MD5, so a file may include both headers and
// name ours as crypto::MD5 / crypto::MD5_CTX.
#pragma once

#include <cstdint>

namespace crypto {

struct MD5_CTX {
  std::uint32_t state[4];    // A, B, C, D
  std::uint32_t count[2];    // number of bits, modulo 2^64 (low word first)
  unsigned char buffer[64];  // input block being filled
};

class MD5 {
 public:
  void MD5Init(MD5_CTX* context);
  void MD5Update(MD5_CTX* context, const unsigned char* input, unsigned int inputLen);
  // Writes the 16-byte digest and clears the context.
  void MD5Final(unsigned char digest[16], MD5_CTX* context);

  // The compression function over one 64-byte block.
  static void MD5Transform(std::uint32_t state[4], const unsigned char block[64]);
  // Words to little-endian bytes and back; len counts bytes (a multiple of 4).
  static void Encode(unsigned char* output, const std::uint32_t* input, unsigned int len);
  static void Decode(std::uint32_t* output, const unsigned char* input, unsigned int len);
  static void MD5_memcpy(unsigned char* output, const unsigned char* input, unsigned int len);
  static void MD5_memset(unsigned char* output, int value, unsigned int len);
};

}  // namespace crypto
