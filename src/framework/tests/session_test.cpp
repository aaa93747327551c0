// Sessions, stations and line and net connections without a peer: call
// names, station names, the send buffers' bounds, stream settings, the
// TCP line's remote host text, the serial line's settings as the driver
// gets them and the TCP/IP net's broadcast texts.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "framework/kyapp.hpp"
#include "framework/kyconnectionline.hpp"
#include "framework/kyhandler.hpp"
#include "framework/kysessionsingle.hpp"
#include "framework/kystation.hpp"
#include "framework/tests/held_transport.hpp"
#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/drivers/ktl_snm_args.hpp"

namespace {

using namespace std::chrono_literals;
using fwtest::Bounded;
using fwtest::HeldTransport;

std::string Padded(const std::string& text, char pad) {
  std::string s(text);
  s.resize(32, pad);
  return s;
}

const unsigned char* Bytes(const std::string& s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

TEST(CallName, TypesOfRemoteNames) {
  struct Case {
    std::string name;
    const char* want;
  };
  std::string ipv4(32, '\0');
  ipv4[0] = 2;
  ipv4[1] = 1;
  ipv4[4] = 10;
  for (const Case& c : {Case{ipv4, "10.0.0.1"}, Case{Padded("PLAIN NAME", ' '), "PLAIN NAME"},
                        Case{Padded(std::string("\x01") + "HOSTNAME", ' '), "HOSTNAME"},
                        Case{Padded(std::string("\x01"), ' '), ""},
                        Case{std::string(32, 'X'), "XXXXXXXXXXXXXXXXXXXXXXXXXXXXXXXX"}}) {
    KySessionSingle s(nullptr, nullptr);
    s.AddCallName(Bytes(c.name));
    EXPECT_STREQ(s.GetCallName(), c.want) << c.want;
  }
}

TEST(Station, NamesByTypeAndBlanks) {
  struct Case {
    KyStation::Nametype type;
    std::string name;
    const char* want;
  };
  std::string ipv4(32, '\0');
  ipv4[0] = 1;
  ipv4[3] = 10;
  std::string bin(32, '\0');
  for (int i = 1; i <= 16; ++i) bin[i] = static_cast<char>(0xF0 + i - 1);
  for (const Case& c : {Case{2, ipv4, "10.0.0.1"},
                        Case{14, bin, "F0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF"},
                        Case{0, Padded("STATION", ' '), "STATION"}, Case{0, Padded("", ' '), ""},
                        Case{3, Padded("A B", ' '), "A B"}}) {
    KyStation s;
    s.SetNametype(c.type);
    s.SetNameBytes(Bytes(c.name));
    EXPECT_STREQ(s.GetName(), c.want);
    KyStation copy(&s);
    EXPECT_STREQ(copy.GetName(), c.want);
  }
  KyStation t;
  t.SetName("SHORT   ");
  EXPECT_STREQ(t.GetName(), "SHORT");
  t.SetName("                                        ");
  EXPECT_STREQ(t.GetName(), "");
}

// A record and the zero bytes behind it must fit the buffer: a send that
// would write past it is refused and gives the buffer back, so the buffer
// can be taken again.
TEST(SessionSend, RefusesRecordsThatLeaveNoRoomForTheirZeroBytes) {
  constexpr unsigned kSize = 64;
  struct Case {
    unsigned length;
    bool appendNull;
    int want;  // 1: refused
  };
  for (const Case& c : {Case{kSize, false, 1}, Case{kSize - 1, true, 1}, Case{kSize + 1, false, 1},
                        Case{kSize, true, 1}}) {
    KySessionSingle s(nullptr, nullptr);
    ASSERT_EQ(s.AllocSendBuffers(kSize), 0);
    unsigned char* block = nullptr;
    unsigned char* first = s.GetNextSendBuffer(&block, kSize);
    ASSERT_NE(first, nullptr);
    const unsigned char guard = 0xA5;
    std::memset(first, guard, kSize);
    const unsigned n = c.length > kSize ? kSize : c.length;
    const int rc = c.appendNull ? s.AppendNullAndSend(first, c.length, block)
                                : s.Send(first, c.length, block, true);
    EXPECT_EQ(rc, c.want) << c.length << " " << c.appendNull;
    EXPECT_EQ(first[n - 1], guard) << "data overwritten";
    // Buffer 2 comes next, then buffer 1 again: only free if it was given back.
    unsigned char* b2 = nullptr;
    ASSERT_NE(s.GetNextSendBuffer(&b2, kSize), nullptr);
    auto again = std::async(std::launch::async, [&] {
      unsigned char* b = nullptr;
      return s.GetNextSendBuffer(&b, kSize);
    });
    ASSERT_EQ(again.wait_for(60s), std::future_status::ready) << "buffer 1 kept its lock";
    EXPECT_EQ(again.get(), first);
  }
}

// A session deleted right after its close was handed to a close thread: the
// deletion waits until that thread is done with the session. The test
// session's own destructor does not wait, so only the session's own wait
// keeps the memory; its release is seen through the class's operator delete,
// which keeps the memory (freed at the end) so that a deletion that does not
// wait shows as a failed check rather than as a crash.
struct CloseSteps {
  std::mutex m;
  std::condition_variable wake;
  bool entered = false;
  bool deleting = false;
  bool released = false;
  bool releasedDuringClose = false;
  bool checked = false;
  void* memory = nullptr;
};
CloseSteps* gCloseSteps = nullptr;

class SlowClose : public KySessionSingle {
 public:
  SlowClose() : KySessionSingle(nullptr, nullptr) {}
  ~SlowClose() override {
    std::lock_guard<std::mutex> g(gCloseSteps->m);
    gCloseSteps->deleting = true;
    gCloseSteps->wake.notify_all();
  }
  static void operator delete(void* p) {
    std::lock_guard<std::mutex> g(gCloseSteps->m);
    gCloseSteps->memory = p;
    gCloseSteps->released = true;
    gCloseSteps->wake.notify_all();
  }

 protected:
  int CloseI(bool postEvent, bool execOnClosing) override {
    CloseSteps& steps = *gCloseSteps;
    {
      std::unique_lock<std::mutex> g(steps.m);
      steps.entered = true;
      steps.wake.notify_all();
      steps.wake.wait_for(g, 120s, [&] { return steps.deleting; });
      // A deletion that does not wait for this thread releases the session
      // well within this time; one that waits does not release it at all.
      steps.wake.wait_for(g, 2s, [&] { return steps.released; });
      steps.releasedDuringClose = steps.released;
      steps.checked = true;
      steps.wake.notify_all();
      if (steps.released) return 0;
    }
    return KySessionSingle::CloseI(postEvent, execOnClosing);
  }
};

TEST(SessionClose, DeletionWaitsForTheCloseThread) {
  CloseSteps steps;
  gCloseSteps = &steps;
  auto* s = new SlowClose;
  ASSERT_EQ(s->CloseThread(true), 0);
  {
    std::unique_lock<std::mutex> g(steps.m);
    ASSERT_TRUE(steps.wake.wait_for(g, 120s, [&] { return steps.entered; }));
  }
  delete s;
  {
    std::unique_lock<std::mutex> g(steps.m);
    ASSERT_TRUE(steps.wake.wait_for(g, 120s, [&] { return steps.released && steps.checked; }));
    EXPECT_FALSE(steps.releasedDuringClose);
  }
  ::operator delete(steps.memory);
  gCloseSteps = nullptr;
}

TEST(SessionSend, RecordModeAlternatesBuffersAndBoundsTheSize) {
  KySessionSingle s(nullptr, nullptr);
  ASSERT_EQ(s.AllocSendBuffers(100), 0);
  unsigned char* block = nullptr;
  EXPECT_EQ(s.GetNextSendBuffer(&block, 101), nullptr);
  unsigned char* a = s.GetNextSendBuffer(&block, 100);
  unsigned char* b = s.GetNextSendBuffer(&block, 100);
  EXPECT_NE(a, b);
  EXPECT_EQ(s.ReleaseBuffer(a), 0);
  EXPECT_EQ(s.GetNextSendBuffer(&block, 10), a);
  unsigned char other[4];
  EXPECT_EQ(s.ReleaseBuffer(other), 1);
  // Without a transport session there is nothing to send on.
  EXPECT_EQ(s.Send(a, 10, block, true), 1);
}

TEST(SessionStreams, CompressionAndEncryptionSettings) {
  for (auto [value, level] : {std::pair<unsigned, unsigned>{0, 1}, {1, 2}, {4, 5}, {5, 2}, {99, 2}})
    EXPECT_EQ(KySessionSingle::GetCmp(value), level) << value;
  struct Enc {
    unsigned level, choice;
  };
  KySessionSingle s(nullptr, nullptr);
  EXPECT_EQ(s.GetEncryptionChoice(), 2u);
  EXPECT_EQ(s.GetActualEncryption(), 255u);
  for (const Enc& e : {Enc{0, 2}, Enc{1, 3}, Enc{2, 4}, Enc{3, 5}, Enc{4, 6}, Enc{5, 7},
                       Enc{6, 21}, Enc{7, 0}}) {
    s.SetEncryption(e.level);
    EXPECT_EQ(s.GetEncryptionChoice(), e.choice);
    EXPECT_EQ(s.GetEncryption(), e.level);
  }
  s.SetEncryption(6);
  s.SetEncryption(8);
  EXPECT_EQ(s.GetEncryptionChoice(), 21u);
  EXPECT_EQ(s.GetSessionEncryptionKeyHandle(3), 0u);
}

// A client's encryption stream waits for its key handle only as long as the
// key client would wait for a key, then fails instead of blocking forever.
TEST(SessionStreams, EncryptionStreamWithoutKeyGivesUp) {
  KySessionSingle::SetKeyWaitForTesting(300);
  KySessionSingle s(nullptr, nullptr);
  s.SetModeSend(1);
  s.SetModeRecv(1);
  auto send = std::async(std::launch::async, [&] { return s.AllocStreamEncryptSend(); });
  ASSERT_EQ(send.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(send.get());
  auto recv = std::async(std::launch::async, [&] { return s.AllocStreamEncryptReceive(); });
  ASSERT_EQ(recv.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(recv.get());
  KySessionSingle::SetKeyWaitForTesting(180000);
}

// A failed key request: a session that asked for encryption keeps stream
// mode, so its open cannot go on unencrypted; only "none" falls back to
// record mode.
TEST(SessionStreams, FailedKeyRequestFallsBackOnlyWithoutEncryption) {
  KySessionSingle::SetKeyWaitForTesting(300);
  struct Case {
    unsigned level;
    unsigned modeAfter;
  };
  for (const Case& c : {Case{0, 0}, Case{5, 1}, Case{6, 1}}) {
    KySessionSingle s(nullptr, nullptr);
    s.SetEncryption(c.level);
    s.SetModeSend(1);
    s.SetModeRecv(1);
    EXPECT_NE(s.AllocEncryptKeys(nullptr), 0u) << c.level;
    EXPECT_EQ(s.GetModeSend(), c.modeAfter) << c.level;
    EXPECT_EQ(s.GetModeRecv(), c.modeAfter) << c.level;
    EXPECT_EQ(s.GetEncrKeyHandle(), 0u);
    if (c.modeAfter == 1) {
      auto alloc = std::async(std::launch::async, [&] { return s.AllocStreamEncryptSend(); });
      ASSERT_EQ(alloc.wait_for(60s), std::future_status::ready);
      EXPECT_FALSE(alloc.get());
    }
  }
  KySessionSingle::SetKeyWaitForTesting(180000);
}

// Records the callbacks of a session.
class Callbacks : public KyHandlerSession {
 public:
  int OnOpenOk(KySession*) override {
    seen += "open ";
    return 0;
  }
  int OnOpenError(KySession*, unsigned e) override {
    seen += "error " + std::to_string(e) + " ";
    return 0;
  }
  int OnSendOk(KySession*) override {
    seen += "sent ";
    return 0;
  }
  std::string seen;
};

// A server session whose encryption stream is refused (here: no transport
// takes the request) never opens: after a general listen as after a
// specific one the open fails with 251 instead of running unencrypted.
TEST(SessionStreams, RefusedEncryptionStreamFailsEveryListen) {
  for (std::uint8_t command : {std::uint8_t{0x91}, std::uint8_t{0x81}}) {
    Callbacks h;
    KySessionSingle s(nullptr, &h);
    EXPECT_EQ(s.Listen(command == 0x81 ? "SERVICE" : nullptr), 1);  // no transport
    ASSERT_TRUE(s.IsServer());
    s.SetModeSend(1);
    s.SetModeRecv(1);
    KySessionSingle::Block b{};
    b.dcb.DCbCmd = command;
    b.dcb.DCbPort = reinterpret_cast<void*>(std::uintptr_t{5});
    b.owner = &s;
    KySessionSingle::ktlSessionPostFunction(&b.dcb);
    EXPECT_EQ(h.seen, "error 251 ") << int(command);
    EXPECT_NE(s.GetStatus(), unsigned(KySessionSingle::kOpen));
  }
}

// The calling side of a stream session without its key in time: the open
// fails instead of going on unencrypted.
TEST(SessionStreams, CallWithoutKeyFailsTheOpen) {
  KySessionSingle::SetKeyWaitForTesting(300);
  Callbacks h;
  KySessionSingle s(nullptr, &h);
  s.SetModeSend(1);
  auto done = std::async(std::launch::async, [&] { s.FinalizeCallPost(true); });
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(h.seen, "error 251 ");
  EXPECT_EQ(s.GetModeRecv(), 1u);  // a stream sender receives in stream mode
  EXPECT_NE(s.GetStatus(), unsigned(KySessionSingle::kOpen));
  KySessionSingle::SetKeyWaitForTesting(180000);
}

// A server switching to stream mode after its sends closes the session when
// the encryption stream is refused.
TEST(SessionStreams, RefusedEncryptionStreamClosesASwitchingServer) {
  Callbacks h;
  KySessionSingle s(nullptr, &h);
  s.Listen(nullptr);
  KySessionSingle::Block open{};
  open.dcb.DCbCmd = 0x91;
  open.dcb.DCbPort = reinterpret_cast<void*>(std::uintptr_t{5});
  open.owner = &s;
  KySessionSingle::ktlSessionPostFunction(&open.dcb);
  ASSERT_EQ(h.seen, "open ");
  ASSERT_EQ(s.AllocSendBuffers(64), 0);
  s.SetModeSend(1);
  unsigned char* block = nullptr;
  ASSERT_NE(s.GetNextSendBuffer(&block, 8), nullptr);
  auto* sent = reinterpret_cast<KySessionSingle::Block*>(block);
  sent->dcb.DCbCmd = 0x94;
  sent->dcb.DCbRetCode = 0;
  KySessionSingle::ktlSessionPostFunction(&sent->dcb);
  EXPECT_EQ(h.seen, "open error 251 ");
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (s.GetStatus() != unsigned(KySessionSingle::kClosed) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(s.GetStatus(), unsigned(KySessionSingle::kClosed));
}

// Every way a send can end gives its buffer back, so that the next send on
// the thread returns: a send the transport refuses at once (no post comes),
// completes, fails or aborts, a record whose length word the transport holds
// for a while, an auxiliary send that fails, and the end of the session with
// the send under way, whether the transport ends the send at the hang-up or
// keeps it past the end (a closed session then hands out no buffer at all).
TEST(SessionSendBuffers, EveryEndOfASendGivesItsBufferBack) {
  enum class End { kRefused, kPosted, kLengthHeld, kAux, kClosed, kClosedKept };
  struct Case {
    const char* name;
    bool stream;
    End end;
    std::uint8_t code;  // the refusal's or the post's return code
  };
  for (const Case& c : {Case{"refused, stack not open", false, End::kRefused, 3},
                        Case{"stream record refused, stack not open", true, End::kRefused, 3},
                        Case{"refused, block still queued", false, End::kRefused, 245},
                        Case{"completed", false, End::kPosted, 0},
                        Case{"session closed below", false, End::kPosted, 10},
                        Case{"stream record aborted", true, End::kPosted, 24},
                        Case{"stream length word held", true, End::kLengthHeld, 0},
                        Case{"auxiliary send failed", false, End::kAux, 10},
                        Case{"session ended", false, End::kClosed, 0},
                        Case{"stream session ended", true, End::kClosed, 0},
                        Case{"stream session ended, send kept below", true, End::kClosedKept, 0}}) {
    SCOPED_TRACE(c.name);
    HeldTransport transport;
    ASSERT_TRUE(transport.Opened());
    KyHandlerSession handler;
    KySessionSingle s(nullptr, &handler);
    ASSERT_EQ(s.AllocSendBuffers(64), 0);
    ASSERT_EQ(s.AllocReceiveBuffers(64), 0);
    if (c.stream) {
      s.SetModeSend(1);
      s.SetStreamRecordLengthSize(2);
    }
    s.OnListenSpecific(transport.Session());
    s.CheckSetStatus(KySessionSingle::kCreated, KySessionSingle::kCreated, KySessionSingle::kOpen);
    if (c.end == End::kRefused) transport.refuse = c.code;
    if (c.end == End::kClosedKept) transport.keepPastHangup = true;
    unsigned char* first = nullptr;
    Bounded("the send", [&] {
      unsigned char* block = nullptr;
      if (c.end == End::kAux) {
        first = s.GetAuxBuffer();
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(s.IncrementAuxBuffer(4), 0);
        s.SendAux();
        return;
      }
      if (c.end == End::kLengthHeld) {
        // One record goes out whole first; the next one's length word waits.
        first = s.GetNextSendBuffer(&block, 8);
        ASSERT_NE(first, nullptr);
        s.Send(first, 4, block, true);
        transport.PostHeld(0);
        ASSERT_TRUE(transport.Quiet());
        transport.holdStreamPieces = true;
      }
      first = s.GetNextSendBuffer(&block, 8);
      ASSERT_NE(first, nullptr);
      s.Send(first, 4, block, true);
    });
    ASSERT_NE(first, nullptr);
    const bool closes = c.end == End::kClosed || c.end == End::kClosedKept;
    if (c.end == End::kPosted || c.end == End::kAux || c.end == End::kLengthHeld)
      transport.PostHeld(c.code);
    if (closes) s.Close(true);
    ASSERT_TRUE(transport.Quiet());
    Bounded("the next sends", [&] {
      if (c.end == End::kAux) {
        unsigned char* again = s.GetAuxBuffer();
        EXPECT_EQ(again, first);
        s.ReleaseBuffer(again);
        return;
      }
      // Record mode alternates: the second take is the first buffer again.
      for (int i = 0; i < 2; ++i) {
        unsigned char* block = nullptr;
        unsigned char* again = s.GetNextSendBuffer(&block, 8);
        if (closes) {
          EXPECT_EQ(again, nullptr);
        } else {
          EXPECT_NE(again, nullptr);
          s.ReleaseBuffer(again);
        }
      }
    });
    // A late abort of a send kept below gives back nothing of a closed session.
    transport.PostHeld(24);
    ASSERT_TRUE(transport.Quiet());
  }
}

// A general listen that the transport completes with 0x53 asks the
// application for another listener and reports nothing to the handler.
TEST(SessionListen, ReturnCode53AsksForANewListener) {
  struct ListenApp : KyApp {
    void NewListen() override { ++asked; }
    int asked = 0;
  };
  KyApp::ResetCloseOnceForTesting();
  ListenApp app;
  Callbacks h;
  KySessionSingle s(nullptr, &h);
  s.Listen(nullptr);
  KySessionSingle::Block b{};
  b.dcb.DCbCmd = 0x91;
  b.dcb.DCbRetCode = 0x53;
  b.owner = &s;
  KySessionSingle::ktlSessionPostFunction(&b.dcb);
  EXPECT_EQ(app.asked, 1);
  EXPECT_EQ(h.seen, "");
  EXPECT_EQ(s.GetStatus(), unsigned(KySessionSingle::kCreated));
  EXPECT_FALSE(s.GetHangupReceived());
}

// A general listen that takes a caller has the application make another
// listener, on the application's thread and once; when that caller's set-up
// then fails with 0x53, no further listener is asked for and the handler
// hears of the failure.
TEST(SessionListen, ListenThatTookACallerIsReplacedOnce) {
  struct ListenApp : KyApp {
    void NewListen() override { ++asked; }
    int asked = 0;
  };
  KyApp::ResetCloseOnceForTesting();
  ListenApp app;
  Callbacks h;
  KySessionSingle s(nullptr, &h);
  s.Listen(nullptr);
  KySessionSingle::Block b{};
  b.dcb.DCbCmd = 0x91;
  b.dcb.DCbPostRoutine = KySessionSingle::ktlSessionPostFunction;
  b.owner = &s;
  KySessionSingle::ktlReplaceListenFunction(&b.dcb);
  KySessionSingle::ktlReplaceListenFunction(&b.dcb);
  EXPECT_EQ(app.asked, 0);
  while (KyEvent* e = app.GetEventQueue().Next(false))
    if (!app.ProcessEventI(e)) delete e;
  EXPECT_EQ(app.asked, 1);
  EXPECT_TRUE(s.ListenReplaced());
  b.dcb.DCbRetCode = 0x53;
  KySessionSingle::ktlSessionPostFunction(&b.dcb);
  EXPECT_EQ(app.asked, 1);
  EXPECT_EQ(h.seen, "error 83 ");
}

TEST(SessionStreams, PurposeLabels) {
  std::uint8_t label[64];
  KySessionSingle::PurposeLabel("FILES", label);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(label), 32), "KTL3SPECKTL3SPECKTL3SPECKTL3SPEC");
  EXPECT_EQ(label[32], 0x10);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(label) + 33, 5), "FILES");
  EXPECT_EQ(label[38], ' ');
  EXPECT_EQ(label[63], ' ');
  KySessionSingle::PurposeLabel(std::string(32, 'n').c_str(), label);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(label), 28), "KTL3DISPKTL3DISPKTL3DISPKTL3");
  EXPECT_EQ(label[28], 0);
  EXPECT_EQ(label[29], 1);
  EXPECT_EQ(label[30], 6);
  EXPECT_EQ(label[31], 0);
}

