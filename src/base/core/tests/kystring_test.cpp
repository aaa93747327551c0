#include "base/core/kystring.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string Bytes(const char* s) {
  return s == nullptr ? std::string("<null>") : std::string(s);
}

std::u16string Units2(const unsigned short* s) {
  std::u16string out;
  while (s != nullptr && *s != 0) out.push_back(static_cast<char16_t>(*s++));
  return out;
}

std::u32string Units4(const unsigned int* s) {
  std::u32string out;
  while (s != nullptr && *s != 0) out.push_back(static_cast<char32_t>(*s++));
  return out;
}

TEST(KyString, NullAndEmptyAreDistinct) {
  KyString null_string;
  EXPECT_TRUE(null_string.IsNull());
  EXPECT_TRUE(null_string.IsEmpty());
  EXPECT_EQ(null_string.GetUtf8(), nullptr);
  EXPECT_EQ(null_string.GetLength(), 0u);

  KyString empty;
  empty.SetUtf8("");
  EXPECT_FALSE(empty.IsNull());
  EXPECT_TRUE(empty.IsEmpty());
  ASSERT_NE(empty.GetUtf8(), nullptr);
  EXPECT_STREQ(empty.GetUtf8(), "");

  EXPECT_FALSE(null_string == empty);
  EXPECT_FALSE(empty == null_string);
  EXPECT_TRUE(KyString() == KyString());
  KyString other_empty("", false);
  EXPECT_TRUE(empty == other_empty);

  // A null argument leaves a null string, also after a value was held.
  KyString s("abc", true);
  s.SetUcs1(nullptr);
  EXPECT_TRUE(s.IsNull());
  s = "x";
  s.Empty();
  EXPECT_TRUE(s.IsNull());
  // A copy of a null string is null.
  KyString copy(null_string);
  EXPECT_TRUE(copy.IsNull());
}

TEST(KyString, NarrowGettersOfANullStringGiveAnEmptyText) {
  {
    KyString s;
    ASSERT_NE(s.GetUcs1(), nullptr);
    EXPECT_STREQ(s.GetUcs1(), "");
    EXPECT_FALSE(s.IsNull());
    EXPECT_TRUE(s.IsEmpty());
    EXPECT_STREQ(s.GetUtf8(), "");
  }
  {
    KyString s;
    ASSERT_NE(s.GetUcs2(), nullptr);
    EXPECT_EQ(s.GetUcs2()[0], 0);
    EXPECT_FALSE(s.IsNull());
  }
  {
    KyString s;
    ASSERT_NE(s.GetWchar_t(), nullptr);
    EXPECT_EQ(s.GetWchar_t()[0], L'\0');
    EXPECT_FALSE(s.IsNull());
    EXPECT_TRUE(s == KyString("", true));
  }
}

TEST(KyString, SettersKeepAtMost1024Units) {
  const std::string ascii(1100, 'a');
  KyString s(ascii.c_str(), true);
  EXPECT_EQ(s.GetLengthUtf8(), 1024u);
  EXPECT_EQ(s.GetLength(), 1024u);
  EXPECT_EQ(Bytes(s.GetUtf8()), std::string(1024, 'a'));

  KyString latin(ascii.c_str(), false);
  EXPECT_EQ(std::strlen(latin.GetUcs1()), 1024u);

  std::vector<unsigned short> ucs2(1100, 'b');
  ucs2.push_back(0);
  KyString s2(ucs2.data());
  EXPECT_EQ(Units2(s2.GetUcs2()).size(), 1024u);
  EXPECT_EQ(Bytes(s2.GetUtf8()), std::string(1024, 'b'));

  std::vector<unsigned int> ucs4(1100, 0x20AC);
  ucs4.push_back(0);
  KyString s4(ucs4.data());
  EXPECT_EQ(s4.GetLength(), 1024u);
  EXPECT_EQ(s4.GetLengthUtf8(), 3u * 1024u);  // produced forms have no limit

  EXPECT_EQ(nextnull1(ascii.c_str()), 1024u);
  EXPECT_EQ(nextnull1("abc"), 3u);
  EXPECT_EQ(nextnull1(nullptr), 0u);
  EXPECT_EQ(nextnull2(ucs2.data()), 1024u);
  EXPECT_EQ(nextnull4(ucs4.data()), 1024u);
}

