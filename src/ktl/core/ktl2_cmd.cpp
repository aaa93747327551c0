// Level-2 session commands: the handlers KtlSubmit dispatches to.
#include <cstring>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl_log.hpp"
#include "ktl/core/ktl_packet.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

void K2Lock(Ktl2Stack* stack) {
  if (stack->lock)
    stack->lock(stack);
  else
    stack->lock6.lock();
}

void K2Unlock(Ktl2Stack* stack) {
  if (stack->unlock)
    stack->unlock(stack);
  else
    stack->lock6.unlock();
}

void K2PostStart(Ktl2Stack* stack) {
  if (stack->postStart) {
    stack->postStart(stack);
    return;
  }
  ++stack->glop->PostDepth;
  stack->glop->L2Busy = 0;
  stack->lock6.unlock();
}

void K2PostEnd(Ktl2Stack* stack) {
  if (stack->postEnd) {
    stack->postEnd(stack);
    return;
  }
  stack->lock6.lock();
  stack->glop->L2Busy = 1;
  --stack->glop->PostDepth;
}

u8 K2xSubmit(Ktl2Stack* stack, DCB* dcb) {
  K2PostStart(stack);
  u8 rc = stack->submit ? stack->submit(stack, dcb) : Ktl2StackSubmit(stack, dcb);
  K2PostEnd(stack);
  return rc;
}

u8 Ktl2StackSubmit(Ktl2Stack* stack, DCB* dcb) {
  K2Lock(stack);
  GlopMain* g = stack->glop;
  if (g->L2Busy) {
    K2Unlock(stack);
    return dcb->DCbRetCode;
  }
  g->L2Busy = 1;
  dcb->DCbRetCode = KTLRC_PENDING;
  dcb->DCbLink = nullptr;
  DcbSetU8(dcb, DCB_POS_SEND_STATUS, 0);
  Ktl2Command(stack, dcb);
  u8 rc = dcb->DCbRetCode;
  g->L2Busy = 0;
  K2Unlock(stack);
  return rc;
}

