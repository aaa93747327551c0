// The rank coder: every value is coded by its place in a self-organising
// recency table. The table is cut into buckets with prefix codes of growing
// length; a hit promotes the value one bucket forward at a round-robin
// position, and an unknown value is escaped and enters the last ordinary
// bucket. Packer and unpacker advance identical models in the same order.
#include "base/packer/rank_coder.hpp"

#include <string.h>

#include <memory>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace kypacker {
namespace {

// Fixed shape of one coder's buckets; the last entry is the escape bucket.
struct BucketShape {
  uint16_t first;
  uint16_t mask;  // bucket size - 1
  uint8_t bits;
  uint16_t prefix;
  uint8_t decode_mask;
  uint8_t decode_pattern;
  uint8_t prefix_bits;
};

constexpr BucketShape kByteShape[6] = {
    {0, 1, 3, 0x000, 0xC0, 0x00, 2},   {2, 3, 4, 0x008, 0xC0, 0x80, 2},
    {6, 7, 6, 0x030, 0xE0, 0xC0, 3},   {14, 15, 7, 0x020, 0xE0, 0x40, 3},
    {30, 63, 9, 0x0C0, 0xE0, 0x60, 3}, {94, 0, 3, 0x007, 0xE0, 0xE0, 3},
};
constexpr BucketShape kWordShape[4] = {
    {0, 3, 4, 0x000, 0xC0, 0x00, 2},
    {4, 7, 5, 0x010, 0xC0, 0x80, 2},
    {12, 127, 9, 0x080, 0xC0, 0x40, 2},
    {140, 0, 2, 0x003, 0xC0, 0xC0, 2},
};
constexpr BucketShape kDwordShape[5] = {
    {0, 7, 5, 0x000, 0xC0, 0x00, 2},   {8, 15, 6, 0x020, 0xC0, 0x80, 2},
    {24, 31, 8, 0x040, 0xE0, 0x40, 3}, {56, 255, 11, 0x300, 0xE0, 0x60, 3},
    {312, 0, 2, 0x003, 0xC0, 0xC0, 2},
};

constexpr unsigned kByteEscape = 5, kWordEscape = 3, kDwordEscape = 4;
constexpr uint16_t kByteSlots = 94, kWordSlots = 140, kDwordSlots = 312;

// Bucket of a table index (index up to and including the escape slot).
struct BucketIndex {
  uint8_t byte[95];
  uint8_t word[141];
  uint8_t dword[313];
  // Bucket selected by the top 3 bits of the bit buffer (the decode masks and
  // patterns above, tried from the last ordinary bucket to the first, then
  // the escape bucket).
  uint8_t byte_top[8];
  uint8_t word_top[8];
  uint8_t dword_top[8];
};

template <size_t N>
constexpr void FillIndex(const BucketShape (&shape)[N], uint8_t* index, uint16_t slots,
                         uint8_t* top) {
  for (size_t b = 0; b < N; ++b) {
    uint16_t end = b + 1 < N ? shape[b + 1].first : uint16_t(slots + 1);
    for (uint16_t i = shape[b].first; i < end; ++i) index[i] = uint8_t(b);
  }
  for (unsigned t = 0; t < 8; ++t) {
    unsigned top8 = t << 5;
    top[t] = uint8_t(N - 1);
    for (size_t k = 0; k + 1 < N; ++k) {
      size_t b = N - 2 - k;
      if ((top8 & shape[b].decode_mask) == shape[b].decode_pattern) {
        top[t] = uint8_t(b);
        break;
      }
    }
  }
}

constexpr BucketIndex MakeIndex() {
  BucketIndex x{};
  FillIndex(kByteShape, x.byte, kByteSlots, x.byte_top);
  FillIndex(kWordShape, x.word, kWordSlots, x.word_top);
  FillIndex(kDwordShape, x.dword, kDwordSlots, x.dword_top);
  return x;
}

constexpr BucketIndex kIndex = MakeIndex();
inline const BucketIndex& Index() {
  return kIndex;
}

template <size_t N>
void InitBuckets(KYPackerBucket* records, const BucketShape (&shape)[N], uint16_t table_size) {
  for (size_t b = 0; b < N; ++b) {
    KYPackerBucket& r = records[b];
    r.number = uint8_t(b);
    r.code_bits = shape[b].bits;
    r.rotation_mask = shape[b].mask;
    r.first_index = shape[b].first;
    r.rotation = 0;
    r.code_prefix = shape[b].prefix;
    r.decode_mask = shape[b].decode_mask;
    r.decode_pattern = shape[b].decode_pattern;
    r.prefix_bits = shape[b].prefix_bits;
  }
  records[N].number = uint8_t(N);
  records[N].first_index = table_size;
}

// ---- bit stream ----

inline void PutBits(BitWriter* w, uint32_t code, unsigned bits) {
  w->acc = (w->acc << bits) | code;
  w->count += bits;
  while (w->count >= 8) {
    if (w->left == 0) {
      w->overflow = true;
      return;
    }
    w->count -= 8;
    *w->out++ = uint8_t(w->acc >> w->count);
    --w->left;
  }
}

inline void Refill(BitReader* r) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  if (r->left >= 8 && r->count < 64) {
    // Whole bytes at once while the input lasts.
    uint64_t word;
    memcpy(&word, r->in, 8);
    word = __builtin_bswap64(word);
    const unsigned take = (64 - r->count) / 8;
    r->acc = take == 8 ? word : (r->acc << (take * 8)) | (word >> (64 - take * 8));
    r->in += take;
    r->left -= take;
    r->count += take * 8;
    return;
  }
#endif
  while (r->count <= 56) {
    uint8_t next = 0;
    if (r->left > 0) {
      next = *r->in++;
      --r->left;
    }
    r->acc = (r->acc << 8) | next;
    r->count += 8;
  }
}

