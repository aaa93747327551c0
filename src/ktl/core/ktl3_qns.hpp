// The QNS name-server client: registers the station's KTL names with up to
// three pairs of name servers and refreshes them at the interval the server
// asks for, deletes names the station drops, and takes over the broadcasts
// of nets served by a name server (find name, call, add name), asking the
// server who holds the name and sending each holder a unicast copy.
//
// Requests and answers are level-2 procedure calls (RPC identifier 0xFF,
// sub id 3): a 35-byte header and up to 5 records of 74 bytes on the wire
// (42 and 80 bytes in memory, K3HlpAlignQNS converts).
#pragma once

#include "ktl/core/ktl_types.hpp"
#include "ktl/hlp/k3hlp_stream.hpp"
#include "ktl/kyu/kyu.hpp"

// Requests.
enum : u8 {
  K2QNS_ADD = 1,
  K2QNS_GET = 2,
  K2QNS_DELETE = 3,
};

constexpr u8 K2QNS_SUBID = 3;
constexpr u32 K2QNS_WIRE_HDR = 35;
constexpr u32 K2QNS_WIRE_REC = 74;
constexpr u32 K2QNS_MEM_HDR = 42;
constexpr u32 K2QNS_MEM_REC = 80;
constexpr u32 K2QNS_MAX_RECS = 5;
constexpr u16 K2QNS_MEM_DATA = K2QNS_MEM_HDR + K2QNS_MAX_RECS * K2QNS_MEM_REC;  // 442
constexpr u32 K2QNS_PACKET = KX_PAC_LONG_HDR + K2QNS_MEM_DATA;                  // 468
constexpr u32 K2QNS_SLOTS = 6;

#pragma pack(push, 1)
// Memory form of the header (42 bytes, from the RPC identifier on).
struct K2QnsHdr {
  u8 rpcId;  // 0xFF
  u8 subId;  // 3
  u8 request;
  u8 pad0;
  u16 rc;  // answer: 0 ok
  u8 one;  // 1 in every request
  u8 pad1;
  u16 minutes;  // answer: minutes until the next refresh
  u16 pad2;
  u32 time;     // answer: the server's time
  u8 matchLen;  // GET: leading record bytes that must match
  u8 pad3[3];
  u32 zero13;
  u8 zero17;
  u8 zero18[6];
  u8 zero24;
  u32 zero25;
  u32 zero29;
  u8 startLen;  // GET: leading bytes of the first record giving the position to continue from
  u8 count;     // records that follow
};
// Memory form of a record (80 bytes).
struct K2QnsRec {
  u8 key[8];  // digest of the name-space text
  u8 name[32];
  KtlAddr addr;  // station that holds the name
  u32 u48;
  u8 protocol;  // protocol of the holder's net (9 TCP/IP)
  u8 ipv4[4];
  u8 pad0;
  u16 port;
  u8 reserved[10];
  u8 isPublic;
  u8 pad1;
  u32 zero70;
  u8 pad2[4];
};
#pragma pack(pop)
static_assert(sizeof(K2QnsHdr) == K2QNS_MEM_HDR);
static_assert(sizeof(K2QnsRec) == K2QNS_MEM_REC);

// Converts the QNS part between the wire and the memory layout (registered
// with the packet converter). src holds srcLength bytes from the RPC
// identifier on; the converted length, or 0 when the lengths do not fit or
// the record count is above 5.
u32 K3HlpAlignQNS(const u8* src, u32 srcLength, u8* dst, u32 room, u8 fromWire);

// One server slot.
struct K2QnsSlot {
  u16 minutes;   // until refresh
  u16 interval;  // minutes
  u8 due;
  u8 deletePending;
  KtlAddr addr;  // net byte 0 = unused
  u8 useCount;
  u8 down;
};

// The status block given to the application.
struct K2QnsStatus {
  u32 reserved[2];
  u32 active;  // low byte: the client is active
  u32 serversUp;
  u32 serversConfigured;
};

// A request work area: request, answer and the DCB of the call.
struct K2QnsWork {
  u8 request[K2QNS_PACKET];
  u8 answer[K2QNS_PACKET];
  DCB dcb;
  KyuSemaphore* done;  // released by the post (send thread only)
};

struct K2QnsState {
  u8 active;
  u8 regInFlight;
  u8 delInFlight;
  u8 closing;
  u8 regCommand;
  u8 key[8];
  K2QnsSlot slot[K2QNS_SLOTS];
  u8 threadRunning;
  u8 threadStop;
  u8 toggle[3];
  K3HlpCirBuf ring;     // intercepted broadcasts: net byte, packet (memory form)
  K3HlpCirBuf delRing;  // 32-byte names to delete
  K2QnsRec delRecs[K2QNS_MAX_RECS];
  u8 delCount;
  K2QnsWork reg;
  K2QnsWork del;
  K2QnsStatus status;
  void* stack;         // the transport stack of this client
  KyuSemaphore* wake;  // wakes the send thread
  void (*statusCallback)(const K2QnsStatus* status);
};

// Routes used for the unicast copies while a broadcast came from another net.
extern u16 OverridePort;
extern u8 QNSRouteNet;
extern u8 QNSRouteStation[6];

u16 K2QnsStartNameServerClient(const u8 key[8]);
void K2QnsStopNameServerAndClient();
u8 K2QnsAddKtlAddrs(const KtlAddr* primary, const KtlAddr* secondary, u32* pairIndex, u16 port);
void K2QnsDelKtlAddrs(u32 slot);
void K2QnsRefreshServers(u8 command);
void K2QnsDeleteThisName(const u8* nameRecord);
void K2QnsMinuteProcedure(u8 fromTimer);
void K2QnsMinuteDelete(u8 fromTimer);
void K2QnsWaitBeforeHangUp();
u8 QnsTreatThisPacket(const u8* packet, K0Cb* net);
void K2QnsFillInfoAndPost();
void K2QnsSetServerDown(K2QnsState* state, u32 slot);
bool K2QnsNetHasNameServer(K2QnsState* state, u32* slot, u8 net);
bool K2QnsFindNameServerActual(K2QnsState* state, u32 base, u8* toggle, u32* slot);
void K2QnsFillQnsForSearch(u8* request, const KtlAddr* server, const u8 key[8], const u8* name,
                           u8 length);
void K2QnsAddOneToKey(u8* bytes, u32 count);
void K2QnsDisplayU16Error(const char* format, u16 value);
// The client of the current stack (null when not started).
K2QnsState* K2QnsCur();
// The application's status callback (what the open parameters name).
void K2QnsSetStatusCallback(void (*callback)(const K2QnsStatus* status));
