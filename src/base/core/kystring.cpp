#include "base/core/kystring.hpp"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

static_assert(sizeof(wchar_t) == sizeof(unsigned int), "the UCS-4 form is the wchar_t form");

namespace {

// Allocates `units` elements of `unit` bytes, or null on overflow or failure.
void* AllocUnits(size_t units, size_t unit) {
  if (units > SIZE_MAX / unit) return nullptr;
  return std::malloc(units * unit);
}

// Shrinks a block to its exact size; keeps the larger block when realloc fails.
template <typename T>
T* Shrink(T* block, size_t units) {
  void* smaller = std::realloc(block, units * sizeof(T));
  return smaller != nullptr ? static_cast<T*>(smaller) : block;
}

// Number of bytes the lead byte says its sequence takes; 0 for a stray
// continuation byte.
size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 2;
  if (lead < 0xF0) return 3;
  if (lead < 0xF8) return 4;
  if (lead < 0xFC) return 5;
  return 6;
}

// Walks a UTF-8 text of at most `bytes` bytes up to its first zero byte and
// calls emit(lead, sequence, length) for every sequence. Continuation bytes
// are not validated; the lead byte alone decides the length. Stray
// continuation bytes are skipped. A sequence cut short by the end of the text
// (the byte count or a zero byte) ends the walk: nothing is read beyond it.
template <typename Emit>
void WalkUtf8(const unsigned char* s, size_t bytes, Emit emit) {
  if (s == nullptr) return;
  size_t i = 0;
  while (i < bytes && s[i] != 0) {
    const unsigned char lead = s[i];
    const size_t len = SequenceLength(lead);
    if (len == 0) {
      ++i;
      continue;
    }
    if (len > bytes - i) return;
    for (size_t k = 1; k < len; ++k) {
      if (s[i + k] == 0) return;
    }
    emit(lead, s + i, len);
    i += len;
  }
}

// Value of a multi-byte sequence: the lead's payload bits followed by six bits
// of every continuation byte.
uint32_t SequenceValue(const unsigned char* seq, size_t len) {
  static const unsigned char kLeadMask[7] = {0, 0x7F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
  uint32_t v = seq[0] & kLeadMask[len];
  for (size_t k = 1; k < len; ++k) v = (v << 6) | (seq[k] & 0x3F);
  return v;
}

bool IsContinuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

// ---------------------------------------------------------------------------
// Encoders

char* kyuAllocUtf8FromUcs1(const unsigned char* source, size_t count, size_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  if (source == nullptr) count = 0;
  if (count > (SIZE_MAX - 1) / 2) return nullptr;
  auto* out = static_cast<unsigned char*>(AllocUnits(2 * count + 1, 1));
  if (out == nullptr) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    const unsigned char b = source[i];
    if (b < 0x80) {
      out[n++] = b;
    } else {
      out[n++] = static_cast<unsigned char>(0xC0 | (b >> 6));
      out[n++] = static_cast<unsigned char>(0x80 | (b & 0x3F));
    }
  }
  out[n] = 0;
  if (out_count != nullptr) *out_count = n;
  return reinterpret_cast<char*>(Shrink(out, n + 1));
}

char* kyuAllocUtf8FromUcs2(const unsigned short* source, size_t count, size_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  if (source == nullptr) count = 0;
  if (count > (SIZE_MAX - 1) / 3) return nullptr;
  auto* out = static_cast<unsigned char*>(AllocUnits(3 * count + 1, 1));
  if (out == nullptr) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    // Each unit is a code point of its own; surrogate halves are not paired.
    const unsigned int u = source[i];
    if (u < 0x80) {
      out[n++] = static_cast<unsigned char>(u);
    } else if (u < 0x800) {
      out[n++] = static_cast<unsigned char>(0xC0 | (u >> 6));
      out[n++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    } else {
      out[n++] = static_cast<unsigned char>(0xE0 | (u >> 12));
      out[n++] = static_cast<unsigned char>(0x80 | ((u >> 6) & 0x3F));
      out[n++] = static_cast<unsigned char>(0x80 | (u & 0x3F));
    }
  }
  out[n] = 0;
  if (out_count != nullptr) *out_count = n;
  return reinterpret_cast<char*>(Shrink(out, n + 1));
}