TEST(KyString, UtfLimitMayCutASequenceWithoutReadingPastTheText) {
  // 1,023 ASCII bytes and a two-byte character: the limit keeps only its lead.
  std::string text(1023, 'a');
  text += "\xC3\xA9";
  KyString s(text.c_str(), true);
  EXPECT_EQ(s.GetLengthUtf8(), 1024u);
  EXPECT_EQ(s.GetLength(), 1024u);  // the lead byte is counted
  EXPECT_EQ(Bytes(s.GetUcs1()), std::string(1023, 'a'));
  EXPECT_EQ(Units2(s.GetUcs2()).size(), 1023u);
  EXPECT_EQ(Units4(s.GetUcs4()).size(), 1023u);
  EXPECT_EQ(s.GetLength(), 1023u);  // the getters report what they produced
}

TEST(KyString, CopyKeepsTheWholeText) {
  // 1,024 non-ASCII Latin-1 characters make a 2,048-byte UTF-8 form.
  const std::string latin(1024, '\xE9');
  KyString s(latin.c_str(), false);
  EXPECT_EQ(s.GetLengthUtf8(), 2048u);

  KyString copy(s);
  EXPECT_EQ(copy.GetLengthUtf8(), 2048u);
  EXPECT_EQ(Bytes(copy.GetUcs1()), latin);
  EXPECT_TRUE(copy == s);

  KyString assigned("old", true);
  assigned = s;
  EXPECT_EQ(Bytes(assigned.GetUcs1()), latin);
  EXPECT_EQ(assigned.GetLength(), 1024u);

  assigned = assigned;  // self-assignment keeps the value
  EXPECT_EQ(Bytes(assigned.GetUcs1()), latin);

  assigned = KyString();
  EXPECT_TRUE(assigned.IsNull());
}

TEST(KyString, PlainAssignmentIsLatin1AndStarAssignmentIsUtf8) {
  KyString latin;
  latin = "\xE9";
  KyString utf8;
  utf8 *= "\xC3\xA9";
  for (KyString* s : {&latin, &utf8}) {
    EXPECT_EQ(Bytes(s->GetUtf8()), "\xC3\xA9");
    EXPECT_EQ(Bytes(s->GetUcs1()), "\xE9");
    EXPECT_EQ(s->GetLength(), 1u);
    EXPECT_EQ(s->GetLengthUtf8(), 2u);
  }
  EXPECT_TRUE(latin == utf8);
  EXPECT_EQ(Bytes(KyString("\xE9", false).GetTchar()), "\xE9");
}

struct DecodeCase {
  const char* utf8;
  std::string ucs1;
  std::u16string ucs2;
  std::u32string ucs4;
};

TEST(KyString, DecodersFollowTheLeadByte) {
  const DecodeCase cases[] = {
      {"A", "A", u"A", U"A"},
      {"\xC3\xA9", "\xE9", u"\u00E9", U"\u00E9"},
      {"\xC5\x91", "\x51", u"\u0151", U"\u0151"},  // above U+00FF: low eight bits
      {"\xE2\x82\xAC", "?", u"\u20AC", U"\u20AC"},
      {"\xF0\x9F\x98\x80", "?", u"?", U"\U0001F600"},
      {"\xF8\x88\x80\x80\x80", "?", u"?", std::u32string(1, char32_t(0x200000))},
      {"\xFD\xBF\xBF\xBF\xBF\xBF", "?", u"?", std::u32string(1, char32_t(0x7FFFFFFF))},
      {"a\x80"
       "b",
       "ab", u"ab", U"ab"},                        // a stray continuation byte is dropped
      {"\xC3\x41", "\xC1", u"\u00C1", U"\u00C1"},  // continuation bytes are not checked
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.utf8);
    KyString s(c.utf8, true);
    EXPECT_EQ(Bytes(s.GetUcs1()), c.ucs1);
    EXPECT_EQ(Units2(s.GetUcs2()), c.ucs2);
    EXPECT_EQ(Units4(s.GetUcs4()), c.ucs4);
    // The UTF-8 form stays as it was set.
    EXPECT_EQ(Bytes(s.GetUtf8()), c.utf8);
  }
}

