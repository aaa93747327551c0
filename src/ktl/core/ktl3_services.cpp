// The K3 service procedures (RPC identifier 0x32): the EXECUTE PROC block on
// the level-2 procedure port, its post with the dispatch by sub id, and the
// table of owner and modem routines that sub ids 10 and 11 run.
//
// Only two services work on this host: sub-net manipulation (4) and the
// owner call-backs (10, 11). Both are served only for calls that came over
// the process's own net (2); a call from another station gets no answer.
// Sub ids 10 and 11 run a routine named by a handle of the owner-routine
// table: a packet never supplies an address that is called.
#include <cstring>
#include <mutex>
#include <vector>

#include "ktl/core/ktl3.hpp"
#include "ktl/core/ktl3_snm.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

constexpr u32 M = K3LOG_MOD_KTL;
constexpr u32 T = K3LOG_SEV_TRACE;

std::mutex g_ownerLock;
std::vector<K3OwnerRoutine> g_owners;  // handle h is index h - 1

}  // namespace

u32 K3RegisterOwnerRoutine(K3OwnerRoutine routine) {
  if (!routine) return 0;
  std::lock_guard<std::mutex> g(g_ownerLock);
  for (size_t i = 0; i < g_owners.size(); ++i) {
    if (!g_owners[i]) {
      g_owners[i] = routine;
      return static_cast<u32>(i + 1);
    }
  }
  g_owners.push_back(routine);
  return static_cast<u32>(g_owners.size());
}

void K3UnregisterOwnerRoutine(u32 handle) {
  std::lock_guard<std::mutex> g(g_ownerLock);
  if (handle >= 1 && handle <= g_owners.size()) g_owners[handle - 1] = nullptr;
}

K3OwnerRoutine K3LookupOwnerRoutine(u32 handle) {
  std::lock_guard<std::mutex> g(g_ownerLock);
  if (handle >= 1 && handle <= g_owners.size()) return g_owners[handle - 1];
  return nullptr;
}

bool K3CallIsLocal(const u8* packet) {
  return (packet[1] & KxPacTyLongHdr) && packet[18] == KTL_NET_LOCAL;
}

const char* K3SubTxt(u8 subId) {
  switch (subId) {
    case 1:
      return "Log ";
    case 2:
      return "User";
    case 3:
      return "Info log/access";
    case 4:
      return "SNM:";
    case 5:
      return "ACCESS";
    case 6:
      return "Help Tch";
    case 10:
      return "calling Owner back";
    case 11:
      return "modem string";
    case 12:
      return "Gw Info";
    case 13:
      return "Dns lookup";
    default:
      return " Not Found";
  }
}

void K2ZelvoNameServer() {}

void K3ReqSetStudentClassroom(i32 value, const u8 record[32]) {
  K3OpenState* st = K3Cur();
  if (!st) return;
  st->classroomInt = value;
  std::memcpy(st->classroom, record, 32);
}

u16 K3OpenServices() {
  K3OpenState* st = K3Cur();
  if (!st) return 0;
  DCB* d = &st->serviceDcb;
  std::memset(d, 0, sizeof *d);
  DcbSetU8(d, DCB_POS_PROC_RPCID, K3PROCID);
  DcbSetU16(d, DCB_POS_PROC_TIMER, 18);
  d->DCbCmd = DCB_CMD_EXECUTE_PROC;
  d->DCbPostRoutine = K3PostHandler;
  Ktl2Submit(d);
  st->servicesOpen = 1;
  K3HlpWriteLog(M, T, " K3OpenServices");
  return 0;
}

void K3CloseServices() {
  K3OpenState* st = K3Cur();
  if (!st || !st->servicesOpen) return;
  DCB* d = &st->serviceDcb;
  DcbSetU8(d, DCB_POS_PROC_RPCID, 0);
  u8 rc = Ktl2Submit(d);
  if (rc != KTLRC_CANCELLED) K3HlpWriteLogU16(M, T, " K3CloseServices: RETCODE=%02X", rc);
  st->servicesOpen = 0;
  K3HlpWriteLog(M, T, " Now free DCB:");
}

// The post of the service block. Level 2 hands each call's packet (memory
// form) in the block's buffer and sends the buffer back as the answer unless
// the length is set to 0.
void K3PostHandler(DCB* dcb) {
  u8* p = static_cast<u8*>(dcb->DCbBuffer);
  u32 total = dcb->DCbBufLen;
  if (total == 0 || !p) {
    K3HlpWriteLog(M, T, " [3 timer:");
    return;
  }
  if (total < KTL_RPC_BODY_POS || !(p[1] & KxPacTyLongHdr)) {
    dcb->DCbBufLen = 0;
    return;
  }
  u8 sub = p[KTL_RPC_SUBID_POS];
  K3HlpWriteLogU16(M, T, "[3# %02X", sub);
  K3HlpWriteLog(M, T, K3SubTxt(sub));
  bool local = K3CallIsLocal(p);
  switch (sub) {
    case K3SUB_SNM:
      if (!local || total < K3SNM_REC_LEN) {
        K3HlpWriteLog(M, T, " SNM refused: not a local call");
        dcb->DCbBufLen = 0;
        return;
      }
      K3SnmHandler(reinterpret_cast<K3SnmRecord*>(p), 1);
      return;
    case K3SUB_OWNER:
    case K3SUB_MODEM: {
      if (!local || total < K3SNM_REC_LEN) {
        K3HlpWriteLog(M, T, " Owner call refused: not a local call");
        dcb->DCbBufLen = 0;
        return;
      }
      auto* rec = reinterpret_cast<K3SnmRecord*>(p);
      K3OwnerRoutine r =
          K3LookupOwnerRoutine(sub == K3SUB_OWNER ? rec->ownerRoutine : rec->modemRoutine);
      if (!r) {
        dcb->DCbBufLen = 0;
        return;
      }
      r(rec);
      return;  // the record goes back as the answer
    }
    default:
      // Log, user, info, access, classroom, gateway and DNS services do no
      // work on this host; unknown sub ids neither.
      dcb->DCbBufLen = 0;
      return;
  }
}