namespace {

using ktllog::Log;
using ktllog::LogU;
using ktllog::M;

void PostCode(Ktl2Stack* stack, DCB* dcb, u8 code) {
  K2xCallPost(stack, dcb, code);
}

void K2cCancel(Ktl2Stack* stack, DCB* dcb) {
  DCB* target = static_cast<DCB*>(dcb->DCbBuffer);
  GlopMain* g = stack->glop;
  Log(" CANCEL ");
  K3HlpWriteLogUXX(M, K3LOG_SEV_TRACE, "cancelling pDcbTmp:%lX",
                   reinterpret_cast<uintptr_t>(target));
  for (int queue = 0; queue < 2 && target; ++queue) {
    for (u16 i = 0; i < g->PortCount; ++i) {
      KyCb* port = &g->PortTable[i];
      if (port->KyPort == 0) continue;
      DCB** head = queue == 0 ? &port->KyDcbQueue : &port->KyRdQueue;
      if (K2SafeSessBusy(port, target)) break;
      if (!K2xUnChainDCB(head, target)) continue;
      if (port->KyState != K2ST_SESSION && !port->KyDcbQueue && !port->KyRdQueue &&
          port->KyPort != KTL_PORT_PROC)
        K2xFreeKyCb(stack, port);
      Log(" CANCELED ");
      dcb->DCbRetCode = KTLRC_OK;
      K2xCallPost(stack, target, KTLRC_CANCELLED);
      return;
    }
  }
  Log(" NOT FOUND NOT CANCELED ");
  dcb->DCbRetCode = KTLRC_CANCEL_NOT_FOUND;
}

// A multi-session block: its resources, or the block is posted 247.
bool SetupMulti(Ktl2Stack* stack, KyCb* port, DCB* dcb, u8 caller) {
  if (K2xAllocMulti(stack, port, dcb, caller)) return true;
  port->KyDcbQueue = nullptr;
  K2xFreeKyCb(stack, port);
  PostCode(stack, dcb, KTLRC_MULTI_RESOURCES);
  return false;
}

void K2cListenSpecific(Ktl2Stack* stack, DCB* dcb) {
  KyCb* port = K2xFindFreeKyCb(stack, dcb);
  if (!port) return;
  port->KyState = K2ST_LISTEN;
  std::memcpy(&port->KyName, &dcb->DCbLocalName, KTL_NAME_LEN);
  if (dcb->DCbLocalName.KtlNameBytes[0] != KTL_NAME_LISTENSPEC) {
    port->KyDcbQueue = nullptr;
    K2xFreeKyCb(stack, port);
    PostCode(stack, dcb, KTLRC_BAD_LISTEN_NAME);
    return;
  }
  if (DcbGetU8(dcb, 8)) {
    SetupMulti(stack, port, dcb, 0);
    return;
  }
  if (stack->enc.infoCmd) stack->enc.infoCmd(port, dcb);
}

void K2cListen(Ktl2Stack* stack, DCB* dcb) {
  KyCb* port = K2xFindFreeKyCb(stack, dcb);
  if (!port) return;
  port->KyState = K2ST_LISTEN;
  if (DcbGetU8(dcb, 8)) {
    SetupMulti(stack, port, dcb, 0);
    return;
  }
  if (stack->enc.infoCmd) stack->enc.infoCmd(port, dcb);
  K2xServeWaitingCall(stack);
}

void K2cCall(Ktl2Stack* stack, DCB* dcb) {
  KyCb* port = K2xFindFreeKyCb(stack, dcb);
  if (!port) return;
  K3HlpWriteLogKtlName(M, K3LOG_SEV_TRACE, " calling ", dcb->DCbRemoteName.KtlNameBytes,
                       KTL_NAME_LEN);
  if (DcbGetU8(dcb, 8)) {
    if (!SetupMulti(stack, port, dcb, 1)) return;
    port->KyState = K2ST_CALLING;
    port->KyRetry = 0;
    K2cCallTimO(stack, port);
    return;
  }
  if (!K2xNameRegistered(stack, dcb->DCbLocalName.KtlNameBytes)) {
    port->KyDcbQueue = nullptr;
    K2xFreeKyCb(stack, port);
    PostCode(stack, dcb, KTLRC_NAME_NOT_FOUND);
    return;
  }
  if (stack->enc.infoCmd) stack->enc.infoCmd(port, dcb);
  port->KyState = K2ST_CALLING;
  port->KyRetry = 0;
  K2cCallTimO(stack, port);
}

void K2cHangUp(Ktl2Stack* stack, DCB* dcb) {
  KyCb* port = K2xChkDCBsession(stack, dcb);
  if (!port) return;
  if (K2SafeSessCommand(stack, port, dcb)) return;
  if (port->KyMulti && dcb->DCbBufLen == 2) {
    // Erase one member of a multi-session; the session goes on.
    u8 found = dcb->DCbBuffer &&
               K2xEraseMultiUserEx(stack, port, static_cast<const u8*>(dcb->DCbBuffer) + 2);
    if (!found) Log("\r\nK2xFindMultiUserInPortEx:NOT found");
    PostCode(stack, dcb, found ? KTLRC_OK : KTLRC_INVALID_SESSION);
    return;
  }
  if (!port->KyMulti && stack->enc.infoCmd) stack->enc.infoCmd(port, dcb);
  port->KyState = K2ST_HANGUP;
  K2xChainDCB(&port->KyRdQueue, dcb);
  port->KyRetry = dcb->DCbBufLen == 1 ? 6 : 0;
  if (port->KyRetry == 6) Log("\r\nK2cHangUp: DIRECT HANGUP specified.");
  K2cHangUpTimO(stack, port);
}

void K2cSend(Ktl2Stack* stack, DCB* dcb) {
  DcbSetU16(dcb, DCB_POS_SEND_ELAPSED, 0);
  LogU("  SendStatus=%u", DcbGetU8(dcb, DCB_POS_SEND_STATUS));
  KyCb* port = K2xChkDCBsession(stack, dcb);
  if (!port) {
    Log(" No KyCb to load/no session ");
    return;
  }
  if (K2SafeSessCommand(stack, port, dcb)) return;
  if (port->KyMulti) {
    DcbSetU16(dcb, DCB_POS_SEND_OFS, 0);
    DcbSetU8(dcb, DCB_POS_SEND_STATUS, 0);
    if (!K2xChainDCB(&port->KyDcbQueue, dcb)) {
      dcb->DCbRetCode = KTLRC_DUPLICATE;
      return;
    }
    K2xMultiSend(stack, port);
    K2xUpdateRoomWanted(stack);
    return;
  }
  if (port->KyKelInfo[0] & 0x80) {
    if (stack->enc.infoData) {
      u8 rc = stack->enc.infoData(dcb);
      if (rc != 0 && rc != 0xFF) {
        PostCode(stack, dcb, rc);
        return;
      }
    }
  }
  // A block that is already queued or awaits acknowledgement is refused at
  // once; the queued instance goes on undisturbed.
  for (DCB* d = port->KyDcbQueue; d; d = d->DCbLink) {
    if (d == dcb) {
      K3HlpWriteLogUXX(M, K3LOG_SEV_TRACE, "\r\nK2cSend: Send DCB in USE! %lX",
                       reinterpret_cast<uintptr_t>(dcb));
      dcb->DCbRetCode = KTLRC_DUPLICATE;
      return;
    }
  }
  if (dcb == port->KyOldDcb) {
    K3HlpWriteLogUXX(M, K3LOG_SEV_TRACE, "\r\nK2cSend: Send DCB in USE! %lX",
                     reinterpret_cast<uintptr_t>(dcb));
    dcb->DCbRetCode = KTLRC_DUPLICATE;
    return;
  }
  K2xChainDCB(&port->KyDcbQueue, dcb);
  DCB* head = port->KyDcbQueue;
  if (DcbGetU8(head, DCB_POS_SEND_STATUS) < 2) {
    if (!port->KyOldDcb || port->KyJmpOffset == 0xFFFF)
      K2xSendRecPac(stack, port);
    else
      DcbSetU8(head, DCB_POS_SEND_STATUS, 254);
  } else {
    Log(" DCB sndstatus > 1");
  }
  K2xUpdateRoomWanted(stack);
}

void K2cRecv(Ktl2Stack* stack, DCB* dcb) {
  KyCb* port = K2xChkDCBsession(stack, dcb);
  if (!port) return;
  if (K2SafeSessCommand(stack, port, dcb)) return;
  DcbSetU16(dcb, DCB_POS_RECV_GAPSTART, 0);
  DcbSetU16(dcb, DCB_POS_RECV_GAPEND, 0);
  K2xChainDCB(&port->KyRdQueue, dcb);
}

void K2cAddName(Ktl2Stack* stack, DCB* dcb) {
  KyCb* port = K2xFindFreeKyCb(stack, dcb);
  if (!port) return;
  port->KyRetry = (dcb->DCbBufLen & 1) ? 255 : 0;
  if (dcb->DCbBufLen & 1) Log(" GROUP");
  // Name queries go to port 2 of every net.
  port->KyPeer = KtlAddr{0, KTL_PORT_NAMESERVICE, {0, 0, 0, 0, 0, 0}};
  K2cAddNameTimO(stack, port);
}

void K2cDelName(Ktl2Stack* stack, DCB* dcb) {
  GlopMain* g = stack->glop;
  for (u16 i = 0; g->NameTable && i < g->NameCount; ++i) {
    u8* e = g->NameTable + i * KTL_NAME_ENTRY_LEN;
    // The name that registration and look-ups would match: letters
    // without regard to case.
    if (e[0] && K3HlpKtlNamesEqual(e + 1, dcb->DCbLocalName.KtlNameBytes, KTL_NAME_LEN)) {
      e[0] = 0;
      if (stack->nameChanged) stack->nameChanged(stack, e + 1, 0);
      std::memset(e + 1, 0, KTL_NAME_LEN);
      Log(" DELETED.");
      PostCode(stack, dcb, KTLRC_OK);
      return;
    }
  }
  PostCode(stack, dcb, KTLRC_NAME_NOT_FOUND);
}

void K2cCallRpc(Ktl2Stack* stack, DCB* dcb) {
  u8* request = static_cast<u8*>(dcb->DCbBuffer);
  if (!request) {
    PostCode(stack, dcb, KTLRC_BAD_BUFFER);
    return;
  }
  u32 total = KX_PAC_LONG_HDR + K2GetU16(request, 3);
  u16 capacity = DcbGetU16(dcb, DCB_POS_RPC_CAPACITY);
  if (total > 0xFFFF || (capacity != 0 && total > capacity)) {
    PostCode(stack, dcb, KTLRC_BAD_BUFFER);
    return;
  }
  KyCb* port = K2xFindFreeKyCb(stack, dcb);
  if (!port) return;
  DcbSetU16(dcb, DCB_POS_ANSWERS_RECEIVED, 0);
  dcb->DCbBufLen = static_cast<u16>(total);
  if (request[KTL_RPC_SUBID_POS] == 1 && (K2GetU16(request, KTL_RPC_FLAGS_POS) & 0x10)) {
    stack->cancelHelp = dcb;
    Log(" Cancel help, block for incoming data that can post app");
  }
  port->KyRetry = 0;
  K2cCallProcTimO(stack, port);
}

void K2cExecProc(Ktl2Stack* stack, DCB* dcb) {
  KyCb* port = K2xFindKyCbPort(stack, KTL_PORT_PROC);
  if (!port) return;
  if (K2xUnChainDCB(&port->KyDcbQueue, dcb)) {
    Log(" c: RPC Dcb removed");
    dcb->DCbRetCode = KTLRC_CANCELLED;
    return;
  }
  K2xChainDCB(&port->KyDcbQueue, dcb);
  Log(" c: RPC Dcb NOW ACTIVE");
}

void K2cSendMore(Ktl2Stack* stack, DCB* dcb) {
  KyCb* port = K2xFindFreeKyCb(stack, dcb);
  if (!port) return;
  K2SendEmptyPost(stack);
  port = static_cast<KyCb*>(nullptr);
  // The scheduler may have posted blocks; find this block's record again.
  GlopMain* g = stack->glop;
  for (u16 i = 0; i < g->PortCount; ++i)
    if (g->PortTable[i].KyPort != 0 && g->PortTable[i].KyDcbQueue == dcb) port = &g->PortTable[i];
  if (port) {
    port->KyDcbQueue = nullptr;
    K2xFreeKyCb(stack, port);
  }
  PostCode(stack, dcb, KTLRC_OK);
}

void K2cHangUpSameNet(Ktl2Stack* stack, DCB* dcb) {
  u8 net = static_cast<u8>(dcb->DCbBufLen & 0xFF);
  GlopMain* g = stack->glop;
  bool found = false;
  LogU("\r\nHanging Up Net=%02X: ", net);
  for (u16 i = 0; i < g->PortCount; ++i) {
    KyCb* port = &g->PortTable[i];
    if (port->KyPort != 0 && port->KyState == K2ST_SESSION && port->KyPeer.KtlNet == net) {
      found = true;
      LogU(" Ktl2 Port=%02X: ", port->KyPort);
      port->KyRetry = 6;
      K2cHangUpTimO(stack, port);
    }
  }
  PostCode(stack, dcb, found ? KTLRC_OK : KTLRC_NO_SESSION_ON_NET);
}

bool KelInitialised(Ktl2Stack* stack) {
  return stack->enc.initialised && stack->enc.initialised();
}

void K2cKelStatus(Ktl2Stack* stack, DCB* dcb) {
  u8 flags = DcbGetU8(dcb, 9);
  u8* buf = static_cast<u8*>(dcb->DCbBuffer);
  if (!buf || dcb->DCbBufLen < 128) {
    PostCode(stack, dcb, KTLRC_BAD_BUFFER);
    return;
  }
  if (!(flags & 0x04)) std::memset(buf, 0, dcb->DCbBufLen);
  KyCb* port = static_cast<KyCb*>(dcb->DCbPort);
  u32 handle;
  if (port) {
    if (!K2xValidPort(stack, port) || port->KyPort == 0) {
      PostCode(stack, dcb, KTLRC_INVALID_SESSION);
      return;
    }
    u8 rc = stack->enc.getStatus ? stack->enc.getStatus(port->KyKelInfo, buf, dcb->DCbBufLen)
                                 : KTLRC_INVALID_SESSION;
    if (rc != 0xFF) {
      PostCode(stack, dcb, rc);
      return;
    }
    if (!KelInitialised(stack)) {
      PostCode(stack, dcb, KTLRC_KEL_NOT_INITIALISED);
      return;
    }
    if (flags & 0x02) {
      PostCode(stack, dcb, KTLRC_OK);
      return;
    }
    std::memcpy(&handle, buf + K2_CRYPT_STATUS_OWN_HANDLE, 4);
  } else {
    if (!KelInitialised(stack)) {
      PostCode(stack, dcb, KTLRC_KEL_NOT_INITIALISED);
      return;
    }
    if (flags & 0x04) {
      PostCode(stack, dcb, KTLRC_INVALID_COMMAND);
      return;
    }
    handle = DcbGetU32(dcb, 18);
  }
  K2PostStart(stack);
  u8 code = KTLRC_INVALID_SESSION;
  if (handle >= 256) {
    u32 r = stack->enc.ktl304 ? stack->enc.ktl304(handle, buf) : 642;
    code = r >= 255 ? KTLRC_INVALID_SESSION : static_cast<u8>(r);
  }
  K2xCallPostNoSem(dcb, code);
  K2PostEnd(stack);
}

void K2cKelConnectCfg(Ktl2Stack* stack, DCB* dcb, u8 flags) {
  u8* buf = static_cast<u8*>(dcb->DCbBuffer);
  u16 len = dcb->DCbBufLen;
  if (!buf || len == 0) {
    PostCode(stack, dcb, KTLRC_BAD_BUFFER);
    return;
  }
  K2PostStart(stack);
  u8 code;
  switch (flags & 0x0F) {
    case 0:
      code = (stack->enc.configGet && stack->enc.configGet(buf, len)) ? 0 : KTLRC_KEL_CONFIG;
      break;
    case 1:
      if (!stack->enc.configSet || !stack->enc.configSet(buf, len)) {
        code = KTLRC_KEL_CONFIG;
        break;
      }
      code = KTLRC_OK;
      if (!KelInitialised(stack)) {
        K2PostEnd(stack);
        if (KelInitialised(stack)) {
          PostCode(stack, dcb, KTLRC_OK);
          return;
        }
        if (stack->enc.setInitialised) stack->enc.setInitialised(1);
        K2PostStart(stack);
        if (!stack->enc.init || !stack->enc.init()) {
          K2PostEnd(stack);
          if (stack->enc.setInitialised) stack->enc.setInitialised(0);
          PostCode(stack, dcb, KTLRC_KEL_NOT_INITIALISED);
          return;
        }
      }
      break;
    case 4:
      code = (stack->enc.randQ1 && stack->enc.randQ1(nullptr, buf, len)) ? 0 : KTLRC_KEL_RANDOM;
      break;
    default:
      code = KTLRC_INVALID_COMMAND;
      break;
  }
  K2xCallPostNoSem(dcb, code);
  K2PostEnd(stack);
}

void K2cKelConnectKeyKill(Ktl2Stack* stack, DCB* dcb) {
  KyCb* port = static_cast<KyCb*>(dcb->DCbPort);
  u32 handle;
  if (port) {
    if (!K2xValidPort(stack, port) || port->KyPort == 0) {
      PostCode(stack, dcb, KTLRC_INVALID_SESSION);
      return;
    }
    u8 status[128] = {};
    u8 rc = stack->enc.getStatus ? stack->enc.getStatus(port->KyKelInfo, status, sizeof(status))
                                 : KTLRC_INVALID_SESSION;
    if (rc == 0) {
      PostCode(stack, dcb, KTLRC_NO_SESSION_ON_NET);
      return;
    }
    if (rc != 0xFF) {
      PostCode(stack, dcb, rc);
      return;
    }
    std::memcpy(&handle, status + K2_CRYPT_STATUS_OWN_HANDLE, 4);
  } else {
    handle = DcbGetU32(dcb, 18);
  }
  if (handle < 256) {
    PostCode(stack, dcb, KTLRC_INVALID_SESSION);
    return;
  }
  K2PostStart(stack);
  u32 r = stack->enc.keyRemove ? stack->enc.keyRemove(handle) : 642;
  u8 code;
  if (r == 669)
    code = KTLRC_PORT_CLOSING;
  else if (r == 642)
    code = KTLRC_INVALID_SESSION;
  else if (r < 255)
    code = static_cast<u8>(r);
  else
    code = KTLRC_KEL_RANDOM;
  K2xCallPostNoSem(dcb, code);
  K2PostEnd(stack);
}

void K2cKelConnect(Ktl2Stack* stack, DCB* dcb) {
  u8 flags = DcbGetU8(dcb, 9);
  if (!KelInitialised(stack) && (flags & 0xF4) != 0x60) {
    PostCode(stack, dcb, KTLRC_KEL_NOT_INITIALISED);
    return;
  }
  if ((flags & 0xF0) == 0x60)
    K2cKelConnectCfg(stack, dcb, flags);
  else if ((flags & 0xF0) == 0x80)
    K2cKelConnectKeyKill(stack, dcb);
  else
    PostCode(stack, dcb, KTLRC_INVALID_COMMAND);
}

}  // namespace

