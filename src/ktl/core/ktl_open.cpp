// Transport stacks, KtlOpen / KtlClose, the service, timer and user threads,
// the timer pass and the extended broadcast settings.
#include <cstring>
#include <mutex>
#include <system_error>

#include "ktl/core/ktl_core.hpp"
#include "ktl/hlp/k3hlp_art.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

thread_local KtlStack* t_current = nullptr;
std::mutex g_processMutex;  // the process-wide part of open and close
int g_openStacks = 0;
KtlLevel2Ops g_level2{};
bool g_level2Set = false;
KtlKelOps g_kel{};
KtlKelBootOps g_kelBoot{};

constexpr u32 M = K3LOG_MOD_KTL;
void Log(u32 sev, const char* t) {
  K3HlpWriteLog(M, sev, t);
}
void LogU(u32 sev, const char* f, u32 v) {
  K3HlpWriteLogU32(M, sev, f, v);
}

// ---------------------------------------------------------------------------
// Threads

void ServiceThread(KtlStack* s) {
  KtlStackScope scope(s);
  u16 prio = s->serviceThreadPrio > 4 ? 4 : s->serviceThreadPrio;
  K3HlpSetPrty(prio);
  Log(K3LOG_SEV_DEBUG, "\r\nK1 Service Thread: RUNNING");
  s->runService = 1;
  for (;;) {
    kyuSerializeAccess(s->semWake);
    if (K3HlpStreamCirStored(&s->jobQueue) || s->sendEmptyReported.load())
      KTL1RecvPost(nullptr, K1JOB_RUN);
    if (s->runService == 2) break;
  }
  Log(K3LOG_SEV_TRACE, "\r\nK1Service Thread: now stopping.");
  s->runService = 3;
}

void UserPass(KtlStack* s) {
  GlopMain* g = s->glop;
  if (g->UserTimerCountdown == 0xFFFF) return;
  if (g->UserTimerCountdown > 1) {
    --g->UserTimerCountdown;
    return;
  }
  g->UserTimerCountdown = 0;
  if (g->PostDepth == 0 && g->UserTimer) g->UserTimer();
  g->UserTimerCountdown = g->UserTimerReload;
}

void TimerThread(KtlStack* s) {
  KtlStackScope scope(s);
  K3HlpSetHighPrty();
  s->runTimer = 1;
  Log(K3LOG_SEV_TRACE, "\r\n[K2 TimerThread: RUNNING");
  while (s->runTimer != 2) {
    // The 51 ms sleep; KtlClose cuts it short.
    kyuSerializeAccessTimo(s->semTimerStop, 51);
    if (s->runTimer == 2) break;
    KTL2Timer();
  }
  Log(K3LOG_SEV_TRACE, "\r\nTimer Thread: now stopping.");
  s->runTimer = 3;
}

void UserThread(KtlStack* s) {
  KtlStackScope scope(s);
  K3HlpSetHighPrty();
  Log(K3LOG_SEV_TRACE, "\r\nK2 User Thread: RUNNING");
  s->runUser = 1;
  while (s->runUser != 2) {
    kyuSerializeAccessTimo(s->semUserStop, 51);
    if (s->runUser == 2) break;
    UserPass(s);
  }
  Log(K3LOG_SEV_TRACE, "\r\nK2 User Thread: now stopping.");
  s->runUser = 3;
}

bool StartThread(KtlStack* s, std::thread& t, std::atomic<u8>& flag, void (*body)(KtlStack*),
                 u32 fault, const char* failText) {
  bool ok = s->openFault != fault;
  if (ok) {
    try {
      t = std::thread(body, s);
    } catch (const std::system_error&) {
      ok = false;
    }
  }
  if (!ok) {
    Log(K3LOG_SEV_ERROR, failText);
    return false;
  }
  while (flag.load() == 0) kyuSleep(1);
  return true;
}

void StopThread(std::thread& t, std::atomic<u8>& flag, KyuSemaphore* wake, const char* ask,
                const char* stopped) {
  if (!t.joinable()) return;
  flag = 2;
  Log(K3LOG_SEV_TRACE, ask);
  kyuGiveUpSerialization(wake);
  t.join();
  Log(K3LOG_SEV_TRACE, stopped);
}

// ---------------------------------------------------------------------------
// Helper-layer registration (default stack)

