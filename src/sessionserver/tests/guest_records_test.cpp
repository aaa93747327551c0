// The host's records before remote control, byte for byte, and the
// bounds-checked reader and challenge of the guest's commands.
#include "sessionserver/guest_records.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/core/h2g_error.hpp"

using namespace sessionserver;

namespace {

std::uint32_t U32(const std::vector<std::uint8_t>& r, std::size_t at) {
  return r[at] | (r[at + 1] << 8) | (r[at + 2] << 16) | (static_cast<std::uint32_t>(r[at + 3]) << 24);
}
std::uint16_t U16(const std::vector<std::uint8_t>& r, std::size_t at) {
  return static_cast<std::uint16_t>(r[at] | (r[at + 1] << 8));
}

}  // namespace

// Which guests get which body: older Windows guests stop at 81, guests below
// protocol 0x800 at 85, newer ones get the internal record with its
// extension block; the portal URL tail and the confirmation bytes follow.
TEST(InitRecord, BodyByGuestKind) {
  std::uint8_t challenge[kChallengeLength];
  for (std::size_t i = 0; i < kChallengeLength; ++i) challenge[i] = static_cast<std::uint8_t>(i + 1);
  struct Case {
    std::uint8_t os;
    std::uint32_t build;
    const char* digits;
    std::size_t tail;  // offset T of the two confirmation bytes
    bool extended;
  };
  for (const Case& c : {Case{2, 1997350, "800", 82, false}, Case{2, 1997351, "800", 110, true},
                        Case{1, 1997351, "599", 82, false}, Case{1, 1997351, "600", 86, true},
                        Case{2, 1997351, "599", 86, true}}) {
    SCOPED_TRACE(std::to_string(c.os) + " " + std::to_string(c.build) + " " + c.digits);
    InitRecordFields f;
    f.guestOsType = c.os;
    f.guestBuild = c.build;
    std::memcpy(f.guestDigits, c.digits, 3);
    f.receiveBufferSize = 20000;
    f.flm = 0x4000 | 0x800;
    f.flmx = 0x20082202;
    f.flmx2 = 0x16000;
    f.challenge = challenge;
    f.noConfirm = true;
    std::uint32_t flmxSent = 0;
    const std::vector<std::uint8_t> r = BuildInitRecord(f, &flmxSent);
    ASSERT_EQ(r.size(), c.tail + 2 + 106 + 1 + 257);
    EXPECT_EQ(r[0], 0x0E);
    EXPECT_EQ(U16(r, 1), 0x1000);
    EXPECT_EQ(U16(r, 3), 5);
    EXPECT_EQ(r[5], 9);
    EXPECT_EQ(r[6], 0xFE);
    EXPECT_EQ(U16(r, 10), 20000);
    EXPECT_EQ(U32(r, 12), 0x4800u | (c.extended ? 0x80000000u : 0));
    EXPECT_EQ(r[16], 0xFE);
    EXPECT_EQ(r[42], 0xFE);
    EXPECT_EQ(0, std::memcmp(&r[43], challenge, kChallengeLength));
    EXPECT_EQ(r[77], 0);
    EXPECT_EQ(U32(r, 78), kHostBuildNumber);
    if (c.extended) {
      const bool v800 = std::string(c.digits) == "800";
      // Guests of 0x800 learn of port forwarding through FLMX.
      EXPECT_EQ(flmxSent, v800 ? 0x20082202u | 0x80001000u | 0x20000000u : 0x20082202u);
      EXPECT_EQ(U32(r, 82), flmxSent);
      if (v800) {
        EXPECT_EQ(U16(r, 86), 109);
        EXPECT_EQ(U16(r, 96), 0);
        EXPECT_EQ(U32(r, 98), 0x80016000u);
        EXPECT_EQ(U16(r, 102), 12);
        EXPECT_EQ(r[105], 0);  // retransmissions on
      }
    }
    EXPECT_EQ(r[c.tail], 0);
    EXPECT_EQ(r[c.tail + 1], 0xD9);
    for (std::size_t i = c.tail + 2; i < r.size(); ++i) ASSERT_EQ(r[i], 0) << i;
  }
}

