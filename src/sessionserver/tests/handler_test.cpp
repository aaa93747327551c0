// The guest session's handler and session without a transport: records are
// handed to the handler as receive completions, and the events the handler
// posts are collected (events to the session can be run on demand).
#include "sessionserver/kyhandlersessionserver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "auth/encoders.hpp"
#include "auth/qss_scramble.hpp"
#include "base/qlog/qlog.hpp"
#include "base/util/login_log.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyevent.hpp"
#include "guest/guest_records.hpp"
#include "guest/security_server_records.hpp"
#include "guest/test_host_operations.hpp"
#include "ktl/core/ktl3_qss.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"
#include "sessionserver/kysessionsingleserver.hpp"
#include "sessionserver/login_workers.hpp"
#include "sessionserver/portal_login.hpp"
#include "sessionserver/security_server_login.hpp"
#include "session_fixture.hpp"

using namespace std::chrono_literals;
using S = KySessionSingleServer;

namespace {

// The process's file log in a folder of its own while it lives: Text()
// ends the logging and returns what was written.
class FileLog {
 public:
  explicit FileLog(qlog::severity_level level = qlog::info) {
    char pattern[] = "/tmp/zhlog.XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    folder_ = pattern;
    qlog::config cfg;
    cfg.file_log_level = level;
    cfg.logfile_name = folder_ + "/handler.log";
    cfg.logfile_folder_old = folder_ + "/old";
    ok_ = !qlog::configure(cfg, false);
  }
  ~FileLog() {
    qlog::disable_logging();
    if (!folder_.empty()) std::filesystem::remove_all(folder_);
  }
  bool ok() const { return ok_; }
  const std::string& folder() const { return folder_; }
  std::string Text() const {
    qlog::disable_logging();
    return Read(folder_ + "/handler.log");
  }
  static std::string Read(const std::string& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::string folder_;
  bool ok_ = false;
};

constexpr auto kWait = 60s;

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Collects posted events; those for a session stay queued until Run.
class CollectingApp : public sessiontest::QueueingApp {
 public:
  int PostEvent(KyEvent* e) override {
    {
      std::lock_guard<std::mutex> g(m_);
      types_.push_back(e->GetType());
      if (e->GetType() == 12027 && e->GetDataPointer() != nullptr)
        admittedName_ = static_cast<const char*>(e->GetDataPointer());
      // The application hands a portal answer to the session it names.
      if (e->GetType() == 12055 && forwardTo != nullptr)
        queue_.push_back(new KyEvent(forwardTo, 12022, e->GetDataPointer(), 1, nullptr, 0));
      else if (e->GetType() == 12055)
        std::free(e->GetDataPointer());
      KeepLocked(e);
      // Under the lock: a waiter that saw the event finds the poster done.
      cv_.notify_all();
    }
    return 0;
  }
  std::vector<unsigned> Types() {
    std::lock_guard<std::mutex> g(m_);
    return types_;
  }
  bool Has(unsigned type) {
    std::lock_guard<std::mutex> g(m_);
    for (unsigned t : types_)
      if (t == type) return true;
    return false;
  }
  bool WaitFor(unsigned type) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, kWait, [&] {
      for (unsigned t : types_)
        if (t == type) return true;
      return false;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> g(m_);
    types_.clear();
  }
  std::string AdmittedName() {
    std::lock_guard<std::mutex> g(m_);
    return admittedName_;
  }
  KySession* forwardTo = nullptr;

 private:
  std::condition_variable cv_;
  std::vector<unsigned> types_;
  std::string admittedName_;
};

// A handler whose confirmation question the test answers.
class ConfirmHandler : public KyHandlerSessionServer {
 public:
  int OnConfirmAccess(KySessionSingleServer*) override {
    std::unique_lock<std::mutex> g(m);
    asked = true;
    cv.notify_all();
    cv.wait(g, [&] { return answer != 0; });
    return answer;
  }
  int OnConfirmAccessCancel(KySessionSingleServer*) override {
    std::lock_guard<std::mutex> g(m);
    if (answer == 0) answer = S::kAccessRefused;
    withdrawn = true;
    cv.notify_all();
    return 0;
  }
  void Answer(int status) {
    std::lock_guard<std::mutex> g(m);
    answer = status;
    cv.notify_all();
  }
  bool WaitAsked() {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, kWait, [&] { return asked; });
  }
  std::mutex m;
  std::condition_variable cv;
  bool asked = false, withdrawn = false;
  int answer = 0;
};

const unsigned char kZeroChallenge[34] = {};

class HandlerTest : public sessiontest::SessionTest<CollectingApp, ConfirmHandler, S> {
 protected:
  void SetUp() override {
    ops_.AllowEncryptions(1);  // "none" only: logins on record sessions are fine
    ops_.SetHostPassword("Secret1");
    SessionTest::SetUp();
    unsigned char name[32];
    std::memset(name, ' ', 32);
    std::memcpy(name, "AB", 2);
    session_->AddCallName(name);
  }
  void TearDown() override {
    // A close running on its own thread ends (its last act is the closed
    // event) before the session and the application go.
    if (session_->GetStatus() > 1025) EXPECT_TRUE(app_->WaitFor(12024));
    SessionTest::TearDown();
    KyHandlerSessionServer::SetLoginTimeoutForTesting(60000ms);
  }
  std::unique_ptr<S> MakeSession() override { return std::make_unique<S>(handler_.get()); }
  // A guest in the given access mode that has sent its init record; the
  // host's init record is made (the challenge is then fixed).
  void Greet(S::Accessmode mode, std::uint32_t build = 2100000, std::uint32_t flmx2 = 0x4000,
             std::uint8_t os = 2) {
    session_->SetAccessMode(mode);
    session_->SetStatus(S::kDispatchAnswered);
    Feed(guest::InitRecord(os, build, "800", 0x48, 197, "Guest One", "second", "third", flmx2));
    app_->Run();
  }
  bool CloseRequested() {
    return session_->GetServerStatus() == S::kToClose && app_->Has(S::kEvClose);
  }
  const unsigned char* Challenge() { return session_->GetChallenge(); }

