// The remote-control session and its handler without a transport: runs of
// guest commands are handed to the handler as receive completions; posted
// events are collected; input reaches a recording input backend.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/core/kydebug.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyevent.hpp"
#include "framework/tests/held_transport.hpp"
#include "guest/test_host_operations.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "platform/input/input.hpp"
#include "platform/screen/memory_screen.hpp"
#include "screen/input_player.hpp"
#include "session_fixture.hpp"
#include "sessionserver/kyhandlersessionserverrc.hpp"
#include "sessionserver/kysessionsingleserverrc.hpp"
#include "sessionserver/rc_records.hpp"
#include "tunnel/manager.hpp"
#include "tunnel/tunnel_config.hpp"

using Rc = KySessionSingleServerRc;
using S = KySessionSingleServer;
using Bytes = std::vector<std::uint8_t>;

namespace {

// Waits until `done` (two minutes at most); whether it came.
bool Eventually(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Records event types and major parameters; events to the session are kept
// until Run.
class RecordingApp : public sessiontest::QueueingApp {
 public:
  int PostEvent(KyEvent* e) override {
    std::lock_guard<std::mutex> g(m_);
    events_.emplace_back(e->GetType(), e->GetParamMajor());
    KeepLocked(e);
    return 0;
  }
  bool Has(unsigned type) { return Major(type) >= 0; }
  std::size_t Count(unsigned type) {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<std::size_t>(
        std::count_if(events_.begin(), events_.end(), [type](auto& e) { return e.first == type; }));
  }
  // The major parameter of the first such event, -1 when none came.
  long Major(unsigned type) {
    std::lock_guard<std::mutex> g(m_);
    for (auto& e : events_)
      if (e.first == type) return e.second;
    return -1;
  }

 private:
  std::vector<std::pair<unsigned, unsigned>> events_;
};

// The keys and pointer events the input player posts.
class RecordingInput : public platform::input::InputSystem {
 public:
  bool PostKey(uint16_t key, bool down) override {
    keys.emplace_back(key, down);
    return true;
  }
  bool PostMouse(int x, int y, uint32_t buttons, bool move) override {
    if (move) pointer = {x, y};
    this->buttons = buttons;
    ++mouseEvents;
    return true;
  }
  bool GetPointer(int* x, int* y) override {
    *x = pointer.first;
    *y = pointer.second;
    return true;
  }
  bool KeyMap(uint8_t map[16]) override {
    std::memset(map, 0, 16);
    return true;
  }
  std::vector<std::pair<uint16_t, bool>> keys;
  std::pair<int, int> pointer{0, 0};
  uint32_t buttons = 0;
  int mouseEvents = 0;
};

class RcHostOperations : public guesttest::TestHostOperations {
 public:
  KyInputPlayer* GetInputPlayer(const char*) override { return &player; }
  TunnelConfig::TunnelConfig* GetTunnelConfig() override { return &tunnels; }
  KyInputPlayer player;
  TunnelConfig::TunnelConfig tunnels;
};

// Records what the chat hooks receive.
class ChatHandler : public KyHandlerSessionServerRc {
 public:
  int OnChatStart(Rc*) override {
    calls.push_back("start");
    return 0;
  }
  int OnChatEnd(Rc*) override {
    calls.push_back("end");
    return 0;
  }
  int OnChatChar(Rc*, std::uint32_t c) override {
    calls.push_back("c" + std::to_string(c));
    return 0;
  }
  int OnChatUTF8(Rc*, const unsigned char* b, std::uint32_t n) override {
    calls.push_back("u" + std::string(reinterpret_cast<const char*>(b), n));
    return 0;
  }
  std::vector<std::string> calls;
};

constexpr std::uint32_t kAllFlm = 0xFFFFFFFFu;
constexpr std::uint32_t kAllFlmx = 0xFFFFFFFFu;

Bytes ExInfo(std::uint8_t code, std::uint8_t colour, std::uint8_t tx, std::uint16_t length = 28) {
  Bytes r(code == 0x08 ? 22 : length + 1u, 0);
  r[0] = code;
  r[1] = colour;
  r[6] = tx;
  if (code == 0x15) {
    r[22] = static_cast<std::uint8_t>(length);
    r[23] = static_cast<std::uint8_t>(length >> 8);
  }
  return r;
}

Bytes Tunnel(std::uint8_t format, const Bytes& frames, std::uint32_t stated) {
  Bytes r{0x54, format, static_cast<std::uint8_t>(stated), static_cast<std::uint8_t>(stated >> 8),
          static_cast<std::uint8_t>(stated >> 16), static_cast<std::uint8_t>(stated >> 24)};
  r.insert(r.end(), frames.begin(), frames.end());
  return r;
}

class RcTest : public sessiontest::SessionTest<RecordingApp, ChatHandler, Rc> {
 protected:
  void SetUp() override {
    input_.keys.clear();
    input_.mouseEvents = 0;
    platform::input::SetInputSystemForTesting(&input_);
    ops_ = std::make_unique<RcHostOperations>();
    ops_->player.Init();
    ops_->player.SetScancodeDelayPeriode(0);
    SessionTest::SetUp();
  }
  std::unique_ptr<Rc> MakeSession() override {
    auto session = std::make_unique<Rc>(nullptr, 1);
    session->SetHandler(handler_.get());
    return session;
  }
  void TearDown() override {
    SessionTest::TearDown();
    ops_.reset();
    platform::input::SetInputSystemForTesting(nullptr);
  }
  // A guest in `status` with these feature words.
  void Guest(int status, std::uint32_t flm = kAllFlm, std::uint32_t flmx = kAllFlmx) {
    session_->SetFeatureFlags(flm);
    session_->SetFeatureFlagsEx(flmx);
    session_->SetStatus(status);
    if (status >= S::kConfirmWait && status < 1024) handler_->SetLoginDone(true);
  }
  bool Closed() { return session_->GetServerStatus() == S::kToClose && app_->Has(S::kEvClose); }

  RecordingInput input_;
  std::unique_ptr<RcHostOperations> ops_;
};

// ---------------------------------------------------------------------------
// Records

TEST(RcRecords, TunnelTextPieces) {
  struct Case {
    std::size_t length;
    bool status;
    std::vector<std::pair<std::uint8_t, std::uint32_t>> pieces;  // sub-code, u32 at 2
  };
  for (const Case& c : std::vector<Case>{
           {0, false, {{5, 0}}},
           {2048, false, {{5, 2048}}},
           {2049, false, {{3, 2052}, {5, 1}}},
           {4097, false, {{3, 2052}, {4, 2048}, {5, 1}}},
           {2049, true, {{6, 2052}, {8, 1}}},
       }) {
    SCOPED_TRACE(c.length);
    std::string text(c.length, 'x');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
    std::uint32_t offset = 0;
    std::string joined;
    for (std::size_t i = 0; i < c.pieces.size(); ++i) {
      bool last = false;
      const Bytes r = sessionserver::BuildTunnelTextPiece(text, offset, c.status, &last);
      ASSERT_GE(r.size(), 6u);
      EXPECT_EQ(r[0], 0x56);
      EXPECT_EQ(r[1], c.pieces[i].first);
      std::uint32_t n = 0;
      std::memcpy(&n, &r[2], 4);
      EXPECT_EQ(n, c.pieces[i].second);
      EXPECT_EQ(last, i + 1 == c.pieces.size());
      std::size_t from = 6;
      if (r[1] == 3 || r[1] == 6) {
        std::uint32_t total = 0;
        std::memcpy(&total, &r[6], 4);
        EXPECT_EQ(total, c.length);
        from = 10;
      }
      joined.append(r.begin() + static_cast<long>(from), r.end());
    }
    EXPECT_EQ(joined, text);
  }
}

TEST(RcRecords, MonitorLayout) {
  const Bytes none = sessionserver::BuildMonitorLayout(0, -1, {});
  EXPECT_EQ(none, Bytes({0x60, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  const Bytes three = sessionserver::BuildMonitorLayout(3, 1, {-1440, 2, 1440, 900});
  ASSERT_EQ(three.size(), 24u);
  EXPECT_EQ(Bytes(three.begin(), three.begin() + 21),
            Bytes({0x60, 3, 0, 1, 0, 0x60, 0xFA, 0xFF, 0xFF, 2, 0, 0, 0, 0xA0, 5, 0, 0, 0x84, 3,
                   0, 0}));
  EXPECT_EQ(Bytes(three.end() - 3, three.end()), Bytes({1, 2, 3}));
}

TEST(RcRecords, ScreenCapacityNeverWraps) {
  struct Case {
    std::uint32_t buffer, guest, capacity;
  };
  for (const Case& c : {Case{20000, 0, 0}, Case{20000, 1, 0}, Case{20000, 2, 0},
                        Case{20000, 3, 1}, Case{20000, 1024, 1022}, Case{20000, 65535, 19999},
                        Case{0, 1024, 0}, Case{100000, 65535, 65533}}) {
    EXPECT_EQ(sessionserver::ScreenSendCapacity(c.buffer, c.guest), c.capacity)
        << c.buffer << " " << c.guest;
  }
}

TEST(RcRecords, Utf8Sequences) {
  struct Case {
    Bytes bytes;
    std::size_t length;
  };
  for (const Case& c : std::vector<Case>{{{0xC3, 0xA9}, 2},
                                         {{0xE2, 0x82, 0xAC}, 3},
                                         {{0xF0, 0x9F, 0x98, 0x80}, 4},
                                         {{0xF8, 0x80, 0x80, 0x80, 0x80}, 5},
                                         {{0xFC, 0x80, 0x80, 0x80, 0x80, 0x80}, 6},
                                         {{0xC3}, 0},              // cut
                                         {{0xE2, 0x82}, 0},        // cut
                                         {{0xC3, 0x41}, 0},        // not a continuation
                                         {{0x80, 0x80}, 0},        // not a lead
                                         {{0x41}, 0},
                                         {{0xFE, 0x80}, 0}}) {
    EXPECT_EQ(sessionserver::Utf8SequenceLength(c.bytes.data(), c.bytes.size()), c.length)
        << testing::PrintToString(c.bytes);
  }
}

// ---------------------------------------------------------------------------
// Status gate and lengths

// Before the login every command of the remote-control table closes; while
// the local user is asked only the extra information is taken (input is
// dropped, the session stays); once admitted input is played.
TEST_F(RcTest, CommandsActOnlyOnceAdmitted) {
  const Bytes key = {0x09, 2, 0x1E, 0x9E};  // 'a' down and up
  struct Case {
    int status;
    Bytes run;
    bool closes;
    bool plays;
  };
  for (const Case& c : std::vector<Case>{
           {S::kDispatchAnswered, key, true, false},
           {S::kLoginExpected, key, true, false},
           {S::kSystemLogin, {0x0D, 10, 0, 10, 0, 0, 0}, true, false},
           {S::kLoginExpected, ExInfo(0x08, 3, 0), true, false},
           {S::kLoginExpected, Tunnel(9, {}, 0), true, false},
           {S::kLoginExpected, {0x05, 1, 0}, true, false},
           {S::kConfirmWait, key, false, false},
           {S::kConfirmWait, {0x0E, 1, 'a'}, false, false},
           {S::kAdmitted, key, false, true},
           {S::kTransmitting, key, false, true},
       }) {
    SCOPED_TRACE(testing::Message() << c.status << " " << testing::PrintToString(c.run));
    TearDown();
    SetUp();
    Guest(c.status);
    Feed(c.run);
    EXPECT_EQ(Closed(), c.closes);
    EXPECT_EQ(!input_.keys.empty() || input_.mouseEvents > 0, c.plays);
    EXPECT_FALSE(handler_->IsChatActive());
  }
  // The extra information counts in status 9 and marks the screen wanted
  // without starting it; in status 13 the same command starts it.
  TearDown();
  SetUp();
  Guest(S::kConfirmWait);
  Feed(ExInfo(0x15, 3, 1));
  EXPECT_FALSE(Closed());
  EXPECT_EQ(handler_->GetRemoteControlCount(), 1u);
  EXPECT_TRUE(handler_->ScreenWanted());
  EXPECT_EQ(handler_->GetColorBits(), 8);
  EXPECT_TRUE(app_->Has(Rc::kEvScreenStart));  // the notice to the application
  app_->Run();
  EXPECT_FALSE(session_->IsGraphicsThreadRunning());
}

// Every command is read within the bytes the guest sent: a command that
// claims more than the run holds closes the session and acts on nothing.
TEST_F(RcTest, CommandsPastTheRunClose) {
  Bytes longInfo = ExInfo(0x15, 3, 1, 28);
  longInfo[22] = 0xFF;  // L past the run
  Bytes ownLength = ExInfo(0x15, 3, 1, 28);
  ownLength[22] = 10;  // L shorter than the command's own header
  const Bytes clipboard = {0x40, 0, 0, 0, 0, 0, 0xF0, 0x00};
  struct Case {
    const char* what;
    Bytes run;
  };
  for (const Case& c : std::vector<Case>{
           {"scancodes", {0x09, 5, 0x1E, 0x9E}},
           {"scrambled scancodes", {0x3F, 200, 1, 2, 3}},
           {"mouse move", {0x0D, 10, 0, 10, 0}},
           {"unicode", {0x45, 0, 0x41, 0, 0, 0, 0, 0}},
           {"chat", {0x0E, 40, 'a'}},
           {"short extra information", {0x08, 3, 0, 0, 0, 0, 1}},
           {"extra information length", longInfo},
           {"extra information own length", ownLength},
           {"lock", {0x04}},
           {"clipboard", clipboard},
           {"tunnel header", {0x54, 9, 0}},
           {"tunnel length", Tunnel(9, {1, 2, 3}, 0xFFFFFFF0u)},
       }) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Guest(S::kAdmitted);
    // The run ends with the guest's trailing zero byte.
    Feed(c.run);
    EXPECT_TRUE(Closed());
    EXPECT_TRUE(input_.keys.empty());
    EXPECT_EQ(input_.mouseEvents, 0);
    EXPECT_EQ(handler_->GetTunnelHandler(), nullptr);
    EXPECT_EQ(handler_->GetRemoteControlCount(), 0u);
  }
}

// A chat line shorter than its text says ends the run: the commands behind
// it are skipped and the session stays; a whole one is handed on.
TEST_F(RcTest, ChatLineShorterThanItsTextEndsTheRun) {
  Bytes whole(54, 0);
  whole[0] = 0x4A;
  whole[1] = 1;
  whole.push_back('a');
  struct Case {
    const char* what;
    Bytes line;
    bool handedOn;
  };
  for (const Case& c : std::vector<Case>{
           // The key command lies inside the bytes the line claims.
           {"text past the run", {0x4A, 4, 0x09, 2, 0x1E, 0x9E}, false},
           {"whole", whole, true},
       }) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Guest(S::kAdmitted);
    Bytes run = c.line;
    if (c.handedOn) run.insert(run.end(), {0x09, 2, 0x1E, 0x9E});
    Feed(run);
    EXPECT_FALSE(Closed());
    EXPECT_EQ(app_->Has(12041), c.handedOn);
    EXPECT_EQ(input_.keys.size(), c.handedOn ? 2u : 0u);
  }
}

// Permissions: commands whose feature bit is missing either close the
// session (remote control, port forwarding, remote management) or do
// nothing (keyboard, mouse, blanking, lock, chat).
TEST_F(RcTest, FeatureBits) {
  struct Case {
    const char* what;
    std::uint32_t flm, flmx;
    Bytes run;
    bool closes;
    unsigned event;  // posted when allowed (0: none)
  };
  for (const Case& c : std::vector<Case>{
           {"extra info", kAllFlm & ~0x4000u, kAllFlmx, ExInfo(0x08, 3, 0), true, 0},
           {"tunnel", kAllFlm, kAllFlmx & ~0x20000000u, Tunnel(9, {}, 0), true, 0},
           {"remote management", kAllFlm, kAllFlmx & ~0x800000u, {0x49, 1, 2}, true, 0},
           {"blank", kAllFlm & ~0x80u, kAllFlmx, {0x05, 1, 0}, false, 0},
           {"lock", kAllFlm & ~0x20u, kAllFlmx, {0x04, 1, 0}, false, 0},
           {"chat", kAllFlm & ~0x10u, kAllFlmx, {0x0E, 1, 'a'}, false, Rc::kEvChatRefused},
           {"keys", kAllFlm & ~0x4u, kAllFlmx, {0x09, 2, 0x1E, 0x9E}, false, 0},
           {"unicode", kAllFlm & ~0x4u, kAllFlmx, {0x45, 0, 0x41, 0, 0, 0, 0, 0, 0, 0}, false, 0},
           {"mouse", kAllFlm & ~0x8u, kAllFlmx, {0x0D, 10, 0, 10, 0, 0, 0}, false, 0},
           {"lock allowed", kAllFlm, kAllFlmx, {0x0B, 1, 0}, false, 12046},
           {"blank allowed", kAllFlm, kAllFlmx, {0x05, 0, 0}, false, 12049},
       }) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Guest(S::kAdmitted, c.flm, c.flmx);
    Feed(c.run);
    EXPECT_EQ(Closed(), c.closes);
    EXPECT_TRUE(input_.keys.empty());
    EXPECT_EQ(input_.mouseEvents, 0);
    EXPECT_EQ(handler_->GetTunnelHandler(), nullptr);
    if (c.event != 0) EXPECT_TRUE(app_->Has(c.event));
    for (unsigned e : {12046u, 12048u}) EXPECT_FALSE(app_->Has(e) && c.event != e) << e;
  }
}

// ---------------------------------------------------------------------------
// Input

TEST_F(RcTest, ScrambledScancodesWalkTheChallenge) {
  Guest(S::kAdmitted);
  std::uint8_t seed[34];
  for (int i = 0; i < 34; ++i) seed[i] = static_cast<std::uint8_t>((i * 37 + 5) & 0x7F);
  session_->SeedChallenge(seed, sizeof seed);
  const std::uint8_t* challenge = session_->GetChallenge();
  ASSERT_EQ(challenge[6], seed[6]);
  // 40 scrambled codes use challenge bytes 0-33 and then 0-5: each decodes
  // to an unassigned code (0x54) only with the right challenge byte.
  Bytes first{0x3F, 40};
  for (int i = 0; i < 40; ++i) first.push_back(static_cast<std::uint8_t>(0x54 ^ seed[i % 34]));
  Feed(first);
  EXPECT_EQ(handler_->GetScrambleIndex(), 6u);
  EXPECT_TRUE(input_.keys.empty());
  // The next command starts at challenge byte 6: 'a' down and up.
  Feed({0x3F, 2, static_cast<std::uint8_t>(0x1E ^ challenge[6]),
        static_cast<std::uint8_t>(0x9E ^ challenge[7])});
  EXPECT_EQ(handler_->GetScrambleIndex(), 8u);
  ASSERT_GE(input_.keys.size(), 2u);
  EXPECT_EQ(input_.keys.front(), std::make_pair(std::uint16_t{0}, true));  // kVK_ANSI_A
  EXPECT_EQ(input_.keys.back(), std::make_pair(std::uint16_t{0}, false));
  EXPECT_FALSE(Closed());
}

TEST_F(RcTest, MouseMoveAndCommandsInOneRun) {
  Guest(S::kAdmitted);
  Bytes run = {0x0D, 100, 0, 50, 0, 0, 0};   // move
  run.insert(run.end(), {0x09, 2, 0x1E, 0x9E});  // 'a'
  run.insert(run.end(), {0x0D, 101, 0, 51, 0, 0, 0});
  Feed(run);
  EXPECT_EQ(input_.pointer, std::make_pair(101, 51));
  EXPECT_EQ(input_.keys.size(), 2u);
  EXPECT_FALSE(Closed());
}

// ---------------------------------------------------------------------------
// Chat

TEST_F(RcTest, ChatStatesAndUtf8) {
  struct Case {
    const char* what;
    std::uint32_t flmx;
    Bytes text;
    std::vector<std::string> calls;
  };
  for (const Case& c : std::vector<Case>{
           {"utf-8 grouped", 0x8000, {'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 'x'},
            {"c97", "u\xC3\xA9", "u\xE2\x82\xAC", "c120", "c0"}},
           {"utf-8 off", 0, {0xC3, 0xA9}, {"c195", "c169", "c0"}},
           {"broken sequence", 0x8000, {0xC3, 0x41, 0xE2, 0x82}, {"c195", "c65", "c226", "c130", "c0"}},
           {"one byte", 0x8000, {0xC3}, {"c195", "c0"}},
       }) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Guest(S::kAdmitted, kAllFlm, c.flmx);
    Feed({0x0E, 1, 'h'});  // opens the chat
    app_->Run();
    ASSERT_TRUE(handler_->IsChatActive());
    EXPECT_TRUE(app_->Has(Rc::kEvChatOpen));
    handler_->calls.clear();
    Bytes run{0x0E, static_cast<std::uint8_t>(c.text.size())};
    run.insert(run.end(), c.text.begin(), c.text.end());
    Feed(run);
    EXPECT_EQ(handler_->calls, c.calls);
    // ESC anywhere in a text closes the chat.
    handler_->calls.clear();
    Feed({0x0E, 3, 'a', 0x1B, 'b'});
    EXPECT_FALSE(handler_->IsChatActive());
    EXPECT_EQ(handler_->calls, std::vector<std::string>{"end"});
    EXPECT_TRUE(app_->Has(Rc::kEvChatEsc));
    EXPECT_TRUE(app_->Has(12504));
    EXPECT_FALSE(Closed());
  }
  // A first record of ESC alone opens the chat; the texts 2 and 3 open it
  // quietly.
  for (std::uint8_t first : {std::uint8_t{0x1B}, std::uint8_t{2}}) {
    TearDown();
    SetUp();
    Guest(S::kAdmitted);
    Feed({0x0E, 1, first});
    EXPECT_TRUE(handler_->IsChatActive());
    EXPECT_EQ(app_->Has(Rc::kEvChatOpenQuiet), first == 2);
    EXPECT_EQ(app_->Has(12507), first == 2);
  }
}

// ---------------------------------------------------------------------------
// Tunnel and session events

TEST_F(RcTest, FirstTunnelCommandStartsTheTunnelAndAsksForThePortList) {
  Guest(S::kAdmitted);
  Feed(Tunnel(9, {}, 0));
  ASSERT_NE(handler_->GetTunnelHandler(), nullptr);
  EXPECT_TRUE(handler_->GetTunnelHandler()->running());
  EXPECT_EQ(app_->Major(Rc::kEvTunnelPorts), 9);
  EXPECT_TRUE(app_->Has(12060));
  handler_->StopTunnel();
  EXPECT_TRUE(app_->Has(12061));
  EXPECT_FALSE(session_->IsTunnelStarted());
}

// The destination of a forwarded connection comes from the guest: the trace
// line of the destination check has it escaped, a line break in it cannot
// start a trace line of its own.
TEST_F(RcTest, TunnelDestinationsAreTracedEscaped) {
  class CapturedTrace : public KyDebug {
   public:
    CapturedTrace() : KyDebug(stderr) { kySetDebugObject(this); }
    ~CapturedTrace() override { kySetDebugObject(nullptr); }
    void LogString(const char* text) override {
      std::lock_guard<std::mutex> g(m_);
      text_ += text;
    }
    std::string Text() {
      std::lock_guard<std::mutex> g(m_);
      return text_;
    }

   private:
    std::mutex m_;
    std::string text_;
  } trace;
  Guest(S::kAdmitted);
  Feed(Tunnel(9, {}, 0));
  ASSERT_NE(handler_->GetTunnelHandler(), nullptr);
  auto filter = sessionserver::MakePortFilter(handler_->GetTunnelHandler()->manager());
  filter->createConnection({7, 1}, 22, 0, "10.0.0.1\n[forged] \"x\"");
  handler_->StopTunnel();
  const std::string text = trace.Text();
  EXPECT_NE(text.find("tunnel 10.0.0.1\\n[forged] \\\"x\\\":22 refused"), std::string::npos)
      << text;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.rfind("[forged]", 0), 0u) << line;
}

// A guest's tunnel caps its live connections at [Tunnel] MaxConnections of
// the private-profile file, 256 without it.
TEST_F(RcTest, TunnelConnectionCapComesFromTheProfile) {
  const std::string ini = ::testing::TempDir() + "rc_session_tunnel.ini";
  const std::string old = K3HlpGetUnixIniFile();
  for (const auto& [text, cap] : std::vector<std::pair<std::string, unsigned>>{
           {"[Tunnel]\nMaxConnections=3\n", 3u}, {"[Other]\nMaxConnections=3\n", 256u}}) {
    SCOPED_TRACE(text);
    TearDown();
    SetUp();
    {
      std::ofstream out(ini);
      out << text;
    }
    K3HlpSetUnixIniFile(ini.c_str());
    Guest(S::kAdmitted);
    Feed(Tunnel(9, {}, 0));
    ASSERT_NE(handler_->GetTunnelHandler(), nullptr);
    EXPECT_EQ(handler_->GetTunnelHandler()->manager().maxConnections(), cap);
    handler_->StopTunnel();
    K3HlpSetUnixIniFile(old.c_str());
  }
  std::remove(ini.c_str());
}

TEST_F(RcTest, StatusChangesReachTheHandlerAndConfirmWaitPassesTen) {
  class StatusHandler : public KyHandlerSessionServerRc {
   public:
    void OnStatusChanged(KySession* s, int status) override {
      seen.emplace_back(static_cast<int>(static_cast<S*>(s)->GetServerStatus()), status);
    }
    std::vector<std::pair<int, int>> seen;
  } handler;
  session_->SetHandler(&handler);
  session_->SetStatus(S::kConfirmWait);
  handler.seen.clear();
  session_->SetStatus(S::kToClose);
  EXPECT_EQ(handler.seen, (std::vector<std::pair<int, int>>{{S::kGuestLeftConfirm, S::kToClose}}));
  EXPECT_EQ(session_->GetServerStatus(), S::kToClose);
  session_->SetHandler(handler_.get());
}

// A transmission request without a login starts nothing: with a display and
// a guest buffer that would take its records, the thread that checks the
// login ends without a capture or a record; the close joins it.
TEST_F(RcTest, ScreenStartNeedsTheLogin) {
  ASSERT_EQ(session_->AllocSendBuffers(S::kBufferSize), 0);
  platform::screen::MemoryScreenSystem screen{320, 200};
  platform::screen::SetScreenSystemForTesting(&screen);
  Guest(S::kAdmitted);
  handler_->SetLoginDone(false);
  Feed({0x15, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 28, 0, 0, 0, 0, 0, 0});
  session_->PostToSelf(Rc::kEvScreenStart);
  app_->Run();
  // The thread has ended, or (wrongly) a capture has begun.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (session_->IsGraphicsThreadRunning() && app_->Count(Rc::kEvGrabStarted) == 0 &&
         std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(session_->IsGraphicsThreadRunning());
  EXPECT_EQ(app_->Count(Rc::kEvGrabStarted), 0u);
  EXPECT_EQ(screen.captures() + screen.area_captures(), 0);
  EXPECT_EQ(session_->ScreenRecordsSent(), 0u);
  session_.reset();  // joins
  platform::screen::SetScreenSystemForTesting(nullptr);
}

// The screen loop on an in-memory display: a display of a new size grabs
// again and the session goes on; any other capture failure ends the loop
// and closes the session.
class RcScreenTest : public RcTest {
 protected:
  void SetUp() override {
    RcTest::SetUp();
    platform::screen::SetScreenSystemForTesting(&screen_);
    screen_.Fill(0, 0, 320, 200, 0x204060);
    ASSERT_EQ(session_->AllocSendBuffers(S::kBufferSize), 0);
    Guest(S::kAdmitted);
    // A guest buffer that holds the screen records.
    Feed({0x15, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 28, 0, 0, 0, 0, 0, 0});
    app_->Run();
  }
  void TearDown() override {
    RcTest::TearDown();  // the session joins its transmission thread
    platform::screen::SetScreenSystemForTesting(nullptr);
  }
  platform::screen::MemoryScreenSystem screen_{320, 200};
};

TEST_F(RcScreenTest, ADisplaySizeChangeGrabsAgain) {
  ASSERT_TRUE(Eventually([&] { return app_->Count(Rc::kEvGrabStarted) == 1; }));
  // Captures read the display once a repaint is reported.
  const int before = screen_.captures() + screen_.area_captures();
  ASSERT_TRUE(Eventually([&] {
    screen_.Damage({0, 0, 1, 1});
    return screen_.captures() + screen_.area_captures() > before;
  }));
  screen_.Resize(200, 100);
  screen_.Damage({0, 0, 320, 200});
  ASSERT_TRUE(Eventually([&] { return app_->Count(Rc::kEvGrabStarted) >= 2; }));
  // The new capture runs on the new display.
  const int after = screen_.captures() + screen_.area_captures();
  EXPECT_TRUE(Eventually([&] {
    screen_.Damage({0, 0, 1, 1});
    return screen_.captures() + screen_.area_captures() > after;
  }));
  EXPECT_FALSE(app_->Has(S::kEvClose));
  EXPECT_NE(session_->GetServerStatus(), S::kToClose);
}

// The loop's idle pause ends when the guest stops the screen or the session
// closes, however long the pause (here an hour).
TEST_F(RcScreenTest, StopEndsTheIdlePause) {
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "close" : "guest's stop");
    TearDown();
    Rc::SetIdlePauseForTesting(3600 * 1000);
    SetUp();
    ASSERT_TRUE(Eventually([&] { return session_->ScreenRecordsSent() >= 1; }));
    ASSERT_TRUE(session_->IsGraphicsThreadRunning());
    if (closing) {
      session_->CloseI(true, false);
    } else {
      session_->StopTransmission();
    }
    EXPECT_TRUE(Eventually([&] { return !session_->IsGraphicsThreadRunning(); }));
    Rc::SetIdlePauseForTesting(100);
  }
}

