// The KTL API: submit and wait, command helpers, application events, settings
// and the level-2 ownership bracket.
#include <cstring>

#include "ktl/core/ktl_core.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

constexpr u32 M = K3LOG_MOD_KTL;
void Log(const char* t) {
  K3HlpWriteLog(M, K3LOG_SEV_TRACE, t);
}

bool KnownLevel2Command(u8 cmd) {
  switch (cmd) {
    case DCB_CMD_CANCEL:
    case DCB_CMD_LISTEN_SPECIFIC:
    case DCB_CMD_CALL:
    case DCB_CMD_LISTEN:
    case DCB_CMD_HANGUP:
    case DCB_CMD_SEND:
    case DCB_CMD_RECEIVE:
    case DCB_CMD_ADD_NAME:
    case DCB_CMD_DELETE_NAME:
    case DCB_CMD_CALL_REMOTE_PROC:
    case DCB_CMD_EXECUTE_PROC:
    case DCB_CMD_SEND_MORE:
    case DCB_CMD_HANGUP_SAME_NET:
    case DCB_CMD_CRYPT_STATUS:
    case DCB_CMD_CRYPT_CONNECT:
      return true;
    default:
      return false;
  }
}

u8 WaitIf(DCB* dcb, u8 rc, u8 wait) {
  if (wait && rc == KTLRC_PENDING) return KtlWait(dcb);
  return rc;
}

void PostUserCall(void* record, u16 command) {
  KtlStack* s = KtlCur();
  K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, " KTL posting application with command : %i ", command);
  if (s->glop && s->glop->PostUser) s->glop->PostUser(record);
  Log(" KTL post returned ");
}

}  // namespace

const char* KtlCmdText(u8 command) {
  switch (command) {
    case DCB_CMD_CANCEL:
      return "CANCEL";
    case DCB_CMD_LISTEN_SPECIFIC:
      return "LISTEN SPECIFIC";
    case DCB_CMD_CALL:
      return "CALL";
    case DCB_CMD_LISTEN:
      return "LISTEN";
    case DCB_CMD_HANGUP:
      return "HANGUP";
    case DCB_CMD_SEND:
      return "SEND";
    case DCB_CMD_RECEIVE:
      return "RECEIVE";
    case DCB_CMD_ADD_NAME:
      return "ADD NAME";
    case DCB_CMD_DELETE_NAME:
      return "DELETE NAME";
    case DCB_CMD_CALL_REMOTE_PROC:
      return "CALL REMOTE PROC";
    case DCB_CMD_EXECUTE_PROC:
      return "EXECUTE PROC";
    case DCB_CMD_SEND_MORE:
      return "SEND MORE";
    case DCB_CMD_HANGUP_SAME_NET:
      return "HANGUP SAME NET";
    case DCB_CMD_STREAM_ALLOC:
      return "STREAM ALLOC";
    case DCB_CMD_STREAM_SEND:
      return "STREAM SEND";
    case DCB_CMD_STREAM_CONFIG:
      return "STREAM CONFIG";
    case DCB_CMD_STREAM_CRYPT_HANDLE:
      return "STREAM CRYPT HANDLE";
    case DCB_CMD_CRYPT_STATUS:
      return "CRYPT STATUS";
    case DCB_CMD_CRYPT_CONNECT:
      return "CRYPT CONNECT";
    default:
      return "<CMD>";
  }
}

void KtlLogCmd(u8 command) {
  Log(KtlCmdText(command));
}