  guesttest::TestHostOperations ops_;
};

// The host password: three wrong answers end the session (retry, retry,
// final); the right one admits with the default role's flags.
TEST_F(HandlerTest, HostPasswordRetriesAndAdmission) {
  Greet(S::zelvo_authentication);
  ASSERT_EQ(session_->GetServerStatus(), S::kLoginExpected);
  EXPECT_TRUE(session_->GetFeatureFlags() & 0x800);
  EXPECT_TRUE(session_->ChallengeMade());
  for (int i = 0; i < 2; ++i) {
    Feed(guest::PasswordLong("wrong", Challenge()));
    EXPECT_EQ(session_->GetServerStatus(), S::kLoginExpected);
  }
  Feed(guest::PasswordLong("Secret1", Challenge()));
  EXPECT_EQ(session_->GetServerStatus(), S::kAdmitted);
  EXPECT_TRUE(handler_->IsLoginDone());
  EXPECT_TRUE(app_->Has(S::kEvPasswordOk));
  EXPECT_TRUE(app_->Has(12027));
  EXPECT_EQ(app_->AdmittedName(), "Guest One");
  EXPECT_EQ(handler_->GetFailedLogins(), 2u);  // a success does not reset the count
}

TEST_F(HandlerTest, ThirdWrongPasswordClosesWithTheFinalAnswer) {
  Greet(S::zelvo_authentication);
  for (int i = 0; i < 3; ++i) Feed(guest::PasswordLong("nope", Challenge()));
  std::vector<unsigned> t = app_->Types();
  EXPECT_EQ(std::count(t.begin(), t.end(), unsigned(S::kEvPasswordRetry)), 4);  // session + app, twice
  EXPECT_TRUE(app_->Has(S::kEvPasswordFinal));
  EXPECT_EQ(session_->GetServerStatus(), S::kToClose);
  EXPECT_EQ(handler_->GetFailedLogins(), 0u);
}

// A right password while every guest place of the host is taken: the
// login is refused and the session closes; nothing is admitted, and no
// failed login is counted.
TEST_F(HandlerTest, RightPasswordWithoutAGuestPlaceIsRefused) {
  ops_.guestPlacesTaken = true;
  Greet(S::zelvo_authentication);
  Feed(guest::PasswordLong("Secret1", Challenge()));
  app_->Run();
  EXPECT_TRUE(app_->Has(S::kEvPasswordRefused));
  EXPECT_FALSE(app_->Has(S::kEvPasswordOk));
  EXPECT_FALSE(app_->Has(12027));
  EXPECT_NE(session_->GetServerStatus(), S::kAdmitted);
  EXPECT_FALSE(handler_->IsLoginDone());
  EXPECT_TRUE(app_->Has(S::kEvClose));
}

// Old guests send 16 bytes padded with blanks; the check ignores case.
TEST_F(HandlerTest, ShortPasswordFormIgnoresCase) {
  Greet(S::zelvo_authentication, 2000000);
  Feed(guest::Password16("SECRET1", Challenge()));
  EXPECT_EQ(session_->GetServerStatus(), S::kAdmitted);
}

// Long form without a zero byte: 65 bytes are the password and the rest of
// the run is read as further commands.
TEST_F(HandlerTest, LongPasswordStopsAfter65Bytes) {
  Greet(S::zelvo_authentication);
  std::vector<unsigned char> run(1, 0x07);
  for (int i = 0; i < 65; ++i) run.push_back(static_cast<unsigned char>('a' ^ Challenge()[i % 34]));
  run.push_back(0x0C);  // hang-up right behind it
  Feed(run);
  EXPECT_TRUE(app_->Has(S::kEvPasswordRetry));
  EXPECT_TRUE(CloseRequested());
}

// An empty host password admits nobody unless the key allows it; with the
// key it admits at once, and only in host-password mode.
TEST_F(HandlerTest, EmptyHostPasswordNeedsTheKey) {
  ops_.SetHostPassword("");
  Greet(S::zelvo_authentication);
  EXPECT_EQ(session_->GetServerStatus(), S::kLoginExpected);
  EXPECT_TRUE(session_->GetFeatureFlags() & 0x800);
  EXPECT_FALSE(app_->Has(12027));
  Feed(guest::PasswordLong("", Challenge()));
  EXPECT_TRUE(app_->Has(S::kEvPasswordRetry));
  Feed(guest::PasswordLong("anything", Challenge()));
  EXPECT_EQ(session_->GetServerStatus(), S::kLoginExpected);
  EXPECT_FALSE(handler_->IsLoginDone());
}

TEST_F(HandlerTest, EmptyHostPasswordWithTheKeyAdmitsAtOnce) {
  ops_.SetHostPassword("");
  ops_.allowEmpty = true;
  Greet(S::zelvo_authentication);
  EXPECT_EQ(session_->GetServerStatus(), S::kAdmitted);
  std::vector<unsigned> t = app_->Types();
  auto admitted = std::find(t.begin(), t.end(), 12027u);
  auto init = std::find(t.begin(), t.end(), unsigned(S::kEvSendInit));
  ASSERT_NE(admitted, t.end());
  EXPECT_LT(admitted, init);
}

// A guest on the record transport while the configuration allows streams
// only: the init record tells it so and the session ends; no password is
// taken, neither in the init record's run nor after it, and an empty host
// password admits nobody.
TEST_F(HandlerTest, RefusedRecordTransportAdmitsNobody) {
  struct Case {
    const char* what;
    const char* password;
    bool allowEmpty;
  };
  for (const Case& c : {Case{"host password", "Secret1", false},
                        Case{"empty host password with the key", "", true}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ops_.recordTransport = false;
    ops_.SetHostPassword(c.password);
    ops_.allowEmpty = c.allowEmpty;
    session_->SetAccessMode(S::zelvo_authentication);
    session_->SetStatus(S::kDispatchAnswered);
    std::vector<unsigned char> run = guest::InitRecord(2, 2100000, "800", 0x48);
    const std::vector<unsigned char> early = guest::PasswordLong("Secret1", kZeroChallenge);
    run.insert(run.end(), early.begin(), early.end());
    Feed(run);
    EXPECT_FALSE(app_->Has(S::kEvSendInit));
    app_->Run();
    EXPECT_TRUE(session_->init_sent());  // the error init record
    EXPECT_TRUE(CloseRequested());
    Feed(guest::PasswordLong("Secret1", Challenge()));
    for (unsigned t : {unsigned(S::kEvPasswordOk), unsigned(S::kEvPasswordRetry), 12027u})
      EXPECT_FALSE(app_->Has(t)) << t;
    EXPECT_FALSE(handler_->IsLoginDone());
  }
}

// Whether the host password is empty is decided once per stored value, not
// by a password derivation for each guest's init record; a value stored
// later is decided anew. A password check costs its one derivation.
TEST_F(HandlerTest, HostPasswordEmptinessIsNotDerivedPerGuest) {
  // The derivations one new guest's init record costs, and the status it
  // leaves.
  const auto guestCost = [&](int* status) {
    session_.reset();
    handler_ = std::make_unique<ConfirmHandler>();
    session_ = MakeSession();
    EXPECT_EQ(session_->AllocReceiveBuffers(S::kBufferSize), 0);
    const std::uint64_t before = passwordcrypt::pbkdf2DigestCount();
    Greet(S::zelvo_authentication);
    *status = session_->GetServerStatus();
    return passwordcrypt::pbkdf2DigestCount() - before;
  };
  struct Case {
    const char* password;
    int status;
  };
  ops_.allowEmpty = true;
  for (const Case& c : {Case{"Secret1", S::kLoginExpected}, Case{"", S::kAdmitted},
                        Case{"Other2", S::kLoginExpected}}) {
    SCOPED_TRACE(c.password);
    ops_.SetHostPassword(c.password);
    for (int guest = 0; guest < 3; ++guest) {
      int status = 0;
      const std::uint64_t cost = guestCost(&status);
      if (guest > 0) {
        EXPECT_EQ(cost, 0u) << guest;
      }
      EXPECT_EQ(status, c.status) << guest;
    }
  }
  const std::uint64_t before = passwordcrypt::pbkdf2DigestCount();
  Feed(guest::PasswordLong("wrong", Challenge()));
  EXPECT_TRUE(app_->Has(S::kEvPasswordRetry));
  EXPECT_EQ(passwordcrypt::pbkdf2DigestCount() - before, 1u);
}

// Secret logins on a session without its encryption stream are refused
// unless "none" is the only level allowed.
TEST_F(HandlerTest, SecretLoginOnUnencryptedSessionIsRefused) {
  ops_.AllowEncryptions(0x7F);
  Greet(S::zelvo_authentication);
  Feed(guest::PasswordLong("Secret1", Challenge()));
  EXPECT_TRUE(CloseRequested());
  EXPECT_FALSE(app_->Has(S::kEvPasswordOk));
  EXPECT_FALSE(handler_->IsLoginDone());
}

// Every login only in its access mode and status; anything else closes the
// session without looking at the credentials.
TEST_F(HandlerTest, LoginsOutsideTheirModeOrStatusClose) {
  struct Case {
    const char* what;
    S::Accessmode mode;
    int status;  // 0: as left by the init record
    std::vector<unsigned char> record;
  };
  const std::vector<Case> cases = {
      {"password in system mode", S::system_authentication, 0,
       guest::PasswordLong("Secret1", kZeroChallenge)},
      {"one-step login in password mode", S::zelvo_authentication, 0,
       guest::OneStepLogin("alice", "", "secret", kZeroChallenge)},
      {"system login in password mode", S::zelvo_authentication, 0,
       guest::SystemLogin("alice", "")},
      {"password step without a user", S::system_authentication, 0,
       guest::SystemPassword(1, "secret", kZeroChallenge)},
      {"portal login in password mode", S::zelvo_authentication, 0, {0x5D, 1, 2, 3}},
      {"security-server login in system mode", S::system_authentication, 0, {0x17, 1, 2}},
      {"password before the init record", S::zelvo_authentication, S::kDispatchAnswered,
       guest::PasswordLong("Secret1", kZeroChallenge)},
      {"password once admitted", S::zelvo_authentication, S::kAdmitted,
       guest::PasswordLong("Secret1", kZeroChallenge)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Greet(c.mode);
    if (c.status != 0) session_->SetStatus(c.status);
    app_->Clear();
    Feed(c.record);
    EXPECT_TRUE(CloseRequested());
    for (unsigned t : {unsigned(S::kEvPasswordOk), unsigned(S::kEvPasswordRetry),
                       unsigned(S::kEvLoginOk), unsigned(S::kEvLoginRetry),
                       unsigned(S::kEvNtRetry), 12027u})
      EXPECT_FALSE(app_->Has(t)) << t;
  }
}

// Commands count only in the statuses of a guest that is logging in or
// admitted; in the others nothing is parsed.
TEST_F(HandlerTest, CommandsOnlyInTheirStatuses) {
  struct Case {
    int status;
    bool parsed;
    bool closes;
  };
  for (const Case& c : {Case{S::kDispatchAnswered, true, true}, Case{S::kAdmitted, true, true},
                        Case{S::kAccessRefused, false, false},
                        Case{S::kConfirmWithdrawn, false, false}, Case{2, false, true},
                        Case{S::kToClose, false, false}}) {
    SCOPED_TRACE(c.status);
    TearDown();
    SetUp();
    session_->SetStatus(c.status);
    Feed({0x0C});  // hang-up
    EXPECT_EQ(app_->Has(S::kEvClose), c.closes);
    if (!c.parsed && !c.closes) EXPECT_EQ(session_->GetServerStatus(), c.status);
  }
}

// A command's lengths are checked against its own bytes, not against the
// whole run that holds it.
TEST_F(HandlerTest, OffsetsPastTheCommandInsideALongerRun) {
  session_->SetAccessMode(S::system_authentication);
  session_->SetStatus(S::kDispatchAnswered);
  std::vector<unsigned char> run = guest::InitRecord(2, 2100000, "800", 0x48);
  std::vector<unsigned char> login = guest::OneStepLogin("alice", "", "secret", kZeroChallenge);
  login[11] = 150;  // data length: past the command, inside the 230-byte run
  login[12] = 0;
  run.insert(run.end(), login.begin(), login.end());
  Feed(run);
  EXPECT_TRUE(CloseRequested());
  EXPECT_FALSE(app_->Has(S::kEvLoginRetry));
  EXPECT_FALSE(app_->Has(S::kEvLoginOk));

  struct Case {
    const char* what;
    std::vector<unsigned char> record;
  };
  std::vector<unsigned char> sys = guest::SystemLogin("alice", "");
  sys[11] = 60;  // data length past the command
  std::vector<unsigned char> userOff = guest::SystemLogin("alice", "");
  userOff[5] = userOff[11];  // user offset equal to the data length
  std::vector<unsigned char> order = guest::OneStepLogin("alice", "", "secret", kZeroChallenge);
  std::swap(order[5], order[7]);  // B below A
  for (const Case& c : {Case{"system login data", sys}, Case{"user offset", userOff},
                        Case{"one-step order", order}, Case{"short init", {0x02, 2, 0, 4}}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Greet(S::system_authentication);
    app_->Clear();
    Feed(c.record);
    EXPECT_TRUE(CloseRequested());
    EXPECT_NE(session_->GetServerStatus(), S::kSystemLogin);
  }
}

// Login records with every field empty, from a guest that has not logged
// in: each is a failed login or a refusal, read without touching bytes the
// record does not have.
TEST_F(HandlerTest, EmptyLoginFieldsFailTheLogin) {
  struct Case {
    const char* what;
    S::Accessmode mode;
    std::vector<unsigned char> record;
    unsigned event;  // 0: the session closes
  };
  const std::vector<Case> cases = {
      {"one-step login without data", S::system_authentication,
       {0x43, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, S::kEvLoginRetry},
      {"one-step login of empty texts", S::system_authentication,
       guest::OneStepLogin("", "", "", kZeroChallenge), S::kEvLoginRetry},
      {"system login without data", S::system_authentication,
       {0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
      {"empty password", S::zelvo_authentication, {0x07}, S::kEvPasswordRetry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Greet(c.mode);
    app_->Clear();
    Feed(c.record);
    app_->Run();
    // A local account is checked on a login worker: its answer comes back
    // as an event.
    if (c.mode == S::system_authentication && c.event != 0) {
      ASSERT_TRUE(app_->WaitFor(S::kEvLoginCheckDone));
      app_->Run();
      // A stack that asks for a fail delay has the refusal held for it.
      if (!app_->Has(c.event) && app_->WaitFor(S::kEvHeldLogin)) app_->Run();
    }
    if (c.event != 0) {
      EXPECT_TRUE(app_->Has(c.event));
    } else {
      EXPECT_TRUE(CloseRequested());
    }
    EXPECT_FALSE(handler_->IsLoginDone());
    EXPECT_FALSE(app_->Has(S::kEvLoginOk));
    EXPECT_FALSE(app_->Has(S::kEvPasswordOk));
  }
}

// Modes without a login the guest can perform send the reason and close.
TEST_F(HandlerTest, ModesWithoutALoginClose) {
  struct Case {
    S::Accessmode mode;
    std::uint32_t flmx;
  };
  for (const Case& c : {Case{S::zelvo_individual_authentication, 0x48},
                        Case{S::security_server_authentication, 0x40}}) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    TearDown();
    SetUp();
    session_->SetAccessMode(c.mode);
    session_->SetStatus(S::kDispatchAnswered);
    Feed(guest::InitRecord(2, 2100000, "800", c.flmx));
    app_->Run();
    EXPECT_TRUE(app_->Has(S::kEvClose));
    EXPECT_TRUE(session_->init_sent());  // the error init record
  }
}

// The init record: the stated length decides what is taken; names that are
// missing become the call name with "?".
TEST_F(HandlerTest, InitRecordLengthAndNames) {
  session_->SetStatus(S::kDispatchAnswered);
  std::vector<unsigned char> r = guest::InitRecord(2, 2100000, "800", 0x48, 0);
  r.resize(92);
  Feed(r);
  EXPECT_EQ(session_->GetClientName(), "AB?");
  EXPECT_EQ(session_->GetLogClientName(), "AB?");
  EXPECT_EQ(session_->GetServerStatus(), S::kLoginExpected);
  // A second init record neither sends a new init record nor restarts anything.
  app_->Run();
  app_->Clear();
  Feed(guest::InitRecord(2, 2100000, "800", 0x48));
  EXPECT_FALSE(app_->Has(S::kEvSendInit));
  EXPECT_EQ(session_->GetServerStatus(), S::kLoginExpected);
}

TEST_F(HandlerTest, DispatchRecord) {
  session_->SetStatus(S::kWaitDispatch);
  Feed({0x02, 5, 0});  // wrong code: ignored
  EXPECT_EQ(session_->GetServerStatus(), S::kWaitDispatch);
  EXPECT_FALSE(app_->Has(12001));
  Feed(guest::DispatchRecord(5));
  EXPECT_EQ(session_->GetServerStatus(), S::kDispatchReceived);
  EXPECT_TRUE(app_->Has(12001));
  EXPECT_EQ(session_->GetClientName(), "AB");
  EXPECT_EQ(session_->GetModeRecv(), 0u);
}

// Version 6 while no encryption level is allowed: closed before the
// application hears of the guest.
TEST_F(HandlerTest, DispatchSixWithoutEncryptionCloses) {
  ops_.AllowEncryptions(0);
  session_->SetStatus(S::kWaitDispatch);
  Feed(guest::DispatchRecord(6));
  EXPECT_TRUE(app_->Has(S::kEvClose));
  EXPECT_FALSE(app_->Has(12001));
}

// A guest that sends nothing, or no login, in time is closed, and its
// time-out is in the log of logins.
TEST_F(HandlerTest, LoginTimeOut) {
  char folder[] = "/tmp/zhlogins.XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string logins = std::string(folder) + "/logins.log";
  ASSERT_TRUE(Logins().Open(logins));
  KyHandlerSessionServer::SetLoginTimeoutForTesting(200ms);
  for (bool greet : {false, true}) {
    SCOPED_TRACE(greet);
    TearDown();
    KyHandlerSessionServer::SetLoginTimeoutForTesting(200ms);
    SetUp();
    handler_->StartLoginTimeout(session_.get());
    if (greet) Greet(S::zelvo_authentication);
    ASSERT_TRUE(app_->WaitFor(12045));
    EXPECT_TRUE(app_->Has(S::kEvClose));
  }
  // After a login the time-out does nothing, however long it runs.
  TearDown();
  KyHandlerSessionServer::SetLoginTimeoutForTesting(100ms);
  SetUp();
  Greet(S::zelvo_authentication);
  Feed(guest::PasswordLong("Secret1", Challenge()));
  handler_->StartLoginTimeout(session_.get());
  std::this_thread::sleep_for(400ms);  // lets the time-out pass
  EXPECT_FALSE(app_->Has(12045));
  Logins().Close();
  std::ifstream in(logins);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(folder);
  EXPECT_NE(text.find("] [warning] "), std::string::npos) << text;
  EXPECT_NE(text.find("Login timed out: peer "), std::string::npos) << text;
}

// Confirmation of access: the question runs on its own thread, the event
// loop goes on, and the answer comes back as an event.
TEST_F(HandlerTest, ConfirmAccessAnswers) {
  FileLog log;
  ASSERT_TRUE(log.ok());
  for (int answer : {int(S::kAdmitted), int(S::kAccessRefused)}) {
    SCOPED_TRACE(answer);
    TearDown();
    SetUp();
    ops_.SetConfirmAccess(true);
    Greet(S::zelvo_authentication);
    Feed(guest::PasswordLong("Secret1", Challenge()));
    EXPECT_EQ(session_->GetServerStatus(), S::kConfirmWait);
    app_->Run();  // starts the question and returns at once
    ASSERT_TRUE(handler_->WaitAsked());
    EXPECT_EQ(session_->GetServerStatus(), S::kConfirmWait);
    handler_->Answer(answer);
    ASSERT_TRUE(app_->WaitFor(S::kEvConfirmAnswer));
    app_->Run();
    if (answer == S::kAdmitted) {
      EXPECT_EQ(session_->GetServerStatus(), S::kAdmitted);
      EXPECT_TRUE(app_->Has(12042));
      EXPECT_TRUE(app_->Has(12027));
    } else {
      EXPECT_TRUE(app_->Has(12043));
      EXPECT_FALSE(app_->Has(12027));
    }
  }
  const std::string text = log.Text();
  // Each answer in the log, with the guest's name and address.
  for (const char* answer : {"allowed", "refused"})
    EXPECT_NE(text.find(std::string("Access confirmation: the local user ") + answer +
                        " guest \"Guest One\" (peer "),
              std::string::npos)
        << text;
}

// The guest's name comes from its init record: the line that quotes it has
// it escaped, a line break in it cannot start a line of its own, nor a quote
// end the quoted name.
TEST_F(HandlerTest, TheGuestsNameIsLoggedEscaped) {
  FileLog log;
  ASSERT_TRUE(log.ok());
  ops_.SetConfirmAccess(true);
  session_->SetAccessMode(S::zelvo_authentication);
  session_->SetStatus(S::kDispatchAnswered);
  Feed(guest::InitRecord(2, 2100000, "800", 0x48, 197, "PC\n[forged] \"x\""));
  app_->Run();
  Feed(guest::PasswordLong("Secret1", Challenge()));
  app_->Run();
  ASSERT_TRUE(handler_->WaitAsked());
  handler_->Answer(S::kAdmitted);
  ASSERT_TRUE(app_->WaitFor(S::kEvConfirmAnswer));
  app_->Run();
  const std::string text = log.Text();
  EXPECT_NE(text.find("the local user allowed guest \"PC\\n[forged] \\\"x\\\"\" (peer "),
            std::string::npos)
      << text;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.rfind("[forged]", 0), 0u) << line;
}

// A guest that goes while the question is open: the question is withdrawn.
TEST_F(HandlerTest, GuestGoneWithdrawsTheQuestion) {
  KySessionSingleServer::SetWatchdogPauseForTesting(20);
  ops_.SetConfirmAccess(true);
  Greet(S::zelvo_authentication);
  Feed(guest::PasswordLong("Secret1", Challenge()));
  app_->Run();
  ASSERT_TRUE(handler_->WaitAsked());
  handler_->OnReceiveError(session_.get(), 3);
  ASSERT_TRUE(app_->WaitFor(S::kEvConfirmAnswer));
  {
    std::lock_guard<std::mutex> g(handler_->m);
    EXPECT_TRUE(handler_->withdrawn);
  }
  EXPECT_EQ(session_->GetServerStatus(), S::kConfirmWithdrawn);
  app_->Run();
  EXPECT_TRUE(app_->Has(12044));
  EXPECT_TRUE(app_->Has(12043));
  KySessionSingleServer::SetWatchdogPauseForTesting(1000);
}

// In stream mode each record comes as a two-byte length and a body; a
// length of 0 or beyond the receive buffer closes the session.
class StreamSession : public S {
 public:
  using S::S;
  // The transport wrote the two length bytes the session asked for.
  void LengthArrived(std::uint16_t n) { m_StreamBodyLength = n; }
};

TEST_F(HandlerTest, StreamRecordLengths) {
  struct Case {
    std::uint16_t length;
    bool closes;
  };
  for (const Case& c : {Case{0, true}, Case{20001, true}, Case{0xFFFF, true}, Case{2, false}}) {
    SCOPED_TRACE(c.length);
    TearDown();
    SetUp();
    auto* stream = new StreamSession(handler_.get());
    session_.reset(stream);
    ASSERT_EQ(session_->AllocReceiveBuffers(S::kBufferSize), 0);
    session_->SetStatus(S::kAdmitted);
    session_->SetModeRecv(1);
    session_->Receive(0, nullptr);  // asks for a length
    stream->LengthArrived(c.length);
    KySessionSingle::Block b{};
    b.dcb.DCbCmd = DCB_CMD_RECEIVE;
    b.dcb.DCbBufLen = 2;
    b.owner = session_.get();
    KySessionSingle::ktlSessionPostFunction(&b.dcb);
    EXPECT_EQ(app_->Has(S::kEvClose), c.closes);
    if (!c.closes) {
      // The body follows and is read as a run of commands.
      Feed({0x0C});
      EXPECT_TRUE(app_->Has(S::kEvClose));
    }
  }
}

// A closing session stays closing: late login steps and answers do not
// bring it back.
TEST_F(HandlerTest, ClosingIsOneWay) {
  Greet(S::zelvo_authentication);
  session_->SetStatus(S::kToClose);
  handler_->Admit(session_.get());
  EXPECT_EQ(session_->GetServerStatus(), S::kToClose);
  session_->SetStatus(S::kDispatchAnswered);
  EXPECT_EQ(session_->GetServerStatus(), S::kToClose);
}

// An order to close that comes while the close runs (or after it) leaves
// the close's status: the session does not send again, nor close twice.
TEST(ServerSession, AnOrderToCloseDoesNotUndoAClose) {
  for (const int closing : {int{S::kRcClosing}, int{S::kServerClosing}, int{KySessionSingle::kClosed}}) {
    S s(nullptr);
    s.SetStatus(closing);
    s.SetStatus(S::kToClose);
    EXPECT_EQ(s.GetServerStatus(), closing);
  }
}

// The feature words a host of this kind implements, and what is never sent.
TEST(ServerSession, FeatureWords) {
  S s(nullptr);
  s.RemoveUnsupportedFeatureFlags();
  EXPECT_EQ(s.GetFeatureFlags(), 0x740FC39Eu);
  EXPECT_EQ(s.GetFeatureFlagsEx(), 0x20082202u);
  EXPECT_EQ(s.GetFeatureFlagsEx2(), 0x16000u);
  s.SetFeatureFlags(0xFFFFFFFF);
  s.SetFeatureFlagsEx(0xFFFFFFFF);
  s.RemoveUnsupportedFeatureFlags();
  EXPECT_EQ(s.GetFeatureFlags() & (0x20u | 0x40u | 0x2000000u), 0u);
  EXPECT_EQ(s.GetFeatureFlagsEx() & (0x8u | 0x800u | 0x40000u | 0x800000u), 0u);
  EXPECT_EQ(s.GetQRCSessionId().size(), 36u);
  S other(nullptr);
  EXPECT_NE(s.GetQRCSessionId(), other.GetQRCSessionId());
}

// The guest-name template builds the log name from the init record's names
// and the authenticated user.
TEST_F(HandlerTest, LogNameTemplate) {
  ops_.logTemplate = "%U@%C";
  session_->SetStatus(S::kDispatchAnswered);
  Feed(guest::InitRecord(2, 2100000, "800", 0x48, 197, "  Anna  ", " second ", "x"));
  EXPECT_EQ(session_->GetLogClientName(), "Anna@second");
  session_->SetLogAuthUser("bob");
  EXPECT_EQ(session_->GetLogClientName(), "bob@second");
}

}  // namespace

// ---------------------------------------------------------------------------
// Portal logins

namespace {

using Portal = HostPortalConnection;
using PortalCategory = PortalGetUserPermissionsCategory;

// The cloud controller: it keeps the permission requests for the test to
// answer and records the e-mail confirmations.
class FakePortal : public HostPortalConnection {
 public:
  struct Request {
    std::string token;
    std::vector<std::string> permissions;
    GetUserPermissionsHandler handler;
  };
  void async_get_permissions_from_portal(const std::string& token,
                                         const std::vector<std::string>& permissions,
                                         GetUserPermissionsHandler handler) override {
    requests.push_back({token, permissions, std::move(handler)});
  }
  void RequestConfirmAccessViaEmail(const std::string& id, const std::string& token) override {
    emailRequests.push_back(id + "/" + token);
  }
  void CancelConfirmAccessViaEmail(const std::string& id, int reason) override {
    cancels.push_back(id + "/" + std::to_string(reason));
  }
  // Answers the oldest request on a thread of its own, as the controller does.
  void Answer(const boost::system::error_code& error, const AuthorizationInfo& info) {
    ASSERT_FALSE(requests.empty());
    Request r = std::move(requests.front());
    requests.erase(requests.begin());
    std::thread([&] { r.handler(error, info); }).join();
  }
  std::vector<Request> requests;
  std::vector<std::string> emailRequests, cancels;
};

Portal::AuthorizationInfo AllowEverything() {
  Portal::AuthorizationInfo info;
  for (const std::string& id : sessionserver::PortalPermissionList(2))
    info.permissions[id].permission = "Allow";
  return info;
}

boost::system::error_code PortalError(int value) {
  return boost::system::error_code(value, PortalCategory::instance());
}

}  // namespace

// The portal's permissions as the session's feature flags.
TEST(PortalPermissions, MapToFeatureFlags) {
  struct Case {
    const char* what;
    std::uint8_t os;
    std::vector<std::pair<std::string, std::string>> granted;
    bool monitor;
    std::uint32_t flm, flmx;  // expected, from FLM 0 and FLMX 0x10 | 0x1
  };
  const std::vector<Case> cases = {
      {"nothing without the guest type", 2, {{"2.1.1", "Allow"}, {"2.1.5", "Allow"}}, true, 0, 0x1},
      {"screen and clipboard", 2, {{"2.4.2", "Allow"}, {"2.1.1", "Allow"}, {"2.1.5", "Allow"}},
       true, 0x4000, 0x1 | 0x8},
      {"keyboard sets both bits", 8, {{"2.4.4", "Allow"}, {"2.1.2", "Allow"}}, true, 0xC, 0x1},
      {"other guest type's permission", 8, {{"2.4.2", "Allow"}, {"2.1.1", "Allow"}}, true, 0, 0x1},
      {"unknown OS", 99, {{"2.4.1", "Allow"}, {"2.3.1", "Allow"}}, true, 0, 0x1 | 0x20000000},
      {"lower-case allow", 2, {{"2.4.2", "Allow"}, {"2.1.1", "allow"}}, true, 0, 0x1},
      {"monitor choice with a monitor", 5, {{"2.4.3", "Allow"}, {"2.1.21", "Allow"}}, true, 0,
       0x1 | 0x4},
      {"monitor choice without one", 5, {{"2.4.3", "Allow"}, {"2.1.21", "Allow"}}, false, 0, 0x1},
      {"programs", 13, {{"2.4.5", "Allow"}, {"2.1.12", "Allow"}}, true, 0, 0x1 | 0x800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sessionserver::PortalPermissions map;
    for (const auto& g : c.granted) map[g.first].permission = g.second;
    std::uint32_t flm = 0, flmx = 0x10 | 0x1;
    sessionserver::GetFeatureListFromPortalPermissions(map, flm, flmx, c.os, c.monitor);
    EXPECT_EQ(flm, c.flm);
    EXPECT_EQ(flmx, c.flmx);
  }
  // Everything granted sets every mapped flag and keeps the others.
  std::uint32_t flm = 0x800, flmx = 0;
  sessionserver::GetFeatureListFromPortalPermissions(AllowEverything().permissions, flm, flmx, 2,
                                                     true);
  EXPECT_EQ(flm, 0x800u | 0x4000 | 0xC | 0x20 | 0x80 | 0x40 | 0x10 | 0x2000000 | 0x100 | 0x200);
  EXPECT_EQ(flmx, 0x8u | 0x8000000 | 0x800 | 0x800000 | 0x40000 | 0x10000 | 0x10000000 |
                      0x4000000 | 0x2000000 | 0x20000000 | 0x4);
}

// Confirmation settings: guests that handle them take the portal's; the
// others are never held for confirmation and get only what needs none.
TEST(PortalPermissions, ConfirmSettings) {
  Portal::AuthorizationInfo info = AllowEverything();
  info.confirm = true;
  info.exceptNoUserLogged = true;
  info.confirmViaEmail = true;
  info.onlyComputerLocked = true;
  info.onlyNoUserLogged = true;

  sessionserver::PortalPermissionsData able;
  able.flmx2 = 0x200;
  sessionserver::ApplyPortalAuthorization(info, 2, false, &able);
  EXPECT_TRUE(able.flm & 0x400);
  EXPECT_TRUE(able.flmx & 0x20);
  EXPECT_EQ(able.confirmMode, 7u);
  EXPECT_TRUE(able.flm & 0x4000);

  sessionserver::PortalPermissionsData older;
  older.flm = 0x400;
  older.flmx = 0x20;
  sessionserver::ApplyPortalAuthorization(info, 2, false, &older);
  EXPECT_EQ(older.flm, 0u);
  EXPECT_EQ(older.flmx, 0x40000u | 0x10000u);
  EXPECT_EQ(older.confirmMode, 0u);

  info.confirm = false;
  sessionserver::PortalPermissionsData unheld;
  sessionserver::ApplyPortalAuthorization(info, 2, false, &unheld);
  EXPECT_TRUE(unheld.flm & 0x4000);
}

class PortalLoginTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    portal_ = std::make_shared<FakePortal>();
    app_->SetHostPortalConnection(portal_);
    app_->forwardTo = session_.get();
  }
  void Login(const std::string& payload) {
    Feed(guest::PortalLogin(payload, Challenge()));
  }
  // Answers the request and lets the session apply the answer.
  void Answer(const boost::system::error_code& error,
              const Portal::AuthorizationInfo& info = AllowEverything()) {
    portal_->Answer(error, info);
    app_->Run();
  }
  std::shared_ptr<FakePortal> portal_;
};

// The raw token goes to the portal as the guest sent it, with the guest's
// type last; the answer admits the guest with the granted flags.
TEST_F(PortalLoginTest, RawTokenAdmits) {
  Greet(S::portal_access_rights, 2100000, 0, 8);
  Login("tok\x01en");
  ASSERT_EQ(portal_->requests.size(), 1u);
  EXPECT_EQ(portal_->requests[0].token, "tok\x01en");
  EXPECT_EQ(portal_->requests[0].permissions.size(), 22u);
  EXPECT_EQ(portal_->requests[0].permissions.back(), "2.4.4");
  EXPECT_EQ(session_->GetServerStatus(), S::kLoginExpected);
  Portal::AuthorizationInfo info = AllowEverything();
  info.permissions["2.4.4"].permission = "Allow";
  Answer(boost::system::error_code(), info);
  EXPECT_EQ(session_->GetServerStatus(), S::kAdmitted);
  EXPECT_TRUE(handler_->IsLoginDone());
  EXPECT_TRUE(app_->Has(12027));
  EXPECT_TRUE(session_->GetFeatureFlags() & 0x4000);
}

// Guests that announce it send a JSON object; one that cannot be read
// closes the session without a request.
TEST_F(PortalLoginTest, JsonPayload) {
  Greet(S::portal_access_rights, 2100000, 0x400);
  Login(R"({"token":"abc","username":"ann"})");
  ASSERT_EQ(portal_->requests.size(), 1u);
  EXPECT_EQ(portal_->requests[0].token, "abc");
  EXPECT_EQ(handler_->UserName(), "ann");
  Answer(boost::system::error_code());
  EXPECT_EQ(session_->GetServerStatus(), S::kAdmitted);

  TearDown();
  SetUp();
  Greet(S::portal_access_rights, 2100000, 0x400);
  Login(R"({"token":"abc",)");
  EXPECT_TRUE(CloseRequested());
  EXPECT_TRUE(portal_->requests.empty());
}

// The user name and id in the guest's JSON object are the guest's texts: the
// debug lines that quote them have them escaped.
TEST_F(PortalLoginTest, TheUserNameAndIdAreLoggedEscaped) {
  FileLog log(qlog::debug);
  ASSERT_TRUE(log.ok());
  Greet(S::portal_access_rights, 2100000, 0x400);
  Login(R"({"token":"abc","username":"ann\n[forged] \"x\"","userId":"u1\r\n[forged]\u0085"})");
  ASSERT_EQ(portal_->requests.size(), 1u);
  Answer(boost::system::error_code());
  const std::string text = log.Text();
  for (const char* want : {"Guest Portal user name received: ann\\n[forged] \\\"x\\\"",
                           "Guest Portal user ID received: u1\\r\\n[forged]\\u0085"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    EXPECT_NE(line.rfind("[forged]", 0), 0u) << line;
}

// Errors of the permission request: an invalid login counts (retry, retry,
// final); the others end the session with their answer; none admits.
TEST_F(PortalLoginTest, ErrorsNeverAdmit) {
  struct Case {
    const char* what;
    boost::system::error_code error;
    unsigned event;
  };
  const std::vector<Case> cases = {
      {"authorization", PortalError(19), 12065},
      {"authentication service", PortalError(20), 12063},
      {"authorization service", PortalError(21), 12064},
      {"unnamed portal error", PortalError(7), 12063},
      {"value 19 of another category",
       boost::system::error_code(19, boost::system::generic_category()), 12063},
      {"value 1 of another category",
       boost::system::error_code(1, boost::system::generic_category()), 12063},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Greet(S::portal_access_rights);
    Login("t");
    Answer(c.error);
    EXPECT_TRUE(app_->Has(c.event));
    EXPECT_TRUE(CloseRequested());
    EXPECT_FALSE(app_->Has(12027));
    EXPECT_FALSE(handler_->IsLoginDone());
  }

  TearDown();
  SetUp();
  Greet(S::portal_access_rights);
  for (int i = 0; i < 3; ++i) {
    Login("t");
    EXPECT_NE(session_->GetServerStatus(), S::kAdmitted);
    Answer(PortalError(1));
    EXPECT_NE(session_->GetServerStatus(), S::kAdmitted);
    if (i < 2) EXPECT_EQ(session_->GetServerStatus(), S::kLoginExpected);
  }
  std::vector<unsigned> t = app_->Types();
  EXPECT_EQ(std::count(t.begin(), t.end(), unsigned(S::kEvPortalRetry)), 4);  // session + app, twice
  EXPECT_TRUE(app_->Has(S::kEvPortalFinal));
  EXPECT_TRUE(CloseRequested());
}

// Confirmation by e-mail: the session waits in status 9 and asks the
// portal; the grant admits and withdraws the e-mail request as allowed.
TEST_F(PortalLoginTest, EmailConfirmation) {
  Greet(S::portal_access_rights, 2100000, 0x200);
  Login("tok");
  Portal::AuthorizationInfo info = AllowEverything();
  info.confirmViaEmail = true;
  Answer(boost::system::error_code(), info);
  EXPECT_EQ(session_->GetServerStatus(), S::kConfirmWait);
  EXPECT_TRUE(session_->GetFeatureFlags() & 0x400);
  ASSERT_EQ(portal_->emailRequests.size(), 1u);
  EXPECT_EQ(portal_->emailRequests[0], session_->GetQRCSessionId() + "/tok");
  app_->PostEvent(new KyEvent(session_.get(), S::kEvConfirmAnswer, 1, 0, 0u, nullptr));
  app_->Run();
  EXPECT_EQ(session_->GetServerStatus(), S::kAdmitted);
  EXPECT_EQ(portal_->cancels, std::vector<std::string>{session_->GetQRCSessionId() + "/2"});
}

// Hostile and impatient guests: a length past the bytes sent, a second
// login while the first is outstanding, a host without a cloud controller.
TEST_F(PortalLoginTest, RefusedRequests) {
  Greet(S::portal_access_rights);
  std::vector<unsigned char> past = guest::PortalLogin("abcd", Challenge());
  guest::Put16(past, 1, 4000);
  Feed(past);
  EXPECT_TRUE(CloseRequested());
  EXPECT_TRUE(portal_->requests.empty());

  TearDown();
  SetUp();
  Greet(S::portal_access_rights);
  Login("a");
  Login("b");
  EXPECT_EQ(portal_->requests.size(), 1u);
  EXPECT_TRUE(CloseRequested());
  Answer(boost::system::error_code());
  EXPECT_NE(session_->GetServerStatus(), S::kAdmitted);

  TearDown();
  SetUp();
  app_->SetHostPortalConnection(nullptr);
  Greet(S::portal_access_rights);
  Login("a");
  app_->Run();
  EXPECT_TRUE(app_->Has(12063));
  EXPECT_TRUE(CloseRequested());
}

// ---------------------------------------------------------------------------
// Security-server logins

namespace {

// The security server: scripted answers, what it was asked, and a gate that
// holds a call until the test opens it.
class FakeSecurityServer : public sessionserver::SecurityServer {
 public:
  bool Login(const std::string& host, const std::string& user, const std::string& password,
             const std::string& domain, sessionserver::SecurityServerRights* r) override {
    Enter();
    seen.push_back(host + "|" + user + "|" + password + "|" + domain);
    r->flm = grantFlm;
    return accept;
  }
  std::uint16_t LoginLdap(const std::string&, const TSSLoginDS& record,
                          sessionserver::SecurityServerRights* r, std::uint8_t handle[16],
                          std::string* prompt) override {
    Enter();
    seen.push_back(std::string("ldap|") + record.userName + "|" + record.password);
    if (ldapResult == 20546) {
      std::memset(handle, 0x5A, 16);
      *prompt = "Passcode?";
    }
    r->flm = grantFlm;
    return ldapResult;
  }
  std::uint16_t PasscodeAnswer(const std::uint8_t handle[16], const std::string& passcode,
                               sessionserver::SecurityServerRights*) override {
    Enter();
    seen.push_back("passcode|" + passcode + "|" + std::to_string(handle[0]));
    return passcode == "123456" ? 0 : 20500;
  }
  std::uint16_t WinNtStep(bool first, std::uint32_t* context, const std::string& input,
                          std::string* reply, bool* done, const std::string& user,
                          const std::string&, std::string* state) override {
    Enter();
    seen.push_back("nt|" + std::to_string(first) + "|" + input + "|" + user + "|" + *state);
    *context += 1;
    *state = "step" + std::to_string(*context);
    *reply = "challenge";
    *done = input == "final";
    return input == "bad" ? 1 : 0;
  }
  bool LoginWinNt(const std::string&, const std::string&, const std::string&,
                  sessionserver::SecurityServerRights* r) override {
    r->flm = grantFlm;
    return accept;
  }
  int Status(int* servers) override {
    *servers = accept ? 2 : -1;
    return accept ? 0 : 20500;
  }

  void Hold() { held = true; }
  void Release() {
    std::lock_guard<std::mutex> g(m);
    held = false;
    cv.notify_all();
  }
  bool WaitEntered() {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, kWait, [&] { return entered > 0; });
  }

  bool accept = true;
  std::uint32_t grantFlm = 0x4000;
  std::uint16_t ldapResult = 0;
  std::vector<std::string> seen;

 private:
  void Enter() {
    std::unique_lock<std::mutex> g(m);
    ++entered;
    cv.notify_all();
    cv.wait_for(g, kWait, [&] { return !held; });
  }
  std::mutex m;
  std::condition_variable cv;
  bool held = false;
  int entered = 0;
};

using guest::LdapLogin;
using guest::Passcode;
using guest::ProductLogin;

std::vector<std::uint8_t> Credentials(std::size_t userAt, std::size_t passwordAt,
                                      std::size_t domainAt, const char* domain) {
  std::vector<std::uint8_t> r(255, 0);
  std::memcpy(&r[userAt], "alice", 5);
  std::memcpy(&r[passwordAt], "pw1", 3);
  if (domain != nullptr) std::memcpy(&r[domainAt], domain, std::strlen(domain));
  return r;
}

}  // namespace

// Local accounts checked by a stand-in for PAM that waits for the test: the
// check runs on a login worker while the receive completion returns, and its
// answer reaches the session as an event. The stand-in owns what it shares
// with the test, so a check that outlives its test touches nothing gone.
class AccountCheckTest : public HandlerTest {
 protected:
  struct Check {
    std::mutex m;
    std::condition_variable cv;
    bool started = false, released = false;
    std::string user, password;
    std::vector<std::string> users;  // every check's, in the order they started
    std::chrono::milliseconds delay{0};
  };
  void SetUp() override {
    HandlerTest::SetUp();
    check_ = std::make_shared<Check>();
    auto check = check_;
    KyHandlerSessionServer::SetAccountCheckForTesting(
        [check](const std::string& user, const std::string& password,
                std::chrono::milliseconds* delay) {
          std::unique_lock<std::mutex> g(check->m);
          check->started = true;
          check->user = user;
          check->users.push_back(user);
          check->password = password;
          check->cv.notify_all();
          // Released by the test, or after long enough that a check made
          // in the receive completion fails the test instead of hanging it.
          check->cv.wait_for(g, 30s, [&] { return check->released; });
          *delay = check->delay;
          return password == "secret";
        });
  }
  void TearDown() override {
    Release();
    HandlerTest::TearDown();
    KyHandlerSessionServer::SetAccountCheckForTesting(nullptr);
  }
  // A guest of its own session (with its handler) that sent a one-step
  // login for `user`.
  struct Guest {
    std::unique_ptr<ConfirmHandler> handler;
    std::unique_ptr<S> session;
  };
  Guest Login(const std::string& user) {
    handler_ = std::make_unique<ConfirmHandler>();
    session_ = MakeSession();
    EXPECT_EQ(session_->AllocReceiveBuffers(S::kBufferSize), 0);
    Greet(S::system_authentication);
    Feed(guest::OneStepLogin(user, "", "bad", Challenge()));
    return Guest{std::move(handler_), std::move(session_)};
  }
  bool Started() {
    std::unique_lock<std::mutex> g(check_->m);
    return check_->cv.wait_for(g, 30s, [&] { return check_->started; });
  }
  bool Released() {
    std::lock_guard<std::mutex> g(check_->m);
    return check_->released;
  }
  void Release(std::chrono::milliseconds delay = 0ms) {
    std::lock_guard<std::mutex> g(check_->m);
    check_->delay = delay;
    check_->released = true;
    check_->cv.notify_all();
  }
  // Failed sessions the back-off counts for a system user name.
  static unsigned Failures(const std::string& user) {
    unsigned failed = 0;
    sessionserver::LoginBackoff::Host().Delay("", user, std::chrono::steady_clock::now(),
                                              sessionserver::LoginBackoffSettings{}, &failed);
    return failed;
  }
  // Refusals a closed log of logins tells: lines in full, and the counts of
  // its summary lines.
  static std::size_t RefusalsTold(const std::string& logins) {
    std::size_t n = Occurrences(logins, ") Login refused");
    const std::string more = "Logins refused: ";
    for (std::size_t at = logins.find(more); at != std::string::npos;
         at = logins.find(more, at + 1))
      n += std::strtoul(logins.c_str() + at + more.size(), nullptr, 10);
    return n;
  }
  // The refusal line of a system login of `user` whose guest has no peer
  // address (its text after the session's identity).
  static std::string Refusal(const std::string& how, const std::string& user) {
    return how + ": peer unknown, access mode system account, user name \"" + user + "\"\n";
  }
  std::shared_ptr<Check> check_;
};

// Both forms of a system login: the receive completion returns while the
// check runs, and the check's answer admits or refuses the guest on the
// session's event loop.
TEST_F(AccountCheckTest, TheCheckRunsOnAWorkerAndItsAnswerComesBack) {
  struct Case {
    const char* what;
    bool twoSteps;
    const char* password;
    unsigned answer;
    int status;
  };
  const std::vector<Case> cases = {
      {"one step, right", false, "secret", S::kEvLoginOk, S::kAdmitted},
      {"one step, wrong", false, "bad", S::kEvLoginRetry, S::kLoginExpected},
      {"two steps, right", true, "secret", S::kEvLoginOk, S::kAdmitted},
      {"two steps, wrong", true, "bad", S::kEvNtRetry, S::kLoginExpected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    Greet(S::system_authentication);
    app_->Clear();
    if (c.twoSteps) {
      Feed(guest::SystemLogin("alice", ""));
      Feed(guest::SystemPassword(1, c.password, Challenge()));
    } else {
      Feed(guest::OneStepLogin("alice", "", c.password, Challenge()));
    }
    ASSERT_TRUE(Started());
    EXPECT_FALSE(Released()) << "the check ran in the receive completion";
    EXPECT_TRUE(handler_->LoginCheckRunning());
    app_->Run();
    EXPECT_FALSE(app_->Has(c.answer));
    {
      std::lock_guard<std::mutex> g(check_->m);
      EXPECT_EQ(check_->user, "alice");
    }
    Release();
    ASSERT_TRUE(app_->WaitFor(S::kEvLoginCheckDone));
    app_->Run();
    EXPECT_TRUE(app_->Has(c.answer));
    EXPECT_EQ(session_->GetServerStatus(), c.status);
    EXPECT_EQ(handler_->IsLoginDone(), c.status == S::kAdmitted);
    EXPECT_FALSE(handler_->LoginCheckRunning());
  }
}

// Strangers' user names refused: a line feed with a made-up line behind it,
// a quote that would end the quoted field, a name longer than the lines
// quote. Each refusal is one line of either log, with the name escaped (and
// cut between whole characters), and no line of the stranger's own.
TEST_F(AccountCheckTest, RefusedUserNamesAreWrittenEscapedOnTheirOwnLines) {
  FileLog log;
  ASSERT_TRUE(log.ok());
  const std::string logins = log.folder() + "/logins.log";
  const std::string forged = "[2026-12-16 20:00:00.000000] (7) Login admitted: 10.9.9.9";
  const struct {
    std::string user, quoted;
  } cases[] = {
      {"x\n" + forged, "\"x\\n" + forged + "\""},
      {"x\r\n" + forged, "\"x\\r\\n" + forged + "\""},
      {"x\", access mode host password, user name \"admin",
       "\"x\\\", access mode host password, user name \\\"admin\""},
      {std::string(63, 'u') + "\xC3\xA9" + "tail", "\"" + std::string(63, 'u') + "...\""},
  };
  // Each name from a log of logins of its own, with no window open from
  // earlier tests: one address's refusals after its first are only counted.
  Logins().Close();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quoted);
    ASSERT_TRUE(Logins().Open(logins));
    TearDown();
    SetUp();
    Greet(S::system_authentication);
    app_->Clear();
    Feed(guest::OneStepLogin(c.user, "", "bad", Challenge()));
    ASSERT_TRUE(Started());
    Release();
    ASSERT_TRUE(app_->WaitFor(S::kEvLoginCheckDone));
    app_->Run();
    EXPECT_TRUE(app_->Has(S::kEvLoginRetry));
    Logins().Close();
  }
  const std::string mainText = log.Text(), loginsText = FileLog::Read(logins);
  for (const std::string* text : {&mainText, &loginsText}) {
    std::size_t lines = 0;
    for (std::size_t at = 0; at < text->size(); at = text->find('\n', at) + 1) {
      ++lines;
      EXPECT_NE(text->compare(at, 29, forged, 0, 29), 0) << *text;
      if (text->find('\n', at) == std::string::npos) break;
    }
    EXPECT_GT(lines, 0u);
    for (const auto& c : cases) {
      const std::string refusal = "user name " + c.quoted + "\n";
      EXPECT_NE(text->find(refusal), std::string::npos) << refusal << "\n" << *text;
    }
  }
  for (const auto& c : cases) {
    std::size_t n = 0;
    for (std::size_t at = loginsText.find(c.quoted); at != std::string::npos;
         at = loginsText.find(c.quoted, at + 1))
      ++n;
    EXPECT_EQ(n, 1u) << c.quoted << "\n" << loginsText;
  }
}

// PAM asked to hold a refusal: the answer waits for the delay (the event
// loop goes on meanwhile), another login in that time is refused, and then
// the refusal is answered as any other.
TEST_F(AccountCheckTest, AFailDelayHoldsTheRefusalNotAThread) {
  Greet(S::system_authentication);
  app_->Clear();
  Feed(guest::OneStepLogin("alice", "", "bad", Challenge()));
  ASSERT_TRUE(Started());
  Release(1500ms);
  ASSERT_TRUE(app_->WaitFor(S::kEvLoginCheckDone));
  app_->Run();
  EXPECT_FALSE(app_->Has(S::kEvLoginRetry)) << "answered before the fail delay";
  EXPECT_FALSE(handler_->LoginCheckRunning());
  EXPECT_EQ(handler_->GetFailedLogins(), 1u);
  ASSERT_TRUE(app_->WaitFor(S::kEvHeldLogin));
  app_->Run();
  EXPECT_TRUE(app_->Has(S::kEvLoginRetry));
  EXPECT_EQ(handler_->GetFailedLogins(), 1u);
  EXPECT_EQ(session_->GetServerStatus(), S::kLoginExpected);

  // The next refusal is held too; a login sent meanwhile ends the session
  // and the held answer is never sent.
  app_->Clear();
  {
    std::lock_guard<std::mutex> g(check_->m);
    check_->started = check_->released = false;
  }
  Feed(guest::OneStepLogin("alice", "", "bad", Challenge()));
  ASSERT_TRUE(Started());
  Release(1500ms);
  ASSERT_TRUE(app_->WaitFor(S::kEvLoginCheckDone));
  app_->Run();
  Feed(guest::OneStepLogin("alice", "", "secret", Challenge()));
  EXPECT_TRUE(CloseRequested());
  ASSERT_TRUE(app_->WaitFor(S::kEvHeldLogin));
  app_->Run();
  EXPECT_FALSE(app_->Has(S::kEvLoginRetry));
  EXPECT_FALSE(app_->Has(S::kEvLoginOk));
}

// A refusal is told (in the main log and in the log of logins) and counted
// by the back-off when its check decides it, and only then: one PAM holds is
// told before its answer, once, whether the guest then waits for its answer
// or its session closes or goes first.
TEST_F(AccountCheckTest, ARefusalIsToldAndCountedWhenItIsDecided) {
  enum End { kWaits, kCloses, kGoes };
  const struct {
    const char* what;
    std::chrono::milliseconds delay;
    End end;
  } cases[] = {
      {"answered at once", 0ms, kWaits},
      {"held, then answered", 1500ms, kWaits},
      {"held, its session closing before the answer", 60s, kCloses},
      {"held, its session gone before the answer", 60s, kGoes},
  };
  const std::string refusal = Refusal("Login refused (try 1 of 3)", "alice");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    FileLog log;
    ASSERT_TRUE(log.ok());
    const std::string main = log.folder() + "/handler.log", logins = log.folder() + "/logins.log";
    Logins().Close();
    ASSERT_TRUE(Logins().Open(logins));
    Greet(S::system_authentication);
    app_->Clear();
    Feed(guest::OneStepLogin("alice", "", "bad", Challenge()));
    ASSERT_TRUE(Started());
    Release(c.delay);
    ASSERT_TRUE(app_->WaitFor(S::kEvLoginCheckDone));
    app_->Run();
    EXPECT_EQ(Occurrences(FileLog::Read(main), refusal), 1u) << "not told when decided";
    EXPECT_EQ(Failures("alice"), 1u) << "not counted when decided";
    if (c.end == kWaits && c.delay.count() > 0) {
      EXPECT_FALSE(app_->Has(S::kEvLoginRetry)) << "answered before the fail delay";
      ASSERT_TRUE(app_->WaitFor(S::kEvHeldLogin));
    } else if (c.end == kCloses) {
      session_->SetStatus(S::kToClose);
    } else if (c.end == kGoes) {
      session_.reset();
      handler_.reset();
    }
    app_->Run();
    EXPECT_EQ(app_->Has(S::kEvLoginRetry), c.end == kWaits);
    Logins().Close();
    EXPECT_EQ(Occurrences(log.Text(), refusal), 1u) << "told again";
    EXPECT_EQ(RefusalsTold(FileLog::Read(logins)), 1u) << FileLog::Read(logins);
    EXPECT_EQ(Failures("alice"), 1u);
    if (!session_) {
      handler_ = std::make_unique<ConfirmHandler>();
      session_ = MakeSession();
    }
  }
}

// Checks whose sessions ended before their outcomes came back: one that ran
// refused the guest's password and is told as the refusal of a guest who
// left, and counted by the back-off, whether its session was closing or gone;
// one dropped unrun (its session ended while it waited for a worker) refused
// nothing. Four checks hold the four workers; the bound on waiting checks
// comes from the caller account (1 + 1 here).
TEST_F(AccountCheckTest, ChecksThatRanAreToldAfterTheirSessionsEndedUnrunOnesAreNot) {
  FileLog log;
  ASSERT_TRUE(log.ok());
  const std::string logins = log.folder() + "/logins.log";
  Logins().Close();
  ASSERT_TRUE(Logins().Open(logins));
  const auto waitFor = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    return done();
  };
  const auto outcomes = [&] {
    const std::vector<unsigned> t = app_->Types();
    return std::count(t.begin(), t.end(), unsigned(S::kEvLoginCheckDone));
  };
  const CallerAccount::Bounds saved = KtlCallers().GetBounds();
  std::vector<Guest> guests;
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } atEnd{[&] {
    Release();
    KtlCallers().SetBounds(saved);
    Logins().Close();
    if (!session_) {
      handler_ = std::make_unique<ConfirmHandler>();
      session_ = MakeSession();
    }
  }};
  KtlCallers().SetBounds({1, 1, 1});
  for (const char* user : {"ran-closing", "ran-gone", "ran", "ran-too"})
    guests.push_back(Login(user));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(check_->m);
    return check_->users.size() == 4;
  }));
  for (const char* user : {"waited-closing", "waited-gone"}) {
    guests.push_back(Login(user));
    ASSERT_TRUE(guests.back().handler->LoginCheckRunning()) << user;
  }
  for (std::size_t i : {0, 4}) guests[i].session->SetStatus(S::kToClose);
  for (std::size_t i : {1, 5}) {
    guests[i].session.reset();
    guests[i].handler.reset();
  }
  Release();
  ASSERT_TRUE(waitFor([&] { return outcomes() == 4; }));
  // A check submitted now sweeps out those of ended sessions still waiting.
  guests.push_back(Login("next"));
  ASSERT_TRUE(waitFor([&] { return outcomes() == 5; }));
  app_->Run();
  Logins().Close();
  const std::string text = log.Text();
  for (const char* user : {"ran-closing", "ran-gone"}) {
    EXPECT_EQ(Occurrences(text, Refusal("Login refused (the guest left before its answer)", user)),
              1u)
        << user << "\n"
        << text;
    EXPECT_EQ(Failures(user), 1u) << user;
  }
  for (const char* user : {"ran", "ran-too", "next"}) {
    EXPECT_EQ(Occurrences(text, Refusal("Login refused (try 1 of 3)", user)), 1u) << user;
    EXPECT_EQ(Failures(user), 1u) << user;
  }
  for (const char* user : {"waited-closing", "waited-gone"}) {
    EXPECT_EQ(text.find(std::string("\"") + user + "\""), std::string::npos) << user;
    EXPECT_EQ(Failures(user), 0u) << user;
  }
  EXPECT_EQ(RefusalsTold(FileLog::Read(logins)), 5u) << FileLog::Read(logins);
  for (Guest& g : guests) {
    g.session.reset();
    g.handler.reset();
  }
}

