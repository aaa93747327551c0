// The procedural API of the transport core: open and close, submit and wait,
// command helpers, the extended broadcast settings, level 0 (protocols and
// nets), level 1 (route and broadcast tables, job queue, receive and send) and
// the packet trace decoders. Every call acts on the calling thread's current
// stack (ktl_stack.hpp).
#pragma once

#include "ktl/core/ktl_glop.hpp"
#include "ktl/core/ktl_packet.hpp"
#include "ktl/core/ktl_stack.hpp"
#include "ktl/core/ktl_types.hpp"

constexpr u8 KTL_VERSION = 54;

// ---------------------------------------------------------------------------
// Open and close
// 0 when open; otherwise nothing is left open (KTL_OPEN_...).
u16 KtlOpen(GlopMain* glopMain);
void KtlClose();
void KTL2Timer();
void K2TimerKernel(void* object, u8 kind);
u32 K2UserTimerJob();

// ---------------------------------------------------------------------------
// API
u8 KtlSubmit(DCB* dcb);
u8 Ktl2Submit(DCB* dcb);
u8 Ktl3Submit(DCB* dcb);
// For level-2 code that holds level 2: releases it around the submit. 0xFE
// when level 2 could not be taken back afterwards (see K2RpcEndPost).
u8 K2xSubmit(DCB* dcb);
u8 KtlWait(DCB* dcb);
u8 K3HlpWaitDcbCompletion(DCB* dcb);
u32 KtlWaitForKtlEvent(u32 milliseconds);

u8 KtlAddName(DCB* dcb, const char* text, u8 nameType, u8 wait);
u8 KtlAddGroupName(DCB* dcb, const char* text, u8 nameType, u8 wait);
u8 KtlDeleteName(DCB* dcb, const char* text, u8 nameType, u8 wait);
u8 KtlCall(DCB* dcb, const char* text, u8 wait);
u8 KtlListen(DCB* dcb, const char* text, u8 wait);
u8 KtlHangUp(DCB* dcb, u8 wait);
u8 KtlSend(DCB* dcb, void* buffer, u16 length, u8 wait);
u8 KtlReceive(DCB* dcb, void* buffer, u16 length, u8 wait);

void KtlPostUser(void* record, u16 command);
void KtlPostUserTCP(u16 command, const u8 address[6], void* context);

u8 KtlIsCustomCallRetry();
void KtlSetCallRetry(u16 n);
u16 KtlGetCallRetry();
void KtlLogCmd(u8 command);
const char* KtlCmdText(u8 command);
u8 K2GetPriorityKtlName(KtlName* name);

// Level-2 ownership (lock 6 and the busy flag).
u8 K2TakeBothSemKTL2(u8 caller);
u8 K2RelBothSemKTL2(u8 caller);
void K2RpcStartPost();
// 1 when level 2 is owned again; 0 when the busy flag was found set (an
// internal error): level 2 is then not owned and the caller must stop.
u8 K2RpcEndPost();
// Whether a K2RpcEndPost on the calling thread failed since the last clear.
u8 K2LevelLostOnThisThread();
void K2ClearLevelLost();

// ---------------------------------------------------------------------------
// Extended broadcast settings
u8 KtlExIniGet(KtlEx* ex);
u8 KtlExGet(KtlEx* copy, void* tagged);
u8 KtlExDefGet(KtlEx* copy, void* tagged);
u8 KtlExDefSet(const KtlEx* copy, const void* tagged);
u8 KtlExSet(const KtlEx* record);
u8 KtlExIniSet(const KtlEx* record);
u8 KtlExCmdFlush(void* reference, u32 value);
u8 KtlExXfer2BC(void* reference, u32 value);
u8 KtlExXfer2SD(void* reference, u32 value);
u8 KtlExCall(void* reference, u32 value);
u8 KtlExAckNak(void* reference, u32 value);
u8 KtlExTest(void* reference, u32 value);
u8 KtlExDumpAckNak(const KtlEx* record);
u8 KtlExDumpEx(const KtlEx* record);

// ---------------------------------------------------------------------------
// Level 0
// Entry points of a protocol driver (registered by the driver).
struct K0DriverEntries {
  u16 (*OpenP)();
  void (*CloseP)();
  u16 (*OpenCb)(K0Cb*);
  u16 (*CloseCb)(K0Cb*);
  u16 (*Call)(K0Cb*);
  u16 (*Listen)(K0Cb*);
  u16 (*HangUp)(K0Cb*);
  u16 (*Send)(K0Cb*, void* buffer, u16 length);
  void* (*SafeSessInit)(void* owner, const void* socketAddress);
};
void K0RegisterDriver(u8 protocol, const K0DriverEntries* entries);

