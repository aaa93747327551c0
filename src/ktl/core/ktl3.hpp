// Level 3 of the KTL transport: byte streams stacked on level-2 sessions
// (basic, compression and encryption streams with their transformation
// engine) and the K3 service procedures (RPC identifier 0x32).
//
// A stream is allocated with a STREAM ALLOC block on a level-2 port or on
// another stream and gets a port number of its own (1024 and above). Its
// entry in the stream table starts with the u16 port number, as the level-2
// port record does, so a block's port reference tells by its first field
// whether it names a level-2 port or a stream.
#pragma once

#include <mutex>

#include "ktl/core/ktl_glop.hpp"
#include "ktl/core/ktl_types.hpp"
#include "ktl/hlp/k3hlp_stream.hpp"
#include "ktl/kyu/kyu.hpp"

struct K3StreamEntry;
struct K3OpenState;

// Stream types (STREAM ALLOC byte 8).
constexpr u8 K3STREAM_BASIC = 0xB1;
constexpr u8 K3STREAM_COMPRESS = 0xB2;
constexpr u8 K3STREAM_CRYPT = 0xB3;

// STREAM ALLOC parameter positions.
constexpr std::size_t K3DCB_POS_TYPE = 8;        // u8 stream type / RECEIVE: complete early
constexpr std::size_t K3DCB_POS_PARM = 9;        // u8 compression kind / KEL choice / sub-level
constexpr std::size_t K3DCB_POS_DIRECTION = 10;  // u8 1 send, 0 receive
constexpr std::size_t K3DCB_POS_CIRSIZE = 16;    // u32
constexpr std::size_t K3DCB_POS_KEYHANDLE = 20;  // u32

// Compression kinds.
constexpr u8 K3CMP_CHANGE = 0xFF;  // record tag of a change of kind
constexpr u8 K3CMP_DUMMY = 0;
constexpr u8 K3CMP_NONE = 1;
constexpr u8 K3CMP_LOW = 2;
constexpr u8 K3CMP_HIGH1 = 3;
constexpr u8 K3CMP_HIGH2 = 4;
constexpr u8 K3CMP_HIGH3 = 5;

// Block sizes of the compression engine.
constexpr u16 K3CMP_BLOCK = 7000;    // payload limit of one record
constexpr u16 K3CMP_LOW_RAW = 6300;  // raw bytes packed into one LOW record
constexpr u32 K3CMP_HDR = 3;         // tag and u16 length

// Engine actions.
enum : u8 {
  K3ACT_INIT = 0,
  K3ACT_END = 1,
  K3ACT_SEND = 2,
  K3ACT_RECV = 3,
  K3ACT_FLUSHED = 4,
};

// Return codes of level 3 (besides those passed through from below).
constexpr u8 K3RC_RECV_EMPTY = 1;
constexpr u8 K3RC_NOT_SERVED = 3;
constexpr u8 K3RC_BAD_RECORD = 6;  // malformed compression record from the peer
constexpr u8 K3RC_NO_PORT = 8;
constexpr u8 K3RC_CLOSING = 33;
constexpr u8 K3RC_KEL_NOT_RUNNING = 96;
constexpr u8 K3RC_KEL_NO_STATE = 97;
constexpr u8 K3RC_KEL_SEND = 98;
constexpr u8 K3RC_KEL_RECV = 99;
constexpr u8 K3RC_SUBLEVEL = 100;
constexpr u8 K3RC_CONFIG_RECV = 224;
constexpr u8 K3RC_CONFIG_PENDING = 225;
constexpr u8 K3RC_CONFIG_KIND = 226;
constexpr u8 K3RC_DUPLICATE = 245;
constexpr u8 K3RC_NO_MEMORY = 247;
constexpr u8 K3RC_NO_LOCK = 249;
constexpr u8 K3RC_NO_BUFFER = 250;
constexpr u8 K3RC_NO_ENTRY = 251;

// ---------------------------------------------------------------------------
// Seams to the layers around level 3.

// The KEL1 stream functions of the encryption layer. Null entries (or no
// registration) mean the layer is absent: encryption streams then fail their
// INIT with 96. The view gives the engine the state's buffers.
struct K3KelStreamView {
  u8* in;          // input buffer
  u16* inFill;     // bytes in the input buffer
  u16 inCapacity;  // size of the input buffer
  u8* out;         // output buffer
  u16* outPos;     // bytes of the output already taken
  u16* outLen;     // bytes of output
  u32 lastError;   // the last KEL error
  u32 keyHandle;   // send states: the KelKeyHandle
};
struct K3KelStreamOps {
  void* (*sendInit)(u32 keyHandle);                 // KEL1Ktl3SendInit
  void* (*receiveInit)();                           // KEL1Ktl3ReceiveInit
  bool (*send)(void* state, u8 endOfMessage);       // KEL1Ktl3Send
  bool (*receive)(void* state);                     // KEL1Ktl3Receive
  bool (*sendEmpty)(void* state);                   // KEL1Ktl3SendEmpty
  bool (*sendNewSubLev)(void* state, u8 subLevel);  // KEL1Ktl3SendNewSubLev
  void (*sendFree)(void* state);                    // KEL1Ktl3SendFree
  void (*receiveFree)(void* state);                 // KEL1Ktl3ReceiveFree
  bool (*view)(void* state, K3KelStreamView* view);
};
// Registered by the encryption layer; null removes the registration. The
// record must outlive its registration.
void K3SetKelStreamOps(const K3KelStreamOps* ops);
const K3KelStreamOps* K3GetKelStreamOps();
// The KEL-initialised flag as level 3 reads it (KtlGlobals::kelInited).
bool K3KelRunning();

