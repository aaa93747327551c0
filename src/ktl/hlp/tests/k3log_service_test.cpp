#include "ktl/hlp/k3log_service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "k3hlp_test_env.hpp"
#include "ktl/hlp/k3hlp_art.hpp"

namespace k3log_service_test {

int g_level3;  // stands for the level-3 state: the service needs level 3 open

std::mutex g_mu;
std::vector<std::vector<u8>> g_sent;  // request packets seen by the transport
std::atomic<int> g_answers{1};
std::atomic<int> g_completions{0};
std::vector<u8> g_qss;

u8 FakeSubmit(DCB* dcb) {
  std::lock_guard<std::mutex> lock(g_mu);
  if (dcb->DCbCmd == DCB_CMD_CALL_REMOTE_PROC) {
    const u8* p = static_cast<const u8*>(dcb->DCbBuffer);
    u16 len = reinterpret_cast<const KtlPacketHeader*>(p)->KxPacDataLen;
    g_sent.emplace_back(p, p + 26 + len);
    DcbSetU16(dcb, DCB_POS_ANSWERS_RECEIVED, static_cast<u16>(g_answers.load()));
  } else {
    g_sent.push_back({dcb->DCbCmd});
  }
  dcb->DCbRetCode = 0;
  return 0;
}

u32 OwnIpv4() {
  return 0xC0A80105;
}  // 192.168.1.5

i32 FakeQss(void* record, u32) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto* r = static_cast<u8*>(record);
  g_qss.assign(r, r + K3LOG_QSS_REC_LEN);
  return 0;
}

