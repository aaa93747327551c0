// Level 2 of the KTL transport: port records (KyCb), the session commands,
// the uni-session send and receive paths with their acknowledgements and
// time-outs, incoming calls, the packet-size test and the level-2 remote
// procedures (RPC identifier 0xFF).
//
// Level 2 lives in one context object per transport stack (Ktl2Stack). It is
// driven from three sides:
//   - submits: Ktl2StackSubmit (the body of KtlSubmit for ports up to 1023);
//   - level 1 hands every received packet (memory form) to Ktl2RecvPacket,
//     or, while it already owns level 2, to K2pRecvBroadca / K2pRecvUserPort;
//   - the timer calls Ktl2Timer once per tick (51 ms) and K2SendEmptyPost
//     whenever a net's send buffer has room again.
// Level 2 sends through the level-1 hook of its stack (K2Lower).
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "ktl/core/ktl_glop.hpp"
#include "ktl/core/ktl_packet.hpp"
#include "ktl/core/ktl_types.hpp"
#include "ktl/kyu/kyu.hpp"

struct Ktl2Stack;
struct K2FpsState;
struct K2Multi;
struct K2PowerOn;
struct K2SafeSess;

// Port states.
constexpr u8 K2ST_NONE = 0;
constexpr u8 K2ST_LISTEN = 1;
constexpr u8 K2ST_CALLING = 2;
constexpr u8 K2ST_SESSCONFIG = 3;
constexpr u8 K2ST_SESSION = 4;
constexpr u8 K2ST_HANGUP = 5;
constexpr u8 K2ST_CLOSED = 6;

// Pending time-out commands (timer kinds).
constexpr u8 K2TO_ADDNAME = 1;
constexpr u8 K2TO_INCALL = 2;
constexpr u8 K2TO_CALL = 3;
constexpr u8 K2TO_SESSCONFIG = 4;
constexpr u8 K2TO_SENDACK = 5;
constexpr u8 K2TO_RPC = 6;
constexpr u8 K2TO_HANGUP = 7;

constexpr u16 K2_TIMER_OFF = 0xFFFF;

// Positions of the SEND block fields used by level 2.
constexpr std::size_t DCB_POS_SEND_OFS = 8;        // u16
constexpr std::size_t DCB_POS_SEND_LASTOFS = 10;   // u16
constexpr std::size_t DCB_POS_SEND_HDR = 13;       // 26-byte header area
constexpr std::size_t DCB_POS_SEND_TIMO = 40;      // u16 retransmission timer
constexpr std::size_t DCB_POS_SEND_ELAPSED = 42;   // u16
constexpr std::size_t DCB_POS_SEND_INFLIGHT = 44;  // u16 bytes received while in flight
// RECEIVE block: gap start (8-9), gap end (10-11) and the capacity the block
// was submitted with (14-15; the length field then counts received bytes).
constexpr std::size_t DCB_POS_RECV_GAPSTART = 8;
constexpr std::size_t DCB_POS_RECV_GAPEND = 10;
constexpr std::size_t DCB_POS_RECV_CAPACITY = 14;
// CALL REMOTE PROC: capacity of the buffer (request and answers); 0 means
// the buffer holds the request only and answers are counted, not stored.
constexpr std::size_t DCB_POS_RPC_CAPACITY = 18;
// CALL: direct-call flag and address.
constexpr std::size_t DCB_POS_CALL_DIRECT = 40;
constexpr std::size_t DCB_POS_CALL_DIRECTADDR = 41;

