// Safe sessions, the core's side: opening a port carried by a safe
// session, handing its SEND and RECEIVE blocks to the driver's threads one
// at a time and completing them, and the hang-up from either side.
#include "ktl/core/ktl_safesess.hpp"

#include <sys/socket.h>

#include <cstring>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl2_bind.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_log.hpp"
#include "ktl/core/ktl_stack.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

// The level-2 side of one safe session. It lives until both the port has
// let go of it (K2xFreeKyCb) and the driver has (K2SafeSessRelease): the
// driver's threads may still report after the port is gone.
struct K2SafeSess {
  Ktl2Stack* stack = nullptr;
  KyCb* port = nullptr;  // null once the port has been freed
  KtlAddr peer{};
  KtlSafeSess* record = nullptr;
  std::atomic<int> refs{2};
  // Set when the port lets go: later reports of the driver are dropped
  // without touching level 2 (which may be closing).
  std::atomic<bool> detached{false};
};

namespace {

using ktllog::Log;

void Drop(K2SafeSess* s) {
  if (--s->refs == 0) delete s;
}

// Level 2 taken from a driver thread.
struct L2Hold {
  explicit L2Hold(Ktl2Stack* stack) : stack(stack) {
    K2Lock(stack);
    stack->glop->L2Busy = 1;
  }
  ~L2Hold() {
    stack->glop->L2Busy = 0;
    K2Unlock(stack);
  }
  Ktl2Stack* stack;
};

DCB* TakeHead(DCB** head) {
  DCB* dcb = *head;
  if (dcb) {
    *head = dcb->DCbLink;
    dcb->DCbLink = nullptr;
  }
  return dcb;
}

}  // namespace

// ---------------------------------------------------------------------------
// Level 0

KtlSafeSess* K0SafeSessInit(void* owner, const KtlAddr* peer, const sockaddr_in* address) {
  K0Cb* net = nullptr;
  KtlFindK0CbFromKtlAddr(peer, &net);
  if (net == nullptr || net->SafeSessInit == nullptr) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, " SafeSess: no net serves the address ");
    return nullptr;
  }
  sockaddr_in a{};
  if (address != nullptr) {
    a.sin_family = AF_INET;
    a.sin_port = address->sin_port;
    a.sin_addr = address->sin_addr;
  }
  return static_cast<KtlSafeSess*>(net->SafeSessInit(owner, address != nullptr ? &a : nullptr));
}

void K0SafeSessSend(KtlSafeSess* record, DCB* dcb) {
  record->sendDcb = dcb;
  K3HlpGiveUpSerialization(record->sendSem);
}

void K0SafeSessRecv(KtlSafeSess* record, DCB* dcb) {
  record->recvCapacity = DcbGetU16(dcb, DCB_POS_RECV_CAPACITY);
  record->recvDcb = dcb;
  K3HlpGiveUpSerialization(record->recvSem);
}

void K0SafeSessClose(KtlSafeSess* record) {
  record->state = 2;
  // Wakes a thread blocked in connect, accept, send or receive.
  if (record->shutdownFd != nullptr) {
    int fd = record->dataSocket.load();
    if (fd >= 0) record->shutdownFd(fd, SHUT_RDWR);
    fd = record->socket.load();
    if (fd >= 0) record->shutdownFd(fd, SHUT_RDWR);
  }
  K3HlpGiveUpSerialization(record->recvSem);
  // Last: once the close lock is free the receive thread frees the record.
  K3HlpGiveUpSerialization(record->closeSem);
}

// ---------------------------------------------------------------------------
// Level 2

void K2SafeSessNewState(KtlSafeSess* record, u32 state) {
  auto* s = static_cast<K2SafeSess*>(record->owner);
  if (s->detached.load()) return;
  L2Hold hold(s->stack);
  KyCb* port = s->port;
  if (port == nullptr) return;
  if (state == 1 && port->KyState == K2ST_SESSCONFIG) {
    Log("\r\nSafeSess: now session ");
    K2xStartSession(s->stack, port);
  } else if (state == 2) {
    Log("\r\nSafeSess: ended ");
    K2xHangUpAll(s->stack, port, KTLRC_SESSION_CLOSED);
  }
}

void K2SafeSessSendPost(KtlSafeSess* record) {
  auto* s = static_cast<K2SafeSess*>(record->owner);
  if (s->detached.load()) return;
  L2Hold hold(s->stack);
  KyCb* port = s->port;
  if (port == nullptr) return;
  DCB* done = TakeHead(&port->KyDcbQueue);
  if (port->KyDcbQueue) K0SafeSessSend(record, port->KyDcbQueue);
  if (done) K2xCallPost(s->stack, done, KTLRC_OK);
}