TEST_F(RcScreenTest, AFailedCaptureClosesTheSession) {
  ASSERT_TRUE(Eventually([&] { return app_->Count(Rc::kEvGrabStarted) == 1; }));
  screen_.SetCaptureFails(true);
  screen_.Damage({0, 0, 320, 200});
  ASSERT_TRUE(Eventually([&] { return app_->Has(S::kEvClose); }));
  EXPECT_EQ(session_->GetServerStatus(), S::kToClose);
  EXPECT_EQ(app_->Count(Rc::kEvGrabStarted), 1u);
}

// The remote-control session on a transport whose guest acknowledges
// nothing: its sends stay under way until the transport ends them.
class RcSendTest : public RcTest {
 protected:
  void SetUp() override {
    RcTest::SetUp();
    transport_ = std::make_unique<fwtest::HeldTransport>();
    ASSERT_TRUE(transport_->Opened());
    ASSERT_EQ(session_->AllocSendBuffers(S::kBufferSize), 0);
  }
  void TearDown() override {
    if (transport_ != nullptr) EXPECT_TRUE(transport_->Quiet());
    RcTest::TearDown();  // the session goes first
    transport_.reset();
  }
  // An admitted guest on the transport, in stream form (each record behind
  // its length word) or in record form.
  void Admitted(bool stream) {
    if (stream) {
      session_->SetModeSend(1);
      session_->SetStreamRecordLengthSize(2);
    }
    session_->OnListenSpecific(transport_->Session());
    Guest(S::kAdmitted);
  }
  std::unique_ptr<fwtest::HeldTransport> transport_;
};