// Port record. Zeroed when freed; a record with port number 0 is free.
struct KyCb {
  u16 KyPort;
  DCB* KyDcbQueue;  // owning block, or the send queue once in session; port 4: procedures
  u16 KyTimo;       // countdown in ticks, 0xFFFF = off
  u8 KyRetry;
  u8 KyTimoCmd;
  u16 KyLineSpeed;  // bytes per tick
  u16 KyRoundTrip;  // PT
  u16 KyQueueFig;   // S
  u8 KyState;
  u8 KyMsgNo;  // record number of the record being sent
  KtlName KyName;
  u8 KyMulti;            // multi-session flag
  K2Multi* KyMultiData;  // multi-session state (master or member)
  DCB* KyOldDcb;         // SEND block whose last packet awaits acknowledgement
  u8 KyRetransMode;
  DCB* KyRdQueue;  // RECEIVE blocks and the HANGUP block
  KtlAddr KyPeer;
  K2FpsState* KyFps;
  u16 K2MadPacSize;
  u16 KyNextPacSize;
  u16 KyMaxData;
  u16 KyJmpOffset;
  u16 KyJmpWater;
  u16 KyJmpAux;
  u8 KyOptBits;
  u8 KyLongHdr;
  u32 KyPacRecv, KyRecRecv, KyPacSent, KyRecSent, KyLsTicks, KyBytesSent, KyNakRecv, KyNakSent,
      KySendTimeouts;
  u16 KyCfgPacSize;
  u8 KyRestart;
  u8 KyKelInfo[64];
  u8 KyNoRetrans;
  // Receive side of a uni-session.
  u8 KyRecvSeq;  // record number expected next
  u8 KyGap;      // 0 none, 2 a gap is open
  u8 KyLastSeen;
  u8 KyGapToggle;
  // Sender's jump-offset average and improvement counter (ClassicNak).
  u16 KyGns;
  u8 KyImprove;
  u8 KyFpsFlag;  // the packet-size test was started (or skipped) once
  u32 KyTotBytes, KyTotTicks;
  // A safe session carries the port (its TCP connection of its own).
  K2SafeSess* KySafe;
  // A plain listen that took a caller: the stack's count of callers taken
  // then (the smallest is the oldest set-up).
  u32 KyCallTaken;
  // The caller before its login whose call this port took (the account of
  // ktl/hlp/k3hlp_callers.hpp; 0: none): the port holds one thing of it
  // until the port is freed.
  std::uint64_t KyCaller;
  // Counts the record's uses: it grows each time the record is taken for a
  // new port and survives the record's reset (DCB_POS_HANDLE_ID).
  u32 KyGeneration;
};

// What the level-2 procedures read of one net of the stack's net table.
struct K2NetView {
  u8 protocol;
  u8 status;        // level-0 status
  u8 subNet;        // the net byte stations on this net are addressed with
  u16 property[2];  // the first two u16 of the net's sub-net properties (0: none)
  u32 packetsReceived;
  u32 packetsSent;  // send completions
  u8 hasGateway;    // the net was created with a device-group (gateway) name
  u8 gatewayName[KTL_NAME_LEN];
  u8 notOutgoing;  // takes no outgoing calls
  u8 onlyLocal;    // serves calls of this station only
  u8 ownStation[6];     // the net's own address (IP nets: IPv4 address in bytes 0-3)
  u8 secondStation[6];  // its second address
  K0Cb* block;          // the net's level-0 block (null outside the transport core)
  u8 httpTunnel;        // a TCP net that carries an HTTP tunnel
};
// Results of K2Lower::netAt.
constexpr u8 K2NET_END = 0;   // past the end of the table
constexpr u8 K2NET_FREE = 1;  // a free slot
constexpr u8 K2NET_OPEN = 2;  // an open net, filled in

