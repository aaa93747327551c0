// What the encryption layer asks of level 3 and of the procedure port: the
// partner of an encryption stream, and the dispatch of KEL1 procedure calls
// to the EXECUTE PROC blocks of level-2 port 4.
#include <cstring>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl3.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

constexpr u32 M = K3LOG_MOD_KTL;
constexpr u32 T = K3LOG_SEV_TRACE;
constexpr u8 KEL2_RPCID = 0x37;
constexpr u8 CALLER_KEL1RPC = 101;

void* KelStateOf(const K3StreamEntry* e) {
  if (!e->port || e->type != K3STREAM_CRYPT || !e->xform) return nullptr;
  return *static_cast<void* const*>(e->xform);
}

DCB* FindLocked(u8 rpcId) {
  GlopMain* g = KtlCur()->glop;
  if (!g || !g->PortTable) return nullptr;
  for (u16 i = 0; i < g->PortCount; ++i) {
    KyCb* p = &g->PortTable[i];
    if (p->KyPort != KTL_PORT_PROC) continue;
    for (DCB* d = p->KyDcbQueue; d; d = d->DCbLink)
      if (DcbGetU8(d, DCB_POS_PROC_RPCID) == rpcId) return d;
  }
  return nullptr;
}

}  // namespace

void* Ktl3StreamFindMatchingKel(void* kel1State) {
  K3OpenState* st = K3Cur();
  if (!st || !kel1State) return nullptr;
  const K3StreamEntry* own = nullptr;
  for (u16 i = 0; i < st->count && !own; ++i)
    if (KelStateOf(&st->table[i]) == kel1State) own = &st->table[i];
  if (!own) {
    K3HlpWriteLogUXX(M, T, " Ktl3StreamFindMatchingKel : %x not found ",
                     reinterpret_cast<std::uintptr_t>(kel1State));
    return nullptr;
  }
  K3HlpWriteLogU32(M, T, " Found stream port : %i", own->port);
  for (u16 i = 0; i < st->count; ++i) {
    const K3StreamEntry* e = &st->table[i];
    void* other = KelStateOf(e);
    if (e != own && other && e->l2Port == own->l2Port) {
      K3HlpWriteLogU32(M, T, " Found matching stream port : %i", e->port);
      return other;
    }
  }
  K3HlpWriteLogUXX(M, T, " Ktl3StreamFindMatchingKel not found match to : %x not found ",
                   reinterpret_cast<std::uintptr_t>(kel1State));
  return nullptr;
}

DCB* KTLKEL1RPCFindDcb(u8 rpcId) {
  if (rpcId == KEL2_RPCID || !KtlCur()->open) return nullptr;
  if (!K2TakeBothSemKTL2(CALLER_KEL1RPC)) return nullptr;
  DCB* d = FindLocked(rpcId);
  K2RelBothSemKTL2(CALLER_KEL1RPC);
  return d;
}

u16 KTLKEL1RPCPostExecProc(u8* packet) {
  if (!packet || packet[KTL_RPC_ID_POS] == KEL2_RPCID || !KtlCur()->open) return 0;
  if (!K2TakeBothSemKTL2(CALLER_KEL1RPC)) return 0;
  DCB* d = FindLocked(packet[KTL_RPC_ID_POS]);
  K2RelBothSemKTL2(CALLER_KEL1RPC);
  if (!d || !d->DCbPostRoutine) return 0;
  u16 dlen;
  std::memcpy(&dlen, packet + 3, 2);
  d->DCbBufLen = static_cast<u16>(dlen + KX_PAC_LONG_HDR);
  d->DCbBuffer = packet;
  d->DCbPostRoutine(d);
  u16 left = d->DCbBufLen;
  d->DCbBufLen = 0;
  d->DCbBuffer = nullptr;
  return left;
}