// The host ends a session (to make room for another caller) while a
// keep-alive of it is under way; the event loop then still runs keep-alives
// and records of that session. Each returns at once and nothing more goes
// to the transport, whether the transport ends the keep-alive at the hang-up
// or keeps it past the end of the session.
TEST_F(RcSendTest, SendsAfterTheSessionEndedDuringAKeepAliveReturn) {
  struct Case {
    const char* name;
    bool stream;
    bool kept;
  };
  for (const Case& c : {Case{"records", false, false}, Case{"streams", true, false},
                        Case{"streams, keep-alive kept below", true, true}}) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Admitted(c.stream);
    transport_->keepPastHangup = c.kept;
    fwtest::Bounded("the keep-alive", [&] { EXPECT_EQ(session_->SendKeepAlive(false), 0); });
    ASSERT_EQ(transport_->Held(), 1u);
    const std::size_t taken = transport_->Taken();
    // As the host ends it: the order to close, then its event on the loop.
    session_->SetStatus(S::kToClose);
    session_->ProcessEventI(new KyEvent(session_.get(), S::kEvClose, 0, 0, 0u, nullptr));
    ASSERT_TRUE(Eventually([&] { return session_->GetStatus() == KySessionSingle::kClosed; }));
    fwtest::Bounded("the sends after the end", [&] {
      session_->SendKeepAlive(false);
      session_->SendKeepAlive(false);
      session_->SendChat('x');
      session_->SendKeepAlive(true);
    });
    EXPECT_EQ(transport_->Taken(), taken);
  }
}