void Ktl0cOpenP(u16* table);
void Ktl0cCloseP(u16* table);
u16 K0cOpenProtocol(u16* table, u32 protocol);
u16 K0cCloseProtocol(u16* table, u32 protocol);
u16 KtlOpenProt(u32 protocol);
u16 KtlCloseProt(u32 protocol);

void KtlNetCall(K0Cb* net);
void KtlNetListen(K0Cb* net);
void KtlNetListenCall(K0Cb* net, u8 isCall);
void KtlNetHangUp(K0Cb* net);
// The close of a net the closing stack still holds: the driver's hang-up
// (of a net on its line: listening, calling, in session, ended or failed)
// and its close, under the net lock as KtlNetHangUp; the net is left closed. Unlike
// KtlNetHangUp it reports nothing and queues no hang-up cleaning: the stack
// is going. A hang-up of the net under way on another thread finishes first.
// It also closes the driver's side of a net whose listen or call failed
// before the net entered the table (nothing of such a net is queued).
void KtlNetCloseAtStackClose(K0Cb* net);
void KtlNetAddPool(K0Cb* net);
void KTL0cOpenCB(K0Cb* net);
void KTL0cCall(K0Cb* net);
void KTL0cListen(K0Cb* net);
void KTL0cCloseCB(K0Cb* net);

void K0cRecvPost(K0Cb* net, const void* packet, u32 length);
// The receive post of a stream line (TCP, the HTTP tunnel, a serial line with
// flow control): when the net's receive ring has no room for the packet, the
// calling reader waits until the core has taken from the ring and then posts
// it, instead of dropping it; meanwhile the line's own flow control holds the
// sender. The wait ends without delivery once `stopped` says so, the net leaves
// session or the stack closes; a driver's hang-up sets what `stopped` reads
// and then calls K0cWakeRecvRoom. A packet larger than the whole ring can never
// fit and is dropped as K0cRecvPost drops it. Datagram lines keep K0cRecvPost.
void K0cRecvPostStream(K0Cb* net, const void* packet, u32 length, bool (*stopped)(void*),
                       void* arg);
// Wakes the readers of the net's stack that wait for receive-ring room.
void K0cWakeRecvRoom(K0Cb* net);
void K0cSendPost(K0Cb* net);
// A driver that wrote its send operation's packet on the calling thread (no
// thread of its own took it) reports it here instead of K0cSendPost, without
// a hand-off: when the send ring holds no further packet the net's send is
// idle again and true returns (a level 2 waiting for room hears of it as
// after K0cSendPost); otherwise the net stays busy and false tells the driver
// to have its own send thread call K0cSendPost, which sends the next one.
bool K0cSentInline(K0Cb* net);
// A send that level 0 or 1 began in session has come back from the driver's
// Send (K0cSendLeft); how many are still inside it (K0cSendsInside). A
// driver's hang-up, once its sockets are shut, waits for none to be left
// before it closes what they use: they passed their look at the status
// before the hang-up changed it.
void K0cSendLeft(K0Cb* net);
u32 K0cSendsInside(K0Cb* net);
void K0cListenPost(K0Cb* net);
void KTL0NoMoreSessionPost(K0Cb* net);
// A driver thread that reports on its net after leaving it (so that a
// hang-up from the report does not wait for the thread) runs the report
// through this: it is counted in before it leaves, and KtlNetHangUp returns
// only once the net's reports under way on other threads are done, as the
// net's owner may free the K0Cb then. `leave` takes the thread out of the
// net; `report` (may be null) then runs. Nothing of the net may be touched
// after this returns.
void K0cLeaveAndReport(K0Cb* net, void (*leave)(K0Cb*), void (*report)(K0Cb*));
// A driver thread that reports on its net and goes on serving it runs the
// report through this: the report runs on a thread of its own, out of the
// net's driver threads (KtlNetHangUp waits for it as above), and this
// returns once the report has returned or `stop(arg)` is true (a hang-up
// from the report has begun, which waits for the calling thread to leave).
void K0cReportAside(K0Cb* net, void (*report)(K0Cb*), bool (*stop)(void* arg), void* arg);

void KtlFindK0CbFromKtlAddr(const KtlAddr* addr, K0Cb** out);
void KtlFindK0Cb(u16 net, K0Cb** out);
u8* K2cSearchName(const u8* name, u16 length);
void KTL0AddStationAsName(K0Cb* net);
void KTL0DelStationAsName(K0Cb* net);
u8 K0NetMatches(const K0Cb* net, u16 number);

