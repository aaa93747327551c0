// Sub-net manipulation through the K3 services of a running stack: nets
// created, listened, reported to their owner (listen and hang-up posts),
// hung up, found and deleted; and the service calls that must be refused.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl3_bind.hpp"
#include "ktl/core/ktl3_snm.hpp"
#include "ktl/core/tests/core_test_env.hpp"

namespace ktl3_snm_test {

const u8 kOwn[6] = {0xA0, 1, 2, 3, 4, 5};

// A TCP driver that listens without a line: a test connects a net by hand.
struct Driver {
  static u16 OpenCb(K0Cb* cb) {
    std::memcpy(cb->K0CbOwnStation, kOwn, 6);
    cb->MaxPacketLen = 2048;
    cb->ReadMaxPacketLen = 2048;
    return 0;
  }
  static u16 CloseCb(K0Cb*) { return 0; }
  static u16 Listen(K0Cb*) { return 0; }
  static u16 Call(K0Cb* cb) { return 0; }
  static u16 HangUp(K0Cb*) { return 0; }
  static u16 Send(K0Cb*, void*, u16) { return 0; }
};

std::mutex g_mu;
std::vector<std::pair<u8, K0Cb*>> g_ownerCalls;
u8 g_answerCommand = 0;  // the owner's answer changes the command when set

void OwnerRoutine(void* record) {
  auto* r = static_cast<K3SnmRecord*>(record);
  std::lock_guard<std::mutex> g(g_mu);
  g_ownerCalls.emplace_back(r->command,
                            reinterpret_cast<K0Cb*>(static_cast<std::uintptr_t>(r->net)));
  if (g_answerCommand) r->command = g_answerCommand;
}

size_t OwnerCalls(u8 command) {
  std::lock_guard<std::mutex> g(g_mu);
  size_t n = 0;
  for (auto& c : g_ownerCalls) n += c.first == command;
  return n;
}

class Ktl3Snm : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    K0DriverEntries d{};
    d.OpenCb = Driver::OpenCb;
    d.CloseCb = Driver::CloseCb;
    d.Listen = Driver::Listen;
    d.Call = Driver::Call;
    d.HangUp = Driver::HangUp;
    d.Send = Driver::Send;
    K0RegisterDriver(KTL_PROT_TCP, &d);
    std::memset(static_cast<void*>(&glop_), 0, sizeof glop_);
    for (u16& slot : glop_.Protocols) slot = KTL_PROT_SLOT_NEVER;
    glop_.NameTable = names_;
    glop_.NameCount = 4;
    glop_.PortTable = ports_.data();
    glop_.PortCount = static_cast<u16>(ports_.size());
    glop_.MaxStreamHandles = 4;
    KtlStackSetLevel2(KtlDefaultStack(), Ktl3CoreOps());
    ASSERT_EQ(KtlOpen(&glop_), KTL_OPEN_OK);
    owner_ = K3RegisterOwnerRoutine(OwnerRoutine);
    g_ownerCalls.clear();
    g_answerCommand = 0;
  }
  void TearDown() override {
    K3UnregisterOwnerRoutine(owner_);
    KtlClose();
    KtlStackSetLevel2(KtlDefaultStack(), nullptr);
    K0RegisterDriver(KTL_PROT_TCP, nullptr);
    CoreTest::TearDown();
  }
  // An SNM record with room for its answer.
  struct Call {
    K3SnmRecord rec[2];
  };
  std::unique_ptr<Call> NewCall(u8 command, u32 owner) {
    auto c = std::make_unique<Call>();
    std::memset(static_cast<void*>(c.get()), 0, sizeof *c);
    K3SnmRecord& r = c->rec[0];
    r.hdr.KxPacDst.KtlNet = KTL_NET_LOCAL;
    r.hdr.KxPacDst.KtlPort = KTL_PORT_PROC;
    std::memcpy(r.hdr.KxPacDst.KtlStation, kOwn, 6);
    r.command = command;
    r.ownerRoutine = owner;
    r.protocol = KTL_PROT_TCP;
    r.recvRing = 16000;
    r.sendRing = 16000;
    std::memset(r.name, ' ', 32);
    std::memcpy(r.name, "GROUP1", 6);
    std::strcpy(reinterpret_cast<char*>(r.protArgs), "192.0.2.7:5938");
    return c;
  }
  K0Cb* NetOf(const Call& c) {
    return reinterpret_cast<K0Cb*>(static_cast<std::uintptr_t>(c.rec[1].net));
  }
  bool InTable(K0Cb* net) {
    KtlStack* s = KtlCur();
    for (u16 i = 0; i < s->cb0tCount; ++i)
      if (s->cb0t[i].K1Cb0eAddr == net) return true;
    return false;
  }
  GlopMain glop_{};
  std::vector<KyCb> ports_ = std::vector<KyCb>(16);
  u8 names_[4 * KTL_NAME_ENTRY_LEN] = {};
  u32 owner_ = 0;
};

