// Records shared by every layer of the KTL transport: the transport address
// (KtlAddr), the transport name (KtlName), the packet header, the transport
// control block (DCB) and the per-net control block (K0Cb).
//
// The DCB, the address, the name and the packet header have fixed byte
// positions: they are the transport's contract with its users and (for the
// packet) the wire format. Multi-byte fields are little-endian; the host is
// required to be little-endian too, so the in-memory records are the wire
// bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "the KTL records are laid out for a little-endian host");

// ---------------------------------------------------------------------------
// KtlAddr: 8 bytes, the same in memory and on the wire.
struct KtlAddr {
  uint8_t KtlNet;         // net number (2 = own station)
  uint8_t KtlPort;        // port on that station
  uint8_t KtlStation[6];  // station identifier on that net
};
static_assert(sizeof(KtlAddr) == 8);
static_assert(offsetof(KtlAddr, KtlPort) == 1);
static_assert(offsetof(KtlAddr, KtlStation) == 2);

// Well-known nets and ports.
constexpr uint8_t KTL_NET_LOCAL = 2;              // own station: delivered without a driver
constexpr uint8_t KTL_PORT_NAMESERVICE = 2;       // name and call service
constexpr uint8_t KTL_PORT_PROC = 4;              // procedure port (RPC requests)
constexpr uint16_t KTL_PORT_STREAM_FIRST = 1024;  // level-3 streams use 1024..65535

// ---------------------------------------------------------------------------
// KtlName: 32 bytes; byte 0 selects the form.
constexpr std::size_t KTL_NAME_LEN = 32;
struct KtlName {
  uint8_t KtlNameBytes[KTL_NAME_LEN];
};
static_assert(sizeof(KtlName) == 32);

constexpr uint8_t KTL_NAME_STATION = 1;      // bytes 1-6: the station
constexpr uint8_t KTL_NAME_IPV4 = 2;         // bytes 1-4: address, first dotted number in byte 4
constexpr uint8_t KTL_NAME_TYPED4 = 4;       // typed text name
constexpr uint8_t KTL_NAME_LISTENSPEC = 16;  // name type of a LISTEN SPECIFIC
constexpr uint8_t KTL_NAME_TYPED18 = 18;     // typed text name
constexpr uint8_t KTL_NAME_SCRAMBLED = 19;   // marker of the scrambled form

// ---------------------------------------------------------------------------
// KTL packet header, identical in memory and on the wire. 12 bytes (short)
// or 26 bytes (long: type bit 0 set, addresses present). The record is
// packed: read and assign its fields by value, never bind a reference or a
// pointer to a multi-byte field.
#pragma pack(push, 1)
struct KtlPacketHeader {
  uint8_t KxPacMagic;      // 0: 0xD6
  uint8_t KxPacType;       // 1: KxPacType bits
  uint8_t KxPacTypeDuplo;  // 2: copy of byte 1
  uint16_t KxPacDataLen;   // 3-4: bytes after the header
  uint16_t KxPacOffset;    // 5-6: data offset / sequence number / sub-code
  uint8_t KxPacRecSeqNo;   // 7: command (control packets) or record number
  uint16_t KxPacCrc;       // 8-9: checksum
  KtlAddr KxPacDst;        // 10-17 (bytes 12-17 long header only)
  KtlAddr KxPacSrc;        // 18-25 long header only
};
#pragma pack(pop)
static_assert(sizeof(KtlPacketHeader) == 26);
static_assert(offsetof(KtlPacketHeader, KxPacDataLen) == 3);
static_assert(offsetof(KtlPacketHeader, KxPacOffset) == 5);
static_assert(offsetof(KtlPacketHeader, KxPacRecSeqNo) == 7);
static_assert(offsetof(KtlPacketHeader, KxPacCrc) == 8);
static_assert(offsetof(KtlPacketHeader, KxPacDst) == 10);
static_assert(offsetof(KtlPacketHeader, KxPacSrc) == 18);

constexpr uint8_t KX_PAC_MAGIC = 0xD6;
constexpr std::size_t KX_PAC_SHORT_HDR = 12;
constexpr std::size_t KX_PAC_LONG_HDR = 26;
constexpr std::size_t KX_PAC_MAX_TOTAL = 41112;