TEST(KyString, LengthCountsLeadBytesOnly) {
  KyString s("a\x80\xC3\xA9", true);
  EXPECT_EQ(s.GetLength(), 2u);
  EXPECT_EQ(s.GetLengthUtf8(), 4u);
}

TEST(KyString, EncodersToUtf8) {
  // UCS-2 units are encoded one by one: a surrogate pair becomes two
  // three-byte sequences.
  const unsigned short pair[] = {0xD83D, 0xDE00, 0};
  KyString s2(pair);
  EXPECT_EQ(Bytes(s2.GetUtf8()), "\xED\xA0\xBD\xED\xB8\x80");
  EXPECT_EQ(s2.GetLength(), 2u);

  const unsigned short mixed[] = {'a', 0xE9, 0x20AC, 0};
  EXPECT_EQ(Bytes(KyString(mixed).GetUtf8()), "a\xC3\xA9\xE2\x82\xAC");

  // UCS-4 in the 31-bit form; values with the top bit set become "?".
  struct {
    unsigned int value;
    const char* utf8;
  } ucs4_cases[] = {
      {0x41, "A"},
      {0x7FF, "\xDF\xBF"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x1F600, "\xF0\x9F\x98\x80"},
      {0x200000, "\xF8\x88\x80\x80\x80"},
      {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
      {0x80000000, "?"},
  };
  for (const auto& c : ucs4_cases) {
    const unsigned int text[] = {c.value, 0};
    KyString s(text);
    EXPECT_EQ(Bytes(s.GetUtf8()), c.utf8) << std::hex << c.value;
  }

  // The Latin-1 encoder.
  size_t n = 99;
  const unsigned char latin[] = {'x', 0xFF, 0x80};
  char* out = kyuAllocUtf8FromUcs1(latin, 3, &n);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(n, 5u);
  EXPECT_EQ(Bytes(out), "x\xC3\xBF\xC2\x80");
  std::free(out);
}

TEST(KyString, ConversionFunctionsHonourTheirCounts) {
  size_t n = 99;
  // Encoders convert exactly `count` units, terminated or not.
  const unsigned int ucs4[] = {'a', 'b', 'c'};
  char* utf8 = kyuAllocUtf8FromUcs4(ucs4, 2, &n);
  ASSERT_NE(utf8, nullptr);
  EXPECT_EQ(n, 2u);
  EXPECT_STREQ(utf8, "ab");
  std::free(utf8);

  // Decoders stop at the byte count or at a zero byte, whichever comes first.
  unsigned short* ucs2 = kyuAllocUcs2FromUtf8("abc\0def", 7, &n);
  ASSERT_NE(ucs2, nullptr);
  EXPECT_EQ(n, 3u);
  std::free(ucs2);
  unsigned int* wide = kyuAllocUcs4FromUtf8("abcdef", 4, &n);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(Units4(wide), U"abcd");
  std::free(wide);
  // A sequence cut by the byte count yields nothing.
  char* latin = kyuAllocUcs1FromUtf8(reinterpret_cast<const unsigned char*>("a\xC3\xA9"), 2, &n);
  ASSERT_NE(latin, nullptr);
  EXPECT_EQ(n, 1u);
  EXPECT_STREQ(latin, "a");
  std::free(latin);
  // So does one cut by a zero byte.
  wide = kyuAllocUcs4FromUtf8("\xE2\x82", 10, &n);
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(n, 0u);
  std::free(wide);
}

TEST(KyString, FormsAreProducedFromUtf8AndCached) {
  const unsigned int text[] = {'h', 0xE9, 0x20AC, 0};
  KyString s;
  s.SetWchar_t(reinterpret_cast<const wchar_t*>(text));
  EXPECT_EQ(s.GetLength(), 3u);
  const char* ucs1 = s.GetUcs1();
  EXPECT_EQ(Bytes(ucs1), "h\xE9?");
  EXPECT_EQ(s.GetUcs1(), ucs1);  // the same cached block
  EXPECT_EQ(Units2(s.GetUcs2()), u"h\u00E9\u20AC");
  EXPECT_EQ(Units4(s.GetUcs4()), U"h\u00E9\u20AC");  // the form that was set
  EXPECT_EQ(s.GetLength(), 3u);

  // A setter replaces every cached form.
  s *= "new";
  EXPECT_EQ(Bytes(s.GetUcs1()), "new");
  EXPECT_EQ(Units4(s.GetUcs4()), U"new");
}

class KyStringEnvir : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("ZKHOME", "/Users/a", 1);
    setenv("ZKREF", "%ZKHOME%", 1);
    unsetenv("ZKNOPE");
    unsetenv("ZKHOME/x");
  }
  void TearDown() override {
    unsetenv("ZKHOME");
    unsetenv("ZKREF");
  }
  static std::string Expand(const char* text) {
    KyString s(text, false);
    s.ResolveEnvir();
    return Bytes(s.GetUcs1());
  }
};