TEST_F(Ktl3Snm, ListenCreatesANetThatReportsToItsOwner) {
  auto c = NewCall(K3SNM_LISTEN, owner_);
  ASSERT_EQ(K3SubNetManipulation(&c->rec[0]), 0);
  K0Cb* net = NetOf(*c);
  ASSERT_NE(net, nullptr);
  EXPECT_EQ(+c->rec[0].net, +c->rec[1].net);  // the call takes the answer's net
  EXPECT_EQ(c->rec[1].marker, 1);
  EXPECT_EQ(c->rec[1].netStatus, K0ST_LISTENING);
  EXPECT_EQ(+c->rec[1].err[1], 0);
  EXPECT_STREQ(net->K0CbPeerText, "192.0.2.7:5938");  // the dial text
  EXPECT_TRUE(InTable(net));

  // A caller arrives: the net reports to its owner, who keeps the session.
  net->K0CbStatus = K0ST_SESSION;
  K0cListenPost(net);
  ASSERT_TRUE(WaitFor([&] { return OwnerCalls(K3SNM_LISTENPOST) == 1; }));
  {
    std::lock_guard<std::mutex> g(g_mu);
    EXPECT_EQ(g_ownerCalls[0].second, net);
  }
  ASSERT_TRUE(WaitFor([&] { return K3SnmOwner(net) && !K3SnmOwner(net)->inUse; }));
  EXPECT_EQ(net->K0CbStatus, K0ST_SESSION);

  // HANGUP: the owner hears of it and answers; the net goes back to the pool.
  auto h = NewCall(K3SNM_HANGUP, owner_);
  h->rec[0].net = c->rec[1].net;
  ASSERT_EQ(K3SubNetManipulation(&h->rec[0]), 0);
  ASSERT_TRUE(WaitFor([&] { return OwnerCalls(K3SNM_HANGUPPOST) == 1; }));
  ASSERT_TRUE(WaitFor([&] { return net->K0CbStatus == K0ST_POOL; }));

  // INFO by index finds it; DELETE of the pooled net frees it.
  auto info = NewCall(K3SNM_INFO, 0);
  info->rec[0].result = 1;
  ASSERT_EQ(K3SubNetManipulation(&info->rec[0]), 0);
  EXPECT_EQ(NetOf(*info), net);
  EXPECT_EQ(info->rec[1].netStatus, K0ST_POOL);
  auto del = NewCall(K3SNM_DELETE, 0);
  del->rec[0].net = c->rec[1].net;
  ASSERT_EQ(K3SubNetManipulation(&del->rec[0]), 0);
  EXPECT_FALSE(InTable(net));
  EXPECT_EQ(K3SnmOwner(net), nullptr);
  info = NewCall(K3SNM_INFO, 0);
  info->rec[0].result = 1;
  EXPECT_EQ(K3SubNetManipulation(&info->rec[0]), K3SNM_NO_SUCH_NET);
}

// An owner whose routine deletes its net at once while the net's report to
// it is being sent (the delete is served on that same thread): the delete is
// refused as the net is busy, instead of waiting for its own thread.
std::atomic<u16> g_deleteResult{0xFFFF};
void DeletingOwner(void* record) {
  auto* r = static_cast<K3SnmRecord*>(record);
  if (r->command != K3SNM_NOMORESESSIONPOST) return;
  K3SnmRecord del[2];
  std::memset(static_cast<void*>(del), 0, sizeof del);
  del[0].hdr.KxPacDst.KtlNet = KTL_NET_LOCAL;
  del[0].hdr.KxPacDst.KtlPort = KTL_PORT_PROC;
  std::memcpy(del[0].hdr.KxPacDst.KtlStation, kOwn, 6);
  del[0].command = K3SNM_DELETE;
  del[0].net = r->net;
  g_deleteResult = K3SubNetManipulation(&del[0]);
}