// A keep-alive whose buffer is taken, by a sender filling it or by a send the
// guest has not acknowledged, is skipped rather than waited for; the next
// one goes out once the buffer is free.
TEST_F(RcSendTest, AKeepAliveSkipsABufferThatIsNotFree) {
  for (const bool underWay : {false, true}) {
    SCOPED_TRACE(underWay ? "send under way" : "buffer being filled");
    TearDown();
    SetUp();
    Admitted(true);
    unsigned char* block = nullptr;
    unsigned char* filling = nullptr;
    if (underWay) {
      session_->SendKeepAlive(false);
      ASSERT_EQ(transport_->Held(), 1u);
    } else {
      filling = session_->GetNextSendBuffer(&block, 8);
      ASSERT_NE(filling, nullptr);
    }
    const std::size_t taken = transport_->Taken();
    fwtest::Bounded("the keep-alive", [&] { EXPECT_EQ(session_->SendKeepAlive(false), 0); });
    EXPECT_EQ(transport_->Taken(), taken);
    if (underWay)
      transport_->PostHeld(0);
    else
      session_->ReleaseBuffer(filling);
    ASSERT_TRUE(transport_->Quiet());
    fwtest::Bounded("the next keep-alive", [&] { EXPECT_EQ(session_->SendKeepAlive(false), 0); });
    EXPECT_GT(transport_->Taken(), taken);
  }
}

