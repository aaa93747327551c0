// KyString: the text value of the class library.
//
// One object holds one text and hands it out in five encodings: UTF-8, UCS-4
// (the platform's wchar_t), UCS-2, UCS-1 (Latin-1) and "tchar" (UCS-1 here).
// The text is set in one encoding; the other forms are produced on first
// request from the UTF-8 form and cached in the object.
//
// Null and empty are different: a null string holds no form at all, an empty
// string holds a form whose first unit is zero.
//
// The setters keep at most 1,024 units of their input (1,024 bytes for UTF-8,
// which may cut a multi-byte sequence in two). Produced forms have no limit.
//
// Not thread-safe: the const getters fill their caches inside the object, so a
// string shared between threads needs the caller's lock, for reading too.
#pragma once

#include <cstddef>

// Conversions between the encodings. Each returns a new zero-terminated heap
// block that the caller releases with free(), or null (with *out_count = 0)
// when memory cannot be had. out_count may be null.
//
// Encoders: convert exactly `count` units (the source need not be terminated).
char* kyuAllocUtf8FromUcs4(const unsigned int* source, size_t count, size_t* out_count);
char* kyuAllocUtf8FromUcs2(const unsigned short* source, size_t count, size_t* out_count);
char* kyuAllocUtf8FromUcs1(const unsigned char* source, size_t count, size_t* out_count);
// Decoders: decode at most `bytes` bytes, stopping early at a zero byte.
// out_count receives the number of units written (without the terminator).
char* kyuAllocUcs1FromUtf8(const unsigned char* source, size_t bytes, size_t* out_count);
unsigned short* kyuAllocUcs2FromUtf8(const char* source, size_t bytes, size_t* out_count);
unsigned int* kyuAllocUcs4FromUtf8(const char* source, size_t bytes, size_t* out_count);

// Number of units before the terminating zero, but never more than 1,024
// (the setters' limit). A null pointer counts 0.
size_t nextnull1(const char* text);
size_t nextnull2(const unsigned short* text);
size_t nextnull4(const unsigned int* text);

class KyString {
 public:
  // The most units a setter keeps of its input.
  static constexpr size_t kMaxUnits = 1024;

  KyString();                             // a null string
  KyString(const char* text, bool utf8);  // SetUtf8 when utf8, else SetUcs1
  explicit KyString(const unsigned short* ucs2);
  explicit KyString(const unsigned int* ucs4);
  // Takes the source's complete UTF-8 form (a null source gives a null copy).
  KyString(const KyString& other);
  virtual ~KyString();

  // Clears all fields without freeing anything (for raw storage only).
  void Initial();
  // Frees every form; the string becomes null.
  void Empty();

  // Setters: drop every form, then store the given text (a null argument
  // leaves a null string). At most kMaxUnits units are kept.
  void SetUtf8(const char* text);
  void SetUcs1(const char* text);
  void SetUcs2(const unsigned short* text);
  void SetUcs4(const unsigned int* text);
  void SetTchar(const char* text) { SetUcs1(text); }
  void SetWchar_t(const wchar_t* text);

  KyString& operator=(const KyString& other);
  KyString& operator=(const char* latin1);  // Latin-1, as SetUcs1
  KyString& operator*=(const char* utf8);   // UTF-8, as SetUtf8
  KyString& operator=(const unsigned short* ucs2);
  KyString& operator=(const unsigned int* ucs4);

  // Getters: the form, produced once and cached; valid until the string is
  // changed or destroyed. GetUtf8 returns null for a null string; the other
  // getters return an empty text for it (and leave it non-null and empty).
  // A getter returns null when memory cannot be had.
  const char* GetUtf8() const;
  const char* GetUcs1() const;
  const unsigned short* GetUcs2() const;
  const unsigned int* GetUcs4() const;
  const wchar_t* GetWchar_t() const;
  const char* GetTchar() const { return GetUcs1(); }

  // Character count of the form set or produced last; 0 when the UTF-8 form
  // is null or empty.
  size_t GetLength() const;
  // Bytes of the UTF-8 form; 0 when it is null or empty.
  size_t GetLengthUtf8() const;
  bool IsNull() const;
  // True when the UTF-8 form is null or empty.
  bool IsEmpty() const;
  // Compares the UTF-8 forms: two null strings are equal, a null string
  // differs from every non-null one (also from an empty one).
  bool operator==(const KyString& other) const;
  bool operator!=(const KyString& other) const { return !(*this == other); }

  // Expands environment references in place: %NAME%, $NAME$, and $NAME ended
  // by white space or the end of the text, looked up with getenv. Names of
  // fewer than two characters are left alone; an unset variable's reference
  // is removed; inserted values are not scanned again. Leaves the UCS-1 form
  // alone, with no length limit.
  void ResolveEnvir();

 private:
  void DropForms();
  // Stores `bytes` bytes of UTF-8 as the only form.
  void StoreUtf8(const char* text, size_t bytes);

  mutable size_t m_nUtf8Bytes;  // bytes of the UTF-8 form; 0 while none is held
  mutable size_t m_nLength;     // units of the form set or produced last
  mutable char* m_pUtf8;
  mutable unsigned int* m_pUcs4;
  mutable unsigned short* m_pUcs2;
  mutable char* m_pUcs1;
};

// Copies `source` (Latin-1) into `buffer` with its environment references
// expanded (see KyString::ResolveEnvir). Returns the number of characters, or
// 0 with an empty buffer when the result (with its terminator) does not fit
// into `size` bytes. Nothing is written when buffer is null or size <= 0.
int ky_ExpandEnvironmentStrings(const char* source, char* buffer, int size);
