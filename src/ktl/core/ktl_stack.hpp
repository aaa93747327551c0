// The transport stack: one context object holding everything a running
// transport owns (its open parameters, locks, threads, level-0 table, level-1
// tables and job queue, and the hooks of level 2).
//
// The procedural API (KtlOpen, KtlSubmit, KtlNetListen, ...) acts on the
// calling thread's current stack: the process's default stack unless a
// KtlStackScope selects another one. The transport's own threads run with
// their stack current, and the driver callbacks find the stack through the
// K0Cb of the net (K0CbStack). So one process can run several stacks that talk
// to each other (tests of level 2 do so through the in-memory driver).
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ktl/core/ktl_glop.hpp"
#include "ktl/core/ktl_types.hpp"
#include "ktl/hlp/k3hlp_stream.hpp"
#include "ktl/kyu/kyu.hpp"

struct KtlStack;

// What level 2 plugs into the core. Null entries are absent: the core then
// drops what it would have handed on (packets), refuses level-2 commands with
// return code 3, and skips the timer's port walk.
struct KtlLevel2Ops {
  // The level-2 part of the open after the core's tables exist (port 4, the
  // level-3 open and services); 0 on success. closeBody undoes it first
  // thing in KtlClose (name-server client, level 3, services).
  u8 (*openBody)(KtlStack* stack);
  void (*closeBody)(KtlStack* stack);
  // One level-2 command; called with level 2 owned and the return code 0xFF.
  void (*command)(KtlStack* stack, DCB* dcb);
  // Receive hand-over of level 1 (K2pRecvBroadca for port 2, K2pRecvUserPort
  // otherwise); the packet is in memory form in the net's receive buffer.
  void (*recvBroadcast)(KtlStack* stack, K0Cb* net, u8* packet);
  void (*recvUserPort)(KtlStack* stack, K0Cb* net, u8* packet);
  // K2CheckFromStation: 1 when a non-session packet is accepted.
  u8 (*checkFromStation)(KtlStack* stack, const u8* packet);
  // K2SendEmptyPost: a net can take more packets.
  void (*sendEmptyPost)(KtlStack* stack, K0Cb* net);
  // Step 3 of a timer pass (the port walk) and the minute's line-speed reset.
  void (*timerPorts)(KtlStack* stack);
  // K2TimeOutHandler: a port's expired time-out (run by K2TimerKernel kind 0
  // with level 2 owned).
  void (*timeOutPort)(KtlStack* stack, void* port);
  void (*adjustLineSpeed)(KtlStack* stack);
  // The name-server client's minute procedures.
  void (*qnsMinute)(KtlStack* stack);
  // A station name was inserted (1) into or deleted (0) from the name table.
  void (*stationName)(KtlStack* stack, const u8* name, u8 inserted);
  // Ktl3Submit of level 3: takes the blocks of stream ports (1024 and above)
  // and passes the others on to Ktl2Submit. Null: every block goes to level 2.
  u8 (*level3Submit)(KtlStack* stack, DCB* dcb);
};

// The encryption layer's entry points used by the transport. The layer
// registers them (KtlSetKel) when it is linked in; null entries are absent.
struct KtlKelOps {
  void (*done)();                                         // KEL_Done, called by KtlClose
  void (*infoCmd)(void* port, DCB* dcb);                  // KEL2KTL2InfoCmd
  u8 (*infoData)(DCB* dcb);                               // KEL2KTL2InfoData
  u8 (*getStatus)(void* port, void* status, u16 length);  // KEL2KTL2GetStatus
  void (*portInfoFree)(void* info);                       // KEL2KTL2PortInfoFree
  u32 (*ktl304)(u32 handle, void* status);                // KTL304
  u32 (*keyRemove)(u32 handle);                           // KelKeyClientGetKey with option 0x800
  // KEL0RandQ1: random bytes of pool Q1 for the helper layer's random
  // numbers (handed on through the helper layer's transport record).
  u32 (*randQ1)(void* context, u8* buffer, u32 length);
};
void KtlSetKel(const KtlKelOps* ops);
const KtlKelOps* KtlGetKel();

