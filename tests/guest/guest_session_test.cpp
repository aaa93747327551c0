// Guest sessions end to end: the session server runs in this process with
// the test implementation of the host-application operations, listening on
// a loopback TCP line; zelvo_test_guest processes (their own transport
// stacks) call it and log in. System accounts are checked by a real PAM
// stack: main() writes pam_wrapper's service files and a pam_matrix password
// file, then runs the program again with pam_wrapper preloaded.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../peer_process.hpp"
#include "../peers/ky_station/test_line.hpp"
#include "auth/qss_login.hpp"
#include "auth/qss_rpc.hpp"
#include "auth/rsa_crypto.h"
#include "auth/tests/qss_fabric.hpp"
#include "base/qlog/qlog.hpp"
#include "framework/host_portal.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyconnectionline.hpp"
#include "framework/kyevent.hpp"
#include "ktl/core/ktl2_bind.hpp"
#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"
#include "sessionserver/kyhandlersessionserver.hpp"
#include "sessionserver/kysessionsingleserver.hpp"
#include "sessionserver/login_backoff.hpp"
#include "sessionserver/portal_login.hpp"
#include "sessionserver/security_server_login.hpp"
#include "test_host_operations.hpp"

using namespace std::chrono_literals;
using S = KySessionSingleServer;

namespace {

constexpr auto kWait = 60s;

using testpeers::Journal;
using testpeers::LinkRandomDevices;

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  return remove(path);
}

// A zelvo_test_guest process with its standard input and output on pipes,
// below an installation root of its own. It runs without the PAM wrapper
// this program preloads.
class Guest {
 public:
  // `more`: further options of the test guest.
  explicit Guest(std::uint16_t port, const char* host = "ZELVOHOST",
                 const std::vector<std::string>& more = {})
      : process_(Arguments(port, host, more), "/tmp/zelvo-testguest-XXXXXX", nullptr,
                 {"LD_PRELOAD"}) {}
  void Say(const std::string& command) { EXPECT_TRUE(process_.Send(command)) << command; }
  // The next record from the host (hex, zero bytes of the transport included).
  std::string Record() {
    const std::string l = journal.Next("RECV ");
    return l.empty() ? "" : l.substr(5);
  }
  // Asks the guest to end and waits for its exit: true when it ended by
  // itself within the (generous) limit.
  bool Quit() {
    Say("QUIT");
    return process_.Wait(std::chrono::seconds(120)) != -1;
  }
  void Kill() { process_.Kill(); }

 private:
  static std::vector<std::string> Arguments(std::uint16_t port, const char* host,
                                            const std::vector<std::string>& more) {
    std::vector<std::string> a{ZELVO_TEST_GUEST, "--call", std::to_string(port), "--host", host};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }
  testpeers::PeerProcess process_;

 public:
  Journal& journal = process_.journal;
};

// The local user's answers to confirmation questions, for every session.
struct Prompts {
  std::mutex m;
  std::condition_variable cv;
  int asked = 0, withdrawn = 0;
  int answer = 0;
};

class PromptingHandler : public KyHandlerSessionServer {
 public:
  explicit PromptingHandler(Prompts* p) : p_(p) {}
  int OnConfirmAccess(KySessionSingleServer*) override {
    std::unique_lock<std::mutex> g(p_->m);
    ++p_->asked;
    p_->cv.notify_all();
    p_->cv.wait(g, [&] { return p_->answer != 0 || cancelled_; });
    return cancelled_ ? S::kAccessRefused : p_->answer;
  }
  int OnConfirmAccessCancel(KySessionSingleServer*) override {
    std::lock_guard<std::mutex> g(p_->m);
    if (!cancelled_) ++p_->withdrawn;
    cancelled_ = true;
    p_->cv.notify_all();
    return 0;
  }

 private:
  Prompts* p_;
  bool cancelled_ = false;
};

// Records that reached the host's transport while no receive was queued for
// them (the guest sends them again after its time-out).
std::uint32_t RecordsFindingNoReceive() {
  return Ktl2Of(KtlDefaultStack())->cnt.recvNoBlock;
}