char* kyuAllocUtf8FromUcs4(const unsigned int* source, size_t count, size_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  if (source == nullptr) count = 0;
  if (count > (SIZE_MAX - 1) / 6) return nullptr;
  auto* out = static_cast<unsigned char*>(AllocUnits(6 * count + 1, 1));
  if (out == nullptr) return nullptr;
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    const uint32_t v = source[i];
    if (v >= 0x80000000u) {  // beyond the 31-bit form
      out[n++] = '?';
      continue;
    }
    if (v < 0x80) {
      out[n++] = static_cast<unsigned char>(v);
      continue;
    }
    int continuation;
    unsigned char lead;
    if (v < 0x800) {
      continuation = 1;
      lead = static_cast<unsigned char>(0xC0 | (v >> 6));
    } else if (v < 0x10000) {
      continuation = 2;
      lead = static_cast<unsigned char>(0xE0 | (v >> 12));
    } else if (v < 0x200000) {
      continuation = 3;
      lead = static_cast<unsigned char>(0xF0 | (v >> 18));
    } else if (v < 0x4000000) {
      continuation = 4;
      lead = static_cast<unsigned char>(0xF8 | (v >> 24));
    } else {
      continuation = 5;
      lead = static_cast<unsigned char>(0xFC | (v >> 30));
    }
    out[n++] = lead;
    for (int k = continuation - 1; k >= 0; --k) {
      out[n++] = static_cast<unsigned char>(0x80 | ((v >> (6 * k)) & 0x3F));
    }
  }
  out[n] = 0;
  if (out_count != nullptr) *out_count = n;
  return reinterpret_cast<char*>(Shrink(out, n + 1));
}

// ---------------------------------------------------------------------------
// Decoders

char* kyuAllocUcs1FromUtf8(const unsigned char* source, size_t bytes, size_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  if (source == nullptr) bytes = 0;
  if (bytes > SIZE_MAX - 1) return nullptr;
  auto* out = static_cast<unsigned char*>(AllocUnits(bytes + 1, 1));
  if (out == nullptr) return nullptr;
  size_t n = 0;
  WalkUtf8(source, bytes, [&](unsigned char lead, const unsigned char* seq, size_t len) {
    if (len == 1) {
      out[n++] = lead;
    } else if (len == 2) {
      // Latin-1 is kept exactly; above U+00FF only the low eight bits remain.
      out[n++] = static_cast<unsigned char>(((lead << 6) | (seq[1] & 0x3F)) & 0xFF);
    } else {
      out[n++] = '?';
    }
  });
  out[n] = 0;
  if (out_count != nullptr) *out_count = n;
  return reinterpret_cast<char*>(Shrink(out, n + 1));
}

unsigned short* kyuAllocUcs2FromUtf8(const char* source, size_t bytes, size_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  if (source == nullptr) bytes = 0;
  if (bytes > SIZE_MAX / 2 - 1) return nullptr;
  auto* out = static_cast<unsigned short*>(AllocUnits(bytes + 1, sizeof(unsigned short)));
  if (out == nullptr) return nullptr;
  size_t n = 0;
  WalkUtf8(reinterpret_cast<const unsigned char*>(source), bytes,
           [&](unsigned char lead, const unsigned char* seq, size_t len) {
             if (len <= 3) {
               out[n++] = static_cast<unsigned short>(SequenceValue(seq, len));
             } else {
               out[n++] = '?';  // no surrogates are produced
             }
           });
  out[n] = 0;
  if (out_count != nullptr) *out_count = n;
  return Shrink(out, n + 1);
}

unsigned int* kyuAllocUcs4FromUtf8(const char* source, size_t bytes, size_t* out_count) {
  if (out_count != nullptr) *out_count = 0;
  if (source == nullptr) bytes = 0;
  if (bytes > SIZE_MAX / 4 - 1) return nullptr;
  auto* out = static_cast<unsigned int*>(AllocUnits(bytes + 1, sizeof(unsigned int)));
  if (out == nullptr) return nullptr;
  size_t n = 0;
  WalkUtf8(reinterpret_cast<const unsigned char*>(source), bytes,
           [&](unsigned char, const unsigned char* seq, size_t len) {
             out[n++] = SequenceValue(seq, len);
           });
  out[n] = 0;
  if (out_count != nullptr) *out_count = n;
  return Shrink(out, n + 1);
}

// ---------------------------------------------------------------------------
// Bounded length counters

namespace {
template <typename T>
size_t NextNull(const T* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (n < KyString::kMaxUnits && text[n] != 0) ++n;
  return n;
}

// Heap copy of `units` units plus a terminator; null when memory is short.
template <typename T>
T* CopyUnits(const T* text, size_t units) {
  auto* out = static_cast<T*>(AllocUnits(units + 1, sizeof(T)));
  if (out == nullptr) return nullptr;
  if (units != 0) std::memcpy(out, text, units * sizeof(T));
  out[units] = 0;
  return out;
}
}  // namespace

size_t nextnull1(const char* text) {
  return NextNull(text);
}
size_t nextnull2(const unsigned short* text) {
  return NextNull(text);
}
size_t nextnull4(const unsigned int* text) {
  return NextNull(text);
}

// ---------------------------------------------------------------------------
// KyString