TEST_F(Ktl3Snm, DeleteInsideTheNetsOwnReportIsRefusedNotAwaited) {
  const u32 deleting = K3RegisterOwnerRoutine(DeletingOwner);
  auto c = NewCall(K3SNM_LISTEN, deleting);
  ASSERT_EQ(K3SubNetManipulation(&c->rec[0]), 0);
  K0Cb* net = NetOf(*c);
  net->K0CbStatus = K0ST_SESSION;
  g_deleteResult = 0xFFFF;
  KTL0NoMoreSessionPost(net);
  EXPECT_TRUE(WaitFor([&] { return g_deleteResult.load() != 0xFFFF; }));
  EXPECT_EQ(g_deleteResult.load(), K3SNM_WRONG_STATE);
  EXPECT_TRUE(InTable(net));
  K3UnregisterOwnerRoutine(deleting);
}

std::atomic<int> g_hangUpsComplete{0};
std::atomic<size_t> g_ownerCallsAtHangUp{99};
void HangUpComplete(void* record) {
  if (static_cast<K3SnmRecord*>(record)->command != K3SNM_HANGUPPOST) return;
  g_ownerCallsAtHangUp = OwnerCalls(K3SNM_HANGUPPOST);
  ++g_hangUpsComplete;
}

// A completed hang-up is reported before its owner call goes out.
TEST_F(Ktl3Snm, HangUpCompleteIsReportedBeforeTheOwnerCall) {
  g_hangUpsComplete = 0;
  g_ownerCallsAtHangUp = 99;
  K3SnmSetHangUpComplete(HangUpComplete);
  auto c = NewCall(K3SNM_LISTEN, owner_);
  ASSERT_EQ(K3SubNetManipulation(&c->rec[0]), 0);
  K0Cb* net = NetOf(*c);
  net->K0CbStatus = K0ST_SESSION;
  auto h = NewCall(K3SNM_HANGUP, owner_);
  h->rec[0].net = c->rec[1].net;
  ASSERT_EQ(K3SubNetManipulation(&h->rec[0]), 0);
  ASSERT_TRUE(WaitFor([&] { return OwnerCalls(K3SNM_HANGUPPOST) == 1; }));
  EXPECT_EQ(g_hangUpsComplete.load(), 1);
  EXPECT_EQ(g_ownerCallsAtHangUp.load(), 0u);
  K3SnmSetHangUpComplete(nullptr);
}

TEST_F(Ktl3Snm, WithoutOwnerTheDefaultsHangUpAndListenAgain) {
  auto c = NewCall(K3SNM_LISTEN, 0);
  ASSERT_EQ(K3SubNetManipulation(&c->rec[0]), 0);
  K0Cb* net = NetOf(*c);
  net->K0CbStatus = K0ST_SESSION;
  K0cListenPost(net);
  // Default LISTENPOST hangs the net up; default HANGUPPOST re-creates it
  // and listens again.
  ASSERT_TRUE(WaitFor([&] { return net->K0CbStatus == K0ST_LISTENING && InTable(net); }));
  EXPECT_EQ(OwnerCalls(K3SNM_LISTENPOST), 0u);
  // DELETE of a net that is not pooled: 433, the net stays.
  auto del = NewCall(K3SNM_DELETE, 0);
  del->rec[0].net = c->rec[1].net;
  EXPECT_EQ(K3SubNetManipulation(&del->rec[0]), K3SNM_WRONG_STATE);
  EXPECT_TRUE(InTable(net));
  // CREATE puts a second net into the pool; CALL DEV GROUP takes it.
  auto cr = NewCall(K3SNM_CREATE, 0);
  std::memcpy(cr->rec[0].name, "GROUP2", 6);
  ASSERT_EQ(K3SubNetManipulation(&cr->rec[0]), 0);
  EXPECT_EQ(cr->rec[1].netStatus, K0ST_POOL);
  auto dg = NewCall(K3SNM_CALLDEVGROUP, 0);
  std::memcpy(dg->rec[0].name, "GROUP2", 6);
  ASSERT_EQ(K3SubNetManipulation(&dg->rec[0]), 0);
  EXPECT_EQ(+dg->rec[1].net, +cr->rec[1].net);
  EXPECT_EQ(dg->rec[1].netStatus, K0ST_CALLING);
  auto none = NewCall(K3SNM_CALLDEVGROUP, 0);
  std::memcpy(none->rec[0].name, "NOSUCH", 6);
  EXPECT_EQ(K3SubNetManipulation(&none->rec[0]), K3SNM_NO_DEVGROUP);
}