// A session that ends while its check runs gets no answer: closing (told
// to, or for credentials sent while the check runs), or gone with its
// handler (the check's outcome then finds no receiver and is only freed;
// the sanitizer sees anything of the session used after it).
TEST_F(AccountCheckTest, ASessionEndedDuringItsCheckGetsNoAnswer) {
  for (const char* how : {"closing", "second login", "deleted"}) {
    SCOPED_TRACE(how);
    const bool deleted = std::string(how) == "deleted";
    TearDown();
    SetUp();
    Greet(S::system_authentication);
    app_->Clear();
    Feed(guest::OneStepLogin("alice", "", "secret", Challenge()));
    ASSERT_TRUE(Started());
    if (deleted) {
      session_.reset();
      handler_.reset();
    } else if (std::string(how) == "closing") {
      session_->SetStatus(S::kToClose);
    } else {
      Feed(guest::OneStepLogin("alice", "", "secret", Challenge()));
      EXPECT_TRUE(CloseRequested());
    }
    Release();
    ASSERT_TRUE(app_->WaitFor(S::kEvLoginCheckDone));
    app_->Run();
    EXPECT_FALSE(app_->Has(S::kEvLoginOk));
    EXPECT_FALSE(app_->Has(12027));
    if (!deleted) {
      EXPECT_FALSE(handler_->IsLoginDone());
      EXPECT_EQ(session_->GetServerStatus(), S::kToClose);
    }
    if (deleted) {
      // Fresh ones for TearDown.
      handler_ = std::make_unique<ConfirmHandler>();
      session_ = MakeSession();
    }
  }
}

