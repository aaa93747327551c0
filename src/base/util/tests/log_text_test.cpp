#include "base/util/log_text.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace {

using namespace std::string_literals;

// Outside texts as the logs quote them: each kind of byte that could end a
// line or a quoted field, or is no text at all, escaped and readable; the cut
// to a number of bytes never splits an escape or a character.
TEST(LogText, EscapesWhatCouldEndALineOrAFieldAndCutsBetweenWholeEscapes) {
  const std::string e9 = "\xC3\xA9";  // é
  const struct {
    std::string text;
    std::size_t most;
    std::string logged;
  } cases[] = {
      {"plain name", 0, "plain name"},
      {"", 0, ""},
      {"x\n[2026-12-16 20:00:00.000000] (7) Login admitted: 10.9.9.9", 0,
       "x\\n[2026-12-16 20:00:00.000000] (7) Login admitted: 10.9.9.9"},
      {"a\rb\tc", 0, "a\\rb\\tc"},
      {"nul\0esc\x1b"
       "bell\x07"
       "del\x7f"
       "us\x1f"s,
       0, "nul\\x00esc\\x1Bbell\\x07del\\x7Fus\\x1F"},
      {"x\", access mode host password, user name \"admin", 0,
       "x\\\", access mode host password, user name \\\"admin"},
      {"back\\slash\\n", 0, "back\\\\slash\\\\n"},
      {"name' quoted", 0, "name\\' quoted"},
      // Valid UTF-8 stays; a stray continuation, a cut sequence, an overlong
      // form, a surrogate and a code point beyond U+10FFFF do not.
      {"caf" + e9 + " \xE2\x82\xAC \xF0\x9F\x98\x80", 0,
       "caf" + e9 + " \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x80z", 0, "a\\x80z"},
      {"cut\xE2\x82", 0, "cut\\xE2\\x82"},
      {"\xC0\xAF\xE0\x80\xAF", 0, "\\xC0\\xAF\\xE0\\x80\\xAF"},
      {"\xED\xA0\x80", 0, "\\xED\\xA0\\x80"},
      {"\xF4\x90\x80\x80\xFF", 0, "\\xF4\\x90\\x80\\x80\\xFF"},
      {"\xF0\x80\x80\xAF", 0, "\\xF0\\x80\\x80\\xAF"},
      // The C1 controls and the line and paragraph separators are valid
      // UTF-8 but end a line for many readers; their neighbours stay.
      {"a\xC2\x85z\xC2\x80\xC2\x9B[2J\xC2\x9F\xC2\xA0", 0,
       "a\\u0085z\\u0080\\u009b[2J\\u009f\xC2\xA0"},
      {"x\xE2\x80\xA8y\xE2\x80\xA9z\xE2\x80\xA7\xE2\x80\xAA", 0,
       "x\\u2028y\\u2029z\xE2\x80\xA7\xE2\x80\xAA"},
      // The cut: 64 bytes of the escaped text at most, then "...".
      {std::string(64, 'a'), 64, std::string(64, 'a')},
      {std::string(65, 'a'), 64, std::string(64, 'a') + "..."},
      {std::string(63, 'a') + e9, 64, std::string(63, 'a') + "..."},
      {std::string(62, 'a') + e9 + "b", 64, std::string(62, 'a') + e9 + "..."},
      {std::string(62, 'a') + "\n", 64, std::string(62, 'a') + "\\n"},
      {std::string(63, 'a') + "\nb", 64, std::string(63, 'a') + "..."},
      {std::string(61, 'a') + "\x01z", 64, std::string(61, 'a') + "..."},
      {std::string(60, 'a') + "\x01z", 64, std::string(60, 'a') + "\\x01..."},
      {std::string(59, 'a') + "\xE2\x80\xA8", 64, std::string(59, 'a') + "..."},
      {std::string(58, 'a') + "\xC2\x85z", 64, std::string(58, 'a') + "\\u0085..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string escaped = LogText(c.text, c.most);
    EXPECT_EQ(escaped, c.logged);
    EXPECT_EQ(escaped.find_first_of("\n\r"), std::string::npos);
    std::ostringstream out;
    out << logged(c.text, c.most);
    EXPECT_EQ(out.str(), c.logged);
  }
}

}  // namespace