u8 SeveralCalls(K0Cb*) {
  return 1;
}

// A TCP device group whose nets take several calls keeps one automatic copy
// waiting in the pool; used copies are parked and freed by the next copy,
// and pooled copies go when the group's own net returns to the pool.
TEST_F(Ktl3Snm, DeviceGroupsKeepAnAutomaticCopyInThePool) {
  K3SnmSetTcpSeveralCalls(SeveralCalls);
  auto pooledCopy = [&](K0Cb* except) -> K0Cb* {
    KtlStack* s = KtlCur();
    for (u16 i = 0; i < s->cb0tCount; ++i) {
      K0Cb* n = s->cb0t[i].K1Cb0eAddr;
      if (n && n != except && s->cb0t[i].state == CB0T_POOL && K3SnmOwner(n) &&
          K3SnmOwner(n)->automatic)
        return n;
    }
    return nullptr;
  };
  auto devGroup = [&]() -> K0Cb* {
    auto dg = NewCall(K3SNM_CALLDEVGROUP, 0);
    std::memcpy(dg->rec[0].name, "GROUP3", 6);
    EXPECT_EQ(K3SubNetManipulation(&dg->rec[0]), 0);
    return NetOf(*dg);
  };
  auto hangUp = [&](K0Cb* net) {
    net->K0CbStatus = K0ST_SESSION;
    auto h = NewCall(K3SNM_HANGUP, 0);
    h->rec[0].net = reinterpret_cast<std::uintptr_t>(net);
    EXPECT_EQ(K3SubNetManipulation(&h->rec[0]), 0);
  };
  auto cr = NewCall(K3SNM_CREATE, 0);
  std::memcpy(cr->rec[0].name, "GROUP3", 6);
  cr->rec[0].returnToPool = 1;
  ASSERT_EQ(K3SubNetManipulation(&cr->rec[0]), 0);
  K0Cb* own = NetOf(*cr);

  // The first call takes the group's net and leaves a copy in the pool.
  ASSERT_EQ(devGroup(), own);
  K0Cb* first = pooledCopy(own);
  ASSERT_NE(first, nullptr);
  EXPECT_STREQ(first->K0CbPeerText, own->K0CbPeerText);
  // The next call takes that copy and leaves another one.
  ASSERT_EQ(devGroup(), first);
  K0Cb* second = pooledCopy(first);
  ASSERT_NE(second, nullptr);
  // A used copy back from its session is parked, out of the table.
  hangUp(first);
  ASSERT_TRUE(WaitFor([&] { return K3SnmParkedCount() == 1; }));
  EXPECT_FALSE(InTable(first));
  EXPECT_EQ(first->K0CbStatus, K0ST_CREATED);
  // The next copy frees the parked one.
  ASSERT_EQ(devGroup(), second);
  EXPECT_EQ(K3SnmParkedCount(), 0u);
  EXPECT_EQ(K3SnmOwner(first), nullptr);
  K0Cb* third = pooledCopy(second);
  ASSERT_NE(third, nullptr);
  // The group's own net returns to the pool: the pooled copy goes.
  hangUp(own);
  ASSERT_TRUE(WaitFor([&] { return K3SnmOwner(third) == nullptr; }));
  EXPECT_EQ(pooledCopy(nullptr), nullptr);
  EXPECT_TRUE(InTable(own));
  K3SnmSetTcpSeveralCalls(nullptr);
}

// Feeds one service call to the K3 service post as level 2 would.
struct ServiceCall {
  K3SnmRecord rec{};
  DCB dcb{};
  u16 Run() {
    dcb.DCbBuffer = &rec;
    dcb.DCbBufLen = K3SNM_REC_LEN;
    K3PostHandler(&dcb);
    return dcb.DCbBufLen;
  }
};

