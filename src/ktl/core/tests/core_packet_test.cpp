// Addresses, names, the packet checksum and the packet converter.
#include <cstring>
#include <vector>

#include "core_test_env.hpp"
#include "ktl/core/ktl_packet.hpp"

namespace core_packet_test {

using Bytes = std::vector<u8>;

u16 Get16(const u8* p) {
  return static_cast<u16>(p[0] | (p[1] << 8));
}
void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

// A packet in memory form: header (long or short) and data length.
Bytes Packet(u8 type, u8 cmd, u16 dlen, u16 room = 0) {
  u32 hdr = (type & KxPacTyLongHdr) ? 26 : 12;
  Bytes p(hdr + (room ? room : dlen), 0);
  p[0] = KX_PAC_MAGIC;
  p[1] = type;
  p[2] = type;
  Put16(&p[3], dlen);
  p[7] = cmd;
  return p;
}

// Wire form with a valid checksum.
Bytes Wire(Bytes p) {
  K1CRC(p.data(), static_cast<u16>(p.size()));
  return p;
}

class PacketTest : public CoreTest {};

// ---------------------------------------------------------------------------
// Checksum

TEST_F(PacketTest, ChecksumIsARotatingSumOverTheLineBytes) {
  struct Case {
    Bytes bytes;
    u16 want;
  } cases[] = {
      // 0x00D6 rotated six times (one per word, the field itself counts as 0).
      {{0xD6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x3580},
      // An odd last byte is added to the low byte only, without carry.
      {{0xD6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}, 0x357F},
      // The top bit comes round to bit 0.
      {{0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0x0020},
      // Sums wrap at 16 bits; the stored checksum does not take part.
      {{0xFF, 0xFF, 0x02, 0x00, 0, 0, 0, 0, 0xAB, 0xCD}, 0x0010},
  };
  for (auto& c : cases) {
    Bytes b = c.bytes;
    EXPECT_EQ(K1CRC(b.data(), static_cast<u16>(b.size())), c.want);
    EXPECT_EQ(Get16(&b[8]), c.want) << "stored little-endian in bytes 8-9";
  }
}

TEST_F(PacketTest, TotalLengths) {
  Bytes s = Packet(KxPacTySession, 0, 100);
  Bytes l = Packet(KxPacTyLongHdr, 0xF3, 86);
  EXPECT_EQ(K1CalcTotLen(s.data()), 112u);
  EXPECT_EQ(K1CalcTotLen(l.data()), 112u);
  EXPECT_EQ(K1CalcTotRawLen(l.data()), 112u);
  EXPECT_EQ(K3HlpLenKtlPacket(s.data()), 126u);
  EXPECT_EQ(K3HlpLenKtlPacket(nullptr), 0u);
}

// ---------------------------------------------------------------------------
// Converter

Bytes CallRecord(u8 cmd) {
  Bytes p = Packet(KxPacTyLongHdr | KxPacTyLast, cmd, KTL_CALL_DATA_LEN);
  Put16(&p[KCR_PACSIZE], 0xFFFF);
  p[KCR_SPDUP] = 1;
  std::memset(&p[KCR_CALLER], 'A', 32);
  std::memset(&p[KCR_CALLED], 'B', 32);
  p[KCR_MULTI] = 1;
  p[KCR_TYPE] = 0x42;
  Put16(&p[KCR_MAXRECV], 0x1234);
  for (int i = 0; i < 8; ++i) p[KCR_PEER + i] = static_cast<u8>(0x60 + i);
  Put16(&p[KCR_NEXTPKT], 0xBEEF);
  return p;
}

TEST_F(PacketTest, CallRecordsMoveBetweenPaddedMemoryAndPackedWire) {
  for (u8 cmd : {u8{0xF0}, u8{0xF3}, u8{0xF6}}) {
    SCOPED_TRACE(cmd);
    Bytes mem = CallRecord(cmd);
    Bytes wire = mem;
    ASSERT_EQ(K3HlpConvertKTLPacket(nullptr, wire.data(), 0, static_cast<u32>(wire.size())), 112u);
    EXPECT_EQ(Get16(&wire[3]), 86);
    EXPECT_EQ(wire[94], 1);
    EXPECT_EQ(wire[95], 0x42);
    EXPECT_EQ(Get16(&wire[96]), 0x1234);
    EXPECT_EQ(wire[98], 0x60);
    EXPECT_EQ(wire[105], 0x67);
    EXPECT_EQ(Get16(&wire[106]), 0xBEEF);
    Bytes check = wire;
    u16 crc = Get16(&wire[8]);
    EXPECT_EQ(K1CRC(check.data(), 112), crc) << "the sent packet carries its checksum";

    Bytes back = wire;
    ASSERT_EQ(K3HlpConvertKTLPacket(nullptr, back.data(), 1, static_cast<u32>(back.size())), 112u);
    EXPECT_TRUE(std::equal(mem.begin() + 10, mem.end(), back.begin() + 10));
  }
}

TEST_F(PacketTest, ReceiveValidation) {
  K0Cb net{};
  net.MaxPacketLen = 65520;
  Bytes good = Wire(Packet(KxPacTySession | KxPacTyLast, 1, 20));
  {
    Bytes p = good;
    EXPECT_EQ(K3HlpConvertKTLPacket(&net, p.data(), 1, static_cast<u32>(p.size())), 32u);
  }
  struct Case {
    const char* what;
    std::function<void(Bytes&)> spoil;
  } cases[] = {
      {"magic", [](Bytes& p) { p[0] = 0xD5; }},
      {"duplo differs, checksum right",
       [](Bytes& p) {
         p[2] = 0x11;
         K1CRC(p.data(), 32);
       }},
      {"checksum", [](Bytes& p) { p[20] ^= 1; }},
      {"header claims more than was read",
       [](Bytes& p) {
         Put16(&p[3], 21);
         K1CRC(p.data(), 32);
       }},
  };
  u32 errors = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes p = good;
    c.spoil(p);
    EXPECT_EQ(K3HlpConvertKTLPacket(&net, p.data(), 1, static_cast<u32>(p.size())), KTL_PACKET_BAD);
    EXPECT_EQ(net.K0CbCrcErrors, ++errors);
  }
  // Larger than the receiving net's maximum packet size.
  net.MaxPacketLen = 31;
  Bytes p = good;
  EXPECT_EQ(K3HlpConvertKTLPacket(&net, p.data(), 1, 32), KTL_PACKET_BAD);
}

TEST_F(PacketTest, ControlDataAndNoMoreSessionSkipTheChecksum) {
  for (u8 cmd : {K2BcCmdControlData, K2BcCmdNoMoreSession}) {
    Bytes p = Packet(KxPacTyLongHdr | KxPacTyLast, cmd, 4);
    Put16(&p[5], cmd);
    p[26] = 9;
    Put16(&p[8], 0x1111);  // wrong on purpose
    EXPECT_EQ(K3HlpConvertKTLPacket(nullptr, p.data(), 1, static_cast<u32>(p.size())), 30u);
    EXPECT_EQ(p[26], 9);
    Bytes q = Packet(KxPacTyLongHdr | KxPacTyLast, cmd, 4);  // sub-code not set
    Put16(&q[8], 0x1111);
    EXPECT_EQ(K3HlpConvertKTLPacket(nullptr, q.data(), 1, static_cast<u32>(q.size())),
              KTL_PACKET_BAD);
  }
}

TEST_F(PacketTest, ShortDataLengthLimit) {
  Bytes ok = Wire(Packet(KxPacTySession, 0, 41100));
  EXPECT_EQ(K3HlpConvertKTLPacket(nullptr, ok.data(), 1, static_cast<u32>(ok.size())), 41112u);
  K0Cb net{};
  net.MaxPacketLen = 65520;
  Bytes bad = Wire(Packet(KxPacTySession, 0, 41101));
  EXPECT_EQ(K3HlpConvertKTLPacket(&net, bad.data(), 1, static_cast<u32>(bad.size())),
            KTL_PACKET_BAD);
  EXPECT_EQ(net.K0CbCrcErrors, 1u);
}

TEST_F(PacketTest, MultiSessionPacketsCrossWhole) {
  Bytes p = Packet(KxPacTyLongHdr | KxPacTyAMultiSess | KxPacTyMultiFirst, K2BcCmdMultiData, 300);
  for (int i = 0; i < 300; ++i) p[26 + i] = static_cast<u8>(i);
  Bytes mem = p;
  ASSERT_EQ(K3HlpConvertKTLPacket(nullptr, p.data(), 0, static_cast<u32>(p.size())), 326u);
  ASSERT_EQ(K3HlpConvertKTLPacket(nullptr, p.data(), 1, static_cast<u32>(p.size())), 326u);
  EXPECT_EQ(Get16(&p[3]), 300);
  EXPECT_TRUE(std::equal(mem.begin() + 26, mem.end(), p.begin() + 26));
}

TEST_F(PacketTest, RpcBodies) {
  struct Case {
    u8 id, sub;
    u16 dlen;
    u32 wantRecvLen;  // data length after receiving, or ~0 for dropped
  } cases[] = {
      {0x50, 0, 40, 40},   // user procedure: header and body
      {0xFF, 1, 40, 40},   // find name: header and body
      {0xFF, 5, 40, 6},    // other level-2 procedures: the RPC header alone
      {0x32, 4, 40, 6},    // level-3 procedures other than 1: the RPC header alone
      {0x32, 1, 20, 0},    // log record: handed on with data length 0, bytes in place
      {0xFF, 3, 40, ~0u},  // name-server records need the name-server converter
      {0x50, 0, 4, ~0u},   // shorter than the RPC header
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.id) << "/" << int(c.sub));
    Bytes p = Packet(KxPacTyLongHdr | KxPacTyLast, K2BcCmdRpcRequest, c.dlen);
    p[26] = c.id;
    p[27] = c.sub;
    for (u16 i = 6; i < c.dlen; ++i) p[26 + i] = static_cast<u8>(i);
    if (c.id == 0x32 && c.sub == 1) Put16(&p[31], 13);  // count of the log bytes
    Bytes w = Wire(p);
    u32 total = K3HlpConvertKTLPacket(nullptr, w.data(), 1, static_cast<u32>(w.size()));
    if (c.wantRecvLen == ~0u) {
      EXPECT_EQ(total, KTL_PACKET_BAD);
      continue;
    }
    EXPECT_EQ(Get16(&w[3]), c.wantRecvLen);
    EXPECT_EQ(w[26], c.id);
    EXPECT_EQ(w[27], c.sub);
    if (c.id == 0x32 && c.sub == 1) {
      EXPECT_EQ(w[40], 14);  // still in place
    }
  }
}

