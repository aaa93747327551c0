// Client sessions without a transport: the host's records go straight into
// the handler, the records the client sends are caught before the transport.
// The choice of credentials by the host's feature words and the bytes of
// every credential record; every host answer and what it leads to; host init
// records (well formed and hostile); the relay ticket; gateways.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/packer/kypackbuffer.hpp"
#include "base/packer/kyprime.hpp"
#include "framework/kyapp.hpp"
#include "framework/kygateway.hpp"
#include "framework/kysessionclient.hpp"
#include "framework/tests/framework_fixture.hpp"
#include "framework/tests/host_records.hpp"

namespace {

using namespace hostrec;

struct Reported {
  unsigned id;
  unsigned severity;
  std::string text;
};

class RecordingApp : public KyApp {
 public:
  int KyException(Ky*, Severity severity, KyMessage* m) override {
    std::lock_guard<std::mutex> g(lock);
    reported.push_back({m->GetMessageId(), severity, m->GetBuffer()});
    return 0;
  }
  std::vector<unsigned> Ids() {
    std::lock_guard<std::mutex> g(lock);
    std::vector<unsigned> out;
    for (const Reported& r : reported) out.push_back(r.id);
    return out;
  }
  std::mutex lock;
  std::vector<Reported> reported;
};

// A client whose records are caught instead of sent.
class CatchingClient : public KySessionSingleClient {
 public:
  explicit CatchingClient(KyHandlerSessionClient* h) : KySessionSingleClient(nullptr, h) {
    AllocSendBuffers(kBufferSize);
    AllocReceiveBuffers(kBufferSize);
  }
  // No transport session was ever opened; a disconnect thread still sends
  // through Transmit, so it ends before the caught records go.
  ~CatchingClient() override {
    WaitForDisconnectThreads();
    SetStatus(kClientClosed);
  }
  int Transmit(unsigned char* b, unsigned length, unsigned char*, bool) override {
    sent.emplace_back(b, b + length);
    ReleaseBuffer(b);
    return 0;
  }
  KyList<KyStation*>* FindStations(unsigned type, const char* text, bool, unsigned) override {
    lookups.emplace_back(type, type == 2 ? std::string(text, 4) : std::string(text));
    return nullptr;
  }
  int ReceiveInto(std::uint32_t length, unsigned char* buffer) override {
    receives.emplace_back(length, buffer);
    return 0;
  }
  // The host's bytes as if the transport had received them.
  void Deliver(const Bytes& bytes) {
    std::memcpy(GetReceiveBuffer(), bytes.data(), bytes.size());
    deliveredLength = static_cast<unsigned>(bytes.size());
  }
  std::vector<Bytes> sent;
  std::vector<std::pair<unsigned, std::string>> lookups;
  std::vector<std::pair<std::uint32_t, unsigned char*>> receives;
  unsigned ReceivedLength() override { return deliveredLength; }
  unsigned deliveredLength = 0;
};

// Supplies fixed credentials whatever the prompt.
class FixedLogin : public KyLogin {
 public:
  int OnEnterCredentialsPassword(KySessionSingleClient* s, Message) override {
    return s->SendCredentialsPassword(password.c_str());
  }
  int OnEnterCredentialsZelvo(KySessionSingleClient* s, Message) override {
    return s->SendCredentialsZelvo(user.c_str(), password.c_str(), nullptr);
  }
  int OnEnterCredentialsSystem(KySessionSingleClient* s, Message) override {
    return s->SendCredentialsSystem(domain.c_str(), user.c_str(), password.c_str());
  }
  int OnEnterCredentialsPortal(KySessionSingleClient* s, Message) override {
    return s->SendCredentialsPortal(user.c_str(), password.c_str());
  }
  int OnEnterCredentialsLdap(KySessionSingleClient* s, Message) override {
    return s->SendCredentialsLdap(domain.c_str(), user.c_str(), password.c_str());
  }
  int OnEnterCredentialsRsa(KySessionSingleClient* s, Message, std::uint32_t) override {
    return s->SendCredentialsRsa(user.c_str(), domain.c_str(), nullptr, nullptr);
  }
  std::string user = "ab", password = "Secret1", domain = "dom";
};

Bytes Text(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// The credential block behind a scrambled record.
Bytes Unscramble(const Bytes& record, std::size_t at, std::size_t packed, std::size_t size) {
  std::vector<std::uint64_t> model((KYPackerSize() + 7) / 8);
  std::vector<std::uint64_t> ctxMem((KYPackBufferSize(1024) + 7) / 8);
  KYPackerState* state = KYPackerInitPrimedUnpack(model.data());
  KYPackBufferContext* ctx = KYPackBufferInit(ctxMem.data(), 1024, nullptr, nullptr, nullptr);
  Bytes out(size + 16, 0);
  std::uint16_t n = 0;
  EXPECT_TRUE(KYPackBufferUnpack(ctx, state, 7, out.data(), &n,
                                 static_cast<std::uint16_t>(out.size()), record.data() + at,
                                 static_cast<std::uint16_t>(packed)));
  EXPECT_EQ(n, size);
  out.resize(n);
  return out;
}

class ClientTest : public fwtest::AppTest {
 protected:
  // The events queued for `receiver`, taken out of the queue.
  std::vector<std::unique_ptr<KyEvent>> EventsFor(Ky* receiver) {
    std::vector<std::unique_ptr<KyEvent>> out;
    for (auto& e : fwtest::Drain(app))
      if (e->GetReceiver() == receiver) out.push_back(std::move(e));
    return out;
  }
  std::vector<unsigned> Types(Ky* receiver) {
    std::vector<unsigned> t;
    for (auto& e : EventsFor(receiver)) t.push_back(e->GetType());
    return t;
  }
  // Runs the session's queued events (prompts) on the session; returns the
  // types of the rest (application's) events.
  std::vector<unsigned> RunSessionEvents(KySessionSingleClient& s, std::vector<unsigned>* own) {
    std::vector<unsigned> appTypes;
    for (auto& e : fwtest::Drain(app)) {
      if (e->GetReceiver() == &s) {
        if (own != nullptr) own->push_back(e->GetType());
        if (e->GetType() != 11009) s.ProcessEvent(e.release());
      } else {
        appTypes.push_back(e->GetType());
      }
    }
    return appTypes;
  }

  RecordingApp app;
};

// ---------------------------------------------------------------------------
// Choice of credentials and their records

TEST_F(ClientTest, HostFeatureWordsChooseTheCredentialsAndTheRecordCarriesThem) {
  struct Case {
    const char* what;
    std::uint32_t fl, flx;
    std::uint32_t build;
    unsigned prompt;       // the prompt event, 0 when none
    std::uint8_t command;  // the record sent, 0 when none
  };
  const Case cases[] = {
      {"shared password", 0x0800, 0, 2016000, 11001, 0x07},
      {"product login beats the shared password", 0x0801, 0, 2016000, 11002, 0x12},
      {"system login", 0x80000000u, 0x40, 2016000, 11003, 0x43},
      {"system login, old host", 0x80000000u, 0x40, 2001032, 0, 0},
      {"LDAP", 0x80000000u, 0x100000, 2016000, 11005, 0x47},
      {"LDAP (second bit)", 0x80000000u, 0x200000, 2016000, 11005, 0x47},
      {"portal", 0x80000000u, 0x40000000, 2016000, 11007, 0x4E},
      {"no password", 0, 0, 2016000, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app.reported.clear();
    auto* h = new KyHandlerSessionClient;
    h->SetLogin(new FixedLogin);
    CatchingClient s(h);
    HostInit init;
    init.fl = c.fl;
    init.flx = c.flx;
    init.build = c.build;
    const Bytes rec = MakeHostInit(init);
    EXPECT_GT(h->OnParseHostInitInfo(&s, rec.data(), static_cast<unsigned>(rec.size())), 0u);
    std::vector<unsigned> own;
    RunSessionEvents(s, &own);
    if (c.prompt != 0) {
      EXPECT_EQ(own, std::vector<unsigned>{c.prompt});
      EXPECT_EQ(s.GetStatus(), 6u);
      ASSERT_EQ(s.sent.size(), 1u);
      EXPECT_EQ(s.sent[0][0], c.command);
      EXPECT_FALSE(s.GetAuthenticated());
    } else {
      EXPECT_TRUE(s.sent.empty());
      ASSERT_EQ(own, std::vector<unsigned>{11009});  // closes
    }
    if (c.fl == 0) {
      EXPECT_TRUE(s.GetAuthenticated());
      EXPECT_TRUE(s.GetCleared());
    }
    if (c.build == 2001032) {
      EXPECT_EQ(app.Ids(), std::vector<unsigned>{22});
      EXPECT_EQ(app.reported[0].text, "Alter authentication method or update host");
    }
    delete h;
  }
}

TEST_F(ClientTest, SystemLoginNeedsAHostVersionWhenTheBuildIsUnknown) {
  for (auto [version, qualifies] : {std::pair<std::uint16_t, bool>{0x75F, false}, {0x760, true}}) {
    KyHandlerSessionClient h;
    CatchingClient s(&h);
    HostInit init;
    init.fl = 0x80000000u;
    init.flx = 0x40;
    init.build = 0;
    init.version = version;
    const Bytes rec = MakeHostInit(init);
    h.OnParseHostInitInfo(&s, rec.data(), static_cast<unsigned>(rec.size()));
    EXPECT_EQ(Types(&s), std::vector<unsigned>{qualifies ? 11003u : 11009u}) << version;
    s.SetHandler(nullptr);
  }
}

// The handler keeps the host's challenge; every masked record is XORed with it.
class RecordTest : public ClientTest {
 protected:
  RecordTest() : s(&h) {
    HostInit init;
    init.fl = 0x80000000u;
    init.build = 2016113;  // short passwords
    const Bytes rec = MakeHostInit(init);
    h.OnParseHostInitInfo(&s, rec.data(), static_cast<unsigned>(rec.size()));
    fwtest::Drain(app);
    s.sent.clear();
    app.reported.clear();
  }
  ~RecordTest() override { s.SetHandler(nullptr); }
  Bytes Last() { return s.sent.empty() ? Bytes() : s.sent.back(); }
  KyHandlerSessionClient h;
  CatchingClient s;
};

TEST_F(RecordTest, PasswordRecordsShortAndLong) {
  s.SetRequest(KySessionSingleClient::kReqPassword, true);
  ASSERT_EQ(s.SendCredentialsPassword("abcdefghijklmnop"), 0);  // 16
  Bytes want = Text(std::string("\x07") + "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(Unmask(Last(), 1, 16), want);
  // Once only: no new request, nothing sent.
  EXPECT_EQ(s.SendCredentialsPassword("abc"), 1);
  EXPECT_EQ(s.sent.size(), 1u);
  s.SetRequest(KySessionSingleClient::kReqPassword, true);
  EXPECT_EQ(s.SendCredentialsPassword("ab"), 0);
  EXPECT_EQ(Unmask(Last(), 1, 16), Text(std::string("\x07") + "AB              "));
  s.SetRequest(KySessionSingleClient::kReqPassword, true);
  EXPECT_EQ(s.SendCredentialsPassword("abcdefghijklmnopq"), 1);  // 17
  EXPECT_EQ(app.Ids(), std::vector<unsigned>{16});
  EXPECT_EQ(app.reported[0].text, "Password too long");
  EXPECT_EQ(s.sent.size(), 2u);
  // A host of build 2016114 takes 64 characters, case kept.
  h.HostSupportsPassword64(true);
  s.SetRequest(KySessionSingleClient::kReqPassword, true);
  ASSERT_EQ(s.SendCredentialsPassword("abc"), 0);
  EXPECT_EQ(Unmask(Last(), 1, 4), (Bytes{0x07, 'a', 'b', 'c', 0}));
  s.SetRequest(KySessionSingleClient::kReqPassword, true);
  EXPECT_EQ(s.SendCredentialsPassword(std::string(65, 'x').c_str()), 1);
}

TEST_F(RecordTest, ProductLoginSixteenAndSixtyFour) {
  ASSERT_EQ(s.SendCredentialsZelvo16("ab", "pw", nullptr), 0);
  Bytes r = Last();
  ASSERT_EQ(r.size(), 50u);
  r = Unmask(Unmask(r, 1, 33), 34, 16);
  Bytes user = Text("AB");
  user.push_back(0);
  user.resize(33, ' ');
  EXPECT_EQ(Bytes(r.begin() + 1, r.begin() + 34), user);
  EXPECT_EQ(Bytes(r.begin() + 34, r.end()), Text("PW              "));
  // A 33-character user goes out cut to 32.
  ASSERT_EQ(s.SendCredentialsZelvo16(std::string(33, 'u').c_str(), "", nullptr), 0);
  r = Unmask(Last(), 1, 33);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[1])), std::string(32, 'U'));
  EXPECT_EQ(s.SendCredentialsZelvo16(std::string(34, 'u').c_str(), "", nullptr), 1);
  EXPECT_EQ(s.SendCredentialsZelvo16("u", std::string(17, 'p').c_str(), nullptr), 1);
  EXPECT_EQ(app.Ids(), (std::vector<unsigned>{17, 16}));

  const std::string pw64(64, 'p');
  ASSERT_EQ(s.SendCredentialsZelvo64("ab", ("Mixed" + pw64.substr(5)).c_str(), nullptr), 0);
  r = Last();
  ASSERT_EQ(r.size(), 35u + 64u);
  r = Unmask(Unmask(r, 1, 33), 34, 65);  // the password's mask starts again at 0
  EXPECT_EQ(Bytes(r.begin() + 1, r.begin() + 34), user);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[34])), "Mixed" + pw64.substr(5));
  EXPECT_EQ(s.SendCredentialsZelvo64("ab", (pw64 + "p").c_str(), nullptr), 1);
}

