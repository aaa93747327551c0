// Level 3 inside two transport stacks of the core joined by the in-memory
// driver's fabric: streams opened by each stack on a level-2 session, the K3
// services on the procedure port (sub-net manipulation with its owner calls)
// and the refusal of hostile service calls.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/ktl3.hpp"
#include "ktl/core/ktl3_bind.hpp"
#include "ktl/core/ktl3_snm.hpp"
#include "ktl/core/memdriver.hpp"
#include "ktl/core/tests/core_test_env.hpp"
#include "ktl/core/tests/two_stacks.hpp"

namespace ktl3_core_test {

using ktltest::Block;
using ktltest::BlockPost;
using ktltest::kStationA;
using ktltest::kStationB;
using ktltest::Node;

std::vector<u8> MakeData(size_t n, u32 seed) {
  std::vector<u8> v(n);
  u32 x = seed;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    v[i] = (i / 97) % 3 == 0 ? static_cast<u8>(x >> 24) : static_cast<u8>("ktl stream "[i % 11]);
  }
  return v;
}

class Ktl3Core : public ktltest::TwoStackTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    OpenStacks(777, Ktl3CoreOps(), 8);
  }
  void* Alloc(Node* n, void* port, u8 type, u8 kind, u8 dir) {
    KtlStackScope scope(n->stack);
    DCB d{};
    d.DCbCmd = DCB_CMD_STREAM_ALLOC;
    d.DCbPort = port;
    DcbSetU8(&d, K3DCB_POS_TYPE, type);
    DcbSetU8(&d, K3DCB_POS_PARM, kind);
    DcbSetU8(&d, K3DCB_POS_DIRECTION, dir);
    return Ktl3Submit(&d) == 0 ? d.DCbPort : nullptr;
  }
};

TEST_F(Ktl3Core, TwoStacksOpenStreamsToEachOther) {
  ASSERT_TRUE(Connect());
  struct Case {
    u8 type, kind;
  };
  // Each direction of the session gets a stream stack of its own kind.
  const Case cases[] = {{K3STREAM_COMPRESS, K3CMP_HIGH2}, {K3STREAM_COMPRESS, K3CMP_LOW}};
  void* aTx = Alloc(&a_, call_.dcb.DCbPort, cases[0].type, cases[0].kind, 1);
  void* bRx = Alloc(&b_, listen_.dcb.DCbPort, cases[0].type, 0, 0);
  void* bTx = Alloc(&b_, listen_.dcb.DCbPort, cases[1].type, cases[1].kind, 1);
  void* aRx = Alloc(&a_, call_.dcb.DCbPort, cases[1].type, 0, 0);
  ASSERT_TRUE(aTx && bRx && bTx && aRx);
  EXPECT_GE(static_cast<K3StreamEntry*>(aTx)->port, 1024);

  std::vector<u8> ab = MakeData(70000, 1), ba = MakeData(50000, 2);
  std::vector<u8> gotAb, gotBa;
  std::atomic<int> sendErrors{0}, recvErrors{0};
  auto sender = [&](Node* n, void* s, const std::vector<u8>& data) {
    if (!ktltest::StreamSendAll(n, s, data)) sendErrors.fetch_add(1);
  };
  auto receiver = [&](Node* n, void* s, size_t total, std::vector<u8>* out) {
    if (!ktltest::StreamReceiveAll(n, s, total, out, 4096)) recvErrors.fetch_add(1);
  };
  std::atomic<int> done{0};
  std::thread t1([&] {
    sender(&a_, aTx, ab);
    done++;
  });
  std::thread t2([&] {
    sender(&b_, bTx, ba);
    done++;
  });
  std::thread t3([&] {
    receiver(&b_, bRx, ab.size(), &gotAb);
    done++;
  });
  std::thread t4([&] {
    receiver(&a_, aRx, ba.size(), &gotBa);
    done++;
  });
  EXPECT_TRUE(Until([&] { return done.load() == 4; }, 60));
  t1.join();
  t2.join();
  t3.join();
  t4.join();
  EXPECT_EQ(sendErrors.load(), 0);
  EXPECT_EQ(recvErrors.load(), 0);
  EXPECT_TRUE(gotAb == ab) << gotAb.size();
  EXPECT_TRUE(gotBa == ba) << gotBa.size();

  // Hanging up the top of A's send stream ends A's session below it; the
  // peer's streams learn of the closed session.
  Block hang;
  hang.dcb.DCbCmd = DCB_CMD_HANGUP;
  hang.dcb.DCbPort = aTx;
  hang.dcb.DCbPostRoutine = BlockPost;
  {
    KtlStackScope scope(a_.stack);
    Ktl3Submit(&hang.dcb);
  }
  EXPECT_TRUE(Until([&] { return hang.posts.load() > 0; }, 20));
  {
    KtlStackScope scope(a_.stack);
    EXPECT_EQ(K3xStreamCountEntries(K3Cur()), 1);  // aRx stays until hung up itself
  }
  for (std::pair<Node*, void*> p :
       {std::make_pair(&a_, aRx), std::make_pair(&b_, bRx), std::make_pair(&b_, bTx)}) {
    Block h;
    h.dcb.DCbCmd = DCB_CMD_HANGUP;
    h.dcb.DCbPort = p.second;
    h.dcb.DCbPostRoutine = BlockPost;
    {
      KtlStackScope scope(p.first->stack);
      Ktl3Submit(&h.dcb);
    }
    EXPECT_TRUE(Until([&] { return h.posts.load() > 0; }, 20));
  }
  for (Node* n : {&a_, &b_}) {
    KtlStackScope scope(n->stack);
    EXPECT_EQ(K3xStreamCountEntries(K3Cur()), 0);
  }
}

