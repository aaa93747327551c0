#include "ktl/hlp/k3hlp_thread.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "k3hlp_test_env.hpp"

namespace {

using ThreadTest = HlpTest;

TEST(K3HlpDates, DayNumbersOfKnownDates) {
  struct Case {
    u16 year;
    u8 month, day;
    u32 num;
    u16 weekday;  // 0 = Monday
  };
  const Case cases[] = {
      {1970, 1, 1, 719528, 3},   {2000, 1, 1, 730485, 5},  {2000, 2, 29, 730544, 1},
      {2000, 3, 1, 730545, 2},   {1900, 2, 28, 694019, 2}, {1900, 3, 1, 694020, 3},
      {2024, 12, 31, 739616, 1}, {2100, 3, 1, 767069, 0},
  };
  for (const Case& c : cases) {
    K3HLPDATE d{c.day, c.month, c.year};
    EXPECT_EQ(K3HlpDateToNum(&d), c.num) << c.year << "-" << int(c.month) << "-" << int(c.day);
    u32 y;
    u16 m, dom, wd;
    EXPECT_EQ(DateFromNum(c.num, &y, &m, &dom, &wd), c.month);
    EXPECT_EQ(y, c.year);
    EXPECT_EQ(dom, c.day);
    EXPECT_EQ(wd, c.weekday) << c.num;
  }
}

TEST(K3HlpDates, DayNumbersRoundTripOverFourCenturies) {
  K3HLPDATE prev{};
  K3HlpNumToDate(693595, &prev);  // 31 December 1899
  for (u32 n = 693596; n < 693596 + 146097 + 400; ++n) {
    K3HLPDATE d{};
    K3HlpNumToDate(n, &d);
    ASSERT_EQ(K3HlpDateToNum(&d), n) << d.year << "-" << int(d.month) << "-" << int(d.day);
    // Consecutive numbers are consecutive calendar days.
    bool next = (d.day == prev.day + 1 && d.month == prev.month && d.year == prev.year) ||
                (d.day == 1 && d.month == prev.month + 1 && d.year == prev.year) ||
                (d.day == 1 && d.month == 1 && prev.month == 12 && d.year == prev.year + 1);
    ASSERT_TRUE(next) << n;
    prev = d;
  }
}

TEST(K3HlpDates, FillDateAndTimeWriteFixedFieldsOnly) {
  char text[16];
  std::memset(text, '#', sizeof(text));
  K3HlpFillDate(text);
  EXPECT_EQ(text[8], '#');
  K3HLPDATE d{};
  K3HlpGetDate(&d);
  char want[16];
  std::snprintf(want, sizeof(want), "%04i%02i%02i", d.year, d.month, d.day);
  EXPECT_EQ(std::string(text, 8), want);  // (fails only across midnight)

  std::memset(text, '#', sizeof(text));
  K3HlpFillTime(text);
  EXPECT_EQ(text[2], ':');
  EXPECT_EQ(text[5], '#');
  K3HLPTIME t{};
  K3HlpGetTime(&t);
  EXPECT_EQ(t.hundredths, 0);
  EXPECT_LT(t.hour, 24);
  EXPECT_GE(d.year, 1980);
}

TEST(K3HlpAdler32, MatchesZlib) {
  std::vector<u8> big(20000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<u8>(i * 7 + 3);
  std::vector<u8> ones(12000, 0xFF);
  struct Case {
    u32 start;
    const u8* data;
    u16 length;
  };
  const u8 abc[] = {'a', 'b', 'c'};
  const Case cases[] = {
      {1, abc, 3},
      {1, big.data(), 0},
      {1, big.data(), 1},
      {1, big.data(), 5552},
      {1, big.data(), 5553},
      {1, big.data(), 20000},
      {1, ones.data(), 12000},
      {0xFFFFFFFFu, abc, 3},
      {0xFFFFFFFFu, big.data(), 1},
      {0xFFFFFFFFu, ones.data(), 12000},
      {0x12345678u, big.data(), 777},
  };
  EXPECT_EQ(K3HlpAdler32(1, abc, 3), 0x024D0127u);
  for (const Case& c : cases) {
    EXPECT_EQ(K3HlpAdler32(c.start, c.data, c.length), adler32(c.start, c.data, c.length))
        << "start=" << c.start << " len=" << c.length;
  }
  EXPECT_EQ(K3HlpAdler32(12345, nullptr, 10), 1u);
}

TEST(K3HlpText, HexConversions) {
  u8 bytes[4] = {0x55, 0x55, 0x55, 0x55};
  EXPECT_EQ(AToHex(bytes, "0aFf", 4), bytes);
  EXPECT_EQ(bytes[0], 0x0A);
  EXPECT_EQ(bytes[1], 0xFF);
  EXPECT_EQ(bytes[2], 0x55);
  EXPECT_EQ(AToHex(bytes, "0g", 2), nullptr);

  char text[8];
  std::memset(text, '#', sizeof(text));
  const u8 in[] = {0x01, 0xAB};
  HexToA(text, in, 2);
  EXPECT_STREQ(text, "01AB");
  K3HlpIpxMakeAsciiAdr(in, text, 0);
  EXPECT_STREQ(text, "");
}

TEST(K3HlpText, NormaliseAndPatch) {
  struct Case {
    const char* in;
    const char* norm;
  };
  const Case cases[] = {{"  ab c\t ", "ab c"}, {"\t\t", ""}, {"x", "x"}, {"", ""}};
  for (const Case& c : cases) {
    char buf[32];
    std::strcpy(buf, c.in);
    EXPECT_STREQ(K3HlpStrNorm(buf), c.norm);
  }
  char field[8] = {'a', 'b', 0, 'X', 'X', 'X', 'X', 'X'};
  K3HlpStrPatch(field, 5);
  EXPECT_EQ(std::string(field, 6), "ab   X");
}

TEST(K3HlpText, NameTables) {
  EXPECT_STREQ(K3HlpProtocolStr(9), "TCPIP");
  EXPECT_STREQ(K3HlpProtocolStr(13), "TCPV6");
  EXPECT_STREQ(K3HlpProtocolStr(0), "ILLEGAL PROTOCOL");
  EXPECT_STREQ(K3HlpProtocolStr(14), "ILLEGAL PROTOCOL");
  EXPECT_STREQ(K3HlpSnmStr(16), "CALL DEV GROUP");
  EXPECT_STREQ(K3HlpSnmStr(17), " * SnmCmd Unknown *");
  EXPECT_STREQ(K3HlpSnmStr(23), "MODEMINFO");
  EXPECT_STREQ(K3HlpRcvCmdStr(4), "HangUp cleaning");
  EXPECT_STREQ(K3HlpRcvCmdStr(5), "wrong mode...");
}

TEST(K3HlpMeasure, LineSpeed) {
  EXPECT_EQ(K3HlpLineSpeed(0, 0), 1u);
  EXPECT_EQ(K3HlpLineSpeed(100, 0), 1800u);
  EXPECT_EQ(K3HlpLineSpeed(1800, 10), 180u * 18);
  EXPECT_EQ(K3HlpLineSpeed(5, 10), 1u);
}

TEST_F(ThreadTest, ByteCountersWrapAndAreThreadSafe) {
  u8 c = 255;
  EXPECT_EQ(K3HlpIncThreadSafeCount(&c), 0);
  EXPECT_EQ(K3HlpDecrementThreadSafeCount(&c), 255);

  u8 shared = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) K3HlpIncThreadSafeCount(&shared);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(shared, 200);
}

std::atomic<int> g_started{0};

void DriverThread(void* arg) {
  auto* cb = static_cast<K0Cb*>(arg);
  K3HlpSleep(50);
  g_started = 1;
  K3HlpGiveUpSerialization(cb->K0CbStartSem);
}

TEST_F(ThreadTest, DriverThreadStartWaitsForHandShake) {
  K0Cb cb{};
  u16 before = K3HlpSemAllocCount();
  u32 id = K3HlpBeginK0CbThreadWithSem(DriverThread, 20480, &cb);
  EXPECT_NE(id, 0xFFFFFFFFu);
  EXPECT_EQ(g_started.load(), 1);  // returned only after the thread released the lock
  EXPECT_EQ(cb.K0CbHdErr, 0);
  EXPECT_EQ(K3HlpSemAllocCount(), before);  // the hand-shake lock is freed
}

TEST_F(ThreadTest, DriverThreadStartWithoutLocksReports321) {
  std::vector<u16> taken;
  for (u16 n; (n = K3HlpSemAlloc()) != 0;) taken.push_back(n);
  K0Cb cb{};
  EXPECT_EQ(K3HlpBeginK0CbThreadWithSem(DriverThread, 20480, &cb), 0xFFFFFFFFu);
  EXPECT_EQ(cb.K0CbHdErr, K0_ERR_NO_SEM);
  for (u16 n : taken) K3HlpSemFree(n);
}

TEST_F(ThreadTest, HighPriorityIsHarmlessWithoutPrivilege) {
  K3HlpSetHighPrty();  // a no-op for an unprivileged SCHED_OTHER thread
  int policy;
  sched_param p{};
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &p), 0);
  EXPECT_NE(policy, SCHED_FIFO);
  EXPECT_NE(policy, SCHED_RR);
}

TEST(K3HlpModules, UnsupportedModuleCallsFail) {
  EXPECT_EQ(K3HlpLoadModule("x"), nullptr);
  EXPECT_EQ(K3HlpGetProcAddr(nullptr, "f"), nullptr);
  EXPECT_EQ(K3HlpGetModName(nullptr, nullptr, 0), 1);
  char name[] = "c:\\dir\\mod";
  EXPECT_EQ(K3HlpCreateFullName(name), name);
}

}  // namespace
