#include "base/core/h2g_error.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "base/core/clipboard_utilities.hpp"

namespace {

using namespace std::string_literals;

TEST(H2gError, ConditionsCarryTheirValuesAndMessages) {
  const struct {
    const boost::system::error_condition& condition;
    int value;
    const char* message;
  } cases[] = {
      {h2g_error::authentication_not_supported, 1899,
       "Authentication method not supported by Guest."},
      {h2g_error::incompatible_qss_login, 1900, "QSS authentication method not supported."},
      {h2g_error::gateway_no_routing, 2703,
       "Connection through the gateway is not possible, because Gateway routing is disabled."},
      {h2g_error::disallowed_65_compatilibility, 5090,
       "The Host doesn't allow Zelvo 6.x/5.x Compatibility encryption mode. Select a higher "
       "encryption level in connection properties."},
      {h2g_error::unknown, 65535, "Unknown h2g_error error 65535"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.condition.value(), c.value);
    EXPECT_STREQ(c.condition.category().name(), "h2g_error");
    EXPECT_EQ(c.condition.message(), c.message);
    EXPECT_EQ(h2g_error::make_error_condition(c.value), c.condition);
  }
  EXPECT_EQ(h2g_error::make_error_condition(0).message(), "Success");
  EXPECT_EQ(h2g_error::make_error_condition(42).message(), "Unknown h2g_error error 42");
  // Another category's condition of the same value differs.
  EXPECT_NE(boost::system::error_condition(1899, boost::system::generic_category()),
            h2g_error::authentication_not_supported);
}

TEST(H2gError, MakeErrorConditionClampsToUnknown) {
  EXPECT_EQ(h2g_error::make_error_condition(65534).value(), 65534);
  for (int value : {65535, 65536, -1, INT_MIN, INT_MAX}) {
    EXPECT_EQ(h2g_error::make_error_condition(value), h2g_error::unknown) << value;
  }
}

TEST(H2gError, SuffixExtractReadsTheNumberBehindTheLastNul) {
  const struct {
    std::string text;
    int value;
  } cases[] = {
      {"", -1},
      {"no nul here 2703", -1},
      {"\0\0\0"s, -1},
      {"text\0"
       "2703"s,
       2703},
      {"text\0"
       "12\0\0"s,
       12},
      {"a\0"
       "1\0"
       "99"s,
       99},
      {"text\0x"s, 0},
      {"text\0  -7 rest"s, -7},
      {"text\0"
       "99999999999"s,
       INT_MAX},
      {"text\0-99999999999"s, INT_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h2g_error::suffix_extract_error_condition_value(c.text), c.value)
        << "case " << &c - cases;
  }
  EXPECT_EQ(
      h2g_error::make_error_condition(h2g_error::suffix_extract_error_condition_value("refused\0"
                                                                                      "2703"s)),
      h2g_error::gateway_no_routing);
}

TEST(ClipboardUtilities, SizesDependOnThePeerVersion) {
  unsigned char bytes[16] = {1, 2, 0x34, 0x12};  // data length 0x1234
  auto& record = *reinterpret_cast<TClipboardData*>(bytes);
  EXPECT_EQ(ClipboardUtilities::GetClipboardChunkSize(2026107), 3200u);
  EXPECT_EQ(ClipboardUtilities::GetClipboardChunkSize(2026108), 19500u);
  EXPECT_EQ(ClipboardUtilities::GetClipboardStructLength(2026107, record), 0x1234 + 3);
  EXPECT_EQ(ClipboardUtilities::GetClipboardStructLength(2026108, record), 0x1234 + 4);
  EXPECT_EQ(ClipboardUtilities::GetClipboardDataPtr(2026107, record), bytes + 4);
  EXPECT_EQ(ClipboardUtilities::GetClipboardDataPtr(2026108, record), bytes + 5);

  // A length that cannot be a real record gives 0.
  bytes[2] = 0xFD;
  bytes[3] = 0xFF;
  EXPECT_EQ(ClipboardUtilities::GetClipboardStructLength(2026108, record), 0);
  EXPECT_EQ(ClipboardUtilities::GetClipboardStructLength(2026107, record), 0);
  bytes[2] = 0xFB;
  EXPECT_EQ(ClipboardUtilities::GetClipboardStructLength(2026108, record), 0xFFFF);
}

}  // namespace
