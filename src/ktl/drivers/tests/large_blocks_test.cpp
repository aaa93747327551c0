// Level-3 streams between two stacks over a loopback TCP line, with and
// without large packets: a stream uses large lower blocks only when its own
// stack takes large packets and the session's peer said it takes them too,
// and many megabytes arrive intact either way.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl3.hpp"
#include "ktl/core/ktl3_bind.hpp"
#include "ktl/drivers/tests/drv_harness.hpp"
#include "ktl/drivers/tests/l2_node.hpp"

using namespace drvtest;

namespace {

constexpr int kLongWaitMs = 120000;

void* StreamAlloc(L2Node& n, void* below, u8 send) {
  KtlStackScope scope(n.stack);
  DCB d{};
  d.DCbCmd = DCB_CMD_STREAM_ALLOC;
  d.DCbPort = below;
  DcbSetU8(&d, K3DCB_POS_TYPE, K3STREAM_COMPRESS);
  DcbSetU8(&d, K3DCB_POS_PARM, K3CMP_NONE);
  DcbSetU8(&d, K3DCB_POS_DIRECTION, send);
  return Ktl3Submit(&d) == 0 ? d.DCbPort : nullptr;
}

// Submits one block on a stream and waits for its post; its return code
// (0xFE when it was not posted in time).
u8 StreamBlock(L2Node& n, void* stream, u8 cmd, u8* buffer, u16 length, u16* done = nullptr) {
  L2Block b;
  b.dcb.DCbCmd = cmd;
  b.dcb.DCbPort = stream;
  b.dcb.DCbBuffer = buffer;
  b.dcb.DCbBufLen = length;
  b.dcb.DCbPostRoutine = L2BlockPost;
  if (cmd == DCB_CMD_RECEIVE) DcbSetU8(&b.dcb, K3DCB_POS_TYPE, 1);  // complete with what came
  {
    KtlStackScope scope(n.stack);
    Ktl3Submit(&b.dcb);
  }
  if (!WaitFor([&] { return b.posts.load() > 0; }, kLongWaitMs)) return 0xFE;
  if (done != nullptr) *done = b.dcb.DCbBufLen;
  return b.dcb.DCbRetCode;
}

struct Case {
  const char* name;
  bool callerLarge, listenerLarge;
  u16 lowerSize;  // of both streams
};

class LargeBlocks : public ::testing::TestWithParam<Case> {};

TEST_P(LargeBlocks, StreamOfManyMegabytesArrivesIntact) {
  const Case& c = GetParam();
  TestRoot root;
  KtlRegisterStandardDrivers();
  // Each stack reads the setting when it opens.
  auto ini = [&](bool large) { root.SetIni(large ? "[KTL]\nLargePackets=TRUE\n" : ""); };
  ini(c.callerLarge);
  L2Node a("ALPHA", {KTL_PROT_TCP}, Ktl3CoreOps(), 8);
  ini(c.listenerLarge);
  L2Node b("BRAVO", {KTL_PROT_TCP}, Ktl3CoreOps(), 8);
  ASSERT_EQ(a.opened, 0);
  ASSERT_EQ(b.opened, 0);

  const u16 port = FreePort();
  auto server = std::make_unique<Net>(b.stack, KTL_PROT_TCP);
  auto client = std::make_unique<Net>(a.stack, KTL_PROT_TCP);
  SetText(server->Part()->tcp.localText, "127.0.0.1");
  server->Part()->tcp.recvPort = port;
  server->Part()->tcp.maxInCount = 1;
  server->Listen();
  ASSERT_TRUE(server->WaitStatus(4));
  ASSERT_TRUE(WaitFor([&] { return Listening(port); }));
  SetText(client->Part()->tcp.localText, "127.0.0.1");
  SetText(client->Part()->tcp.remoteText, ("127.0.0.1:" + std::to_string(port)).c_str());
  client->Part()->tcp.sendPort = port;
  client->Part()->tcp.maxInCount = 1;
  client->Call();
  ASSERT_TRUE(client->WaitStatus(K0ST_SESSION));
  ASSERT_TRUE(server->WaitStatus(K0ST_SESSION));

  L2Block listen, call;
  listen.dcb.DCbCmd = DCB_CMD_LISTEN;
  b.Submit(&listen);
  call.dcb.DCbCmd = DCB_CMD_CALL;
  call.dcb.DCbLocalName = Name("ALPHA");
  call.dcb.DCbRemoteName = Name("BRAVO");
  call.dcb.DCbBufLen = 1;
  a.Submit(&call);
  ASSERT_TRUE(WaitFor([&] { return call.posts && listen.posts; }, kLongWaitMs));
  ASSERT_EQ(call.dcb.DCbRetCode, 0);
  ASSERT_EQ(listen.dcb.DCbRetCode, 0);
  // Each side learnt from the other's session configuration whether it
  // takes large packets.
  EXPECT_EQ((static_cast<KyCb*>(call.dcb.DCbPort)->KyOptBits & 0x04) != 0, c.listenerLarge);
  EXPECT_EQ((static_cast<KyCb*>(listen.dcb.DCbPort)->KyOptBits & 0x04) != 0, c.callerLarge);

  void* tx = StreamAlloc(a, call.dcb.DCbPort, 1);
  void* rx = StreamAlloc(b, listen.dcb.DCbPort, 0);
  ASSERT_NE(tx, nullptr);
  ASSERT_NE(rx, nullptr);
  EXPECT_EQ(static_cast<K3StreamEntry*>(tx)->lowerSize, c.lowerSize);
  EXPECT_EQ(static_cast<K3StreamEntry*>(rx)->lowerSize, c.lowerSize);

  // 6 MB and some, in sends of uneven sizes; every byte tells its offset.
  std::vector<u8> data(6 * 1024 * 1024 + 4321);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>((i * 2654435761u) >> 13);
  std::thread sender([&] {
    size_t pos = 0;
    for (int k = 0; pos < data.size(); ++k) {
      const size_t n = std::min<size_t>(data.size() - pos, 20000 + (k * 7919) % 40000);
      const bool last = pos + n == data.size();
      const u8 rc = StreamBlock(a, tx, last || k % 5 == 0 ? DCB_CMD_SEND : DCB_CMD_STREAM_SEND,
                                data.data() + pos, static_cast<u16>(n));
      if (rc != 0) {
        ADD_FAILURE() << "send at " << pos << ": " << int(rc);
        return;
      }
      pos += n;
    }
  });
  std::vector<u8> got;
  got.reserve(data.size());
  std::vector<u8> buffer(30000);
  while (got.size() < data.size()) {
    u16 n = 0;
    const u8 rc = StreamBlock(b, rx, DCB_CMD_RECEIVE, buffer.data(),
                              static_cast<u16>(buffer.size()), &n);
    if (rc != 0) {
      ADD_FAILURE() << "receive at " << got.size() << ": " << int(rc);
      break;
    }
    got.insert(got.end(), buffer.begin(), buffer.begin() + n);
  }
  sender.join();
  ASSERT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);

  // Hanging up the send stream ends the session below it; the receive
  // stream is freed by its own hang-up.
  EXPECT_NE(StreamBlock(a, tx, DCB_CMD_HANGUP, nullptr, 0), 0xFE);
  EXPECT_NE(StreamBlock(b, rx, DCB_CMD_HANGUP, nullptr, 0), 0xFE);
}

INSTANTIATE_TEST_SUITE_P(
    Peers, LargeBlocks,
    ::testing::Values(Case{"BothTakeLargePackets", true, true, 40960},
                      Case{"PeerTakesOnlySmallRecords", true, false, 5120},
                      Case{"OnlyThePeerTakesLargePackets", false, true, 5120}),
    [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
