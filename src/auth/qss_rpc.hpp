// The security-server client's procedural core: QssLogin takes a filled
// QSS_LOGIN record, finds the security servers of the configured key group
// (through the name server or by broadcast), proves that they hold the
// private key of the configured public key, sends the request to a usable
// server as a level-2 RPC of service 0x34, fails over to the next server when
// one does not answer, and writes the answer back into the record.
//
// Login-rights requests, more-data requests and Windows credential steps
// travel encrypted under a key of the encryption layer; when the peer refuses
// every key algorithm (602) they fail with 602 unless "QSS" "AllowPlainLogin"
// is set. Validation and list requests are unencrypted.
//
// Every call blocks its thread for the exchange. Exchanges and the
// process-wide tables are serialised under one lock (QssLock), so callers may
// run the client on any thread.
#pragma once

#include <cstdint>
#include <mutex>

#include "auth/qss_records.hpp"

struct DCB;
struct KelKeyRequest;

namespace qss {

// Result codes of the client.
enum : u16 {
  QSS_OK = 0,
  QSS_INACTIVE = 7,
  QSS_BAD_VERSION = 20481,
  QSS_BAD_STATE = 20483,
  QSS_NO_SLOT = 20484,
  QSS_NO_RECEIVE = 20487,
  QSS_GROUP_DIFFERS = 20492,
  QSS_NO_SERVER = 20494,
  QSS_NO_ANSWER = 20495,
  QSS_NO_SESSION = 20514,
  QSS_VALIDATE = 20515,
  QSS_NO_CHALLENGE = 20528,
  QSS_2FA_REFUSED = 20529,
  QSS_2FA_4 = 20530,
  QSS_2FA_2 = 20531,
  QSS_2FA_5 = 20532,
  QSS_2FA_7 = 20533,
  QSS_2FA_52 = 20534,
  QSS_PASSCODE_REQUIRED = 20546,
  QSS_RSA_FAILED = 20593,
  QSS_NT_PACK = 20595,
  QSS_NT_NO_SERVER = 20596,
  QSS_NT_UNKNOWN_SERVER = 20597,
  QSS_LDAP_FAILED = 20613,
  QSS_KEY_REFUSED = 602,
};

// Slot states.
enum : u16 {
  QSS_STATE_LIST_READY = 4,
  QSS_STATE_LIST_FAILED = 6,
  QSS_STATE_LOGIN_NO_SERVER_LIST = 16,
  QSS_STATE_LOGIN_SPECIFIC_LIST = 17,
};

constexpr int kSlots = 20;
constexpr int kServers = 12;

// One login session's slot.
struct QssServersDetails {
  u64 SessionId;  // 0: free
  u16 State;
  u16 CurrentIdx;
  u64 SpecificServer;
  QSS_LIST_HST Servers[kServers];
  u64 UserValue;
  u32 RelayConnection;
  i32 TransportMode;  // 0 level-2 transport, 1 relay transport
  char ValidationName[100];
  u8 QnsUsed;  // the last list came through the name server
};

// Settings of section "QSS", read at every information request.
struct QssSettings {
  bool LogKtl;
  u16 RPCLoginTimo;
  u16 RPCLoginTimoCount;
  u16 RPCLoginRightsCheckTimo;
  u16 LoginRetryCount;
  u16 StartLMTimo;
  u16 LoginUseQNS;
  u16 ForceZelvoLogin;
  bool AllowPlainLogin;
};
QssSettings QssReadSettings();

// The transport functions the client uses; tests replace them. A null
// member keeps the transport's own function.
struct QssTransport {
  u8 (*submit)(DCB* dcb);           // plain CALL REMOTE PROC / EXECUTE PROC
  u8 (*wait)(DCB* dcb);             // waits for completion
  u16 (*getKey)(KelKeyRequest* r);  // the key client
  u8 (*submitEncrypted)(DCB* dcb);  // encrypted CALL REMOTE PROC
  u16 (*featureBits)();
  void (*sleep)(u32 milliseconds);
  u64 (*nowMs)();  // monotonic milliseconds
};
// Installs `t` (null: the transport's own functions).
void QssSetTransport(const QssTransport* t);

// The lock of every exchange and table of the client (recursive).
std::unique_lock<std::recursive_mutex> QssLock();

u16 QssLogin(QSS_LOGIN* record, i32 transportMode);
u16 QssSetUpRPC();
// The post routine of the standing receive block (service 0x34).
void QssPostHandler(DCB* dcb);
// Makes QssLogin the transport's security-server login routine.
void QssRegisterLoginRoutine();

// Frees the slot of a session id (0 is taken as 1).
void DeleteQSSSession(u64 sessionId);
// A copy of the slot of a session id; false when there is none.
bool QssGetSlot(u64 sessionId, QssServersDetails* out);
// Forgets every slot, the init record and the receive block's registration
// (a new process's state).
void QssResetState();

// Group ids.
void QssGroupID2Str(const u8 groupId[32], char text[33]);
bool QssGroupIDStr2Bin(const char* text, u8 groupId[32]);
u16 QssGroupIDComp(const u8 a[32], const u8 b[32]);
// The group id of a public key text (all zero without a PEM block).
void QssGroupIdFromKey(const char* publicKey, u8 groupId[32]);

// The relay transport's hooks (connection name, time-out in milliseconds,
// connection handle, user value; message and answer). This system has no
// relay transport for the client: every hook does nothing and returns 0.
u32 LMStartConnection(const char* name, u32 milliseconds, u32* connection, u64 userValue);
u32 LMEndConnection(u32 connection);
u32 LMSendQssCommand(u32 connection, const u8* message, u32 length, u8* answer, u32 milliseconds);
u32 CloseLumacastSession(u32 connection);

// The 64-character purpose label of the client's keys.
extern const char kQssKeyPurpose[65];
// The polling bound of a pending two-factor login, in milliseconds.
constexpr u64 kQssPollLimitMs = 60000;

}  // namespace qss
