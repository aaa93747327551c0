// Security-server (QSS) records: the request record QSS_LOGIN through which
// callers ask for a login, the records that cross the wire in level-2 remote
// procedure calls of service 0x34, the converters between their naturally
// aligned in-memory forms and the packed wire forms, and the packing of the
// credential records into scrambled frames.
//
// Multi-byte wire fields are little-endian (the host is little-endian too).
// Every GET converter takes the number of wire bytes that actually arrived and
// converts nothing (zeroed output, result 0) when that is less than the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qss {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i32 = std::int32_t;

// ---------------------------------------------------------------------------
// RPC header: 42 bytes before every payload.
constexpr std::size_t kHdr = 42;
constexpr std::size_t kHdrLenPos = 3;       // u16: message length - 26
constexpr std::size_t kHdrDstNet = 10;      // byte
constexpr std::size_t kHdrDstPort = 11;     // byte: the transport's procedure port
constexpr std::size_t kHdrDstNode = 12;     // u32
constexpr std::size_t kHdrDstSvcPort = 16;  // u16
constexpr std::size_t kHdrAnsNet = 18;      // answers: network of the answering station
constexpr std::size_t kHdrAnsNode = 20;     // answers: node; encrypted requests: key handle
constexpr std::size_t kHdrAnsPort = 24;     // answers: port; encrypted requests: 1
constexpr std::size_t kHdrService = 26;     // u16 0x0034
constexpr std::size_t kHdrCommand = 32;     // u16
constexpr std::size_t kHdrVersion = 34;     // u16 0x0100
constexpr std::size_t kHdrResult = 36;      // u32
constexpr std::size_t kHdrFlags = 40;       // u16
constexpr u16 kService = 0x0034;
constexpr u16 kVersion = 0x0100;

// Wire commands.
constexpr u16 kWireLogin = 0x11;
constexpr u16 kWireLog = 0x12;
constexpr u16 kWireLoginSC = 0x13;
constexpr u16 kWireValidate = 0x15;
constexpr u16 kWireWinNT = 0x16;
constexpr u16 kWireMoreData = 0x17;

// Record commands (QSS_LOGIN::Command).
constexpr u16 kCmdInfo = 0x10;
constexpr u16 kCmdLogin = 0x11;
constexpr u16 kCmdWinNT = 0x14;
constexpr u16 kCmdMoreData = 0x15;

// Login kinds and two-factor options.
constexpr u32 kKindProduct = 0x210;
constexpr u32 kKindWinNT = 0x100;
constexpr u32 kKindLdap = 0x800;
constexpr u32 kKindLdapRecord = 0x200800;
constexpr u32 kTwoFactorBits = 0x1F0000;
constexpr u32 kChallengeBits = 0x1E0000;

// Sizes of the wire forms.
constexpr std::size_t kHostEntryWire = 40;  // a host entry as servers send it
constexpr std::size_t kListHstWire = 56;
constexpr std::size_t kLoginSecWire = 50;
constexpr std::size_t kMoreDataWire = 240;
constexpr std::size_t kLoginParamWire = 3326;
constexpr std::size_t kWinNTParamWire = 6363;
constexpr std::size_t kAddressWire = 150;
constexpr std::size_t kLoginInitWire = 137;
constexpr std::size_t kValidateMsg = 1036;
constexpr std::size_t kNtFrame = 6372;
constexpr std::size_t kMoreDataChunk = 200;

// Positions inside the validation request and answer.
constexpr std::size_t kValGroupId = 42;
constexpr std::size_t kValHosts = 42;       // answer: 12 host entries of 40 bytes
constexpr std::size_t kValCipherLen = 522;  // u16
constexpr std::size_t kValCipher = 524;     // 512 bytes
constexpr std::size_t kValCipherRoom = 512;

// Positions inside the more-data request (command 0x17) and its answer.
constexpr std::size_t kMdKind = 42;
constexpr std::size_t kMdToken = 44;
constexpr std::size_t kMdOffset = 60;
constexpr std::size_t kMdPasscode = 60;
constexpr std::size_t kMdAnswerBlock = 74;
constexpr std::size_t kMdAnswerLen = 314;

// ---------------------------------------------------------------------------
#pragma pack(push, 1)
// One security server as the client keeps it (56 bytes, wire and memory).
struct QSS_LIST_HST {
  i32 Status;    // 0 usable, -1 unknown, 20494 not genuine, 20495 silent, 20515 validate
  i32 ServerId;  // identity from the first login answer; -1 until then
  u8 Net;
  u8 Unused;
  u32 Node;
  u16 Port;
  u32 Flags;  // capability flags
  char Name[32];
  u8 Version;  // protocol version of the server
  u16 Reserved1;
  u8 Reserved2;
};
static_assert(sizeof(QSS_LIST_HST) == 56);

