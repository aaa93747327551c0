// The root class, messages and their formatting, reports through the
// application, transport names and the connections' hold counter.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/kyapp.hpp"
#include "framework/kyconnection.hpp"
#include "framework/kyevent.hpp"
#include "framework/tests/framework_fixture.hpp"

using namespace fwtest;

namespace {

// A class with its own table whose texts use other conversions than %s.
class Tabled : public Ky {
 public:
  const char* GetRuntimeClass() override { return "KyTabled"; }
  const char* GetMessageFormatI(unsigned id) override {
    return id == 1 ? "Value %d of %s" : id == 2 ? "%5.2f%%" : nullptr;
  }
};

// A class that handles its own reports.
class SelfReporting : public Ky {
 public:
  int KyExceptionI(Severity, KyMessage*) override { return 9; }
};

class Messages : public AppTest {
 protected:
  KyApp app_;
};

TEST_F(Messages, FormatFillsPlaceholdersOnlyWithParameters) {
  IdleConnection conn;
  Tabled tabled;
  KyEvent event(nullptr, 1, 0, 0, 0u, nullptr);
  const std::string k250(250, 'k');
  struct Case {
    Ky* sender;
    unsigned id;
    std::vector<const char*> params;
    std::string expected;
  };
  const Case cases[] = {
      {&app_, 2, {"srv"}, "Name server(s) activated: srv <?>"},
      {&app_, 0, {"a.b"}, "Name server a.b found"},
      {&app_, 3, {}, "No name servers active"},
      {&app_, 3, {"x", "y"}, "No name servers active x y"},
      {&app_, 77, {}, "<?>"},
      {&event, 7, {}, "KyEvent error 7 "},
      {nullptr, 5, {"p"}, "(null) error 5  p"},
      {&conn, 6, {"n", "addr"}, "Connection n connected to addr ok"},
      {&conn, 99, {}, "?"},
      // More parameters than placeholders: placeholders are appended, and
      // only the first four parameters are shown.
      {&conn,
       6,
       {"p1", "p2", "p3", "p4", "p5", "p6"},
       "Connection p1 connected to p2 ok p3 p4 <?> <?>"},
      // A null parameter shows as "?"; a peer's text is never a format.
      {&conn, 1, {nullptr}, "Connection ? is listening"},
      {&conn, 1, {"%s%n%x%d"}, "Connection %s%n%x%d is listening"},
      // Any conversion of a table text takes a text parameter.
      {&tabled, 1, {"12", "x"}, "Value 12 of x"},
      {&tabled, 2, {"1.5"}, "1.5<?>"},
      // The result is cut at 255 characters.
      {&conn, 1, {k250.c_str()}, ("Connection " + k250).substr(0, 255)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    KyMessage m(c.sender, c.id, false);
    for (const char* p : c.params) ASSERT_TRUE(m.AddParam(p));
    EXPECT_EQ(std::string(m.GetBuffer()), c.expected);
    // Formatting again gives the same text.
    char* again = m.AllocBuffer();
    EXPECT_EQ(std::string(again), c.expected);
    free(again);
  }
}

TEST_F(Messages, ParametersAndFlags) {
  KyMessage one(&app_, 4, "text", true);
  EXPECT_EQ(one.GetParamCount(), 1u);
  EXPECT_STREQ(one.GetParam(0), "text");
  EXPECT_STREQ(one.GetParam(1), "<?>");
  EXPECT_TRUE(one.isConfirmMsg());
  KyMessage none(&app_, 4, nullptr, false);
  EXPECT_EQ(none.GetParamCount(), 0u);
}

TEST_F(Messages, ReportsBecomeEventsBySeverity) {
  IdleConnection conn;
  SelfReporting self;
  struct Case {
    Ky* source;
    unsigned severity;
    bool confirm;
    int result;
    unsigned eventType;  // 0: nothing posted
  };
  const Case cases[] = {
      {&conn, 1, false, 1, 4}, {&conn, 2, false, 2, 3},   {&conn, 3, true, 3, 3},
      {&conn, 4, false, 4, 3}, {&conn, 5, false, 5, 0},   {&conn, 0, false, 0, 0},
      {&self, 2, false, 9, 0}, {nullptr, 1, false, 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.severity);
    KyMessage m(&conn, 10, "L1", c.confirm);
    EXPECT_EQ(app_.KyException(c.source, c.severity, &m), c.result);
    auto events = Drain(app_);
    if (c.eventType == 0) {
      EXPECT_TRUE(events.empty());
      continue;
    }
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->GetType(), c.eventType);
    EXPECT_EQ(events[0]->GetReceiver(), &app_);
    EXPECT_STREQ(static_cast<const char*>(events[0]->GetDataPointer()), "Connection L1 closed ok");
    EXPECT_EQ(events[0]->GetMsgID(), c.confirm ? 10u : 0u);
  }
}

TEST(KyRoot, ClassTextsAndCharacterConversions) {
  struct Named : Ky {
    const char* text;
    explicit Named(const char* t) : text(t) {}
    const char* GetRuntimeClass() override { return text; }
  };
  for (auto [text, ky] : std::vector<std::pair<const char*, bool>>{
           {nullptr, true}, {"KyEventQueue", true}, {"Ky", true}, {"kY", false}, {"Qy", false}}) {
    Named n(text);
    EXPECT_EQ(n.IsKy(), ky) << (text ? text : "null");
  }

  char out[33];
  const std::string forty(40, 'c');
  EXPECT_EQ(Ky::CharToTchar(forty.c_str(), out, sizeof out), 32);
  EXPECT_EQ(std::string(out), std::string(32, 'c'));
  EXPECT_EQ(Ky::TcharToChar(nullptr, out, sizeof out), 0);
  EXPECT_STREQ(out, "");
  out[0] = 'z';
  EXPECT_EQ(Ky::TcharToChar("abc", out, 0), 0);
  EXPECT_EQ(out[0], 'z');

  wchar_t wide[8];
  EXPECT_EQ(Ky::TcharToWchar_t("\xe9t\xe9", wide, 8), 3);
  EXPECT_EQ(wide[0], L'\xe9');
  EXPECT_EQ(Ky::TcharToWchar_t("abc", wide, 1), 0);
  EXPECT_EQ(wide[0], 0);
  const wchar_t back[] = {0x1E9, 'x', 0};
  EXPECT_EQ(Ky::Wchar_tToTchar(back, out, 2), 1);
  EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xE9);
  EXPECT_EQ(out[1], 0);
}

