// KtlOpen / KtlClose, the settings read at open, the timer and user passes,
// the extended broadcast settings and the submit path of the API.
#include <dirent.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "core_test_env.hpp"
#include "ktl/hlp/k3hlp_art.hpp"

namespace core_open_test {

int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') ++n;
    closedir(d);
  }
  return n;
}

class OpenTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    std::memset(static_cast<void*>(&glop_), 0, sizeof(glop_));
    for (u16& slot : glop_.Protocols) slot = KTL_PROT_SLOT_NEVER;
    glop_.NameTable = names_;
    glop_.NameCount = 8;
  }
  void TearDown() override {
    KtlClose();
    KtlStackSetLevel2(KtlDefaultStack(), nullptr);
    KtlStackSetManualTicks(KtlDefaultStack(), false);
    KtlStackSetOpenFault(KtlDefaultStack(), KTL_FAULT_NONE);
    CoreTest::TearDown();
  }
  GlopMain glop_;
  u8 names_[8 * KTL_NAME_ENTRY_LEN] = {};
};

TEST_F(OpenTest, OpenAndCloseAHundredTimesLeaveNoThreads) {
  int before = ThreadCount();
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK) << i;
    KtlStack* s = KtlDefaultStack();
    ASSERT_TRUE(s->open);
    EXPECT_EQ(s->runService.load(), 1);
    EXPECT_EQ(s->runTimer.load(), 1);
    EXPECT_EQ(s->runUser.load(), 1);
    EXPECT_EQ(glop_.KtlVersion, KTL_VERSION);
    EXPECT_EQ(KtlOpen(&glop_), KTL_OPEN_ALREADY);
    KtlClose();
    EXPECT_FALSE(s->open);
    // The stack's threads have finished their work when the close returns;
    // the system may take a moment more to remove them.
    EXPECT_TRUE(CoreWaitFor([&] { return ThreadCount() == before; })) << i;
  }
  EXPECT_EQ(glop_.BcTable, nullptr);
  EXPECT_EQ(glop_.BcWorkBuffer, nullptr);
}

TEST_F(OpenTest, OpenReportsFailureAndLeavesNothingOpen) {
  int before = ThreadCount();
  struct Case {
    u32 fault;
    u16 want;
  } cases[] = {
      {KTL_FAULT_JOB_QUEUE, KTL_OPEN_NO_MEMORY},    {KTL_FAULT_BC_TABLE, KTL_OPEN_NO_MEMORY},
      {KTL_FAULT_ROUTE_TABLE, KTL_OPEN_NO_MEMORY},  {KTL_FAULT_SERVICE_THREAD, KTL_OPEN_NO_THREAD},
      {KTL_FAULT_TIMER_THREAD, KTL_OPEN_NO_THREAD}, {KTL_FAULT_USER_THREAD, KTL_OPEN_NO_THREAD}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.fault);
    KtlStackSetOpenFault(KtlDefaultStack(), c.fault);
    EXPECT_EQ(KtlOpen(&glop_), c.want);
    EXPECT_FALSE(KtlDefaultStack()->open);
    EXPECT_TRUE(CoreWaitFor([&] { return ThreadCount() == before; }));
    DCB dcb{};
    dcb.DCbCmd = DCB_CMD_SEND;
    EXPECT_EQ(KtlSubmit(&dcb), KTLRC_INVALID_COMMAND) << "nothing to submit to";
  }
  KtlStackSetOpenFault(KtlDefaultStack(), KTL_FAULT_NONE);
  EXPECT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
  EXPECT_EQ(KtlOpen(nullptr), KTL_OPEN_NO_PARAMS);
}

struct SettingsCase {
  const char* name;
  const char* ini;
  u16 bytesTickSlow, minT, maxT, times;
};

class OpenSettingsTest : public OpenTest, public ::testing::WithParamInterface<SettingsCase> {
 protected:
  std::string Ini() const override { return std::string("[KTL]\nKTLLOGKB=0\n") + GetParam().ini; }
};

