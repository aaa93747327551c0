// The QNS checksum: the 8-byte password field of the name-server records,
// derived from a name-space text by two framed MD5 digests.
#include <string.h>

#include <cstring>

#include "base/crypto/md5.hpp"
#include "ktl/kyu/kyu.hpp"

namespace {

constexpr u32 kMaxMessage = 65462;

// A fixed frame text of n bytes: a repeated phrase, so that the four frames
// differ and stay the same from build to build.
template <std::size_t N>
struct Pad {
  u8 bytes[N];
  constexpr Pad(const char* phrase, std::size_t phraseLength) : bytes() {
    for (std::size_t i = 0; i < N; ++i) bytes[i] = static_cast<u8>(phrase[i % phraseLength]);
  }
};

constexpr char kPhrase1[] = "Zelvo QNS name space frame one: the quick brown fox. ";
constexpr char kPhrase2[] = "Second frame of the QNS name space checksum; 0123456789 ";
constexpr char kPhrase3[] = "Third QNS frame around the intermediate digest ~ ";
constexpr char kPhrase4[] = "Fourth and last QNS frame, folded into eight bytes. ";

constexpr Pad<151> kPad1(kPhrase1, sizeof(kPhrase1) - 1);
constexpr Pad<453> kPad2(kPhrase2, sizeof(kPhrase2) - 1);
constexpr Pad<441> kPad3(kPhrase3, sizeof(kPhrase3) - 1);
constexpr Pad<861> kPad4(kPhrase4, sizeof(kPhrase4) - 1);

void Digest(u8 digest[16], const u8* message, u32 length) {
  crypto::MD5 md5;
  crypto::MD5_CTX context;
  md5.MD5Init(&context);
  md5.MD5Update(&context, message, length);
  md5.MD5Final(digest, &context);
  explicit_bzero(&context, sizeof(context));
}

}  // namespace

int Qns1csumDo3part(u8 digest[16], const u8* a, u32 aLength, const u8* b, u32 bLength, const u8* c,
                    u32 cLength) {
  if (digest == nullptr) return 0;
  const u64 total = u64{aLength} + bLength + cLength;
  if (total > kMaxMessage) return 0;
  if ((aLength != 0 && a == nullptr) || (bLength != 0 && b == nullptr) ||
      (cLength != 0 && c == nullptr)) {
    return 0;
  }
  const u64 room = total + 72;
  u8* buffer = static_cast<u8*>(kyuMalloc(room));
  if (buffer == nullptr) return 0;
  if (aLength != 0) std::memcpy(buffer, a, aLength);
  if (bLength != 0) std::memcpy(buffer + aLength, b, bLength);
  if (cLength != 0) std::memcpy(buffer + aLength + bLength, c, cLength);
  Digest(digest, buffer, static_cast<u32>(total));
  explicit_bzero(buffer, room);
  kyuFreeAddr(buffer);
  return 1;
}

int kyuQnscsum(u8 field[8], const char* text) {
  if (field == nullptr) return 0;
  const std::size_t n = text != nullptr ? std::strlen(text) : 0;
  if (n == 0) {
    std::memset(field, 0, 8);
    return 1;
  }
  if (n > kMaxMessage - sizeof(kPad1.bytes) - sizeof(kPad2.bytes)) return 0;
  u8 first[16];
  u8 second[16];
  if (!Qns1csumDo3part(first, kPad1.bytes, sizeof(kPad1.bytes), reinterpret_cast<const u8*>(text),
                       static_cast<u32>(n), kPad2.bytes, sizeof(kPad2.bytes))) {
    return 0;
  }
  const int ok = Qns1csumDo3part(second, kPad3.bytes, sizeof(kPad3.bytes), first, sizeof(first),
                                 kPad4.bytes, sizeof(kPad4.bytes));
  if (ok) {
    for (int i = 0; i < 8; ++i) field[i] = second[i] ^ second[i + 8];
  }
  std::memset(first, 0x5A, sizeof(first));
  std::memset(second, 0x5A, sizeof(second));
  __asm__ __volatile__("" : : "r"(first), "r"(second) : "memory");
  return ok;
}
