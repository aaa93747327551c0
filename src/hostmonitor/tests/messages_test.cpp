// Frames of the host-monitor link: the exact bytes of each message, the
// header rules and the bodies a reader must refuse.
#include <gtest/gtest.h>

#include <stdexcept>

#include "hostmonitor/messages.hpp"

namespace hostmonitor {
namespace {

const std::string kPollLoopBody =
    "22 serialization::archive 14 0 1 2 28 hostmonitor::PollLoopMessage 1 0\n0 1 0\n1 2 10";

TEST(HostMonitorFrame, PollLoopExampleIsByteExact) {
  PollLoopMessage message(10);
  EXPECT_EQ(EncodeBody(message), kPollLoopBody);
  EXPECT_EQ(EncodeFrame(message), "      53" + kPollLoopBody);
  auto decoded = std::dynamic_pointer_cast<PollLoopMessage>(DecodeBody(kPollLoopBody));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->type, PollLoopType);
  EXPECT_EQ(decoded->number, 10u);
}

TEST(HostMonitorFrame, FixedMessagesHaveTheirLengthsAndRoundTrip) {
  struct Case {
    MessageSPtr_t message;
    const char* key;
    std::size_t length;
    const char* tail;
  };
  const Case cases[] = {
      {std::make_shared<PollThreadMessage>(), "hostmonitor::PollThreadMessage", 82, "\n1 1"},
      {std::make_shared<EventLoopMessage>(), "hostmonitor::EventLoopMessage", 81, "\n1 3"},
      {std::make_shared<ActiveConnRequestMessage>(), "hostmonitor::ActiveConnRequestMessage", 89,
       "\n1 5"},
      {std::make_shared<ActiveConnResponseMessage>(true), "hostmonitor::ActiveConnResponseMessage",
       92, "\n1 6 1"},
      // A plain base object travels under the base class's own key.
      {std::make_shared<Message>(ActiveConnRequestType), "hostmonitor::Message", 72, "\n1 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    std::string body = EncodeBody(*c.message);
    EXPECT_EQ(body.size(), c.length);
    EXPECT_NE(body.find(std::string(" ") + c.key + " 1 0\n0 1 0"), std::string::npos);
    EXPECT_EQ(body.substr(body.size() - std::string(c.tail).size()), c.tail);
    MessageSPtr_t back = DecodeBody(body);
    ASSERT_TRUE(back);
    EXPECT_EQ(typeid(*back), typeid(*c.message));
    EXPECT_EQ(back->type, c.message->type);
  }
  auto flag = std::dynamic_pointer_cast<ActiveConnResponseMessage>(
      DecodeBody(EncodeBody(ActiveConnResponseMessage(true))));
  ASSERT_TRUE(flag);
  EXPECT_TRUE(flag->flag);
}

TEST(HostMonitorFrame, SettingsCarryEmptyAndWideStrings) {
  SettingsMessage empty;
  std::string body = EncodeBody(empty);
  // Five empty wide strings: each is "0" and its separating blank.
  EXPECT_NE(body.find(" 0 0 0  0  0  0  0  0 0  0  0 "), std::string::npos) << body;
  EXPECT_EQ(body.substr(body.size() - 28), " 0 0 0 0 0 0 0 0 0 0 0 0 0 0");

  SettingsMessage full;
  full.lumacast.url = L"https://relay.example/";
  full.lumacast.username = L"host";
  full.lumacast.pass = L"p\u00e4ss word";
  full.lumacast.hostname = L"K\u00fcche-\u65e5\u672c";  // 8 characters
  full.lumacast.prover = 2026166;
  full.lumacast.sslIgnoreCertificateErrors = true;
  full.lumacast.sslCABundlePath = "/var/opt/zelvo/certs/ca-bundle.crt";
  full.configuration = {true, false, true, false, true, true, false, true, 10, 1, 60, 10, 3};
  body = EncodeBody(full);
  std::size_t at = body.find(" 8 K");
  ASSERT_NE(at, std::string::npos);
  // Four bytes per character, little-endian: U+65E5 is E5 65 00 00.
  EXPECT_EQ(body.substr(at + 3 + 4 * 6, 4), std::string("\xE5\x65\x00\x00", 4));
  EXPECT_EQ(body.substr(at + 3 + 4 * 8, 9), " 2026166 ");

  auto back = std::dynamic_pointer_cast<SettingsMessage>(DecodeBody(body));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->lumacast.hostname, full.lumacast.hostname);
  EXPECT_EQ(back->lumacast.pass, full.lumacast.pass);
  EXPECT_EQ(back->lumacast.prover, 2026166u);
  EXPECT_TRUE(back->lumacast.sslIgnoreCertificateErrors);
  EXPECT_EQ(back->lumacast.sslCABundlePath, full.lumacast.sslCABundlePath);
  EXPECT_TRUE(back->configuration.hostListMonitoring);
  EXPECT_FALSE(back->configuration.mainLoopMonitoring);
  EXPECT_EQ(back->configuration.maxCooldown, 60u);
  EXPECT_EQ(back->configuration.pollTimeMultiplier, 3u);
}

TEST(HostMonitorFrame, HeaderRules) {
  EXPECT_EQ(FormatHeader(16), "      10");
  EXPECT_EQ(FormatHeader(0x1ffff), "   1ffff");
  const struct {
    const char* header;
    std::optional<std::size_t> length;
  } cases[] = {
      {"      10", 16},     {"10      ", 16},          {"   10000", kMaxBodySize},
      {"       0", 0},      {"        ", std::nullopt}, {"zzzzzzzz", std::nullopt},
      {"  1 2   ", std::nullopt}, {"   10001", std::nullopt}, {"ffffffff", std::nullopt},
      {"     -10", std::nullopt}, {"    0x10", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseHeader(c.header), c.length) << '"' << c.header << '"';
  }
  EXPECT_EQ(ParseHeader("10"), std::nullopt);
}

TEST(HostMonitorFrame, BadBodiesAreRefused) {
  std::string settings = EncodeBody(SettingsMessage());
  const std::string cases[] = {
      "",
      "22 serialization::archivX 14 0 1 2 28 hostmonitor::PollLoopMessage 1 0\n0 1 0\n1 2 10",
      "22 serialization::archive 14 0 1 2 28 hostmonitor::PollLoopMessagf 1 0\n0 1 0\n1 2 10",
      "22 serialization::archive 14 0 1 2 20 hostmonitor::Messagf 1 0\n0 1 0\n1 2",
      "22 serialization::archive 14 0 1 2 20 hostmonitor::Message 1 0\n0 1 0\n1 2 10",
      "22 serialization::archive 14 0 1 2 28 hostmonitor::PollLoopMessage 1 0\n0 1 0\n1 2",
      kPollLoopBody + " 7",
      "22 serialization::archive 14 0 1 2 28 hostmonitor::PollLoopMessage 1 0\n0 1 0\n1 2 4294967296",
      "22 serialization::archive 14 0 1 2 99 hostmonitor::PollLoopMessage",
      "22 serialization::archive 14 0 1 2 38 hostmonitor::ActiveConnResponseMessage 1 0\n0 1 0\n1 6 2",
      settings.substr(0, settings.size() - 2),
      // A wide string announcing more characters than the body holds.
      "22 serialization::archive 14 0 1 2 28 hostmonitor::SettingsMessage 1 0\n0 1 0\n1 4 0 0 "
      "4000000 ab",
  };
  for (const std::string& body : cases) {
    EXPECT_THROW(DecodeBody(body), std::invalid_argument) << body;
  }
}

}  // namespace
}  // namespace hostmonitor