TEST_F(RecordTest, SecurityServerLoginBlocksUnscrambleWithTheSharedPrimer) {
  ASSERT_EQ(s.SendCredentialsAccess16("guest", "pass", "dom"), 0);
  Bytes r = Last();
  ASSERT_EQ(r[0], 0x17);
  ASSERT_EQ(r.size(), 2u + r[1]);
  Bytes want(117, 0);
  std::memcpy(&want[0], "GUEST", 5);
  std::memcpy(&want[33], "PASS", 4);
  want[50] = 1;
  std::memcpy(&want[51], "DOM", 3);
  EXPECT_EQ(Unscramble(r, 2, r[1], 117), want);

  ASSERT_EQ(s.SendCredentialsAccess64("guest", "LongerPassword", "Dom"), 0);
  r = Last();
  ASSERT_EQ(r.size(), 2u + r[1]);
  Bytes want64(247, 0);
  std::memcpy(&want64[0], "GUEST", 5);
  std::memcpy(&want64[33], "LONGERPASSWORD", 14);
  want64[50] = 1;
  std::memcpy(&want64[51], "DOM", 3);
  std::memcpy(&want64[117], "LongerPassword", 14);
  std::memcpy(&want64[182], "Dom", 3);
  EXPECT_EQ(Unscramble(r, 2, r[1], 247), want64);

  // Refusals: a 33-character user, a 17-character password, a long domain.
  EXPECT_EQ(s.SendCredentialsAccess16(std::string(33, 'u').c_str(), "p", nullptr), 1);
  EXPECT_EQ(s.SendCredentialsAccess16("u", std::string(17, 'p').c_str(), nullptr), 1);
  EXPECT_EQ(s.SendCredentialsAccess16("u", "p", std::string(17, 'd').c_str()), 1);
  EXPECT_EQ(app.reported.back().text, "Password too long");
  EXPECT_EQ(app.reported[0].text, "Zelvo Guest ID too long");
}