KyString::KyString() {
  Initial();
}

KyString::KyString(const char* text, bool utf8) {
  Initial();
  if (utf8) {
    SetUtf8(text);
  } else {
    SetUcs1(text);
  }
}

KyString::KyString(const unsigned short* ucs2) {
  Initial();
  SetUcs2(ucs2);
}

KyString::KyString(const unsigned int* ucs4) {
  Initial();
  SetUcs4(ucs4);
}

KyString::KyString(const KyString& other) {
  Initial();
  const char* utf8 = other.GetUtf8();
  if (utf8 != nullptr) StoreUtf8(utf8, other.m_nUtf8Bytes);
}

KyString::~KyString() {
  DropForms();
}

void KyString::Initial() {
  m_nUtf8Bytes = 0;
  m_nLength = 0;
  m_pUtf8 = nullptr;
  m_pUcs4 = nullptr;
  m_pUcs2 = nullptr;
  m_pUcs1 = nullptr;
}

void KyString::DropForms() {
  std::free(m_pUtf8);
  std::free(m_pUcs4);
  std::free(m_pUcs2);
  std::free(m_pUcs1);
  Initial();
}

void KyString::Empty() {
  DropForms();
}

void KyString::StoreUtf8(const char* text, size_t bytes) {
  DropForms();
  char* copy = CopyUnits(text, bytes);
  if (copy == nullptr) return;
  size_t characters = 0;
  for (size_t i = 0; i < bytes; ++i) {
    if (!IsContinuation(static_cast<unsigned char>(copy[i]))) ++characters;
  }
  m_pUtf8 = copy;
  m_nUtf8Bytes = bytes;
  m_nLength = characters;
}

void KyString::SetUtf8(const char* text) {
  DropForms();
  if (text == nullptr) return;
  StoreUtf8(text, nextnull1(text));
}

void KyString::SetUcs1(const char* text) {
  DropForms();
  if (text == nullptr) return;
  const size_t n = nextnull1(text);
  m_pUcs1 = CopyUnits(text, n);
  if (m_pUcs1 != nullptr) m_nLength = n;
}

void KyString::SetUcs2(const unsigned short* text) {
  DropForms();
  if (text == nullptr) return;
  const size_t n = nextnull2(text);
  m_pUcs2 = CopyUnits(text, n);
  if (m_pUcs2 != nullptr) m_nLength = n;
}

void KyString::SetUcs4(const unsigned int* text) {
  DropForms();
  if (text == nullptr) return;
  const size_t n = nextnull4(text);
  m_pUcs4 = CopyUnits(text, n);
  if (m_pUcs4 != nullptr) m_nLength = n;
}

void KyString::SetWchar_t(const wchar_t* text) {
  SetUcs4(reinterpret_cast<const unsigned int*>(text));
}

KyString& KyString::operator=(const KyString& other) {
  if (this == &other) return *this;
  DropForms();
  const char* utf8 = other.GetUtf8();
  if (utf8 != nullptr) StoreUtf8(utf8, other.m_nUtf8Bytes);
  return *this;
}

KyString& KyString::operator=(const char* latin1) {
  SetUcs1(latin1);
  return *this;
}

KyString& KyString::operator*=(const char* utf8) {
  SetUtf8(utf8);
  return *this;
}

KyString& KyString::operator=(const unsigned short* ucs2) {
  SetUcs2(ucs2);
  return *this;
}

KyString& KyString::operator=(const unsigned int* ucs4) {
  SetUcs4(ucs4);
  return *this;
}

const char* KyString::GetUtf8() const {
  if (m_pUtf8 != nullptr) return m_pUtf8;
  // While no UTF-8 form is held, the character count is the length of the
  // one form that is.
  size_t bytes = 0;
  char* utf8 = nullptr;
  if (m_pUcs4 != nullptr) {
    utf8 = kyuAllocUtf8FromUcs4(m_pUcs4, m_nLength, &bytes);
  } else if (m_pUcs2 != nullptr) {
    utf8 = kyuAllocUtf8FromUcs2(m_pUcs2, m_nLength, &bytes);
  } else if (m_pUcs1 != nullptr) {
    utf8 = kyuAllocUtf8FromUcs1(reinterpret_cast<const unsigned char*>(m_pUcs1), m_nLength, &bytes);
  } else {
    return nullptr;
  }
  if (utf8 == nullptr) return nullptr;
  m_pUtf8 = utf8;
  m_nUtf8Bytes = bytes;
  return m_pUtf8;
}

const char* KyString::GetUcs1() const {
  if (m_pUcs1 != nullptr) return m_pUcs1;
  const char* utf8 = GetUtf8();
  size_t units = 0;
  char* ucs1 =
      kyuAllocUcs1FromUtf8(reinterpret_cast<const unsigned char*>(utf8), m_nUtf8Bytes, &units);
  if (ucs1 == nullptr) return nullptr;
  m_pUcs1 = ucs1;
  m_nLength = units;
  return m_pUcs1;
}