TEST_P(OpenSettingsTest, ClampsAtOpen) {
  ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
  const SettingsCase& c = GetParam();
  EXPECT_EQ(KtlDefaultStack()->bytesTickSlow, c.bytesTickSlow);
  EXPECT_EQ(glop_.MINTIMEOUT, c.minT);
  EXPECT_EQ(glop_.MAXTIMEOUT, c.maxT);
  EXPECT_EQ(glop_.K2MaMoreSendTimeOutTimes, c.times);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, OpenSettingsTest,
    ::testing::Values(SettingsCase{"Defaults", "", 1820, 0, 0, 10},
                      SettingsCase{"KBSlowRaisedTo5", "KBSlow=1\n", 284, 0, 0, 10},
                      SettingsCase{"KBSlowLoweredTo1000", "KBSlow=2000\n", 56888, 0, 0, 10},
                      SettingsCase{"MaxTimeOutRaisedTo10", "MAXTIMEOUT=5\n", 1820, 0, 10, 10},
                      SettingsCase{"MaxTimeOutRaisedToMin", "MINTIMEOUT=30\nMAXTIMEOUT=20\n", 1820,
                                   30, 30, 10},
                      SettingsCase{"MinTimeOutLowered", "MINTIMEOUT=200\n", 1820, 180, 0, 10},
                      SettingsCase{"TimeOutTimesLowered", "TimeOutTimes=99\n", 1820, 0, 0, 50}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(OpenTest, DefaultsWrittenAtOpen) {
  glop_.UserTimerReload = 0;
  ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
  EXPECT_EQ(glop_.UserTimerReload, 0xFFFF);
  EXPECT_EQ(glop_.UserTimerCountdown, 0xFFFF);
  EXPECT_EQ(glop_.BcCapacity, 500u);
  EXPECT_NE(glop_.BcTable, nullptr);
  EXPECT_EQ(glop_.AddNameInterval, 3);
  EXPECT_EQ(glop_.K2MaCallRetry, 10);
  EXPECT_EQ(glop_.K2MaCallTimo, 54);
  EXPECT_EQ(glop_.K2MaNakCount, 30);
  EXPECT_EQ(glop_.ResendBC, 1);
  EXPECT_EQ(KtlDefaultStack()->routeSize, KTL_ROUTE_TABLE_SIZE);
  EXPECT_EQ(KtlDefaultStack()->spdUpSafeLine, 1);
  EXPECT_EQ(KtlDefaultStack()->maxTestPacketSize, 5146);
  EXPECT_EQ(K3HlpGetGlobals()->glopMain, &glop_);
  ASSERT_NE(K3HlpGetTransport()->submit, nullptr);
}

// ---------------------------------------------------------------------------
// Ticks

struct Calls {
  std::atomic<int> user{0}, lineSpeed{0}, qns{0}, ports{0}, commands{0};
  std::vector<DCB> seen;
  u8 busyDuringCommand = 0;
};
Calls* g_calls = nullptr;

void UserCb() {
  ++g_calls->user;
}

class TickTest : public OpenTest {
 protected:
  void SetUp() override {
    OpenTest::SetUp();
    g_calls = &calls_;
    KtlLevel2Ops ops{};
    ops.adjustLineSpeed = [](KtlStack*) { ++g_calls->lineSpeed; };
    ops.qnsMinute = [](KtlStack*) { ++g_calls->qns; };
    ops.timerPorts = [](KtlStack*) { ++g_calls->ports; };
    ops.command = [](KtlStack* s, DCB* d) {
      ++g_calls->commands;
      g_calls->busyDuringCommand = s->glop->L2Busy;
      g_calls->seen.push_back(*d);
      d->DCbRetCode = KTLRC_OK;
    };
    KtlStackSetLevel2(KtlDefaultStack(), &ops);
    KtlStackSetManualTicks(KtlDefaultStack(), true);
  }
  Calls calls_;
};

TEST_F(TickTest, UserTimerCountsDownInTicks) {
  glop_.UserTimer = UserCb;
  glop_.UserTimerReload = 3;
  ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
  KtlStackTick(KtlDefaultStack(), 2);
  EXPECT_EQ(calls_.user, 0);
  KtlStackTick(KtlDefaultStack(), 1);
  EXPECT_EQ(calls_.user, 1);
  KtlStackTick(KtlDefaultStack(), 3);
  EXPECT_EQ(calls_.user, 2);
  // While a post callback runs the user callback is skipped, not queued.
  glop_.PostDepth = 1;
  KtlStackTick(KtlDefaultStack(), 3);
  EXPECT_EQ(calls_.user, 2);
  glop_.PostDepth = 0;
}

TEST_F(TickTest, UserTimerReloadZeroIsOff) {
  glop_.UserTimer = UserCb;
  ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
  KtlStackTick(KtlDefaultStack(), 100);
  EXPECT_EQ(calls_.user, 0);
}

TEST_F(TickTest, SecondsAndMinutes) {
  glop_.SecondTickDown = 2;
  ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
  KtlStackTick(KtlDefaultStack(), 18);
  EXPECT_EQ(glop_.SecondTickDown, 1);
  EXPECT_EQ(calls_.ports, 18);
  KtlStackTick(KtlDefaultStack(), 18 * 58);  // 59 transport seconds in all
  EXPECT_EQ(calls_.lineSpeed, 0);
  EXPECT_EQ(calls_.qns, 0);
  KtlStackTick(KtlDefaultStack(), 18);
  EXPECT_EQ(calls_.lineSpeed, 1);
  EXPECT_EQ(calls_.qns, 1);
  EXPECT_EQ(glop_.SecondTickDown, 0);
  // A pass that overlaps a running one does nothing.
  glop_.TimerGuard = 1;
  KtlStackTick(KtlDefaultStack(), 5);
  EXPECT_EQ(calls_.ports, 18 * 60);
  glop_.TimerGuard = 0;
}

TEST_F(TickTest, PostDurationCountsOnlyWhileAPostRuns) {
  ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
  KtlStackTick(KtlDefaultStack(), 4);
  EXPECT_EQ(glop_.PostDuration, 0x8000);
  glop_.PostDuration = 0;
  KtlStackTick(KtlDefaultStack(), 4);
  EXPECT_EQ(glop_.PostDuration, 4);
}

TEST_F(TickTest, ProcedureTimerKernelPostsTheBlockWithLevel2Owned) {
  ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
  static u8 busyInPost;
  DCB d{};
  d.DCbPostRoutine = [](DCB*) { busyInPost = KtlDefaultStack()->glop->L2Busy; };
  u8 buf[4];
  d.DCbBuffer = buf;
  d.DCbBufLen = 4;
  K2TimerKernel(&d, 2);
  EXPECT_EQ(busyInPost, 1);
  EXPECT_EQ(d.DCbBuffer, nullptr);
  EXPECT_EQ(DcbGetU16(&d, DCB_POS_PROC_TIMER), 0xFFFF);
  EXPECT_EQ(glop_.L2Busy, 0);
}

// ---------------------------------------------------------------------------
// Submit

TEST_F(TickTest, SubmitRefusesUnknownCommandsWithoutPosting) {
  ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
  static int posts = 0;
  for (u8 cmd : {u8{0x42}, DCB_CMD_STREAM_ALLOC, DCB_CMD_STREAM_SEND}) {
    DCB d{};
    d.DCbCmd = cmd;
    d.DCbPostRoutine = [](DCB*) { ++posts; };
    EXPECT_EQ(KtlSubmit(&d), KTLRC_INVALID_COMMAND);
  }
  EXPECT_EQ(posts, 0);
  EXPECT_EQ(calls_.commands, 0);
}

TEST_F(TickTest, SubmitHandsKnownCommandsToLevel2WithLevel2Owned) {
  ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
  DCB d{};
  d.DCbCmd = DCB_CMD_HANGUP;
  d.DCbLink = &d;
  DcbSetU8(&d, DCB_POS_SEND_STATUS, 9);
  EXPECT_EQ(KtlSubmit(&d), KTLRC_OK);
  ASSERT_EQ(calls_.commands, 1);
  EXPECT_EQ(calls_.busyDuringCommand, 1);
  EXPECT_EQ(calls_.seen[0].DCbLink, nullptr) << "link cleared at submit";
  EXPECT_EQ(DcbGetU8(&calls_.seen[0], DCB_POS_SEND_STATUS), 0);
  EXPECT_EQ(calls_.seen[0].DCbRetCode, KTLRC_PENDING);
  EXPECT_EQ(glop_.L2Busy, 0);
}

TEST_F(TickTest, SubmitStopsWhenLevel2IsBusyWithoutItsLock) {
  ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
  glop_.L2Busy = 1;
  DCB d{};
  d.DCbCmd = DCB_CMD_HANGUP;
  d.DCbRetCode = KTLRC_OK;  // a stale success must not come back
  EXPECT_EQ(KtlSubmit(&d), KTLRC_INVALID_COMMAND);
  EXPECT_EQ(calls_.commands, 0);
  // Taking level 2 back after a post bracket fails the same way.
  glop_.L2Busy = 0;
  ASSERT_EQ(K2TakeBothSemKTL2(17), 1);
  K2RpcStartPost();
  glop_.L2Busy = 1;
  EXPECT_EQ(K2RpcEndPost(), 0);
  EXPECT_EQ(glop_.PostDepth, 0);
  glop_.L2Busy = 0;
}

TEST_F(TickTest, CommandHelpersFillTheirFields) {
  ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
  DCB d{};
  KtlAddName(&d, "ABC", 0, 0);
  std::string want = "ABC" + std::string(29, ' ');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(calls_.seen.back().DCbLocalName.KtlNameBytes), 32),
            want);
  EXPECT_EQ(calls_.seen.back().DCbCmd, DCB_CMD_ADD_NAME);
  EXPECT_EQ(calls_.seen.back().DCbBufLen, 0);
  KtlAddGroupName(&d, "ABC", 0x20, 0);
  EXPECT_EQ(calls_.seen.back().DCbLocalName.KtlNameBytes[0], 0x20);
  EXPECT_EQ(calls_.seen.back().DCbLocalName.KtlNameBytes[1], 'A');
  EXPECT_EQ(calls_.seen.back().DCbBufLen, 1);
  // A 64-character host name stays inside the name field.
  std::string host(64, 'h');
  KtlCall(&d, host.c_str(), 0);
  EXPECT_EQ(calls_.seen.back().DCbUnused[0], 0);
  EXPECT_EQ(calls_.seen.back().DCbRemoteName.KtlNameBytes[31], 'h');
  KtlCall(&d, "10.0.0.7", 0);
  EXPECT_EQ(calls_.seen.back().DCbRemoteName.KtlNameBytes[0], KTL_NAME_IPV4);
  EXPECT_EQ(calls_.seen.back().DCbCmd, DCB_CMD_CALL);
  u8 buf[8];
  d.DCbBufLen = 500;
  DcbSetU16(&d, 10, 77);
  KtlReceive(&d, buf, sizeof(buf), 0);
  EXPECT_EQ(DcbGetU16(&calls_.seen.back(), 10), 0);
  EXPECT_EQ(calls_.seen.back().DCbBufLen, sizeof(buf));
}