K0Cb* NetAtDefault(u32 index) {
  KtlStack* s = KtlDefaultStack();
  u32 seen = 0;
  for (u16 i = 0; s->cb0t && i < s->cb0tCount; ++i) {
    if (!s->cb0t[i].K1Cb0eAddr) continue;
    if (seen++ == index) return s->cb0t[i].K1Cb0eAddr;
  }
  return nullptr;
}
void DelFromBcDefault(const KtlAddr* a) {
  KtlStackScope scope(KtlDefaultStack());
  K1xDelFromBcTable(a);
}
u8 GlopFlagsDefault() {
  KtlStack* s = KtlDefaultStack();
  return s->glop ? static_cast<u8>(s->glop->Flags & 1) : 0;
}
u8 PriorityNameDefault(KtlName* name) {
  KtlStackScope scope(KtlDefaultStack());
  return K2GetPriorityKtlName(name);
}

void FreeBlock(void* var) {
  kyuFree(var);
}

// Frees whatever the open has set up so far (also after a failed open).
void Teardown(KtlStack* s) {
  StopThread(s->timerThread, s->runTimer, s->semTimerStop, "\r\nAsk Timer Thread to stop",
             " Timer Thread STOPPED");
  StopThread(s->userThread, s->runUser, s->semUserStop, "\r\nAsk User Thread to stop",
             " User Thread STOPPED");
  StopThread(s->serviceThread, s->runService, s->semWake, "\r\nAsk Ktl1 Service Thread to stop",
             " K1 Service Thread STOPPED");
  if (g_kel.done) g_kel.done();
  GlopMain* g = s->glop;
  KtlHashFree();
  if (g) {
    Ktl0cCloseP(g->Protocols);
    FreeBlock(&g->BcWorkBuffer);
    FreeBlock(&g->BcTable);
    g->BcCount = 0;
    if (g->ExBlock.AckNakTable) {
      FreeBlock(&g->ExBlock.AckNakTable);
      Log(K3LOG_SEV_TRACE, "\r\nBCastEx AckNak released");
    }
    if (g->ExBlock.KtlAdrTable) {
      FreeBlock(&g->ExBlock.KtlAdrTable);
      Log(K3LOG_SEV_TRACE, "\r\nBCastEx KtlAdr released");
    }
  }
  // Hang-up cleaning jobs that the service thread did not reach: free the
  // nets' buffers (no callbacks run any more).
  if (s->jobQueue.data) {
    K1Job job{};
    while (K3HlpStreamCirReadLen(&s->jobQueue, &job) == sizeof(job)) {
      if (job.kind != K1JOB_HANGUP || !job.net) continue;
      job.net->K0CbStatus = K0ST_CLOSED;
      kyuFree(&job.net->K0CbSendBuffer);
      kyuFree(&job.net->K0CbRecvBuffer);
    }
  }
  K3HlpStreamCirDeAlloc(&s->jobQueue);
  s->jobQueue = K3HlpCirBuf{};
  FreeBlock(&s->cb0t);
  s->cb0tCount = 0;
  FreeBlock(&s->repeatBuffer);
  KyuSemaphore** sems[] = {&s->semRecvPost,  &s->semL2,       &s->semNet,  &s->semSend,
                           &s->semJobs,      &s->semSendRing, &s->semWake, &s->semBc,
                           &s->semTimerStop, &s->semUserStop};
  for (KyuSemaphore** p : sems) {
    kyuSemFree(*p);
    *p = nullptr;
  }
  s->runService = 0;
  s->runTimer = 0;
  s->runUser = 0;
  if (!s->l2Own) s->l2 = KtlLevel2Ops{};
  if (s->isDefault) {
    K3HlpSetTransport(nullptr);
    KtlGlobals* kg = K3HlpGetGlobals();
    kg->glopMain = nullptr;
    kg->serviceRing = nullptr;
    kg->stationRoutes = nullptr;
  }
  Log(K3LOG_SEV_TRACE, "\r\nKTL STOPPED.");
  Log(K3LOG_SEV_TRACE, "\r\n");
  {
    std::lock_guard<std::mutex> lock(g_processMutex);
    if (--g_openStacks == 0) {
      K3HlpFreeAllSemaphores();
      K3HlpFreeLog();
      K3HlpFreeGlobals();
    }
  }
  s->glop = nullptr;
  s->open = false;
}