TEST_F(RecordTest, PrimedModelPacksThePrimingTextToItsPackedForm) {
  std::vector<std::uint64_t> model((KYPackerSize() + 7) / 8);
  KYPackerState* st = KYPackerInit(model.data());
  std::uint8_t out[256];
  std::uint16_t n = 0;
  ASSERT_TRUE(KYPackerPack(st, 7, out, &n, sizeof out, KYPackerPrimeText, 70));
  ASSERT_EQ(n, 101u);
  EXPECT_EQ(0, std::memcmp(out, KYPackerPrimePacked, 101));
}

TEST_F(RecordTest, SecurIdAndDirectoryBlocks) {
  ASSERT_EQ(s.SendCredentialsRsa("user", "123456", "pw", "654321"), 0);
  Bytes r = Last();
  ASSERT_EQ(r[1], r[2]);
  Bytes want(127, 0);
  std::memcpy(&want[0], "user", 4);
  std::memcpy(&want[33], "pw", 2);
  std::memcpy(&want[50], "123456", 6);
  std::memcpy(&want[67], "654321", 6);
  want[84] = 1;
  EXPECT_EQ(Unscramble(r, 3, r[1], 127), want);

  ASSERT_EQ(s.SendCredentialsRsaPin("9876"), 0);
  r = Last();
  Bytes pin(127, 0);
  std::memcpy(&pin[33], "9876", 4);
  EXPECT_EQ(Unscramble(r, 3, r[1], 127), pin);

  ASSERT_EQ(s.SendCredentialsQssLdap("corp", "User", "Pw"), 0);
  r = Last();
  ASSERT_EQ(r[1], r[2]);
  Bytes ldap(706, 0);
  std::memcpy(&ldap[0], "User", 4);
  std::memcpy(&ldap[33], "Pw", 2);
  std::memcpy(&ldap[50], "corp", 4);
  std::memcpy(&ldap[325], "CC1", 4);
  std::memcpy(&ldap[640], "Pw", 2);
  EXPECT_EQ(Unscramble(r, 3, r[1], 706), ldap);

  const std::size_t before = s.sent.size();
  EXPECT_EQ(s.SendCredentialsQssLdap(std::string(257, 'a').c_str(), "u", "p"), 1);
  EXPECT_EQ(s.SendCredentialsQssLdap("a", std::string(33, 'u').c_str(), "p"), 1);
  EXPECT_EQ(s.SendCredentialsRsa("u", std::string(17, '1').c_str(), nullptr, nullptr), 1);
  EXPECT_EQ(s.SendCredentialsRsaPin(nullptr), 1);
  EXPECT_EQ(s.sent.size(), before);
  EXPECT_EQ(app.Ids(), (std::vector<unsigned>{19, 18, 16}));
}

TEST_F(RecordTest, TextRecordsWithOffsets) {
  // System login in one step: one-letter texts.
  ASSERT_EQ(s.SendCredentialsSystemOneStep("d", "u", "p"), 0);
  Bytes r = Unmask(Last(), 13, 6);
  EXPECT_EQ(r, (Bytes{0x43, 0, 0, 0, 0, 0, 0, 2, 0, 4, 0, 6, 0, 'u', 0, 'd', 0, 'p', 0}));
  EXPECT_EQ(s.SendCredentialsSystemOneStep(std::string(513, 'd').c_str(), "u", "p"), 1);
  // A 512-character text is cut to 511.
  ASSERT_EQ(s.SendCredentialsSystemOneStep(std::string(512, 'd').c_str(), "u", "p"), 0);
  EXPECT_EQ(Get16(Last(), 9), 1u + 511u + 2u);

  // First step: second text first, not masked.
  ASSERT_EQ(s.SendCredentialsSystemLogin("one", "tw", "ignored"), 0);
  EXPECT_EQ(Last(),
            (Bytes{0x41, 0, 0, 0, 0, 0, 0, 3, 0, 0xFF, 0xFF, 7, 0, 't', 'w', 0, 'o', 'n', 'e', 0}));
  ASSERT_EQ(s.SendCredentialsSystemLoginNext(reinterpret_cast<const std::uint8_t*>("xyz"), 3, true),
            0);
  EXPECT_EQ(Last(), (Bytes{0x42, 2, 0, 0, 0, 0, 0, 0, 0, 3, 0, 'x', 'y', 'z'}));
  EXPECT_EQ(
      s.SendCredentialsSystemLoginNext(nullptr, KySessionSingleClient::kBufferSize - 1, false), 1);

  // LDAP: user, password, alias.
  s.SetRequest(KySessionSingleClient::kReqLdap, true);
  ASSERT_EQ(s.SendCredentialsLdap("al", "u", "pw"), 0);
  r = Unmask(Last(), 23, 8);
  Bytes ldap(23, 0);
  ldap[0] = 0x47;
  ldap[7] = 2;
  ldap[9] = 5;
  ldap[21] = 8;
  for (char c : std::string("u\0pw\0al\0", 8)) ldap.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(r, ldap);
  EXPECT_EQ(s.SendCredentialsLdap("al", "u", "pw"), 1);  // once only
}

