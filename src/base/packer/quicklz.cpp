// QuickLZ 1.5.0 level-1 format (see quicklz.hpp for the layout).
#include "base/packer/quicklz.hpp"

#include <string.h>

#include <mutex>

namespace {

constexpr uint32_t kHashValues = 4096;
constexpr ptrdiff_t kMinOffset = 2;           // a match lies at least 3 bytes back (see below)
constexpr ptrdiff_t kUnconditionalMatch = 6;  // a match may start only this far from the end
constexpr ptrdiff_t kUncompressedEnd = 4;     // the last bytes are always literals
constexpr size_t kControlWordSize = 4;
constexpr uint32_t kSentinel = 1u << 31;

inline uint32_t Read3(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}
inline uint32_t Read4(const uint8_t* p) {
  return Read3(p) | uint32_t(p[3]) << 24;
}
inline void Write4(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint32_t Hash(uint32_t three_bytes) {
  return ((three_bytes >> 12) ^ three_bytes) & (kHashValues - 1);
}

// The seven bytes p[0..6] are all equal.
inline bool SameSeven(const uint8_t* p) {
  for (int i = 1; i <= 6; ++i)
    if (p[i] != p[0]) return false;
  return true;
}

// Compresses into `out`; returns the body size, or 0 when the input does not
// compress well enough and is to be stored instead.
size_t CompressBody(const uint8_t* in, uint8_t* out, size_t size, qlz_state_compress* state) {
  const ptrdiff_t last = ptrdiff_t(size) - 1;
  const ptrdiff_t last_match_start = last - kUnconditionalMatch - kUncompressedEnd;
  ptrdiff_t src = 0;
  size_t control_at = 0;
  size_t dst = kControlWordSize;
  uint32_t control = kSentinel;
  uint32_t fetch = 0;
  unsigned literals_in_a_row = 0;

  if (src <= last_match_start) fetch = Read3(in + src);
  while (src <= last_match_start) {
    if (control & 1) {
      // Give up when the second half is reached with less than 1/32 saved.
      if (size_t(src) > (size >> 1) && dst > size_t(src) - (size_t(src) >> 5)) return 0;
      Write4(out + control_at, (control >> 1) | kSentinel);
      control_at = dst;
      dst += kControlWordSize;
      control = kSentinel;
      fetch = Read3(in + src);
    }
    uint32_t hash = Hash(fetch);
    uint32_t differs = fetch ^ state->hash[hash].cache;
    state->hash[hash].cache = fetch;
    // Position 0 doubles as "empty": it is never the source of a match.
    ptrdiff_t o = ptrdiff_t(state->hash[hash].offset);
    state->hash[hash].offset = uint32_t(src);
    bool match = differs == 0 && o != 0 &&
                 (src - o > kMinOffset ||
                  (src == o + 1 && literals_in_a_row >= 3 && src > 3 && SameSeven(in + src - 3)));
    if (match) {
      control = (control >> 1) | kSentinel;
      if (in[o + 3] != in[src + 3]) {
        uint32_t item = 1 | hash << 4;
        out[dst] = uint8_t(item);
        out[dst + 1] = uint8_t(item >> 8);
        src += 3;
        dst += 2;
      } else {
        const ptrdiff_t start = src;
        src += 4;
        if (in[o + (src - start)] == in[src]) {
          ++src;
          if (in[o + (src - start)] == in[src]) {
            size_t room = size_t(last - kUncompressedEnd - start + 1);
            size_t limit = room > 255 ? 255 : room;
            ++src;
            while (in[o + (src - start)] == in[src] && size_t(src - start) < limit) ++src;
          }
        }
        uint32_t length = uint32_t(src - start);
        if (length < 18) {
          uint32_t item = (length - 2) | hash << 4;
          out[dst] = uint8_t(item);
          out[dst + 1] = uint8_t(item >> 8);
          dst += 2;
        } else {
          uint32_t item = hash << 4;
          out[dst] = uint8_t(item);
          out[dst + 1] = uint8_t(item >> 8);
          out[dst + 2] = uint8_t(length);
          dst += 3;
        }
      }
      fetch = Read3(in + src);
      literals_in_a_row = 0;
    } else {
      ++literals_in_a_row;
      out[dst++] = in[src++];
      control >>= 1;
      fetch = Read3(in + src);
    }
  }
  // The end is always literal.
  while (src <= last) {
    if (control & 1) {
      Write4(out + control_at, (control >> 1) | kSentinel);
      control_at = dst;
      dst += kControlWordSize;
      control = kSentinel;
    }
    out[dst++] = in[src++];
    control >>= 1;
  }
  while ((control & 1) != 1) control >>= 1;
  Write4(out + control_at, (control >> 1) | kSentinel);
  // A body is at least 9 bytes, so that the size functions may always read a
  // long header; the filler is zero.
  if (dst < 9) {
    memset(out + dst, 0, 9 - dst);
    dst = 9;
  }
  return dst;
}

// Decompresses a body of `end` bytes (from `pos`) into `out`, producing exactly
// `size` bytes. Every read and write is checked.
bool DecompressBody(const uint8_t* in, size_t pos, size_t end, uint8_t* out, size_t size,
                    qlz_state_decompress* state) {
  static const uint8_t kLiteralRun[16] = {4, 0, 1, 0, 2, 0, 1, 0, 3, 0, 1, 0, 2, 0, 1, 0};
  if (size == 0) return true;
  // A fresh generation invalidates the positions of earlier calls.
  uint32_t generation = uint32_t(state->stream_counter) + 1;
  if (generation == 0) {
    memset(state->generation, 0, sizeof state->generation);
    generation = 1;
  }
  state->stream_counter = generation;

  const ptrdiff_t last = ptrdiff_t(size) - 1;
  const ptrdiff_t last_match_start = last - kUnconditionalMatch - kUncompressedEnd;
  ptrdiff_t dst = 0;
  ptrdiff_t last_hashed = -1;
  uint32_t control = 1;
  auto hash_upto = [&](ptrdiff_t limit) {
    while (last_hashed < limit) {
      ++last_hashed;
      uint32_t h = Hash(Read3(out + last_hashed));
      state->offset[h] = uint32_t(last_hashed);
      state->generation[h] = generation;
      state->hash_counter[h] = 1;
    }
  };

  for (;;) {
    if (control == 1) {
      if (end - pos < kControlWordSize) return false;
      control = Read4(in + pos);
      pos += kControlWordSize;
    }
    if (control & 1) {
      control >>= 1;
      if (end - pos < 2) return false;
      uint32_t item = uint32_t(in[pos]) | uint32_t(in[pos + 1]) << 8;
      uint32_t hash = (item >> 4) & 0xfff;
      size_t length;
      if (item & 0xf) {
        length = (item & 0xf) + 2;
        pos += 2;
      } else {
        if (end - pos < 3) return false;
        length = in[pos + 2];
        pos += 3;
      }
      // The source must be a position of this call at least 3 bytes back,
      // and the copy must stay inside the output.
      if (length < 3 || state->generation[hash] != generation) return false;
      ptrdiff_t from = ptrdiff_t(state->offset[hash]);
      if (from > dst - kMinOffset - 1 || size_t(size - size_t(dst)) < length) return false;
      for (size_t i = 0; i < length; ++i) out[dst + ptrdiff_t(i)] = out[from + ptrdiff_t(i)];
      dst += ptrdiff_t(length);
      hash_upto(dst - ptrdiff_t(length));
      last_hashed = dst - 1;
    } else if (dst < last_match_start) {
      unsigned n = kLiteralRun[control & 0xf];
      if (end - pos < n) return false;
      memcpy(out + dst, in + pos, n);
      control >>= n;
      dst += n;
      pos += n;
      hash_upto(dst - 3);
    } else {
      while (dst <= last) {
        if (control == 1) {
          // The rest is literal: the control words carry nothing new.
          if (end - pos < kControlWordSize) return false;
          pos += kControlWordSize;
          control = kSentinel;
        }
        if (pos >= end) return false;
        out[dst++] = in[pos++];
        control >>= 1;
      }
      return true;
    }
  }
}

// Process-wide QuickLZ states and the scratch buffer for in-place use.
struct QuickLzGlobals {
  std::mutex lock;
  qlz_state_compress compress;
  qlz_state_decompress decompress;
  uint8_t temp[65535 + 400];
};

QuickLzGlobals& Globals() {
  static QuickLzGlobals* globals = new QuickLzGlobals();  // never destroyed: usable until exit
  return *globals;
}

}  // namespace

extern "C" {

int qlz_get_setting(int setting) {
  switch (setting) {
    case 0:
      return 1;
    case 1:
      return int(sizeof(qlz_state_compress));
    case 2:
      return int(sizeof(qlz_state_decompress));
    case 3:
      return 0;
    case 6:
      return 0;
    case 7:
      return 1;
    case 8:
      return 5;
    case 9:
      return 0;
    default:
      return -1;
  }
}

size_t qlz_size_header(const char* source) {
  return (source[0] & 2) ? 9 : 3;
}

size_t qlz_size_compressed(const char* source) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(source);
  return (p[0] & 2) ? Read4(p + 1) : p[1];
}

size_t qlz_size_decompressed(const char* source) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(source);
  return (p[0] & 2) ? Read4(p + 5) : p[2];
}