// The rights part of a login answer (50 bytes, wire and memory).
struct QSS_LOGIN_SEC {
  u32 Allowed1;
  u32 Added1;
  u32 Allowed2;
  u32 Added2;
  u32 Options;  // bit 13: the ports data carries the extra entry
  u32 ServerId;
  u16 ServerCount;
  u8 Reserved1[4];
  u64 Reserved2;
  u8 Reserved3;
  u32 ChallengeId;
  u8 TwoFactorStatus;
  u8 Reserved4;
  u32 ExtResult;
  u8 Reserved5;
};
static_assert(sizeof(QSS_LOGIN_SEC) == 50);

// Data too long for one answer, in chunks of at most 200 bytes (240 bytes).
struct QSS_MORE_DATA {
  u16 Reserved1;
  u8 Token[16];  // all zero when no further chunk exists
  u8 Data[200];
  u32 ChunkLength;
  u32 TotalLength;
  u32 Reserved2;
  u64 Reserved3;
  u16 Reserved4;
};
static_assert(sizeof(QSS_MORE_DATA) == 240);
#pragma pack(pop)

constexpr u32 kOptionExtraEntry = 0x2000;

// Login parameters in memory (natural alignment; 3326 bytes on the wire).
struct QSS_LOGIN_PARAM {
  u32 Kind;
  char Domain[512];
  char UserName[512];
  char Password[33];
  char NewPassword[33];
  char Further[4][512];
  char HostName[32];  // padded with spaces, not terminated
  u8 Token[16];
  u32 ChallengeId;
  u8 Method;
  u8 Reserved;
  char PasswordLong[65];
  char NewPasswordLong[65];
};

// Windows credential parameters in memory (6363 bytes on the wire).
struct QSS_WINNTCHECK_PARAM {
  u8 FirstStep;
  u32 Handle;
  u8 InToken[3000];
  u32 InLength;
  u8 OutToken[3000];
  u32 OutLength;
  u32 Continue;
  char UserName[32];
  u8 Reserved1;
  char Domain[257];
  u32 ServerId;
  char ServerName[48];
  u32 Reserved2;
};

struct QSS_ADDRESS {
  u16 Kind;
  u32 Reserved1;
  u32 Flags;
  char Name[32];
  u32 Reserved2[4];
  char Text1[32];
  char Text2[32];
  u8 Reserved3[24];
  u32 Reserved4;
};

struct QSS_LOGIN_INIT {
  u8 Mode;
  u8 GroupId[32];
  u8 Reserved1[50];
  u32 Flags;
  u8 Reserved2[50];
};

// The init part of an information request (1140 bytes).
struct QSS_INIT_PART {
  u8 Mode;
  u8 GroupId[32];
  u8 Reserved1[51];
  u32 Flags;  // answer: capability flags of the first usable server
  u8 Reserved2[50];
  char PublicKey[1000];
  u8 Reserved3[2];
};
static_assert(sizeof(QSS_INIT_PART) == 1140);

struct QSS_LOGIN_PART {
  QSS_LOGIN_SEC Sec;
  u8 Reserved1[2];
  QSS_LOGIN_PARAM Param;
  u8 Reserved2[8];
  QSS_MORE_DATA More;  // answer of servers of protocol version 2 and later
  u8 Reserved3[64];
};

struct QSS_MORE_PART {
  u16 Kind;  // 1 next chunk, 2 passcode answer
  u8 Reserved[2];
  u8 Token[16];
  u32 Offset;          // kind 1
  char Passcode[65];   // kind 2
  QSS_MORE_DATA More;  // answer of kind 1
};

// The request record of the client; the answer comes back in it.
struct QSS_LOGIN {
  u16 Version;
  u16 Command;
  u8 Reserved1[4];
  u64 UserValue;
  u64 SessionId;  // 0 is taken as 1
  u8 Reserved2[16];
  union {
    QSS_INIT_PART Init;
    QSS_LOGIN_PART Login;
    QSS_WINNTCHECK_PARAM WinNT;
    QSS_MORE_PART More;
  } x;
};