// Level-1 and net services level 2 needs from its stack.
struct K2Lower {
  void* ctx = nullptr;
  // Sends one packet in memory form (KTL1cSend): 0 sent, 301 send buffer
  // full, another value a send error.
  u16 (*send)(void* ctx, u8* packet) = nullptr;
  // Status of the net that reaches the address: 6 in session, 0 none known.
  u8 (*netStatus)(void* ctx, const KtlAddr* address) = nullptr;
  // Maximum packet size of the net that reaches the address (0: unknown).
  u16 (*netMaxPacket)(void* ctx, const KtlAddr* address) = nullptr;
  // Protocol type of the net that reaches the address (0: unknown).
  u8 (*netProtocol)(void* ctx, const KtlAddr* address) = nullptr;
  // 1 when the station is one of this node's own (null: Ktl2Stack::ownStation).
  u8 (*isOwnStation)(void* ctx, const u8* station) = nullptr;
  // The nets of the stack's net table by index (K2NET_*). Null: no nets.
  u8 (*netAt)(void* ctx, u32 index, K2NetView* out) = nullptr;
  // The net that serves the address (KtlFindK0CbFromKtlAddr), filled in: 1,
  // or 0 when none does. Null: no nets.
  u8 (*netOf)(void* ctx, const KtlAddr* address, K2NetView* out) = nullptr;
  // How the callers of the station at the address are counted before their
  // login (K3ART_CALLERS_*), and its line's caller for K3ART_CALLERS_BY_LINE.
  // Null: each session is a caller of its own.
  u8 (*callerOf)(void* ctx, const KtlAddr* address, std::uint64_t* caller) = nullptr;
};

// The encryption layer as level 2 sees it. Null entries mean the layer (or
// that service of it) is absent. `info` is the port's 64-byte encryption
// information (KyCb::KyKelInfo).
struct K2Encryption {
  void (*infoCmd)(KyCb* port, DCB* dcb) = nullptr;
  u8 (*infoData)(DCB* dcb) = nullptr;
  void (*portInfoFree)(void* info) = nullptr;
  u8 (*getStatus)(u8* info, u8* status, u16 length) = nullptr;
  u32 (*ktl304)(u32 handle, u8* status) = nullptr;
  u32 (*keyRemove)(u32 handle) = nullptr;  // 0 started, 642 unknown, 669 busy
  u32 (*randQ1)(void* context, u8* buffer, u32 length) = nullptr;
  u8 (*configGet)(u8* buffer, u16 length) = nullptr;
  u8 (*configSet)(u8* buffer, u16 length) = nullptr;
  u8 (*init)() = nullptr;  // KEL_Init: 1 when every part started
  u8 (*initialised)() = nullptr;
  void (*setInitialised)(u8 on) = nullptr;
};

// Offset of the own key handle (u32) in the 128-byte crypt status record.
constexpr std::size_t K2_CRYPT_STATUS_OWN_HANDLE = 80;

// Statistics of a stack that outlive its ports (tests and traces read them).
struct K2Counters {
  u32 nakSent = 0;
  u32 nakRecv = 0;
  u32 sendTimeouts = 0;   // acknowledgement time-outs that retransmitted
  u32 recordsPosted = 0;  // RECEIVE blocks completed with data
  u32 recvDropped = 0;    // packets dropped by the receive checks
  u32 recvTooLong = 0;    // data packets beyond the RECEIVE block's capacity
  u32 recvNoBlock = 0;    // data packets that found no RECEIVE block queued
  u32 callsSent = 0;
  u32 callsTaken = 0;   // callers a plain listen took (orders their set-ups)
  u32 setUpsEnded = 0;  // silent set-ups ended to make room for a caller
  u32 callsWaiting = 0;  // calls that found no listen and wait for the next
  u32 rpcAnswersDropped = 0;
  u32 fpsTests = 0;  // test requests submitted
};

// Settings of level 2 (defaults as read at open).
struct K2Settings {
  u16 MinPacketSize = 512;
  u16 FpsMaxPacket = 5146;
  u8 SpdUpSafeLine = 1;
  u8 DisableFPSTest = 0;
  u8 FindPacSize = 1;
  u16 AckEach = 2;       // SCHOOL ACK_EACH
  u16 AckCacheSize = 5;  // SCHOOL ACK_CACHE_SIZE
  // Listens in set-up that get a replacement (see K2xReplaceListen): with
  // the account of callers on, as many as it lets callers hold.
  u16 SetUpListens = 8;
};