// A sender that took its buffer just before the session ended still fills
// it and sends: the buffer outlives the close, the send is dropped and gives
// the buffer back, and the session hands out none after.
TEST_F(RcSendTest, ABufferTakenBeforeTheEndStaysTheSenders) {
  Admitted(true);
  unsigned char* block = nullptr;
  unsigned char* buffer = session_->GetNextSendBuffer(&block, 8);
  ASSERT_NE(buffer, nullptr);
  const std::size_t taken = transport_->Taken();
  session_->SetStatus(S::kToClose);
  session_->ProcessEventI(new KyEvent(session_.get(), S::kEvClose, 0, 0, 0u, nullptr));
  ASSERT_TRUE(Eventually([&] { return session_->GetStatus() == KySessionSingle::kClosed; }));
  fwtest::Bounded("the send of the buffer", [&] {
    buffer[0] = 0x0F;
    EXPECT_EQ(session_->Send(buffer, 1, block, true), 0);
    unsigned char* again = session_->GetNextSendBuffer(&block, 8);
    EXPECT_EQ(again, nullptr);
  });
  EXPECT_EQ(transport_->Taken(), taken);
}

// A record waits for its buffer only so long: a guest that acknowledges
// nothing holds the buffer with its send, and the record then ends the
// session instead of holding up the event loop.
TEST_F(RcSendTest, ARecordWaitsForItsBufferOnlySoLong) {
  Admitted(true);
  session_->SendKeepAlive(false);
  ASSERT_EQ(transport_->Held(), 1u);
  const std::size_t taken = transport_->Taken();
  S::SetSendWaitForTesting(200);
  fwtest::Bounded("the chat record", [&] { EXPECT_EQ(session_->SendChat('x'), 1); });
  S::SetSendWaitForTesting(10000);
  EXPECT_EQ(transport_->Taken(), taken);
  EXPECT_TRUE(Closed());
}

}  // namespace