TEST(SessionStreams, AuxiliaryKeyLabelNamesTheFileManager) {
  std::uint8_t label[64];
  KySessionSingle::AuxPurposeLabel(label);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(label), 64),
            "KTL3SPECKTL3SPECKTL3SPECKTL3SPEC\x10qfmqfmqfmqfmqfm" + std::string(16, ' '));
}

// A record-length size of -2 switches the send side to stream mode with
// length records once a send has completed, not before and not after a
// failed one.
TEST(SessionStreams, NegativeRecordLengthSizeSwitchesAfterTheNextSend) {
  Callbacks h;
  KySessionSingle s(nullptr, &h);
  ASSERT_EQ(s.AllocSendBuffers(64), 0);
  s.SetStreamRecordLengthSize(-2);
  for (std::uint8_t rc : {std::uint8_t{9}, std::uint8_t{0}}) {
    EXPECT_EQ(s.GetModeSend(), 0u);
    EXPECT_EQ(s.GetStreamRecordLengthSize(), -2);
    unsigned char* block = nullptr;
    ASSERT_NE(s.GetNextSendBuffer(&block, 8), nullptr);
    auto* sent = reinterpret_cast<KySessionSingle::Block*>(block);
    sent->dcb.DCbCmd = 0x94;
    sent->dcb.DCbRetCode = rc;
    KySessionSingle::ktlSessionPostFunction(&sent->dcb);
  }
  EXPECT_EQ(s.GetModeSend(), 1u);
  EXPECT_EQ(s.GetStreamRecordLengthSize(), 2);
  EXPECT_EQ(s.GetModeRecv(), 0u);
}

