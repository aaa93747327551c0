// KYPacker method dispatch, run-length codings (methods 1, 2, 3, 10, 11) and
// zero-byte elimination (method 20).
#include "base/packer/kypacker.hpp"

#include <string.h>

#include <algorithm>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "base/packer/quicklz.hpp"
#include "base/packer/rank_coder.hpp"

namespace kypacker {
namespace {

// ---- run-length coding ----
//
// Record: literal count L (0..254), run count R (1..255), the run value (one
// unit), then L literal units. A record decodes to R copies of the run value
// followed by the literals. Behind the last record stand the input bytes that
// do not fill a whole unit.

// One unit as a number, for comparisons.
template <size_t U>
inline uint32_t UnitAt(const uint8_t* p) {
  if (U == 1) return p[0];
  if (U == 2) return uint32_t(p[0]) | uint32_t(p[1]) << 8;
  if (U == 3) return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
  uint32_t v;
  memcpy(&v, p, 4);
  return v;
}

inline size_t UnitSize(uint8_t method) {
  switch (method) {
    case 1:
      return 2;
    case 2:
      return 1;
    case 10:
      return 3;
    default:
      return 4;
  }
}

// U is the unit size; Stop the stretch of equal units that ends the literal
// section early: 7 equal bytes (method 2), 4 equal units (method 1), or the
// first equal pair (methods 10 and 11). With TrailingPair (method 1), a
// stretch of 2 or 3 equal units at the limit is left to the next record.
template <size_t U, size_t Stop, bool TrailingPair>
bool RunLengthPackUnits(uint8_t* dst, uint16_t* out_length, size_t capacity, const uint8_t* src,
                        size_t length) {
  size_t units = length / U;
  const uint8_t* in = src;
  size_t used = 0;
  while (units > 0) {
    if (capacity - used < U + 2) return false;
    // The run: the next unit and the equal units directly behind it.
    const uint32_t value = UnitAt<U>(in);
    size_t run = 1;
    const size_t run_limit = std::min<size_t>(units, 255);
    while (run < run_limit && UnitAt<U>(in + run * U) == value) ++run;
    uint8_t* record = dst + used;
    record[1] = uint8_t(run);
    memcpy(record + 2, in, U);
    used += U + 2;
    in += run * U;
    units -= run;
    if (units == 0) {
      record[0] = 0;
      break;
    }
    // The literals, up to the limit or an early stop.
    const size_t limit = std::min<size_t>(units, 254);
    size_t literals = limit;
    size_t equal = 1;  // the stretch of equal units ending at the last scanned unit
    uint32_t previous = UnitAt<U>(in);
    size_t scanned = 1;
    bool stopped = false;
    for (; scanned < limit && !stopped; ++scanned) {
      const uint32_t unit = UnitAt<U>(in + scanned * U);
      equal = unit == previous ? equal + 1 : 1;
      previous = unit;
      if (equal == Stop) {
        literals = scanned + 1 - Stop;
        stopped = true;
      }
    }
    if (!stopped && TrailingPair && equal >= 2) literals = limit - equal;
    record[0] = uint8_t(literals);
    if (capacity - used < literals * U) return false;
    memcpy(dst + used, in, literals * U);
    used += literals * U;
    in += literals * U;
    units -= literals;
  }
  const size_t tail = length % U;
  if (capacity - used < tail) return false;
  memcpy(dst + used, in, tail);
  used += tail;
  *out_length = uint16_t(used);
  return true;
}

bool RunLengthPack(uint8_t method, uint8_t* dst, uint16_t* out_length, size_t capacity,
                   const uint8_t* src, size_t length) {
  switch (method) {
    case 1:
      return RunLengthPackUnits<2, 4, true>(dst, out_length, capacity, src, length);
    case 2:
      return RunLengthPackUnits<1, 7, false>(dst, out_length, capacity, src, length);
    case 10:
      return RunLengthPackUnits<3, 2, false>(dst, out_length, capacity, src, length);
    default:
      return RunLengthPackUnits<4, 2, false>(dst, out_length, capacity, src, length);
  }
}

// Methods 1, 2, 10, 11; method 3 reads method-2 records and writes each
// decoded byte to every second output position.
bool RunLengthUnpack(uint8_t method, uint8_t* dst, uint16_t* out_length, size_t capacity,
                     const uint8_t* src, size_t length) {
  const bool spread = method == 3;
  const size_t u = spread ? 1 : UnitSize(method);
  const size_t step = spread ? 2 : 1;  // output bytes per decoded byte
  const size_t max_tail = (method == 2 || method == 3) ? 0 : u - 1;
  size_t pos = 0;
  size_t out = 0;
  while (length - pos >= u + 2) {
    size_t literals = src[pos];
    size_t run = src[pos + 1];
    const uint8_t* value = src + pos + 2;
    pos += u + 2;
    if (length - pos < literals * u) return false;
    if ((capacity - out) / (u * step) < run + literals) return false;
    if (spread) {
      for (size_t i = 0; i < run; ++i, out += 2) dst[out] = value[0];
      for (size_t i = 0; i < literals; ++i, out += 2) dst[out] = src[pos + i];
    } else if (u == 1) {
      memset(dst + out, value[0], run);
      out += run;
      memcpy(dst + out, src + pos, literals);
      out += literals;
    } else {
      for (size_t i = 0; i < run; ++i, out += u) memcpy(dst + out, value, u);
      memcpy(dst + out, src + pos, literals * u);
      out += literals * u;
    }
    pos += literals * u;
  }
  size_t tail = length - pos;
  if (tail > max_tail || capacity - out < tail) return false;
  memcpy(dst + out, src + pos, tail);
  out += tail;
  *out_length = uint16_t(out);
  return true;
}

// ---- zero-byte elimination ----

inline size_t Round4(size_t n) {
  return (n + 3) & ~size_t(3);
}

bool ZeroPack(uint8_t* dst, uint16_t* out_length, size_t capacity, const uint8_t* src,
              size_t length) {
  size_t zeros = size_t(std::count(src, src + length, uint8_t(0)));
  size_t bitmap = (length + 7) / 8;
  size_t bitmap_total = Round4(bitmap + (length - zeros) + 3);
  size_t raw_total = Round4(length + 3);
  bool use_bitmap = bitmap_total < raw_total;
  size_t total = use_bitmap ? bitmap_total : raw_total;
  if (total > capacity) return false;
  size_t pos;
  if (use_bitmap) {
    pos = bitmap;
    size_t i = 0;
#ifdef __SSE2__
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= length; i += 16) {
      __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
      unsigned present = ~unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, zero))) & 0xFFFFu;
      dst[i / 8] = uint8_t(present);
      dst[i / 8 + 1] = uint8_t(present >> 8);
      for (; present != 0; present &= present - 1) dst[pos++] = src[i + __builtin_ctz(present)];
    }