std::atomic<int> g_ownerRuns{0};
void CountingOwner(void*) {
  g_ownerRuns.fetch_add(1);
}

TEST_F(Ktl3Core, PacketsFromALineClaimingTheOwnNetAreRefused) {
  u32 handle = K3RegisterOwnerRoutine(CountingOwner);
  // An owner call-back (K3 service sub id 10) arriving from the line with
  // the own net (2) as its source, and one with an honest source net.
  for (u8 srcNet : {KTL_NET_LOCAL, static_cast<u8>(1)}) {
    K3SnmRecord r{};
    r.hdr.KxPacMagic = KX_PAC_MAGIC;
    r.hdr.KxPacType = r.hdr.KxPacTypeDuplo = 0x81;
    r.hdr.KxPacDataLen = K3SNM_DATA_LEN;
    r.hdr.KxPacRecSeqNo = K2BcCmdRpcRequest;
    r.hdr.KxPacDst.KtlNet = 1;
    r.hdr.KxPacDst.KtlPort = KTL_PORT_PROC;
    std::memcpy(r.hdr.KxPacDst.KtlStation, kStationB, 6);
    r.hdr.KxPacSrc.KtlNet = srcNet;
    r.hdr.KxPacSrc.KtlPort = 9;
    std::memcpy(r.hdr.KxPacSrc.KtlStation, kStationA, 6);
    r.rpcId = K3PROCID;
    r.subId = K3SUB_OWNER;
    r.command = K3SNM_LISTENPOST;
    r.ownerRoutine = handle;
    fabric_->InjectMemory(b_.net, reinterpret_cast<u8*>(&r), sizeof r);
  }
  EXPECT_TRUE(Until(
      [&] { return Trace().find("Packet claims the own net. DROPPED.") != std::string::npos; },
      10));
  Until([&] { return fabric_->WaitIdle(10); }, 5);
  EXPECT_EQ(g_ownerRuns.load(), 0);
  K3UnregisterOwnerRoutine(handle);
}

TEST_F(Ktl3Core, CloseReleasesStreamsLeftOpen) {
  ASSERT_TRUE(Connect());
  void* aTx = Alloc(&a_, call_.dcb.DCbPort, K3STREAM_COMPRESS, K3CMP_HIGH1, 1);
  void* bRx = Alloc(&b_, listen_.dcb.DCbPort, K3STREAM_COMPRESS, 0, 0);
  void* bTx = Alloc(&b_, listen_.dcb.DCbPort, K3STREAM_BASIC, 0, 1);
  ASSERT_TRUE(aTx && bRx && bTx);
  std::vector<u8> data = MakeData(9000, 3);
  Block s;
  s.dcb.DCbCmd = DCB_CMD_STREAM_SEND;
  s.dcb.DCbPort = aTx;
  s.dcb.DCbBuffer = data.data();
  s.dcb.DCbBufLen = static_cast<u16>(data.size());
  s.dcb.DCbPostRoutine = BlockPost;
  {
    KtlStackScope scope(a_.stack);
    Ktl3Submit(&s.dcb);
  }
  EXPECT_TRUE(Until([&] { return s.posts.load() > 0; }, 20));
  // The streams stay allocated; closing the stacks releases them.
}

}  // namespace ktl3_core_test