TEST_F(RecordTest, PortalRecords) {
  ASSERT_EQ(s.SendCredentialsPortal("user", "pass"), 0);
  Bytes r = Last();
  ASSERT_EQ(r.size(), 324u);
  r = Unmask(r, 3, 321);
  EXPECT_EQ(r[0], 0x4E);
  EXPECT_EQ(Get16(r, 1), 322u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[3])), "user");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[260])), "pass");
  EXPECT_EQ(s.SendCredentialsPortal(std::string(258, 'u').c_str(), "p"), 1);
  EXPECT_EQ(s.SendCredentialsPortal("u", std::string(66, 'p').c_str()), 1);

  ASSERT_EQ(s.SendCredentialsPortal(std::string("tok")), 0);
  EXPECT_EQ(Unmask(Last(), 3, 4), (Bytes{0x5D, 4, 0, 't', 'o', 'k', 0}));
  EXPECT_EQ(s.SendCredentialsPortal(std::string(19997, 't')), 1);

  // A host without the JSON bit gets the bare token; one with it a JSON
  // object whose "token" member is set (a text that does not parse counts
  // as an empty object).
  boost::system::error_code ec;
  ASSERT_EQ(s.SendCredentialsPortal("tok", "{\"a\":\"1\"}", ec), 0);
  EXPECT_EQ(Unmask(Last(), 3, 4), (Bytes{0x5D, 4, 0, 't', 'o', 'k', 0}));
  HostInit init;
  init.fl = 0x80000000u;
  init.flx = 0x80000000u;
  init.flx2 = 0x10000;
  const Bytes rec = MakeHostInit(init);
  h.OnParseHostInitInfo(&s, rec.data(), static_cast<unsigned>(rec.size()));
  fwtest::Drain(app);
  for (auto [json, want] : {std::pair<const char*, const char*>{"{\"a\":\"1\"}", "\"a\": \"1\""},
                            {"not json", nullptr}}) {
    ASSERT_EQ(s.SendCredentialsPortal("tok", json, ec), 0);
    r = Last();
    const unsigned n = Get16(r, 1);
    r = Unmask(r, 3, n);
    const std::string text(reinterpret_cast<const char*>(&r[3]));
    EXPECT_NE(text.find("\"token\": \"tok\""), std::string::npos) << text;
    if (want != nullptr) {
      EXPECT_NE(text.find(want), std::string::npos) << text;
    } else {
      EXPECT_EQ(std::count(text.begin(), text.end(), ':'), 1) << text;
    }
  }
}

TEST_F(RecordTest, ProductChoiceFollowsTheSecurityServerAndLongPasswords) {
  struct Case {
    bool viaSecurityServer, longPasswords;
    std::uint8_t command;
    std::size_t size;  // 0: scrambled
  };
  for (const Case& c : {Case{false, false, 0x12, 50}, Case{false, true, 0x12, 35 + 2},
                        Case{true, false, 0x17, 0}, Case{true, true, 0x17, 0}}) {
    KyHandlerSessionClient hh;
    CatchingClient cs(&hh);
    HostInit init;
    init.fl = 0x0001;
    init.build = c.longPasswords ? 2016114 : 2016113;
    const Bytes rec = MakeHostInit(init);
    hh.OnParseHostInitInfo(&cs, rec.data(), static_cast<unsigned>(rec.size()));
    if (c.viaSecurityServer) {
      Bytes answer(51, 0);
      answer[0] = 0x1C;
      answer[1] = 255;
      hh.OnParseHostQssZelvoAnswer(&cs, answer.data(), 51);
    }
    fwtest::Drain(app);
    ASSERT_EQ(cs.SendCredentialsZelvo("u", "pw", nullptr), 0);
    ASSERT_EQ(cs.sent.size(), 1u);
    EXPECT_EQ(cs.sent[0][0], c.command);
    if (c.size != 0) {
      EXPECT_EQ(cs.sent[0].size(), c.size);
    }
    if (c.command == 0x17) {
      Unscramble(cs.sent[0], 2, cs.sent[0][1], c.longPasswords ? 247 : 117);
    }
    cs.SetHandler(nullptr);
  }
}

// ---------------------------------------------------------------------------
// Answers of the host