// An error is reported in bytes 3 and 77 and, for guests of 0x800, as the
// category's text, a zero, the number and a zero, followed by one more zero.
TEST(InitRecord, ErrorTextAndPortalUrl) {
  std::uint8_t challenge[kChallengeLength] = {};
  InitRecordFields f;
  f.guestOsType = 2;
  f.guestBuild = 2000000;
  std::memcpy(f.guestDigits, "800", 3);
  f.challenge = challenge;
  f.error = h2g_error::authentication_not_supported;
  f.portalMode = true;
  f.portalUrl = std::string(300, 'u');
  const std::vector<std::uint8_t> r = BuildInitRecord(f, nullptr);
  std::string text = f.error.message();
  text.push_back('\0');
  text += "1899";
  text.push_back('\0');
  const std::size_t L = text.size();
  EXPECT_EQ(U16(r, 3), 0);
  EXPECT_EQ(r[77], 60);
  EXPECT_EQ(U16(r, 86), 109 + L);
  EXPECT_EQ(U16(r, 96), L);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[98]), L), text);
  EXPECT_EQ(r[98 + L], 0);
  const std::size_t E = 99 + L, T = E + 12;
  EXPECT_EQ(U16(r, E + 4), 12);
  EXPECT_EQ(r[T + 1], 0);  // confirmation needed
  ASSERT_EQ(r.size(), T + 2 + 106 + 1 + 257);
  // The URL is cut at 256 bytes; the last byte stays zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&r[T + 109]), 256), std::string(256, 'u'));
  EXPECT_EQ(r.back(), 0);
}

TEST(HostRecords, SmallRecords) {
  std::vector<std::uint8_t> d = BuildDispatchAnswer(1, 6, "first guest");
  ASSERT_EQ(d.size(), 34u);
  EXPECT_EQ(d[0], 1);
  EXPECT_EQ(U16(d, 1), 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&d[3])), "first guest");
  // A name longer than 31 characters is left out.
  d = BuildDispatchAnswer(0, 5, std::string(32, 'x').c_str());
  EXPECT_EQ(d[3], 0);

  EXPECT_EQ(BuildLoginAnswer(1, 0x11223344, 0x55667788),
            (std::vector<std::uint8_t>{0x12, 1, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}));
  std::vector<std::uint8_t> nt = BuildNtLoginAnswer(255);
  ASSERT_EQ(nt.size(), 26u);
  EXPECT_EQ(nt[13], 255);
  EXPECT_EQ(U16(nt, 14), 10);
  EXPECT_EQ(nt[16], 1);
  EXPECT_EQ(nt[25], 0xFE);
  EXPECT_EQ(BuildNtLoginAnswer(2).size(), 16u);

  std::uint8_t b[20] = {};
  EXPECT_EQ(SetLoginFailedCommand(b, 1, 2, 3, 4, 10, 0), 16u);
  EXPECT_EQ(b[13], 1);
  EXPECT_EQ(b[14], 10);
  EXPECT_EQ(SetLoginFailedCommand(b, 1, 2, 3, 4, 10, 0xAABBCCDD), 20u);
  EXPECT_EQ(b[14], 4);
  EXPECT_EQ(b[19], 0xAA);

  // The one-byte length of a chat line holds the text and its zero: longer
  // texts are cut to 254 bytes.
  const std::string longText(300, 'c');
  std::vector<std::uint8_t> chat =
      BuildChatLine(reinterpret_cast<const std::uint8_t*>(longText.c_str()), nullptr);
  EXPECT_EQ(chat[1], 255);
  ASSERT_EQ(chat.size(), 54u + 255u);
  EXPECT_EQ(chat.back(), 0);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&chat[22])), "MS Sans Serif");
  chat = BuildChatLine(reinterpret_cast<const std::uint8_t*>("hello"), nullptr);
  EXPECT_EQ(chat[1], 6);
  EXPECT_EQ(U16(chat, 6), 12);
}

