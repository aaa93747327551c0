#include "base/crypto/sha1.hpp"

namespace crypto {
namespace {

inline std::uint32_t Rotl(std::uint32_t x, int n) {
  return (x << n) | (x >> (32 - n));
}

}  // namespace

int SHA1::SHA1Reset(SHA1_CTX* context) {
  if (!context) return shaNull;
  context->Length_Low = 0;
  context->Length_High = 0;
  context->Message_Block_Index = 0;
  context->Intermediate_Hash[0] = 0x67452301;
  context->Intermediate_Hash[1] = 0xEFCDAB89;
  context->Intermediate_Hash[2] = 0x98BADCFE;
  context->Intermediate_Hash[3] = 0x10325476;
  context->Intermediate_Hash[4] = 0xC3D2E1F0;
  context->Computed = 0;
  context->Corrupted = 0;
  return shaSuccess;
}

int SHA1::SHA1Result(SHA1_CTX* context, std::uint8_t Message_Digest[SHA1HashSize]) {
  if (!context || !Message_Digest) return shaNull;
  if (context->Corrupted) return context->Corrupted;
  if (!context->Computed) {
    SHA1PadMessage(context);
    for (int i = 0; i < 64; ++i) context->Message_Block[i] = 0;  // the message may be secret
    context->Length_Low = 0;
    context->Length_High = 0;
    context->Computed = 1;
  }
  for (int i = 0; i < SHA1HashSize; ++i) {
    Message_Digest[i] =
        static_cast<std::uint8_t>(context->Intermediate_Hash[i >> 2] >> 8 * (3 - (i & 3)));
  }
  return shaSuccess;
}

int SHA1::SHA1Input(SHA1_CTX* context, const std::uint8_t* message_array, unsigned int length) {
  if (!length) return shaSuccess;
  if (!context || !message_array) return shaNull;
  if (context->Computed) {
    context->Corrupted = shaStateError;
    return shaStateError;
  }
  if (context->Corrupted) return context->Corrupted;
  while (length-- && !context->Corrupted) {
    context->Message_Block[context->Message_Block_Index++] = *message_array;
    context->Length_Low += 8;
    if (context->Length_Low == 0) {
      context->Length_High++;
      if (context->Length_High == 0) context->Corrupted = shaInputTooLong;
    }
    if (context->Message_Block_Index == 64) SHA1ProcessMessageBlock(context);
    message_array++;
  }
  return context->Corrupted ? context->Corrupted : shaSuccess;
}

void SHA1::SHA1ProcessMessageBlock(SHA1_CTX* context) {
  static constexpr std::uint32_t K[4] = {0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC, 0xCA62C1D6};
  std::uint32_t W[80];
  for (int t = 0; t < 16; ++t) {
    W[t] = (std::uint32_t{context->Message_Block[t * 4]} << 24) |
           (std::uint32_t{context->Message_Block[t * 4 + 1]} << 16) |
           (std::uint32_t{context->Message_Block[t * 4 + 2]} << 8) |
           std::uint32_t{context->Message_Block[t * 4 + 3]};
  }
  for (int t = 16; t < 80; ++t) W[t] = Rotl(W[t - 3] ^ W[t - 8] ^ W[t - 14] ^ W[t - 16], 1);

  std::uint32_t A = context->Intermediate_Hash[0];
  std::uint32_t B = context->Intermediate_Hash[1];
  std::uint32_t C = context->Intermediate_Hash[2];
  std::uint32_t D = context->Intermediate_Hash[3];
  std::uint32_t E = context->Intermediate_Hash[4];
  for (int t = 0; t < 80; ++t) {
    std::uint32_t f;
    if (t < 20)
      f = (B & C) | (~B & D);
    else if (t < 40)
      f = B ^ C ^ D;
    else if (t < 60)
      f = (B & C) | (B & D) | (C & D);
    else
      f = B ^ C ^ D;
    const std::uint32_t temp = Rotl(A, 5) + f + E + W[t] + K[t / 20];
    E = D;
    D = C;
    C = Rotl(B, 30);
    B = A;
    A = temp;
  }
  context->Intermediate_Hash[0] += A;
  context->Intermediate_Hash[1] += B;
  context->Intermediate_Hash[2] += C;
  context->Intermediate_Hash[3] += D;
  context->Intermediate_Hash[4] += E;
  context->Message_Block_Index = 0;
}

void SHA1::SHA1PadMessage(SHA1_CTX* context) {
  // 0x80, zeros, then the 64-bit length; a second block when the length does
  // not fit behind the 0x80 in this one.
  if (context->Message_Block_Index > 55) {
    context->Message_Block[context->Message_Block_Index++] = 0x80;
    while (context->Message_Block_Index < 64)
      context->Message_Block[context->Message_Block_Index++] = 0;
    SHA1ProcessMessageBlock(context);
    while (context->Message_Block_Index < 56)
      context->Message_Block[context->Message_Block_Index++] = 0;
  } else {
    context->Message_Block[context->Message_Block_Index++] = 0x80;
    while (context->Message_Block_Index < 56)
      context->Message_Block[context->Message_Block_Index++] = 0;
  }
  const std::uint32_t hi = context->Length_High, lo = context->Length_Low;
  context->Message_Block[56] = static_cast<std::uint8_t>(hi >> 24);
  context->Message_Block[57] = static_cast<std::uint8_t>(hi >> 16);
  context->Message_Block[58] = static_cast<std::uint8_t>(hi >> 8);
  context->Message_Block[59] = static_cast<std::uint8_t>(hi);
  context->Message_Block[60] = static_cast<std::uint8_t>(lo >> 24);
  context->Message_Block[61] = static_cast<std::uint8_t>(lo >> 16);
  context->Message_Block[62] = static_cast<std::uint8_t>(lo >> 8);
  context->Message_Block[63] = static_cast<std::uint8_t>(lo);
  SHA1ProcessMessageBlock(context);
}

}  // namespace crypto