TEST(TransportNames, AsciiToKtlNam) {
  struct Case {
    const char* text;
    unsigned kind;
    std::vector<std::uint8_t> bytes;  // the name's first bytes, when filled
  };
  const Case cases[] = {
      {nullptr, 0, {}},
      {"10.0.0.1", 2, {2, 1, 0, 0, 10, 0}},
      {"192.168. 1.20", 2, {2, 20, 1, 168, 192, 0}},
      {"255.255.255.255", 2, {2, 255, 255, 255, 255}},
      {"0x0A0B0C0D0E0F", 1, {1, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0}},
      {"0X0a 0b", 1, {1, 0x0A, 0x0B, 0}},
      {"1.2.3", 5, {}},
      {"256.1.1.1", 5, {}},
      {"1..2.3", 5, {}},
      {"1.2.3.4.5", 5, {}},
      {"0x0A0B0C0D0E0F10", 5, {}},
      {"0xZZ", 5, {}},
      {"+4930123", 5, {}},
      {"t123", 5, {}},
      {"hostname", 3, {}},
      {"\x04group", 3, {4, 'g', 'r', 'o', 'u', 'p', ' ', ' '}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "null");
    std::uint8_t name[32];
    std::memset(name, 0xEE, sizeof name);
    EXPECT_EQ(AsciiToKtlNam(name, c.text), c.kind);
    if (c.bytes.empty()) {
      EXPECT_EQ(name[0], 0xEE);  // not filled in
    } else {
      EXPECT_EQ(std::vector<std::uint8_t>(name, name + c.bytes.size()), c.bytes);
    }
  }
}

TEST_F(Messages, HoldCounterAbsorbsTheFirstCloseOfRelayAndGatewayLines) {
  for (unsigned type : {0u, 1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(type);
    IdleConnection c;
    c.SetConnectionType(type);
    const bool held = type == 3 || type == 4;
    EXPECT_EQ(c.Close(), 0);
    EXPECT_EQ(c.GetStatus(), held ? 0u : unsigned(KyConnection::kReleased));
    if (held) {
      EXPECT_EQ(c.Close(), 0);
      EXPECT_EQ(c.GetStatus(), unsigned(KyConnection::kReleased));
    }
    // A released connection is not closed again.
    EXPECT_EQ(c.Close(), 1);
    // Closed on its own (not destroyed): the application is asked to remove
    // and delete it.
    auto events = Drain(app_);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]->GetType(), 1003u);
  }
}

TEST_F(Messages, ConnectionNameDefaultsToItsAddress) {
  IdleConnection c;
  char expected[48];
  std::snprintf(expected, sizeof expected, "Connection0x%p", static_cast<void*>(&c));
  EXPECT_STREQ(c.GetName(), expected);
  EXPECT_STREQ(c.GetName(), expected);
  c.SetName(nullptr);
  EXPECT_STREQ(c.GetName(), expected);
  c.SetName("LINE");
  EXPECT_STREQ(c.GetName(), "LINE");
}

}  // namespace
