// Security-server records: the frame layouts and their round trips, the
// converters' length checks, the guest payload scrambler and the ports and
// whitelist decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "auth/qss_ports.hpp"
#include "auth/qss_records.hpp"
#include "auth/qss_scramble.hpp"

using namespace qss;

namespace {

TEST(QssFrames, LoginFramePadsToTheServersMinimumButAtMost255) {
  struct Case {
    std::size_t data;
    u8 version;
    std::size_t frame;
    u8 pad;
  } cases[] = {
      {10, 1, 50, 34}, {10, 0, 50, 34},    {10, 2, 271, 255}, {44, 1, 50, 0},
      {60, 1, 66, 0},  {100, 3, 290, 184}, {284, 2, 290, 0},  {400, 2, 406, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data);
    std::vector<u8> data(c.data, 0x5A);
    std::vector<u8> f = QssBuildLoginFrame(data, c.version);
    ASSERT_EQ(f.size(), c.frame);
    EXPECT_EQ(f[0], 1);
    EXPECT_EQ(f[1], c.pad);
    EXPECT_EQ(std::vector<u8>(f.begin() + 2, f.begin() + 6), std::vector<u8>(4, 0));
    EXPECT_EQ(std::vector<u8>(f.begin() + 6, f.begin() + 6 + long(c.data)), data);
  }
}

TEST(QssFrames, NtFrameCarriesThePadCountAndIsZeroFilled) {
  std::vector<u8> data(100, 0xC3);
  std::vector<u8> f = QssBuildNtFrame(data);
  ASSERT_EQ(f.size(), kNtFrame);
  EXPECT_EQ(Get16(f.data()), 6261);
  EXPECT_EQ(std::vector<u8>(f.begin() + 2, f.begin() + 102), data);
  for (std::size_t i = 102; i < f.size(); ++i) ASSERT_EQ(f[i], 0);
  EXPECT_TRUE(QssBuildNtFrame(std::vector<u8>(kNtFrame - 1)).empty());
}

TEST(QssFrames, ParametersRoundTripThroughTheScrambledFrames) {
  QSS_LOGIN_PARAM p{};
  p.Kind = kKindLdap | 0x20000;
  QssCopyText(p.UserName, "operator", 512);
  QssCopyText(p.Domain, "CORP", 512);
  QssCopyText(p.Password, "0123456789012345678901234567890123456789", 33);
  QssCopyText(p.PasswordLong, "0123456789012345678901234567890123456789", 65);
  std::memset(p.HostName, ' ', 32);
  p.ChallengeId = 0x01020304;
  p.Method = 131;
  for (u8 version : {1, 2}) {
    std::vector<u8> frame = QssLoginPackUnpack(p, version);
    ASSERT_FALSE(frame.empty());
    // The credentials are not readable in the frame.
    EXPECT_EQ(std::search(frame.begin(), frame.end(), p.UserName, p.UserName + 8), frame.end());
    QSS_LOGIN_PARAM back;
    ASSERT_TRUE(QssLoginUnpack(&back, frame.data(), frame.size()));
    u8 a[kLoginParamWire], b[kLoginParamWire];
    QSS_LOGIN_PARAM_PUT(a, p);
    QSS_LOGIN_PARAM_PUT(b, back);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
    // A truncated frame does not unpack.
    EXPECT_FALSE(QssLoginUnpack(&back, frame.data(), frame.size() / 2));
  }
  QSS_WINNTCHECK_PARAM nt{};
  nt.FirstStep = 1;
  nt.InLength = 3000;
  for (int i = 0; i < 3000; ++i) nt.InToken[i] = static_cast<u8>(i * 13);
  QssCopyText(nt.UserName, "ntuser", 32);
  std::vector<u8> frame;
  ASSERT_EQ(QssWinNTCheckPackUnpack(nt, &frame), 0);
  ASSERT_EQ(frame.size(), kNtFrame);
  QSS_WINNTCHECK_PARAM back;
  ASSERT_TRUE(QssWinNTCheckUnpack(&back, frame.data(), frame.size()));
  EXPECT_EQ(std::memcmp(back.InToken, nt.InToken, 3000), 0);
  EXPECT_STREQ(back.UserName, "ntuser");
}

TEST(QssConverters, ShortInputIsNotConverted) {
  std::vector<u8> wire(kWinNTParamWire, 0xAB);
  QSS_LOGIN_SEC sec;
  QSS_LIST_HST h;
  QSS_ADDRESS addr;
  QSS_LOGIN_PARAM param;
  QSS_WINNTCHECK_PARAM nt;
  QSS_MORE_DATA more;
  QSS_LOGIN_INIT init;
  EXPECT_EQ(QSS_LOGIN_SEC_GET(&sec, wire.data(), kLoginSecWire - 1), 0u);
  EXPECT_EQ(sec.Allowed1, 0u);
  EXPECT_EQ(QSS_LIST_HST_GET(&h, wire.data(), kListHstWire - 1), 0u);
  EXPECT_EQ(QSS_ADDRESS_GET(&addr, wire.data(), kAddressWire - 1), 0u);
  EXPECT_EQ(QSS_LOGIN_PARAM_GET(&param, wire.data(), kLoginParamWire - 1), 0u);
  EXPECT_EQ(QSS_WINNTCHECK_PARAM_GET(&nt, wire.data(), kWinNTParamWire - 1), 0u);
  EXPECT_EQ(nt.InLength, 0u);
  EXPECT_EQ(QSS_MORE_DATA_GET(&more, wire.data(), kMoreDataWire - 1), 0u);
  EXPECT_EQ(QSS_LOGIN_INIT_GET(&init, wire.data(), kLoginInitWire - 1), 0u);
  u8 data[4];
  u16 n = 99;
  Put16(wire.data() + 50, 300);  // claims more data than arrived
  EXPECT_EQ(QSS_LOGIN_CHECK_GET(&sec, data, sizeof data, &n, wire.data(), 60), 0u);
  EXPECT_EQ(n, 0);
  // Whole records convert, and host names are terminated in their field.
  EXPECT_EQ(QSS_LIST_HST_GET(&h, wire.data(), kListHstWire), kListHstWire);
  EXPECT_EQ(std::strlen(h.Name), 31u);
  QSS_LIST_HST e{};
  EXPECT_EQ(QSS_HOST_ENTRY_GET(&e, wire.data(), kHostEntryWire), kHostEntryWire);
  EXPECT_EQ(std::strlen(e.Name), 31u);
  EXPECT_EQ(QSS_HOST_ENTRY_GET(&e, wire.data(), kHostEntryWire - 1), 0u);
}

TEST(QssConverters, AddressAndSecurityRecordsKeepTheirWireOffsets) {
  QSS_ADDRESS a{};
  a.Kind = 2;
  a.Flags = 0x11223344;
  QssCopyText(a.Name, "name", 32);
  QssCopyText(a.Text1, "first text", 32);
  QssCopyText(a.Text2, "second text", 32);
  u8 wire[kAddressWire] = {};
  ASSERT_EQ(QSS_ADDRESS_PUT(wire, a), kAddressWire);
  EXPECT_EQ(Get32(wire + 6), 0x11223344u);
  EXPECT_STREQ(reinterpret_cast<char*>(wire + 58), "first text");
  EXPECT_STREQ(reinterpret_cast<char*>(wire + 90), "second text");
  QSS_ADDRESS back;
  ASSERT_EQ(QSS_ADDRESS_GET(&back, wire, sizeof wire), kAddressWire);
  EXPECT_STREQ(back.Text2, "second text");

  QSS_LOGIN_SEC s{};
  s.Allowed1 = 1;
  s.ChallengeId = 0xAABBCCDD;
  s.TwoFactorStatus = 50;
  s.Reserved5 = 9;
  u8 put[64] = {};
  ASSERT_EQ(QSS_LOGIN_SEC_PUT(put, s), 45u);
  EXPECT_EQ(Get32(put + 39), 0xAABBCCDDu);
  EXPECT_EQ(put[43], 50);
  EXPECT_EQ(put[44], 9);
  const u8 data[3] = {7, 8, 9};
  u8 check[64] = {};
  ASSERT_EQ(QSS_LOGIN_CHECK_PUT(check, s, data, 3), 50u);
  EXPECT_EQ(check[45], 3);
  EXPECT_EQ(check[47], 7);

  u8 hdr[kHdr] = {};
  Put16(hdr + kHdrCommand, kWireLogin);
  std::vector<u8> resp(2000);
  EXPECT_EQ(QSS_RPC_PUT_RESPONSE(resp.data(), kWireLogin, hdr, nullptr, nullptr, &s, nullptr, 0),
            87u);
  QSS_LIST_HST hosts[12] = {};
  QssCopyText(hosts[0].Name, "first", 32);
  const u8 cipher[4] = {1, 2, 3, 4};
  EXPECT_EQ(
      QSS_RPC_PUT_RESPONSE(resp.data(), kWireValidate, hdr, nullptr, hosts, nullptr, cipher, 4),
      1036u);
  EXPECT_STREQ(reinterpret_cast<char*>(&resp[42 + 4]), "first");
  EXPECT_EQ(Get16(&resp[522]), 4);
  EXPECT_EQ(QSS_RPC_PUT_RESPONSE(resp.data(), 0x10, hdr, nullptr, hosts, nullptr, nullptr, 0),
            522u);
  EXPECT_EQ(QSS_RPC_PUT_RESPONSE(resp.data(), 0x77, hdr, nullptr, nullptr, nullptr, nullptr, 0),
            0u);
}

TEST(QssConverters, TwoFactorMethodFollowsTheOptionOrder) {
  struct Case {
    u32 kind;
    u8 method;
  } cases[] = {{0x210, 0},   {0x10000, 1},  {0x20000, 3}, {0x40000, 2},
               {0x80000, 4}, {0x100000, 5}, {0x30000, 1}, {0x1C0000, 2}};
  for (const Case& c : cases) EXPECT_EQ(QssTwoFactorMethod(c.kind), c.method) << c.kind;
}

TEST(QssScrambler, RoundTripsEveryLengthUpTo255) {
  for (int n = 0; n <= 255; ++n) {
    SCOPED_TRACE(n);
    std::vector<u8> in(n);
    for (int i = 0; i < n; ++i) in[i] = static_cast<u8>(i * 37 + n);
    u8 scrambled[600], plain[300];
    u16 sl = 0, pl = 0;
    ASSERT_EQ(KyScramble(scrambled, &sl, sizeof scrambled, in.data(), static_cast<u16>(n)), 1);
    if (n >= 8) {
      EXPECT_EQ(std::search(scrambled, scrambled + sl, in.begin(), in.begin() + 8), scrambled + sl);
    }
    ASSERT_EQ(KyDescramble(plain, &pl, sizeof plain, scrambled, sl), 1);
    ASSERT_EQ(pl, n);
    EXPECT_EQ(std::vector<u8>(plain, plain + pl), in);
  }
  // Too small an output fails.
  u8 out[4];
  u16 len = 7;
  const u8 text[40] = {1, 2, 3};
  EXPECT_EQ(KyScramble(out, &len, sizeof out, text, sizeof text), 0);
  EXPECT_EQ(len, 0);
}

using Util = CPortsAccessUtility;

std::vector<u8> Blob(std::initializer_list<u32> lengths, const std::string& texts) {
  std::vector<u8> b;
  std::size_t pos = 0;
  for (u32 l : lengths) {
    u8 four[4];
    Put32(four, l);
    b.insert(b.end(), four, four + 4);
    std::size_t take = std::min<std::size_t>(l, texts.size() - pos);
    b.insert(b.end(), texts.begin() + long(pos), texts.begin() + long(pos + take));
    pos += take;
  }
  return b;
}

TEST(QssPortsWhitelist, DecoderResultsAndTexts) {
  struct Case {
    const char* what;
    std::vector<u8> blob;
    bool extra;
    u16 result;
    std::string ports, whitelist, extraText;
    u8 flag;
  };
  std::vector<u8> withExtra = Blob({4, 3}, "8080a,b");
  withExtra.push_back(1);
  u8 l3[4];
  Put32(l3, 2);
  withExtra.insert(withExtra.end(), l3, l3 + 4);
  withExtra.push_back('x');
  withExtra.push_back('y');
  std::vector<u8> badExtra = withExtra;
  badExtra.pop_back();
  const Case cases[] = {
      {"two zero lengths", Blob({0, 0}, ""), false, 0, "", "", "-", 9},
      {"two zero lengths, extra wanted", Blob({0, 0}, ""), true, 0, "", "", "-", 9},
      {"L1 past the blob", Blob({5}, "abcd"), false, 2, "-", "-", "-", 9},
      {"L2 past the blob", Blob({2, 9}, "22abc"), false, 2, "22", "-", "-", 9},
      {"ports and whitelist", Blob({4, 3}, "8080a,b"), false, 0, "8080", "a,b", "-", 9},
      {"extra entry", withExtra, true, 0, "8080", "a,b", "xy", 1},
      {"extra entry not wanted", withExtra, false, 0, "8080", "a,b", "-", 9},
      {"extra length past the blob", badExtra, true, 2, "8080", "a,b", "-", 1},
      {"extra entry cut short", std::vector<u8>(Blob({0, 0}, "").size() + 2, 0), true, 2, "", "",
       "-", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string p = "-", w = "-", e = "-";
    u8 flag = 9;
    EXPECT_EQ(Util::klDecodePortsAndWhitelist(c.blob.data(), u32(c.blob.size()), &p, &w, c.extra,
                                              &flag, &e),
              c.result);
    EXPECT_EQ(p, c.ports);
    EXPECT_EQ(w, c.whitelist);
    EXPECT_EQ(e, c.extraText);
    EXPECT_EQ(flag, c.flag);
  }
  std::string p = "-", w = "-", e = "-";
  EXPECT_EQ(Util::klDecodePortsAndWhitelist(nullptr, 4, &p, &w, true, nullptr, &e), 1);
  const u8 one = 0;
  EXPECT_EQ(Util::klDecodePortsAndWhitelist(&one, 0, &p, &w, true, nullptr, &e), 12);
  EXPECT_EQ(p + w + e, "");
  std::vector<u8> zeroed = Blob({4, 0}, std::string("ab\0d", 4));
  EXPECT_EQ(Util::klDecodePorts(zeroed.data(), u32(zeroed.size()), &p, &w), 0);
  EXPECT_EQ(p, "ab");
}

}  // namespace