// A listening session whose receive after the dispatch answer, when the
// answer is already with the transport, is queued only once the guest's
// next record has arrived: the widest gap a busy host can leave there.
class LateReceiveSession : public S {
 public:
  using S::S;
  int Receive(std::uint32_t length, unsigned char* buffer) override {
    if (GetServerStatus() == kDispatchAnswered && !looked_.exchange(true) &&
        AnswerWithTheTransport()) {
      const auto until = std::chrono::steady_clock::now() + kWait;
      while (RecordsFindingNoReceive() == atDispatch_ && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    }
    return S::Receive(length, buffer);
  }
  // The count when the dispatch record arrived.
  std::atomic<std::uint32_t> atDispatch_{0};

 protected:
  void InternalReceivePost(Block* block) override {
    if (GetServerStatus() == kWaitDispatch && block->dcb.DCbRetCode == 0 &&
        block->dcb.DCbPort != nullptr) {
      atDispatch_ = RecordsFindingNoReceive();
      port_ = static_cast<const KyCb*>(block->dcb.DCbPort);
      sentAtDispatch_ = port_->KyRecSent;
    }
    S::InternalReceivePost(block);
  }

 private:
  // The dispatch answer is queued, on its way or already acknowledged.
  bool AnswerWithTheTransport() const {
    return port_ != nullptr && (port_->KyDcbQueue != nullptr || port_->KyOldDcb != nullptr ||
                                port_->KyRecSent != sentAtDispatch_);
  }
  const KyCb* port_ = nullptr;
  std::uint32_t sentAtDispatch_ = 0;
  // The first receive after the answer was looked at.
  std::atomic<bool> looked_{false};
};

// The host application of these tests: accepts every guest, keeps a
// listening session ready and removes closed sessions.
class HostApp : public KyApp {
 public:
  bool ProcessEventI(KyEvent* e) override {
    const unsigned type = e->GetType();
    journal.Add("EVENT " + std::to_string(type));
    if (type == 12001 && e->GetLiveSender() != nullptr)
      PostEvent(new KyEvent(e->GetLiveSender(), S::kEvDispatchAccept, 0, 0, 0u, nullptr));
    if ((type == 12023 || type == 12024) && e->GetLiveSender() != nullptr)
      RemoveSession(static_cast<KySession*>(e->GetLiveSender()), true);
    if (type == S::kEvOpened && onOpened) onOpened();
    return KyApp::ProcessEventI(e);
  }
  // The next listening session when the listening one took its caller
  // (then no open event asks for it).
  void NewListen() override {
    if (onOpened) onOpened();
  }
  Journal journal;
  std::function<void()> onOpened;
};

class GuestSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    KyApp::ResetCloseOnceForTesting();
    // Failed logins of earlier tests hold no login of this one back.
    sessionserver::LoginBackoff::Host().Clear();
    app_ = std::make_unique<HostApp>();
    app_->SetName("ZELVOHOST");
    ASSERT_EQ(app_->GetKtl().Initialize(KTL_GLOP_LOCAL_ADDR_STATION, false, 50, 20, 15, 25, true,
                                        nullptr),
              0);
    ASSERT_EQ(app_->GetKtl().OpenProtocol(KyKtl::kTcpLine), 0);
    app_->Open();
    ops_.AllowEncryptions(1);  // record sessions may carry the logins
    ops_.SetHostPassword("Secret1");
    port_ = kystation::FreeLoopbackPort();
    line_ = new KyConnectionLineTcp(new KyHandlerConnection, nullptr);
    line_->SetName("HOSTLISTEN");
    line_->SetReceivePort(port_);
    line_->SetSendPort(port_);
    ASSERT_EQ(line_->Open(), 0);
    app_->AddConnection(line_);
    app_->onOpened = [this] { Listen(); };
    loop_ = std::thread([this] { app_->Exec(); });
    Listen();
  }
  void TearDown() override {
    // Sessions close here, while their guests still answer the hang-up;
    // the loop removes them.
    std::vector<KySession*> open;
    app_->SessionListBlock();
    for (int i = 0; i < app_->GetSessionList()->GetCount(); ++i)
      open.push_back(app_->GetSessionList()->GetAt(i));
    app_->SessionListRelease();
    for (KySession* s : open)
      if (Ky::IsLive(s)) s->Close(true);
    const auto until = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      app_->SessionListBlock();
      const int n = app_->GetSessionList()->GetCount();
      app_->SessionListRelease();
      if (n == 0 || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(10ms);
    }
    guests_.clear();
    app_->onOpened = nullptr;
    app_->Close(false);
    loop_.join();
    KyPointerList<KySession>* sessions = app_->GetSessionList();
    while (sessions->GetCount() > 0) app_->RemoveSession(sessions->GetAt(0), true);
    KyPointerList<KyConnection>* list = app_->GetConnectionList();
    while (list->GetCount() > 0) app_->RemoveConnection(list->GetAt(0), true);
    app_.reset();
    KyHandlerSessionServer::SetLoginTimeoutForTesting(60000ms);
  }
  // A listening session in the current access mode.
  void Listen() {
    auto* handler = new PromptingHandler(&prompts_);
    S* s = lateReceive_ ? new LateReceiveSession(handler) : new S(handler);
    lastListening_ = s;
    s->SetConnection(line_);
    s->SetAccessMode(mode_);
    app_->AddSession(s);
    ASSERT_FALSE(s->Open());
  }
  // A guest whose call reached the host's listening session.
  Guest& Call() {
    guests_.push_back(std::make_unique<Guest>(port_));
    Guest& g = *guests_.back();
    // Its first line says whether its line opened (else "LINEERR", "FAILED").
    EXPECT_EQ(g.journal.Next(""), "READY") << g.journal.All();
    g.Say("CALL");
    EXPECT_NE(g.journal.Next("OPEN"), "") << g.journal.All();
    return g;
  }
  // A guest that called, was accepted and sent its init record; returns the
  // host's init record.
  Guest& Connect(std::string* init = nullptr, unsigned version = 5) {
    Guest& g = Call();
    g.Say("DISPATCH " + std::to_string(version));
    const std::string answer = g.Record();
    EXPECT_EQ(answer.substr(0, 6), version == 6 ? "010600" : "010500") << g.journal.All();
    if (version == 6) {
      // The guest's streams run with the key it asked for ("very high").
      EXPECT_EQ(g.journal.Next("STREAM"), "STREAM 7") << g.journal.All();
    }
    if (init != nullptr || version == 5) {
      g.Say(initCommand_);
      const std::string r = g.Record();
      EXPECT_EQ(r.substr(0, 2), initAnswer_) << g.journal.All();
      if (init != nullptr) *init = r;
    }
    return g;
  }
  // The host's encryption layer, for guests that ask for streams.
  void StartEncryption() {
    const char* root = std::getenv("ZELVO_ROOT");
    ASSERT_NE(root, nullptr);
    LinkRandomDevices(root);
    bool allowed[8] = {true, true, true, true, true, true, true, true};
    ASSERT_TRUE(app_->InitializeEncryption(3, true, allowed, 0));
  }
  // Waits until the application holds `n` sessions.
  bool SessionsLeft(int n) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      app_->SessionListBlock();
      const int now = app_->GetSessionList()->GetCount();
      app_->SessionListRelease();
      if (now == n) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  static std::uint32_t Flm(const std::string& initHex) {
    return static_cast<std::uint32_t>(std::stoul(initHex.substr(24, 2), nullptr, 16) |
                                      std::stoul(initHex.substr(26, 2), nullptr, 16) << 8 |
                                      std::stoul(initHex.substr(28, 2), nullptr, 16) << 16);
  }

  std::unique_ptr<HostApp> app_;
  guesttest::TestHostOperations ops_;
  KyConnectionLineTcp* line_ = nullptr;
  std::uint16_t port_ = 0;
  std::thread loop_;
  S::Accessmode mode_ = S::zelvo_authentication;
  // Listening sessions are LateReceiveSessions.
  bool lateReceive_ = false;
  S* lastListening_ = nullptr;
  // The init record every guest of Connect sends.
  std::string initCommand_ = "INIT 2 2100000 800 0x48";
  // The first byte (hex) of the host's answer to it: the init record, or
  // in the security-server mode the request to log in there.
  std::string initAnswer_ = "0e";
  Prompts prompts_;
  std::vector<std::unique_ptr<Guest>> guests_;
};

// Host password: wrong answers are refused (the third ends the session),
// the right one admits the guest.
TEST_F(GuestSessions, HostPasswordLogin) {
  std::string init;
  Guest& g = Connect(&init);
  EXPECT_TRUE(Flm(init) & 0x800) << init;  // password required
  g.Say("PASSWORD wrong");
  EXPECT_EQ(g.Record(), "0a010000");
  g.Say("PASSWORD Secret1");
  EXPECT_EQ(g.Record(), "0a000000");
  EXPECT_NE(app_->journal.Next("EVENT 12027"), "");

  Guest& h = Connect();
  for (const char* answer : {"0a010000", "0a010000", "0a020000"}) {
    h.Say("PASSWORD nope");
    EXPECT_EQ(h.Record(), answer);
  }
  EXPECT_NE(h.journal.Next("CLOSED"), "");
}

// The init record tells the guest whether the host's transport resends
// lost records; on the guest's TCP line the transport does as it says, for
// a record-form guest and for a stream-form one on each of its streams.
TEST_F(GuestSessions, RetransmissionsAsTheInitRecordSays) {
  ASSERT_NO_FATAL_FAILURE(StartEncryption());
  struct Case {
    bool disabled;
    unsigned version;  // 5 records, 6 streams
  };
  std::vector<KySession*> seen;
  for (const Case& c : {Case{true, 5}, Case{false, 5}, Case{true, 6}, Case{false, 6}}) {
    const bool disabled = c.disabled;
    SCOPED_TRACE(std::to_string(disabled) + " " + std::to_string(c.version));
    ops_.retransmissionsDisabled = disabled;
    std::string init;
    Connect(&init, c.version);
    // The extension block follows the error text (its length at 96): its
    // eighth byte is the retransmission flag.
    ASSERT_GE(init.size(), 2u * 98);
    const unsigned text = static_cast<unsigned>(std::stoul(init.substr(2 * 96, 2), nullptr, 16) |
                                                std::stoul(init.substr(2 * 97, 2), nullptr, 16) << 8);
    const std::size_t flag = 2 * ((text == 0 ? 98 : 99 + text) + 7);
    ASSERT_GE(init.size(), flag + 2) << init;
    EXPECT_EQ(init.substr(flag, 2), disabled ? "01" : "00") << init;
    S* guest = nullptr;
    app_->SessionListBlock();
    for (int i = 0; i < app_->GetSessionList()->GetCount(); ++i) {
      auto* s = dynamic_cast<S*>(app_->GetSessionList()->GetAt(i));
      if (s != nullptr && s->GetServerStatus() > S::kWaitDispatch &&
          std::find(seen.begin(), seen.end(), s) == seen.end())
        guest = s;
    }
    app_->SessionListRelease();
    ASSERT_NE(guest, nullptr);
    seen.push_back(guest);
    EXPECT_EQ(guest->RetransmissionsOff(), disabled);
  }
}