TEST_F(TickTest, PriorityNamePrefersTextThenIpv4ThenStation) {
  ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
  KtlName n{};
  EXPECT_EQ(K2GetPriorityKtlName(&n), 0);
  u8* e0 = names_;
  u8* e1 = names_ + KTL_NAME_ENTRY_LEN;
  u8* e2 = names_ + 2 * KTL_NAME_ENTRY_LEN;
  e0[0] = 1;
  e0[1] = KTL_NAME_STATION;
  EXPECT_EQ(K2GetPriorityKtlName(&n), 1);
  EXPECT_EQ(n.KtlNameBytes[0], KTL_NAME_STATION);
  e1[0] = 1;
  e1[1] = KTL_NAME_IPV4;
  K2GetPriorityKtlName(&n);
  EXPECT_EQ(n.KtlNameBytes[0], KTL_NAME_IPV4);
  e2[0] = 1;
  std::memset(e2 + 1, 'N', 32);
  K2GetPriorityKtlName(&n);
  EXPECT_EQ(n.KtlNameBytes[0], 'N');
}

TEST_F(TickTest, PostUserTcpBuildsTheEventRecord) {
  static KtlPostUserEvent got;
  glop_.PostUser = [](void* r) { got = *static_cast<KtlPostUserEvent*>(r); };
  ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
  const u8 addr[6] = {10, 0, 0, 1, 0x50, 0x00};
  int ctx;
  KtlPostUserTCP(2, addr, &ctx);
  EXPECT_EQ(got.Command, 2);
  EXPECT_EQ(got.Address, 0x0100000Au);
  EXPECT_EQ(got.Port, 0x0050);
  EXPECT_EQ(got.Context, &ctx);
}