const unsigned short* KyString::GetUcs2() const {
  if (m_pUcs2 != nullptr) return m_pUcs2;
  const char* utf8 = GetUtf8();
  size_t units = 0;
  unsigned short* ucs2 = kyuAllocUcs2FromUtf8(utf8, m_nUtf8Bytes, &units);
  if (ucs2 == nullptr) return nullptr;
  m_pUcs2 = ucs2;
  m_nLength = units;
  return m_pUcs2;
}

const unsigned int* KyString::GetUcs4() const {
  if (m_pUcs4 != nullptr) return m_pUcs4;
  const char* utf8 = GetUtf8();
  size_t units = 0;
  unsigned int* ucs4 = kyuAllocUcs4FromUtf8(utf8, m_nUtf8Bytes, &units);
  if (ucs4 == nullptr) return nullptr;
  m_pUcs4 = ucs4;
  m_nLength = units;
  return m_pUcs4;
}

const wchar_t* KyString::GetWchar_t() const {
  return reinterpret_cast<const wchar_t*>(GetUcs4());
}

size_t KyString::GetLength() const {
  const char* utf8 = GetUtf8();
  if (utf8 == nullptr || utf8[0] == 0) return 0;
  return m_nLength;
}

size_t KyString::GetLengthUtf8() const {
  const char* utf8 = GetUtf8();
  if (utf8 == nullptr || utf8[0] == 0) return 0;
  return m_nUtf8Bytes;
}

bool KyString::IsNull() const {
  return m_pUtf8 == nullptr && m_pUcs4 == nullptr && m_pUcs2 == nullptr && m_pUcs1 == nullptr;
}

bool KyString::IsEmpty() const {
  const char* utf8 = GetUtf8();
  return utf8 == nullptr || utf8[0] == 0;
}

bool KyString::operator==(const KyString& other) const {
  const char* mine = GetUtf8();
  const char* theirs = other.GetUtf8();
  if (mine == nullptr || theirs == nullptr) return mine == theirs;
  return std::strcmp(mine, theirs) == 0;
}

void KyString::ResolveEnvir() {
  const char* utf8 = GetUtf8();
  if (utf8 == nullptr || utf8[0] == 0) return;
  if (GetUcs1() == nullptr) return;

  // The expansion works on the UCS-1 form alone.
  std::free(m_pUtf8);
  std::free(m_pUcs4);
  std::free(m_pUcs2);
  m_pUtf8 = nullptr;
  m_pUcs4 = nullptr;
  m_pUcs2 = nullptr;
  m_nUtf8Bytes = 0;

  const char* text = m_pUcs1;
  const size_t length = std::strlen(text);
  std::string result;
  try {
    result.reserve(length);
    size_t i = 0;
    while (i < length) {
      const char c = text[i];
      if (c != '$' && c != '%') {
        result.push_back(c);
        ++i;
        continue;
      }
      // A reference: the name runs to the opener again, to white space, or to
      // the end of the text (which counts as a blank).
      const char opener = c;
      const size_t start = i + 1;
      size_t end = start;
      while (end < length && text[end] != opener &&
             !std::isspace(static_cast<unsigned char>(text[end]))) {
        ++end;
      }
      if (end - start < 2) {
        // Not a reference: keep it, terminator included, and go on after it.
        const size_t stop = end < length ? end + 1 : length;
        result.append(text + i, stop - i);
        i = stop;
        continue;
      }
      const std::string name(text + start, end - start);
      if (const char* value = std::getenv(name.c_str())) result.append(value);
      // A closing opener belongs to the reference; a blank stays in the text.
      i = (end < length && text[end] == opener) ? end + 1 : end;
    }
  } catch (const std::bad_alloc&) {
    Empty();
    return;
  }

  char* expanded = CopyUnits(result.data(), result.size());
  if (expanded == nullptr) {
    Empty();
    return;
  }
  std::free(m_pUcs1);
  m_pUcs1 = expanded;
  m_nLength = result.size();
}

int ky_ExpandEnvironmentStrings(const char* source, char* buffer, int size) {
  KyString text;
  text.SetUcs1(source);
  text.ResolveEnvir();
  const char* expanded = text.GetUcs1();
  const size_t length = expanded != nullptr ? std::strlen(expanded) : 0;
  if (buffer == nullptr || size <= 0) return 0;
  if (expanded == nullptr || length >= static_cast<size_t>(size)) {
    buffer[0] = 0;
    return 0;
  }
  std::memcpy(buffer, expanded, length + 1);
  return static_cast<int>(length);
}