// Local accounts through PAM: the two-step and the one-step login, a
// cancelled password step that counts nothing, and failures of both kinds
// that add up to the end of the session.
// The same host in another access mode.
template <S::Accessmode mode>
class GuestSessionsIn : public GuestSessions {
 protected:
  void SetUp() override {
    mode_ = mode;
    GuestSessions::SetUp();
  }
};
using SystemAccountSessions = GuestSessionsIn<S::system_authentication>;
using IndividualSessions = GuestSessionsIn<S::zelvo_individual_authentication>;

TEST_F(SystemAccountSessions, Logins) {
  std::string init;
  Guest& g = Connect(&init);
  g.Say("SYSLOGIN alice -");
  g.Say("SYSPASSWORD 1 secret");
  std::string answer = g.Record();
  EXPECT_EQ(answer.substr(0, 4), "1200") << answer;
  EXPECT_EQ(answer.size(), 2u * 12);  // 10 bytes and two zero bytes

  Guest& h = Connect();
  h.Say("ONESTEP alice - secret");
  EXPECT_EQ(h.Record().substr(0, 4), "1200");

  Guest& m = Connect();
  m.Say("SYSLOGIN alice -");
  m.Say("SYSPASSWORD 0 whatever");  // cancelled
  answer = m.Record();
  EXPECT_EQ(answer.substr(0, 2), "40");
  EXPECT_EQ(answer.substr(26, 2), "ff");
  m.Say("ONESTEP alice - bad");
  EXPECT_EQ(m.Record().substr(0, 4), "1201");
  m.Say("SYSLOGIN alice -");
  m.Say("SYSPASSWORD 1 bad");
  EXPECT_EQ(m.Record().substr(26, 2), "01");
  m.Say("ONESTEP alice - bad");
  EXPECT_EQ(m.Record().substr(26, 2), "02");
  EXPECT_NE(m.journal.Next("CLOSED"), "");
  // Nobody is asked to confirm these logins, and the guests know it.
  for (Guest* admitted : {&g, &h}) {
    EXPECT_NE(admitted->journal.Next("ADMITTED"), "") << admitted->journal.All();
    EXPECT_FALSE(admitted->journal.Has("ASKED"));
  }
}

// A mode whose login no guest can perform: the guest learns why and the
// session ends.
TEST_F(IndividualSessions, ErrorInitRecordAndClose) {
  Guest& g = Call();
  g.Say("DISPATCH 5");
  EXPECT_EQ(g.Record().substr(0, 6), "010500");
  g.Say("INIT 2 2100000 800 0x48");
  const std::string init = g.Record();
  EXPECT_EQ(init.substr(6, 4), "0000");   // no version: an error
  EXPECT_EQ(init.substr(154, 2), "3c");   // byte 77
  EXPECT_NE(g.journal.Next("CLOSED"), "");
}

// A record-mode guest on a host that allows streams only (as every host
// configuration does): its init record carries the refusal (60), its
// password gets no answer and the session ends.
TEST_F(GuestSessions, RefusedRecordTransportTakesNoPassword) {
  ops_.recordTransport = false;
  Guest& g = Call();
  g.Say("DISPATCH 5");
  EXPECT_EQ(g.Record().substr(0, 6), "010500");
  g.Say("INIT 2 2100000 800 0x48");
  const std::string init = g.Record();
  EXPECT_EQ(init.substr(6, 4), "0000") << init;  // no version: an error
  EXPECT_EQ(init.substr(154, 2), "3c") << init;  // byte 77
  g.Say("PASSWORD Secret1");
  EXPECT_NE(g.journal.Next("CLOSED"), "") << g.journal.All();
  EXPECT_FALSE(g.journal.Has("RECV 0a")) << g.journal.All();
  EXPECT_FALSE(app_->journal.Has("EVENT 12027"));
}

// The guest sends its init record the moment the dispatch answer arrives;
// the host has queued its receive before the answer went out, so the record
// is taken at once and not dropped until the guest sends it again.
class LateReceiveSessions : public GuestSessions {
 protected:
  void SetUp() override {
    lateReceive_ = true;
    GuestSessions::SetUp();
  }
};

TEST_F(LateReceiveSessions, InitRecordRightAfterTheDispatchAnswerIsTaken) {
  auto* first = static_cast<LateReceiveSession*>(lastListening_);
  Guest& g = Connect();
  EXPECT_EQ(RecordsFindingNoReceive(), first->atDispatch_.load()) << g.journal.All();
}