void Ktl2Command(Ktl2Stack* stack, DCB* dcb) {
  switch (dcb->DCbCmd) {
    case DCB_CMD_CANCEL:
      K2cCancel(stack, dcb);
      break;
    case DCB_CMD_LISTEN_SPECIFIC:
      K2cListenSpecific(stack, dcb);
      break;
    case DCB_CMD_CALL:
      K2cCall(stack, dcb);
      break;
    case DCB_CMD_LISTEN:
      K2cListen(stack, dcb);
      break;
    case DCB_CMD_HANGUP:
      K2cHangUp(stack, dcb);
      break;
    case DCB_CMD_SEND:
      K2cSend(stack, dcb);
      break;
    case DCB_CMD_RECEIVE:
      K2cRecv(stack, dcb);
      break;
    case DCB_CMD_ADD_NAME:
      K2cAddName(stack, dcb);
      break;
    case DCB_CMD_DELETE_NAME:
      K2cDelName(stack, dcb);
      break;
    case DCB_CMD_CALL_REMOTE_PROC:
      K2cCallRpc(stack, dcb);
      break;
    case DCB_CMD_EXECUTE_PROC:
      K2cExecProc(stack, dcb);
      break;
    case DCB_CMD_SEND_MORE:
      K2cSendMore(stack, dcb);
      break;
    case DCB_CMD_HANGUP_SAME_NET:
      K2cHangUpSameNet(stack, dcb);
      break;
    case DCB_CMD_CRYPT_STATUS:
      K2cKelStatus(stack, dcb);
      break;
    case DCB_CMD_CRYPT_CONNECT:
      K2cKelConnect(stack, dcb);
      break;
    default:
      dcb->DCbRetCode = KTLRC_INVALID_COMMAND;
      break;
  }
}