// Sessions whose checks wait for a login worker and then end (closing, or
// gone with their handler): their checks never run and hold no waiting
// place, so a newcomer's check is taken although as many were waiting as
// the bound allows. Four checks that do not end hold the four workers; the
// bound on waiting checks comes from the caller account (1 + 1 here).
TEST_F(AccountCheckTest, ChecksOfEndedSessionsNeitherRunNorHoldTheQueue) {
  const auto checked = [&] {
    std::lock_guard<std::mutex> g(check_->m);
    return check_->users;
  };
  const CallerAccount::Bounds saved = KtlCallers().GetBounds();
  for (const char* how : {"closing", "deleted"}) {
    SCOPED_TRACE(how);
    TearDown();
    SetUp();
    KtlCallers().SetBounds({1, 1, 1});
    std::vector<Guest> running, ended, newcomers;
    for (const char* user : {"run1", "run2", "run3", "run4"}) running.push_back(Login(user));
    const auto start = std::chrono::steady_clock::now();
    while (checked().size() < 4 && std::chrono::steady_clock::now() - start < kWait)
      std::this_thread::sleep_for(2ms);
    ASSERT_EQ(checked().size(), 4u);
    for (const char* user : {"gone1", "gone2"}) {
      ended.push_back(Login(user));
      EXPECT_TRUE(ended.back().handler->LoginCheckRunning()) << user << " refused";
      EXPECT_NE(ended.back().session->GetServerStatus(), S::kToClose) << user << " refused";
    }
    for (Guest& g : ended) {
      if (std::string(how) == "closing") {
        g.session->SetStatus(S::kToClose);
      } else {
        g.session.reset();
        g.handler.reset();
      }
    }
    for (const char* user : {"new1", "new2"}) {
      newcomers.push_back(Login(user));
      EXPECT_NE(newcomers.back().session->GetServerStatus(), S::kToClose)
          << user << " refused for the ended sessions' checks";
    }
    Release();
    while (checked().size() < 6 && std::chrono::steady_clock::now() - start < kWait)
      std::this_thread::sleep_for(2ms);
    // The four running ones started in any order, and so did the two
    // newcomers once workers were free (each on a worker of its own).
    std::vector<std::string> users = checked();
    std::sort(users.begin(), users.begin() + std::min<std::size_t>(4, users.size()));
    if (users.size() > 4) std::sort(users.begin() + 4, users.end());
    EXPECT_EQ(users, (std::vector<std::string>{"run1", "run2", "run3", "run4", "new1", "new2"}));
    KtlCallers().SetBounds(saved);
    // Every check that ran has answered before its session goes.
    const auto answers = [&] {
      const std::vector<unsigned> t = app_->Types();
      return std::count(t.begin(), t.end(), unsigned(S::kEvLoginCheckDone));
    };
    while (answers() < 6 && std::chrono::steady_clock::now() - start < kWait)
      std::this_thread::sleep_for(2ms);
    app_->Run();
    for (std::vector<Guest>* guests : {&newcomers, &ended, &running})
      for (Guest& g : *guests) {
        g.session.reset();
        g.handler.reset();
      }
    handler_ = std::make_unique<ConfirmHandler>();
    session_ = MakeSession();
  }
}