u16 ReadSettings(KtlStack* s) {
  GlopMain* g = s->glop;
  if (g->HelpTeacher == 0)
    g->HelpTeacher = static_cast<u8>(K3HlpGetPrivateProfileInt("SCHOOL", "HELPTEACHER", 0));
  u16 minT = K3HlpGetPrivateProfileInt("KTL", "MINTIMEOUT", 0);
  if (minT > 180) {
    minT = 180;
    Log(K3LOG_SEV_TRACE, "\r\nmin timeout lowered.");
  }
  u16 maxT = K3HlpGetPrivateProfileInt("KTL", "MAXTIMEOUT", 0);
  if (maxT != 0) {
    if (maxT < minT) {
      maxT = minT;
      Log(K3LOG_SEV_TRACE, "\r\nmax timeout raised to minimum.");
    } else if (maxT <= 9) {
      maxT = 10;
      Log(K3LOG_SEV_TRACE, "\r\nmax timeout raised..");
    }
  }
  g->MINTIMEOUT = minT;
  g->MAXTIMEOUT = maxT;
  u16 times = K3HlpGetPrivateProfileInt("KTL", "TimeOutTimes", 10);
  if (times > 50) {
    times = 50;
    Log(K3LOG_SEV_TRACE, "\r\nK2MaMoreSendTimeOutTimes lowered to 50");
  }
  g->K2MaMoreSendTimeOutTimes = times;
  g->K2MaCallRetry = K3HlpGetPrivateProfileInt("KTL", "CallRetry", 10);
  g->K2MaCallTimo = K3HlpGetPrivateProfileInt("KTL", "CallTimeout", 54);
  g->K2MaKeepZeroNet = static_cast<u8>(K3HlpGetPrivateProfileInt("KTL", "GwAllowFullBroadcast", 0));
  g->K2MaAllowListenBroadcast =
      static_cast<u8>(K3HlpGetPrivateProfileInt("KTL", "AllowListenBroadcast", 0));
  g->K2MaNakCount = static_cast<u8>(K3HlpGetPrivateProfileInt("KTL", "NakCount", 30));
  g->K2MaClassicNak = static_cast<u8>(K3HlpGetPrivateProfileInt("KTL", "ClassicNak", 0));
  g->ResendBC = static_cast<u8>(K3HlpGetPrivateProfileInt("KTL", "ResendBC", 1));
  LogU(K3LOG_SEV_TRACE, "\r\nK2MaMoreSendTimeOutTimes=%u ", g->K2MaMoreSendTimeOutTimes);
  LogU(K3LOG_SEV_TRACE, "\r\nK2MaCallRetry=%u ", g->K2MaCallRetry);
  LogU(K3LOG_SEV_TRACE, "\r\nK2MaCallTimo=%u ", g->K2MaCallTimo);
  LogU(K3LOG_SEV_TRACE, "\r\nK2MaKeepZeroNet=%u ", g->K2MaKeepZeroNet);
  LogU(K3LOG_SEV_TRACE, "\r\nK2MaAllowListenBroadcast=%u ", g->K2MaAllowListenBroadcast);
  LogU(K3LOG_SEV_TRACE, "\r\nK2MaNakCount=%u ", g->K2MaNakCount);
  LogU(K3LOG_SEV_TRACE, "\r\nK2MaClassicNak=%u ", g->K2MaClassicNak);
  KtlExIniGet(&g->ExBlock.Ex);
  s->displaySendBytes = K3HlpGetPrivateProfileInt("KTL", "displaysendbytes", 0);
  s->displayReceiveBytes = K3HlpGetPrivateProfileInt("KTL", "displayreceivebytes", 0);
  s->serviceThreadPrio = K3HlpGetPrivateProfileInt("KTL", "KTLSERVICETHREADPRIO", 3);
  s->largePackets = K3HlpGetPrivateProfileBOOL("KTL", "LargePackets", 0) ? 1 : 0;
  return 0;
}