TEST_F(PacketTest, ControlPacketsNeedTheirRecords) {
  // A call record on a short header, or shorter than its fields, is dropped.
  Bytes s = Wire(Packet(KxPacTyLast, K2BcCmdCall, 86));
  EXPECT_EQ(K3HlpConvertKTLPacket(nullptr, s.data(), 1, static_cast<u32>(s.size())),
            KTL_PACKET_BAD);
  Bytes l = Wire(Packet(KxPacTyLongHdr | KxPacTyLast, K2BcCmdCall, 40));
  EXPECT_EQ(K3HlpConvertKTLPacket(nullptr, l.data(), 1, static_cast<u32>(l.size())),
            KTL_PACKET_BAD);
  // Commands below 0xF0 carry nothing.
  Bytes u = Wire(Packet(KxPacTyLongHdr | KxPacTyLast, 0x42, 10));
  EXPECT_EQ(K3HlpConvertKTLPacket(nullptr, u.data(), 1, static_cast<u32>(u.size())), 26u);
  EXPECT_EQ(Get16(&u[3]), 0);
}

// ---------------------------------------------------------------------------
// Addresses and names

TEST_F(PacketTest, AddressTextForms) {
  KtlAddr a{};
  a.KtlPort = 0x77;
  ASSERT_NE(StringToKtlAddr(&a, "0ktl0A00112233aaBB"), nullptr);
  EXPECT_EQ(a.KtlNet, 0x0A);
  EXPECT_EQ(a.KtlPort, 0x77) << "the port byte is left alone";
  const u8 st[6] = {0x00, 0x11, 0x22, 0x33, 0xAA, 0xBB};
  EXPECT_EQ(std::memcmp(a.KtlStation, st, 6), 0);
  char text[19];
  KtlAddrToString(text, &a);
  EXPECT_STREQ(text, "0ktl0A00112233AABB");
  for (const char* bad :
       {"0ktl0A00112233AAB", "0ktl0A00112233AABB0", "0ktX0A00112233AABB", "0ktl0A0011223GAABB", ""})
    EXPECT_EQ(StringToKtlAddr(&a, bad), nullptr) << bad;
  u8 bytes[3];
  EXPECT_NE(KtlMakeByteAdr("A1b2C3", bytes, 6), nullptr);
  EXPECT_EQ(bytes[0], 0xA1);
  EXPECT_EQ(bytes[2], 0xC3);
  EXPECT_EQ(KtlMakeByteAdr("A1x2", bytes, 4), nullptr);
}

