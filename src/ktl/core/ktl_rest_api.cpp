// Port facts and features of the current stack: stopping a port's
// retransmissions, the measured line speed of a port and its reset each
// minute, and the feature bits that the security-server login announces.
#include <cstring>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/ktl3.hpp"
#include "ktl/core/ktl3_qns.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

constexpr u32 M = K3LOG_MOD_KTL;

// The level-2 port of a port record: a stream (port number 1024 and above)
// gives the level-2 port at the bottom of its stack.
KyCb* Level2Port(void* record) {
  if (!record) return nullptr;
  u16 number;
  std::memcpy(&number, record, sizeof number);  // both records begin with the port number
  if (number >= KTL_PORT_STREAM_FIRST)
    return static_cast<KyCb*>(static_cast<K3StreamEntry*>(record)->l2Port);
  return static_cast<KyCb*>(record);
}

}  // namespace

u8 KtlDisableRetransmissions(DCB* dcb) {
  if (!dcb || !dcb->DCbPort) return 0;
  KyCb* port = Level2Port(dcb->DCbPort);
  if (!port) return 0;
  K3HlpWriteLog(M, K3LOG_SEV_DEBUG, "\nRetransmissions stopped\n");
  Ktl2Stack* l2 = Ktl2Of(KtlCur());
  if (l2) K2Lock(l2);
  port->KyNoRetrans = 1;
  if (l2) K2Unlock(l2);
  return 1;
}

u8 KtlRetransmissionsDisabled(const DCB* dcb) {
  if (!dcb || !dcb->DCbPort) return 0;
  const KyCb* port = Level2Port(dcb->DCbPort);
  if (!port) return 0;
  Ktl2Stack* l2 = Ktl2Of(KtlCur());
  if (l2) K2Lock(l2);
  const u8 off = port->KyNoRetrans != 0 ? 1 : 0;
  if (l2) K2Unlock(l2);
  return off;
}

u16 KtlGetFeatureBits() {
  const K2QnsState* st = K2QnsCur();
  if (!st) return 0;
  u16 bits = 0;
  if (st->active) bits |= 0x1;
  if (st->threadRunning) bits |= 0x2;
  return bits;
}

u32 K3HlpGetLineSpeed(const void* port) {
  const KyCb* l2 = Level2Port(const_cast<void*>(port));
  if (!l2) return 1;
  return K3HlpLineSpeed(l2->KyTotBytes, l2->KyTotTicks);
}

void K2TimerAdjustLineSpeed() {
  KtlStack* s = KtlCur();
  Ktl2Stack* l2 = Ktl2Of(s);
  GlopMain* g = l2 ? l2->glop : nullptr;
  if (!g || !g->PortTable) return;
  K2Lock(l2);
  if (g->L2Busy) {
    // Level 2 is at work on another thread: the reset waits for the next
    // minute.
    K2Unlock(l2);
    return;
  }
  for (u16 i = 0; i < g->PortCount; ++i) {
    KyCb* port = &g->PortTable[i];
    if (port->KyPort == 0 || port->KyState != K2ST_SESSION || port->KyTotTicks == 0) continue;
    port->KyTotBytes = port->KyTotBytes / port->KyTotTicks * 360;
    port->KyTotTicks = 360;
    K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, "\r\nLinespeed reset on port(%02X)", port->KyPort);
    K3HlpWriteLogU32(M, K3LOG_SEV_TRACE, " to %lu bytes/sec ",
                     port->KyTotBytes / port->KyTotTicks * 18);
  }
  K2Unlock(l2);
}