#endif
    for (; i < length; i += 8) {
      uint8_t bits = 0;
      for (size_t k = 0; k < 8 && i + k < length; ++k) {
        if (src[i + k] != 0) {
          bits = uint8_t(bits | 1u << k);
          dst[pos++] = src[i + k];
        }
      }
      dst[i / 8] = bits;
    }
  } else {
    memcpy(dst, src, length);
    pos = length;
  }
  memset(dst + pos, 0, total - 3 - pos);
  dst[total - 3] = use_bitmap ? 1 : 0;
  dst[total - 2] = uint8_t(length);
  dst[total - 1] = uint8_t(length >> 8);
  *out_length = uint16_t(total);
  return true;
}

bool ZeroUnpack(uint8_t* dst, uint16_t* out_length, size_t capacity, const uint8_t* src,
                size_t length) {
  if (length < 3 || length % 4 != 0) return false;
  uint8_t flag = src[length - 3];
  size_t n = size_t(src[length - 2]) | size_t(src[length - 1]) << 8;
  if (n > capacity) return false;
  // The stored bytes must lie in front of the 3-byte trailer: data that would
  // run into it is refused, never read from the trailer's own bytes.
  size_t body = length - 3;
  if (flag == 0) {
    if (n > body) return false;
    memcpy(dst, src, n);
  } else {
    size_t bitmap = (n + 7) / 8;
    if (bitmap > body) return false;
    size_t pos = bitmap;
    size_t i = 0;
    // Whole bitmap bytes: eight zeros, eight stored bytes, or a mix.
    for (; i + 8 <= n; i += 8) {
      const uint8_t bits = src[i / 8];
      if (bits == 0) {
        memset(dst + i, 0, 8);
      } else if (bits == 0xFF && body - pos >= 8) {
        memcpy(dst + i, src + pos, 8);
        pos += 8;
      } else {
        for (size_t k = 0; k < 8; ++k) {
          if (bits & (1u << k)) {
            if (pos >= body) return false;  // a set bit without its stored byte
            dst[i + k] = src[pos++];
          } else {
            dst[i + k] = 0;
          }
        }
      }
    }
    for (; i < n; ++i) {
      if (src[i / 8] & (1u << (i % 8))) {
        if (pos >= body) return false;
        dst[i] = src[pos++];
      } else {
        dst[i] = 0;
      }
    }
  }
  *out_length = uint16_t(n);
  return true;
}