// KxPacType bits.
constexpr uint8_t KxPacTyLongHdr = 0x01;
constexpr uint8_t KxPacTyAMultiSess = 0x02;
constexpr uint8_t KxPacTyMultiFirst = 0x04;
constexpr uint8_t KxPacTyRetrans = 0x08;
constexpr uint8_t KxPacTySession = 0x10;
constexpr uint8_t KxPacTyAck = 0x20;
constexpr uint8_t KxPacTyLast = 0x80;

// Control-packet commands (byte 7).
constexpr uint8_t K2BcCmdMultiCall = 0xF0;
constexpr uint8_t K2BcCmdNameQuery = 0xF1;
constexpr uint8_t K2BcCmdNameFound = 0xF2;
constexpr uint8_t K2BcCmdCall = 0xF3;
constexpr uint8_t K2BcCmdCallAnswer = 0xF4;
constexpr uint8_t K2BcCmdHangUp = 0xF5;
constexpr uint8_t K2BcCmdSessConfig = 0xF6;
constexpr uint8_t K2BcCmdRpcRequest = 0xF7;
constexpr uint8_t K2BcCmdRpcAnswer = 0xF8;
constexpr uint8_t K2BcCmdNoMoreSession = 0xF9;
constexpr uint8_t K2BcCmdMultiAck = 0xFA;
constexpr uint8_t K2BcCmdNetAnnounce = 0xFB;
constexpr uint8_t K2BcCmdMultiConfig = 0xFC;
constexpr uint8_t K2BcCmdMultiData = 0xFD;
constexpr uint8_t K2BcCmdControlData = 0xFE;
constexpr uint8_t K2BcCmdMultiNak = 0xFF;

// RPC record (commands 0xF7/0xF8, long header): positions from the packet start.
constexpr std::size_t KTL_RPC_ID_POS = 26;
constexpr std::size_t KTL_RPC_SUBID_POS = 27;
constexpr std::size_t KTL_RPC_LEN_POS = 28;
constexpr std::size_t KTL_RPC_FLAGS_POS = 30;
constexpr std::size_t KTL_RPC_BODY_POS = 32;
constexpr uint8_t K2PROCID = 0xFF;  // level-2 procedures
constexpr uint8_t K3PROCID = 0x32;  // level-3 procedures
constexpr uint8_t K3PROCSUBID_WRITELOG = 1;
constexpr uint8_t K3PROCSUBID_DNS = 13;
constexpr uint8_t K3PROCSUBID_WAKEUP = 14;
constexpr uint8_t K2PROCSUBID_SECURITY = 6;

// Call record (commands 0xF1..0xF6) on the wire, positions from the packet start.
constexpr std::size_t KTL_CALL_DATA_LEN = 86;

// ---------------------------------------------------------------------------
// DCB: the transport control block, 160 bytes. The parameter area (bytes
// 8-55) means different things for different commands; it is reached with the
// accessors below at the absolute byte positions of the block.
struct DCB;
using DcbPost = void (*)(DCB*);

struct DCB {
  DCB* DCbLink;            // 0-7: transport queue link
  uint8_t DCbParm[48];     // 8-55: command-dependent parameters
  uint8_t DCbCmd;          // 56: command code
  uint8_t DCbRetCode;      // 57: return code, 0xFF while pending
  uint8_t DCbRes58[6];     // 58-63
  void* DCbPort;           // 64-71: level-2 port record / level-3 stream port
  DcbPost DCbPostRoutine;  // 72-79: post callback
  void* DCbBuffer;         // 80-87: buffer
  uint16_t DCbBufLen;      // 88-89: buffer length
  KtlName DCbLocalName;    // 90-121
  KtlName DCbRemoteName;   // 122-153
  uint8_t DCbUnused[6];    // 154-159: not used by the transport
};
static_assert(sizeof(void*) == 8, "the DCB layout assumes 64-bit references");
static_assert(sizeof(DCB) == 160);
static_assert(offsetof(DCB, DCbParm) == 8);
static_assert(offsetof(DCB, DCbCmd) == 56);
static_assert(offsetof(DCB, DCbRetCode) == 57);
static_assert(offsetof(DCB, DCbPort) == 64);
static_assert(offsetof(DCB, DCbPostRoutine) == 72);
static_assert(offsetof(DCB, DCbBuffer) == 80);
static_assert(offsetof(DCB, DCbBufLen) == 88);
static_assert(offsetof(DCB, DCbLocalName) == 90);
static_assert(offsetof(DCB, DCbRemoteName) == 122);