// The host's log (info and above) in a file of the test's own below the
// installation root.
template <class Base>
class Logged : public Base {
 protected:
  void SetUp() override {
    qlog::config cfg;
    cfg.file_log_level = qlog::info;
    cfg.global_log_level = qlog::trace;
    // A name of its own: qlog keeps its file sink while the file stays the same.
    name_ = std::string("/logs/") +
            ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
    cfg.logfile_name = name_;
    cfg.logfile_folder_old = "/logs/old";
    ASSERT_FALSE(qlog::configure(cfg, false));
    Base::SetUp();
  }
  void TearDown() override {
    Base::TearDown();
    qlog::disable_logging();
  }
  std::string Log() {
    std::ifstream in(std::string(std::getenv("ZELVO_ROOT")) + name_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The first log line that holds `text`, once it is there (empty if never).
  std::string Line(const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    for (;;) {
      const std::string log = Log();
      const std::size_t at = log.find(text);
      if (at != std::string::npos) {
        const std::size_t begin = log.rfind('\n', at);
        const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
        return log.substr(from, log.find('\n', at) - from);
      }
      if (std::chrono::steady_clock::now() > until) return "";
      std::this_thread::sleep_for(10ms);
    }
  }
  // Whether the log line holding `text` has the severity ("info", "warning").
  bool LoggedAt(const std::string& text, const std::string& severity) {
    const std::string line = Line(text);
    return !line.empty() && line.find("[" + severity + "]") != std::string::npos;
  }

 private:
  std::string name_;
};
using LoggedSessions = Logged<GuestSessions>;
using LoggedSystemAccountSessions = Logged<SystemAccountSessions>;
using LoggedIndividualSessions = Logged<IndividualSessions>;

// Each outcome of a host-password login names the guest's address and the
// access mode: refused tries and the lock-out as warnings, the admission as
// information. A call for a name the host does not have is dropped with a
// line that names it.
TEST_F(LoggedSessions, LoginOutcomesNameThePeer) {
  Guest& g = Connect();
  g.Say("PASSWORD wrong");
  EXPECT_EQ(g.Record(), "0a010000");
  g.Say("PASSWORD Secret1");
  EXPECT_EQ(g.Record(), "0a000000");
  Guest& h = Connect();
  for (int i = 0; i < 3; ++i) {
    h.Say("PASSWORD nope");
    h.Record();
  }
  const std::string who = ": peer 127.0.0.1, access mode host password, user name -";
  EXPECT_TRUE(LoggedAt("Login refused (try 1 of 3)" + who, "warning")) << Log();
  EXPECT_TRUE(LoggedAt("Login admitted (credentials accepted)" + who, "info")) << Log();
  EXPECT_TRUE(LoggedAt("Login refused 3 times: locked out, closing session" + who, "warning"))
      << Log();

  guests_.push_back(std::make_unique<Guest>(port_, "NOBODYHERE"));
  Guest& stranger = *guests_.back();
  EXPECT_EQ(stranger.journal.Next(""), "READY") << stranger.journal.All();
  stranger.Say("CALL");
  EXPECT_TRUE(LoggedAt("Call for \"NOBODYHERE\" from 127.0.0.1 dropped: no such name here", "info"))
      << Log();
}

// System logins name the user (never the password); an init record with
// an error is a warning.
TEST_F(LoggedSystemAccountSessions, UserNamedPasswordNot) {
  Guest& g = Connect();
  g.Say("ONESTEP alice - Wr0ngPass");
  EXPECT_EQ(g.Record().substr(0, 4), "1201");
  g.Say("ONESTEP alice - secret");
  EXPECT_EQ(g.Record().substr(0, 4), "1200");
  const std::string who = ": peer 127.0.0.1, access mode system account, user name \"alice\"";
  EXPECT_TRUE(LoggedAt("Login refused (try 1 of 3)" + who, "warning")) << Log();
  EXPECT_TRUE(LoggedAt("Login admitted (credentials accepted)" + who, "info")) << Log();
  const std::string log = Log();
  EXPECT_EQ(log.find("Wr0ngPass"), std::string::npos);
  EXPECT_EQ(log.find("secret"), std::string::npos);
}

// Failed sessions for "alice" from another address hold alice's login from
// this one only by the small cap, and the back-off's line counts them.
TEST_F(LoggedSystemAccountSessions, FailuresFromElsewhereDelayTheUserLittle) {
  const auto settings = sessionserver::LoginBackoffSettingsFromProfile();
  for (int i = 0; i < 12; ++i)
    sessionserver::LoginBackoff::Host().Failed("10.9.9.9", "alice", std::chrono::steady_clock::now(),
                                               settings);
  Guest& g = Connect();
  g.Say("ONESTEP alice - secret");
  EXPECT_EQ(g.Record().substr(0, 4), "1200");
  EXPECT_TRUE(LoggedAt("Login back-off: the answer is delayed by 2000 ms after 12 failed sessions "
                       "within 600 s, 12 of the user name's from other addresses (peer 127.0.0.1",
                       "warning"))
      << Log();
}

TEST_F(LoggedIndividualSessions, ErrorInitRecordIsAWarning) {
  Guest& g = Call();
  g.Say("DISPATCH 5");
  EXPECT_EQ(g.Record().substr(0, 6), "010500");
  g.Say("INIT 2 2100000 800 0x48");
  EXPECT_EQ(g.Record().substr(154, 2), "3c");
  EXPECT_TRUE(LoggedAt("Init record with error", "warning")) << Log();
  EXPECT_NE(Line("Init record with error").find("peer 127.0.0.1, access mode individual"),
            std::string::npos);
}

// A guest that calls and then says nothing more is closed in time.
TEST_F(GuestSessions, LoginTimeOutCloses) {
  KyHandlerSessionServer::SetLoginTimeoutForTesting(300ms);
  Guest& g = Call();
  g.Say("DISPATCH 5");
  EXPECT_NE(g.journal.Next("CLOSED"), "");
  EXPECT_NE(app_->journal.Next("EVENT 12045"), "");
}

// The same with the guests' connections counted as callers before their
// login, as the engine counts them.
class CountedGuestSessions : public GuestSessions {
 protected:
  void SetUp() override {
    KtlTcpGuardGuestConnections(true);
    KtlCallersTurnOn(CallerAccount::Bounds{});
    GuestSessions::SetUp();
  }
  void TearDown() override {
    GuestSessions::TearDown();
    KtlCallersTurnOff();
    KtlCallers().SetClock(nullptr);
    KtlTcpGuardGuestConnections(false);
  }
  // The caller of the one session that holds one (other than `besides`).
  static std::uint64_t SessionCaller(KyApp& app, std::uint64_t besides = 0) {
    std::uint64_t caller = 0;
    app.SessionListBlock();
    for (int i = 0; i < app.GetSessionList()->GetCount(); ++i) {
      auto* s = dynamic_cast<S*>(app.GetSessionList()->GetAt(i));
      if (s != nullptr && s->GetCaller() != 0 && s->GetCaller() != besides)
        caller = s->GetCaller();
    }
    app.SessionListRelease();
    return caller;
  }
  static bool Eventually(const std::function<bool()>& what) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!what()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

// A step of a guest at its prompt that the host answered is owed nothing
// more; records that take it no step further (a code the host ignores, its
// init record again) are owed nothing from the moment the host has read
// them, though the host sends nothing back.
TEST_F(CountedGuestSessions, OnlyStepsTheHostHasNotAnsweredAreOwed) {
  Guest& g = Connect();
  const std::uint64_t caller = SessionCaller(*app_);
  ASSERT_NE(caller, 0u);
  EXPECT_FALSE(KtlCallers().Owed(caller)) << "the host answered the init record";
  for (const char* record : {"RAW 01", "INIT 2 2100000 800 0x48"}) {
    SCOPED_TRACE(record);
    const std::uint32_t posted = Ktl2Of(KtlDefaultStack())->cnt.recordsPosted;
    g.Say(record);
    ASSERT_TRUE(Eventually([&] { return Ktl2Of(KtlDefaultStack())->cnt.recordsPosted > posted; }));
    EXPECT_TRUE(Eventually([&] { return !KtlCallers().Owed(caller); }));
  }
  // A login is a step: it is answered, and owed nothing after.
  g.Say("PASSWORD wrong");
  EXPECT_EQ(g.Record(), "0a010000");
  EXPECT_FALSE(KtlCallers().Owed(caller));
}

// A guest whose dispatch record the host answered got further than one whose
// call has just taken a listen. The account's clock stands still, so both
// have their turn since the same moment and only one of them may be spared
// for it: a newcomer to the full table ends the guest that only called,
// though it came later.
TEST_F(CountedGuestSessions, ANewcomerEndsTheGuestThatOnlyCalledBeforeOneThatSentItsDispatch) {
  const auto now = std::chrono::steady_clock::now();
  KtlCallers().SetClock([now] { return now; });
  KtlCallers().SetBounds({2, 3, 2});
  Guest& dispatched = Call();
  dispatched.Say("DISPATCH 5");
  ASSERT_EQ(dispatched.Record().substr(0, 6), "010500") << dispatched.journal.All();
  const std::uint64_t further = SessionCaller(*app_);
  ASSERT_NE(further, 0u);
  Guest& called = Call();
  // The session takes its caller in its listen's post, which may run after
  // the guest heard its call accepted.
  ASSERT_TRUE(Eventually([&] { return SessionCaller(*app_, further) != 0; }));
  // Until the host has taken and answered the second guest's session
  // configuration, that step counts as made (as far as a dispatch record),
  // and with the clock standing still the two would tie.
  const std::uint64_t onlyCalled = SessionCaller(*app_, further);
  ASSERT_TRUE(Eventually([&] { return !KtlCallers().Waiting(onlyCalled); }));
  const std::uint64_t ended = KtlCallers().EndedSoFar();
  const int newcomer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port_);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = connect(newcomer, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  const bool madeRoom =
      connected && Eventually([&] { return KtlCallers().EndedSoFar() == ended + 1; });
  close(newcomer);
  ASSERT_TRUE(madeRoom);
  ASSERT_FALSE(KtlCallers().Ending(further)) << "the guest that sent its dispatch record";
  EXPECT_TRUE(KtlCallers().Known(further));
  EXPECT_NE(called.journal.Next("CLOSED"), "") << called.journal.All();
}

// What the host ends or holds back as a penalty is no step it owes: a
// guest whose session the host closed (on a record it may not send at its
// prompt), while its connection stays, and a guest whose wrong password's
// refusal the fail delay holds back are owed nothing, so neither counts as
// a step further than a guest silent at its prompt.
class CountedSystemAccountSessions : public CountedGuestSessions {
 protected:
  void SetUp() override {
    mode_ = S::system_authentication;
    // A stand-in for PAM: every password but "secret" is refused, and the
    // refusal held far beyond the test.
    checked_ = 0;
    KyHandlerSessionServer::SetAccountCheckForTesting(
        [](const std::string&, const std::string& password, std::chrono::milliseconds* delay) {
          *delay = std::chrono::minutes(10);
          ++checked_;
          return password == "secret";
        });
    CountedGuestSessions::SetUp();
  }
  void TearDown() override {
    CountedGuestSessions::TearDown();
    KyHandlerSessionServer::SetAccountCheckForTesting(nullptr);
  }
  static inline std::atomic<int> checked_{0};  // checks the stand-in made
};

TEST_F(CountedSystemAccountSessions, NeitherAClosedSessionNorAHeldRefusalIsOwed) {
  {
    SCOPED_TRACE("a session the host closed");
    Guest& g = Connect();
    const std::uint64_t caller = SessionCaller(*app_);
    ASSERT_NE(caller, 0u);
    g.Say("RAW 07");  // the host password's login, not this mode's
    // The guest hears of the close once the host hung its session up.
    ASSERT_NE(g.journal.Next("CLOSED"), "") << g.journal.All();
    EXPECT_FALSE(KtlCallers().Owed(caller));
    EXPECT_TRUE(KtlCallers().Known(caller)) << "the guest's connection is still there";
    EXPECT_TRUE(g.Quit()) << g.journal.All();
  }
  {
    SCOPED_TRACE("a refusal the fail delay holds");
    Guest& g = Connect();
    const std::uint64_t caller = SessionCaller(*app_);
    ASSERT_NE(caller, 0u);
    g.Say("ONESTEP alice - bad");
    // The login is owed its answer from its record until the check is done.
    ASSERT_TRUE(Eventually([&] { return checked_.load() == 1; }));
    EXPECT_TRUE(Eventually([&] { return !KtlCallers().Owed(caller); }));
    EXPECT_TRUE(KtlCallers().Known(caller));
    EXPECT_FALSE(g.journal.Has("RECV 12")) << "the refusal came: " << g.journal.All();
  }
}

// A guest asking for the stream form gets version 6 in the dispatch answer.
TEST_F(GuestSessions, DispatchSixIsAnswered) {
  Guest& g = Call();
  g.Say("DISPATCH 6");
  EXPECT_EQ(g.Record().substr(0, 6), "010600") << g.journal.All();
  EXPECT_NE(app_->journal.Next("EVENT 12001"), "");
  // The host has no encryption: the guest's key request goes unanswered,
  // and the guest still ends when asked.
  EXPECT_TRUE(g.Quit()) << g.journal.All();
}

// A guest in stream form: after the dispatch answer both sides switch to
// encrypted streams whose records carry a two-byte length; the init record
// and a host-password login go through them, with a wrong answer first.
TEST_F(GuestSessions, StreamSessionLogsIn) {
  ASSERT_NO_FATAL_FAILURE(StartEncryption());
  std::string init;
  Guest& g = Connect(&init, 6);
  EXPECT_FALSE(g.journal.Has("STREAMERR")) << g.journal.All();
  EXPECT_TRUE(Flm(init) & 0x800) << init;
  g.Say("PASSWORD wrong");
  EXPECT_EQ(g.Record(), "0a010000");
  g.Say("PASSWORD Secret1");
  EXPECT_EQ(g.Record(), "0a000000");
  EXPECT_NE(app_->journal.Next("EVENT 12027"), "");
  EXPECT_FALSE(g.journal.Has("BADSTREAM")) << g.journal.All();
}

// A guest on a slow machine (3 s for its key) whose connection the host
// closes meanwhile, as a full table closes a caller's to make room: its key
// request, made once its session's port has gone with its line, fails at
// once, and the guest is told, instead of after every try of the request
// (half a minute).
TEST_F(GuestSessions, AKeyRequestAfterTheHostEndedTheSessionFailsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(StartEncryption());
  guests_.push_back(
      std::make_unique<Guest>(port_, "ZELVOHOST", std::vector<std::string>{"--slow-key", "3000"}));
  Guest& g = *guests_.back();
  ASSERT_EQ(g.journal.Next(""), "READY") << g.journal.All();
  g.Say("CALL");
  ASSERT_NE(g.journal.Next("OPEN"), "") << g.journal.All();
  g.Say("DISPATCH 6");
  ASSERT_EQ(g.Record().substr(0, 6), "010600") << g.journal.All();
  // The host's line goes, and with it the guest's connection.
  line_->Close();
  // Its 3 s and a wide margin, against the request's 30 s of tries.
  EXPECT_EQ(g.journal.Next("STREAM", std::chrono::seconds(20)), "STREAMERR") << g.journal.All();
}

// A guest asking for the stream form while no encryption is allowed is
// closed before the application hears of it.
TEST_F(GuestSessions, NoEncryptionAllowedClosesBeforeTheApplicationHears) {
  ops_.AllowEncryptions(0);
  Guest& g = Call();
  g.Say("DISPATCH 6");
  EXPECT_NE(g.journal.Next("CLOSED"), "");
  EXPECT_FALSE(app_->journal.Has("EVENT 12001"));
}

// Confirmation by the local user.
class ConfirmingSessions : public GuestSessions {
 protected:
  void SetUp() override {
    GuestSessions::SetUp();
    ops_.SetConfirmAccess(true);
  }
  // A guest that logged in and whose question to the local user is open;
  // the host's answers told the guest that the local user is asked.
  Guest& Asked() {
    const int before = Prompts();
    Guest& g = Connect();
    g.Say(login_);
    const std::string answer = g.Record();
    EXPECT_EQ(answer.substr(0, admitted_.size()), admitted_) << answer;
    EXPECT_NE(g.journal.Next("ASKED"), "") << g.journal.All();
    EXPECT_FALSE(g.journal.Has("ADMITTED"));
    std::unique_lock<std::mutex> l(prompts_.m);
    EXPECT_TRUE(prompts_.cv.wait_for(l, kWait, [&] { return prompts_.asked > before; }));
    return g;
  }
  int Prompts() {
    std::lock_guard<std::mutex> l(prompts_.m);
    return prompts_.asked;
  }
  void Answer(int status) {
    {
      std::lock_guard<std::mutex> l(prompts_.m);
      prompts_.answer = status;
    }
    prompts_.cv.notify_all();
  }
  // The login and the start of the host's answer that admits it.
  std::string login_ = "PASSWORD Secret1", admitted_ = "0a000000";
};

// A system account's login: the flags of the user's role come with the
// answer that admits it.
class ConfirmingAccountSessions : public ConfirmingSessions {
 protected:
  void SetUp() override {
    mode_ = S::system_authentication;
    login_ = "ONESTEP alice - secret";
    admitted_ = "1200";
    ConfirmingSessions::SetUp();
  }
};

// The question does not hold up the host: another guest logs in while it
// is open; then the answer reaches the first guest.
TEST_F(ConfirmingSessions, GrantedWhileAnotherGuestLogsIn) {
  Guest& g = Asked();
  Guest& other = Connect();
  other.Say("PASSWORD Secret1");
  EXPECT_EQ(other.Record(), "0a000000");
  Answer(S::kAdmitted);
  EXPECT_EQ(g.Record(), "11000000");
  EXPECT_NE(g.journal.Next("ALLOWED"), "") << g.journal.All();
  EXPECT_NE(app_->journal.Next("EVENT 12042"), "");
}

TEST_F(ConfirmingSessions, RefusedCloses) {
  Guest& g = Asked();
  Answer(S::kAccessRefused);
  EXPECT_EQ(g.Record(), "11010000");
  EXPECT_NE(g.journal.Next("DENIED"), "") << g.journal.All();
  EXPECT_NE(g.journal.Next("CLOSED"), "");
  EXPECT_FALSE(g.journal.Has("ALLOWED"));
}

TEST_F(ConfirmingAccountSessions, TheGuestHearsTheLocalUsersAnswer) {
  Guest& g = Asked();
  Answer(S::kAdmitted);
  EXPECT_EQ(g.Record(), "11000000");
  EXPECT_NE(g.journal.Next("ALLOWED"), "") << g.journal.All();
}

// The guest goes while asked: the question is withdrawn.
TEST_F(ConfirmingSessions, WithdrawnWhenTheGuestGoes) {
  Guest& g = Asked();
  g.Say("QUIT");  // the guest hangs up its session
  std::unique_lock<std::mutex> l(prompts_.m);
  EXPECT_TRUE(prompts_.cv.wait_for(l, kWait, [&] { return prompts_.withdrawn >= 1; }))
      << app_->journal.All();
}

// ---------------------------------------------------------------------------
// Portal logins, with a cloud controller that keeps the permission requests
// for the test to answer.

using Portal = HostPortalConnection;

class TestPortal : public HostPortalConnection {
 public:
  struct Request {
    std::string token;
    std::vector<std::string> permissions;
    GetUserPermissionsHandler handler;
  };
  void async_get_permissions_from_portal(const std::string& token,
                                         const std::vector<std::string>& permissions,
                                         GetUserPermissionsHandler handler) override {
    {
      std::lock_guard<std::mutex> g(m_);
      requests_.push_back({token, permissions, std::move(handler)});
      ++made_;
    }
    cv_.notify_all();
  }
  // The oldest request not yet taken (waits for it); false on time-out.
  bool Next(Request* out) {
    std::unique_lock<std::mutex> g(m_);
    if (!cv_.wait_for(g, kWait, [&] { return !requests_.empty(); })) return false;
    *out = std::move(requests_.front());
    requests_.erase(requests_.begin());
    return true;
  }
  int Made() {
    std::lock_guard<std::mutex> g(m_);
    return made_;
  }
  void RequestConfirmAccessViaEmail(const std::string& id, const std::string& token) override {
    Note("ask " + id + "/" + token);
  }
  void CancelConfirmAccessViaEmail(const std::string& id, int reason) override {
    Note("cancel " + id + "/" + std::to_string(reason));
  }
  // Waits for an e-mail confirmation step noted as `text`.
  bool Noted(const std::string& text) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, kWait, [&] {
      return std::find(notes_.begin(), notes_.end(), text) != notes_.end();
    });
  }
  // Answers on a thread of its own, as the controller does.
  static void Answer(Request& r, const boost::system::error_code& error,
                     const Portal::AuthorizationInfo& info) {
    std::thread([&] { r.handler(error, info); }).join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  void Note(const std::string& text) {
    {
      std::lock_guard<std::mutex> g(m_);
      notes_.push_back(text);
    }
    cv_.notify_all();
  }
  std::vector<Request> requests_;
  std::vector<std::string> notes_;
  int made_ = 0;
};

Portal::AuthorizationInfo AllowEverything() {
  Portal::AuthorizationInfo info;
  for (std::uint8_t os : {2, 5, 8})
    for (const std::string& id : sessionserver::PortalPermissionList(os))
      info.permissions[id].permission = "Allow";
  return info;
}

boost::system::error_code PortalError(int value,
                                      const boost::system::error_category& category =
                                          PortalGetUserPermissionsCategory::instance()) {
  return boost::system::error_code(value, category);
}

class PortalSessions : public GuestSessionsIn<S::portal_access_rights> {
 protected:
  void SetUp() override {
    GuestSessionsIn::SetUp();
    app_->SetHostPortalConnection(portal_);
  }
  // A guest that sent its portal login and whose request reached the portal.
  Guest& LoggingIn(const std::string& payload, TestPortal::Request* request) {
    Guest& g = Connect();
    g.Say("PORTAL - " + payload);
    EXPECT_TRUE(portal_->Next(request)) << g.journal.All();
    return g;
  }
  std::shared_ptr<TestPortal> portal_ = std::make_shared<TestPortal>();
};

// The token in both forms reaches the portal as the guest wrote it; the
// answer admits the guest; every error ends the login with its own answer
// (the invalid login with retry, retry, final) and never admits.
TEST_F(PortalSessions, TokenFormsAnswersAndErrors) {
  TestPortal::Request r;
  Guest& raw = LoggingIn("raw-token", &r);
  EXPECT_EQ(r.token, "raw-token");
  EXPECT_EQ(r.permissions.back(), "2.4.2");  // a Windows guest
  TestPortal::Answer(r, {}, AllowEverything());
  EXPECT_EQ(raw.Record().substr(0, 4), "1200") << raw.journal.All();
  EXPECT_NE(app_->journal.Next("EVENT 12027"), "");

  initCommand_ = "INIT 2 2100000 800 0x48 197 0x4400";  // announces the JSON form
  Guest& json = LoggingIn(R"({"token":"jt","username":"ann","userId":"7"})", &r);
  EXPECT_EQ(r.token, "jt");
  TestPortal::Answer(r, {}, AllowEverything());
  EXPECT_EQ(json.Record().substr(0, 4), "1200");
  initCommand_ = "INIT 2 2100000 800 0x48";

  struct Case {
    const char* what;
    boost::system::error_code error;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"authorization", PortalError(19), "5f130000"},
      {"authentication service", PortalError(20), "5f140000"},
      {"authorization service", PortalError(21), "5f150000"},
      {"value 1 of another category", PortalError(1, boost::system::generic_category()), "5f140000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Guest& g = LoggingIn("t", &r);
    TestPortal::Answer(r, c.error, {});
    EXPECT_EQ(g.Record(), c.answer) << g.journal.All();
    EXPECT_NE(g.journal.Next("CLOSED"), "");
  }

  Guest& invalid = Connect();
  for (const char* answer : {"5f010000", "5f010000", "5f020000"}) {
    invalid.Say("PORTAL - wrong");
    ASSERT_TRUE(portal_->Next(&r));
    TestPortal::Answer(r, PortalError(1), {});
    EXPECT_EQ(invalid.Record(), answer);
  }
  EXPECT_NE(invalid.journal.Next("CLOSED"), "");
  // Only the two guests the portal allowed were ever admitted.
  EXPECT_EQ(app_->journal.Count("EVENT 12027"), 2);
}

// Confirmation by e-mail: the guest is told it is logged in and waits; the
// owner's grant admits it and withdraws the e-mail request as allowed (2).
TEST_F(PortalSessions, EmailConfirmation) {
  initCommand_ = "INIT 2 2100000 800 0x48 197 0x4200";  // takes confirmation settings
  TestPortal::Request r;
  Guest& g = LoggingIn("tok", &r);
  Portal::AuthorizationInfo info = AllowEverything();
  info.confirmViaEmail = true;
  TestPortal::Answer(r, {}, info);
  EXPECT_EQ(g.Record().substr(0, 4), "1200") << g.journal.All();
  S* waiting = nullptr;
  app_->SessionListBlock();
  for (int i = 0; i < app_->GetSessionList()->GetCount(); ++i) {
    auto* s = dynamic_cast<S*>(app_->GetSessionList()->GetAt(i));
    if (s != nullptr && s->GetServerStatus() == S::kConfirmWait) waiting = s;
  }
  app_->SessionListRelease();
  ASSERT_NE(waiting, nullptr);
  const std::string id = waiting->GetQRCSessionId();
  EXPECT_TRUE(portal_->Noted("ask " + id + "/tok"));
  EXPECT_FALSE(app_->journal.Has("EVENT 12027"));
  app_->PostEvent(new KyEvent(waiting, S::kEvConfirmAnswer, 1, 0, 0u, nullptr));
  EXPECT_EQ(g.journal.Next("RECV 11"), "RECV 11000000") << g.journal.All();
  EXPECT_TRUE(portal_->Noted("cancel " + id + "/2"));
}

// A portal answer that arrives after its session is gone reaches no other
// guest's session: the next guest is admitted or refused by its own answer
// only.
TEST_F(PortalSessions, LateAnswerReachesNoOtherGuest) {
  TestPortal::Request first, second;
  Guest& gone = LoggingIn("first", &first);
  gone.Say("QUIT");
  ASSERT_TRUE(SessionsLeft(1)) << app_->journal.All();  // the listening one
  Guest& next = LoggingIn("second", &second);
  TestPortal::Answer(first, {}, AllowEverything());
  EXPECT_NE(app_->journal.Next("EVENT 12055"), "");
  TestPortal::Answer(second, PortalError(19), {});
  EXPECT_EQ(next.Record(), "5f130000") << next.journal.All();
  EXPECT_NE(next.journal.Next("CLOSED"), "");
}

// Hostile guests: a length past the bytes sent, JSON that does not parse and
// a second login while the first is outstanding close the session; the first
// two ask the portal nothing.
TEST_F(PortalSessions, HostileLoginsClose) {
  Guest& past = Connect();
  past.Say("PORTAL 4000 abcd");
  EXPECT_NE(past.journal.Next("CLOSED"), "");
  initCommand_ = "INIT 2 2100000 800 0x48 197 0x4400";
  Guest& broken = Connect();
  broken.Say(R"(PORTAL - {"token":"abc",)");
  EXPECT_NE(broken.journal.Next("CLOSED"), "");
  EXPECT_EQ(portal_->Made(), 0);
  initCommand_ = "INIT 2 2100000 800 0x48";
  Guest& twice = Connect();
  twice.Say("PORTAL - a");
  twice.Say("PORTAL - b");
  EXPECT_NE(twice.journal.Next("CLOSED"), "");
  EXPECT_EQ(portal_->Made(), 1);
  TestPortal::Request r;
  ASSERT_TRUE(portal_->Next(&r));
  TestPortal::Answer(r, {}, AllowEverything());
  EXPECT_FALSE(app_->journal.Has("EVENT 12027"));
}

// ---------------------------------------------------------------------------
// Security-server logins: the host's security-server login client against a
// fake security server on the client's in-memory transport fabric.

// Holds the client's requests while set, to play a server that answers late.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  int waiting = 0;
};
Gate gGate;

std::uint8_t GatedSubmit(DCB* d) {
  {
    std::unique_lock<std::mutex> g(gGate.m);
    ++gGate.waiting;
    gGate.cv.notify_all();
    gGate.cv.wait_for(g, kWait, [] { return !gGate.held; });
    --gGate.waiting;
  }
  return qsstest::Fabric::Submit(d);
}

class SecurityServerSessions : public GuestSessionsIn<S::security_server_authentication> {
 protected:
  void SetUp() override {
    const char* root = std::getenv("ZELVO_ROOT");
    ASSERT_NE(root, nullptr);
    static const qsstest::KeyPair keys = qsstest::MakeKeyPair(root, "group");
    qsstest::Fabric::Current() = &fabric_;
    qss::QssResetState();
    qss::QssTransport t = fabric_.Transport();
    t.submit = GatedSubmit;
    qss::QssSetTransport(&t);
    RSACryptoInit();
    key_ = std::make_unique<qsspeer::Key>(keys.privatePem);
    server_ = std::make_unique<qsspeer::Server>("QSS-ONE", qsspeer::Station{3, 9, 6502}, key_.get(),
                                                2, 0x20);
    server_->SetBlob(qsspeer::Blob("3389", "10.0.0.0/8"));
    fabric_.servers.push_back(server_.get());
    context_ = KyQssLoginCreate();
    KyQssLoginStart(context_, 82, nullptr, keys.publicPem.c_str());
    client_ = std::make_unique<sessionserver::ClientSecurityServer>(context_);
    ops_.securityServer = client_.get();
    initAnswer_ = "1c";
    GuestSessionsIn::SetUp();
  }
  void TearDown() override {
    Release();
    GuestSessionsIn::TearDown();
    ops_.securityServer = nullptr;
    client_.reset();
    KyQssLoginDestroy(context_);
    qss::QssSetTransport(nullptr);
    qss::QssResetState();
    qsstest::Fabric::Current() = nullptr;
    RSACryptoExit();
  }
  void Hold() {
    std::lock_guard<std::mutex> g(gGate.m);
    gGate.held = true;
  }
  void Release() {
    {
      std::lock_guard<std::mutex> g(gGate.m);
      gGate.held = false;
    }
    gGate.cv.notify_all();
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> g(gGate.m);
    return gGate.cv.wait_for(g, kWait, [] { return gGate.waiting > 0; });
  }

