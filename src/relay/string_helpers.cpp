#include "relay/string_helpers.hpp"

#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <sstream>
#include <vector>

extern "C" {
#include <b64/cdecode.h>
#include <b64/cencode.h>
}

#include "base/crypto/hashwrapper.hpp"

IConv::IConv(const char* from, const char* to) {
  cd_ = iconv_open(to, from);
  if (cd_ == reinterpret_cast<iconv_t>(-1)) {
    const int error = errno;
    char buffer[4096];
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    throw IConvCreationException(text != nullptr ? text : "No space left for error messages...");
  }
}

IConv::~IConv() {
  if (iconv_close(cd_) != 0) std::perror("iconv_close");
}

size_t IConv::convert(char** in, size_t* inLeft, char** out, size_t* outLeft) {
  return iconv(cd_, in, inLeft, out, outLeft);
}

namespace {

template <class S>
void TrimChars(S& text, const typename S::value_type* chars) {
  const auto first = text.find_first_not_of(chars);
  if (first == S::npos) {
    text.clear();
    return;
  }
  const auto last = text.find_last_not_of(chars);
  text = text.substr(first, last - first + 1);
}

template <class S>
S HexText(int value) {
  const unsigned v = static_cast<unsigned>(value);
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%X", v);
  return S(buffer, buffer + std::strlen(buffer));
}

constexpr const char kUriKept[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~/?=&:";

bool UriKept(unsigned value) {
  return value != 0 && value < 128 && std::strchr(kUriKept, static_cast<int>(value)) != nullptr;
}

bool IsBlank(const std::string& text) { return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos; }
bool IsBlank(const std::wstring& text) { return text.find_first_not_of(L" \t\n\r\f\v") == std::wstring::npos; }

template <class S, class N>
bool TextToNumber(const S& in, N& out) {
  // An empty or blank text leaves the number; otherwise the stream stores a
  // value (0 when nothing could be read, the nearest limit when out of range).
  if (IsBlank(in)) return true;
  std::basic_istringstream<typename S::value_type> stream(in);
  stream.setf(std::ios::dec, std::ios::basefield);
  N value{};
  stream >> value;
  out = value;
  return true;
}

template <class S, class N>
bool NumberToText(N in, S& out) {
  std::basic_ostringstream<typename S::value_type> stream;
  stream << in;
  if (!stream) return false;
  std::basic_istringstream<typename S::value_type> back(stream.str());
  S word;
  back >> word;
  out = word;
  return true;
}

}  // namespace

void TrimStr(std::string& text) { TrimChars(text, " \n\r"); }
void TrimStr(std::wstring& text) { TrimChars(text, L" \n\r"); }

std::string TrimStrCopy(const std::string& text) {
  std::string copy = text;
  TrimChars(copy, " ");
  return copy;
}
std::wstring TrimStrCopy(const std::wstring& text) {
  std::wstring copy = text;
  TrimChars(copy, L" ");
  return copy;
}

void StrToLower(std::string& text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
void StrToLower(std::wstring& text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c)));
}

void StrEraseAll(std::string& text, std::string set) {
  if (set.empty()) return;
  std::string kept;
  for (char c : text)
    if (set.find(c) == std::string::npos) kept += c;
  text = kept;
}
void StrEraseAll(std::wstring& text, std::wstring set) {
  if (set.empty()) return;
  std::wstring kept;
  for (wchar_t c : text)
    if (set.find(c) == std::wstring::npos) kept += c;
  text = kept;
}

std::string HexToUpper(int value) { return HexText<std::string>(value); }
std::wstring wHexToUpper(int value) { return HexText<std::wstring>(value); }

bool encodeURI(const std::string& text, std::string& out) {
  std::string result;
  for (char c : text) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (UriKept(byte)) {
      result += c;
    } else {
      char buffer[4];
      std::snprintf(buffer, sizeof buffer, "%%%02X", byte);
      result += buffer;
    }
  }
  out = result;
  return true;
}

bool encodeURI(const std::wstring& text, std::wstring& out) {
  std::wstring result;
  for (wchar_t c : text) {
    const unsigned unit = static_cast<unsigned>(c);
    if (UriKept(unit)) {
      result += c;
    } else {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "%%%02X", unit);
      result.append(buffer, buffer + std::strlen(buffer));
    }
  }
  out = result;
  return true;
}

void SplitStr(std::list<std::string>& out, const std::string& text, const std::string& delims) {
  out.clear();
  if (delims.empty()) {
    if (!text.empty()) out.push_back(text);
    return;
  }
  size_t pos = 0;
  while (true) {
    const size_t start = text.find_first_not_of(delims, pos);
    if (start == std::string::npos) return;
    const size_t end = text.find_first_of(delims, start);
    out.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return;
    pos = end;
  }
}