// KTL2OpenBody without the level-2 part (which level 2 adds through its
// openBody hook once the threads run).
u16 OpenBody(KtlStack* s) {
  GlopMain* g = s->glop;
  g->KtlVersion = KTL_VERSION;
  K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, "[K2 OPEN     KTL version=%u   Build ", KTL_VERSION);
  ReadSettings(s);
  g->BcWorkBuffer = static_cast<u8*>(K3HlpMemAlloc(5120));
  s->repeatBuffer = static_cast<u8*>(K3HlpMemAlloc(5120));
  if (!g->BcWorkBuffer || !s->repeatBuffer) return KTL_OPEN_NO_MEMORY;
  if (s->isDefault) {
    KtlGlobals* kg = K3HlpGetGlobals();
    kg->glopMain = g;
    kg->level2LockFields = &g->L2Busy;
    kg->displaySendBytes = s->displaySendBytes;
    kg->displayReceiveBytes = s->displayReceiveBytes;
  }
  // Ktl1cOpenP: the job queue and the protocols.
  Log(K3LOG_SEV_TRACE, "\r\n[K1 OPENPROTOCOLS: ");
  u32 ringSize = g->ServiceRingSize ? g->ServiceRingSize : 30000;
  if (s->openFault == KTL_FAULT_JOB_QUEUE || !K3HlpStreamCirAlloc(&s->jobQueue, ringSize)) {
    s->jobQueue = K3HlpCirBuf{};
    Log(K3LOG_SEV_ERROR, "\r\n!! Unable to allocate the level-1 job queue");
    return KTL_OPEN_NO_MEMORY;
  }
  if (s->isDefault) K3HlpGetGlobals()->serviceRing = &s->jobQueue;
  if (g->Cb0tCount == 0) g->Cb0tCount = 32;
  s->cb0t = static_cast<Cb0tEntry*>(K3HlpMemAlloc(sizeof(Cb0tEntry) * g->Cb0tCount));
  if (!s->cb0t) return KTL_OPEN_NO_MEMORY;
  std::memset(static_cast<void*>(s->cb0t), 0, sizeof(Cb0tEntry) * g->Cb0tCount);
  s->cb0tCount = g->Cb0tCount;
  Ktl0cOpenP(g->Protocols);
  Log(K3LOG_SEV_TRACE, "\r\nOPENPROTOCOLS K1]");
  g->SendScanStart = 0;
  if (g->UserTimerReload == 0) g->UserTimerReload = 0xFFFF;
  g->UserTimerCountdown = g->UserTimerReload;
  if (g->BcCapacity == 0) g->BcCapacity = 500;
  g->BcCount = 0;
  if (s->openFault != KTL_FAULT_BC_TABLE)
    g->BcTable = static_cast<KtlAddr*>(K3HlpMemAlloc(sizeof(KtlAddr) * g->BcCapacity));
  if (!g->BcTable) return KTL_OPEN_NO_MEMORY;
  if (g->ExBlock.Ex.BCastEx) {
    g->ExBlock.AckNakTable = static_cast<u8*>(K3HlpMemAlloc(60u * g->BcCapacity));
    g->ExBlock.KtlAdrTable = static_cast<KtlAddr*>(K3HlpMemAlloc(8u * g->BcCapacity));
    if (!g->ExBlock.AckNakTable || !g->ExBlock.KtlAdrTable) return KTL_OPEN_NO_MEMORY;
  } else {
    FreeBlock(&g->ExBlock.AckNakTable);
    FreeBlock(&g->ExBlock.KtlAdrTable);
  }
  if (g->AddNameInterval == 0) g->AddNameInterval = 3;
  if (s->openFault == KTL_FAULT_ROUTE_TABLE || !KtlHashAlloc()) {
    if (s->openFault == KTL_FAULT_ROUTE_TABLE)
      Log(K3LOG_SEV_ERROR, "!! Unable to allocate station route table");
    return KTL_OPEN_NO_MEMORY;
  }
  Log(K3LOG_SEV_TRACE, "\r\nOPEN K2]");
  return KTL_OPEN_OK;
}

}  // namespace

// ---------------------------------------------------------------------------
// Stacks

KtlStack* KtlDefaultStack() {
  static KtlStack* const stack = [] {
    KtlStack* s = new KtlStack;
    s->isDefault = true;
    return s;
  }();
  return stack;
}

KtlStack* KtlCur() {
  return t_current ? t_current : KtlDefaultStack();
}
KtlStack* KtlStackNew() {
  return new KtlStack;
}
void KtlStackDelete(KtlStack* stack) {
  if (stack && !stack->isDefault && !stack->open) delete stack;
}
void KtlStackSetLevel2(KtlStack* stack, const KtlLevel2Ops* ops) {
  stack->l2 = ops ? *ops : KtlLevel2Ops{};
  stack->l2Own = ops != nullptr;
}
void KtlStackSetManualTicks(KtlStack* stack, bool manual) {
  stack->manualTicks = manual;
}
void KtlStackSetOpenFault(KtlStack* stack, u32 fault) {
  stack->openFault = fault;
}
void KtlStackTick(KtlStack* stack, u32 ticks) {
  KtlStackScope scope(stack);
  for (u32 i = 0; i < ticks && stack->open; ++i) {
    KTL2Timer();
    UserPass(stack);
  }
}

KtlStackScope::KtlStackScope(KtlStack* stack) : previous_(t_current) {
  t_current = stack;
}
KtlStackScope::~KtlStackScope() {
  t_current = previous_;
}

KtlStack* KtlStackOf(K0Cb* net) {
  if (net && net->K0CbStack) return static_cast<KtlStack*>(net->K0CbStack);
  return KtlCur();
}

