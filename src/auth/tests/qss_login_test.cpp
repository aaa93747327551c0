// The security-server login client against fake security servers: server
// discovery and validation, the capability flags, product, LDAP and
// passcode logins with their rights and ports blobs, failover, two-factor
// answers, the encrypted path and incoming RPCs.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "auth/tests/qss_fabric.hpp"

using namespace qsstest;
using qss::QssServersDetails;

namespace {

struct Login {
  int ok = 0;
  u32 f1 = 0x11111111, f2 = 0x22222222;
  std::string ports = "old-ports", whitelist = "old-whitelist";
};

class QssLogin : public QssTest {
 protected:
  Login Product(const char* user = "operator", const char* password = "secret",
                const char* host = "HOST5") {
    Login l;
    l.ok = KyQssLoginZelvo(ctx_ ? ctx_.get() : Context(), host, user, password, "", &l.f1, &l.f2,
                           &l.ports, &l.whitelist);
    return l;
  }
  QssServersDetails Slot() {
    QssServersDetails s{};
    EXPECT_TRUE(qss::QssGetSlot(0, &s));
    return s;
  }
  void RegisterNames() {
    u8 id[32];
    qss::QssGroupIdFromKey(Keys().publicPem.c_str(), id);
    const std::string name(reinterpret_cast<char*>(id), 32);
    for (qsspeer::Server* s : fabric_.servers) {
      u8 station[6], ip[4] = {127, 0, 0, 1};
      qsspeer::Put32(station, s->At().node);
      qsspeer::Put16(station + 4, s->At().port);
      names_->Register(kQnsKey, name, station, ip, s->At().port);
    }
    fabric_.names = names_.get();
  }
  const u8 qnsStation_[6] = {9, 9, 9, 9, 9, 9};
  std::unique_ptr<qnspeer::Server> names_ = std::make_unique<qnspeer::Server>(qnsStation_);
};

// ---------------------------------------------------------------------------
// Discovery and validation.

TEST_F(QssLogin, AServerFoundThroughTheNameServerIsValidatedDirectly) {
  qsspeer::Server* a = AddServer("QSS-A", 0x0A000001, 2, 0x80);
  qsspeer::Server* b = AddServer("QSS-B", 0x0A000002);
  RegisterNames();
  fabric_.features = 0x02;
  u16 n = 9;
  u8 f80 = 0;
  ASSERT_EQ(KyQssLoginInfo(Context(), &n, nullptr, nullptr, &f80, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(f80, 1);
  EXPECT_EQ(fabric_.findNames, 1);
  EXPECT_EQ(a->Count(0x15), 1);
  EXPECT_EQ(b->Count(0x15), 0) << "no broadcast";
  QssServersDetails s = Slot();
  EXPECT_EQ(+s.Servers[0].Status, 0);
  EXPECT_EQ(+s.Servers[0].Node, 0x0A000001u);
  EXPECT_EQ(+s.Servers[0].Port, 6502);
  EXPECT_EQ(Product().ok, 1);
  EXPECT_EQ(a->Count(0x11), 1);
  // A station found through the name server that cannot prove the key is
  // not used: the servers are then looked for by broadcast.
  qss::QssResetState();
  fabric_.servers.clear();
  qsspeer::Server* x = AddServer("QSS-X", 0x0A000003, 2, 0, true);
  qsspeer::Server* c = AddServer("QSS-C", 0x0A000004);
  names_ = std::make_unique<qnspeer::Server>(qnsStation_);
  RegisterNames();
  ASSERT_EQ(
      KyQssReloginInfo(ctx_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
      1);
  EXPECT_EQ(fabric_.findNames, 2);
  EXPECT_EQ(x->Count(0x15), 2);  // directly, then the broadcast
  EXPECT_EQ(+Slot().Servers[0].Node, 0x0A000004u);
  EXPECT_EQ(c->Count(0x15), 1);
}

TEST_F(QssLogin, WithoutTheNameServerFeatureServersAreFoundByBroadcast) {
  qsspeer::Server* a = AddServer("QSS-A", 0x0A000001, 2, 0x20);
  RegisterNames();
  fabric_.features = 0;  // "LoginUseQNS" is 1 by default
  u8 f20 = 0;
  ASSERT_EQ(KyQssLoginInfo(Context(), nullptr, nullptr, &f20, nullptr, nullptr, nullptr, nullptr),
            1);
  EXPECT_EQ(fabric_.findNames, 0);
  EXPECT_EQ(a->Count(0x15), 1);
  EXPECT_EQ(f20, 1);
  EXPECT_EQ(+Slot().Servers[0].Node, 0x0A000001u);
}

TEST_F(QssLogin, OnlyServersHoldingThePrivateKeyAreGenuine) {
  AddServer("QSS-X", 0x0A000003, 2, 0, true);
  u16 n = 9;
  u8 f = 9;
  EXPECT_EQ(KyQssLoginInfo(Context(), &n, &f, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(KyQssLoginStatus(ctx_.get()), qss::QSS_NO_SERVER);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(f, 0);
  EXPECT_EQ(Product().ok, 0);
  // An inactive context gives zeroed outputs and the failure values.
  KyQssLoginStop(ctx_.get());
  EXPECT_EQ(KyQssLoginStatus(ctx_.get()), -1);
  u8 token[16];
  EXPECT_EQ(KyQssLoginLDAP(ctx_.get(), "h", TSSLoginDS{}, nullptr, nullptr, nullptr, nullptr, token,
                           nullptr, nullptr),
            qss::QSS_LDAP_FAILED);
  EXPECT_EQ(KyQssLoginWinNT(ctx_.get(), 1, nullptr, nullptr, 0, nullptr, nullptr, nullptr, "u", "d",
                            nullptr),
            qss::QSS_INACTIVE);
  EXPECT_EQ(KyQssLoginInfo(nullptr, &n, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

TEST_F(QssLogin, AListedServerThatDoesNotAnswerIsMarkedUnknown) {
  qsspeer::Server* a = AddServer("QSS-A", 0x0A000001);
  qsspeer::Server* b = AddServer("QSS-B", 0x0A000002);
  a->SetGroup({{"QSS-B", 0, 2}, {"QSS-C", 0, 2}});  // QSS-C is not on the fabric
  ASSERT_EQ(
      KyQssLoginInfo(Context(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  QssServersDetails s = Slot();
  EXPECT_EQ(a->Count(0x15), 2);  // the list, then every listed server answers for itself
  EXPECT_EQ(b->Count(0x15), 2);
  EXPECT_EQ(std::string(s.Servers[1].Name), "QSS-B");
  EXPECT_EQ(+s.Servers[1].Node, 0x0A000002u);
  EXPECT_EQ(std::string(s.Servers[2].Name), "QSS-C");
  EXPECT_EQ(+s.Servers[2].Status, -1);
  EXPECT_EQ(Product().ok, 1);
  EXPECT_EQ(a->Count(0x11), 1);
}

TEST_F(QssLogin, CapabilityFlagsAreReported) {
  struct Case {
    u32 flags;
    u8 f04, f20, f10, f80, f800, f1800;
  } cases[] = {
      {0x04, 1, 0, 0, 0, 0, 0},   {0x20, 0, 1, 0, 0, 0, 0},   {0x10, 0, 0, 1, 0, 0, 0},
      {0x80, 0, 0, 0, 1, 0, 0},   {0x800, 0, 0, 0, 0, 1, 0},  {0x1800, 0, 0, 0, 0, 0, 1},
      {0x1000, 0, 0, 0, 0, 0, 0}, {0x18B4, 1, 1, 1, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    qss::QssResetState();
    fabric_.servers.clear();
    AddServer("QSS-F", 0x0A000100 + c.flags, 2, c.flags);
    u8 o[6] = {9, 9, 9, 9, 9, 9};
    ASSERT_EQ(KyQssReloginInfo(Context(), nullptr, &o[0], &o[1], &o[3], &o[2], &o[4], &o[5]), 1);
    EXPECT_EQ(std::vector<u8>(o, o + 6),
              std::vector<u8>({c.f04, c.f20, c.f10, c.f80, c.f800, c.f1800}));
  }
  // "ForceZelvoLogin" reports the product login as forced.
  qss::QssResetState();
  fabric_.servers.clear();
  AddServer("QSS-G", 0x0A000200, 2, 0x20);
  Settings("ForceZelvoLogin=1\n");
  u8 forced = 0;
  ASSERT_EQ(
      KyQssReloginInfo(ctx_.get(), nullptr, &forced, nullptr, nullptr, nullptr, nullptr, nullptr),
      1);
  EXPECT_EQ(forced, 1);
}

TEST_F(QssLogin, InformationIsKeptUntilARelogin) {
  qsspeer::Server* a = AddServer("QSS-A", 0x0A000001);
  KyQssLoginContext* c = Context();
  ASSERT_EQ(KyQssLoginInfo(c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  ASSERT_EQ(KyQssLoginReady(c), 1);
  EXPECT_EQ(a->Count(0x15), 1);
  ASSERT_EQ(KyQssReloginInfo(c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  EXPECT_EQ(a->Count(0x15), 2);
  KyQssLoginReset(c);
  ASSERT_EQ(KyQssLoginReady(c), 1);
  EXPECT_EQ(a->Count(0x15), 3);
}

// ---------------------------------------------------------------------------
// Product logins.

TEST_F(QssLogin, ProductLoginFillsTheParameters) {
  qsspeer::Server* a = AddServer("QSS-A", 0x0A000001);
  Settings("ForceZelvoLogin=1\n");
  const std::string pw40 = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  Login l = Product("operator", pw40.c_str(), "HOST5");
  ASSERT_EQ(l.ok, 1);
  ASSERT_EQ(a->Count(0x11), 1);
  const qsspeer::LoginSeen s = a->Seen_().back().login;
  EXPECT_EQ(s.kind, qss::kKindProduct);
  EXPECT_EQ(s.user, "operator");
  EXPECT_EQ(std::string(s.hostName32.begin(), s.hostName32.end()), "HOST5" + std::string(27, ' '));
  EXPECT_EQ(std::string(s.password33.begin(), s.password33.end()), pw40.substr(0, 33));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.passwordLong65.data())), pw40);
  EXPECT_TRUE(s.further_empty);
  EXPECT_EQ(KyQssLoginStatus(ctx_.get()), 0);
  // A successful login frees its slot.
  QssServersDetails none;
  EXPECT_FALSE(qss::QssGetSlot(0, &none));
}

TEST_F(QssLogin, RightsAreMergedIntoTheFeatureWords) {
  struct Case {
    u32 in1, in2, allowed1, added1, allowed2, added2, out1, out2;
  } cases[] = {
      {0, 0, 0, 0, 0, 0, 0, 0},
      {0, 0, 0, 0x400, 0, 0x20, 0x400, 0x20},
      {0, 0, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x400, 0x20},
      {0xFFFFFFFF, 0xFFFFFFFF, 0, 0, 0, 0, ~0x020043FCu, ~0x3E850818u},
      {0xFFFFFFFF, 0xFFFFFFFF, 0x00000300, 0, 0x00000800, 0, ~0x020040FCu, ~0x3E850018u},
      {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0, 0xFFFFFFFF, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    u32 f1 = c.in1, f2 = c.in2;
    KyQssMergeRights(c.allowed1, c.added1, c.allowed2, c.added2, &f1, &f2);
    EXPECT_EQ(f1, c.out1);
    EXPECT_EQ(f2, c.out2);
  }
  qsspeer::Server* a = AddServer("QSS-A", 0x0A000001);
  a->SetRights(0, 0x400, 0, 0);
  Login l = Product();
  ASSERT_EQ(l.ok, 1);
  EXPECT_EQ(l.f1, (0x11111111u | 0x400u) & 0xFDFFBC03u);
  EXPECT_EQ(l.f2, 0x22222222u & 0xC17AF7E7u);
}

TEST_F(QssLogin, PortsBlobsArriveInChunks) {
  struct Case {
    std::size_t whitelist;
    std::vector<u32> offsets;
  } cases[] = {{0, {}}, {192, {}}, {512, {200, 400}}};  // blobs of 8, 200 and 520 bytes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.whitelist);
    qss::QssResetState();
    fabric_.servers.clear();
    qsspeer::Server* a = AddServer("QSS-A", 0x0A000001 + u32(c.whitelist));
    const std::string wl(c.whitelist, 'w');
    a->SetBlob(qsspeer::Blob("", wl));
    a->SetRights(0, 0x400, 0xFFFFFFFF, 0);
    ctx_.reset();
    Login l = Product();
    ASSERT_EQ(l.ok, 1);
    EXPECT_EQ(l.ports, "");
    EXPECT_EQ(l.whitelist, wl);
    EXPECT_EQ(l.f1 & 0x400, 0x400u);
    std::vector<u32> offsets;
    for (const qsspeer::Seen& s : a->Seen_())
      if (s.command == 0x17) {
        EXPECT_TRUE(s.encrypted);
        offsets.push_back(s.moreOffset);
      }
    EXPECT_EQ(offsets, c.offsets);
    QssServersDetails none;
    EXPECT_FALSE(qss::QssGetSlot(0, &none)) << "the slot is released after the blob";
  }
}

TEST_F(QssLogin, AFailedBlobFailsTheLoginAndChangesNothing) {
  struct Case {
    const char* what;
    qsspeer::Bytes blob;
    bool moreSilent;
    int status;
    u32 claimedTotal = 0;
  };
  qsspeer::Bytes undecodable = qsspeer::Blob("8080", "x");
  undecodable[0] = 50;  // the ports length runs past the blob
  const Case cases[] = {
      {"undecodable blob", undecodable, false, 2},
      {"long blob whose next chunk never comes", qsspeer::Blob("", std::string(600, 'w')), true,
       qss::QSS_NO_ANSWER},
      {"blob claiming a size beyond any sensible one", qsspeer::Blob("", "w"), false,
       qss::QSS_NO_SLOT, 0x7FFFFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qss::QssResetState();
    fabric_.servers.clear();
    qsspeer::Server* a = AddServer("QSS-A", 0x0A000001 + c.status);
    a->SetBlob(c.blob);
    a->SetMoreDataSilent(c.moreSilent);
    a->SetClaimedTotal(c.claimedTotal);
    a->SetRights(0, 0x400, 0, 0x20);
    ctx_.reset();
    Login l = Product();
    EXPECT_EQ(l.ok, 0);
    EXPECT_EQ(KyQssLoginStatus(ctx_.get()), c.status);
    EXPECT_EQ(l.f1, 0x11111111u);
    EXPECT_EQ(l.f2, 0x22222222u);
    EXPECT_EQ(l.ports, "old-ports");
    EXPECT_EQ(l.whitelist, "old-whitelist");
  }
}

// ---------------------------------------------------------------------------
// Failover.

TEST_F(QssLogin, ASilentServerIsSkippedForTheNextListed) {
  qsspeer::Server* a = AddServer("QSS-A", 0x0A000001);
  qsspeer::Server* b = AddServer("QSS-B", 0x0A000002);
  qsspeer::Server* c = AddServer("QSS-C", 0x0A000003);
  a->SetGroup({{"QSS-B", 0, 2}, {"QSS-C", 0, 2}});
  ASSERT_EQ(
      KyQssLoginInfo(Context(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  a->SetSilent(true);
  b->SetLoginResult(0x5001);  // a refusal ends the search
  ASSERT_EQ(Product().ok, 0);
  EXPECT_EQ(KyQssLoginStatus(ctx_.get()), 0x5001);
  EXPECT_EQ(a->Count(0x11), 1);
  EXPECT_EQ(b->Count(0x11), 1);
  EXPECT_EQ(c->Count(0x11), 0);
  QssServersDetails s = Slot();
  EXPECT_EQ(+s.Servers[0].Status, qss::QSS_NO_ANSWER);
  EXPECT_EQ(s.CurrentIdx, 1);
}

TEST_F(QssLogin, WhenEveryServerIsSilentTheListIsFetchedAgainOnce) {
  qsspeer::Server* a = AddServer("QSS-A", 0x0A000001);
  qsspeer::Server* b = AddServer("QSS-B", 0x0A000002);
  a->SetGroup({{"QSS-B", 0, 2}});
  ASSERT_EQ(
      KyQssLoginInfo(Context(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  const int lists = a->Count(0x15);
  // Silent to logins only: validation still answers.
  a->SetSilentLogins(true);
  b->SetSilentLogins(true);
  ASSERT_EQ(Product().ok, 0);
  EXPECT_EQ(KyQssLoginStatus(ctx_.get()), qss::QSS_NO_ANSWER);
  EXPECT_EQ(a->Count(0x11), 2);  // one round over the first list, one over the fresh one
  EXPECT_EQ(b->Count(0x11), 2);
  EXPECT_GT(a->Count(0x15), lists);
  // With three re-fetch rounds allowed, three rounds.
  Settings("LoginRetryCount=3\n");
  KyQssReloginInfo(ctx_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  ASSERT_EQ(Product().ok, 0);
  EXPECT_EQ(a->Count(0x11), 5);
}

TEST_F(QssLogin, AnAnswerFromAnotherServerIdentityAsksForValidationAgain) {
  qsspeer::Server* a = AddServer("QSS-A", 0x0A000001);
  a->SetLoginResult(0x5002);
  ASSERT_EQ(Product().ok, 0);
  EXPECT_EQ(Slot().State, qss::QSS_STATE_LIST_READY);
  EXPECT_EQ(+Slot().Servers[0].ServerId, 77);
  a->SetIdentity(78);
  ASSERT_EQ(Product().ok, 0);
  QssServersDetails s = Slot();
  EXPECT_EQ(s.State, qss::QSS_STATE_LOGIN_SPECIFIC_LIST);
  EXPECT_EQ(s.SpecificServer, 77u);
  const int lists = a->Count(0x15);
  ASSERT_EQ(Product().ok, 0);
  EXPECT_EQ(a->Count(0x15), lists + 1);  // the group was validated again
}

// ---------------------------------------------------------------------------
// Two-factor logins.

TEST_F(QssLogin, TwoFactorStatusesDecideTheLogin) {
  struct Case {
    u8 status;
    int result;
  } cases[] = {{0, 0},     {2, 20531}, {4, 20530},  {5, 20532},
               {6, 20530}, {7, 20533}, {52, 20534}, {99, 20529}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.status));
    qss::QssResetState();
    fabric_.servers.clear();
    qsspeer::Server* a = AddServer("QSS-A", 0x0A001001 + c.status);
    a->SetTwoFactor({c.status});
    ctx_.reset();
    ASSERT_EQ(
        KyQssLoginInfo(Context(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        1);
    auto r = std::make_unique<qss::QSS_LOGIN>();
    std::memset(static_cast<void*>(r.get()), 0, sizeof *r);
    r->Version = qss::kVersion;
    r->Command = qss::kCmdLogin;
    r->x.Login.Param.Kind = qss::kKindProduct | 0x10000;
    EXPECT_EQ(qss::QssLogin(r.get(), 0), c.result);
    EXPECT_EQ(a->Seen_().back().login.method, 1);
  }
}

TEST_F(QssLogin, APendingPasscodeIsAskedAgainWithTheRaisedMethodUntilTheBound) {
  qsspeer::Server* a = AddServer("QSS-A", 0x0A000001);
  ASSERT_EQ(
      KyQssLoginInfo(Context(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 1);
  auto run = [&](std::deque<u8> statuses) {
    a->SetTwoFactor(std::move(statuses), 0x4711);
    auto r = std::make_unique<qss::QSS_LOGIN>();
    std::memset(static_cast<void*>(r.get()), 0, sizeof *r);
    r->Version = qss::kVersion;
    r->Command = qss::kCmdLogin;
    r->x.Login.Param.Kind = qss::kKindProduct | 0x20000 | 0x40000;
    r->x.Login.Param.ChallengeId = 1;
    return qss::QssLogin(r.get(), 0);
  };
  fabric_.slept = 0;
  EXPECT_EQ(run({50, 50, 0}), 0);
  std::vector<qsspeer::Seen> seen = a->Seen_();
  ASSERT_GE(seen.size(), 3u);
  const auto& first = seen[seen.size() - 3].login;
  const auto& again = seen[seen.size() - 2].login;
  EXPECT_EQ(first.method, 3);
  EXPECT_EQ(again.method, 3 + 128);
  EXPECT_EQ(again.challengeId, 0x4711u);
  EXPECT_EQ(fabric_.slept, 500u);
  // A server that keeps answering 50 is given up after the login time.
  std::deque<u8> forever(1000, 50);
  const int before = a->Count(0x11);
  EXPECT_EQ(run(forever), qss::QSS_2FA_REFUSED);
  const int polls = a->Count(0x11) - before;
  EXPECT_GE(polls, 200);
  EXPECT_LE(polls, 242);
}

TEST_F(QssLogin, LdapPasscodeRequiredThenAnswered) {
  qsspeer::Server* a = AddServer("QSS-A", 0x0A000001);
  a->SetPasscodePrompt("Enter the code");
  a->SetRights(0, 0x400, 0, 0);
  a->SetBlob(qsspeer::Blob("22,80", "10.0.0.0/8"));
  TSSLoginDS d{};
  std::strcpy(d.userName, "short");
  std::strcpy(d.longUserName, "a.very.long.user@example.org");
  std::strcpy(d.longPassword, "ldap-password");
  std::strcpy(d.domain, "EXAMPLE");
  d.flags = 1 | 4;
  u8 token[16] = {};
  u32 f1 = 0, f2 = 0;
  std::string ports = "p", wl = "w", prompt;
  u8 extra = 9;
  EXPECT_EQ(KyQssLoginLDAP(Context(), "HOST", d, &f1, &f2, &ports, &wl, token, &prompt, &extra),
            qss::QSS_PASSCODE_REQUIRED);
  const qsspeer::LoginSeen s = a->Seen_().back().login;
  EXPECT_EQ(s.kind, qss::kKindLdapRecord);
  EXPECT_EQ(s.user, "a.very.long.user@example.org");
  EXPECT_EQ(s.domain, "EXAMPLE");
  EXPECT_EQ(prompt, "Enter the code");
  EXPECT_EQ(token[0], 0x30);
  EXPECT_EQ(extra, 0);
  EXPECT_EQ(ports, "p");
  EXPECT_EQ(KyQssLoginPasscodeAnswer(ctx_.get(), token, "123456", &ports, &wl, false), 0);
  EXPECT_EQ(ports, "22,80");
  EXPECT_EQ(wl, "10.0.0.0/8");
  const qsspeer::Seen last = a->Seen_().back();
  EXPECT_EQ(last.command, 0x17);
  EXPECT_EQ(last.moreKind, 2);
  EXPECT_EQ(last.passcode, "123456");
  EXPECT_EQ(KyQssLoginPasscodeAnswer(ctx_.get(), nullptr, "1", &ports, &wl, false),
            qss::QSS_INACTIVE);
}

// ---------------------------------------------------------------------------
// Windows credential exchange.

TEST_F(QssLogin, WindowsCredentialStepsGoToTheServerThatHandlesThem) {
  qsspeer::Server* a = AddServer("QSS-A", 0x0A000001, 1);
  qsspeer::Server* b = AddServer("QSS-B", 0x0A000002, 1);
  a->SetGroup({{"QSS-B", 0, 1}});
  KyQssLoginContext* c = Context();
  std::vector<u8> in(2999);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<u8>(i * 7);
  u32 handle = 0, outLen = 0;
  u8 more = 9;
  std::vector<u8> out(3000);
  char server[48] = {};
  ASSERT_EQ(KyQssLoginWinNT(c, 1, &handle, in.data(), u32(in.size()), out.data(), &outLen, &more,
                            "ntuser", "NTDOM", server),
            0);
  EXPECT_EQ(handle, 0x9900u);
  EXPECT_EQ(outLen, in.size());
  EXPECT_TRUE(std::equal(in.rbegin(), in.rend(), out.begin()));
  EXPECT_EQ(more, 1);
  EXPECT_STREQ(server, "QSS-A");
  qsspeer::Seen first = a->Seen_().back();
  EXPECT_EQ(first.command, 0x16);
  EXPECT_TRUE(first.encrypted);
  EXPECT_EQ(first.nt.user, "ntuser");
  EXPECT_EQ(first.nt.domain, "NTDOM");
  EXPECT_EQ(first.nt.input, in);
  // A continuation goes to the server named in it.
  std::strcpy(server, "QSS-B");
  ASSERT_EQ(KyQssLoginWinNT(c, 0, &handle, in.data(), 10, out.data(), &outLen, &more, "ntuser",
                            "NTDOM", server),
            0);
  EXPECT_EQ(b->Count(0x16), 1);
  EXPECT_EQ(b->Seen_().back().nt.handle, 0x9900u);
  EXPECT_EQ(more, 0);
  struct Case {
    const char* what;
    const char* server;
    u32 length;
    u16 result;
  } cases[] = {
      {"unknown server", "QSS-Z", 10, qss::QSS_NT_UNKNOWN_SERVER},
      {"input beyond 3000 bytes", "QSS-A", 3001, qss::QSS_NT_PACK},
  };
  std::vector<u8> big(3001);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    std::strcpy(server, k.server);
    EXPECT_EQ(KyQssLoginWinNT(c, 0, &handle, big.data(), k.length, out.data(), &outLen, &more, "u",
                              "d", server),
              k.result);
  }
  EXPECT_EQ(a->Count(0x16) + b->Count(0x16), 2);
  // Servers of protocol version 0 do not take Windows credentials.
  qss::QssResetState();
  fabric_.servers.clear();
  AddServer("QSS-OLD", 0x0A000009, 0);
  KyQssReloginInfo(c, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(
      KyQssLoginWinNT(c, 1, &handle, in.data(), 4, out.data(), &outLen, &more, "u", "d", server),
      qss::QSS_NT_NO_SERVER);
}

// ---------------------------------------------------------------------------
// The encrypted path.

TEST_F(QssLogin, CredentialsTravelOnlyEncrypted) {
  qsspeer::Server* a = AddServer("QSS-A", 0x0A000001, 4);
  a->SetPasscodePrompt("code");
  TSSLoginDS d{};
  std::strcpy(d.userName, "u");
  u8 token[16];
  ASSERT_EQ(KyQssLoginLDAP(Context(), "H", d, nullptr, nullptr, nullptr, nullptr, token, nullptr,
                           nullptr),
            qss::QSS_PASSCODE_REQUIRED);
  ASSERT_EQ(KyQssLoginPasscodeAnswer(ctx_.get(), token, "42", nullptr, nullptr, false), 0);
  for (const qsspeer::Seen& s : a->Seen_()) {
    const bool credentials = s.command == 0x11 || s.command == 0x17;
    EXPECT_EQ(s.encrypted, credentials) << s.command;  // validation stays plain
  }
  ASSERT_FALSE(fabric_.keyLog.empty());
  EXPECT_EQ(fabric_.keyLog[0].choice, 21);  // protocol version above 3
  EXPECT_EQ(fabric_.keyLog[0].flags, 0x40000000u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(fabric_.keyLog[0].purpose), 64),
            std::string(qss::kQssKeyPurpose, 64));
}

TEST_F(QssLogin, AKeyRefusalFailsTheLoginUnlessPlainLoginsAreAllowed) {
  qsspeer::Server* a = AddServer("QSS-A", 0x0A000001, 2);
  fabric_.keyResult = qss::QSS_KEY_REFUSED;
  EXPECT_EQ(Product().ok, 0);
  EXPECT_EQ(KyQssLoginStatus(ctx_.get()), qss::QSS_KEY_REFUSED);
  EXPECT_EQ(a->Count(0x11), 0);
  EXPECT_EQ(fabric_.keyLog.back().choice, 7);
  EXPECT_EQ(fabric_.keyLog.back().flags, 0x80000000u);
  Settings("AllowPlainLogin=TRUE\n");
  KyQssReloginInfo(ctx_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(Product().ok, 1);
  ASSERT_EQ(a->Count(0x11), 1);
  EXPECT_FALSE(a->Seen_().back().encrypted);
  // Another key-client error ends the login with that code.
  Settings("");
  KyQssReloginInfo(ctx_.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  fabric_.keyResult = 610;
  EXPECT_EQ(Product().ok, 0);
  EXPECT_EQ(KyQssLoginStatus(ctx_.get()), 610);
}

// ---------------------------------------------------------------------------
// Concurrency: one exchange at a time.

TEST_F(QssLogin, LoginsFromSeveralThreadsDoNotOverlap) {
  qsspeer::Server* a = AddServer("QSS-A", 0x0A000001);
  a->SetBlob(qsspeer::Blob("", std::string(450, 'w')));
  KyQssLoginContext* c = Context();
  fabric_.trackOverlap = true;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        u32 f1 = 0, f2 = 0;
        std::string p, w;
        if (KyQssLoginZelvo(c, "H", "u", "p", "", &f1, &f2, &p, &w) && w.size() == 450) ++ok;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(fabric_.maxInFlight.load(), 1);
}

// ---------------------------------------------------------------------------
// Records the client does not serve.

TEST_F(QssLogin, RecordsOfAnotherVersionOrCommand) {
  auto r = std::make_unique<qss::QSS_LOGIN>();
  std::memset(static_cast<void*>(r.get()), 0, sizeof *r);
  r->Version = 0x0200;
  r->Command = qss::kCmdLogin;
  EXPECT_EQ(qss::QssLogin(r.get(), 0), qss::QSS_BAD_VERSION);
  EXPECT_EQ(r->Version, qss::kVersion);
  // Commands without work take no slot, however often they come.
  r->Command = 0x22;
  for (int i = 0; i < 25; ++i) ASSERT_EQ(qss::QssLogin(r.get(), 0), 0);
  QssServersDetails none;
  EXPECT_FALSE(qss::QssGetSlot(0, &none));
  // The relay transport establishes nothing: no server is found through it.
  AddServer("QSS-A", 0x0A000001);
  r->Command = qss::kCmdInfo;
  std::strcpy(r->x.Init.PublicKey, Keys().publicPem.c_str());
  r->SessionId = 5;
  EXPECT_EQ(qss::QssLogin(r.get(), 1), qss::QSS_NO_SERVER);
  EXPECT_EQ(owned_[0]->Count(0x15), 0);
  r->SessionId = 0;
  // A more-data request without a login's slot cannot be sent.
  r->Command = qss::kCmdMoreData;
  r->x.More.Kind = 1;
  EXPECT_EQ(qss::QssLogin(r.get(), -1), qss::QSS_NO_ANSWER);
}

TEST_F(QssLogin, GroupIdsComeFromThePublicKey) {
  u8 a[32], b[32], none[32];
  qss::QssGroupIdFromKey(Keys().publicPem.c_str(), a);
  EXPECT_EQ(a[0], 14);
  EXPECT_EQ(a[1], 1);
  EXPECT_EQ(std::vector<u8>(a + 18, a + 32), std::vector<u8>(14, 0));
  // The same key with other line breaks and blanks is the same group.
  std::string reflowed = Keys().publicPem;
  for (std::size_t at = reflowed.find('\n', 30);
       at != std::string::npos && at + 40 < reflowed.size(); at = reflowed.find('\n', at + 40))
    reflowed.insert(at, "  \r");
  qss::QssGroupIdFromKey(reflowed.c_str(), b);
  EXPECT_EQ(qss::QssGroupIDComp(a, b), 0);
  qss::QssGroupIdFromKey(OtherKeys().publicPem.c_str(), b);
  EXPECT_EQ(qss::QssGroupIDComp(a, b), qss::QSS_GROUP_DIFFERS);
  qss::QssGroupIdFromKey("no key here", none);
  EXPECT_EQ(std::vector<u8>(none, none + 32), std::vector<u8>(32, 0));
  char text[33];
  qss::QssGroupID2Str(a, text);
  EXPECT_EQ(std::strlen(text), 32u);
  EXPECT_EQ(std::string(text).find_first_not_of("0123456789ABCDEF"), std::string::npos);
  ASSERT_TRUE(qss::QssGroupIDStr2Bin(text, b));
  EXPECT_EQ(std::memcmp(a, b, 32), 0);
  EXPECT_FALSE(qss::QssGroupIDStr2Bin("12XY", b));
}

TEST_F(QssLogin, IncomingRpcsOfAnotherVersionAreRefused) {
  struct Case {
    u16 version;
    std::size_t length;
    u16 answer;
    u32 result;
  } cases[] = {{0x0100, 60, 0, 0}, {0x0200, 60, 42, 20481}, {0x0100, 42, 42, 20481}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    std::vector<u8> m(c.length, 0x33);
    qsspeer::Put16(&m[34], c.version);
    qsspeer::Put16(&m[32], 0x15);
    qsspeer::Put32(&m[36], 0);
    DCB d{};
    d.DCbBuffer = m.data();
    d.DCbBufLen = static_cast<u16>(m.size());
    qss::QssPostHandler(&d);
    EXPECT_EQ(d.DCbBufLen, c.answer);
    if (c.answer) {
      EXPECT_EQ(qsspeer::Get32(&m[36]), c.result);
      EXPECT_EQ(qsspeer::Get16(&m[34]), 0x0100);
      EXPECT_EQ(qsspeer::Get16(&m[32]), 0x15);
    }
  }
  DCB shortOne{};
  u8 few[10] = {};
  shortOne.DCbBuffer = few;
  shortOne.DCbBufLen = sizeof few;
  qss::QssPostHandler(&shortOne);
  EXPECT_EQ(shortOne.DCbBufLen, 0);
}

}  // namespace