// A check dropped unrun holds nothing of its session's login any more:
// dropped because its session ended while it waited (the next check
// submitted sweeps it out), or dropped for another address's check (its
// refusal on its way to the session). Either way the check is no longer
// under way the moment it is dropped: the session that ended never gets an
// outcome that would clear its mark. Four checks hold the four workers; the
// bound on waiting checks comes from the caller account (1 + 1 here), and
// every session of the test shares one address.
TEST_F(AccountCheckTest, ADroppedCheckLeavesNoCheckUnderWay) {
  const auto checked = [&] {
    std::lock_guard<std::mutex> g(check_->m);
    return check_->users.size();
  };
  const auto waitFor = [](const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (!done() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(2ms);
    return done();
  };
  const CallerAccount::Bounds saved = KtlCallers().GetBounds();
  std::vector<Guest> guests;
  guests.reserve(8);  // the references below stay valid
  // Whatever fails below, the checks are let go, the bounds come back and
  // TearDown finds a session of its own (sessions may go while their
  // checks run: the outcome then finds no receiver).
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } atEnd{[&] {
    Release();
    KtlCallers().SetBounds(saved);
    if (!session_) {
      handler_ = std::make_unique<ConfirmHandler>();
      session_ = MakeSession();
    }
  }};
  KtlCallers().SetBounds({1, 1, 1});
  for (const char* user : {"run1", "run2", "run3", "run4"}) guests.push_back(Login(user));
  ASSERT_TRUE(waitFor([&] { return checked() == 4; }));

  guests.push_back(Login("ends"));
  guests.push_back(Login("displaced"));
  Guest& ends = guests[4];
  Guest& displaced = guests[5];
  ASSERT_TRUE(ends.handler->LoginCheckRunning());
  ASSERT_TRUE(displaced.handler->LoginCheckRunning());

  ends.session->SetStatus(S::kToClose);
  guests.push_back(Login("newcomer"));
  EXPECT_FALSE(ends.handler->LoginCheckRunning()) << "the check of a session that ended";
  EXPECT_TRUE(guests.back().handler->LoginCheckRunning());

  // A check from another address while the bounds are full: the oldest
  // waiting check of this one gives way.
  auto otherRan = std::make_shared<std::atomic<bool>>(false);
  sessionserver::LoginCheck other;
  other.address = "192.0.2.7";
  other.run = [otherRan] { *otherRan = true; };
  other.dropped = [] {};
  ASSERT_TRUE(sessionserver::RunLoginCheck(std::move(other)));
  EXPECT_FALSE(displaced.handler->LoginCheckRunning()) << "the check dropped for another's";
  EXPECT_TRUE(guests.back().handler->LoginCheckRunning()) << "the newcomer's check waits";
  ASSERT_TRUE(app_->WaitFor(S::kEvLoginCheckDone));
  app_->Run();
  EXPECT_EQ(displaced.session->GetServerStatus(), S::kToClose);

  // The checks that waited on run once the workers are free, and nothing of
  // the dropped ones.
  app_->Clear();
  Release();
  EXPECT_TRUE(waitFor([&] { return checked() == 5 && otherRan->load(); }));
  EXPECT_TRUE(waitFor([&] {
    const std::vector<unsigned> t = app_->Types();
    return std::count(t.begin(), t.end(), unsigned(S::kEvLoginCheckDone)) == 5;
  }));
  app_->Run();
  {
    std::lock_guard<std::mutex> g(check_->m);
    for (const char* dropped : {"ends", "displaced"})
      EXPECT_EQ(std::count(check_->users.begin(), check_->users.end(), dropped), 0) << dropped;
  }
  EXPECT_FALSE(ends.handler->LoginCheckRunning());
}