// Byte positions of the parameter fields used by several commands.
constexpr std::size_t DCB_POS_ANSWERS_WANTED = 8;     // u16, CALL REMOTE PROC
constexpr std::size_t DCB_POS_ANSWERS_RECEIVED = 10;  // u16, CALL REMOTE PROC
constexpr std::size_t DCB_POS_SEND_STATUS = 12;       // u8, SEND
constexpr std::size_t DCB_POS_RPC_TIMEOUT = 14;       // u16, CALL REMOTE PROC: ticks per try
constexpr std::size_t DCB_POS_RPC_TRIES = 16;         // u8, CALL REMOTE PROC
constexpr std::size_t DCB_POS_PROC_RPCID = 17;        // u8, EXECUTE PROC: served RPC id
constexpr std::size_t DCB_POS_PROC_TIMER = 20;        // u16, EXECUTE PROC

inline uint8_t DcbGetU8(const DCB* dcb, std::size_t pos) {
  return reinterpret_cast<const uint8_t*>(dcb)[pos];
}
inline void DcbSetU8(DCB* dcb, std::size_t pos, uint8_t v) {
  reinterpret_cast<uint8_t*>(dcb)[pos] = v;
}
inline uint16_t DcbGetU16(const DCB* dcb, std::size_t pos) {
  uint16_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(dcb) + pos, 2);
  return v;
}
inline void DcbSetU16(DCB* dcb, std::size_t pos, uint16_t v) {
  std::memcpy(reinterpret_cast<uint8_t*>(dcb) + pos, &v, 2);
}
inline uint32_t DcbGetU32(const DCB* dcb, std::size_t pos) {
  uint32_t v;
  std::memcpy(&v, reinterpret_cast<const uint8_t*>(dcb) + pos, 4);
  return v;
}
inline void DcbSetU32(DCB* dcb, std::size_t pos, uint32_t v) {
  std::memcpy(reinterpret_cast<uint8_t*>(dcb) + pos, &v, 4);
}

// Bytes 58-62 of a block (DCbRes58): a session's user may stamp a block it
// submits on one of its handles with that handle's identity as the session
// saw it when it got the handle (a level-2 port record's generation, a
// level-3 stream's port number). A record or stream that was freed and taken
// by another session since refuses such a block (as a session it does not
// know) instead of acting on the other session: a late hang-up of a session
// whose line went can no longer end the session that took its record.
constexpr std::size_t DCB_POS_HANDLE_ID = 58;    // u32
constexpr std::size_t DCB_POS_HANDLE_KIND = 62;  // u8, DCB_HANDLE_*
constexpr uint8_t DCB_HANDLE_NONE = 0;
constexpr uint8_t DCB_HANDLE_PORT_GENERATION = 1;
constexpr uint8_t DCB_HANDLE_STREAM_PORT = 2;

// Command codes (byte 56).
constexpr uint8_t DCB_CMD_CANCEL = 0x35;
constexpr uint8_t DCB_CMD_LISTEN_SPECIFIC = 0x81;
constexpr uint8_t DCB_CMD_CALL = 0x90;
constexpr uint8_t DCB_CMD_LISTEN = 0x91;
constexpr uint8_t DCB_CMD_HANGUP = 0x92;
constexpr uint8_t DCB_CMD_SEND = 0x94;
constexpr uint8_t DCB_CMD_RECEIVE = 0x95;
constexpr uint8_t DCB_CMD_ADD_NAME = 0xB0;
constexpr uint8_t DCB_CMD_DELETE_NAME = 0xB1;
constexpr uint8_t DCB_CMD_CALL_REMOTE_PROC = 0xC1;
constexpr uint8_t DCB_CMD_EXECUTE_PROC = 0xC2;
constexpr uint8_t DCB_CMD_SEND_MORE = 0xC3;
constexpr uint8_t DCB_CMD_HANGUP_SAME_NET = 0xC4;
constexpr uint8_t DCB_CMD_STREAM_ALLOC = 0xD5;
constexpr uint8_t DCB_CMD_STREAM_SEND = 0xD6;
constexpr uint8_t DCB_CMD_STREAM_CONFIG = 0xD7;
constexpr uint8_t DCB_CMD_STREAM_CRYPT_HANDLE = 0xD8;
constexpr uint8_t DCB_CMD_CRYPT_STATUS = 0xD9;
constexpr uint8_t DCB_CMD_CRYPT_CONNECT = 0xDA;

