// Text helpers: trimming, splitting, URL escaping, conversions, Base64 and checksums.
#include "relay/string_helpers.hpp"

#include <gtest/gtest.h>

#include <list>
#include <string>

namespace {

TEST(RelayStrings, TrimAndErase) {
  std::string t = " \r\nabc \n";
  TrimStr(t);
  EXPECT_EQ(t, "abc");
  EXPECT_EQ(TrimStrCopy(std::string(" \r\nabc \n")), "\r\nabc \n");
  std::string only = " \r\n ";
  TrimStr(only);
  EXPECT_EQ(only, "");
  EXPECT_EQ(TrimStrCopy(std::string("   ")), "");
  std::wstring w = L"\n x \r";
  TrimStr(w);
  EXPECT_EQ(w, L"x");

  std::string e = "a\r\nb";
  StrEraseAll(e, "\r\n");
  EXPECT_EQ(e, "ab");
  std::string keep = "a b";
  StrEraseAll(keep, "");
  EXPECT_EQ(keep, "a b");
  std::string lower = "AbC-Ü";
  StrToLower(lower);
  EXPECT_EQ(lower.substr(0, 4), "abc-");
  EXPECT_EQ(HexToUpper(255), "FF");
  EXPECT_EQ(HexToUpper(0), "0");
  EXPECT_EQ(HexToUpper(-1), "FFFFFFFF");
  EXPECT_EQ(wHexToUpper(0xABC), L"ABC");
}

TEST(RelayStrings, EncodeUri) {
  struct Case {
    std::string in, out;
  } narrow[] = {
      {"a b/c?d=1&e:f~g", "a%20b/c?d=1&e:f~g"},
      {"\n", "%0A"},
      {"\xC3\xA9", "%C3%A9"},
      {"100%", "100%25"},
      {"a+b", "a%2Bb"},
  };
  for (const auto& c : narrow) {
    std::string out;
    EXPECT_TRUE(encodeURI(c.in, out));
    EXPECT_EQ(out, c.out) << c.in;
  }
  std::wstring out;
  encodeURI(std::wstring(L"\u00e9\u20ac x"), out);
  EXPECT_EQ(out, L"%E9%20AC%20x");
}

TEST(RelayStrings, SplitNarrowAndWideDiffer) {
  std::list<std::string> n;
  SplitStr(n, ",a,,b,", ",");
  EXPECT_EQ(n, (std::list<std::string>{"a", "b"}));
  SplitStr(n, "abc", "");
  EXPECT_EQ(n, (std::list<std::string>{"abc"}));
  SplitStr(n, ",,", ",");
  EXPECT_TRUE(n.empty());

  std::list<std::wstring> w;
  SplitStr(w, L",a,,b,", L",");
  EXPECT_EQ(w, (std::list<std::wstring>{L"a", L"", L"b", L""}));
  SplitStr(w, L";;", L",;");
  EXPECT_TRUE(w.empty());
  SplitStr(w, L"", L",");
  EXPECT_TRUE(w.empty());
}

TEST(RelayStrings, SplitUri) {
  struct Case {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    const char* path;
  } cases[] = {
      {"https://server/a/b", true, "https", "server", "/a/b/"},
      {"https://server", true, "https", "server", "/"},
      {"https://server:8443/x", true, "https", "server", "/8443/x/"},
      {"https", false, "old", "old", ""},
  };
  for (const auto& c : cases) {
    std::string scheme = "old", host = "old", path = "old";
    EXPECT_EQ(SplitUri(c.url, scheme, host, path), c.ok) << c.url;
    EXPECT_EQ(scheme, c.scheme);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(path, c.path);
  }
}

TEST(RelayStrings, CodeSetConversions) {
  std::wstring w;
  ASSERT_TRUE(ConvStr(std::string("a\xC3\xA9\xF0\x9F\x98\x80"), w, "UTF-8"));
  EXPECT_EQ(w, (std::wstring{L'a', 0xE9, 0xD83D, 0xDE00}));  // surrogate pair stays two units
  std::string back;
  ASSERT_TRUE(ConvStr(w, back, "UTF-8"));
  EXPECT_EQ(back, "a\xC3\xA9\xF0\x9F\x98\x80");

  std::wstring untouched = L"keep";
  EXPECT_FALSE(ConvStr(std::string("a\xC3"), untouched, "UTF-8"));
  EXPECT_FALSE(ConvStr(std::string("\xFF\xFE"), untouched, "UTF-8"));
  EXPECT_FALSE(ConvStr(std::string("abc"), untouched, "NO-SUCH-CODESET"));
  EXPECT_EQ(untouched, L"keep");
  std::string narrow = "keep";
  EXPECT_FALSE(ConvStr(std::wstring(L"abc"), narrow, "NO-SUCH-CODESET"));
  EXPECT_FALSE(ConvStr(std::wstring{0xD800}, narrow, "UTF-8"));  // lone surrogate
  EXPECT_EQ(narrow, "keep");
  EXPECT_TRUE(ConvStr(std::wstring(), narrow, "UTF-8"));
  EXPECT_EQ(narrow, "");
}

TEST(RelayStrings, NumberConversions) {
  struct Case {
    const char* text;
    int start, expected;
  } cases[] = {{"12abc", 7, 12}, {"abc", 7, 0}, {"", 7, 7}, {"  ", 7, 7},
               {" -5", 7, -5},   {"99999999999", 7, 2147483647}, {"0x10", 7, 0}};
  for (const auto& c : cases) {
    int n = c.start;
    EXPECT_TRUE(ConvStr(std::string(c.text), n));
    EXPECT_EQ(n, c.expected) << c.text;
    int m = c.start;
    const std::string t = c.text;
    EXPECT_TRUE(ConvStr(std::wstring(t.begin(), t.end()), m));
    EXPECT_EQ(m, c.expected) << c.text;
  }
  std::string text;
  ConvStr(0.1, text);
  EXPECT_EQ(text, "0.1");
  ConvStr(123456789.0, text);
  EXPECT_EQ(text, "1.23457e+08");
  std::wstring wtext;
  ConvStr(-42, wtext);
  EXPECT_EQ(wtext, L"-42");
  double d = 0;
  ConvStr(std::string("2.5x"), d);
  EXPECT_DOUBLE_EQ(d, 2.5);
}

TEST(RelayStrings, Base64) {
  std::string out;
  EncodeStringBase64(std::wstring(L"ab"), out);
  EXPECT_EQ(out, "YQBiAA==");
  std::wstring w;
  DecodeStringBase64(out, w);
  EXPECT_EQ(w, L"ab");
  EncodeStringBase64(std::wstring(L"h"), out);
  EXPECT_EQ(out, "aAA=");
  EncodeStringBase64(std::string(), out);
  EXPECT_EQ(out, "");

  // Long input stays on one line and survives the block boundaries.
  std::string big(10000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  EncodeStringBase64(big, out);
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.size(), (big.size() + 2) / 3 * 4);
  std::string decoded;
  DecodeStringBase64(out, decoded);
  EXPECT_EQ(decoded, big);

  DecodeStringBase64("YWJj\nZGVm", decoded);
  EXPECT_EQ(decoded, "abcdef");
  DecodeStringBase64("YQBiAGM=", w);  // odd last byte dropped
  EXPECT_EQ(w, L"ab");
}

TEST(RelayStrings, Checksums) {
  std::string md5;
  ASSERT_TRUE(CreateChecksumMD5(std::string(), md5));
  EXPECT_EQ(md5, "d41d8cd98f00b204e9800998ecf8427e");
  std::string wideMd5, bytesMd5;
  CreateChecksumMD5(std::wstring(L"p\u00e9"), wideMd5);
  CreateChecksumMD5(std::string("p\0\xE9\0", 4), bytesMd5);
  EXPECT_EQ(wideMd5, bytesMd5);
  std::string sha1;
  ASSERT_TRUE(CreateChecksumSHA1("abc", sha1));
  // a9993e36 4706816a ba3e2571 7850c26c 9cd0d89d; bytes below 0x10 lose their zero
  EXPECT_EQ(sha1, "a9993e36476816aba3e25717850c26c9cd0d89d");
}

}  // namespace