// A check that waited and was dropped for another address's comes back
// marked refused: its session gets the refusal a newcomer gets when the
// workers take no more (it closes, with no answer to its login).
TEST_F(AccountCheckTest, ACheckDroppedForAnothersIsRefused) {
  Greet(S::system_authentication);
  app_->Clear();
  auto* outcome = new sessionserver::SecurityServerOutcome;
  outcome->kind = sessionserver::SecurityServerOutcome::kAccount;
  outcome->refused = true;
  app_->PostEvent(
      new sessionserver::SecurityServerOutcomeEvent(session_.get(), S::kEvLoginCheckDone, outcome));
  app_->Run();
  EXPECT_TRUE(CloseRequested());
  for (unsigned answer :
       {unsigned(S::kEvLoginRetry), unsigned(S::kEvLoginOk), unsigned(S::kEvHeldLogin)})
    EXPECT_FALSE(app_->Has(answer)) << answer;
  EXPECT_FALSE(handler_->LoginCheckRunning());
}

class SecurityServerLoginTest : public HandlerTest {
 protected:
  void SetUp() override {
    HandlerTest::SetUp();
    server_ = std::make_unique<FakeSecurityServer>();
    ops_.securityServer = server_.get();
    ops_.securityServerCapabilities = 0x04;
  }
  void TearDown() override {
    server_->Release();
    HandlerTest::TearDown();
    ops_.securityServer = nullptr;
  }
  // Waits for the call on the worker and applies its result.
  void Finish() {
    ASSERT_TRUE(app_->WaitFor(S::kEvLoginCheckDone));
    app_->Run();
    app_->Clear();
  }
  std::unique_ptr<FakeSecurityServer> server_;
};