std::string NameText(const u8* name) {
  char text[33];
  K3HlpKtlNameToAscii(name, text);
  return text;
}

TEST_F(PacketTest, NameConversions) {
  struct Case {
    const char* text;
    u8 form;
    const char* back;
  } cases[] = {
      {"10.1.2.3", KTL_NAME_IPV4, "10.1.2.3"},
      {"10.1.2", '1', "10.1.2"},
      {"0x0011AABBccdd", KTL_NAME_STATION, "0x0011AABBCCDD"},
      {"host.example.com", 'h', "host.example.com"},
      {"300.1.2.3", KTL_NAME_IPV4, "44.1.2.3"},  // each number modulo 256
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    u8 name[32] = {};
    std::strncpy(reinterpret_cast<char*>(name), c.text, 32);
    KtlConvertToKTLName(name);
    EXPECT_EQ(name[0], c.form);
    EXPECT_EQ(NameText(name), c.back);
  }
  u8 ip[32] = "10.1.2.3";
  KtlConvertToKTLName(ip);
  EXPECT_EQ(ip[1], 3);
  EXPECT_EQ(ip[4], 10);
  // A full 32-character text without terminator is read no further.
  u8 full[33];
  std::memset(full, 'x', 33);
  KtlConvertToKTLName(full);
  EXPECT_EQ(full[31], 'x');
  EXPECT_EQ(full[32], 'x');
  // Typed names show bytes 1-31; an all-space name is empty.
  u8 typed[32];
  std::memset(typed, ' ', 32);
  typed[0] = KTL_NAME_TYPED18;
  std::memcpy(typed + 1, "SVC", 3);
  EXPECT_EQ(NameText(typed), "SVC");
  u8 blank[32];
  std::memset(blank, ' ', 32);
  EXPECT_EQ(NameText(blank), "");
}