TEST(LineSerial, SettersKeepTheOldValueForTextsTooLong) {
  KyConnectionLineSerial line(nullptr, nullptr);
  struct Port {
    const char* set;
    const char* want;
  };
  for (const Port& p : {Port{"/dev/ttyS0", "ttyS0"}, Port{nullptr, "ttyS0"},
                        Port{"ttyUSB012", "toolong"}, Port{"/dev/cu.usb123", "toolong"},
                        Port{"/devx", "/devx"}, Port{"ttyUSB01", "ttyUSB01"}}) {
    line.SetPortname(p.set);
    EXPECT_STREQ(line.GetPortname(), p.want) << (p.set ? p.set : "null");
  }
  using Setter = void (KyConnectionLineSerial::*)(const char*);
  using Getter = const char* (KyConnectionLineSerial::*)() const;
  struct Text {
    Setter set;
    Getter get;
    std::size_t most;
  };
  for (const Text& t : {Text{&KyConnectionLineSerial::SetStringDial,
                             &KyConnectionLineSerial::GetStringDial, 10},
                        Text{&KyConnectionLineSerial::SetStringSend,
                             &KyConnectionLineSerial::GetStringSend, 40},
                        Text{&KyConnectionLineSerial::SetStringSetup1,
                             &KyConnectionLineSerial::GetStringSetup1, 40},
                        Text{&KyConnectionLineSerial::SetStringSetup2,
                             &KyConnectionLineSerial::GetStringSetup2, 40},
                        Text{&KyConnectionLineSerial::SetStringHangup,
                             &KyConnectionLineSerial::GetStringHangup, 40},
                        Text{&KyConnectionLineSerial::SetStringAnswer,
                             &KyConnectionLineSerial::GetStringAnswer, 40}}) {
    const std::string fits(t.most, 'a'), tooLong(t.most + 1, 'b');
    (line.*t.set)(fits.c_str());
    (line.*t.set)(tooLong.c_str());
    (line.*t.set)(nullptr);
    EXPECT_EQ((line.*t.get)(), fits) << t.most;
  }
  line.SetStringDial("ATD");
  KyConnectionLineSerial copy(nullptr, &line);
  EXPECT_STREQ(copy.GetStringDial(), "ATD");
  EXPECT_STREQ(copy.GetPortname(), "ttyUSB01");
  EXPECT_TRUE(copy.GetRtscts());
  EXPECT_EQ(copy.GetDataRate(), 57600u);
}