// ---------------------------------------------------------------------------
// Little-endian field access.
inline u16 Get16(const u8* p) {
  return static_cast<u16>(p[0] | p[1] << 8);
}
inline u32 Get32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}
inline void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline void Put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// ---------------------------------------------------------------------------
// Converters: the result is the number of wire bytes (0 when too few arrived).
std::size_t QSS_LOGIN_INIT_PUT(u8* wire, const QSS_LOGIN_INIT& in);
std::size_t QSS_LOGIN_INIT_GET(QSS_LOGIN_INIT* out, const u8* wire, std::size_t available);
std::size_t QSS_LOGIN_SEC_PUT(u8* wire, const QSS_LOGIN_SEC& in);  // 45 bytes
std::size_t QSS_LOGIN_SEC_GET(QSS_LOGIN_SEC* out, const u8* wire, std::size_t available);
// QSS_LOGIN_SEC_PUT, the low byte of n, a zero byte, n data bytes.
std::size_t QSS_LOGIN_CHECK_PUT(u8* wire, const QSS_LOGIN_SEC& in, const u8* data, u16 n);
// QSS_LOGIN_SEC, u16 n, n data bytes (data gets at most `room` bytes).
std::size_t QSS_LOGIN_CHECK_GET(QSS_LOGIN_SEC* out, u8* data, u16 room, u16* n, const u8* wire,
                                std::size_t available);
std::size_t QSS_LOGIN_SEC_EXTRA_PUT(u8* wire, const QSS_MORE_DATA& in);  // 242 bytes
std::size_t QSS_LOGIN_SIGNBLOB_GET();
std::size_t QSS_LIST_HST_PUT(u8* wire, const QSS_LIST_HST& in);
// The name is terminated inside its field whatever arrived.
std::size_t QSS_LIST_HST_GET(QSS_LIST_HST* out, const u8* wire, std::size_t available);
// The 40-byte host entry of list answers (bytes 16-55 of a QSS_LIST_HST).
std::size_t QSS_HOST_ENTRY_GET(QSS_LIST_HST* out, const u8* wire, std::size_t available);
void QSS_HOST_ENTRY_PUT(u8* wire, const QSS_LIST_HST& in);
std::size_t QSS_ADDRESS_PUT(u8* wire, const QSS_ADDRESS& in);
std::size_t QSS_ADDRESS_GET(QSS_ADDRESS* out, const u8* wire, std::size_t available);
std::size_t QSS_LOGIN_PARAM_PUT(u8* wire, const QSS_LOGIN_PARAM& in);
std::size_t QSS_LOGIN_PARAM_GET(QSS_LOGIN_PARAM* out, const u8* wire, std::size_t available);
std::size_t QSS_WINNTCHECK_PARAM_PUT(u8* wire, const QSS_WINNTCHECK_PARAM& in);
std::size_t QSS_WINNTCHECK_PARAM_GET(QSS_WINNTCHECK_PARAM* out, const u8* wire,
                                     std::size_t available);
std::size_t QSS_MORE_DATA_GET(QSS_MORE_DATA* out, const u8* wire, std::size_t available);
// An answer message in wire form for `command` from the header in `header`
// (42 bytes) and the command's record; 0 for commands without an answer form.
// For 0x10, 0x14 and 0x15 `hosts` holds twelve entries; for 0x15 `cipher`
// holds the signed challenge (at most 512 bytes).
std::size_t QSS_RPC_PUT_RESPONSE(u8* wire, u16 command, const u8* header,
                                 const QSS_ADDRESS* address, const QSS_LIST_HST* hosts,
                                 const QSS_LOGIN_SEC* sec, const u8* cipher, u16 cipherLength);

// ---------------------------------------------------------------------------
// Frames. The login frame: flags (bit 0 scrambled), pad count P, 4 zero
// bytes, the data, P filler bytes. minimum is 50 (protocol versions 0 and 1)
// or 290 (version 2 and later).
u16 QssLoginFrameMinimum(u8 serverVersion);
// The login frame around already scrambled data.
std::vector<u8> QssBuildLoginFrame(const std::vector<u8>& data, u8 serverVersion);
// The NT frame around already scrambled data; empty when it does not fit.
std::vector<u8> QssBuildNtFrame(const std::vector<u8>& data);
// Packs the parameters into a login frame; empty when a packing step fails.
std::vector<u8> QssLoginPackUnpack(const QSS_LOGIN_PARAM& param, u8 serverVersion);
// Unpacks a login frame; false when it is malformed or does not expand to
// the whole parameter record.
bool QssLoginUnpack(QSS_LOGIN_PARAM* out, const u8* frame, std::size_t length);
// Packs the NT parameters into the 6372-byte NT frame; 0 or 20595.
u16 QssWinNTCheckPackUnpack(const QSS_WINNTCHECK_PARAM& param, std::vector<u8>* frame);
bool QssWinNTCheckUnpack(QSS_WINNTCHECK_PARAM* out, const u8* frame, std::size_t length);

// The two-factor method byte for a login kind (0 without two-factor bits).
u8 QssTwoFactorMethod(u32 kind);

// Copies text up to its first zero byte or n bytes, whichever comes first;
// the rest of the n-byte field is left as it was.
void QssCopyText(char* field, const char* text, std::size_t n);

}  // namespace qss