void SplitStr(std::list<std::wstring>& out, const std::wstring& text, const std::wstring& delims) {
  out.clear();
  if (delims.empty()) {
    if (!text.empty()) out.push_back(text);
    return;
  }
  size_t start = text.find_first_not_of(delims);
  if (start == std::wstring::npos) return;
  while (true) {
    const size_t end = text.find_first_of(delims, start);
    if (end == std::wstring::npos) {
      out.push_back(text.substr(start));
      return;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

bool SplitUri(const std::string& url, std::string& scheme, std::string& host, std::string& path) {
  std::list<std::string> parts;
  SplitStr(parts, url, "/:");
  path.clear();
  if (parts.size() < 2) return false;
  auto it = parts.begin();
  scheme = *it++;
  host = *it++;
  for (; it != parts.end(); ++it) path += "/" + *it;
  path += "/";
  return true;
}

std::string WideToUtf16le(const std::wstring& in) {
  std::string bytes;
  bytes.reserve(in.size() * 2);
  for (wchar_t c : in) {
    const unsigned unit = static_cast<unsigned>(c) & 0xFFFFu;
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

namespace {

std::wstring Utf16leToWide(const char* data, size_t length) {
  std::wstring text;
  text.reserve(length / 2);
  for (size_t i = 0; i + 1 < length; i += 2) {
    const unsigned unit = static_cast<unsigned char>(data[i]) |
                          (static_cast<unsigned>(static_cast<unsigned char>(data[i + 1])) << 8);
    text += static_cast<wchar_t>(unit);
  }
  return text;
}

}  // namespace

namespace {

// Converts bytes in one call into an output area of the given size; false when the code set is unknown or the bytes do not convert.
bool Iconv(const char* from, const char* to, std::string bytes, size_t outputBytes, std::string& out) {
  try {
    IConv conv(from, to);
    std::vector<char> buffer(outputBytes);
    char* src = bytes.data();
    size_t srcLeft = bytes.size();
    char* dst = buffer.data();
    size_t dstLeft = buffer.size();
    if (conv.convert(&src, &srcLeft, &dst, &dstLeft) == static_cast<size_t>(-1)) return false;
    out.assign(buffer.data(), buffer.size() - dstLeft);
    return true;
  } catch (const IConvCreationException&) {
    return false;
  }
}

}  // namespace

bool ConvStr(const std::wstring& in, std::string& out, const char* codeset) {
  if (in.empty()) {
    out.clear();
    return true;
  }
  return Iconv("UTF-16LE", codeset != nullptr ? codeset : "", WideToUtf16le(in), in.size() * 4, out);
}

bool ConvStr(const std::string& in, std::wstring& out, const char* codeset) {
  if (in.empty()) {
    out.clear();
    return true;
  }
  std::string bytes;
  if (!Iconv(codeset != nullptr ? codeset : "", "UTF-16LE", in, in.size() * 4, bytes)) return false;
  out = Utf16leToWide(bytes.data(), bytes.size());
  return true;
}

bool ConvStr(const std::string& in, int& out) { return TextToNumber(in, out); }
bool ConvStr(const std::wstring& in, int& out) { return TextToNumber(in, out); }
bool ConvStr(const std::string& in, double& out) { return TextToNumber(in, out); }
bool ConvStr(const std::wstring& in, double& out) { return TextToNumber(in, out); }
bool ConvStr(int in, std::string& out) { return NumberToText(in, out); }
bool ConvStr(int in, std::wstring& out) { return NumberToText(in, out); }
bool ConvStr(double in, std::string& out) { return NumberToText(in, out); }
bool ConvStr(double in, std::wstring& out) { return NumberToText(in, out); }

bool EncodeStringBase64(const std::string& in, std::string& out) {
  base64_encodestate state;
  base64_init_encodestate(&state);
  std::string coded;
  constexpr size_t kBlock = 4096;
  std::vector<char> buffer(2 * kBlock + 8);
  for (size_t pos = 0; pos < in.size(); pos += kBlock) {
    const size_t n = std::min(kBlock, in.size() - pos);
    const int written = base64_encode_block(in.data() + pos, static_cast<int>(n), buffer.data(), &state);
    coded.append(buffer.data(), static_cast<size_t>(written));
  }
  const int tail = base64_encode_blockend(buffer.data(), &state);
  coded.append(buffer.data(), static_cast<size_t>(tail));
  StrEraseAll(coded, "\r\n");  // libb64 breaks lines; the system's Base64 is one line
  out = coded;
  return true;
}

bool EncodeStringBase64(const std::wstring& in, std::string& out) {
  return EncodeStringBase64(WideToUtf16le(in), out);
}

bool DecodeStringBase64(const std::string& in, std::string& out) {
  base64_decodestate state;
  base64_init_decodestate(&state);
  std::vector<char> buffer(in.size() + 4);
  const int n = base64_decode_block(in.data(), static_cast<int>(in.size()), buffer.data(), &state);
  out.assign(buffer.data(), static_cast<size_t>(n));
  return true;
}

bool DecodeStringBase64(const std::string& in, std::wstring& out) {
  std::string bytes;
  DecodeStringBase64(in, bytes);
  out = Utf16leToWide(bytes.data(), bytes.size());
  return true;
}

namespace {

// The digest text of the wrapper; false (out untouched) when it throws.
template <class Wrapper, class Text>
bool Checksum(const Text& in, std::string& out) {
  try {
    Wrapper hash;
    out = hash.getHashFromString(in);
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool CreateChecksumMD5(const std::string& in, std::string& out) {
  return Checksum<crypto::md5wrapper>(in, out);
}
bool CreateChecksumMD5(const std::wstring& in, std::string& out) {
  return Checksum<crypto::md5wrapper>(in, out);
}
bool CreateChecksumSHA1(const std::string& in, std::string& out) {
  return Checksum<crypto::sha1wrapper>(in, out);
}