class LogServiceTest : public HlpTest {
 protected:
  void SetUp() override {
    HlpTest::SetUp();
    K3HlpGetGlobals()->k3OpenState = &g_level3;
    K3HlpTransport tr{};
    tr.submit = FakeSubmit;
    tr.ownIpv4 = OwnIpv4;
    K3HlpSetTransport(&tr);
    g_sent.clear();
    g_answers = 1;
    g_completions = 0;
    path_ = root_ + "/events.log";
  }
  void TearDown() override {
    K3ReqCloseLog();
    K3SerCloseLog();
    K3HlpSetTransport(nullptr);
    K3HlpGetGlobals()->k3OpenState = nullptr;
    K3HlpGetGlobals()->pQssLogin = nullptr;
    HlpTest::TearDown();
  }
  // Waits (at most 10 s) until the log thread has brought about a condition.
  template <class Pred>
  static bool WaitFor(Pred pred) {
    for (int i = 0; i < 2000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return pred();
  }
  std::size_t Lines() {
    std::string f = ReadFile(path_);
    std::size_t n = 0;
    for (std::size_t at = 0; (at = f.find("\r\n", at)) != std::string::npos; at += 2) ++n;
    return n;
  }
  std::string path_;
};

std::string Field(const char* rec, u32 at, u32 n) {
  return std::string(rec + at, n);
}

TEST_F(LogServiceTest, RecordLayout) {
  char rec[K3LOG_REC_LEN];
  u32 seq = 41;
  char text[] = "guest joined";
  K3LogFormatRecord(rec, 0, text, "10.1.2.3", &seq, "bob");
  EXPECT_EQ(seq, 42u);
  EXPECT_EQ(Field(rec, 0, 15), std::string(15, ','));
  EXPECT_EQ(std::string(rec + 15), "192.168.1.5");  // the host's own address
  EXPECT_EQ(Field(rec, 27, 20), std::string(20, ' '));
  EXPECT_EQ(Field(rec, 47, 35), ",        41,00000,00000,GCONCALL  ,");
  EXPECT_STREQ(rec + K3LOG_REC_TEXT, "guest joined");
  EXPECT_EQ(rec[K3LOG_REC_FULLADDR - 1], 0);  // 0-filled
  EXPECT_STREQ(rec + K3LOG_REC_FULLADDR, "10.1.2.3");
  EXPECT_STREQ(rec + K3LOG_REC_USER, "bob");
  EXPECT_EQ(rec[K3LOG_REC_LEN - 1], 0);

  struct Case {
    u8 code;
    const char* text;
    std::string codeField;
    std::string textField;
  };
  const Case cases[] = {
      {12, "ABC;word", "ABC       ", "word"},
      {12, "no separator", "          ", "no separator"},
      {12, "ELEVENCHARS;x", "          ", "ELEVENCHARS;x"},
      {20, "t", ",,,,,,,,,,", "t"},
      {103, "t", "AS ADM CHG", "t"},
      // Text from outside cannot add fields or lines.
      {1, "a,b\r\nc\"d", "GCONHNGUP ", "a;b  c'd"},
  };
  for (const Case& c : cases) {
    std::string caller = c.text;
    K3LogFormatRecord(rec, c.code, &caller[0], nullptr, nullptr, "x,y\n");
    EXPECT_EQ(Field(rec, K3LOG_REC_CODE, 10), c.codeField) << c.text;
    EXPECT_EQ(std::string(rec + K3LOG_REC_TEXT), c.textField) << c.text;
    EXPECT_EQ(caller, c.text);  // the caller's text is left unchanged
    EXPECT_EQ(Field(rec, K3LOG_REC_ADDR, 32), std::string(32, ' '));
    EXPECT_STREQ(rec + K3LOG_REC_USER, "x;y ");
  }
  // Long fields are cut to their room.
  std::string longText(300, 't');
  K3LogFormatRecord(rec, 0, &longText[0], std::string(300, 'a').c_str(), nullptr,
                    std::string(50, 'u').c_str());
  EXPECT_EQ(std::strlen(rec + K3LOG_REC_ADDR), 31u);
  EXPECT_EQ(std::strlen(rec + K3LOG_REC_TEXT), 159u);
  EXPECT_EQ(std::strlen(rec + K3LOG_REC_FULLADDR), 199u);
  EXPECT_EQ(std::strlen(rec + K3LOG_REC_USER), 36u);
  EXPECT_EQ(SizeWithoutTrailingBlanks("ab  "), 2);
}

TEST_F(LogServiceTest, QueueingErrors) {
  char rec[480] = {};
  K3HlpGetGlobals()->k3OpenState = nullptr;
  EXPECT_EQ(K3ReqWriteLog(2, rec, 479), K3LOG_RC_NOLEVEL3);
  EXPECT_EQ(K3ReqOpenLog(nullptr, nullptr), K3LOG_RC_NOLEVEL3);
  EXPECT_EQ(K3SerOpenLog(path_.c_str(), 1, 1), K3LOG_RC_NOLEVEL3);
  K3HlpGetGlobals()->k3OpenState = &g_level3;
  EXPECT_EQ(K3ReqWriteLog(2, rec, 479), K3LOG_RC_REQCLOSED);
  EXPECT_EQ(K3ReqWriteLog(2, rec, 480), K3LOG_RC_TOOLONG);
  EXPECT_EQ(K3ReqWriteLogOpenGlobalServer(&K3LogGetState()->server), K3LOG_RC_REQCLOSED);
  EXPECT_EQ(K3SerOpenLog(std::string(260, 'p').c_str(), 1, 1), K3LOG_RC_FILE);
  EXPECT_EQ(K3SerOpenLog((root_ + "/missing/dir/x").c_str(), 1, 1), K3LOG_RC_FILE);
  EXPECT_EQ(K3SerOpenLog(path_.c_str(), 1, 1), 0);
  EXPECT_EQ(K3SerOpenLog(path_.c_str(), 1, 1), K3LOG_RC_FILEOPEN);

  // A requester whose thread does not run: the queue fills up.
  K3LOGSTATE* st = K3LogGetState();
  std::vector<u8> work(K3LOG_WORK_LEN);
  st->work = work.data();
  ASSERT_EQ(K3HlpStreamCirAlloc(&st->queue, K3LOG_QUEUE_LEN), 1u);
  const u16 seqBefore = st->requestSeq;  // the sequence runs on for the whole process
  int queued = 0;
  while (K3ReqWriteLog(2, rec, 479) == 0) ++queued;
  EXPECT_EQ(queued, 8000 / (4 + 33 + 479));
  EXPECT_EQ(K3ReqWriteLog(2, rec, 479), K3LOG_RC_QUEUEFULL);
  EXPECT_EQ(static_cast<u16>(st->requestSeq - seqBefore), queued + 2);  // refused records count too
  // Closing the log server while a delivery is pending cancels it.
  ASSERT_EQ(K3ReqWriteLogOpenGlobalServer(&st->server), 0);
  reinterpret_cast<DCB*>(st->work)->DCbRetCode = KTLRC_PENDING;
  EXPECT_EQ(K3ReqWriteLogCloseGlobalServer(), 0);
  EXPECT_EQ(st->serverState, 0);
  ASSERT_EQ(g_sent.size(), 1u);
  EXPECT_EQ(g_sent[0][0], DCB_CMD_CANCEL);
  K3HlpStreamCirDeAlloc(&st->queue);
  st->work = nullptr;
}

TEST_F(LogServiceTest, DeliversToFileServerAndSecurityServer) {
  K3HlpGetGlobals()->pQssLogin = reinterpret_cast<void*>(&FakeQss);
  ASSERT_EQ(K3SerOpenLog(path_.c_str(), 1, 1), 0);
  ASSERT_EQ(K3ReqOpenLog([] { ++g_completions; }, nullptr), 0);
  EXPECT_EQ(K3ReqOpenLog(nullptr, nullptr), K3LOG_RC_REQOPEN);
  KtlAddr server{};
  server.KtlNet = 9;
  server.KtlPort = 4;
  server.KtlStation[5] = 0x77;
  ASSERT_EQ(K3ReqWriteLogOpenGlobalServer(&server), 0);
  u32 seq = 5;
  char text[] = "guest, joined\r\nFAKE,LINE";
  ASSERT_EQ(K3ReqFillWriteLog(0, text, 0x07, "10.1.2.3", &seq, "bob"), 0);
  char empty[] = "";
  ASSERT_EQ(K3ReqFillWriteLog(99, empty, 0x02, nullptr, &seq, nullptr), 0);
  ASSERT_TRUE(WaitFor([&] { return Lines() == 2; }));

  std::string file = ReadFile(path_);
  std::regex line(R"(\d{8},\d\d:\d\d,192\.168\.1\.5\x00 {20},         5,00000,00000,GCONCALL  ,)"
                  R"(guest; joined  FAKE;LINE,10\.1\.2\.3,bob\r\n)"
                  R"(\d{8},\d\d:\d\d, {32},         6,00000,00000,\*CONLOST  ,,,\r\n)");
  EXPECT_TRUE(std::regex_match(file, line)) << file;

  std::lock_guard<std::mutex> lock(g_mu);
  ASSERT_EQ(g_sent.size(), 1u);  // only the first record asked for the server
  const std::vector<u8>& p = g_sent[0];
  ASSERT_EQ(p.size(), 33u + 479);
  EXPECT_EQ(p[26], 0x32);
  EXPECT_EQ(p[27], 1);
  EXPECT_EQ(p[30], 0x07);
  EXPECT_EQ(p[31] | p[32] << 8, 479);
  EXPECT_EQ(std::memcmp(&p[10], &server, 8), 0);
  ASSERT_EQ(g_qss.size(), size_t{K3LOG_QSS_REC_LEN});
  EXPECT_EQ(g_qss[0] | g_qss[1] << 8 | g_qss[2] << 16 | g_qss[3] << 24, 0x00120100);
  EXPECT_EQ(g_qss[40] | g_qss[41] << 8, 479);
  EXPECT_EQ(std::memcmp(&g_qss[42 + K3LOG_REC_TEXT], "guest; joined", 13), 0);
  EXPECT_EQ(K3LogGetState()->serverState, 2);
  EXPECT_EQ(g_completions.load(), 0);
}

TEST_F(LogServiceTest, FailedServerDeliveryStopsSending) {
  ASSERT_EQ(K3ReqOpenLog([] { ++g_completions; }, nullptr), 0);
  KtlAddr server{};
  server.KtlNet = 9;
  ASSERT_EQ(K3ReqWriteLogOpenGlobalServer(&server), 0);
  g_answers = 0;  // the server does not answer
  u32 seq = 0;
  char text[] = "t";
  K3ReqFillWriteLog(0, text, 0x01, nullptr, &seq, nullptr);
  ASSERT_TRUE(WaitFor([] { return g_completions.load() == 1; }));
  EXPECT_EQ(K3LogGetState()->serverState, 4);
  ASSERT_EQ(K3SerOpenLog(path_.c_str(), 1, 1), 0);
  K3ReqFillWriteLog(0, text, 0x01, nullptr, &seq, nullptr);
  K3ReqFillWriteLog(0, text, 0x02, nullptr, &seq, nullptr);  // handled after the one before
  ASSERT_TRUE(WaitFor([&] { return Lines() == 1; }));
  std::lock_guard<std::mutex> lock(g_mu);
  EXPECT_EQ(g_sent.size(), 1u);  // not sent again until the server is named again
}

class OldFormatTest : public LogServiceTest {
 protected:
  std::string Ini() const override { return "[KTL]\nKTLLOGKB=0\n[Log]\nUseOldLogFormat=1\n"; }
};

TEST_F(OldFormatTest, LineIsTheWholeRecord) {
  ASSERT_EQ(K3SerOpenLog(path_.c_str(), 1, 1), 0);
  ASSERT_EQ(K3ReqOpenLog(nullptr, nullptr), 0);
  u32 seq = 0;
  char text[] = "t";
  ASSERT_EQ(K3ReqFillWriteLog(0, text, 0x02, "host", &seq, "u"), 0);
  ASSERT_TRUE(WaitFor([&] { return Lines() == 1; }));
  std::string file = ReadFile(path_);
  ASSERT_EQ(file.size(), 479u + 2);
  EXPECT_EQ(file.substr(479), "\r\n");
  EXPECT_EQ(file.substr(15, 5), std::string("host\0", 5));
  // Closing and reopening appends to the same file.
  EXPECT_EQ(K3SerCloseLog(), 0);
  EXPECT_EQ(K3LogGetState()->fileState, 2);
  ASSERT_EQ(K3SerOpenLog(path_.c_str(), 1, 1), 0);
  ASSERT_EQ(K3ReqFillWriteLog(0, text, 0x02, "host", &seq, "u"), 0);
  ASSERT_TRUE(WaitFor([&] { return Lines() == 2; }));
  EXPECT_EQ(ReadFile(path_).size(), 2 * (479u + 2));
}

}  // namespace k3log_service_test