void Ktl2Open(Ktl2Stack* stack, GlopMain* glop) {
  stack->glop = glop;
  for (u16 i = 0; i < glop->PortCount; ++i) {
    std::memset(&glop->PortTable[i], 0, sizeof(KyCb));
    glop->PortTable[i].KyTimo = K2_TIMER_OFF;
  }
  glop->LastPortNumber = 3;
  DCB* proc = &glop->ProcDcb;
  std::memset(proc, 0, sizeof(*proc));
  proc->DCbCmd = DCB_CMD_EXECUTE_PROC;
  DcbSetU8(proc, DCB_POS_PROC_RPCID, K2PROCID);
  DcbSetU16(proc, DCB_POS_PROC_TIMER, 0xFFFF);
  proc->DCbPostRoutine = K2RpcInternal;
  proc->DCbRetCode = KTLRC_PENDING;
  K2xFindFreeKyCb(stack, proc);  // port 4
}

void Ktl2Close(Ktl2Stack* stack) {
  GlopMain* g = stack->glop;
  if (!g) return;
  stack->waitingCalls.clear();
  Ktl2CloseRpc(stack);
  Ktl2CloseFps(stack);
  K2xCloseMultiFps(stack);
  for (u16 i = 0; i < g->PortCount; ++i) {
    K2xFreeMulti(&g->PortTable[i]);
    // A safe session's threads must not report to a closed level 2.
    if (g->PortTable[i].KySafe) K2SafeSessDetach(&g->PortTable[i]);
  }
}