  qsstest::Fabric fabric_;
  std::unique_ptr<qsspeer::Key> key_;
  std::unique_ptr<qsspeer::Server> server_;
  KyQssLoginContext* context_ = nullptr;
  std::unique_ptr<sessionserver::ClientSecurityServer> client_;
};

// Product logins in the credential layouts of both guest builds: the server
// sees what the guest typed; its acceptance admits, its refusal goes back
// with its code in the answer of the server's kind and counts nothing.
TEST_F(SecurityServerSessions, ProductLogin) {
  struct Case {
    const char* what;
    unsigned build;
    unsigned caps;
    std::uint32_t result;
    const char* answer;
  };
  const std::vector<Case> cases = {
      {"later guest, accepted", 2016114, 0x04, 0, "1c00"},
      {"earlier guest, accepted", 2016113, 0x04, 0, "1c00"},
      {"refused", 2016114, 0x04, 0x5041, "1c41"},
      {"refused, answer of the newer kind", 2016113, 0x24, 0x5041, "4941"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ops_.securityServerCapabilities = c.caps;
    server_->SetLoginResult(c.result);
    initAnswer_ = std::string(c.answer, 2);
    initCommand_ = "INIT 2 " + std::to_string(c.build) + " 800 0x48";
    Guest& g = Connect();
    g.Say("QSSLOGIN " + std::to_string(c.build) + " alice pw1 CORP");
    const std::string answer = g.journal.Next("RECV " + std::string(c.answer, 2));
    EXPECT_EQ(answer.substr(5, 4), c.answer) << g.journal.All();
    EXPECT_EQ(ops_.serviceQss.load(), 1);  // the host shows the one server
    const std::vector<qsspeer::Seen> seen = server_->Seen_();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().login.user, "alice");
    const char* password = reinterpret_cast<const char*>(seen.back().login.password33.data());
    EXPECT_EQ(std::string(password, strnlen(password, 33)), "pw1");
    g.Say("HANGUP");
  }
}

// An LDAP login the server answers with "passcode wanted": the guest gets
// the passcode request with the server's text, and its passcode completes
// the login.
TEST_F(SecurityServerSessions, LdapLoginWithPasscode) {
  ops_.securityServerCapabilities = 0x04 | 0x800;
  server_->SetPasscodePrompt("code please");
  Guest& g = Connect();
  g.Say("LDAPLOGIN bob pw2");
  const std::string request = g.journal.Next("RECV 5e");
  ASSERT_NE(request, "") << g.journal.All();
  EXPECT_EQ(request.substr(5 + 10, 8), "42500000");  // 20546
  g.Say("PASSCODE 246810");
  EXPECT_EQ(g.journal.Next("RECV 1c").substr(5, 4), "1c00") << g.journal.All();
  EXPECT_NE(app_->journal.Next("EVENT 12027"), "");
  bool passcode = false;
  for (const qsspeer::Seen& s : server_->Seen_()) passcode |= s.passcode == "246810";
  EXPECT_TRUE(passcode);
}

// The Windows credential exchange through the security server: a step the
// server continues goes back with its reply; failed steps answer 1, 1, 2;
// the last step admits the guest.
TEST_F(SecurityServerSessions, WindowsExchange) {
  ops_.windowsLogins = true;
  server_->SetWinNTResult(1);
  Guest& g = Connect();
  g.Say("SYSLOGIN carol DOM");
  for (const char* code : {"01", "01", "02"}) {
    g.Say("WINSTEP bad");
    const std::string answer = g.journal.Next("RECV 40");
    ASSERT_GT(answer.size(), 5u + 28) << g.journal.All() << app_->journal.All();
    EXPECT_EQ(answer.substr(5 + 26, 2), code) << g.journal.All();
  }
  server_->SetWinNTResult(0);
  Guest& h = Connect();
  h.Say("SYSLOGIN carol DOM");
  h.Say("WINSTEP abc");
  const std::string next = h.journal.Next("RECV 40");
  ASSERT_GT(next.size(), 5u + 38) << h.journal.All();
  EXPECT_EQ(next.substr(5 + 26, 2), "ff") << h.journal.All();
  EXPECT_EQ(next.substr(5 + 32, 6), "636261");  // the server's reply
  h.Say("WINSTEP final");
  EXPECT_NE(app_->journal.Next("EVENT 12027"), "") << h.journal.All();
  bool steps = false;
  for (const qsspeer::Seen& s : server_->Seen_()) steps |= s.nt.user == "carol";
  EXPECT_TRUE(steps);
}

// A server that answers late holds up no other guest: another guest is
// answered and greeted meanwhile; credentials sent again during the call
// close the session.
TEST_F(SecurityServerSessions, LateServerDelaysNoOtherGuest) {
  Hold();
  Guest& slow = Connect();
  slow.Say("QSSLOGIN 2016114 alice pw1 -");
  ASSERT_TRUE(WaitHeld());
  Connect();  // dispatch answered, the guest asked to log in
  slow.Say("QSSLOGIN 2016114 alice pw1 -");
  EXPECT_NE(slow.journal.Next("CLOSED"), "");
  Release();
}

// Lengths past the bytes sent or past the LDAP record close the session
// before anything reaches the server.
TEST_F(SecurityServerSessions, HostileLengthsClose) {
  ops_.securityServerCapabilities = 0x04 | 0x800;
  for (const char* record : {"LDAPLOGIN bob pw 4000", "LDAPLOGIN bob pw 706"}) {
    SCOPED_TRACE(record);
    Guest& g = Connect();
    g.Say(record);
    EXPECT_NE(g.journal.Next("CLOSED"), "");
  }
  EXPECT_TRUE(server_->Seen_().empty());
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  if (std::getenv("PAM_WRAPPER") != nullptr) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
  }
  char tmpl[] = "/tmp/zelvo-guest-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;
  mkdir((dir + "/services").c_str(), 0700);
  const std::string matrix = ZELVO_PAM_MATRIX_MODULE;
  for (const char* service : {"zelvo_matrix", "other"})
    WriteFile(dir + "/services/" + service,
              "auth required " + matrix + "\naccount required " + matrix + "\n");
  WriteFile(dir + "/passdb", "alice:secret:zelvo_matrix\n");
  WriteFile(dir + "/lsan.supp", "leak:libpam.so\n");
  // Each test's sessions live below their own root.
  setenv("ZELVO_ROOT", dir.c_str(), 1);
  setenv("LD_PRELOAD", ZELVO_PAM_WRAPPER_LIB, 1);
  setenv("PAM_WRAPPER", "1", 1);
  setenv("PAM_WRAPPER_SERVICE_DIR", (dir + "/services").c_str(), 1);
  setenv("PAM_MATRIX_PASSWD", (dir + "/passdb").c_str(), 1);
  setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
  const auto append = [](const char* name, const std::string& option) {
    const char* old = std::getenv(name);
    setenv(name, (old != nullptr && *old ? std::string(old) + ":" + option : option).c_str(), 1);
  };
  append("ASAN_OPTIONS", "verify_asan_link_order=0");
  append("LSAN_OPTIONS", "suppressions=" + dir + "/lsan.supp");
  int status = -1;
  {
    testpeers::ChildProcess tests(testpeers::ThisProgram(argc, argv),
                                  testpeers::ChildOptions().KeepOutput());
    status = tests.Wait(std::chrono::hours(24));
  }
  nftw(dir.c_str(), RemoveEntry, 8, FTW_DEPTH | FTW_PHYS);
  return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