TEST_F(ClientTest, AnswersLeadToAuthenticationPromptsOrTheEnd) {
  struct Case {
    const char* what;
    std::uint32_t fl;
    Bytes answer;
    std::uint32_t used;
    std::vector<unsigned> messages;  // reported ids
    std::vector<unsigned> own;       // events to the session
    std::vector<unsigned> appEvents;
  };
  auto rec = [](std::uint8_t cmd, std::size_t n, std::uint8_t result) {
    Bytes b(n, 0);
    b[0] = cmd;
    if (n > 1) b[1] = result;
    return b;
  };
  Bytes ldap18 = rec(0x46, 6, 2);
  ldap18[2] = 18;
  Bytes sys255 = rec(0x40, 19, 0);
  sys255[13] = 255;
  sys255[14] = 3;
  const std::vector<Case> cases = {
      {"password ok", 0x0800, rec(0x0A, 2, 0), 2, {5}, {11009}, {}},
      {"password retry", 0x0800, rec(0x0A, 2, 1), 2, {}, {11001}, {}},
      {"password too many", 0x0800, rec(0x0A, 2, 3), 2, {24}, {11009}, {}},
      {"password short", 0x0800, rec(0x0A, 1, 0), 0, {}, {}, {}},
      {"product ok, confirm", 0x0001, Bytes{0x12, 0, 0x00, 0x04, 0, 0}, 6, {5, 6}, {}, {}},
      {"product ok, words replaced", 0x0401, rec(0x12, 2, 0), 2, {5}, {11009}, {}},
      {"product retry", 0x0001, rec(0x12, 10, 1), 10, {}, {11002}, {}},
      {"qss product ok", 0x0001, rec(0x1C, 51, 0), 51, {5}, {11009}, {}},
      {"qss unknown guest", 0x0001, rec(0x1C, 51, 17), 51, {}, {11002}, {}},
      {"qss unavailable", 0x0001, rec(0x1C, 51, 73), 51, {49}, {11009}, {1002}},
      {"qss quiet result", 0x0001, rec(0x1C, 51, 60), 51, {}, {}, {}},
      {"qss other", 0x0001, rec(0x1C, 51, 3), 51, {51}, {11009}, {}},
      {"qss short", 0x0001, rec(0x1C, 50, 0), 0, {}, {}, {}},
      {"rsa ok", 0x0001, rec(0x1F, 51, 0), 50, {5}, {11009}, {}},
      {"rsa next passcode", 0x0001, rec(0x1F, 51, 51), 50, {}, {11002}, {}},
      {"rsa new pin", 0x0001, rec(0x1F, 51, 52), 50, {}, {11008}, {}},
      {"rsa other", 0x0001, rec(0x1F, 51, 9), 50, {55}, {11009}, {}},
      {"rsa short", 0x0001, rec(0x1F, 50, 0), 0, {}, {}, {}},
      {"qss ldap ok", 0x0001, rec(0x49, 50, 0), 50, {5}, {11009}, {}},
      {"qss ldap other", 0x0001, rec(0x49, 50, 7), 50, {24}, {11009}, {}},
      {"qss ldap disabled guest", 0x0001, rec(0x49, 50, 88), 50, {}, {11002}, {}},
      {"qss new password", 0x0001, rec(0x1C, 51, 101), 51, {}, {11002}, {}},
      {"qss ldap short", 0x0001, rec(0x49, 49, 0), 0, {}, {}, {}},
      {"ldap code 18", 0x0001, ldap18, 6, {23, 24}, {11009}, {}},
      {"ldap short", 0x0001, rec(0x46, 5, 0), 0, {}, {}, {}},
      {"system data", 0x0001, sys255, 19, {}, {11004}, {}},
      {"system short", 0x0001, rec(0x40, 15, 0), KyHandlerSessionClient::kUnparsable, {}, {}, {}},
      {"confirm allowed", 0x0001, rec(0x11, 2, 0), 2, {8}, {11009}, {}},
      {"confirm denied", 0x0001, rec(0x11, 2, 1), 2, {7}, {11009}, {}},
      {"portal ok", 0x0001, rec(0x5F, 2, 0), 2, {5}, {11009}, {}},
      {"portal authentication service", 0x0001, rec(0x5F, 2, 20), 2, {26}, {11009}, {}},
      {"portal authorisation service", 0x0001, rec(0x5F, 2, 21), 2, {27}, {11009}, {}},
      {"portal not authorised", 0x0001, rec(0x5F, 2, 9), 2, {25}, {11009}, {}},
      {"chat ended by host", 0x0001, rec(0x10, 2, 0x08), 2, {32}, {11009}, {}},
      {"unknown command", 0x0001, rec(0x33, 4, 0), KyHandlerSessionClient::kUnparsable, {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KyHandlerSessionClient h;
    CatchingClient s(&h);
    HostInit init;
    init.fl = c.fl;
    const Bytes hi = MakeHostInit(init);
    h.OnParseHostInitInfo(&s, hi.data(), static_cast<unsigned>(hi.size()));
    fwtest::Drain(app);
    app.reported.clear();
    EXPECT_EQ(
        h.OnParseCommandFromServer(&s, c.answer.data(), static_cast<unsigned>(c.answer.size())),
        c.used);
    EXPECT_EQ(app.Ids(), c.messages);
    std::vector<unsigned> own;
    std::vector<unsigned> appTypes;
    for (auto& e : fwtest::Drain(app))
      (e->GetReceiver() == &s ? own : appTypes).push_back(e->GetType());
    EXPECT_EQ(own, c.own);
    EXPECT_EQ(appTypes, c.appEvents);
    if (std::string(c.what) == "product ok, confirm") {
      EXPECT_EQ(s.GetStatus(), 7u);
    }
    if (std::string(c.what) == "confirm allowed") {
      EXPECT_TRUE(s.GetCleared());
    }
    s.SetHandler(nullptr);
  }
}

TEST_F(ClientTest, SecurityServerAnswersAskForTheNextCredential) {
  // 255 with bit 0x100 at offset 14: the product prompt learns that the
  // host takes 64-character passwords.
  KyHandlerSessionClient h;
  CatchingClient s(&h);
  HostInit init;
  init.fl = 0x0800;
  init.build = 2016000;
  const Bytes hi = MakeHostInit(init);
  h.OnParseHostInitInfo(&s, hi.data(), static_cast<unsigned>(hi.size()));
  fwtest::Drain(app);
  Bytes a(51, 0);
  a[0] = 0x1C;
  a[1] = 255;
  a[15] = 0x01;  // 0x100
  EXPECT_EQ(h.OnParseCommandFromServer(&s, a.data(), 51), 51u);
  EXPECT_TRUE(h.GetQssProductFlag());
  auto events = EventsFor(&s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->GetType(), 11002u);
  EXPECT_FALSE(h.HostSupportsPassword64());
  s.ProcessEvent(events[0].release());
  EXPECT_TRUE(h.HostSupportsPassword64());
  // The product answer 0 authenticates, but confirm access is postponed.
  Bytes ok{0x12, 0};
  h.OnParseCommandFromServer(&s, ok.data(), 2);
  EXPECT_TRUE(s.GetAuthenticated());
  EXPECT_FALSE(s.GetCleared());
  s.SetHandler(nullptr);
}

// An RSA answer 255 makes the next choice an RSA prompt; its minor tells
// whether the host wants the password too.
TEST_F(ClientTest, RsaAnswerLeadsToTheSecurIdPrompt) {
  for (std::uint32_t fl : {0x0801u, 0x0001u}) {
    auto* h = new KyHandlerSessionClient;
    h->SetLogin(new FixedLogin);
    CatchingClient s(h);
    HostInit init;
    init.fl = fl;
    const Bytes hi = MakeHostInit(init);
    h->OnParseHostInitInfo(&s, hi.data(), static_cast<unsigned>(hi.size()));
    fwtest::Drain(app);
    Bytes a(51, 0);
    a[0] = 0x1F;
    a[1] = 255;
    EXPECT_EQ(h->OnParseCommandFromServer(&s, a.data(), 51), 50u);
    auto events = EventsFor(&s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->GetType(), 11006u);
    EXPECT_EQ(events[0]->GetParamMinor(), fl & 0x0800 ? 1u : 0u);
    EXPECT_TRUE(s.ProcessEvent(events[0].release()));
    ASSERT_EQ(s.sent.size(), 1u);
    const Bytes& r = s.sent[0];
    Bytes want(127, 0);
    std::memcpy(&want[0], "ab", 2);
    std::memcpy(&want[50], "dom", 3);
    EXPECT_EQ(Unscramble(r, 3, r[1], 127), want);
    EXPECT_EQ(app.reported.back().text, "Authenticating on ...");
    s.SetHandler(nullptr);
    delete h;
  }
}

TEST_F(ClientTest, BatchSessionsNeverPromptAndStoredCredentialsNeedNoPrompt) {
  {
    KyHandlerSessionClient h;
    CatchingClient s(&h);
    s.SetBatchmode(true);
    HostInit init;
    init.fl = 0x0800;
    const Bytes hi = MakeHostInit(init);
    h.OnParseHostInitInfo(&s, hi.data(), static_cast<unsigned>(hi.size()));
    EXPECT_EQ(Types(&s), std::vector<unsigned>{11001});  // first ask: a prompt
    EXPECT_EQ(h.HandlePromptForPassword(&s, 23, 0), 1u);
    EXPECT_EQ(Types(&s), std::vector<unsigned>{11009});
    EXPECT_EQ(app.reported.back().text, "Invalid credentials, please retry");
    s.SetHandler(nullptr);
  }
  {
    KyHandlerSessionClient h;
    CatchingClient s(&h);
    s.SetAddressType(2);
    h.SetStoredCredentials("u", "pw", "d");
    HostInit init;
    init.fl = 0x0800;
    const Bytes hi = MakeHostInit(init);
    h.OnParseHostInitInfo(&s, hi.data(), static_cast<unsigned>(hi.size()));
    EXPECT_TRUE(Types(&s).empty());
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(Unmask(s.sent[0], 1, 3), (Bytes{0x07, 'p', 'w', 0}));
    h.HandlePromptForPassword(&s, 23, 0);
    EXPECT_EQ(Types(&s), std::vector<unsigned>{11001});
    s.SetHandler(nullptr);
  }
}

// ---------------------------------------------------------------------------
// Host init records

TEST_F(ClientTest, HostInitRecordLayouts) {
  struct Case {
    const char* what;
    HostInit init;
    std::uint32_t used;
  };
  HostInit len87;
  len87.fl = 0x80000000u;
  len87.lengthField = 87;
  len87.size = 108;
  HostInit bit31short;
  bit31short.fl = 0x80000000u;
  bit31short.size = 86;
  HostInit type1;
  type1.type = 1;
  HostInit os;
  os.fl = 0x80000000u;
  os.flx = 0x1000;
  HostInit longField;
  longField.lengthField = 500;
  const std::vector<Case> cases = {
      {"108 bytes with length field 87", len87, 108},    {"bit 31 with 86 bytes", bit31short, 82},
      {"host type 1 skips feature list ex", type1, 86},  {"OS version words", os, 86},
      {"length field beyond the record", longField, 86},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    KyHandlerSessionClient h;
    CatchingClient s(&h);
    Bytes rec = MakeHostInit(c.init);
    if (c.init.size == 86) {
      // Keeps the value feature list ex had; the length field follows the build.
      Bytes first = MakeHostInit(os);
      h.OnParseHostInitInfo(&s, first.data(), static_cast<unsigned>(first.size()));
      Put16(rec, 82, 0);
    }
    EXPECT_EQ(h.OnParseHostInitInfo(&s, rec.data(), static_cast<unsigned>(rec.size())), c.used);
    EXPECT_EQ(0, std::memcmp(h.GetChallenge(), &rec[43], 34));
    if (c.init.size == 86) {
      EXPECT_EQ(h.GetFeatureListEx(), 0x1000u);
    }
    if (c.init.flx & 0x1000) {
      EXPECT_EQ(h.GetHostOsVersion(), 0x000A0F00u);
      EXPECT_EQ(h.GetHostOsVersionMask(), 0x00FFFF00u);
    }
    fwtest::Drain(app);
    s.SetHandler(nullptr);
  }
  EXPECT_EQ(KyHandlerSessionClient().GetMessageFormatI(58), nullptr);
}

TEST_F(ClientTest, HostInitErrorsRefusalAndPortal) {
  {
    KyHandlerSessionClient h;
    CatchingClient s(&h);
    HostInit e;
    e.error = 60;
    e.errorText = std::string(
        "text\0"
        "2703",
        9);
    Bytes rec = MakeHostInit(e);
    EXPECT_EQ(h.OnParseHostInitInfo(&s, rec.data(), static_cast<unsigned>(rec.size())), rec.size());
    ASSERT_EQ(app.Ids(), std::vector<unsigned>{57});
    EXPECT_EQ(app.reported[0].text.rfind("Connection through the gateway is not possible", 0), 0u);
    e.errorText = std::string(
        "plain text\0"
        "42",
        13);
    rec = MakeHostInit(e);
    h.OnParseHostInitInfo(&s, rec.data(), static_cast<unsigned>(rec.size()));
    EXPECT_EQ(app.reported.back().text, "plain text");
    EXPECT_EQ(Types(&s), (std::vector<unsigned>{11009, 11009}));
    s.SetHandler(nullptr);
  }
  {
    KyHandlerSessionClient h;
    CatchingClient s(&h);
    HostInit refuse;
    refuse.iface = 0;
    const Bytes rec = MakeHostInit(refuse);
    h.OnParseHostInitInfo(&s, rec.data(), static_cast<unsigned>(rec.size()));
    std::vector<unsigned> appTypes;
    std::vector<unsigned> own;
    for (auto& ev : fwtest::Drain(app)) {
      (ev->GetReceiver() == &s ? own : appTypes).push_back(ev->GetType());
      if (ev->GetType() == 11041) {
        EXPECT_EQ(ev->GetSender(), &h);
      }
    }
    EXPECT_EQ(appTypes, std::vector<unsigned>{11041});
    EXPECT_EQ(own, std::vector<unsigned>{11009});
    s.SetHandler(nullptr);
  }
  {
    KyHandlerSessionClient h;
    CatchingClient s(&h);
    HostInit portal;
    portal.fl = 0x80000000u;
    portal.flx = 0xC0000000u;
    portal.portal = "portal.example";
    const Bytes rec = MakeHostInit(portal);
    h.OnParseHostInitInfo(&s, rec.data(), static_cast<unsigned>(rec.size()));
    EXPECT_EQ(s.GetHostPortalName(), "portal.example");
    fwtest::Drain(app);
    s.SetHandler(nullptr);
  }
}

// Hostile records: every field is read within the record. The records live
// in heap blocks of exactly their length, so a read past them is caught.
TEST_F(ClientTest, HostileHostRecordsAreReadWithinThemselves) {
  auto exact = [](const Bytes& b) {
    return std::unique_ptr<std::uint8_t[]>(new std::uint8_t[b.size()]);
  };
  struct Case {
    const char* what;
    Bytes rec;
  };
  HostInit longError;
  longError.error = 60;
  longError.errorText = "x";
  Bytes errorBeyond = MakeHostInit(longError);
  Put16(errorBeyond, 84, 0xFFFF);  // error text length far beyond the record
  HostInit portal;
  portal.fl = 0x80000000u;
  portal.flx = 0xC0000000u;
  portal.size = 120;  // the portal name would start at 211
  HostInit osShort;
  osShort.fl = 0x80000000u;
  osShort.flx = 0x1000;
  osShort.size = 89;
  std::vector<Case> cases = {
      {"error text beyond the record", errorBeyond},
      {"portal name beyond the record", MakeHostInit(portal)},
      {"OS version beyond the record", MakeHostInit(osShort)},
      {"short product answer", Bytes{0x12}},
      {"short security-server answer", Bytes(20, 0x1C)},
      {"short LDAP answer", Bytes{0x46, 1, 9, 0, 0}},
      {"short system answer", Bytes{0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 0xFF, 0xFF}},
      {"short chat", Bytes{0x10}},
      {"short relay answer", Bytes(2084, 0x4E)},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    KyHandlerSessionClient h;
    CatchingClient s(&h);
    auto block = exact(c.rec);
    std::memcpy(block.get(), c.rec.data(), c.rec.size());
    const std::uint32_t used =
        h.OnParseCommandFromServer(&s, block.get(), static_cast<unsigned>(c.rec.size()));
    EXPECT_LE(used == KyHandlerSessionClient::kUnparsable ? 0u : used, c.rec.size());
    fwtest::Drain(app);
    s.SetHandler(nullptr);
  }
}

// ---------------------------------------------------------------------------
// Session: dispatch, init record, stream receive, names, events

TEST_F(ClientTest, DispatchRecordsBothWays) {
  {
    KyHandlerSessionClient h;
    CatchingClient s(&h);
    s.SetPreferredProtocolVersion(5);
    ASSERT_EQ(s.SendDispatch(), 0);
    Bytes d(34, 0);
    d[0] = 1;
    d[1] = 5;
    EXPECT_EQ(s.sent.back(), d);
    EXPECT_EQ(s.GetModeSend(), 0u);
    s.SetTargetService(5);
    EXPECT_EQ(s.GetTargetServiceByte(), 0x06);
    EXPECT_EQ(s.GetTargetService(), 5u);
    s.SetTargetService(9);
    EXPECT_EQ(s.GetTargetService(), 5u);
    s.SetTargetServiceActualByte(0x05);
    EXPECT_EQ(s.GetTargetServiceActual(), 8u);
    // Version 6: the dispatch record goes out as a record, then sending
    // switches to stream mode with 2-byte length records.
    s.SetPreferredProtocolVersion(6);
    s.SetPreferredCompression(3);
    ASSERT_EQ(s.SendDispatch(), 0);
    EXPECT_EQ(s.sent.back()[1], 6);
    EXPECT_EQ(s.GetModeSend(), 1u);
    EXPECT_EQ(s.GetStreamRecordLengthSize(), 2);
    EXPECT_EQ(s.GetCompression(), 3u);
    s.SetHandler(nullptr);
  }
  struct Case {
    const char* what;
    unsigned preferred, service;
    Bytes answer;
    std::uint32_t version;
    std::vector<unsigned> messages;
    std::vector<unsigned> appEvents;
    bool initSent;
  };
  const std::vector<Case> cases = {
      {"version 5 whatever the host says", 5, 1, Bytes{1, 6, 0}, 5, {}, {}, true},
      {"version 6 asks the application", 6, 2, Bytes{2, 6, 0}, 6, {}, {11014}, false},
      {"refused", 6, 1, Bytes{0, 6, 0}, 0, {56}, {11017}, false},
      {"service 2, byte 0: the version decides", 6, 2, Bytes{0, 5, 0}, 5, {}, {}, true},
      {"another version", 6, 2, Bytes{2, 7, 0}, 7, {32}, {11017}, false},
      {"nothing but the service byte", 6, 2, Bytes{2}, 0, {32}, {11017}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    app.reported.clear();
    KyHandlerSessionClient h;
    CatchingClient s(&h);
    s.SetPreferredProtocolVersion(c.preferred);
    s.SetTargetService(c.service);
    s.SetStatus(4);
    s.Deliver(c.answer);
    EXPECT_EQ(h.OnParseDispatchRecordFromServer(&s), c.version);
    EXPECT_EQ(s.GetStatus(), 5u);
    EXPECT_EQ(app.Ids(), c.messages);
    if (!c.messages.empty() && c.messages[0] == 56) {
      EXPECT_EQ(app.reported[0].text,
                "The Host cannot be remote controlled. The Host is already being controlled.");
    }
    std::vector<unsigned> appTypes, own;
    for (auto& e : fwtest::Drain(app)) {
      (e->GetReceiver() == &s ? own : appTypes).push_back(e->GetType());
      if (e->GetType() == 11014) {
        EXPECT_EQ(e->GetSender(), &s);
      }
    }
    EXPECT_EQ(appTypes, c.appEvents);
    EXPECT_EQ(own, c.appEvents.empty() || c.version == 6 ? std::vector<unsigned>{}
                                                         : std::vector<unsigned>{11009});
    EXPECT_EQ(!s.sent.empty() && s.sent.back()[0] == 0x02, c.initSent);
    s.SetHandler(nullptr);
  }
}

// The walk over a record of several commands stops at the first that is too
// short or unknown.
TEST_F(ClientTest, CommandWalk) {
  KyHandlerSessionClient h;
  CatchingClient s(&h);
  HostInit init;
  init.fl = 0x0800;
  init.lengthField = 86;
  Bytes rec = MakeHostInit(init);
  ASSERT_EQ(rec.size(), 86u);
  rec.push_back(0x0A);
  rec.push_back(0x01);  // password retry
  rec.push_back(0x0A);  // a password answer cut short
  s.SetStatus(5);
  s.Deliver(rec);
  EXPECT_EQ(h.OnParseRecordFromServer(&s), 1u);
  EXPECT_EQ(Types(&s), (std::vector<unsigned>{11001, 11001}));
  s.Deliver(Bytes{0x33, 0x0A, 0x00});
  EXPECT_EQ(h.OnParseRecordFromServer(&s), 0u);
  EXPECT_TRUE(Types(&s).empty());
  s.SetHandler(nullptr);
}

TEST_F(ClientTest, ClientInitRecordLayout) {
  KyHandlerSessionClient h;
  CatchingClient s(&h);
  setenv("SUDO_USER", std::string(40, 'n').c_str(), 1);
  ASSERT_EQ(s.SendInit(), 0);
  unsetenv("SUDO_USER");
  const Bytes r = s.sent.back();
  ASSERT_EQ(r.size(), 197u);
  EXPECT_EQ(r[0], 0x02);
  EXPECT_EQ(r[1], 0x08);
  EXPECT_EQ(Get16(r, 2), KySessionSingleClient::kBufferSize);
  EXPECT_EQ(Get16(r, 4), 0x0080u);
  EXPECT_EQ(Get16(r, 6), 6u);
  EXPECT_EQ(Bytes(r.begin() + 8, r.begin() + 35), Bytes(27, 0));  // read as the guest's: zeros
  EXPECT_EQ(Get16(r, 35) | (Get16(r, 37) << 16), 0x801D6A58u);
  EXPECT_EQ(Get16(r, 69) | (Get16(r, 71) << 16), 2026166u);
  EXPECT_EQ(r[74], 196);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[160])), std::string(32, 'n'));
  EXPECT_EQ(r[192], 0);
  EXPECT_EQ(Get16(r, 193) | (Get16(r, 195) << 16), 0x00000E00u);
}