TEST_F(KyStringEnvir, ExpandsReferences) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"%ZKHOME%/x", "/Users/a/x"},  {"$ZKHOME x", "/Users/a x"},
      {"$ZKHOME$x", "/Users/ax"},    {"$ZKHOME", "/Users/a"},
      {"a\t%ZKHOME", "a\t/Users/a"}, {"$ZKHOME/x", ""},  // the name is ZKHOME/x, which is not set
      {"%ZKNOPE% y", " y"},          {"%A% and 100%", "%A% and 100%"},
      {"$ $$ %%", "$ $$ %%"},        {"%$ZKHOME%", ""},  // the other opener belongs to the name
      {"%ZKREF%", "%ZKHOME%"},                           // inserted values are not scanned again
      {"%A%ZKHOME%", "%A%ZKHOME%"},  {"plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(Expand(c.in), c.out) << c.in;
}

TEST_F(KyStringEnvir, LeavesTheLatin1FormAloneWithoutLimit) {
  const std::string big(1000, 'v');
  setenv("ZKBIG", big.c_str(), 1);
  KyString s("\xE9 %ZKBIG% %ZKBIG%", false);
  s.ResolveEnvir();
  unsetenv("ZKBIG");
  const std::string expected = "\xE9 " + big + " " + big;
  EXPECT_EQ(Bytes(s.GetUcs1()), expected);
  EXPECT_EQ(s.GetLength(), expected.size());
  EXPECT_EQ(s.GetLengthUtf8(), expected.size() + 1);  // é takes two bytes

  KyString null_string;
  null_string.ResolveEnvir();
  EXPECT_TRUE(null_string.IsNull());
}

TEST_F(KyStringEnvir, ExpandEnvironmentStringsChecksTheSize) {
  char buffer[32];
  std::memset(buffer, 'x', sizeof buffer);
  // "/Users/a/x" has 10 characters: 10 bytes are too few, 11 are enough.
  EXPECT_EQ(ky_ExpandEnvironmentStrings("%ZKHOME%/x", buffer, 10), 0);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(ky_ExpandEnvironmentStrings("%ZKHOME%/x", buffer, 11), 10);
  EXPECT_STREQ(buffer, "/Users/a/x");
  EXPECT_EQ(ky_ExpandEnvironmentStrings("", buffer, 11), 0);
  EXPECT_STREQ(buffer, "");
  // A size of 0 or a null buffer writes nothing.
  buffer[0] = 'x';
  EXPECT_EQ(ky_ExpandEnvironmentStrings("abc", buffer, 0), 0);
  EXPECT_EQ(buffer[0], 'x');
  EXPECT_EQ(ky_ExpandEnvironmentStrings("abc", nullptr, 10), 0);
}

}  // namespace