void KtlSetKel(const KtlKelOps* ops) {
  g_kel = ops ? *ops : KtlKelOps{};
}
const KtlKelOps* KtlGetKel() {
  return &g_kel;
}
void KtlSetKelBoot(const KtlKelBootOps* ops) {
  g_kelBoot = ops ? *ops : KtlKelBootOps{};
}
const KtlKelBootOps* KtlGetKelBoot() {
  return &g_kelBoot;
}
void KtlSetLevel2(const KtlLevel2Ops* ops) {
  g_level2 = ops ? *ops : KtlLevel2Ops{};
  g_level2Set = ops != nullptr;
}

// ---------------------------------------------------------------------------
// Open and close

u16 KtlOpen(GlopMain* glopMain) {
  KtlStack* s = KtlCur();
  if (!glopMain) return KTL_OPEN_NO_PARAMS;
  if (s->open) return KTL_OPEN_ALREADY;
  {
    std::lock_guard<std::mutex> lock(g_processMutex);
    if (g_openStacks++ == 0) {
      K3HlpAllocGlobals();
      K3HlpAllocLog();
    }
  }
  s->open = true;
  s->sendRoomWanted = 1;
  s->sendEmptyReported = 0;
  s->glop = glopMain;
  glopMain->Globals = K3HlpGetGlobals();
  glopMain->L2Busy = 0;
  glopMain->PostDepth = 0;
  glopMain->PostDuration = 0x8000;
  glopMain->TimerGuard = 0;
  glopMain->SecondCountdown = 18;
  glopMain->MinuteCountdown = 60;
  glopMain->QnsSecondCountdown = 18;
  glopMain->QnsMinuteCountdown = 60;
  glopMain->K1Nesting = 0;
  glopMain->K1Overflow = 0;
  if (glopMain->K1Batch == 0) glopMain->K1Batch = 22;
  s->timerPasses = 0;
  if (!s->l2Own) s->l2 = g_level2Set ? g_level2 : KtlLevel2Ops{};

  u16 rc = KTL_OPEN_OK;
  KyuSemaphore** sems[] = {&s->semRecvPost,  &s->semL2,       &s->semNet,  &s->semSend,
                           &s->semJobs,      &s->semSendRing, &s->semWake, &s->semBc,
                           &s->semTimerStop, &s->semUserStop};
  for (KyuSemaphore** p : sems) {
    *p = kyuSemAlloc();
    if (!*p) rc = KTL_OPEN_NO_MEMORY;
  }
  if (rc == KTL_OPEN_OK) {
    // The wake-up and stop events start taken: each take waits for a release.
    kyuSerializeAccess(s->semWake);
    kyuSerializeAccess(s->semTimerStop);
    kyuSerializeAccess(s->semUserStop);
    rc = OpenBody(s);
  }
  if (rc == KTL_OPEN_OK) {
    s->runService = s->runTimer = s->runUser = 0;
    // Bit 0: the line speed-up; bit 2: this side's sessions take large
    // packets (the peer starts its packet-size test at 40,986 and may use
    // large level-3 blocks).
    s->spdUpSafeLine = s->largePackets ? 0x05 : 0x01;
    s->maxTestPacketSize = 5146;
    u16 kbSlow = K3HlpGetPrivateProfileInt("KTL", "KBSlow", 32);
    if (kbSlow < 5) kbSlow = 5;
    if (kbSlow > 1000) kbSlow = 1000;
    s->bytesTickSlow = static_cast<u16>(static_cast<u32>(kbSlow) * 512 / 9);
    s->minPacketSize = K3HlpGetPrivateProfileInt("KTL", "MinPacketSize", 512);
    s->packetSizeTestDisabled =
        static_cast<u8>(K3HlpGetPrivateProfileInt("KTL", "DisableFPSTest", 0));
    K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, " pG->BytesTickSlow : %i ", s->bytesTickSlow);
    if (s->isDefault) {
      KtlGlobals* kg = K3HlpGetGlobals();
      kg->spdUpSafeLine = s->spdUpSafeLine;
      kg->maxTestPacketSize = s->maxTestPacketSize;
      kg->bytesTickSlow = s->bytesTickSlow;
      kg->minPacketSize = s->minPacketSize;
      kg->packetSizeTestDisabled = s->packetSizeTestDisabled;
      kg->stationRoutes = s->routes;
      kg->stationRouteCapacity = s->routeSize;
    }
    if (!StartThread(s, s->serviceThread, s->runService, ServiceThread, KTL_FAULT_SERVICE_THREAD,
                     "<* KTL2Open: Ktl1ServiceThread _beginthread failed *>"))
      rc = KTL_OPEN_NO_THREAD;
    else if (!s->manualTicks &&
             (!StartThread(s, s->timerThread, s->runTimer, TimerThread, KTL_FAULT_TIMER_THREAD,
                           "<* KTL2Open: KTL2TimerThread _beginthread failed *>") ||
              !StartThread(s, s->userThread, s->runUser, UserThread, KTL_FAULT_USER_THREAD,
                           "<* KTL2Open: Ktl2 UserThread _beginthread failed *>")))
      rc = KTL_OPEN_NO_THREAD;
  }
  if (rc == KTL_OPEN_OK && s->l2.openBody && s->l2.openBody(s) != 0) rc = KTL_OPEN_LEVEL2;
  if (rc != KTL_OPEN_OK) {
    K3HlpWriteLogU16(M, K3LOG_SEV_ERROR, "\r\n<* KtlOpen failed: %u *>", rc);
    Teardown(s);
    return rc;
  }
  if (s->isDefault) {
    K3HlpTransport tr{};
    tr.submit = Ktl2Submit;
    tr.netAt = NetAtDefault;
    tr.delFromBcTable = DelFromBcDefault;
    tr.glopFlags = GlopFlagsDefault;
    tr.kelRandQ1 = g_kel.randQ1;
    tr.priorityName = PriorityNameDefault;
    K3HlpSetTransport(&tr);
  }
  K3HlpWriteLogU16(M, K3LOG_SEV_TRACE, "pG->GlopMain->K2MaModule:%i", glopMain->K2MaModule);
  K3HlpWriteLogStr(M, K3LOG_SEV_TRACE, "\r\n<* KTL compiled on ", __DATE__ " " __TIME__);
  return KTL_OPEN_OK;
}