void K2SafeSessRecv(KtlSafeSess* record) {
  auto* s = static_cast<K2SafeSess*>(record->owner);
  if (s->detached.load()) return;
  L2Hold hold(s->stack);
  KyCb* port = s->port;
  if (port == nullptr) return;
  DCB* done = TakeHead(&port->KyRdQueue);
  if (port->KyRdQueue) K0SafeSessRecv(record, port->KyRdQueue);
  if (done) {
    done->DCbBufLen = record->recvLen;
    K2xCallPost(s->stack, done, KTLRC_OK);
  }
}

void K2SafeSessRelease(void* owner) {
  Drop(static_cast<K2SafeSess*>(owner));
}

// The port lets go of its safe session (level 2 owned): the session ends.
void K2SafeSessDetach(KyCb* port) {
  K2SafeSess* s = port->KySafe;
  port->KySafe = nullptr;
  s->port = nullptr;
  s->detached = true;
  if (s->record != nullptr) K0SafeSessClose(s->record);
  Drop(s);
}

// SEND, RECEIVE and HANGUP on a port carried by a safe session (level 2
// owned, the port in session); false when the port has none.
bool K2SafeSessCommand(Ktl2Stack* stack, KyCb* port, DCB* dcb) {
  K2SafeSess* s = port->KySafe;
  if (s == nullptr) return false;
  switch (dcb->DCbCmd) {
    case DCB_CMD_SEND:
      // Never sent by the packet scheduler.
      DcbSetU8(dcb, DCB_POS_SEND_STATUS, 2);
      if (!K2xChainDCB(&port->KyDcbQueue, dcb)) {
        dcb->DCbRetCode = KTLRC_DUPLICATE;
        return true;
      }
      if (port->KyDcbQueue == dcb) K0SafeSessSend(s->record, dcb);
      return true;
    case DCB_CMD_RECEIVE:
      if (!K2xChainDCB(&port->KyRdQueue, dcb)) {
        dcb->DCbRetCode = KTLRC_DUPLICATE;
        return true;
      }
      if (port->KyRdQueue == dcb) K0SafeSessRecv(s->record, dcb);
      return true;
    case DCB_CMD_HANGUP:
      K2xHangUpAll(stack, port, KTLRC_SESSION_CLOSED);
      K2xCallPost(stack, dcb, KTLRC_OK);
      return true;
    default:
      return false;
  }
}

// A block the driver holds is not taken back by a cancel.
bool K2SafeSessBusy(const KyCb* port, const DCB* dcb) {
  return port->KySafe != nullptr && port->KyState == K2ST_SESSION &&
         (port->KyDcbQueue == dcb || port->KyRdQueue == dcb);
}

// ---------------------------------------------------------------------------
// Application entry

u8 KtlSafeSessSubmit(DCB* dcb, const KtlAddr* peer, const sockaddr_in* address, u16* boundPort) {
  if (dcb == nullptr || peer == nullptr) return KTLRC_INVALID_COMMAND;
  KtlStack* ks = KtlCur();
  Ktl2Stack* stack = Ktl2Of(ks);
  const bool calling = address != nullptr;
  if (stack == nullptr || !ks->open ||
      dcb->DCbCmd != (calling ? DCB_CMD_CALL : DCB_CMD_LISTEN)) {
    dcb->DCbRetCode = KTLRC_INVALID_COMMAND;
    return dcb->DCbRetCode;
  }
  K2Lock(stack);
  GlopMain* g = stack->glop;
  if (g->L2Busy) {
    K2Unlock(stack);
    dcb->DCbRetCode = KTLRC_INVALID_COMMAND;
    return dcb->DCbRetCode;
  }
  g->L2Busy = 1;
  dcb->DCbRetCode = KTLRC_PENDING;
  dcb->DCbLink = nullptr;
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, calling ? " SafeSess CALL " : " SafeSess LISTEN ");
  KyCb* port = K2xFindFreeKyCb(stack, dcb);
  if (port != nullptr) {
    port->KyState = K2ST_SESSCONFIG;
    port->KyPeer = *peer;
    auto* s = new K2SafeSess();
    s->stack = stack;
    s->port = port;
    s->peer = *peer;
    port->KySafe = s;
    KtlSafeSess* record = K0SafeSessInit(s, peer, address);
    if (record == nullptr) {
      port->KySafe = nullptr;
      delete s;
      K2xSetRetCandPostandFree(stack, port, KTLRC_NO_SESSION_ON_NET);
    } else {
      s->record = record;
      if (boundPort != nullptr) *boundPort = ntohs(record->socketPort);
    }
  }
  const u8 rc = dcb->DCbRetCode;
  g->L2Busy = 0;
  K2Unlock(stack);
  return rc;
}