inline unsigned PeekTop3(BitReader* r) {
  if (r->count < 24) Refill(r);
  return unsigned(r->acc >> (r->count - 3)) & 7u;
}

inline uint32_t TakeBits(BitReader* r, unsigned bits) {
  if (r->count < bits) Refill(r);
  r->count -= bits;
  return uint32_t(r->acc >> r->count) & ((1u << bits) - 1u);
}

// ---- table search ----

// Frequent values sit in the first buckets, so the searches look at the
// first entries one by one (which also avoids reading a just-swapped entry
// back through a wider load) and scan the rest with vector compares. The
// vector scans may read past the ordinary slots: the byte table is followed
// by its pad byte and the word buckets, the word table by the dword buckets,
// and the dword table is read only up to its escape slot. Hits beyond the
// ordinary slots are masked off.
inline uint16_t FindByte(const uint8_t* table, uint8_t v) {
  for (uint16_t i = 0; i < 6; ++i)
    if (table[i] == v) return i;
#ifdef __SSE2__
  const __m128i key = _mm_set1_epi8(char(v));
  for (uint16_t i = 6; i < kByteSlots; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + i));
    unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(x, key)));
    if (i + 16 > kByteSlots) m &= (1u << (kByteSlots - i)) - 1u;
    if (m != 0) return uint16_t(i + __builtin_ctz(m));
  }
  return kByteSlots;
#else
  const void* hit = memchr(table + 6, v, kByteSlots - 6);
  return hit ? uint16_t(static_cast<const uint8_t*>(hit) - table) : kByteSlots;
#endif
}

inline uint16_t FindWord(const uint16_t* table, uint16_t v) {
  for (uint16_t i = 0; i < 4; ++i)
    if (table[i] == v) return i;
#ifdef __SSE2__
  const __m128i key = _mm_set1_epi16(int16_t(v));
  for (uint16_t i = 4; i < kWordSlots; i += 8) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(table + i));
    unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi16(x, key)));
    if (i + 8 > kWordSlots) m &= (1u << (2 * (kWordSlots - i))) - 1u;
    if (m != 0) return uint16_t(i + (__builtin_ctz(m) >> 1));
  }
  return kWordSlots;
#else
  for (uint16_t i = 4; i < kWordSlots; ++i)
    if (table[i] == v) return i;
  return kWordSlots;
#endif
}

