// Registration of the encryption layer with the transport core.
#include "ktl/kel/kel_transport.hpp"

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "ktl/core/ktl_core.hpp"

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl3.hpp"
#include "ktl/core/ktl_stack.hpp"
#include "ktl/hlp/k3log_service.hpp"
#include "ktl/kel/kel_kex.hpp"
#include "ktl/kel/kel_kex_rpc.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_port.hpp"
#include "ktl/kel/kel_rand.hpp"
#include "ktl/kel/kel_stream.hpp"

namespace {

u8* InfoOf(void* port) {
  return port ? static_cast<KyCb*>(port)->KyKelInfo : nullptr;
}

void Done() {
  KEL_Done(nullptr);
}
// The core hands the port's 64 bytes of crypt information to these two.
void InfoCmd(void* info, DCB* dcb) {
  if (info != nullptr) KEL2KTL2InfoCmd(static_cast<u8*>(info), dcb);
}
u8 InfoData(DCB* dcb) {
  u8* info = InfoOf(dcb->DCbPort);
  return info ? KEL2KTL2InfoData(info, dcb) : 0;
}
u8 GetStatus(void* info, void* status, u16 length) {
  return KEL2KTL2GetStatus(static_cast<u8*>(info), static_cast<u8*>(status), length);
}
void PortInfoFree(void* info) {
  KEL2KTL2PortInfoFree(static_cast<u8*>(info));
}
u32 Ktl304(u32 handle, void* status) {
  return KTL304(handle, static_cast<u8*>(status));
}
u32 KeyRemove(u32 handle) {
  KelKeyRequest r;
  r.flags = KELREQ_KILL;
  r.handle = handle;
  return KelKeyClientGetKey(&r);
}

const KtlKelOps kOps = {Done,         InfoCmd, InfoData,  GetStatus,
                        PortInfoFree, Ktl304,  KeyRemove, KEL0RandQ1};

void* SendInit(u32 key) {
  return KEL1Ktl3SendInit(key);
}
void* RecvInit() {
  return KEL1Ktl3ReceiveInit();
}
bool Send(void* s, u8 flush) {
  return KEL1Ktl3Send(static_cast<KEL1Ktl3SendState*>(s), flush != 0);
}
bool Recv(void* s) {
  return KEL1Ktl3Receive(static_cast<KEL1Ktl3RecvState*>(s));
}
bool SendEmpty(void* s) {
  return KEL1Ktl3SendEmpty(static_cast<KEL1Ktl3SendState*>(s));
}
bool SendNewSubLev(void* s, u8 level) {
  return KEL1Ktl3SendNewSubLev(static_cast<KEL1Ktl3SendState*>(s), level);
}
void SendFree(void* s) {
  KEL1Ktl3SendFree(static_cast<KEL1Ktl3SendState*>(s));
}
void RecvFree(void* s) {
  KEL1Ktl3ReceiveFree(static_cast<KEL1Ktl3RecvState*>(s));
}

// The engine asks for the view of either kind of state; the receive state is
// told apart by its ring pointer, which a send state does not have at that
// place.
bool View(void* s, K3KelStreamView* v) {
  KEL1Ktl3View k{};
  if (KEL1Ktl3IsReceive(s))
    KEL1Ktl3ReceiveView(static_cast<KEL1Ktl3RecvState*>(s), &k);
  else
    KEL1Ktl3SendView(static_cast<KEL1Ktl3SendState*>(s), &k);
  v->in = k.in;
  v->inFill = k.inFill;
  v->inCapacity = k.inCapacity;
  v->out = k.out;
  v->outPos = k.outPos;
  v->outLen = k.outLen;
  v->lastError = k.lastError;
  v->keyHandle = k.keyHandle;
  return true;
}

const K3KelStreamOps kStreamOps = {SendInit,      RecvInit, Send,     Recv, SendEmpty,
                                   SendNewSubLev, SendFree, RecvFree, View};

void* FindPartner(void* receiveState) {
  return Ktl3StreamFindMatchingKel(receiveState);
}

// ---------------------------------------------------------------------------
// Level-2 remote procedure calls

// One CALL REMOTE PROC; shared by the caller and the post, the last one
// frees it, so a caller that stops waiting leaves nothing dangling.
struct L2Call {
  DCB dcb;  // first: the post finds the call from its block
  u8 buffer[2 * KEL2CPK_RECORD];
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  int refs = 2;
};

void L2Release(L2Call* c) {
  bool last;
  {
    std::lock_guard<std::mutex> g(c->m);
    last = --c->refs == 0;
  }
  if (last) delete c;
}

void L2Post(DCB* dcb) {
  auto* c = reinterpret_cast<L2Call*>(dcb);
  {
    std::lock_guard<std::mutex> g(c->m);
    c->done = true;
  }
  c->cv.notify_all();
  L2Release(c);
}

u16 L2RpcCall(void*, u8* request, u8* reply, u16 timeout, u8 retries) {
  auto* c = new L2Call();
  const u32 length = 26u + KelGetU16(request + 3);
  if (length > KEL2CPK_RECORD) {
    delete c;
    return 1;
  }
  memcpy(c->buffer, request, length);
  c->dcb.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  c->dcb.DCbBuffer = c->buffer;
  c->dcb.DCbBufLen = u16(length);
  c->dcb.DCbPostRoutine = L2Post;
  DcbSetU16(&c->dcb, DCB_POS_ANSWERS_WANTED, 1);
  DcbSetU16(&c->dcb, DCB_POS_RPC_CAPACITY, sizeof(c->buffer));  // the answer goes behind
  DcbSetU16(&c->dcb, DCB_POS_RPC_TIMEOUT, timeout);
  DcbSetU8(&c->dcb, DCB_POS_RPC_TRIES, retries ? retries : 1);
  const u8 rc = KtlSubmit(&c->dcb);
  if (rc != KTLRC_PENDING) {
    // Level 2 posts on the submitting thread: a call it ended at once (a
    // station whose line has gone) was posted before the submit returned,
    // and that post gave its reference back already; a call it refused
    // without a post (no transport, no port) still holds it.
    bool posted;
    {
      std::lock_guard<std::mutex> g(c->m);
      posted = c->done;
    }
    if (!posted) {
      L2Release(c);
      L2Release(c);
      return rc != 0 ? rc : 1;
    }
  }
  bool done;
  {
    std::unique_lock<std::mutex> g(c->m);
    const u32 seconds = u32(timeout ? timeout : 180) * (u32(retries) + 1) + 5;
    done = c->cv.wait_for(g, std::chrono::seconds(seconds), [c] { return c->done; });
  }
  u16 code = 1;
  if (done) {
    code = c->dcb.DCbRetCode;
    if (code == 0 && DcbGetU16(&c->dcb, DCB_POS_ANSWERS_RECEIVED) == 1) {
      const u8* r = c->buffer + length;
      const u32 n = 26u + KelGetU16(r + 3);
      memset(reply, 0, KEL2CPK_RECORD);
      memcpy(reply, r, n < KEL2CPK_RECORD ? n : KEL2CPK_RECORD);
    } else if (code == 0) {
      code = 1;
    }
  }
  L2Release(c);
  return code;
}

DCB g_serverDcb;
u8 g_serverBuffer[KEL2CPK_RECORD];
bool g_serverRegistered = false;

// EXECUTE PROC post: the request is in the buffer; the record left there with
// the length set is the answer (0: none).
void L2ServerPost(DCB* dcb) {
  if (dcb->DCbRetCode == KTLRC_CANCELLED || dcb->DCbBuffer == nullptr || dcb->DCbBufLen < 32) {
    dcb->DCbBufLen = 0;
    return;
  }
  u8* record = static_cast<u8*>(dcb->DCbBuffer);
  u8 reply[KEL2CPK_RECORD];
  const u32 n = KEL2CPk_ServerPostHandler(nullptr, record, reply);
  if (n != 0) memcpy(record, reply, n);
  dcb->DCbBufLen = u16(n);
}

}  // namespace