// The serial settings as the driver gets them from the request: the
// hang-up command goes in two fields, split after its 10th character, and
// comes out whole.
TEST(LineSerial, DriverGetsTheSettingsAndTheWholeHangupCommand) {
  struct Case {
    std::string hangup, head, rest;
  };
  for (const Case& c : {Case{"", "", ""}, Case{"ATH", "ATH", ""},
                        Case{"ATH0+++ATZ", "ATH0+++ATZ", ""},
                        Case{"ATH0+++ATZ1", "ATH0+++ATZ", "1"},
                        Case{"AT&F&C1&D2H0", "AT&F&C1&D2", "H0"},
                        Case{"ATH0ATZ0ATE0", "ATH0ATZ0AT", "E0"},
                        Case{std::string(40, 'h'), std::string(10, 'h'), std::string(30, 'h')}}) {
    SCOPED_TRACE(c.hangup);
    KyConnectionLineSerial line(nullptr, nullptr);
    line.SetPortname("/dev/ttyS1");
    line.SetAddress("5551234");
    line.SetStringDial("ATD?D");
    line.SetStringSetup1("ATZ");
    line.SetStringHangup(c.hangup.c_str());
    line.SetDialmode(1);
    line.SetDataRate(19200);
    line.SetNullModem(true);
    line.SetCarrierIgnore(true);
    std::uint8_t args[375] = {};
    line.FillArguments(args);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(args + KTL_SNMARG_UART_HANGUP)), c.head);
    EXPECT_EQ(args[KTL_SNMARG_UART_HANGUP + 10], 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(args + KTL_SNMARG_UART_HANGUP_REST)), c.rest);
    EXPECT_EQ(args[KTL_SNMARG_UART_CARRIER_IGNORE], 0);  // kept by the line only
    K0Cb net{};
    net.K0CbProtocol = KTL_PROT_UART;
    KtlDrvSnmSettings(&net, args, sizeof args);
    KtlDrvPart* part = KtlDrvPartFind(&net);
    ASSERT_NE(part, nullptr);
    EXPECT_STREQ(part->uart.hangup, c.hangup.c_str());
    EXPECT_STREQ(part->uart.portName, "ttyS1");
    EXPECT_STREQ(part->uart.phone, "5551234");
    EXPECT_STREQ(part->uart.dial, "ATD?D");
    EXPECT_STREQ(part->uart.setup1, "ATZ");
    EXPECT_EQ(part->uart.dialMode, 1);
    EXPECT_EQ(part->uart.dataRate, 19200u);
    EXPECT_EQ(part->uart.nullModem, 1);
    EXPECT_EQ(part->uart.carrierIgnore, 0);
    EXPECT_NE(part->uart.modemString, nullptr);
    KtlDrvSnmRelease(&net);
  }
}