inline uint16_t FindDword(const uint32_t* table, uint32_t v) {
  for (uint16_t i = 0; i < 8; ++i)
    if (table[i] == v) return i;
#ifdef __SSE2__
  const __m128i key = _mm_set1_epi32(int32_t(v));
  for (uint16_t i = 8; i < kDwordSlots; i += 8) {
    __m128i a = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + i)), key);
    __m128i b =
        _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table + i + 4)), key);
    unsigned m = unsigned(_mm_movemask_epi8(_mm_packs_epi32(a, b)));
    if (m != 0) return uint16_t(i + (__builtin_ctz(m) >> 1));
  }
  return kDwordSlots;
#else
  for (uint16_t i = 8; i < kDwordSlots; ++i)
    if (table[i] == v) return i;
  return kDwordSlots;
#endif
}

// ---- value index ----
//
// For longer inputs the packer finds values through an index instead of
// scanning: the positions of the searchable slots (all but the escape slot)
// chained by a hash of their value, and a bit set of the positions holding
// zero. In a model built by these coders only zero can stand in more than one
// searchable slot (the initial tables are all zero; a value enters only when
// it is not there yet), so the first match of a chain is the first position
// of a non-zero value. A table that holds some other value twice is left to
// the scan.
template <typename T, uint16_t Slots, unsigned HeadBits>
class ValueIndex {
 public:
  bool Build(const T* table) {
    memset(head_, 0, sizeof head_);
    memset(zeros_, 0, sizeof zeros_);
    for (uint16_t p = Slots; p-- > 0;) {
      const T v = table[p];
      if (v == 0) {
        zeros_[p / 64] |= uint64_t(1) << (p % 64);
      } else {
        if (Find(table, v) != Slots) return false;
        Link(p, v);
      }
    }
    return true;
  }

  // The first searchable position holding v, or Slots.
  uint16_t Find(const T* table, T v) const {
    if (v == 0) {
      for (unsigned i = 0; i < kZeroWords; ++i)
        if (zeros_[i] != 0) return uint16_t(i * 64 + unsigned(__builtin_ctzll(zeros_[i])));
      return Slots;
    }
    for (uint16_t p = head_[Hash(v)]; p != 0; p = next_[p - 1])
      if (table[p - 1] == v) return uint16_t(p - 1);
    return Slots;
  }

  // Position p changed from `before` to `after`.
  void Moved(uint16_t p, T before, T after) {
    if (p >= Slots || before == after) return;
    if (before == 0) {
      zeros_[p / 64] &= ~(uint64_t(1) << (p % 64));
    } else {
      uint16_t* link = &head_[Hash(before)];
      while (*link != p + 1) link = &next_[*link - 1];
      *link = next_[p];
    }
    if (after == 0) {
      zeros_[p / 64] |= uint64_t(1) << (p % 64);
    } else {
      Link(p, after);
    }
  }

 private:
  static constexpr unsigned kZeroWords = (Slots + 63) / 64;
  static unsigned Hash(T v) { return (uint32_t(v) * 2654435761u) >> (32 - HeadBits); }
  void Link(uint16_t p, T v) {
    uint16_t& head = head_[Hash(v)];
    next_[p] = head;
    head = uint16_t(p + 1);
  }

  uint16_t head_[1u << HeadBits];  // position + 1 of the chain's first entry, 0 for none
  uint16_t next_[Slots];           // position + 1 of the next entry, 0 at the end
  uint64_t zeros_[kZeroWords];
};

// The same for small value domains: a map from every value to a position,
// trusted only where the table agrees, so that it needs no clearing.
template <typename T, uint16_t Slots>
class DirectIndex {
 public:
  explicit DirectIndex(uint8_t* map) : map_(map) {}

  bool Build(const T* table) {
    memset(zeros_, 0, sizeof zeros_);
    for (uint16_t p = Slots; p-- > 0;) {
      const T v = table[p];
      if (v == 0) {
        zeros_[p / 64] |= uint64_t(1) << (p % 64);
      } else {
        if (Find(table, v) != Slots) return false;
        map_[v] = uint8_t(p);
      }
    }
    return true;
  }