u8 KelTransportAttachLevel2() {
  KEL2CPk_SetRpcCall(nullptr, L2RpcCall, nullptr);
  if (KelDefaultLayer()->rpc == nullptr || g_serverRegistered) return 0;
  memset(&g_serverDcb, 0, sizeof(g_serverDcb));
  DcbSetU8(&g_serverDcb, DCB_POS_PROC_RPCID, KEL2CPK_RPC_ID);
  DcbSetU8(&g_serverDcb, DCB_POS_PROC_TIMER, 18);
  g_serverDcb.DCbCmd = DCB_CMD_EXECUTE_PROC;
  g_serverDcb.DCbBuffer = g_serverBuffer;
  g_serverDcb.DCbBufLen = sizeof(g_serverBuffer);
  g_serverDcb.DCbPostRoutine = L2ServerPost;
  const u8 rc = KtlSubmit(&g_serverDcb);
  if (rc != KTLRC_PENDING && rc != 0) return rc;
  g_serverRegistered = true;
  return 0;
}

void KelTransportDetachLevel2() {
  KEL2CPk_SetRpcCall(nullptr, nullptr, nullptr);
  if (!g_serverRegistered) return;
  KtlSubmit(&g_serverDcb);  // a resubmission withdraws the registration
  g_serverRegistered = false;
}

