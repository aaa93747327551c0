// Number, size, attribute, date and time texts, and the readers of typed
// dates and times.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "filemanager/qfm_format.hpp"

namespace {

TEST(QfmFormat, GroupedDigitsAndSizes) {
  struct {
    const char* in;
    const char* out;
  } dots[] = {{"1234567", "1.234.567"}, {"1000", "1.000"}, {"999", "999"}, {"", ""},
              {"1234567890123456789012", "1.234.567.890.123.456.789.012"}};
  for (auto& c : dots) {
    char text[64];
    strcpy(text, c.in);
    EXPECT_TRUE(KYLongDots(text, sizeof text));
    EXPECT_STREQ(text, c.out);
  }
  // Results beyond 29 characters or the buffer stay as they are.
  char longer[64] = "12345678901234567890123";
  EXPECT_FALSE(KYLongDots(longer, sizeof longer));
  EXPECT_STREQ(longer, "12345678901234567890123");
  char small[5] = "1234";
  EXPECT_FALSE(KYLongDots(small, sizeof small));
  EXPECT_STREQ(small, "1234");

  struct {
    u32 high, low;
    const char* size;
  } sizes[] = {{0, 0, "0 bytes"},          {0, 1023, "1.023 bytes"}, {0, 1024, "1KB"},
               {0, 1536, "1KB"},           {0, 1048575, "1.023KB"},  {0, 1048576, "1MB"},
               {0, 1073741824, "1GB"},     {0, 4294967295u, "3GB"},  {1, 5, "5 bytes"}};
  for (auto& c : sizes) {
    char text[32];
    KYU64 v{c.high, c.low};
    KYU64ToBytes(v, nullptr, 0, text, sizeof text);
    EXPECT_STREQ(text, c.size) << c.low;
    EXPECT_EQ(v.low, c.low);
  }
  char digits[32];
  KYU64ToBytes(KYU64{0, 4294967295u}, digits, sizeof digits, nullptr, 0);
  EXPECT_STREQ(digits, "4.294.967.295");
  char text[16];
  EXPECT_STREQ(KYitoa(-5, text, sizeof text), "-5");
}

TEST(QfmFormat, Attributes) {
  struct {
    u8 attributes;
    const char* text;
  } cases[] = {{0x21, "ra--"}, {0x06, "--hs"}, {0x10, "----"}, {0x27, "rahs"}};
  for (auto& c : cases) {
    char text[5];
    Attribute2String(c.attributes, text);
    EXPECT_STREQ(text, c.text) << int(c.attributes);
  }
}

TEST(QfmFormat, DateChecksAndReading) {
  struct {
    int day, month, year, earliest, result;
  } dates[] = {{29, 2, 2000, 1900, 0}, {29, 2, 2024, 1900, 0}, {29, 2, 1900, 1900, 1},
               {29, 2, 2023, 1900, 1}, {31, 4, 2023, 1900, 1}, {31, 5, 2023, 1900, 0},
               {1, 1, 2200, 1900, 0},  {1, 1, 2201, 1900, 1},  {1, 1, 1979, 1980, 1},
               {0, 1, 2000, 1900, 1},  {1, 13, 2000, 1900, 1}};
  for (auto& c : dates)
    EXPECT_EQ(KYIsDateCorrect(c.day, c.month, c.year, c.earliest), c.result)
        << c.day << "." << c.month << "." << c.year;

  struct {
    const char* text;
    u16 earliest;
    int result;
    int day, month, year;
  } reads[] = {{"15-6-2023", 1900, 0, 15, 6, 2023}, {"2023-6-15", 1900, 0, 15, 6, 2023},
               {"1-2-3", 1900, 0, 3, 2, 1901},      {"0-1-5", 1900, 0, 5, 1, 2000},
               {"31-4-2023", 1900, 1, 0, 0, 0},     {"15/6/2023", 1900, 1, 0, 0, 0},
               {"1-2-3", 1980, 1, 0, 0, 0},         {"99999999999-1-1", 1900, 1, 0, 0, 0}};
  for (auto& c : reads) {
    FTime t;
    memset(&t, 0xAA, sizeof t);
    EXPECT_EQ(KYWaitConvDate(c.text, &t, c.earliest), c.result) << c.text;
    EXPECT_EQ(t.day, c.day) << c.text;
    EXPECT_EQ(t.month, c.month) << c.text;
    EXPECT_EQ(t.year, c.year) << c.text;
    EXPECT_EQ(t.minute, 0xAA) << c.text;  // only the date part is written
  }
}

TEST(QfmFormat, TimesAndDurations) {
  struct {
    const char* text;
    int result;
    int hour, minute, second;
  } times[] = {{"23:59:59", 0, 23, 59, 59}, {"12:60:60", 0, 12, 60, 60}, {"24:00:00", 1, 0, 0, 0},
               {"12:30", 1, 0, 0, 0},       {"-1:00:00", 1, 0, 0, 0}};
  for (auto& c : times) {
    ASTime t;
    memset(&t, 0xAA, sizeof t);
    EXPECT_EQ(KYWaitConvTime(c.text, &t), c.result) << c.text;
    EXPECT_EQ(t.hour, c.hour) << c.text;
    EXPECT_EQ(t.minute, c.minute) << c.text;
    EXPECT_EQ(t.second, c.second) << c.text;
    EXPECT_EQ(t.hundredths, 0) << c.text;
  }
  struct {
    u32 seconds;
    const char* text;
  } durations[] = {{0, "00:00"}, {59, "00:59"}, {3600, "01:00:00"}, {3725, "01:02:05"},
                   {1000 * 3600, "1000:00:00"}};
  for (auto& c : durations) {
    char text[32];
    EXPECT_EQ(KYSecFormat(text, sizeof text, c.seconds), int(strlen(c.text)));
    EXPECT_STREQ(text, c.text);
  }
  FTime t{5, 3, 2024, 7, 9, 0, 0};
  char text[32];
  EXPECT_EQ(KYFormatLocaleTime(text, sizeof text, &t), 16);
  EXPECT_STREQ(text, "05-03-2024 09:07");
  KYDateTimeOrder(text);
  EXPECT_STREQ(text, "2024-03-05 09:07");
  char order[4] = "xyz";
  EXPECT_EQ(GetLocaleInfoCover(0, order, 0), 0);
  EXPECT_STREQ(order, "1yz");
}

}  // namespace
