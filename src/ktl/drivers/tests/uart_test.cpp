// Serial driver: null-modem handshake over a pty pair, modem answers, device
// names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "../../../../tests/child_process.hpp"
#include "ktl/drivers/ktl_serial.hpp"
#include "ktl/drivers/tests/drv_harness.hpp"
#include "platform/paths.hpp"

using namespace drvtest;

namespace {

std::mutex gSeenMutex;
std::vector<std::string> gSeen;  // modem strings reported to the connection

void Exchange(Stack& a, Stack& b, Net& caller, Net& answerer);

class Uart : public ::testing::Test {
 protected:
  void SetUp() override {
    KtlRegisterStandardDrivers();
    ASSERT_EQ(a.OpenProt(KTL_PROT_UART), 0);
    ASSERT_EQ(b.OpenProt(KTL_PROT_UART), 0);
  }
  void TearDown() override {
    KtlSerialSetBackend(nullptr);
    KtlSerialMemReset();
  }
  static void Configure(Net& n, const char* port, u8 nullModem) {
    KtlUartConfig& c = n.Part()->uart;
    std::snprintf(c.portName, sizeof c.portName, "%s", port);
    c.packetSize = 1024;
    c.nullModem = nullModem;
    c.dataRate = 50000;
  }
  // Connects the two nets as null modems on their ports and checks a packet
  // each way.
  void ConnectNullModem(Net& caller, const char* callerPort, Net& answerer,
                        const char* answererPort) {
    Configure(caller, callerPort, 1);
    Configure(answerer, answererPort, 1);
    answerer.Listen();
    caller.Call();
    Exchange(a, b, caller, answerer);
  }
  // Sets the net up to dial "5551234" through an in-memory modem that
  // answers the dial with BUSY; the modem's path.
  static std::string DialBusyModem(Net& caller) {
    KtlSerialSetBackend(KtlSerialMemoryApi());
    std::string path = platform::SystemPath("/dev/modem0");
    KtlSerialMemAddModem(path, {{"ATD", "BUSY"}});
    Configure(caller, "modem0", 0);
    KtlUartConfig& c = caller.Part()->uart;
    std::snprintf(c.dial, sizeof c.dial, "atd?d");
    std::snprintf(c.phone, sizeof c.phone, "5551234");
    std::snprintf(c.hangup, sizeof c.hangup, "ATH0");
    return path;
  }
  static void AddMemoryPair() {
    KtlSerialMemAddPair(platform::SystemPath("/dev/mem0"), platform::SystemPath("/dev/mem1"));
  }
  TestRoot root;
  Stack a, b;
};

void Exchange(Stack& a, Stack& b, Net& caller, Net& answerer) {
  ASSERT_TRUE(caller.WaitStatus(K0ST_SESSION, 10000))
      << "caller " << int(caller.Cb()->K0CbStatus) << " err " << caller.Cb()->K0CbHdErr;
  ASSERT_TRUE(answerer.WaitStatus(K0ST_SESSION, 10000));
  const u8 zero[6] = {0};
  ASSERT_TRUE(caller.Send(DataPacket(zero, caller.Cb()->K0CbOwnStation, "over the line")));
  ASSERT_TRUE(WaitFor([&] { return a.Caught().Count() + b.Caught().Count() == 1; }));
  Stack& got = answerer.Cb()->K0CbStack == a.Get() ? a : b;
  EXPECT_EQ(Body(got.Caught().Pop()), "over the line");
  ASSERT_TRUE(answerer.Send(DataPacket(zero, answerer.Cb()->K0CbOwnStation, "and back")));
  Stack& back = &got == &a ? b : a;
  ASSERT_TRUE(WaitFor([&] { return back.Caught().Count() == 1; }));
  EXPECT_EQ(Body(back.Caught().Pop()), "and back");
}

TEST_F(Uart, NullModemOverSocatPtyPair) {
  if (system("command -v socat >/dev/null 2>&1") != 0) GTEST_SKIP() << "socat not installed";
  std::string dev = platform::SystemPath("/dev");
  mkdir(dev.c_str(), 0700);
  std::string l0 = dev + "/ttyZ0", l1 = dev + "/ttyZ1";
  testpeers::ChildProcess socat({"socat", "pty,raw,echo=0,link=" + l0, "pty,raw,echo=0,link=" + l1},
                                testpeers::ChildOptions().KeepOutput());
  ASSERT_GT(socat.pid(), 0);
  bool ready =
      WaitFor([&] { return access(l0.c_str(), F_OK) == 0 && access(l1.c_str(), F_OK) == 0; });
  if (ready) {
    Net caller(a, KTL_PROT_UART), answerer(b, KTL_PROT_UART);
    ConnectNullModem(caller, "ttyZ0", answerer, "ttyZ1");
  }
  socat.Terminate();
  unlink(l0.c_str());
  unlink(l1.c_str());
  rmdir(dev.c_str());
  ASSERT_TRUE(ready) << "socat did not create the pty pair";
}

TEST_F(Uart, NullModemOverMemoryPair) {
  KtlSerialSetBackend(KtlSerialMemoryApi());
  AddMemoryPair();
  Net caller(a, KTL_PROT_UART), answerer(b, KTL_PROT_UART);
  ConnectNullModem(caller, "mem0", answerer, "mem1");
}

TEST_F(Uart, ModemAnsweringBusyFailsTheCallWith1310) {
  Net caller(a, KTL_PROT_UART);
  std::string path = DialBusyModem(caller);
  KtlUartConfig& c = caller.Part()->uart;
  std::snprintf(c.setup1, sizeof c.setup1, "ATZ");
  c.modemString = [](K0Cb*, u8 written, const char* text) {
    std::lock_guard<std::mutex> lock(gSeenMutex);
    gSeen.push_back(std::string(written ? "> " : "< ") + text);
  };
  caller.Call();
  ASSERT_TRUE(caller.WaitStatus(K0ST_FAILED, 15000));
  EXPECT_EQ(caller.Cb()->K0CbHdErr, 1310);
  std::vector<std::string> commands = KtlSerialMemModemLog(path);
  ASSERT_GE(commands.size(), 2u);
  EXPECT_EQ(commands[0], "ATZ");
  EXPECT_EQ(commands[1], "ATDT5551234");  // tone dialling, "?D" replaced
  std::lock_guard<std::mutex> lock(gSeenMutex);
  EXPECT_NE(std::find(gSeen.begin(), gSeen.end(), "< BUSY"), gSeen.end());
}

// The in-memory ports, whose reads or writes fail from a given moment on.
std::atomic<int> gBroken{0};  // 0 working, 1 reads fail, 2 writes fail

const KtlSerialApi* BreakableApi() {
  static const KtlSerialApi api = [] {
    KtlSerialApi a = *KtlSerialMemoryApi();
    a.waitReadable = [](int fd, int ms) {
      if (gBroken.load() == 1) {
        errno = EIO;
        return -1;
      }
      return KtlSerialMemoryApi()->waitReadable(fd, ms);
    };
    a.write = [](int fd, const void* data, size_t n) -> ssize_t {
      if (gBroken.load() == 2) {
        errno = EIO;
        return -1;
      }
      return KtlSerialMemoryApi()->write(fd, data, n);
    };
    return a;
  }();
  return &api;
}

// An owner that hangs the net up from the lost-line report itself, on the
// driver thread that saw the line go: the hang-up must not wait for that
// thread, and the thread must not touch the net's driver state afterwards.
TEST_F(Uart, HangUpFromTheLostLineReportCompletes) {
  for (int broken : {1, 2}) {
    SCOPED_TRACE(broken == 1 ? "reads fail" : "writes fail");
    gBroken = 0;
    KtlSerialMemReset();
    KtlSerialSetBackend(BreakableApi());
    AddMemoryPair();
    Net caller(a, KTL_PROT_UART), answerer(b, KTL_PROT_UART);
    ConnectNullModem(caller, "mem0", answerer, "mem1");
    caller.Cb()->K0CbNoMoreSessionPost = [](K0Cb* n) { KtlNetHangUp(n); };
    gBroken = broken;
    if (broken == 2) {
      // A packet to send finds the line gone.
      const u8 zero[6] = {0};
      caller.Send(DataPacket(zero, caller.Cb()->K0CbOwnStation, "lost"));
    }
    EXPECT_TRUE(caller.WaitStatus(K0ST_CLOSED, 60000))
        << "status " << int(caller.Cb()->K0CbStatus) << " error " << caller.Cb()->K0CbHdErr
        << "/" << caller.Cb()->K0CbHdErrSend;
    gBroken = 0;
  }
}

// An owner that hangs the line up from the report of a failed call, which
// comes from the send thread: the hang-up completes, and it still hangs the
// modem up.
TEST_F(Uart, HangUpFromTheFailedCallReportCompletes) {
  Net caller(a, KTL_PROT_UART);
  std::string path = DialBusyModem(caller);
  caller.Cb()->K0CbListenPost = [](K0Cb* n) {
    if (n->K0CbStatus == K0ST_FAILED) KtlNetHangUp(n);
  };
  caller.Call();
  EXPECT_TRUE(caller.WaitStatus(K0ST_CLOSED, 60000))
      << "status " << int(caller.Cb()->K0CbStatus) << " error " << caller.Cb()->K0CbHdErr;
  std::vector<std::string> commands = KtlSerialMemModemLog(path);
  EXPECT_NE(std::find(commands.begin(), commands.end(), "ATH0"), commands.end());
}

TEST(UartNames, OnlyPlainNamesUnderDevAreAccepted) {
  struct Case {
    const char* name;
    bool ok;
  } cases[] = {{"ttyS0", true}, {"ttyUSB0", true}, {"cu.modem", true},
               {"", false},     {"../etc", false}, {"..", false},
               {"a/b", false},  {"tty S0", false}, {"ttyS0ttyS0", false}};
  for (const Case& c : cases) EXPECT_EQ(KtlSerialNameValid(c.name), c.ok) << c.name;
}

TEST_F(Uart, UnsafeDeviceNameFailsTheOpen) {
  KtlSerialSetBackend(KtlSerialMemoryApi());
  // A device that exists under the hostile name must still not be opened.
  KtlSerialMemAddPair(platform::SystemPath("/dev/../x"), platform::SystemPath("/dev/y"));
  Net caller(a, KTL_PROT_UART);
  Configure(caller, "../x", 1);
  caller.Call();
  ASSERT_TRUE(caller.WaitStatus(K0ST_FAILED));
  EXPECT_EQ(caller.Cb()->K0CbHdErr, 1301);
}

TEST(UartRates, RoundedDownToOfferedSpeeds) {
  EXPECT_EQ(KtlSerialRoundRate(50000), 38400u);
  EXPECT_EQ(KtlSerialRoundRate(115200), 115200u);
  EXPECT_EQ(KtlSerialRoundRate(2399), 1200u);
  EXPECT_EQ(KtlSerialRoundRate(1000000), 115200u);
}

}  // namespace