// A call that found no listen, from a caller its line counts: it waits for
// the next listen (in the order the calls came) instead of being dropped, so
// a caller's chance does not hang on its call repeating at the one moment a
// listen waits. One per line; `packet` holds the call in memory form.
struct K2WaitingCall {
  std::uint64_t line = 0;
  u32 since = 0;  // Ktl2Stack::ticks when the line last called
  std::vector<u8> packet;
};

struct Ktl2Stack {
  Ktl2Stack() = default;
  Ktl2Stack(const Ktl2Stack&) = delete;
  Ktl2Stack& operator=(const Ktl2Stack&) = delete;
  // Waits for the power-on threads still running (Ktl2JoinPowerOn).
  ~Ktl2Stack();
  GlopMain* glop = nullptr;
  // The level-2 lock (numbered lock 6). A stack of its own uses lock6; a
  // stack bound to the transport core sets the hooks below instead.
  std::mutex lock6;
  // Post bracket: release level 2 around a callback (post depth raised, busy
  // flag cleared) and take it back. Null: the lock6 forms.
  void (*lock)(Ktl2Stack* stack) = nullptr;    // take lock 6 (busy flag untouched)
  void (*unlock)(Ktl2Stack* stack) = nullptr;  // release lock 6
  void (*postStart)(Ktl2Stack* stack) = nullptr;
  void (*postEnd)(Ktl2Stack* stack) = nullptr;
  // Submit entry used with level 2 released (K2xSubmit). Null: Ktl2StackSubmit.
  u8 (*submit)(Ktl2Stack* stack, DCB* dcb) = nullptr;
  void* owner = nullptr;  // the transport stack this level 2 belongs to
  // Set to 1 while packets wait for the line's report of room (the stack's
  // KtlStack::sendRoomWanted); null: every report starts a scheduler pass.
  std::atomic<u8>* roomWanted = nullptr;
  K2Lower lower;
  K2Encryption enc;
  K2Settings set;
  K2Counters cnt;
  u8 ownStation[6] = {};
  DCB* cancelHelp = nullptr;     // pending cancel-help request
  K2FpsState* fpsAll = nullptr;  // every live packet-size test state
  void* multiFps = nullptr;      // live packet-size tests of multi-sessions
  u8 connLostBusy = 0;           // inside a net-connection-lost hang-up pass
  u8 findNameDisabled = 0;       // 15 while answering find-name calls is off
  u8 closing = 0;                // set by Ktl2Close: no power-on thread starts
  K2PowerOn* powerOn = nullptr;  // power-on threads (joined by Ktl2JoinPowerOn)
  u16 secondCountdown = 18;
  u32 minuteCountdown = 60;
  // The account's count of callers ended to make room when the timer last
  // ended their ports (ports of such callers are looked for only after it
  // grew).
  std::uint64_t endedSeen = 0;
  // Timer passes so far (the age of waiting calls).
  std::atomic<u32> ticks{0};
  // Calls waiting for a listen, oldest first (at most SetUpListens).
  std::vector<K2WaitingCall> waitingCalls;
  // A name entered (1) or left (0) the name table through ADD NAME or DELETE
  // NAME, called with level 2 owned (the name-server client learns it when
  // level 3 is installed). Null: nobody is told.
  void (*nameChanged)(Ktl2Stack* stack, const u8* name, u8 inserted) = nullptr;
};