TEST(LineTcp, RemoteHostText) {
  struct Case {
    const char* address;
    const char* want;
  };
  for (const Case& c : {Case{"127.0.0.1:6502", "127.0.0.1:6502"}, Case{"10.1.2.3", "10.1.2.3"},
                        Case{"localhost:6502", "127.0.0.1:6502"},
                        Case{"no-such-host.invalid:7", "no-such-host.invalid:7"},
                        Case{"0.1.2.3", "0.1.2.3"}}) {
    char out[32];
    KyConnectionLineTcp::RemoteHostText(c.address, out);
    EXPECT_STREQ(out, c.want) << c.address;
  }
}

TEST(LineTcp, ModelCopyKeepsItsOwnUrl) {
  auto* model = new KyConnectionLineTcp(nullptr, nullptr);
  model->SetUrlHttp("http://proxy.example:3128/");
  model->SetSendPort(7000);
  KyConnectionLineTcp copy(nullptr, model);
  delete model;
  EXPECT_STREQ(copy.GetUrlHttp(), "http://proxy.example:3128/");
  EXPECT_EQ(copy.GetSendPort(), 7000u);
  copy.SetUrlHttp("");
  EXPECT_EQ(copy.GetUrlHttp(), nullptr);
}

TEST(NetUdp, MtuAndBroadcastTexts) {
  KyConnectionNetUdp udp(nullptr);
  for (auto [set, want] : {std::pair<unsigned, unsigned>{6000, 5200}, {1400, 1400}, {5200, 5200}}) {
    udp.SetMtu(set);
    EXPECT_EQ(udp.GetMtu(), want);
  }
  KyList<KyBroadcastAddress> list;
  const std::string tooLong(257, 'x');
  for (const char* t : {"10.0.0.255", "host.example:1971", tooLong.c_str()}) {
    KyBroadcastAddress a(t);
    list.Add(a);
  }
  const std::string block = KyConnectionNetUdp::BroadcastTexts(&list);
  ASSERT_EQ(block.size(), 771u);
  EXPECT_STREQ(block.c_str(), "10.0.0.255");
  EXPECT_STREQ(block.c_str() + 257, "host.example:1971");
  EXPECT_STREQ(block.c_str() + 514, "");
  EXPECT_TRUE(KyConnectionNetUdp::BroadcastTexts(nullptr).empty());
  KyBroadcastAddress none(nullptr);
  EXPECT_STREQ(none.GetValue(), "");
  KyBroadcastAddress limit(std::string(256, 'y').c_str());
  EXPECT_EQ(std::strlen(limit.GetValue()), 256u);
}

}  // namespace