// Return codes (byte 57, KtlReturnCode).
using KtlReturnCode = uint8_t;
constexpr KtlReturnCode KTLRC_OK = 0;
constexpr KtlReturnCode KTLRC_BAD_BUFFER = 1;
constexpr KtlReturnCode KTLRC_INVALID_COMMAND = 3;
constexpr KtlReturnCode KTLRC_NO_PORT = 4;
constexpr KtlReturnCode KTLRC_TIMEOUT = 5;
constexpr KtlReturnCode KTLRC_INCOMPLETE = 6;
constexpr KtlReturnCode KTLRC_INVALID_SESSION = 8;
constexpr KtlReturnCode KTLRC_SESSION_CLOSED = 10;
constexpr KtlReturnCode KTLRC_CANCELLED = 11;
constexpr KtlReturnCode KTLRC_NAME_REGISTERED = 13;
constexpr KtlReturnCode KTLRC_NAME_TABLE_FULL = 14;
constexpr KtlReturnCode KTLRC_NO_ANSWER = 18;
constexpr KtlReturnCode KTLRC_NAME_NOT_FOUND = 21;
constexpr KtlReturnCode KTLRC_NAME_IN_USE = 22;
constexpr KtlReturnCode KTLRC_SESSION_ABORTED = 24;
constexpr KtlReturnCode KTLRC_PORT_CLOSING = 33;
constexpr KtlReturnCode KTLRC_CANCEL_NOT_FOUND = 38;
constexpr KtlReturnCode KTLRC_LISTEN_CONFIG_TIMEOUT = 83;
constexpr KtlReturnCode KTLRC_KEL_NOT_INITIALISED = 96;
constexpr KtlReturnCode KTLRC_KEL_RANDOM = 97;
constexpr KtlReturnCode KTLRC_KEL_CONFIG = 100;
constexpr KtlReturnCode KTLRC_NO_SESSION_ON_NET = 227;
constexpr KtlReturnCode KTLRC_DUPLICATE = 245;
constexpr KtlReturnCode KTLRC_MULTI_RESOURCES = 247;
constexpr KtlReturnCode KTLRC_LISTEN_DROPPED = 248;
constexpr KtlReturnCode KTLRC_BAD_LISTEN_NAME = 252;
constexpr KtlReturnCode KTLRC_PENDING = 255;

// ---------------------------------------------------------------------------
// Protocol numbers (net types of the level-0 blocks).
constexpr uint8_t KTL_PROT_NB = 1;
constexpr uint8_t KTL_PROT_IPX = 2;
constexpr uint8_t KTL_PROT_UART = 3;
constexpr uint8_t KTL_PROT_CAPI = 4;
constexpr uint8_t KTL_PROT_APPC = 5;
constexpr uint8_t KTL_PROT_CAPI2 = 6;
constexpr uint8_t KTL_PROT_TAPI = 7;
constexpr uint8_t KTL_PROT_MEMORY = 8;
constexpr uint8_t KTL_PROT_TCPIP = 9;
constexpr uint8_t KTL_PROT_DCOM = 10;
constexpr uint8_t KTL_PROT_TCP = 11;
constexpr uint8_t KTL_PROT_IRDA = 12;
constexpr uint8_t KTL_PROT_TCPV6 = 13;

struct K3HlpCirBuf;  // circular stream buffer (helper layer)
struct ART;          // address resolution table (helper layer)