// ---------------------------------------------------------------------------
// Stack lifecycle and entry points.
// Binds level 2 to its open parameters: every port record is reset and port
// 4 is taken by the procedure block (GlopMain::ProcDcb). The port table must
// hold fewer records than there are session port numbers (251).
void Ktl2Open(Ktl2Stack* stack, GlopMain* glop);
// Posts nothing; frees the resources of every record (packet-size tests).
// The wake-up calls of power-on threads still pending are finished with 11
// so that the threads return (Ktl2JoinPowerOn).
void Ktl2Close(Ktl2Stack* stack);
// Waits for the power-on threads; call after Ktl2Close with level 2 released
// (their wake-up calls need it).
void Ktl2JoinPowerOn(Ktl2Stack* stack);
// Submit a level-2 block (KtlSubmit body). Returns the return code at the
// time of return (0xFF while pending).
u8 Ktl2StackSubmit(Ktl2Stack* stack, DCB* dcb);
// The level-2 command handler (level 2 owned, return code already 0xFF).
void Ktl2Command(Ktl2Stack* stack, DCB* dcb);
// Post bracket (see Ktl2Stack::postStart).
void K2PostStart(Ktl2Stack* stack);
void K2PostEnd(Ktl2Stack* stack);
// Submit from level-2 code that owns level 2 (releases it around the submit).
u8 K2xSubmit(Ktl2Stack* stack, DCB* dcb);
// Level 1's hand-over of one received packet in memory form; length is the
// number of bytes held at packet. Takes level 2 (a busy level 2 drops it).
void Ktl2RecvPacket(Ktl2Stack* stack, u8* packet, u32 length);
// The same with level 2 already owned (service thread).
void K2pRecvBroadca(Ktl2Stack* stack, u8* packet);
void K2pRecvUserPort(Ktl2Stack* stack, u8* packet);
// One pass of the level-2 timer (one tick), taking level 2 itself.
void Ktl2Timer(Ktl2Stack* stack);
// The port walk of a timer pass (elapsed ticks, countdowns, expired
// time-outs); takes level 2 per port and skips ports while it is busy or a
// post callback runs.
void Ktl2TimerPorts(Ktl2Stack* stack);
void K2Lock(Ktl2Stack* stack);
void K2Unlock(Ktl2Stack* stack);
// A net's send buffer has room again: run the send scheduler.
void Ktl2SendRoom(Ktl2Stack* stack);
// Hangs up every session whose peer is on the net (lost net).
void KtlNetSessionHangUp(Ktl2Stack* stack, u8 net);
// The station filter of the open parameters (StationFilter, 6-byte entries)
// for a non-session packet that came from a station on a net of the given
// protocol. For TCP/IP and TCP nets ipv4 is the station's address from the
// net's address table (network byte order), known 0 when it has no entry.
// 1 accept, 0 reject. A filter count of 0 accepts everything.
u8 K2CheckStationFilter(const GlopMain* glop, u8 protocol, const u8* srcStation, u8 known,
                        u32 ipv4);
// Sets the port's no-retransmission flag: 1, or 0 for a block without port.
u8 KtlDisableRetransmissions(Ktl2Stack* stack, DCB* dcb);

