// The packet trace decoders: the lines each packet kind writes to the trace log.
#include <cstring>
#include <vector>

#include "core_test_env.hpp"

namespace core_trace_test {

using Bytes = std::vector<u8>;

void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

Bytes Pkt(u8 type, u8 b7, u16 dlen, u16 b56 = 0) {
  u32 hdr = (type & KxPacTyLongHdr) ? 26 : 12;
  Bytes p(hdr + dlen, 0);
  p[0] = KX_PAC_MAGIC;
  p[1] = p[2] = type;
  Put16(&p[3], dlen);
  Put16(&p[5], b56);
  p[7] = b7;
  p[10] = 0x05;
  p[11] = 0x07;
  if (hdr == 26) {
    for (int i = 12; i < 18; ++i) p[i] = static_cast<u8>(i);
    for (int i = 18; i < 26; ++i) p[i] = static_cast<u8>(0xA0 + i - 18);
    for (int i = 0; i < dlen; ++i) p[26 + i] = static_cast<u8>(i);
  }
  return p;
}

class TraceDecoderTest : public CoreTest {
 protected:
  void TearDown() override {
    KtlDefaultStack()->displaySendBytes = 0;
    KtlDefaultStack()->displayReceiveBytes = 0;
    CoreTest::TearDown();
  }
  // The trace written by f alone.
  template <typename F>
  std::string Lines(F f) {
    size_t before = Trace().size();
    f();
    return Trace().substr(before);
  }
};

TEST_F(TraceDecoderTest, SendLines) {
  struct Case {
    const char* what;
    Bytes packet;
    const char* want;
  } cases[] = {
      {"short session data, last", Pkt(KxPacTySession | KxPacTyLast, 3, 100),
       "\r\n>S 0507 DaL03 L=0100 Ofs=0000"},
      {"session positive ack", Pkt(KxPacTySession | KxPacTyAck | KxPacTyLast, 3, 0, 200),
       "\r\n>S 0507 Ac 03 L=0000 Ofs=0200"},
      {"multi-session retransmission of a middle packet",
       Pkt(KxPacTyLongHdr | KxPacTyAMultiSess | KxPacTyRetrans, K2BcCmdMultiData, 30, 5),
       "\r\n>S 0507 0C0D 0E0F 1011 RemDa  FD L=0030 Seq=0005(0)"},
      {"multi-session first and last",
       Pkt(KxPacTyAMultiSess | KxPacTyMultiFirst | KxPacTyLast, 1, 0, 9),
       "\r\n>S 0507   mDfL 01 L=0000 Seq=0009"},
      {"multi-session ack", Pkt(KxPacTyAMultiSess | KxPacTyAck, K2BcCmdMultiAck, 0, 2),
       "\r\n>S 0507   mAck FA L=0000 Seq=0002"},
      {"session config",
       [] {
         Bytes p = Pkt(KxPacTyLongHdr | KxPacTyLast, 0xF6, 86, 1);
         Put16(&p[26], 4096);
         return p;
       }(),
       "Session Config(1) MaxPacSize=4096 L0056"},
      {"find name",
       [] {
         Bytes p = Pkt(KxPacTyLongHdr | KxPacTyLast, 0xF7, 20);
         p[26] = 0xFF;
         p[27] = 1;
         Put16(&p[28], 0);
         Put16(&p[30], 0x005);
         return p;
       }(),
       "RPC CALL   ID=FF:01->KTL2:FindName Type=0x0005 Len=0000 Gw Search Help L0014"},
      {"level-3 sub-net procedure",
       [] {
         Bytes p = Pkt(KxPacTyLongHdr | KxPacTyLast, 0xF7, 6);
         p[26] = 0x32;
         p[27] = 6;
         return p;
       }(),
       "RPC CALL   ID=32:06->KTL3:Announce Class L0006"},
      {"unknown command", Pkt(KxPacTyLongHdr | KxPacTyLast, 0x42, 0), "*UNKNOWN          L0000"},
      {"hang up", Pkt(KxPacTyLongHdr | KxPacTyLast, 0xF5, 0), "HangUp          L0000"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = Lines([&] { DbugSRtraceSnd(c.packet.data()); });
    EXPECT_NE(got.find(c.want), std::string::npos) << got;
    EXPECT_EQ(got.find("data="), std::string::npos) << "no data line while displaysendbytes is 0";
  }
}

TEST_F(TraceDecoderTest, DataLinesAreLimited) {
  KtlDefaultStack()->displaySendBytes = 16;
  Bytes p = Pkt(KxPacTyLongHdr | KxPacTyLast, 0xFE, 100);
  std::string got = Lines([&] { DbugSRtraceSnd(p.data()); });
  EXPECT_NE(got.find("\r\n>S data=0001 0203 0405 0607 0809 0A0B 0C0D 0E0F "), std::string::npos)
      << got;
  EXPECT_EQ(got.find("1011", got.find("data=")), std::string::npos) << got;
  // At most the data length.
  Bytes small = Pkt(KxPacTyLongHdr | KxPacTyLast, 0xFE, 3);
  got = Lines([&] { DbugSRtraceSnd(small.data()); });
  EXPECT_NE(got.find(">S data=0001 02"), std::string::npos) << got;
}

TEST_F(TraceDecoderTest, ReceiveLineNamesTheSource) {
  KtlDefaultStack()->displayReceiveBytes = 2;
  Bytes p = Pkt(KxPacTyLongHdr | KxPacTyLast, 0xF3, 4);
  std::string got = Lines([&] { DbugSRtraceRcv(p.data()); });
  EXPECT_NE(got.find("\r\n<R 0507 0C0D 0E0F 1011 Call            L0004 From:A0A1 A2A3 A4A5 A6A7 "),
            std::string::npos)
      << got;
  EXPECT_NE(got.find("\r\n<R data=0001 "), std::string::npos) << got;
}

TEST_F(TraceDecoderTest, FindNameFlagsInOrder) {
  std::string got = Lines([] { DebugFindNameType(0x7FF); });
  EXPECT_EQ(
      got,
      " Gw Host/Guest Search Help Call Help Cancel Help Return packet as is Disable  Enable  Mac "
      "addr GW Dev Group Return All Names");
  EXPECT_EQ(Lines([] { DebugFindNameType(0); }), "");
  Bytes plain = Pkt(KxPacTyLongHdr, 0xF3, 0);
  EXPECT_EQ(DebugSRSessBc(plain.data()), 0);
}

}  // namespace core_trace_test