u8 KtlSubmit(DCB* dcb) {
  KtlStack* s = KtlCur();
  GlopMain* g = s->glop;
  if (!dcb) return KTLRC_INVALID_COMMAND;
  if (!s->open || !g) {
    // No transport: refused at once, nothing is posted.
    dcb->DCbRetCode = KTLRC_INVALID_COMMAND;
    return dcb->DCbRetCode;
  }
  K3HlpWriteLogIndent(M, K3LOG_SEV_TRACE, 1, "\r\n");
  K3HlpWriteLogUXX(M, K3LOG_SEV_TRACE, "[KTL2:%p", reinterpret_cast<std::uintptr_t>(dcb));
  K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, " P=%1u", g->PostDepth);
  kyuSerializeAccess(s->semL2);
  if (g->L2Busy) {
    // Level 2 marked busy by someone not holding its lock: an internal
    // error. Refuse the block instead of working without the lock.
    kyuGiveUpSerialization(s->semL2);
    K3HlpWriteLog(M, K3LOG_SEV_ERROR, " KTL2: level 2 busy without its lock");
    K3HlpWriteLogIndent(M, K3LOG_SEV_TRACE, -1, "\r\nKTL2]");
    dcb->DCbRetCode = KTLRC_INVALID_COMMAND;
    return dcb->DCbRetCode;
  }
  g->L2Busy = 1;
  dcb->DCbRetCode = KTLRC_PENDING;
  dcb->DCbLink = nullptr;
  DcbSetU8(dcb, DCB_POS_SEND_STATUS, 0);
  KtlLogCmd(dcb->DCbCmd);
  bool bad = !KnownLevel2Command(dcb->DCbCmd) || !s->l2.command;
  if (bad) {
    dcb->DCbRetCode = KTLRC_INVALID_COMMAND;
    K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, "KTL2c: Bad command=%02X", dcb->DCbCmd);
  } else {
    if (dcb->DCbCmd == DCB_CMD_SEND)
      K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, "(len=%u)", dcb->DCbBufLen);
    s->l2.command(s, dcb);
  }
  // Read with level 2 still held: once it is released, the block may be
  // completed and its code changed on another thread, so only a code read
  // here tells the caller whether a post is still to come (0xFF).
  const u8 rc = dcb->DCbRetCode;
  g->L2Busy = 0;
  kyuGiveUpSerialization(s->semL2);
  if (!bad && g->PostDepth == 0) kyuGiveUpSerialization(s->semWake);
  K3HlpWriteLogIndent(M, K3LOG_SEV_TRACE, -1, "\r\nKTL2]");
  return rc;
}

u8 Ktl2Submit(DCB* dcb) {
  return KtlSubmit(dcb);
}

u8 Ktl3Submit(DCB* dcb) {
  KtlStack* s = KtlCur();
  if (s->open && s->l2.level3Submit) return s->l2.level3Submit(s, dcb);
  return Ktl2Submit(dcb);
}

u8 K2xSubmit(DCB* dcb) {
  K2RpcStartPost();
  u8 rc = KtlSubmit(dcb);
  if (!K2RpcEndPost()) return 0xFE;
  return rc;
}

u8 KtlWait(DCB* dcb) {
  while (reinterpret_cast<volatile u8&>(dcb->DCbRetCode) == KTLRC_PENDING) K3HlpSleep(10);
  return dcb->DCbRetCode;
}
u8 K3HlpWaitDcbCompletion(DCB* dcb) {
  return KtlWait(dcb);
}
u32 KtlWaitForKtlEvent(u32 milliseconds) {
  K3HlpSleep(milliseconds);
  return 0;
}

u8 KtlAddName(DCB* dcb, const char* text, u8 nameType, u8 wait) {
  dcb->DCbCmd = DCB_CMD_ADD_NAME;
  KtlFillName(dcb->DCbLocalName.KtlNameBytes, text, nameType);
  dcb->DCbBufLen = 0;
  return WaitIf(dcb, KtlSubmit(dcb), wait);
}
u8 KtlAddGroupName(DCB* dcb, const char* text, u8 nameType, u8 wait) {
  dcb->DCbCmd = DCB_CMD_ADD_NAME;
  KtlFillName(dcb->DCbLocalName.KtlNameBytes, text, nameType);
  dcb->DCbBufLen = 1;
  return WaitIf(dcb, KtlSubmit(dcb), wait);
}
u8 KtlDeleteName(DCB* dcb, const char* text, u8 nameType, u8 wait) {
  dcb->DCbCmd = DCB_CMD_DELETE_NAME;
  KtlFillName(dcb->DCbLocalName.KtlNameBytes, text, nameType);
  return WaitIf(dcb, KtlSubmit(dcb), wait);
}
u8 KtlCall(DCB* dcb, const char* text, u8 wait) {
  u8* name = dcb->DCbRemoteName.KtlNameBytes;
  std::memset(name, 0, KTL_NAME_LEN);
  if (text) std::memcpy(name, text, strnlen(text, KTL_NAME_LEN));
  KtlConvertToKTLName(name);
  dcb->DCbCmd = DCB_CMD_CALL;
  return WaitIf(dcb, KtlSubmit(dcb), wait);
}
u8 KtlListen(DCB* dcb, const char* text, u8 wait) {
  dcb->DCbCmd = DCB_CMD_LISTEN;
  KtlFillName(dcb->DCbRemoteName.KtlNameBytes, text, 0);
  return WaitIf(dcb, KtlSubmit(dcb), wait);
}
u8 KtlHangUp(DCB* dcb, u8 wait) {
  dcb->DCbCmd = DCB_CMD_HANGUP;
  return WaitIf(dcb, KtlSubmit(dcb), wait);
}
u8 KtlSend(DCB* dcb, void* buffer, u16 length, u8 wait) {
  dcb->DCbCmd = DCB_CMD_SEND;
  dcb->DCbBuffer = buffer;
  dcb->DCbBufLen = length;
  return WaitIf(dcb, KtlSubmit(dcb), wait);
}
u8 KtlReceive(DCB* dcb, void* buffer, u16 length, u8 wait) {
  dcb->DCbCmd = DCB_CMD_RECEIVE;
  DcbSetU16(dcb, 10, 0);
  dcb->DCbBuffer = buffer;
  dcb->DCbBufLen = length;
  return WaitIf(dcb, KtlSubmit(dcb), wait);
}