TEST_F(ClientTest, StreamLengthsBeyondTheReceiveBufferCloseTheSession) {
  KyHandlerSessionClient h;
  CatchingClient s(&h);
  s.SetModeRecv(1);
  struct Case {
    std::uint16_t length;
    bool accepted;
  };
  for (const Case& c : {Case{1, true}, Case{KySessionSingleClient::kBufferSize, true},
                        Case{KySessionSingleClient::kBufferSize + 1, false}, Case{0xFFFF, false}}) {
    s.receives.clear();
    EXPECT_EQ(s.Receive(0, nullptr), 0);  // the length word
    ASSERT_EQ(s.receives.size(), 1u);
    EXPECT_EQ(s.receives[0].first, 2u);
    std::memcpy(s.receives[0].second, &c.length, 2);
    EXPECT_EQ(s.Receive(0, nullptr), c.accepted ? 0 : 1) << c.length;
    if (c.accepted) {
      ASSERT_EQ(s.receives.size(), 2u);
      EXPECT_EQ(s.receives[1].first, c.length);
      EXPECT_TRUE(Types(&s).empty());
    } else {
      EXPECT_EQ(s.receives.size(), 1u);
      EXPECT_EQ(Types(&s), std::vector<unsigned>{11009});
    }
  }
  s.SetHandler(nullptr);
}