  uint16_t Find(const T* table, T v) const {
    if (v == 0) {
      for (unsigned i = 0; i < kZeroWords; ++i)
        if (zeros_[i] != 0) return uint16_t(i * 64 + unsigned(__builtin_ctzll(zeros_[i])));
      return Slots;
    }
    const uint8_t p = map_[v];
    return p < Slots && table[p] == v ? p : Slots;
  }

  void Moved(uint16_t p, T before, T after) {
    if (p >= Slots || before == after) return;
    if (before == 0) zeros_[p / 64] &= ~(uint64_t(1) << (p % 64));
    if (after == 0) {
      zeros_[p / 64] |= uint64_t(1) << (p % 64);
    } else {
      map_[after] = uint8_t(p);
    }
  }

 private:
  static constexpr unsigned kZeroWords = (Slots + 63) / 64;
  static_assert(Slots < 256, "positions are kept in bytes");
  uint8_t* map_;
  uint64_t zeros_[kZeroWords];
};

// One map of every 16-bit value per thread (64 KiB, made on first use),
// kept between calls.
uint8_t* WordMap() {
  static thread_local std::unique_ptr<uint8_t[]> map;
  if (!map) map.reset(new uint8_t[65536]());
  return map.get();
}

struct Indexes {
  uint8_t byte_map[256] = {};
  DirectIndex<uint8_t, kByteSlots> bytes{byte_map};
  DirectIndex<uint16_t, kWordSlots> words{WordMap()};
  ValueIndex<uint32_t, kDwordSlots, 10> dwords;
};

// Promote the entry at index j of bucket b (see the file comment), keeping
// the index (when there is one) up to date.
template <typename T, typename Ix>
inline void Promote(KYPackerBucket* records, const BucketShape* shape, T* table, unsigned b,
                    uint16_t j, Ix* index) {
  if (b == 0) {
    records[0].rotation = uint16_t(j - shape[0].first);
    return;
  }
  KYPackerBucket& before = records[b - 1];
  uint16_t rotation = uint16_t((before.rotation + 1) & shape[b - 1].mask);
  before.rotation = rotation;
  uint16_t k = uint16_t(shape[b - 1].first + rotation);
  const T at_j = table[j], at_k = table[k];
  table[j] = at_k;
  table[k] = at_j;
  if (index != nullptr) {
    index->Moved(j, at_j, at_k);
    index->Moved(k, at_k, at_j);
  }
}

template <typename T>
constexpr ValueIndex<T, 1, 1>* NoIndex() {
  return nullptr;
}

// ---- coders ----
//
// The packing coders take the index or null (then they scan).

inline void PackByte(KYPackerState* s, BitWriter* w, uint8_t v, Indexes* ix) {
  uint16_t j = ix ? ix->bytes.Find(s->byte_table, v) : FindByte(s->byte_table, v);
  unsigned b = Index().byte[j];
  const BucketShape& shape = kByteShape[b];
  if (b == kByteEscape) {
    s->byte_table[j] = v;
    PutBits(w, uint32_t(shape.prefix) << 8 | v, shape.bits + 8);
  } else {
    PutBits(w, shape.prefix + (j - shape.first), shape.bits);
  }
  Promote(s->byte_buckets, kByteShape, s->byte_table, b, j, ix ? &ix->bytes : nullptr);
}

inline void PackWord(KYPackerState* s, BitWriter* w, uint16_t v, Indexes* ix) {
  uint16_t j = ix ? ix->words.Find(s->word_table, v) : FindWord(s->word_table, v);
  unsigned b = Index().word[j];
  const BucketShape& shape = kWordShape[b];
  PutBits(w, shape.prefix + (j - shape.first), shape.bits);
  if (b == kWordEscape) {
    s->word_table[j] = v;
    PackByte(s, w, uint8_t(v), ix);
    PackByte(s, w, uint8_t(v >> 8), ix);
  }
  Promote(s->word_buckets, kWordShape, s->word_table, b, j, ix ? &ix->words : nullptr);
}