// What level 3 needs of level 2: its submit entry and a few facts about a
// level-2 port. Null entries take the defaults (Ktl2Submit; no large
// packets; slow line; peer net unknown = 0).
struct K3Level2Link {
  u8 (*submit)(DCB* dcb);
  // The session uses large packets and large packets are enabled.
  u8 (*largePackets)(void* port);
  // Measured bytes per timer tick of the session.
  u32 (*bytesPerTick)(void* port);
  // The slow-line threshold in bytes per tick (from [KTL] "KBSlow").
  u32 (*bytesTickSlow)(void* port);
  // The net byte of the session's peer.
  u8 (*peerNet)(void* port);
};
void K3SetLevel2Link(const K3Level2Link* link);

// ---------------------------------------------------------------------------
// Stream table.

// A control block owned by a stream (its SEND or RECEIVE below, the second
// SEND of double sending, its HANGUP below).
struct K3StreamDcb {
  DCB dcb;
  K3StreamEntry* entry;
  u8 busy;  // submitted below and not yet posted
};

struct K3StreamEntry {
  u16 port;  // stream port number (1024..65535); 0 = free entry
  DCB* chain;
  u32 sem;       // numbered lock of this stream
  u8 direction;  // 1 send, 0 receive
  u8 closing;
  // A hang-up was submitted below: no lower RECEIVE is submitted any more,
  // so none can still be below (holding its buffer) when the hang-up's post
  // frees the stream.
  u8 hangingUp;
  u8 type;
  u8 kind;  // compression kind
  u32 cirSize;
  u32 keyHandle;
  u16 lowerSize;
  u16 chunkSize;
  K3StreamDcb lower1;
  K3StreamDcb lower2;
  u8 hasLower2;
  K3StreamDcb hangup;
  u32 position;  // bytes taken from / given to the head user block
  K3HlpCirBuf cir;
  void* xform;      // K3CompressState, or the KEL1 state holder
  void* lowerPort;  // the port the stream was allocated on
  // The lower port's identity as the allocating block was stamped with it
  // (DCB_POS_HANDLE_*): every block the stream puts on the lower port carries
  // it, so a stream outliving its lower port's session cannot act on the
  // session that took the port next.
  u32 lowerStampId;
  u8 lowerStampKind;
  void* l2Port;     // the level-2 port at the bottom of the stack
  u32 bytesIn;
  u32 bytesOut;
  K3OpenState* owner;
};

struct K3OpenState {
  GlopMain* glop;
  void* stack;  // the transport stack (KtlStack) this level 3 belongs to
  i32 classroomInt;
  u8 classroom[32];
  u16 lastPort;
  u16 nextIndex;
  u16 count;  // entries of the table
  K3StreamEntry* table;
  // Serialises the search for a free entry and port and the release of an
  // entry, so that two allocations never share one entry.
  std::mutex allocLock;
  // The K3 service block (EXECUTE PROC of RPC identifier 0x32).
  DCB serviceDcb;
  u8 servicesOpen;
};

// Open and close of the level-3 state of the calling thread's stack.
u16 K3Open(GlopMain* glopMain);  // 0 ok, 400 already open, 401 no memory
void K3Close();
u16 MaxStreamHandles();
// The level-3 state of the current stack (null when not open).
K3OpenState* K3Cur();

// Submit entry of level 3.
u8 KTL3(DCB* dcb);

// Internal operations (exposed for the engine and the tests).
void K3StreamAlloc(DCB* dcb);
void K3StreamStreamSend(K3StreamEntry* entry, u8 endOfMessage);
void K3StreamStreamRecv(K3StreamEntry* entry);
void K3StreamSendMaybe(K3StreamEntry* entry, u8 force);
void K3StreamPost(DCB* dcb);
void K3StreamHangUpPost(DCB* dcb);
void K3xStreamFreeStreamAndCallPost(K3StreamEntry* entry, u8 code);
void K3xStreamDeAllocStream(K3StreamEntry* entry);
u16 K3xGetNewPort(K3OpenState* state);
K3StreamEntry* K3xStreamFindNewEntry(K3OpenState* state);
void K3xStreamCallPost(DCB* dcb, u8 code);
void KTL3StartText(const DCB* dcb);
bool K3xStreamObject(u16 port);
const char* K3xStreamTypeStr(const K3StreamEntry* entry);
bool K3xStreamLoadDCB(K3StreamEntry* entry, DCB** head);
// 1 appended; 0 already in the chain.
u8 K3xStreamChainDCB(DCB** head, DCB* dcb);
void K3xStreamInstallAndPost(K3StreamEntry* entry, u8 code);
u16 K3xStreamCountEntries(K3OpenState* state);
bool K3StreamInternalBuffersFlushed(K3StreamEntry* entry);