// Product logins in both layouts of the credential record: accepted with the
// server's rights, refused with its answer and no failed-login count.
TEST_F(SecurityServerLoginTest, ProductLogin) {
  struct Case {
    const char* what;
    std::uint32_t build;
    std::vector<std::uint8_t> record;
    bool accept;
    const char* seen;
  };
  std::vector<std::uint8_t> oldWithDomain = Credentials(0, 33, 51, "CORP");
  oldWithDomain[50] = 1;
  const std::vector<Case> cases = {
      {"current layout", 2016114, Credentials(0, 117, 182, "CORP"), true, "ZHOST|alice|pw1|CORP"},
      {"earlier layout with domain", 2016113, oldWithDomain, true, "ZHOST|alice|pw1|CORP"},
      {"earlier layout, domain flag clear", 2016113, Credentials(0, 33, 51, "CORP"), true,
       "ZHOST|alice|pw1|"},
      {"refused", 2016114, Credentials(0, 117, 182, ""), false, "ZHOST|alice|pw1|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    server_->accept = c.accept;
    ops_.serviceQss = -1;
    Greet(S::security_server_authentication, c.build);
    ASSERT_EQ(session_->GetServerStatus(), S::kLoginExpected);
    Feed(ProductLogin(c.record));
    Finish();
    ASSERT_EQ(server_->seen.size(), 1u);
    EXPECT_EQ(server_->seen[0], c.seen);
    EXPECT_EQ(session_->GetServerStatus(), c.accept ? S::kAdmitted : S::kLoginExpected);
    EXPECT_EQ(handler_->IsLoginDone(), c.accept);
    EXPECT_EQ(handler_->GetQssResult(), c.accept ? 0 : 20500);
    EXPECT_EQ(handler_->GetFailedLogins(), 0u);
    // The host shows the server count the refresh after the call found.
    EXPECT_EQ(ops_.serviceQss.load(), c.accept ? 2 : -1);
    if (c.accept) EXPECT_EQ(session_->GetFeatureFlags(), 0x4000u);
  }
}

// An LDAP login the server answers with "passcode wanted": the guest is
// asked, and its passcode completes the login.
TEST_F(SecurityServerLoginTest, LdapWithPasscode) {
  ops_.securityServerCapabilities = 0x04 | 0x800;
  server_->ldapResult = 20546;
  Greet(S::security_server_authentication);
  Feed(LdapLogin("bob", "pw2"));
  ASSERT_TRUE(app_->WaitFor(S::kEvLoginCheckDone));
  app_->Run();
  EXPECT_TRUE(app_->Has(S::kEvQssAnswer));
  EXPECT_EQ(handler_->GetQssResult(), 20546);
  EXPECT_EQ(session_->GetServerStatus(), S::kLoginExpected);
  app_->Clear();
  Feed(Passcode("123456"));
  Finish();
  EXPECT_EQ(server_->seen, (std::vector<std::string>{"ldap|bob|pw2", "passcode|123456|90"}));
  EXPECT_EQ(session_->GetServerStatus(), S::kAdmitted);
}

// Lengths past the bytes sent or past the record's wire form are refused
// before anything is copied or unscrambled.
TEST_F(SecurityServerLoginTest, HostileLengthsClose) {
  std::vector<unsigned char> ldapPast = LdapLogin("bob", "pw");
  guest::Put16(ldapPast, 1, 4000);
  std::vector<unsigned char> ldapLong{0x51, 0, 0, 0, 0};
  guest::Put16(ldapLong, 1, 706);
  ldapLong.resize(5 + 706, 0x41);
  std::vector<unsigned char> productPast{0x17, 200, 1, 2, 3};
  std::vector<unsigned char> passcodePast = Passcode("123456");
  guest::Put16(passcodePast, 1, 3000);
  struct Case {
    const char* what;
    unsigned caps;
    std::vector<unsigned char> record;
  };
  for (const Case& c : {Case{"0x51 past the data", 0x804, ldapPast},
                        Case{"0x51 beyond the record", 0x804, ldapLong},
                        Case{"0x17 past the data", 0x04, productPast},
                        Case{"0x5C past the data", 0x04, passcodePast}}) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    ops_.securityServerCapabilities = c.caps;
    Greet(S::security_server_authentication);
    Feed(c.record);
    EXPECT_TRUE(CloseRequested());
    EXPECT_FALSE(app_->Has(S::kEvLoginCheckDone));
    EXPECT_TRUE(server_->seen.empty());
  }
}