size_t qlz_bound(size_t size) {
  return size + 400;
}

size_t qlz_compress(const void* source, char* destination, size_t size, qlz_state_compress* state) {
  if (size == 0 || size > 0xffffffffu - 400) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(source);
  uint8_t* out = reinterpret_cast<uint8_t*>(destination);
  const size_t header = size < 216 ? 3 : 9;
  for (auto& h : state->hash) h.offset = 0;
  size_t body = CompressBody(in, out + header, size, state);
  uint8_t compressed = 1;
  if (body == 0) {
    memcpy(out + header, in, size);
    body = size;
    compressed = 0;
  }
  state->stream_counter = 0;
  size_t total = header + body;
  if (header == 3) {
    out[0] = compressed;
    out[1] = uint8_t(total);
    out[2] = uint8_t(size);
  } else {
    out[0] = uint8_t(2 | compressed);
    Write4(out + 1, uint32_t(total));
    Write4(out + 5, uint32_t(size));
  }
  out[0] = uint8_t(out[0] | 1 << 2 | 1 << 6);  // level 1, bit 6; streaming buffer 0
  return total;
}

bool qlz_decompress_checked(const char* source, size_t source_length, void* destination,
                            size_t capacity, size_t* size, qlz_state_decompress* state) {
  const uint8_t* in = reinterpret_cast<const uint8_t*>(source);
  if (source_length < 3) return false;
  size_t header = qlz_size_header(source);
  if (source_length < header) return false;
  size_t packet = qlz_size_compressed(source);
  size_t unpacked = qlz_size_decompressed(source);
  if (packet < header || packet > source_length || unpacked > capacity) return false;
  uint8_t* out = static_cast<uint8_t*>(destination);
  if (in[0] & 1) {
    if ((in[0] & 0x0C) != 0x04) return false;  // another compression level
    if (!DecompressBody(in, header, packet, out, unpacked, state)) return false;
  } else {
    if (packet - header < unpacked) return false;
    memmove(out, in + header, unpacked);
  }
  *size = unpacked;
  return true;
}

}  // extern "C"