// K0Cb: the per-net control block of level 0. Only its field order is fixed
// (it never leaves the process). The driver-owned area holds the fields the
// helper layer needs of every driver: the net's address resolution tables and
// the lock of the driver-thread start-up hand-shake.
struct K0Cb {
  uint8_t K0CbProtocol;     // protocol number
  uint8_t K0CbStatus;       // status (6 = in session)
  uint16_t K0CbProtErr;     // "Prot Err"
  uint16_t K0CbSndProtErr;  // "Snd Prot Err"
  uint16_t K0CbHdErr;       // result of the last level-0 operation
  uint16_t K0CbHdErrSend;   // result of the last send
  uint8_t K0CbValid;        // 0xD6 once opened
  // Driver-owned: address resolution tables (NB, IPX, MEMORY and TCPIP have
  // their own, TCP, IRDA and TCPV6 share one) and the start-up lock.
  ART* K0CbArtNb;
  ART* K0CbArtIpx;
  ART* K0CbArtMemory;
  ART* K0CbArtTcpip;
  ART* K0CbArtTcp;
  uint16_t K0CbStartSem;
  void (*K0CbListenPost)(K0Cb*);
  void (*K0CbNoMoreSessionPost)(K0Cb*);
  void (*K0CbHangUpPost)(K0Cb*);
  uint16_t (*OpenCb)(K0Cb*);
  uint16_t (*CloseCb)(K0Cb*);
  uint16_t (*Call)(K0Cb*);
  uint16_t (*Listen)(K0Cb*);
  uint16_t (*HangUp)(K0Cb*);
  uint16_t (*Send)(K0Cb*, void* buffer, uint16_t length);
  void* K0CbSendPac;
  uint16_t K0CbSendPacLen;
  K3HlpCirBuf* K0CbSendRing;
  uint16_t K0CbSendRingSize;
  K3HlpCirBuf* K0CbRecvRing;
  uint16_t K0CbRecvRingSize;
  uint16_t MaxPacketLen;
  uint16_t ReadMaxPacketLen;
  uint8_t K0CbNetFlags;
  uint8_t K0CbDevParm[32];
  KtlAddr K0CbRestrictPeer;
  uint8_t K0CbNoBroadcast;
  uint8_t K0CbSnmBytes[3];
  void* K0CbSnmRecord;
  uint8_t K0CbLongHeaders;
  uint16_t K0CbNetNumber;
  uint16_t K0CbNetAlias;
  uint8_t K0CbOwnStation[6];
  uint8_t K0CbSecondStation[6];
  void* K0CbCb0tEntry;
  uint8_t K0CbSendBusy;
  // Sends level 0 and 1 have begun on the net and that are still inside its
  // driver's Send (send-ring lock): a hang-up waits for them before it frees
  // what they use.
  uint32_t K0CbSendsInside;
  uint8_t* K0CbSendBuffer;
  uint8_t* K0CbRecvBuffer;
  uint32_t K0CbPacketsReceived;
  uint32_t K0CbRecvRingFull;
  uint32_t K0CbCrcErrors;
  uint32_t K0CbSendPosts;
  uint32_t K0CbSendRingFull;
  // Driver-owned state the core reads: a TCP net's peer address text and its
  // peer IPv4 address and port (network byte order; zero while unbound).
  char K0CbPeerText[81];
  uint32_t K0CbPeerIpv4;
  uint16_t K0CbPeerPort;
  // The transport stack that opened the net (set by the level-0/1 net
  // operations); the driver callbacks find their stack through it.
  void* K0CbStack;
  // TCP/IP nets: opens a safe session (owner, peer socket address or null);
  // the driver's safe-session record or null.
  void* (*SafeSessInit)(void* owner, const void* socketAddress);
};

// K0Cb status values.
constexpr uint8_t K0ST_CREATED = 0;
constexpr uint8_t K0ST_POOL = 1;
constexpr uint8_t K0ST_OPENED = 2;
constexpr uint8_t K0ST_LISTENING = 3;
constexpr uint8_t K0ST_CALLING = 5;
constexpr uint8_t K0ST_SESSION = 6;
constexpr uint8_t K0ST_NO_MORE_SESSION = 7;
constexpr uint8_t K0ST_FAILED = 8;
constexpr uint8_t K0ST_HANGING_UP = 9;
constexpr uint8_t K0ST_HUNG_UP = 10;
constexpr uint8_t K0ST_CLOSED = 11;

// K0Cb net flags.
constexpr uint8_t K0NF_CLEAR_CAPS = 0x01;   // clear byte 28 of session-config packets sent
constexpr uint8_t K0NF_CALL_FILTER = 0x02;  // drop non-session calls (protocols 3-7)

// Level-0 error codes.
constexpr uint16_t K0_ERR_STATUS = 300;
constexpr uint16_t K0_ERR_NO_DRIVER = 303;
constexpr uint16_t K0_ERR_SEND_FAILED = 305;
constexpr uint16_t K0_ERR_TOO_LARGE = 307;
constexpr uint16_t K0_ERR_NO_CB0T = 313;

// Level-0 error codes stored in K0CbHdErr by the helper layer.
constexpr uint16_t K0_ERR_NO_SEM = 321;     // no numbered lock left for a thread start
constexpr uint16_t K0_ERR_NO_THREAD = 322;  // thread could not be started