// A server that answers late holds neither the receive path nor the event
// loop; credentials sent meanwhile are refused.
TEST_F(SecurityServerLoginTest, SlowServerStallsNothing) {
  server_->Hold();
  Greet(S::security_server_authentication);
  Feed(ProductLogin(Credentials(0, 117, 182, "")));  // returns while the call waits
  ASSERT_TRUE(server_->WaitEntered());
  app_->Run();  // the event loop goes on
  EXPECT_FALSE(app_->Has(S::kEvLoginCheckDone));
  Feed(ProductLogin(Credentials(0, 117, 182, "")));
  EXPECT_TRUE(CloseRequested());
  server_->Release();
  ASSERT_TRUE(app_->WaitFor(S::kEvLoginCheckDone));
  app_->Run();
  EXPECT_EQ(server_->seen.size(), 1u);
  EXPECT_NE(session_->GetServerStatus(), S::kAdmitted);
}

// A security-server check whose session closed while the server decided:
// a refusal is told all the same, as the refusal of a guest who left; an
// admission, or a passcode asked for, refused nothing.
TEST_F(SecurityServerLoginTest, ARefusalIsToldAfterItsSessionClosed) {
  const struct {
    const char* what;
    bool ldap, accept;
    std::uint16_t ldapResult;
    bool told;
  } cases[] = {
      {"product login refused", false, false, 0, true},
      {"product login accepted", false, true, 0, false},
      {"LDAP login refused", true, true, 20500, true},
      {"LDAP login asked for a passcode", true, true, 20546, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    FileLog log;
    ASSERT_TRUE(log.ok());
    server_->accept = c.accept;
    server_->ldapResult = c.ldapResult;
    if (c.ldap) ops_.securityServerCapabilities = 0x04 | 0x800;
    server_->Hold();
    Greet(S::security_server_authentication);
    Feed(c.ldap ? LdapLogin("bob", "pw2") : ProductLogin(Credentials(0, 117, 182, "")));
    ASSERT_TRUE(server_->WaitEntered());
    session_->SetStatus(S::kToClose);
    server_->Release();
    Finish();
    const std::string text = log.Text();
    EXPECT_EQ(Occurrences(text,
                          "Login refused (the guest left before its answer): peer unknown, "
                          "access mode security server"),
              c.told ? 1u : 0u)
        << text;
    EXPECT_EQ(Occurrences(text, "Login refused"), c.told ? 1u : 0u) << text;
  }
}

// The Windows exchange through the security server: each step's state goes
// to the next; failed steps count; the last step admits.
TEST_F(SecurityServerLoginTest, WindowsExchange) {
  ops_.windowsLogins = true;
  Greet(S::security_server_authentication);
  Feed(guest::SystemLogin("carol", "DOM"));
  ASSERT_EQ(session_->GetServerStatus(), S::kSystemLogin);
  const auto step = [&](const char* blob) {
    std::vector<unsigned char> r(11, 0);
    r[0] = 0x42;
    guest::Put32(r, 1, 1);
    guest::Put16(r, 9, static_cast<std::uint16_t>(std::strlen(blob)));
    r.insert(r.end(), blob, blob + std::strlen(blob));
    Feed(r);
    Finish();
  };
  step("first");
  step("bad");
  step("bad");
  step("bad");
  EXPECT_EQ(handler_->GetFailedLogins(), 3u);
  EXPECT_EQ(session_->GetServerStatus(), S::kSystemLogin);
  step("final");
  EXPECT_EQ(server_->seen[0], "nt|1|first|carol|");
  EXPECT_EQ(server_->seen[1], "nt|0|bad|carol|step1");
  EXPECT_EQ(session_->GetServerStatus(), S::kAdmitted);
  EXPECT_EQ(session_->GetFeatureFlags(), 0x4000u);
}