TEST_F(PacketTest, NameComparison) {
  u8 a[32], b[32];
  std::memset(a, ' ', 32);
  std::memset(b, ' ', 32);
  std::memcpy(a, "Ab\x86", 3);
  std::memcpy(b, "aB\x8F", 3);
  EXPECT_TRUE(K3HlpKtlNamesEqual(a, b, 32)) << "case and code page 850 letters";
  b[5] = 'z';
  EXPECT_FALSE(K3HlpKtlNamesEqual(a, b, 32));
  u8 ip1[32] = {KTL_NAME_IPV4, 1, 2, 3, 4}, ip2[32] = {KTL_NAME_IPV4, 1, 2, 3, 5};
  EXPECT_FALSE(K3HlpKtlNamesEqual(ip1, ip2, 32));
  u8 st1[32] = {KTL_NAME_STATION, 'a'}, st2[32] = {KTL_NAME_STATION, 'A'};
  EXPECT_FALSE(K3HlpKtlNamesEqual(st1, st2, 32)) << "forms 1-3 compare exactly";
  EXPECT_TRUE(K3HlpKtlNamesEqual(a, b, 0));
}

TEST_F(PacketTest, ScramblerRoundTripAndComparison) {
  u8 name[32];
  std::memset(name, ' ', 32);
  std::memcpy(name, "ABC", 3);
  u8 enc[32];
  std::memcpy(enc, name, 32);
  KtlEncrBuff(enc, 32);
  EXPECT_TRUE(KtlIsBufferEnc(enc));
  EXPECT_NE(std::memcmp(enc + 1, name, 31), 0);
  EXPECT_TRUE(K3HlpKtlNamesEqual(name, enc, 32)) << "a scrambled other is unscrambled first";
  u8 other[32];
  std::memcpy(other, name, 32);
  other[1] = 'X';
  EXPECT_FALSE(K3HlpKtlNamesEqual(other, enc, 32));
  EXPECT_TRUE(K3HlpKtlNamesEqual(other, enc, 1));
  KtlDecrBuff(enc, 32);
  EXPECT_EQ(std::memcmp(enc, name, 32), 0);
}

TEST_F(PacketTest, NameFieldsAreFilledWithBounds) {
  DCB dcb{};
  std::string host(64, 'h');
  KtlFillName(dcb.DCbLocalName.KtlNameBytes, host.c_str(), 0);
  EXPECT_EQ(dcb.DCbRemoteName.KtlNameBytes[0], 0) << "nothing written past the field";
  KtlFillName(dcb.DCbLocalName.KtlNameBytes, host.c_str(), 0x20);
  EXPECT_EQ(dcb.DCbLocalName.KtlNameBytes[0], 0x20);
  EXPECT_EQ(dcb.DCbLocalName.KtlNameBytes[31], 'h');
  EXPECT_EQ(dcb.DCbRemoteName.KtlNameBytes[0], 0);
}

}  // namespace core_packet_test