void KtlClose() {
  KtlStack* s = KtlCur();
  if (!s->open) return;
  Log(K3LOG_SEV_TRACE, "\r\nKTL2Close ");
  if (s->l2.closeBody) s->l2.closeBody(s);
  Teardown(s);
}

// ---------------------------------------------------------------------------
// Timer

void KTL2Timer() {
  KtlStack* s = KtlCur();
  GlopMain* g = s->glop;
  if (!g) return;
  ++s->timerPasses;
  if (++g->TimerGuard <= 1) {
    if (static_cast<i16>(g->PostDuration) >= 0) ++g->PostDuration;
    if (s->l2.timerPorts) s->l2.timerPorts(s);
    if (g->SecondCountdown > 1) {
      --g->SecondCountdown;
      if (g->ServicePending) kyuGiveUpSerialization(s->semWake);
    } else {
      g->SecondCountdown = 18;
      Log(K3LOG_SEV_TRACE, "(S)");
      kyuGiveUpSerialization(s->semWake);
      if (g->SecondTickDown) --g->SecondTickDown;
      if (g->MinuteCountdown > 1) {
        --g->MinuteCountdown;
      } else {
        g->MinuteCountdown = 60;
        LogU(K3LOG_SEV_TRACE, "\r\n(M:%08lu)", K3HlpGetTickTime());
        if (s->l2.adjustLineSpeed) s->l2.adjustLineSpeed(s);
      }
    }
    if (g->QnsSecondCountdown > 1) {
      --g->QnsSecondCountdown;
    } else {
      g->QnsSecondCountdown = 18;
      if (g->QnsMinuteCountdown > 1) {
        --g->QnsMinuteCountdown;
      } else {
        g->QnsMinuteCountdown = 60;
        if (s->l2.qnsMinute) s->l2.qnsMinute(s);
      }
    }
  }
  --g->TimerGuard;
}

void K2TimerKernel(void* object, u8 kind) {
  KtlStack* s = KtlCur();
  GlopMain* g = s->glop;
  if (!g) return;
  if (kind == 3) {
    kyuGiveUpSerialization(s->semWake);
    return;
  }
  if (kind == 1) {
    K2UserTimerJob();
    return;
  }
  kyuSerializeAccess(s->semL2);
  if (!g->L2Busy) {
    g->L2Busy = 1;
    if (g->PostDepth == 0) {
      if (kind == 2) {
        DCB* d = static_cast<DCB*>(object);
        DcbSetU16(d, DCB_POS_PROC_TIMER, 0xFFFF);
        d->DCbBuffer = nullptr;
        d->DCbBufLen = 0;
        Log(K3LOG_SEV_TRACE, "[RPC");
        if (d->DCbPostRoutine) d->DCbPostRoutine(d);
        Log(K3LOG_SEV_TRACE, " RPC]");
      } else if (kind == 0 && s->l2.timeOutPort) {
        s->l2.timeOutPort(s, object);
      }
    }
    g->L2Busy = 0;
  }
  kyuGiveUpSerialization(s->semL2);
}