inline void PackDword(KYPackerState* s, BitWriter* w, uint32_t v, Indexes* ix) {
  uint16_t j = ix ? ix->dwords.Find(s->dword_table, v) : FindDword(s->dword_table, v);
  unsigned b = Index().dword[j];
  const BucketShape& shape = kDwordShape[b];
  PutBits(w, shape.prefix + (j - shape.first), shape.bits);
  if (b == kDwordEscape) {
    s->dword_table[j] = v;
    PackWord(s, w, uint16_t(v), ix);
    PackWord(s, w, uint16_t(v >> 16), ix);
  }
  Promote(s->dword_buckets, kDwordShape, s->dword_table, b, j, ix ? &ix->dwords : nullptr);
}

inline uint8_t UnpackByte(KYPackerState* s, BitReader* r) {
  unsigned b = Index().byte_top[PeekTop3(r)];
  const BucketShape& shape = kByteShape[b];
  uint32_t code = TakeBits(r, shape.bits);
  uint16_t j;
  if (b == kByteEscape) {
    j = kByteSlots;
    s->byte_table[j] = uint8_t(TakeBits(r, 8));
  } else {
    j = uint16_t(shape.first + (code - shape.prefix));
  }
  uint8_t v = s->byte_table[j];
  Promote(s->byte_buckets, kByteShape, s->byte_table, b, j, NoIndex<uint8_t>());
  return v;
}

inline uint16_t UnpackWord(KYPackerState* s, BitReader* r) {
  unsigned b = Index().word_top[PeekTop3(r)];
  const BucketShape& shape = kWordShape[b];
  uint32_t code = TakeBits(r, shape.bits);
  uint16_t j;
  if (b == kWordEscape) {
    j = kWordSlots;
    uint8_t lo = UnpackByte(s, r);
    uint8_t hi = UnpackByte(s, r);
    s->word_table[j] = uint16_t(lo | hi << 8);
  } else {
    j = uint16_t(shape.first + (code - shape.prefix));
  }
  uint16_t v = s->word_table[j];
  Promote(s->word_buckets, kWordShape, s->word_table, b, j, NoIndex<uint16_t>());
  return v;
}

inline uint32_t UnpackDword(KYPackerState* s, BitReader* r) {
  unsigned b = Index().dword_top[PeekTop3(r)];
  const BucketShape& shape = kDwordShape[b];
  uint32_t code = TakeBits(r, shape.bits);
  uint16_t j;
  if (b == kDwordEscape) {
    j = kDwordSlots;
    uint32_t lo = UnpackWord(s, r);
    uint32_t hi = UnpackWord(s, r);
    s->dword_table[j] = lo | hi << 16;
  } else {
    j = uint16_t(shape.first + (code - shape.prefix));
  }
  uint32_t v = s->dword_table[j];
  Promote(s->dword_buckets, kDwordShape, s->dword_table, b, j, NoIndex<uint32_t>());
  return v;
}

inline uint16_t Load16(const uint8_t* p) {
  return uint16_t(p[0] | p[1] << 8);
}
inline uint32_t Load32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

namespace {

void PackBytes(KYPackerState* state, BitWriter* bits, const uint8_t* src, size_t count,
               Indexes* ix) {
  for (size_t i = 0; i < count && !bits->overflow; ++i) PackByte(state, bits, src[i], ix);
}

void PackWords(KYPackerState* state, BitWriter* bits, const uint8_t* src, size_t length,
               Indexes* ix) {
  size_t i = 0;
  for (; i + 2 <= length && !bits->overflow; i += 2) PackWord(state, bits, Load16(src + i), ix);
  if (i < length) PackBytes(state, bits, src + i, length - i, ix);
}

void PackDwords(KYPackerState* state, BitWriter* bits, const uint8_t* src, size_t length,
                Indexes* ix) {
  size_t i = 0;
  for (; i + 4 <= length && !bits->overflow; i += 4) PackDword(state, bits, Load32(src + i), ix);
  if (i < length) PackWords(state, bits, src + i, length - i, ix);
}

// Inputs from this length on are packed through the value index.
constexpr size_t kIndexedFrom = 256;

}  // namespace

void MiPackB(KYPackerState* state, BitWriter* bits, const uint8_t* src, size_t count) {
  PackBytes(state, bits, src, count, nullptr);
}

void MiPackW(KYPackerState* state, BitWriter* bits, const uint8_t* src, size_t length) {
  PackWords(state, bits, src, length, nullptr);
}