void KtlPostUser(void* record, u16 command) {
  if (record) std::memcpy(record, &command, 2);
  PostUserCall(record, command);
}

void KtlPostUserTCP(u16 command, const u8 address[6], void* context) {
  KtlPostUserEvent ev{};
  ev.Command = command;
  if (address) {
    std::memcpy(&ev.Address, address, 4);
    std::memcpy(&ev.Port, address + 4, 2);
  }
  ev.Context = context;
  PostUserCall(&ev, command);
}

u8 KtlIsCustomCallRetry() {
  return K3HlpGetPrivateProfileInt("KTL", "CallRetry", 0xFFFF) != 0xFFFF;
}
void KtlSetCallRetry(u16 n) {
  if (KtlCur()->glop) KtlCur()->glop->K2MaCallRetry = n;
}
u16 KtlGetCallRetry() {
  return KtlCur()->glop ? KtlCur()->glop->K2MaCallRetry : 0;
}

u8 K2GetPriorityKtlName(KtlName* name) {
  GlopMain* g = KtlCur()->glop;
  if (!g || !g->NameTable || !name) return 0;
  const u8* pick = nullptr;
  for (int pass = 0; pass < 3 && !pick; ++pass) {
    for (u16 i = 0; i < g->NameCount && !pick; ++i) {
      const u8* e = g->NameTable + i * KTL_NAME_ENTRY_LEN;
      if (!e[0]) continue;
      u8 first = e[1];
      if ((pass == 0 && first >= 32) || (pass == 1 && first == KTL_NAME_IPV4) ||
          (pass == 2 && first == KTL_NAME_STATION))
        pick = e + 1;
    }
  }
  if (!pick) return 0;
  std::memcpy(name->KtlNameBytes, pick, KTL_NAME_LEN);
  return 1;
}

// ---------------------------------------------------------------------------
// Level-2 ownership

namespace {
thread_local bool t_levelLost = false;
}  // namespace

u8 K2LevelLostOnThisThread() {
  return t_levelLost ? 1 : 0;
}
void K2ClearLevelLost() {
  t_levelLost = false;
}

u8 K2TakeBothSemKTL2(u8 caller) {
  KtlStack* s = KtlCur();
  kyuSerializeAccess(s->semL2);
  if (caller != 17) Log("(\xEF\xBF\xBD");
  if (s->glop->L2Busy) {
    kyuGiveUpSerialization(s->semL2);
    return 0;
  }
  s->glop->L2Busy = 1;
  return 1;
}

u8 K2RelBothSemKTL2(u8 caller) {
  KtlStack* s = KtlCur();
  u8 was = s->glop->L2Busy;
  s->glop->L2Busy = 0;
  if (caller != 17) Log("\xEF\xBF\xBD)");
  kyuGiveUpSerialization(s->semL2);
  return was;
}

void K2RpcStartPost() {
  KtlStack* s = KtlCur();
  ++s->glop->PostDepth;
  s->glop->L2Busy = 0;
  kyuGiveUpSerialization(s->semL2);
  Log("\xEF\xBF\xBD)");
  K3HlpWriteLogIndent(M, K3LOG_SEV_TRACE, 1, "\r\n[P");
}

u8 K2RpcEndPost() {
  KtlStack* s = KtlCur();
  kyuSerializeAccess(s->semL2);
  Log("(\xEF\xBF\xBD");
  u8 ok = 1;
  if (s->glop->L2Busy) {
    // Someone marked level 2 busy without holding its lock: stop here
    // rather than go on without the lock.
    kyuGiveUpSerialization(s->semL2);
    K3HlpWriteLog(M, K3LOG_SEV_ERROR, " K2RpcEndPost: level 2 busy without its lock");
    t_levelLost = true;
    ok = 0;
  } else {
    s->glop->L2Busy = 1;
  }
  K3HlpWriteLogIndent(M, K3LOG_SEV_TRACE, static_cast<i32>(-1), "\r\nP]");
  --s->glop->PostDepth;
  return ok;
}