// ---------------------------------------------------------------------------
// Extended broadcast settings

class ExTest : public OpenTest {
 protected:
  std::string Ini() const override { return "[KTL]\nKTLLOGKB=0\nMINTIMEOUT=20\n" + extra_; }
  std::string extra_;
};

TEST_F(ExTest, DefaultsFollowTheMinimumTimeOut) {
  ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
  const KtlEx& e = glop_.ExBlock.Ex;
  EXPECT_EQ(e.BCastTimeOut, 60);
  EXPECT_EQ(e.BCastWait, 60);
  EXPECT_EQ(e.BCastIntervalWait, 60);
  EXPECT_EQ(e.BCastIntervalDirect, 60);
  EXPECT_EQ(e.BCastPeriod, 180);
  EXPECT_EQ(e.AckRecv.TimeOut, 60);
  EXPECT_EQ(e.NakSend.TimeOut, 60);
  EXPECT_EQ(e.AckSend.CountB4, 4);
  EXPECT_EQ(e.BCastStartCount, 10);
  EXPECT_EQ(e.BCastMode, 1);
  EXPECT_EQ(glop_.ExBlock.AckNakTable, nullptr);
}

TEST_F(ExTest, TimeOutKeyFillsBothFieldsAndExOnAllocatesTables) {
  extra_ = "BCastTimeOut=40\nBCastEx=1\n";
  WriteIni(Ini());
  ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
  EXPECT_EQ(glop_.ExBlock.Ex.BCastTimeOut, 40);
  EXPECT_EQ(glop_.ExBlock.Ex.BCastWait, 40);
  EXPECT_NE(glop_.ExBlock.AckNakTable, nullptr);
  EXPECT_NE(glop_.ExBlock.KtlAdrTable, nullptr);
  KtlEx copy{};
  KtlExBlock tagged{};
  tagged.Ex.Head[0] = 'P';
  EXPECT_EQ(KtlExGet(&copy, &tagged), 1);
  EXPECT_EQ(copy.BCastTimeOut, 40);
  EXPECT_EQ(tagged.AckNakTable, glop_.ExBlock.AckNakTable);
  KtlExBlock untagged{};
  EXPECT_EQ(KtlExGet(&copy, &untagged), 0);
  KtlEx set{};
  set.BCastEx = 1;
  set.BCastDirect = 1;
  set.BCastRetry = 99;
  EXPECT_EQ(KtlExSet(&set), 1);
  EXPECT_EQ(glop_.ExBlock.Ex.BCastDirect, 1);
  EXPECT_EQ(glop_.ExBlock.Ex.BCastRetry, 10) << "KtlExSet changes only BCastEx and BCastDirect";
  EXPECT_EQ(KtlExDumpAckNak(&glop_.ExBlock.Ex), 1);
  EXPECT_EQ(KtlExDumpAckNak(nullptr), 0);
  int ref;
  EXPECT_EQ(KtlExCall(&ref, 1), 1);
  EXPECT_EQ(KtlExCall(&ref, 0), 0);
}

}  // namespace core_open_test