void MiPackD(KYPackerState* state, BitWriter* bits, const uint8_t* src, size_t length) {
  PackDwords(state, bits, src, length, nullptr);
}

void FlushBits(BitWriter* bits) {
  if (bits->overflow || bits->count == 0) return;
  PutBits(bits, 0, 8 - bits->count);
}

void MiUnpackB(KYPackerState* state, BitReader* bits, uint8_t* dst, size_t count) {
  for (size_t i = 0; i < count; ++i) dst[i] = UnpackByte(state, bits);
}

void MiUnpackW(KYPackerState* state, BitReader* bits, uint8_t* dst, size_t length) {
  size_t i = 0;
  for (; i + 2 <= length; i += 2) {
    uint16_t v = UnpackWord(state, bits);
    dst[i] = uint8_t(v);
    dst[i + 1] = uint8_t(v >> 8);
  }
  if (i < length) MiUnpackB(state, bits, dst + i, length - i);
}

void MiUnpackD(KYPackerState* state, BitReader* bits, uint8_t* dst, size_t length) {
  size_t i = 0;
  for (; i + 4 <= length; i += 4) {
    uint32_t v = UnpackDword(state, bits);
    dst[i] = uint8_t(v);
    dst[i + 1] = uint8_t(v >> 8);
    dst[i + 2] = uint8_t(v >> 16);
    dst[i + 3] = uint8_t(v >> 24);
  }
  if (i < length) MiUnpackW(state, bits, dst + i, length - i);
}

bool RankPack(KYPackerState* state, uint8_t method, uint8_t* dst, uint16_t* out_length,
              uint16_t capacity, const uint8_t* src, uint16_t length) {
  if (capacity < 2) return false;
  dst[0] = uint8_t(length);
  dst[1] = uint8_t(length >> 8);
  // The model is restored when the output does not fit.
  KYPackerState saved;
  memcpy(&saved, state, sizeof saved);
  BitWriter w{dst + 2, size_t(capacity) - 2, 0, 0, false};
  Indexes indexes;
  Indexes* ix = nullptr;
  if (length >= kIndexedFrom && indexes.bytes.Build(state->byte_table) &&
      indexes.words.Build(state->word_table) && indexes.dwords.Build(state->dword_table))
    ix = &indexes;
  switch (method) {
    case 5:
      PackBytes(state, &w, src, length, ix);
      break;
    case 6:
      PackWords(state, &w, src, length, ix);
      break;
    default:
      PackDwords(state, &w, src, length, ix);
      break;
  }
  FlushBits(&w);
  if (w.overflow) {
    memcpy(state, &saved, sizeof saved);
    return false;
  }
  *out_length = uint16_t(w.out - dst);
  return true;
}

bool RankUnpack(KYPackerState* state, uint8_t method, uint8_t* dst, uint16_t* out_length,
                uint16_t capacity, const uint8_t* src, uint16_t length) {
  if (length < 2) return false;
  uint16_t n = Load16(src);
  if (n > capacity) return false;
  // Decoding cannot fail once the length is accepted: bits beyond the end of
  // the input read as zeros. So the model needs no saved copy here.
  BitReader r{src + 2, size_t(length) - 2, 0, 0};
  switch (method) {
    case 5:
      MiUnpackB(state, &r, dst, n);
      break;
    case 6:
      MiUnpackW(state, &r, dst, n);
      break;
    default:
      MiUnpackD(state, &r, dst, n);
      break;
  }
  *out_length = n;
  return true;
}

}  // namespace kypacker

extern "C" {

uint16_t KYPackerSize(void) {
  return uint16_t(sizeof(KYPackerState));
}

KYPackerState* KYPackerInit(void* memory) {
  if (memory == nullptr) return nullptr;
  memset(memory, 0, sizeof(KYPackerState));
  KYPackerState* s = static_cast<KYPackerState*>(memory);
  s->magic = kypacker::kStateMagic;
  kypacker::InitBuckets(s->byte_buckets, kypacker::kByteShape, 95);
  kypacker::InitBuckets(s->word_buckets, kypacker::kWordShape, 141);
  kypacker::InitBuckets(s->dword_buckets, kypacker::kDwordShape, 313);
  return s;
}

}  // extern "C"