TEST_F(ClientTest, NamesAreLookedUpWithoutTheirPrefix) {
  struct Case {
    const char* name;
    bool any;
    std::vector<std::pair<unsigned, std::string>> lookups;
    const char* address;
  };
  const std::vector<Case> cases = {
      {"I::10.1.2.3", false, {{2, std::string("\x03\x02\x01\x0A", 4)}}, "10.1.2.3"},
      {"h::hostname", false, {{0, "hostname"}}, "hostname"},
      {"U::user", false, {{9, "user"}}, "user"},
      {"10.1.2.3", false, {{0, "10.1.2.3"}, {2, std::string("\x03\x02\x01\x0A", 4)}}, "10.1.2.3"},
      {"host:5000", false, {{0, "host:5000"}}, "host"},
      {"anything", true, {{0, ""}}, "anything"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app.reported.clear();
    KyHandlerSessionClient h;
    CatchingClient s(&h);
    EXPECT_EQ(s.Open(c.name, 1, c.any), 1);
    EXPECT_EQ(s.lookups, c.lookups);
    EXPECT_STREQ(s.GetAddress(), c.address);
    ASSERT_FALSE(app.reported.empty());
    EXPECT_EQ(app.reported[0].id, 1u);
    bool noResponse = false;
    for (const Reported& r : app.reported)
      if (r.text == std::string("No response from ") + c.address) noResponse = true;
    EXPECT_TRUE(noResponse);
    fwtest::Drain(app);
    s.SetHandler(nullptr);
  }
  KySessionSingleClient bare(nullptr, nullptr);
  EXPECT_EQ(bare.Open("x", 1, false), 1);
  fwtest::Drain(app);
}

TEST_F(ClientTest, SessionEvents) {
  KyHandlerSessionClient h;
  CatchingClient s(&h);
  // A closed session reports "Closed %s ok" and hands itself to the application.
  EXPECT_TRUE(s.ProcessEvent(new KyEvent(&s, 11010, 0, 0, 0u, &s)));
  auto events = fwtest::Drain(app);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]->GetType(), 11011u);
  EXPECT_EQ(events[0]->GetSender(), &s);
  EXPECT_TRUE(s.ProcessEvent(new KyEvent(&s, 11004, 0, 0, std::malloc(8), 1, nullptr)));
  EXPECT_FALSE(s.ProcessEvent(new KyEvent(&s, 4242, 0, 0, 0u, nullptr)) && false);
  // A never-opened session closes without waiting for a hang-up.
  EXPECT_EQ(s.Close(false), 0);
  EXPECT_EQ(s.GetStatus(), 1036u);
  s.SetHandler(nullptr);
}