// ---------------------------------------------------------------------------
// Transformation engine.

#pragma pack(push, 1)
struct K3StreamHeader {
  u8 tag;
  u16 length;
};
#pragma pack(pop)
static_assert(sizeof(K3StreamHeader) == 3);

struct K3CompressState {
  void* zlib;  // z_stream (HIGH kinds)
  u8 tag;
  u16 recLen;
  u8 in[K3CMP_BLOCK];
  u16 rawFill;
  u8 recState;  // 0 idle, 1 ready / header read, 2 header written / collecting, 3 delivering
  u16 blkLen;
  u16 blkPos;
  u8 out[K3CMP_BLOCK];
  u8 unflushed;  // HIGH send: deflate holds input that no flush has pushed out
  u8 broken;     // receive: malformed input, nothing more is delivered
  u8 zEnded;     // receive: the deflate stream reported its end
};

bool K3StreamExecuteObject(K3StreamEntry* entry, u8 action, u8* rc);
void K3StreamDeCompressChkHdr(K3StreamEntry* entry);
void K3StreamStreamChangeCompression(K3StreamEntry* entry, u8 kind);
u8 K3StreamStreamChangeEncryption(K3StreamEntry* entry, u8 subLevel);
bool K3StreamCompressInit(K3StreamEntry* entry);
bool ZelvoPack(u8 method, void* out, const void* in, u16 length, u16* outLength);
bool ZelvoUnPack(u8 method, void* out, const void* in, u16 length, u16* outLength);
const char* K3StreamCompressSubTypeStr(u8 kind);
const char* K3StreamCompressActionStr(u8 action);
const char* K3StreamCompressErrStr(int result);
void StreamAlignHdr(K3StreamHeader* hdr, u8* wire, u8 fromWire);
u32 StreamCirHdrWrite(K3HlpCirBuf* cir, const K3StreamHeader* hdr);
u32 StreamCirHdrRead(K3HlpCirBuf* cir, K3StreamHeader* hdr);

// ---------------------------------------------------------------------------
// K3 services.
constexpr u8 K3SUB_LOG = 1;
constexpr u8 K3SUB_USER = 2;
constexpr u8 K3SUB_INFO = 3;
constexpr u8 K3SUB_SNM = 4;
constexpr u8 K3SUB_ACCESS = 5;
constexpr u8 K3SUB_CLASSROOM = 6;
constexpr u8 K3SUB_OWNER = 10;
constexpr u8 K3SUB_MODEM = 11;
constexpr u8 K3SUB_GWINFO = 12;
constexpr u8 K3SUB_DNS = 13;

u16 K3OpenServices();
void K3CloseServices();
void K3PostHandler(DCB* dcb);
const char* K3SubTxt(u8 subId);
void K2ZelvoNameServer();
void K3ReqSetStudentClassroom(i32 value, const u8 record[32]);

// Owner and modem routines that sub ids 10 and 11 run. The call carries a
// handle (u32) that names one entry of this table; a packet never carries a
// code address. Handles are 1..; 0 = none.
typedef void (*K3OwnerRoutine)(void* snmRecord);
u32 K3RegisterOwnerRoutine(K3OwnerRoutine routine);
void K3UnregisterOwnerRoutine(u32 handle);
K3OwnerRoutine K3LookupOwnerRoutine(u32 handle);

// Whether the packet of a service call came over the local delivery path of
// this process: the own net (2) as source. Level 1 refuses packets from a
// driver that claim net 2, so only the loop-back of level 2 produces them.
bool K3CallIsLocal(const u8* packet);

// ---------------------------------------------------------------------------
// Services of the stream table and the procedure port for the encryption
// layer.

// The KEL1 state of the partner of an encryption stream (the other
// encryption stream on the same level-2 port), or null.
void* Ktl3StreamFindMatchingKel(void* kel1State);
// The EXECUTE PROC block of level-2 port 4 that serves the RPC identifier
// (never 0x37, the KEL2 procedures), or null.
DCB* KTLKEL1RPCFindDcb(u8 rpcId);
// Runs the post of the block serving the packet's RPC identifier (byte 26)
// on the packet (memory form) and returns the length the post left (0 when
// no block serves it).
u16 KTLKEL1RPCPostExecProc(u8* packet);