u32 K2UserTimerJob() {
  KtlStack* s = KtlCur();
  GlopMain* g = s->glop;
  if (!g) return 0;
  if (g->PostDepth == 0 && g->UserTimer) g->UserTimer();
  g->UserTimerCountdown = g->UserTimerReload;
  return g->UserTimerReload;
}

// ---------------------------------------------------------------------------
// Extended broadcast settings

u8 KtlExIniGet(KtlEx* ex) {
  KtlStack* s = KtlCur();
  if (!ex || !s->glop) return 0;
  const char* k = "KTL";
  u32 min3 = 3u * s->glop->MINTIMEOUT;
  auto I = [&](const char* key, u32 def) {
    return K3HlpGetPrivateProfileInt(k, key, static_cast<int>(def & 0xFFFF));
  };
  ex->BCastEx = static_cast<u8>(I("BCastEx", 0));
  ex->BCastDirect = static_cast<u8>(I("BCastDirect", 0));
  ex->BCastMode = static_cast<u8>(I("BCastMode", 1));
  ex->BCastDebug = static_cast<u8>(I("BCastDebug", 0));
  ex->BCastLog = static_cast<u8>(I("BCastLog", 0));
  ex->BCastStat = static_cast<u8>(I("BCastStat", 0));
  ex->BCastTest = static_cast<u8>(I("BCastTest", 0));
  ex->BCastTrace = static_cast<u8>(I("BCastTrace", 0));
  ex->BCastAckNak = static_cast<u8>(I("BCastAckNak", 1));
  ex->BCastRetry = static_cast<u8>(I("BCastRetry", 10));
  ex->BCastTimeOut = I("BCastTimeOut", min3);
  ex->BCastWait = I("BCastTimeOut", min3);
  ex->BCastStartCount = static_cast<u8>(I("BCastStartCount", s->glop->K2MaCallRetry));
  ex->BCastIntervalWait = static_cast<u8>(I("BCastIntervalWait", min3));
  ex->BCastIntervalDirect = static_cast<u8>(I("BCastIntervalDirect", min3));
  ex->BCastPeriod = I("BCastPeriod", 3u * ex->BCastIntervalWait);
  ex->CmdFlush = static_cast<u8>(I("CmdFlush", 1));
  ex->AckNakMode = static_cast<u8>(I("AckNakMode", 1));
  struct G {
    KtlExGroup* g;
    const char *count, *test, *timeout;
  } groups[] = {{&ex->AckRecv, "AckRecvCountB4BC", "AckRecvTest", "AckRecvTimeOut"},
                {&ex->AckSend, "AckSendCountB4BC", "AckSendTest", "AckSendTimeOut"},
                {&ex->NakRecv, "NakRecvCountB4SD", "NakRecvTest", "NakRecvTimeOut"},
                {&ex->NakSend, "NakSendCountB4SD", "NakSendTest", "NakSendTimeOut"}};
  for (const G& gr : groups) {
    gr.g->Count = 0;
    gr.g->CountB4 = static_cast<u8>(I(gr.count, 4));
    gr.g->Test = static_cast<u8>(I(gr.test, 0));
    gr.g->TimeOut = I(gr.timeout, min3);
  }
  return 1;
}

namespace {
bool ExOn() {
  KtlStack* s = KtlCur();
  return s->open && s->glop && s->glop->ExBlock.Ex.BCastEx;
}
}  // namespace