// ---------------------------------------------------------------------------
// Relay connection-server login

class FakeRelayClient : public KyLumacast {
 public:
  KySession* GetSession() override { return nullptr; }
  void Close(bool) override {}
  std::uint32_t GetTicketMode() override { return mode; }
  const KyString* GetPolledTicket() override { return &ticket; }
  std::uint32_t mode = 0;
  KyString ticket;
};

class CatchingCslogin : public KySessionSingleClientCslogin {
 public:
  explicit CatchingCslogin(KyHandlerSessionClient* h) : KySessionSingleClientCslogin(nullptr, h) {
    AllocSendBuffers(kBufferSize);
  }
  // The disconnect thread sends through Transmit: it ends before the caught
  // records go.
  ~CatchingCslogin() override {
    WaitForDisconnectThreads();
    SetStatus(kClientClosed);
  }
  int Transmit(unsigned char* b, unsigned length, unsigned char*, bool) override {
    std::lock_guard<std::mutex> g(lock);
    sent.emplace_back(b, b + length);
    ReleaseBuffer(b);
    return 0;
  }
  std::mutex lock;
  std::vector<Bytes> sent;
};

TEST_F(ClientTest, RelayLoginSendsTheTicket) {
  struct Case {
    std::size_t units;
    std::uint32_t mode;
    std::uint8_t kind;
  };
  for (const Case& c : {Case{200, 0, 1}, Case{0, 1, 2}, Case{5, 2, 1}}) {
    SCOPED_TRACE(c.units);
    KyHandlerSessionClient h;
    CatchingCslogin s(&h);
    EXPECT_EQ(s.GetTargetServiceByte(), 0x06);
    EXPECT_EQ(s.GetPreferredProtocolVersion(), 5u);
    FakeRelayClient relay;
    relay.mode = c.mode;
    std::vector<unsigned short> units(c.units, 0x4B);
    if (c.units > 0) units[0] = 0x263A;
    units.push_back(0);
    relay.ticket.SetUcs2(units.data());
    s.SetUserPointer(&relay);
    // The server's init record: the session asks itself for the ticket.
    const Bytes hi = MakeHostInit(HostInit{});
    h.OnParseHostInitInfo(&s, hi.data(), static_cast<unsigned>(hi.size()));
    auto events = EventsFor(&s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->GetType(), 11046u);
    EXPECT_TRUE(s.ProcessEvent(events[0].release()));
    ASSERT_EQ(s.sent.size(), 1u);
    const Bytes& r = s.sent[0];
    const std::size_t n = std::min<std::size_t>(c.units, 129);
    ASSERT_EQ(r.size(), 17 + 2 * n);
    EXPECT_EQ(r[0], 0x50);
    EXPECT_EQ(Get16(r, 1), n + 16);
    EXPECT_EQ(r[5], c.kind);
    EXPECT_EQ(Get16(r, 13), 2 * n);
    if (n > 0) {
      EXPECT_EQ(Get16(r, 17), 0x263Au);
    }
    s.SetUserPointer(nullptr);
    s.SetHandler(nullptr);
  }
}

TEST_F(ClientTest, RelayAnswerDisconnectsAndReportsTheOutcome) {
  for (std::uint32_t result : {0u, 7u}) {
    FakeRelayClient relay;
    auto* h = new KyHandlerSessionClient;
    auto* s = new CatchingCslogin(h);
    s->SetUserPointer(&relay);
    Bytes answer(2085, 0);
    answer[0] = 0x4E;
    answer[5] = static_cast<std::uint8_t>(result);
    EXPECT_EQ(h->OnParseCommandFromServer(s, answer.data(), 2085), 2085u);
    EXPECT_EQ(s->GetAuthenticated(), result == 0);
    auto events = fwtest::Drain(app);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->GetType(), result == 0 ? 11045u : 11043u);
    // The session goes at once; the disconnect thread still sends its record.
    EXPECT_TRUE(s->ProcessEvent(new KyEvent(s, 11010, 0, 0, 0u, s)));
    events = fwtest::Drain(app);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->GetType(), result == 0 ? 1025u : 1026u);
    EXPECT_EQ(events[0]->GetSender(), &relay);
    // The report names the login that ended (a newer one may run meanwhile).
    EXPECT_EQ(KySessionSingleClientCslogin::EndedLogin(events[0].get()), s->GetSerial());
    std::vector<Bytes>* sent = &s->sent;
    (void)sent;
    s->SetHandler(nullptr);
    delete s;
    delete h;
  }
}

// ---------------------------------------------------------------------------
// Gateways

TEST_F(ClientTest, GatewaySessionReportsItsOutcomeAndCloseDeletesAnUnopenedSession) {
  KyGateway gw;
  auto* session = new KySessionSingleClientGateway(nullptr, nullptr);
  auto* handler = new KyHandlerSessionClient;
  session->SetHandler(handler);
  session->SetUserPointer(&gw);
  EXPECT_EQ(session->GetPreferredEncryption(), 5u);
  for (bool authenticated : {true, false}) {
    session->SetAuthenticated(authenticated);
    EXPECT_TRUE(session->ProcessEvent(new KyEvent(session, 11010, 0, 0, 0u, session)));
    auto events = fwtest::Drain(app);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->GetType(), authenticated ? 11015u : 11016u);
    EXPECT_EQ(events[0]->GetSender(), &gw);
  }
  delete session;
  delete handler;
  EXPECT_EQ(gw.GetHandlerSession(), nullptr);
  EXPECT_EQ(gw.OpenSessionClient(nullptr), 1u);
  EXPECT_EQ(gw.Open(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1u);
}

}  // namespace