// The encryption layer's configuration entries, reachable before the layer
// runs: CRYPT CONNECT reads and writes the configuration through them and,
// after the first write, starts the layer (KEL_Init).
struct KtlKelBootOps {
  u8 (*configGet)(u8* buffer, u16 length);  // KELConfigGet: 0 on failure
  u8 (*configSet)(u8* buffer, u16 length);  // KELConfigSet: 0 when refused
  u8 (*init)();                             // KEL_Init: 1 when every part started
};
void KtlSetKelBoot(const KtlKelBootOps* ops);
const KtlKelBootOps* KtlGetKelBoot();

// Process-wide level-2 registration, copied into a stack at KtlOpen when the
// stack has none of its own.
void KtlSetLevel2(const KtlLevel2Ops* ops);

// One entry of the level-0 table (CB0T).
struct Cb0tEntry {
  K0Cb* K1Cb0eAddr;  // null = free
  u8 state;          // 0 idle, 2 sending, 3 pool entry
};
constexpr u8 CB0T_IDLE = 0;
constexpr u8 CB0T_SENDING = 2;
constexpr u8 CB0T_POOL = 3;

// One entry of the station route table.
struct KtlRouteEntry {
  u8 state;  // 0 free, 2 in use
  u8 station[6];
  u32 stamp;
  u8 routeNet;
  K0Cb* net;
};
constexpr u32 KTL_ROUTE_TABLE_SIZE = 373;

// Level-1 job record.
struct K1Job {
  u16 kind;
  K0Cb* net;
  u8 station[6];  // K1JOB_CONNLOST: the station whose connection went
  u8 port;        // and its port (0: all)
};
constexpr u16 K1JOB_RECV = 0;
constexpr u16 K1JOB_SEND_EMPTY = 1;
constexpr u16 K1JOB_RUN = 3;
constexpr u16 K1JOB_HANGUP = 4;
constexpr u16 K1JOB_CONNLOST = 5;

// Open steps a test can make fail (KtlStackSetOpenFault).
enum : u32 {
  KTL_FAULT_NONE = 0,
  KTL_FAULT_JOB_QUEUE = 1,
  KTL_FAULT_SERVICE_THREAD = 2,
  KTL_FAULT_TIMER_THREAD = 3,
  KTL_FAULT_USER_THREAD = 4,
  KTL_FAULT_ROUTE_TABLE = 5,
  KTL_FAULT_BC_TABLE = 6,
};

// Results of KtlOpen.
enum : u16 {
  KTL_OPEN_OK = 0,
  KTL_OPEN_ALREADY = 1,  // this stack is open already
  KTL_OPEN_NO_PARAMS = 2,
  KTL_OPEN_NO_MEMORY = 3,  // a lock or table could not be allocated
  KTL_OPEN_NO_THREAD = 4,  // a thread could not be started
  KTL_OPEN_LEVEL2 = 5,     // the level-2 open failed
};

struct KtlStack {
  GlopMain* glop = nullptr;
  bool open = false;
  bool isDefault = false;
  bool manualTicks = false;  // the test drives the timer (KtlStackTick)
  u32 openFault = KTL_FAULT_NONE;

  // Locks of the stack (the numbered locks 5, 6, 7, 8, 9, 20, 25 and 31 of
  // the single-stack design): owner-less binary locks.
  KyuSemaphore* semRecvPost = nullptr;   // 5
  KyuSemaphore* semL2 = nullptr;         // 6
  KyuSemaphore* semNet = nullptr;        // 7
  KyuSemaphore* semSend = nullptr;       // 8
  KyuSemaphore* semJobs = nullptr;       // 9
  KyuSemaphore* semSendRing = nullptr;   // 20
  KyuSemaphore* semWake = nullptr;       // 25 (the service thread's wake-up)
  KyuSemaphore* semBc = nullptr;         // 31
  KyuSemaphore* semTimerStop = nullptr;  // wakes the timer thread's sleep at close
  KyuSemaphore* semUserStop = nullptr;   // wakes the user thread's sleep at close