// ---------------------------------------------------------------------------
// Ports and chains (level 2 owned).
KyCb* K2xFindFreeKyCb(Ktl2Stack* stack, DCB* dcb);
u16 K2xGetNewPort(Ktl2Stack* stack);  // 0 when every number is in use
KyCb* K2xFindKyCbPort(Ktl2Stack* stack, u16 port);
u16 K2xCountPortsInUse(Ktl2Stack* stack);
void K2xSetMadPacSize(KyCb* port, u16 size);
void K2xFreeKyCb(Ktl2Stack* stack, KyCb* port);
KyCb* K2xChkDCBsession(Ktl2Stack* stack, DCB* dcb);
KyCb* K2xFindSpecificListen(Ktl2Stack* stack, const u8* callPacket);
KyCb* K2xFindFirstListen(Ktl2Stack* stack);
// Listens in set-up (answered, no session configuration from the caller
// yet) that hold a ready replacement (GlopMain::ReplaceListen), by default
// (K2Settings::SetUpListens). A caller taking a listen while that many are
// in set-up ends the oldest of them, so that the next caller always finds a
// listen and silent callers hold at most that many ports. With the account
// of callers on, the bound is what the account lets callers hold, and each
// caller holds at most one set-up: the account, not this rule, bounds them.
constexpr u16 K2_SETUP_LISTENS_REPLACED = 8;
// Asks the application for another plain LISTEN for `port`, a plain LISTEN
// that took a caller or (ending) whose caller's set-up ends, when none waits.
// Taking a caller with SetUpListens others in set-up first ends
// the oldest of those (its block posted KTLRC_LISTEN_DROPPED: it was
// replaced when it took its caller, so it asks for no second replacement).
void K2xReplaceListen(Ktl2Stack* stack, KyCb* port, bool ending);
// The caller of `port` was ended to make room: its set-up ends as when its
// line goes (another listen takes its place), its session is hung up.
// Other states are left to their own end.
void K2xEndPortOfEndedCaller(Ktl2Stack* stack, KyCb* port);
// A plain LISTEN was just made: the oldest waiting call whose caller still
// may take a listen takes it (as if the call came now). Calls older than
// K2_CALL_WAIT_TICKS are let go (their caller has called again or given up).
void K2xServeWaitingCall(Ktl2Stack* stack);
constexpr u32 K2_CALL_WAIT_TICKS = 2 * 54;
void K2xCallPost(Ktl2Stack* stack, DCB* dcb, u8 code);
// Tests: a function K2xCallPost calls with level 2 released, after the
// block's return code is set and before its post routine runs (null: none).
void K2xSetPostHookForTesting(void (*hook)(DCB* dcb));
// Posts with level 2 already released by the caller.
void K2xCallPostNoSem(DCB* dcb, u8 code);
// 1 when port is a record of this stack's table.
u8 K2xValidPort(Ktl2Stack* stack, const KyCb* port);
void K2xHangUpAll(Ktl2Stack* stack, KyCb* port, u8 code);
u8 K2xChainDCB(DCB** head, DCB* dcb);
u8 K2xUnChainDCB(DCB** head, DCB* dcb);
u8 K2xSetRetCandPostandFree(Ktl2Stack* stack, KyCb* port, u8 code);
u8 K2xNameRegistered(Ktl2Stack* stack, const u8* name);
void K2xStartSession(Ktl2Stack* stack, KyCb* port);
// Safe sessions (ktl_safesess.cpp): the port lets go of its session; the
// port's SEND, RECEIVE or HANGUP through it (false: the port has none); a
// block the session's driver holds.
void K2SafeSessDetach(KyCb* port);
bool K2SafeSessCommand(Ktl2Stack* stack, KyCb* port, DCB* dcb);
bool K2SafeSessBusy(const KyCb* port, const DCB* dcb);
i16 K2xCmpSequenceNumbers(u16 a, u16 b);

// Sending.
u16 K2xSendPacket(Ktl2Stack* stack, u8* packet);
void K2xAllocUniPacket(u8* packet, const void* source, u8 command, u16 port, u8 mode);
u16 K2xSendUniPacket(Ktl2Stack* stack, const void* source, u8 command, u16 port, u8 mode);
// Sends the next packet of the head record (one packet per call).
u8 K2xSendRecPac(Ktl2Stack* stack, KyCb* port);
// Tells level 0 whether a scheduler pass would have anything to send (see
// Ktl2Stack::roomWanted); called where level 2 ends a send or a pass.
void K2xUpdateRoomWanted(Ktl2Stack* stack);
// 1 when the block is the port's block awaiting acknowledgement or queued
// to be sent (so it has not been posted).
u8 K2xBlockOfPort(const KyCb* port, const DCB* dcb);
// A peer on the own station: sends the record awaiting acknowledgement again,
// whole, as one packet.
void K2xReSendOldDcbLocal(Ktl2Stack* stack, KyCb* port);
void K2xCalcLastOffset(KyCb* port, DCB* dcb);
DCB* K2xSendStartTimeOut(Ktl2Stack* stack, KyCb* port, DCB* dcb);
void K2SendEmptyPost(Ktl2Stack* stack);

