#include "base/util/string_utils.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>

#include "base/qlog/qlog.hpp"
#include "base/util/cstring_format.hpp"
#include "base/util/uuid.hpp"

namespace {

template <class T>
std::string Show(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

// ---------------------------------------------------------------- Base64

TEST(CBase64, EncodesAndDecodesTheStandardAlphabet) {
  const struct {
    std::string plain, encoded;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    EXPECT_TRUE(CBase64::Encode(c.plain.data(), c.plain.size(), out));
    EXPECT_EQ(out, c.encoded);
    EXPECT_TRUE(CBase64::Decode(c.encoded.data(), c.encoded.size(), out));
    EXPECT_EQ(out, c.plain) << c.encoded;
  }
}

TEST(CBase64, LongInputHasNoLineBreaksAndRoundTrips) {
  std::string data;
  for (int i = 0; i < 100000; ++i) data.push_back(static_cast<char>(i * 7 + (i >> 8)));
  std::string encoded, decoded;
  CBase64 codec;
  ASSERT_TRUE(codec.Encode(data.data(), data.size(), encoded));
  EXPECT_EQ(encoded.size(), (data.size() + 2) / 3 * 4);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  ASSERT_TRUE(codec.Decode(encoded.data(), encoded.size(), decoded));
  EXPECT_EQ(decoded, data);
}

TEST(CBase64, DecodeRulesForOddInput) {
  std::string out = "stale";
  EXPECT_FALSE(CBase64::Decode("Zm9", 3, out));
  EXPECT_EQ(out, "");
  // Characters outside the alphabet count as '/'.
  std::string with_slash, with_other;
  ASSERT_TRUE(CBase64::Decode("Zm9/", 4, with_slash));
  ASSERT_TRUE(CBase64::Decode("Zm9*", 4, with_other));
  EXPECT_EQ(with_other, with_slash);
  // Padding inside the text ends its own group only.
  ASSERT_TRUE(CBase64::Decode("Zg==Zg==", 8, out));
  EXPECT_EQ(out, "ff");
}

// ---------------------------------------------------------------- small helpers

TEST(StringUtils, ComparisonWrappers) {
  EXPECT_EQ(cstring::casecmp("Alice", "aLICE"), 0);
  EXPECT_LT(cstr::casecmp("abc", "ABD"), 0);
  EXPECT_NE(cstring::cmp("Alice", "alice"), 0);
  EXPECT_EQ(cstr::ncmp("abcX", "abcY", 3), 0);
  EXPECT_EQ(cstring::ncasecmp("ABcX", "abCY", 3), 0);
  EXPECT_GT(cstr::ncasecmp("abd", "ABC", 3), 0);
}

TEST(StringUtils, TrimSpacesRemovesBlanksAndTabsOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \tab \t", "ab"},         {"a", "a"},       {"  a  ", "a"}, {"\t \t ", ""}, {"", ""},
      {"\na b\r\n", "\na b\r\n"}, {" x y ", "x y"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_spaces(c.first), c.second) << '"' << c.first << '"';
}

TEST(StringUtils, RestrictShowsHeadAndTail) {
  const std::string abcdef = "abcdef", abc = "abc", long_text = "0123456789";
  EXPECT_EQ(Show(restrict(long_text, 2, 3)), "01...789");
  EXPECT_EQ(Show(restrict(abcdef, 4, 4)), "abcd...cdef");
  EXPECT_EQ(Show(restrict(abc, 10, 10)), "a...c");
  EXPECT_EQ(Show(restrict(abc, 0, 0)), "...");
  const std::string empty;
  EXPECT_EQ(Show(restrict(empty, 3, 3)), "...");
  // The shown parts come from servers' answers: they cannot end the log line.
  const std::string forged = "ab\n[fake] line\"", quoted = "x\"yz";
  EXPECT_EQ(Show(restrict(forged, 3, 1)), "ab\\n...\\\"");
  EXPECT_EQ(Show(restrict(quoted, 2, 0)), "x\\\"...");
}

TEST(StringUtils, HideShowsAKeyedDigestNeverTheText) {
  const std::string secret = "hunter2", other = "hunter3", empty;
  const std::string shown = Show(hide(secret));
  EXPECT_TRUE(std::regex_match(shown, std::regex("[0-9a-f]{32}"))) << shown;
  EXPECT_EQ(shown.find("hunter2"), std::string::npos);
  EXPECT_EQ(Show(hide(secret)), shown) << "stable within the process";
  EXPECT_NE(Show(hide(other)), shown);
  // Not the plain MD5 of the text, which anyone could look up.
  EXPECT_NE(shown, "2ab96390c7dbe3439de74d0c9b0b1767");
  EXPECT_NE(Show(hide(empty)), "d41d8cd98f00b204e9800998ecf8427e");
}

// ---------------------------------------------------------------- path expansion

class ExpandPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvo-expand-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    setenv("HOME", "/home/tester", 1);
    setenv("ZELVO_LOGS", "/var/zelvo logs", 1);
    unsetenv("ZELVO_UNSET");
  }
  void TearDown() override {
    unlink((dir_ + "/x").c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
};

TEST_F(ExpandPath, ExpandsHomeAndVariables) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"~/Library/Logs", "/home/tester/Library/Logs"},
      {"~", "/home/tester"},
      {"/a/~/b", "/a/~/b"},
      {"$HOME/x", "/home/tester/x"},
      {"${HOME}x", "/home/testerx"},
      {"$ZELVO_LOGS/host.log", "/var/zelvo logs/host.log"},  // no field splitting
      {"/srv/My Logs/a b", "/srv/My Logs/a b"},
      {"$ZELVO_UNSET", ""},
      {"/a/$ZELVO_UNSET/b", "/a//b"},
      {"cost $5 ${ and $", "cost $5 ${ and $"},
      {"/logs/*.log", "/logs/*.log"},
      {"~root/x", "/root/x"},
      {"~no-such-user-zelvo/x", "~no-such-user-zelvo/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_path(c.first), c.second) << c.first;
}

TEST_F(ExpandPath, NeverRunsCommands) {
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  const std::string marker = dir_ + "/x";
  const std::string inputs[] = {
      "$(touch " + marker + ")",
      "`touch " + marker + "`",
      "/a/$(touch x)/b",
      "${HOME:-$(touch x)}",
      "~/`touch x`",
  };
  for (const std::string& input : inputs) {
    const std::string result = expand_path(input);
    struct stat st;
    EXPECT_NE(stat(marker.c_str(), &st), 0) << "a command ran for " << input;
    EXPECT_NE(result.find("touch"), std::string::npos) << input << " -> " << result;
  }
  EXPECT_EQ(expand_path("$(touch x)"), "$(touch x)");
  EXPECT_EQ(expand_path("`touch x`"), "`touch x`");
}

// ---------------------------------------------------------------- letter placeholders

TEST(FormatString, ReplacesLetterPlaceholders) {
  const FormatPair pairs[] = {{'L', "alice"}, {'I', "mac1"}, {'N', nullptr}, {'L', "second"}};
  const struct {
    const char* format;
    const char* expected;
  } cases[] = {
      {"%L-%I", "alice-mac1"}, {"%l", "alice"},    {"%%", "%"},
      {"%%L", "%L"},           {"%X", "%X"},       {"end%", "end%"},
      {"%N!", "%N!"},          {"plain", "plain"}, {"%", "%"},
      {"%%%L", "%alice"},
  };
  for (const auto& c : cases) {
    std::string out;
    format_string(out, c.format, '%', pairs, 4);
    EXPECT_EQ(out, c.expected) << c.format;
  }
  std::string out = "keep:";
  format_string(out, "%I", '%', pairs, 4);
  EXPECT_EQ(out, "keep:mac1") << "appends to what out holds";
  format_string(out, "", '%', pairs, 4);
  EXPECT_EQ(out, "");
  out = "x";
  format_string(out, nullptr, '%', pairs, 4);
  EXPECT_EQ(out, "");
  EXPECT_STREQ(get_string_item('i', pairs, 4), "mac1");
  EXPECT_EQ(get_string_item('N', pairs, 4), nullptr);
  EXPECT_EQ(get_string_item('Q', pairs, 4), nullptr);
}

// ---------------------------------------------------------------- named tokens

TEST(DoFormatString, ReplacesTokensAndReportsUnfinishedOnes) {
  const boost::function<std::string(const std::string&)> lookup = [](const std::string& token) {
    return token == "user" ? std::string("bob") : std::string();
  };
  const struct {
    const char* format;
    const char* expected;
    bool error;
  } cases[] = {
      {"hi $user$!", "hi bob!", false},  {"$none$", "$none$", false},  {"a$$b", "a$b", false},
      {"$user$$user$", "bobbob", false}, {"x $user", "x $user", true}, {"x $us er$", "x ", true},
      {"x $us\ter$", "x ", true},        {"trail$", "trail", true},    {"", "", false},
  };
  for (const auto& c : cases) {
    boost::system::error_condition error;
    EXPECT_EQ(cstring_impl::do_format_string(c.format, '$', lookup, error), c.expected) << c.format;
    EXPECT_EQ(static_cast<bool>(error), c.error) << c.format;
    if (c.error) {
      EXPECT_EQ(error.value(), 1);
      EXPECT_STREQ(error.category().name(), "CStringError");
      EXPECT_EQ(error.message(), "CStringError - 1 - Unfinished token");
    }
  }
  EXPECT_EQ(cstring_impl::error_message(7), "Unknown error");
}

TEST(DoFormatString, StopsWhenTheLookupSetsAnErrorAndPassesItsExceptions) {
  boost::system::error_condition error;
  const boost::function<std::string(const std::string&)> failing =
      [&error](const std::string& token) {
        error = boost::system::error_condition(5, cstring_impl::get_error_category());
        return token;
      };
  EXPECT_EQ(cstring_impl::do_format_string("a$b$c$d$e", '$', failing, error), "abc");
  EXPECT_EQ(error.value(), 5);

  boost::system::error_condition clean;
  const boost::function<std::string(const std::string&)> empty;
  EXPECT_THROW(cstring_impl::do_format_string("$x$", '$', empty, clean), boost::bad_function_call);
  std::string token;
  const char* text = "name$rest";
  EXPECT_EQ(cstring_impl::parse_token(token, text, '$', clean), text + 4);
  EXPECT_EQ(token, "name");
  EXPECT_FALSE(clean);
}

// ---------------------------------------------------------------- shell output and UUIDs

TEST(SystemResponseLine, ReturnsTheFirstLineWithoutItsEnd) {
  struct utsname names;
  ASSERT_EQ(uname(&names), 0);
  EXPECT_EQ(system_response_line("uname -m"), names.machine);
  EXPECT_EQ(system_response_line("printf 'one\\r\\ntwo\\n'"), "one\r");
  EXPECT_EQ(system_response_line("printf '\\n'"), "\n");
  EXPECT_EQ(system_response_line("printf 'no end'"), "no end");
  EXPECT_EQ(system_response_line("true"), "");
  EXPECT_EQ(system_response_line(nullptr), "");
}

TEST(GenerateUUID, IsARandomVersion4Uuid) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string a = GenerateUUID(), b = GenerateUUID();
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

}  // namespace

namespace {
TEST(UtilityLogger, IsOneLoggerOfTheUtilityChannel) {
  EXPECT_EQ(utility_logger().channel(), "utility");
  EXPECT_EQ(&utility_logger(), &utility_logger());
}
}  // namespace