bool HasState(const KYPackerState* state) {
  return state != nullptr && state->magic == kStateMagic;
}

// The coders of one direction: packing and unpacking differ only in these
// and in method 3, which only unpacking knows.
struct Coders {
  bool (*runLength)(uint8_t, uint8_t*, uint16_t*, size_t, const uint8_t*, size_t);
  bool (*rank)(KYPackerState*, uint8_t, uint8_t*, uint16_t*, uint16_t, const uint8_t*, uint16_t);
  bool (*quickLz)(uint8_t*, uint16_t*, size_t, const uint8_t*, size_t);
  bool (*zero)(uint8_t*, uint16_t*, size_t, const uint8_t*, size_t);
  bool spread;
};

bool Code(const Coders& coders, KYPackerState* state, uint8_t method, void* dst,
          uint16_t* out_length, uint16_t capacity, const void* src, uint16_t length) {
  uint16_t result = 0;
  uint8_t nothing[1] = {0};  // stands in for a null buffer of size 0
  uint8_t* out = dst != nullptr || capacity > 0 ? static_cast<uint8_t*>(dst) : nothing;
  const uint8_t* in = src != nullptr || length > 0 ? static_cast<const uint8_t*>(src) : nothing;
  bool ok = false;
  switch (method) {
    case 0:
      ok = length <= capacity;
      if (ok) {
        if (out != in) memmove(out, in, length);
        result = length;
      }
      break;
    case 3:
      ok = coders.spread && coders.runLength(method, out, &result, capacity, in, length);
      break;
    case 1:
    case 2:
    case 10:
    case 11:
      ok = coders.runLength(method, out, &result, capacity, in, length);
      break;
    case 5:
    case 6:
    case 7:
      ok = HasState(state) && coders.rank(state, method, out, &result, capacity, in, length);
      break;
    case 8:
      ok = coders.quickLz(out, &result, capacity, in, length);
      break;
    case 20:
      ok = coders.zero(out, &result, capacity, in, length);
      break;
    default:
      ok = false;
      break;
  }
  if (!ok) result = 0;
  if (out_length != nullptr) *out_length = result;
  return ok;
}

}  // namespace
}  // namespace kypacker

extern "C" {

bool KYPackerPack(KYPackerState* state, uint8_t method, void* dst, uint16_t* out_length,
                  uint16_t capacity, const void* src, uint16_t length) {
  static const kypacker::Coders pack{kypacker::RunLengthPack, kypacker::RankPack,
                                     kypacker::QuickLzPack, kypacker::ZeroPack, false};
  return kypacker::Code(pack, state, method, dst, out_length, capacity, src, length);
}

bool KYPackerUnpack(KYPackerState* state, uint8_t method, void* dst, uint16_t* out_length,
                    uint16_t capacity, const void* src, uint16_t length) {
  static const kypacker::Coders unpack{kypacker::RunLengthUnpack, kypacker::RankUnpack,
                                       kypacker::QuickLzUnpack, kypacker::ZeroUnpack, true};
  return kypacker::Code(unpack, state, method, dst, out_length, capacity, src, length);
}

}  // extern "C"