// Receiving and acknowledgements.
void K2pSeSendAckNak(Ktl2Stack* stack, KyCb* port, const u8* packet, u8 flag);
void K2pSeAckProc(Ktl2Stack* stack, KyCb* port, const u8* packet);
void K2pCalcByteTics(KyCb* port, DCB* dcb, u16 pt);
void K2pCall(Ktl2Stack* stack, u8* packet);

// Time-outs.
void K2TimeOutHandler(Ktl2Stack* stack, KyCb* port);
void K2cCallTimO(Ktl2Stack* stack, KyCb* port);
void K2cSessConTimo(Ktl2Stack* stack, KyCb* port);
void K2cHangUpTimO(Ktl2Stack* stack, KyCb* port);
void K2cCallProcTimO(Ktl2Stack* stack, KyCb* port);
void K2cSendWaitAckTimo(Ktl2Stack* stack, KyCb* port);
void K2cAddNameTimO(Ktl2Stack* stack, KyCb* port);

// Packet-size test.
void K2xStartFps(Ktl2Stack* stack, KyCb* port);
void K2xRemoveFps(Ktl2Stack* stack, KyCb* port);
void K2xFpsPost(DCB* dcb);

// Level-2 remote procedures (post of the procedure block).
void K2RpcInternal(DCB* dcb);
// The procedures run on a request copy with level 2 owned.
void K2RpcInternalFor(Ktl2Stack* stack, DCB* dcb);
// Frees the packet-size test states at close.
void Ktl2CloseFps(Ktl2Stack* stack);
u16 K2RpcFnCountSessions(Ktl2Stack* stack);
// The procedures of ktl2_rpc_net.cpp (request copy in memory form, level 2
// owned; each reads only within the delivered data length and sets it to 0
// for no answer).
void K2RpcStartSubNet(Ktl2Stack* stack, u8* packet);
void K2RpcPowerOnProc(Ktl2Stack* stack, u8* packet);
// Gateway search: adds the gateway names that match the search name to the
// answer slots; true when one was found.
bool K2RpcFnFindGwProc(Ktl2Stack* stack, u8* packet);
// Name search of find name: adds the station's names that match the search
// name to the answer slots (request flags read from the packet); true when
// one was found.
bool K2RpcFnFindProc(Ktl2Stack* stack, u8* packet);
// Completes the ADD NAME blocks waiting for a lookup of `name` (32 bytes)
// with 0; each gets the lookup packet as its buffer for the time of its post.
void K2RpcFnFindAndPostSemaphoreName(Ktl2Stack* stack, u8* packet, const u8* name);
// Sets the security flags of a peer address on the net that serves it (sub
// id 6); the result goes to the u16 at KTL_RPC_LEN_POS.
void K2RpcNetSecFlag(Ktl2Stack* stack, u8* packet);
// 1 when the station's name-server client runs (find-name answer bit 0x0008).
u8 K2RpcQnsActive(Ktl2Stack* stack);
// The drivers' security-flag setters of TCP and IrDA nets (KTLTCPSetSecFlag,
// KTLIRDASetSecFlag), registered by the drivers library; null: none.
struct K3HlpArtSecurity;
using K2SecFlagFn = u16 (*)(K0Cb* net, const K3HlpArtSecurity* record);
void K2RpcSetSecFlagHandlers(K2SecFlagFn tcp, K2SecFlagFn irda);
// Whether a TCP net carries an HTTP tunnel (the drivers' KtlNetIsHttp),
// registered by the drivers library; null: no net does.
using K2HttpNetFn = u8 (*)(const K0Cb* net);
void K2SetHttpNetQuery(K2HttpNetFn fn);
// Finishes the power-on threads' pending wake-up calls (run by Ktl2Close).
void Ktl2CloseRpc(Ktl2Stack* stack);
// K2Lower::netAt and K2Lower::netOf of a stack bound to the transport core
// (ctx: the KtlStack).
u8 Ktl2CoreNetAt(void* ctx, u32 index, K2NetView* out);
u8 Ktl2CoreNetOf(void* ctx, const KtlAddr* address, K2NetView* out);
// Most power-on threads running at once for one stack.
constexpr u32 K2_POWERON_MAX = 4;