  // Threads and their run flags (0 not started, 1 running, 2 asked to stop,
  // 3 stopped).
  std::thread serviceThread, timerThread, userThread;
  std::atomic<u8> runService{0}, runTimer{0}, runUser{0};

  // Level 1.
  K3HlpCirBuf jobQueue{};
  Cb0tEntry* cb0t = nullptr;
  u16 cb0tCount = 0;
  KtlRouteEntry* routes = nullptr;
  u32 routeSize = 0, routeInUse = 0, routeLookups = 0, routeProbeSum = 0, routeCounter = 0;
  u32 routeHit = 0;
  u8* repeatBuffer = nullptr;

  // Settings read at open.
  u16 displaySendBytes = 0, displayReceiveBytes = 0;
  u8 spdUpSafeLine = 0;
  // [KTL] "LargePackets": this stack takes large packets; it tells its peers
  // so (bit 2 of its capability byte) and its level-3 streams use large
  // lower blocks on sessions whose peer tells the same.
  u8 largePackets = 0;
  u16 maxTestPacketSize = 0, bytesTickSlow = 0, minPacketSize = 512;
  u8 packetSizeTestDisabled = 0;
  u16 serviceThreadPrio = 3;

  // Level 2.
  KtlLevel2Ops l2{};
  bool l2Own = false;  // l2 was set on this stack (not copied at open)
  void* l2State = nullptr;
  // Level 2 has packets that wait for the line's report of room (a record
  // part-sent or a send refused). While it is 0 a net's report that its send
  // ring ran empty queues no job: the scheduler pass it would start has
  // nothing to send, and waking the service thread for it costs a thread
  // hand-off per packet. Level 2 sets it before it hands such a packet to
  // level 1, so the report that follows the packet sees it.
  std::atomic<u8> sendRoomWanted{1};
  // A net's send ran empty on a calling thread (K0cSentInline) while level 2
  // wanted room: the service thread's next pass reports it to level 2 as a
  // K1JOB_SEND_EMPTY job would. A flag and not a job: the calling thread may
  // hold level 2, and queueing a job takes the job lock, which the service
  // thread holds while it waits for level 2. Reports that meet before the
  // pass make one report.
  std::atomic<u8> sendEmptyReported{0};
  // Stream-line readers waiting for receive-ring room (K0cRecvPostStream):
  // the service thread bumps recvRoomGen and wakes them after it takes a
  // packet, but only while recvRoomWaiters says someone waits.
  std::mutex recvRoomMu;
  std::condition_variable recvRoomCv;
  u64 recvRoomGen = 0;
  std::atomic<u32> recvRoomWaiters{0};

  // Statistics for tests and traces.
  std::atomic<u32> timerPasses{0};
};

// The default stack and the calling thread's current stack.
KtlStack* KtlDefaultStack();
KtlStack* KtlCur();
// A further stack (closed); delete it only when closed.
KtlStack* KtlStackNew();
void KtlStackDelete(KtlStack* stack);
// Level-2 hooks of one stack (before KtlOpen).
void KtlStackSetLevel2(KtlStack* stack, const KtlLevel2Ops* ops);
// Manual ticks: the open starts no timer and no user thread; KtlStackTick runs
// timer and user passes on the calling thread instead (tests).
void KtlStackSetManualTicks(KtlStack* stack, bool manual);
void KtlStackTick(KtlStack* stack, u32 ticks);
void KtlStackSetOpenFault(KtlStack* stack, u32 fault);

// Makes a stack current for the calling thread while the scope lives.
class KtlStackScope {
 public:
  explicit KtlStackScope(KtlStack* stack);
  ~KtlStackScope();
  KtlStackScope(const KtlStackScope&) = delete;
  KtlStackScope& operator=(const KtlStackScope&) = delete;

 private:
  KtlStack* previous_;
};

// The stack of a net (its K0CbStack, else the current stack).
KtlStack* KtlStackOf(K0Cb* net);
