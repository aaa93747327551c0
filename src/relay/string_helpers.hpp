// Text helpers of the relay web-service client: trimming, case, splitting,
// URL escaping, code-set conversion through iconv, number conversion, Base64
// and MD5/SHA-1 checksums as hexadecimal text.
//
// Wide text holds one UTF-16 code unit per wchar_t (a character outside the
// Basic Multilingual Plane is two units); whenever it becomes bytes only the
// low 16 bits of each unit count, low byte first (UTF-16LE). Every function
// is stateless and may run on any thread.
#pragma once

#include <iconv.h>

#include <cstddef>
#include <list>
#include <string>

// One iconv descriptor converting from one code set to another.
class IConv {
 public:
  // Throws IConvCreationException when iconv does not know either code set.
  IConv(const char* from, const char* to);
  virtual ~IConv();
  IConv(const IConv&) = delete;
  IConv& operator=(const IConv&) = delete;

  // One iconv call; returns iconv's result ((size_t)-1 on failure).
  virtual size_t convert(char** in, size_t* inLeft, char** out, size_t* outLeft);

 private:
  iconv_t cd_;
};

class IConvCreationException {
 public:
  explicit IConvCreationException(std::string message) : message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// Removes space, line feed and carriage return from both ends.
void TrimStr(std::string& text);
void TrimStr(std::wstring& text);
// A copy without spaces (the space character only) at both ends.
std::string TrimStrCopy(const std::string& text);
std::wstring TrimStrCopy(const std::wstring& text);
// Each unit through tolower.
void StrToLower(std::string& text);
void StrToLower(std::wstring& text);
// Removes every character of text that occurs in set.
void StrEraseAll(std::string& text, std::string set);
void StrEraseAll(std::wstring& text, std::wstring set);
// Upper-case hexadecimal without leading zeros (negative: 32-bit two's complement).
std::string HexToUpper(int value);
std::wstring wHexToUpper(int value);

// Escapes every character outside
// "a-zA-Z0-9-_.~/?=&:" as "%" and upper-case hex: two digits per byte (narrow),
// at least two digits per unit (wide). Always true.
bool encodeURI(const std::string& text, std::string& out);
bool encodeURI(const std::wstring& text, std::wstring& out);

// Narrow: the maximal runs of non-delimiters. Wide: leading delimiters are
// skipped, then every single delimiter ends a token (empty tokens possible).
void SplitStr(std::list<std::string>& out, const std::string& text, const std::string& delims);
void SplitStr(std::list<std::wstring>& out, const std::wstring& text, const std::wstring& delims);
// Splits a URL at "/" and ":": scheme, host, and the further parts joined as
// "/a/b/" (always ending in "/"). False with fewer than two parts (path "").
bool SplitUri(const std::string& url, std::string& scheme, std::string& host, std::string& path);

// Code-set conversions (an empty code-set name is the locale's); false and the
// output untouched when the text cannot be converted.
bool ConvStr(const std::wstring& in, std::string& out, const char* codeset);
bool ConvStr(const std::string& in, std::wstring& out, const char* codeset);
// Decimal text to number, stream-extraction rules; always true.
bool ConvStr(const std::string& in, int& out);
bool ConvStr(const std::wstring& in, int& out);
bool ConvStr(const std::string& in, double& out);
bool ConvStr(const std::wstring& in, double& out);
// Number to text with default stream formatting.
bool ConvStr(int in, std::string& out);
bool ConvStr(int in, std::wstring& out);
bool ConvStr(double in, std::string& out);
bool ConvStr(double in, std::wstring& out);

// Standard Base64 on one line; wide text is encoded as its UTF-16LE bytes.
bool EncodeStringBase64(const std::string& in, std::string& out);
bool EncodeStringBase64(const std::wstring& in, std::string& out);
// Characters outside the alphabet are skipped; wide output reads the bytes as
// UTF-16LE (an odd last byte is dropped).
bool DecodeStringBase64(const std::string& in, std::string& out);
bool DecodeStringBase64(const std::string& in, std::wstring& out);

// MD5 as 32 lower-case hex digits (wide text: of its UTF-16LE bytes).
bool CreateChecksumMD5(const std::string& in, std::string& out);
bool CreateChecksumMD5(const std::wstring& in, std::string& out);
// SHA-1, each digest byte as lower-case hex without a leading zero.
bool CreateChecksumSHA1(const std::string& in, std::string& out);

// UTF-16LE bytes of wide text (low 16 bits of each unit, low byte first).
std::string WideToUtf16le(const std::wstring& in);