namespace {
u8 BootConfigGet(u8* buffer, u16 length) {
  return KELConfigGet(buffer, length) ? 1 : 0;
}
u8 BootConfigSet(u8* buffer, u16 length) {
  return KELConfigSet(buffer, length) ? 1 : 0;
}
u8 BootInit() {
  return KEL_Init() ? 1 : 0;
}
const KtlKelBootOps kBootOps = {BootConfigGet, BootConfigSet, BootInit};
}  // namespace

void KelTransportRegisterBoot() {
  KtlSetKelBoot(&kBootOps);
}

void KelTransportRegister(KelLayer* layer) {
  if (KelLayerOf(layer) != KelDefaultLayer()) return;
  KtlSetKel(&kOps);
  K3SetKelStreamOps(&kStreamOps);
  KEL1Ktl3SetMatchFinder(FindPartner);
}

// The stream functions stay registered: streams that outlive the layer (a
// stack closed after the layer stopped) still free their states through
// them, and without the key table they only fail their next step.
void KelTransportWithdraw(KelLayer* layer) {
  if (KelLayerOf(layer) != KelDefaultLayer()) return;
  KtlSetKel(nullptr);
}

u16 KelKeyServerClientInit(u8 server, u16 tableSize, u16 expiry) {
  Ktl3SetKelInited(0);
  u8 config[KEL_CONFIG_SIZE];
  if (!KELConfigGet(config, sizeof(config))) return KELERR_BAD_ARGS;
  config[KELCFG_SERVER] = server ? 1 : 0;
  if (tableSize != 0) {
    const i32 size = tableSize;
    memcpy(config + KELCFG_TABLESIZE, &size, 4);
  }
  if (expiry != 0) memcpy(config + KELCFG_EXPIRY, &expiry, 2);
  if (!KELConfigSet(config, sizeof(config))) return KELERR_BAD_ARGS;
  const bool ok = KEL_Init();
  KEL2CMain* t = KEL2CTable();
  if (t != nullptr) t->kelRunning = ok ? 1 : 0;
  KyTestPrintf(0, 1, " KEL_Init return : %u ", ok ? 1u : 0u);
  if (!ok) return 550;
  Ktl3SetKelInited(1);
  return 0;
}
