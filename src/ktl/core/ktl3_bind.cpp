// Level 3 on top of the level-2 hooks of a transport stack: the open and
// close of the stream table, the K3 services, the sub-net nets and the
// name-server client, the minute call of the name-server client, and the
// facts about level-2 ports that the streams ask for.
#include <cstring>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/ktl3.hpp"
#include "ktl/core/ktl3_bind.hpp"
#include "ktl/core/ktl3_qns.hpp"
#include "ktl/core/ktl3_snm.hpp"
#include "ktl/core/ktl_core.hpp"

namespace {

// Large lower blocks need both sides: this stack takes large packets
// ([KTL] "LargePackets") and the session's peer said in its session
// configuration that it takes them too (bit 2 of its capability byte, kept as
// the port's option bits). A peer that did not say so gets 5,120-byte blocks.
u8 LargePackets(void* port) {
  return KtlCur()->largePackets && (static_cast<KyCb*>(port)->KyOptBits & 0x04) ? 1 : 0;
}
u32 BytesPerTick(void* port) {
  return static_cast<KyCb*>(port)->KyLineSpeed;
}
u32 BytesTickSlow(void*) {
  return KtlCur()->bytesTickSlow;
}
u8 PeerNet(void* port) {
  return static_cast<KyCb*>(port)->KyPeer.KtlNet;
}

const K3Level2Link kLink = [] {
  K3Level2Link l{};
  l.submit = Ktl2Submit;
  l.largePackets = LargePackets;
  l.bytesPerTick = BytesPerTick;
  l.bytesTickSlow = BytesTickSlow;
  l.peerNet = PeerNet;
  return l;
}();

u8 OpenBody(KtlStack* s) {
  u8 rc = Ktl2CoreOps()->openBody(s);
  if (rc) return rc;
  K3SetLevel2Link(&kLink);
  if (K3Open(s->glop) != 0) {
    Ktl2CoreOps()->closeBody(s);
    return 1;
  }
  // Name-server records (procedure 0xFF/3) are converted from now on, also
  // those that arrive before the client is started.
  K3HlpSetAlignQns(K3HlpAlignQNS);
  K3OpenServices();
  return 0;
}

void CloseBody(KtlStack* s) {
  K2QnsStopNameServerAndClient();
  K3SnmFreeAll();
  K3CloseServices();
  // Level 2 goes first: once it is closed no block of a stream is posted any
  // more, and the stream table can go.
  Ktl2CoreOps()->closeBody(s);
  K3Close();
}

// Packets and events that arrive while the stack closes find level 2 gone.
void RecvBroadcast(KtlStack* s, K0Cb* net, u8* packet) {
  if (s->l2State) Ktl2CoreOps()->recvBroadcast(s, net, packet);
}
void RecvUserPort(KtlStack* s, K0Cb* net, u8* packet) {
  if (s->l2State) Ktl2CoreOps()->recvUserPort(s, net, packet);
}
void SendEmpty(KtlStack* s, K0Cb* net) {
  if (s->l2State) Ktl2CoreOps()->sendEmptyPost(s, net);
}

u8 Level3Submit(KtlStack*, DCB* dcb) {
  return KTL3(dcb);
}

// A station name entered the name table (the name servers learn it at their
// next refresh) or left it (the servers are told to drop it).
void StationName(KtlStack* s, const u8* name, u8 inserted) {
  if (Ktl2CoreOps()->stationName) Ktl2CoreOps()->stationName(s, name, inserted);
  if (inserted) {
    K2QnsRefreshServers(K2QNS_ADD);
  } else {
    u8 record[1 + KTL_NAME_LEN];
    record[0] = 0;
    std::memcpy(record + 1, name, KTL_NAME_LEN);
    K2QnsDeleteThisName(record);
  }
}

void QnsMinute(KtlStack*) {
  K2QnsMinuteProcedure(1);
  K2QnsMinuteDelete(1);
}

}  // namespace

const KtlLevel2Ops* Ktl3CoreOps() {
  static const KtlLevel2Ops ops = [] {
    KtlLevel2Ops o = *Ktl2CoreOps();
    o.openBody = OpenBody;
    o.closeBody = CloseBody;
    o.qnsMinute = QnsMinute;
    o.level3Submit = Level3Submit;
    o.stationName = StationName;
    o.recvBroadcast = RecvBroadcast;
    o.recvUserPort = RecvUserPort;
    o.sendEmptyPost = SendEmpty;
    return o;
  }();
  return &ops;
}