TEST(HostRecords, SecurityServerAnswers) {
  struct Case {
    std::uint32_t code, caps, flmx;
    std::uint8_t record, answer;
    std::uint32_t detail, methods;
  };
  for (const Case& c : {Case{255, 0x04, 0, 0x1C, 255, 0, 0x100},
                        Case{0x5041, 0x20, 0x10000000, 0x49, 0x41, 0x5041, 0x140},
                        Case{200, 0x04, 0x10000000, 0x1C, 73, 0, 0x140},
                        Case{70, 0x24 | 0x800, 0x10000000, 0x49, 70, 0, 0x160},
                        Case{0, 0x04 | 0x1800, 0x10000000, 0x1C, 0, 0, 0x1E0},
                        Case{0, 0, 0, 0x1C, 0x49, 0x4B, 0x100}}) {
    SCOPED_TRACE(c.code);
    const std::vector<std::uint8_t> r = BuildQssAnswer(c.code, c.caps, c.flmx);
    ASSERT_EQ(r.size(), 48u);
    EXPECT_EQ(r[0], c.record);
    EXPECT_EQ(r[1], c.answer);
    EXPECT_EQ(U32(r, 10), c.detail);
    EXPECT_EQ(U32(r, 14), c.methods);
  }
  EXPECT_TRUE(BuildQssAnswer(0x5042, 0x04, 0).empty());  // asks for the passcode instead
  const std::vector<std::uint8_t> p = BuildPasscodeRequest(0x5042, std::string(250, 't'));
  ASSERT_EQ(p.size(), 209u);
  EXPECT_EQ(U32(p, 1), 208u);
  EXPECT_EQ(U32(p, 5), 0x5042u);
  EXPECT_EQ(p[208], 't');
}

TEST(GuestReader, ReadsOnlyInsideTheCommand) {
  const std::uint8_t run[6] = {0x41, 1, 2, 3, 4, 5};
  GuestReader r(run, 5);
  std::uint16_t v16 = 0;
  std::uint32_t v32 = 0;
  EXPECT_TRUE(r.U16(3, &v16));
  EXPECT_EQ(v16, 0x0403);
  EXPECT_FALSE(r.U16(4, &v16));  // byte 5 lies past the command's bytes
  EXPECT_TRUE(r.U32(1, &v32));
  EXPECT_FALSE(r.U32(2, &v32));
  EXPECT_TRUE(r.Has(5, 0));
  EXPECT_FALSE(r.Has(6, 0));
  EXPECT_FALSE(r.Has(1, SIZE_MAX));
  EXPECT_EQ(r.Bytes(4, 2), nullptr);
}

// Each challenge is fresh randomness below 128, and scrambling twice gives
// the original bytes back.
TEST(Challenge, RandomBelow128AndDifferentEachTime) {
  std::uint8_t a[kChallengeLength], b[kChallengeLength];
  ASSERT_TRUE(MakeChallenge(a));
  ASSERT_TRUE(MakeChallenge(b));
  EXPECT_NE(0, std::memcmp(a, b, kChallengeLength));
  for (std::size_t i = 0; i < kChallengeLength; ++i) {
    EXPECT_LT(a[i], 128);
    EXPECT_LT(b[i], 128);
  }
  std::uint8_t data[40];
  for (int i = 0; i < 40; ++i) data[i] = static_cast<std::uint8_t>(200 + i);
  ApplyChallenge(data, 40, a);
  EXPECT_EQ(data[35], static_cast<std::uint8_t>(235 ^ a[1]));
  ApplyChallenge(data, 40, a);
  EXPECT_EQ(data[39], 239);
  EXPECT_EQ(GuestProtocolVersion("800"), 0x800);
}

TEST(GuestKinds, InitInfoLengthAndExtendedRecord) {
  struct Case {
    std::uint8_t os;
    std::uint32_t build;
    std::uint16_t version;
    std::uint16_t length;
  };
  for (const Case& c : {Case{2, 1997350, 0x800, 81}, Case{2, 1997351, 0x599, 85},
                        Case{1, 2000000, 0x5FF, 81}, Case{1, 2000000, 0x600, 85},
                        Case{5, 1, 0x100, 85}}) {
    EXPECT_EQ(GetInitInfoCmdLength(c.os, c.build, c.version, 7, false), c.length);
    EXPECT_EQ(GetInitInfoCmdLength(c.os, c.build, c.version, 7, true), c.length + 19);
    EXPECT_EQ(GuestIsExtended(c.os, c.build, c.version), c.length == 85);
  }
  EXPECT_EQ(GuestProtocolVersion("599"), 0x599);
}