namespace kypacker {

bool QuickLzPack(uint8_t* dst, uint16_t* out_length, size_t capacity, const uint8_t* src,
                 size_t length) {
  if (length == 0) {
    *out_length = 0;
    return true;
  }
  QuickLzGlobals& g = Globals();
  std::lock_guard<std::mutex> hold(g.lock);
  // The packet is built in the scratch buffer when the destination might be
  // too small for it or is the source itself.
  const bool direct = dst != src && capacity >= qlz_bound(length);
  uint8_t* out = direct ? dst : g.temp;
  size_t packed = qlz_compress(src, reinterpret_cast<char*>(out), length, &g.compress);
  if (packed > capacity || packed > 0xffff) return false;
  if (!direct) memcpy(dst, g.temp, packed);
  *out_length = uint16_t(packed);
  return true;
}

bool QuickLzUnpack(uint8_t* dst, uint16_t* out_length, size_t capacity, const uint8_t* src,
                   size_t length) {
  if (length == 0) {
    *out_length = 0;
    return true;
  }
  QuickLzGlobals& g = Globals();
  std::lock_guard<std::mutex> hold(g.lock);
  size_t unpacked = 0;
  const bool direct = dst != src;
  uint8_t* out = direct ? dst : g.temp;
  size_t room = direct ? capacity : std::min(capacity, sizeof g.temp);
  if (!qlz_decompress_checked(reinterpret_cast<const char*>(src), length, out, room, &unpacked,
                              &g.decompress) ||
      unpacked > 0xffff)
    return false;
  if (!direct) memcpy(dst, g.temp, unpacked);
  *out_length = uint16_t(unpacked);
  return true;
}

}  // namespace kypacker