// ---------------------------------------------------------------------------
// Level 1
u32 KtlStationHash(const u8* station, u32 size);
i32 KtlHashFind(const u8* station, u8 routeNet, u8* found);
void KtlHashDeleteIndex(KtlRouteEntry* table, u32 index);
void KtlHashDeleteNet(K0Cb* net);
u8 KtlHashAlloc();
void KtlHashFree();
void K1InsertOrUpdateStationsRouteTable(const KtlAddr* address, K0Cb* net);
K0Cb* K1FindLocalNetFromStationsRouteTable(const KtlAddr* address, u8* routeNet);
u8 K1CheckOwnStations(const u8* station);
Cb0tEntry* K1xSearchCb0T(u8 searchType, u16 net, K0Cb* start, const char* addressText);
u8 K1xAddToBcTable(const KtlAddr* address);
void K1xDelFromBcTable(const KtlAddr* address);
u8 K1xFindNxtKtlAddrFromBcTable(KtlAddr* address, u32* cursor);
u8 K1xFindKtlAddrInBcTable(const KtlAddr* address);
// Enters "a.b.c.d:port;<KtlAddr text>" into the ART of the last TCP/IP net in
// session and the broadcast table (null clears the ART marks); 0 when there is
// no such net or the text is not of that form.
u8 KtlUpdateART(const char* text);
// The protocol address of a KTL address as text (empty when unknown); the
// buffer holds at least 32 characters.
void KtlGetAddrString(const KtlAddr* address, char* buffer);
// How the callers of the station at `address` are counted before their
// login (K3ART_CALLERS_*, ktl/hlp/k3hlp_art.hpp): by the TCP connection it
// is on (its caller in *caller), not at all, or each session by itself
// (every station that is not on such a connection).
u8 KtlCallerOfStation(const KtlAddr* address, std::uint64_t* caller);
// The caller before its login whose connection on the TCP line `net` sent
// the memory-form `packet` (0: none counted): one lookup for the packet's
// post to the receive ring and for its take from there, so that what a
// caller's packets wait for the host is counted the same at both ends.
std::uint64_t KtlCallerOfPacket(K0Cb* net, const u8* packet);

void KTL1RecvPost(K0Cb* net, u16 kind);
// A driver's report that the connection of a station on `net` is gone: the
// station's sessions are hung up (port 0: all of them) on the level-1 job
// thread. It reaches level 2 as a call of this stack itself, which a
// packet from a line can never claim to be.
void KTL1ConnLostPost(K0Cb* net, const u8 station[6], u8 port);
u8 KTL1RecvPostExecute(u32 count);
void K1RecvPBody(K0Cb* net);
void KTL2RecvPost(K0Cb* net, u16 kind);
u16 KTL1cSend(u8* packet, u8 mode);
void K1PostHangUp(K0Cb* net);

// ---------------------------------------------------------------------------
// Port facts and features of the current stack.
// Stops the retransmissions of the block's port (DCbPort): its send time-out
// becomes 1800 ticks. 0 when the block names no port, else 1.
u8 KtlDisableRetransmissions(DCB* dcb);
// Whether the block's port (a level-2 port or a stream, through the level-2
// port below it) has its retransmissions stopped; 0 when it names none.
u8 KtlRetransmissionsDisabled(const DCB* dcb);
// Feature bits for the security-server login: 0 without a name-server
// client; bit 0 the client is active, bit 1 its send thread runs.
u16 KtlGetFeatureBits();
// Bytes per second measured on a port record: a level-2 port (KyCb) or a
// level-3 stream (port number 1024 and above), which gives its level-2 port.
// 1 when nothing was measured.
u32 K3HlpGetLineSpeed(const void* port);
// The minute's line-speed reset: every port in session with counted ticks
// keeps its average over 360 ticks (20 s).
void K2TimerAdjustLineSpeed();

// ---------------------------------------------------------------------------
// Packet trace decoders
void DbugSRtraceSnd(const u8* packet);
void DbugSRtraceRcv(const u8* packet);
u8 DebugSRSessBc(const u8* packet);
void DebugSRSess(const u8* packet);
void DebugSRbcCmd(const u8* packet);
void DebugSRBody(const u8* packet);
void DebugFindNameType(u16 flags);
void DebugQns(const u8* packet);
void ShowK0CbNet(const K0Cb* net);
void Show02Cmd(const DCB* dcb);