u8 KtlExGet(KtlEx* copy, void* tagged) {
  if (!tagged || !ExOn()) return 0;
  u8* t = static_cast<u8*>(tagged);
  GlopMain* g = KtlCur()->glop;
  bool filled = false;
  if (copy) {
    if (t[0] != 'P') return 0;
    std::memcpy(static_cast<void*>(copy), &g->ExBlock.Ex, sizeof(KtlEx));
    filled = true;
  }
  if (t[0] == 'P') {
    std::memcpy(t, static_cast<const void*>(&g->ExBlock), sizeof(KtlExBlock));
    return 1;
  }
  return filled ? 1 : 0;
}
u8 KtlExDefGet(KtlEx* copy, void* tagged) {
  return KtlExGet(copy, tagged);
}
u8 KtlExDefSet(const KtlEx* copy, const void* tagged) {
  if (!copy || !tagged || !ExOn() || static_cast<const u8*>(tagged)[0] != 'P') return 0;
  std::memcpy(static_cast<void*>(&KtlCur()->glop->ExBlock.Ex), copy, sizeof(KtlEx));
  return 1;
}
u8 KtlExSet(const KtlEx* record) {
  KtlStack* s = KtlCur();
  if (!record || !s->open) return 0;
  Log(K3LOG_SEV_TRACE, "\r\nKtlExSet Used\r\n");
  s->glop->ExBlock.Ex.BCastEx = record->BCastEx;
  s->glop->ExBlock.Ex.BCastDirect = record->BCastDirect;
  return 1;
}
u8 KtlExIniSet(const KtlEx* record) {
  if (!record || !KtlCur()->open) return 0;
  Log(K3LOG_SEV_TRACE, "\r\nNot Implemented\r\n");
  return 1;
}
namespace {
u8 ExCmd(void* reference, u32 value) {
  return reference && value && KtlCur()->open ? 1 : 0;
}
}  // namespace
u8 KtlExCmdFlush(void* r, u32 v) {
  return ExCmd(r, v);
}
u8 KtlExXfer2BC(void* r, u32 v) {
  return ExCmd(r, v);
}
u8 KtlExXfer2SD(void* r, u32 v) {
  return ExCmd(r, v);
}
u8 KtlExCall(void* r, u32 v) {
  return ExCmd(r, v);
}
u8 KtlExAckNak(void* r, u32 v) {
  return ExCmd(r, v);
}
u8 KtlExTest(void* r, u32 v) {
  return ExCmd(r, v);
}

u8 KtlExDumpAckNak(const KtlEx* e) {
  if (!e) return 0;
  if (!e->BCastEx) return 1;
  const struct {
    const char* f;
    u32 v;
  } lines[] = {{"\r\nBCastEx=%u ", e->BCastEx},
               {"\r\nBCastDirect=%u ", e->BCastDirect},
               {"\r\nBCastMode=%u ", e->BCastMode},
               {"\r\nBCastDebug=%u ", e->BCastDebug},
               {"\r\nBCastLog=%u ", e->BCastLog},
               {"\r\nBCastStat=%u ", e->BCastStat},
               {"\r\nBCastTest=%u ", e->BCastTest},
               {"\r\nBCastTrace=%u ", e->BCastTrace},
               {"\r\nBCastAckNak=%u ", e->BCastAckNak},
               {"\r\nBCastRetry=%u ", e->BCastRetry},
               {"\r\nBCastTimeOut=%u ", e->BCastTimeOut},
               {"\r\nBCastWait=%u ", e->BCastWait},
               {"\r\nBCastIntervalWait=%u ", e->BCastIntervalWait},
               {"\r\nBCastIntervalDirect=%u ", e->BCastIntervalDirect},
               {"\r\nBCastPeriod=%u ", e->BCastPeriod},
               {"\r\nbCmdFlush=%u ", e->CmdFlush},
               {"\r\nAckNakMode=%u ", e->AckNakMode},
               {"\r\nAckRecvCount=%u ", e->AckRecv.Count},
               {"\r\nAckRecvCountB4BC=%u ", e->AckRecv.CountB4},
               {"\r\nAckRecvTest=%u ", e->AckRecv.Test},
               {"\r\nAckRecvTimeOut=%u ", e->AckRecv.TimeOut},
               {"\r\nAckSendCount=%u ", e->AckSend.Count},
               {"\r\nAckSendCountB4BC=%u ", e->AckSend.CountB4},
               {"\r\nAckSendTest=%u ", e->AckSend.Test},
               {"\r\nAckSendTimeOut=%u ", e->AckSend.TimeOut},
               {"\r\nNakRecvCount=%u ", e->NakRecv.Count},
               {"\r\nNakRecvCountB4SD=%u ", e->NakRecv.CountB4},
               {"\r\nNakRecvTest=%u ", e->NakRecv.Test},
               {"\r\nNakRecvTimeOut=%u ", e->NakRecv.TimeOut},
               {"\r\nNakSendCount=%u ", e->NakSend.Count},
               {"\r\nNakSendCountB4SD=%u ", e->NakSend.CountB4},
               {"\r\nNakSendTest=%u ", e->NakSend.Test},
               {"\r\nNakSendTimeOut=%u ", e->NakSend.TimeOut}};
  for (const auto& l : lines) LogU(K3LOG_SEV_TRACE, l.f, l.v);
  return 1;
}
u8 KtlExDumpEx(const KtlEx* record) {
  return record ? 1 : 0;
}