TEST_F(Ktl3Snm, HostileServiceCallsAreRefused) {
  auto make = [&](u8 sub, u8 srcNet) {
    auto s = std::make_unique<ServiceCall>();
    s->rec.hdr.KxPacMagic = KX_PAC_MAGIC;
    s->rec.hdr.KxPacType = 0x81;
    s->rec.hdr.KxPacDataLen = K3SNM_DATA_LEN;
    s->rec.hdr.KxPacSrc.KtlNet = srcNet;
    s->rec.rpcId = K3PROCID;
    s->rec.subId = sub;
    s->rec.command = K3SNM_CREATE;
    s->rec.protocol = KTL_PROT_TCP;
    s->rec.ownerRoutine = owner_;
    return s;
  };
  // SNM and owner call-backs from another station: no answer, nothing done.
  for (u8 sub : {K3SUB_SNM, K3SUB_OWNER, K3SUB_MODEM}) {
    auto s = make(sub, 5);
    EXPECT_EQ(s->Run(), 0) << int(sub);
    EXPECT_EQ(s->rec.marker, 0);
  }
  EXPECT_EQ(OwnerCalls(K3SNM_CREATE), 0u);
  // A local owner call naming no registered routine: no answer.
  auto s = make(K3SUB_OWNER, KTL_NET_LOCAL);
  s->rec.ownerRoutine = 0x7FFF1234;
  EXPECT_EQ(s->Run(), 0);
  // A local owner call with a registered handle runs it and answers.
  s = make(K3SUB_OWNER, KTL_NET_LOCAL);
  s->rec.command = K3SNM_LISTENPOST;
  EXPECT_EQ(s->Run(), K3SNM_REC_LEN);
  EXPECT_EQ(OwnerCalls(K3SNM_LISTENPOST), 1u);
  // Services that do no work here, and unknown ones: no answer.
  for (u8 sub : {1, 2, 3, 5, 6, 7, 9, 12, 13, 200}) {
    auto x = make(sub, KTL_NET_LOCAL);
    EXPECT_EQ(x->Run(), 0) << int(sub);
  }
  // A short call is not read beyond its length.
  auto shortCall = make(K3SUB_SNM, KTL_NET_LOCAL);
  shortCall->dcb.DCbBuffer = &shortCall->rec;
  shortCall->dcb.DCbBufLen = 40;
  K3PostHandler(&shortCall->dcb);
  EXPECT_EQ(shortCall->dcb.DCbBufLen, 0);
  // Malformed SNM records answered with their codes.
  struct Case {
    u8 command, marker;
    u64 net;
    u16 result;
  };
  const Case cases[] = {{K3SNM_CREATE, 2, 0, K3SNM_MALFORMED},
                        {99, 0, 0, K3SNM_BAD_COMMAND},
                        {K3SNM_HANGUP, 0, 0x41414141, K3SNM_NO_SUCH_NET},
                        {K3SNM_LISTEN, 0, 0x41414141, K3SNM_NOT_FOUND},
                        {K3SNM_DELETE, 0, 0, K3SNM_NO_SUCH_NET},
                        {K3SNM_INFO, 0, 0x41414141, K3SNM_NO_SUCH_NET}};
  for (const Case& c : cases) {
    auto x = make(K3SUB_SNM, KTL_NET_LOCAL);
    x->rec.command = c.command;
    x->rec.marker = c.marker;
    x->rec.net = c.net;
    EXPECT_EQ(x->Run(), K3SNM_REC_LEN);
    EXPECT_EQ(+x->rec.result, c.result) << int(c.command);
  }
  // The procedure dispatch the encryption layer uses finds the service
  // block and runs its post on a packet.
  DCB* svc = KTLKEL1RPCFindDcb(K3PROCID);
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(DcbGetU8(svc, DCB_POS_PROC_RPCID), K3PROCID);
  EXPECT_EQ(KTLKEL1RPCFindDcb(0x37), nullptr);
  EXPECT_EQ(KTLKEL1RPCFindDcb(0x55), nullptr);
  auto viaKel = make(K3SUB_OWNER, KTL_NET_LOCAL);
  viaKel->rec.command = K3SNM_HANGUPPOST;
  EXPECT_EQ(KTLKEL1RPCPostExecProc(reinterpret_cast<u8*>(&viaKel->rec)), K3SNM_REC_LEN);
  EXPECT_EQ(OwnerCalls(K3SNM_HANGUPPOST), 1u);
  auto dns = make(K3SUB_DNS, KTL_NET_LOCAL);
  EXPECT_EQ(KTLKEL1RPCPostExecProc(reinterpret_cast<u8*>(&dns->rec)), 0);
  // No destination: refused before anything is sent.
  ServiceCall nd;
  nd.rec.command = K3SNM_CREATE;
  K3SnmRecord pair[2] = {};
  pair[0].command = K3SNM_CREATE;
  EXPECT_EQ(K3SubNetManipulation(pair), K3SNM_NO_DESTINATION);
}

}  // namespace ktl3_snm_test