// Multi-sessions.
// Allocates the multi-session state of a port from a CALL (caller 1) or
// LISTEN block; 0 when the resources cannot be had.
u8 K2xAllocMulti(Ktl2Stack* stack, KyCb* port, DCB* dcb, u8 caller);
// Frees the state; when it was the stack's last multi-session, clears the
// multicast setting of every open TCP/IP net.
void K2xFreeMulti(KyCb* port);
// The TCP/IP driver's multicast property (TCPIPMultiCastProperty), registered
// by the drivers library; null: none. Operation 0 writes the net's group
// address text into a 32-byte field and returns 1 when the net has multicast
// enabled; 1 starts the group named by the text; 2 clears the net's setting.
using K2MultiCastFn = u32 (*)(K0Cb* net, u32 operation, char* text);
void K2MultiSetMultiCastHandler(K2MultiCastFn fn);
u16 K2xMultiUsers(const KyCb* port);
// Mode of a master's member: 0 served by the group packet, 1 sent directly.
u8 K2xMultiUserMode(const KyCb* port, u16 index);
void K2xMultiSend(Ktl2Stack* stack, KyCb* port);
// Builds and sends the master's next configuration or data packet; 0 when
// nothing could be sent (window full, nothing queued).
u8 K2xSendMaybeMulti(Ktl2Stack* stack, KyCb* port);
void K2pCallMulti(Ktl2Stack* stack, u8* packet);
void K2pBcCallRetMulti(Ktl2Stack* stack, KyCb* port, u8* packet);
void K2pRecvMultiUser(Ktl2Stack* stack, KyCb* port, u8* packet);
void K2pRecvMultiBc(Ktl2Stack* stack, u8* packet);
void K2cMultiSendWaitAckTimo(Ktl2Stack* stack, KyCb* port);
void K2xSendMultiHangUp(Ktl2Stack* stack, KyCb* port);
void K2pBcHangUpMulti(Ktl2Stack* stack, KyCb* port, u8* packet);
// Erases the master's member whose station field equals the 6 bytes at
// ipPort (IPv4 address and port); 1 when found. The member is notified
// through the user-left callback.
u8 K2xEraseMultiUserEx(Ktl2Stack* stack, KyCb* port, const u8* ipPort);
// Packet-size test of a multi-session's members: starts it for the first
// member without a size; the post moves on to the next member and finally
// sets the session's packet size to the smallest found.
void K2xStartMultiFps(Ktl2Stack* stack, KyCb* port);
void K2xMultiFpsPost(DCB* dcb);
// Frees the multi-session test states at close.
void K2xCloseMultiFps(Ktl2Stack* stack);

// Packet helpers (memory form).
inline u16 K2GetU16(const u8* p, std::size_t pos) {
  u16 v;
  std::memcpy(&v, p + pos, 2);
  return v;
}
inline void K2SetU16(u8* p, std::size_t pos, u16 v) {
  std::memcpy(p + pos, &v, 2);
}
inline u32 K2PacketTotLen(const u8* p) {
  return (p[1] & KxPacTyLongHdr ? KX_PAC_LONG_HDR : KX_PAC_SHORT_HDR) + K2GetU16(p, 3);
}
// Net and station equal (the port byte is not compared).
inline bool K2SameStation(const KtlAddr& a, const KtlAddr& b) {
  return a.KtlNet == b.KtlNet && std::memcmp(a.KtlStation, b.KtlStation, 6) == 0;
}
