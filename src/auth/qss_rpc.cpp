// The security-server client's procedural core: slots, server lists,
// validation, login with failover, more data, Windows credential steps, the
// RPC sender and the handler of incoming RPCs.
#include "auth/qss_rpc.hpp"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/rsa_crypto.h"
#include "base/util/log_text.hpp"
#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/hlp/k3hlp_stream.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"
#include "ktl/kel/kel1_rpcc.hpp"
#include "ktl/kel/kel_kex.hpp"
#include "ktl/kyu/kyu.hpp"

namespace qss {

const char kQssKeyPurpose[65] = "LDE3WGK LDE3WGK LDE3WGK LDE3WGK LDE3WGK LDE3WGK LDE3WGK LDE3WGK ";

namespace {

// ---------------------------------------------------------------------------
// Settings of section "QSS": names and defaults in one place.
constexpr const char* kSection = "QSS";
struct IntSetting {
  const char* key;
  int value;
};
constexpr IntSetting kRpcTimo{"RPCLoginTimo", 360};
constexpr IntSetting kRpcTimoCount{"RPCLoginTimoCount", 3};
constexpr IntSetting kRightsTimo{"RPCLoginRightsCheckTimo", 360};
constexpr IntSetting kRetryCount{"LoginRetryCount", 2};
constexpr IntSetting kStartLMTimo{"StartLMTimo", 900};
constexpr IntSetting kUseQNS{"LoginUseQNS", 1};
constexpr IntSetting kForceLogin{"ForceZelvoLogin", 0};
constexpr IntSetting kLogKtl{"LogKtl", 0};
constexpr IntSetting kAllowPlain{"AllowPlainLogin", 0};

u16 ReadInt(const IntSetting& s) {
  return K3HlpGetPrivateProfileInt(kSection, s.key, s.value);
}
bool ReadBool(const IntSetting& s) {
  return K3HlpGetPrivateProfileBOOL(kSection, s.key, static_cast<u16>(s.value)) != 0;
}

// ---------------------------------------------------------------------------
// Transport.
u16 RealGetKey(KelKeyRequest* r) {
  return KelKeyClientGetKey(r);
}
u8 RealSubmitEncrypted(DCB* d) {
  return KTL302(d);
}
u64 RealNow() {
  return static_cast<u64>(std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
                              .count());
}
const QssTransport kRealTransport = {KtlSubmit,         KtlWait,    RealGetKey, RealSubmitEncrypted,
                                     KtlGetFeatureBits, K3HlpSleep, RealNow};

struct State {
  std::recursive_mutex lock;
  QssTransport t = kRealTransport;
  QssServersDetails slots[kSlots] = {};
  QSS_INIT_PART init = {};
  QssSettings settings = QssReadSettingsDefaults();
  bool receiveRegistered = false;
  DCB rcv = {};
  u8 rcvBuffer[4096] = {};

  static QssSettings QssReadSettingsDefaults() {
    QssSettings s{};
    s.LogKtl = kLogKtl.value != 0;
    s.RPCLoginTimo = kRpcTimo.value;
    s.RPCLoginTimoCount = kRpcTimoCount.value;
    s.RPCLoginRightsCheckTimo = kRightsTimo.value;
    s.LoginRetryCount = kRetryCount.value;
    s.StartLMTimo = kStartLMTimo.value;
    s.LoginUseQNS = kUseQNS.value;
    s.ForceZelvoLogin = kForceLogin.value;
    s.AllowPlainLogin = kAllowPlain.value != 0;
    return s;
  }
};

State& G() {
  static State* s = new State;  // lives for the process: the receive block stays submitted
  return *s;
}

// ---------------------------------------------------------------------------
// Client log.
enum Level { kInfoQuiet = 0, kInfo = 1, kRequest = 2, kError = 3, kCritical = 4 };

void QssDlgLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void QssDlgLog(int level, const char* format, ...) {
  const bool logKtl = G().settings.LogKtl;
  if (!logKtl && (level == kInfoQuiet || level == kRequest)) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  static const char* const names[] = {"INF", "INF", "REQ", "ERR", "CRITICAL ERROR"};
  char line[1100];
  if (level == kRequest)
    std::snprintf(line, sizeof line, "\r\n\r\n[QSS:%s QSS]", text);
  else
    std::snprintf(line, sizeof line, "\r\n\r\n[QSS:%s %s QSS]", names[level], text);
  const u32 severity = level >= kError ? 16 : level == kInfo ? 4 : 2;
  K3HlpWriteLog(K3LOG_MOD_KTL, severity, line);
}

void Trace(const char* format, u32 value) {
  K3HlpWriteLogU32(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, format, value);
}

// A server's name (at most 32 bytes) as the log writes it: escaped, the
// names come with the servers' answers.
std::string NameForLog(const QSS_LIST_HST& server) {
  return LogText(std::string_view(server.Name, strnlen(server.Name, sizeof server.Name)));
}

// ---------------------------------------------------------------------------
// Slots.
QssServersDetails* FindSessionDetailsIdxBySession(u64 id) {
  for (auto& s : G().slots)
    if (s.SessionId == id) return &s;
  return nullptr;
}

QssServersDetails* FindSessionDetailsEmptySlot() {
  return FindSessionDetailsIdxBySession(0);
}

void ResetServers(QssServersDetails* slot) {
  std::memset(slot->Servers, 0, sizeof slot->Servers);
  for (auto& h : slot->Servers) {
    h.Status = -1;
    h.ServerId = -1;
  }
}

int CountUsable(const QssServersDetails* slot) {
  int n = 0;
  for (const auto& h : slot->Servers)
    if (h.Status == 0) ++n;
  return n;
}

// The first server from `from` on (wrapping) with status 0 and at least the
// version; -1 when there is none.
int NextUsable(const QssServersDetails* slot, int from, u8 minVersion) {
  for (int i = 0; i < kServers; ++i) {
    int k = (from + i) % kServers;
    if (slot->Servers[k].Status == 0 && slot->Servers[k].Version >= minVersion) return k;
  }
  return -1;
}

void SetDestination(u8* msg, const QSS_LIST_HST& h) {
  msg[kHdrDstNet] = h.Net;
  Put32(msg + kHdrDstNode, h.Node);
  Put16(msg + kHdrDstSvcPort, h.Port);
}

// ---------------------------------------------------------------------------
// One RPC.
struct Answer {
  std::vector<u8> bytes;  // wire form, from its 26-byte transport header on
  u32 Result() const {
    return bytes.size() >= kHdr ? Get32(bytes.data() + kHdrResult) : 0xFFFFFFFFu;
  }
};

struct SendResult {
  u16 code = 0;          // the transport's return code, or the key client's
  bool notSent = false;  // no key or no memory: nothing was sent
  std::vector<Answer> answers;
};

// Sends `msg` (request in wire form, header included) to the destination in
// its header; collects up to `wanted` answers.
// Transport records (type 3) of the kyu runtime, zero-filled.
void* MemoryAlloc(u64 size, u32 type) {
  void* p = K3HlpMemoryAlloc(size, type);
  if (p) std::memset(p, 0, size);
  return p;
}
int MemoryFree(void* p) {
  if (p) kyuFreeAddr(p);
  return 1;
}

SendResult QssSendRPC(const std::vector<u8>& msg, u16 wanted, bool encrypt, u16 timeout, u8 version,
                      QssServersDetails* slot) {
  State& g = G();
  SendResult out;
  if (slot->TransportMode == 1) {
    // Relay transport: its hooks establish nothing in this system.
    const u32 startMs = g.settings.StartLMTimo / 18u * 1000u;
    if (!slot->RelayConnection && !LMStartConnection(slot->ValidationName, startMs,
                                                     &slot->RelayConnection, slot->UserValue)) {
      QssDlgLog(kError, "Lumacast session could not be established");
      return out;
    }
    std::vector<u8> answer(msg.size());
    if (LMSendQssCommand(slot->RelayConnection, msg.data(), static_cast<u32>(msg.size()),
                         answer.data(), timeout / 18u * 1000u) &&
        answer.size() >= kHdr && Get32(answer.data() + kHdrResult) != QSS_LDAP_FAILED)
      out.answers.push_back(Answer{answer});
    return out;
  }
  if (slot->TransportMode != 0) {
    out.code = QSS_BAD_STATE;
    return out;
  }
  const std::size_t length = msg.size();
  const std::size_t room = std::max<std::size_t>(length, 1100);
  std::size_t capacity = std::min<std::size_t>(length + wanted * room, 0xFFFF);
  // The request followed by room for the answers.
  std::unique_ptr<u8, int (*)(void*)> scratch(static_cast<u8*>(MemoryAlloc(capacity, 3)),
                                              MemoryFree);
  if (!scratch) {
    out.code = QSS_NO_SLOT;
    out.notSent = true;
    return out;
  }
  u8* m = scratch.get();
  std::memcpy(m, msg.data(), length);
  m[1] = m[2] = 0x81;
  m[kHdrDstPort] = KTL_PORT_PROC;
  Put16(m + kHdrLenPos, static_cast<u16>(length - 26));
  Put16(m + kHdrService, kService);
  DCB d{};
  DcbSetU16(&d, DCB_POS_ANSWERS_WANTED, wanted);
  DcbSetU16(&d, DCB_POS_RPC_TIMEOUT, timeout);
  DcbSetU8(&d, DCB_POS_RPC_TRIES, static_cast<u8>(g.settings.RPCLoginTimoCount));
  DcbSetU16(&d, DCB_POS_RPC_CAPACITY, static_cast<u16>(capacity));
  d.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  d.DCbBuffer = m;
  d.DCbBufLen = static_cast<u16>(length);
  bool encrypted = false;
  if (encrypt) {
    const u8 choice = version > 3 ? 21 : 7;
    const u32 options = version >= 4 ? 0x40000000u : 0x80000000u;
    Trace("  algCho: %x", choice);
    Trace(" options: %x", options);
    KelKeyRequest r;
    r.sender = m + kHdrDstNet;
    r.timeout = g.settings.RPCLoginTimo;
    r.retries = static_cast<u8>(g.settings.RPCLoginTimoCount);
    r.flags = options;
    r.handle = 0;
    std::memcpy(r.purpose, kQssKeyPurpose, 64);
    r.choice = choice;
    r.encSub = 12;
    r.decSub = 12;
    u16 rc = g.t.getKey(&r);
    if (rc == QSS_KEY_REFUSED && g.settings.AllowPlainLogin) {
      QssDlgLog(kError, "Key refused by the server, sending unencrypted (AllowPlainLogin)");
    } else if (rc != 0) {
      QssDlgLog(kError, "No key for the security server: %u", rc);
      out.code = rc;
      out.notSent = true;
      return out;
    } else {
      Put32(m + kHdrAnsNode, r.handle);
      Put16(m + kHdrAnsPort, 1);
      encrypted = true;
    }
  }
  u8 rc = encrypted ? g.t.submitEncrypted(&d) : g.t.submit(&d);
  if (rc == 0 || rc == KTLRC_PENDING) rc = g.t.wait(&d);
  out.code = rc;
  // The answers lie behind the request, one after the other.
  const u16 count = DcbGetU16(&d, DCB_POS_ANSWERS_RECEIVED);
  std::size_t filled = std::min<std::size_t>(d.DCbBufLen, capacity);
  std::size_t at = length;
  for (u16 i = 0; i < count && at + 26 <= filled; ++i) {
    std::size_t total = 26 + Get16(m + at + kHdrLenPos);
    if (at + total > filled) break;
    out.answers.push_back(Answer{std::vector<u8>(m + at, m + at + total)});
    at += total;
  }
  QssDlgLog(kInfoQuiet, "K2CbRpcActCount : %i", static_cast<int>(out.answers.size()));
  return out;
}

std::vector<u8> NewMessage(std::size_t length, u16 command) {
  std::vector<u8> msg(length, 0);
  Put16(msg.data() + kHdrCommand, command);
  Put16(msg.data() + kHdrVersion, kVersion);
  return msg;
}

// ---------------------------------------------------------------------------
// Validation.
struct Challenge {
  std::vector<u8> plain;
  std::vector<u8> cipher;
};

u16 MakeChallenge(Challenge* c, const char* who) {
  unsigned char* random = nullptr;
  unsigned long rc = GenerateRandomBuffer(&random);
  if (rc != RSA_CRYPTO_OK) {
    QssDlgLog(kCritical, "QssLoginRPCList: GenerateRandomBuffer() failed with error: %s",
              RSACryptoGetErrorString(rc));
    return QSS_RSA_FAILED;
  }
  c->plain.assign(random, random + 128);
  std::free(random);
  const char* key = G().init.PublicKey;
  rc = SetPublicKeyFromBuffer(key, static_cast<unsigned>(strnlen(key, sizeof G().init.PublicKey)));
  if (rc != RSA_CRYPTO_OK) {
    QssDlgLog(kCritical, "%s: SetPublicKeyFromBuffer() failed with error: %s", who,
              RSACryptoGetErrorString(rc));
    return QSS_RSA_FAILED;
  }
  char* cipher = nullptr;
  int n = 0;
  rc = PublicEncrypt(c->plain.data(), 128, &cipher, &n);
  if (rc != RSA_CRYPTO_OK || n < 0 || n > static_cast<int>(kValCipherRoom)) {
    QssDlgLog(kCritical, "%s: PublicEncrypt() failed with error: %s", who,
              RSACryptoGetErrorString(rc));
    std::free(cipher);
    return QSS_RSA_FAILED;
  }
  c->cipher.assign(cipher, cipher + n);
  std::free(cipher);
  return 0;
}

std::vector<u8> ValidationRequest(const Challenge& c, std::size_t length) {
  std::vector<u8> msg = NewMessage(length, kWireValidate);
  std::memcpy(msg.data() + kValGroupId, G().init.GroupId, 32);
  Put16(msg.data() + kValCipherLen, static_cast<u16>(c.cipher.size()));
  std::memcpy(msg.data() + kValCipher, c.cipher.data(), c.cipher.size());
  return msg;
}

// True when the answer is a validation answer whose signed challenge
// decrypts to the challenge.
bool Genuine(const Answer& a, const Challenge& c) {
  if (a.bytes.size() < kValidateMsg || a.Result() != 0) return false;
  u16 n = Get16(a.bytes.data() + kValCipherLen);
  if (n == 0 || n > kValCipherRoom) return false;
  char* plain = nullptr;
  int len = 0;
  unsigned long rc = PublicDecrypt(a.bytes.data() + kValCipher, n, &plain, &len);
  bool ok = rc == RSA_CRYPTO_OK && len == 128 && std::memcmp(plain, c.plain.data(), 128) == 0;
  if (rc != RSA_CRYPTO_OK)
    QssDlgLog(kInfoQuiet, "QssLoginRPCList - PublicDecrypt() failed with error: %s",
              RSACryptoGetErrorString(rc));
  std::free(plain);
  return ok;
}

void StationOf(const Answer& a, QSS_LIST_HST* h) {
  h->Net = a.bytes[kHdrAnsNet];
  h->Node = Get32(a.bytes.data() + kHdrAnsNode);
  h->Port = Get16(a.bytes.data() + kHdrAnsPort);
}

void QssLoginUpdateListFromBroadcast(QssServersDetails* slot, const Answer& a, u16 wanted) {
  if (wanted == 1) {
    for (int i = 0; i < kServers; ++i) {
      QSS_LIST_HST& h = slot->Servers[i];
      std::memset(&h, 0, sizeof h);
      QSS_HOST_ENTRY_GET(&h, a.bytes.data() + kValHosts + i * kHostEntryWire,
                         a.bytes.size() - kValHosts - i * kHostEntryWire);
      h.ServerId = -1;
      h.Status = h.Name[0] ? 0 : -1;
    }
    StationOf(a, &slot->Servers[0]);
    return;
  }
  QSS_LIST_HST first{};
  QSS_HOST_ENTRY_GET(&first, a.bytes.data() + kValHosts, kHostEntryWire);
  if (!first.Name[0]) return;
  for (auto& h : slot->Servers)
    if (h.Name[0] && std::strncmp(h.Name, first.Name, 32) == 0) StationOf(a, &h);
}

u16 QssPKIValidateRPC(QssServersDetails* slot, u16 wanted) {
  Challenge c;
  if (u16 rc = MakeChallenge(&c, "QssPKIValidateRPC")) return rc;
  QssDlgLog(kInfoQuiet, "QssLoginRPCList begin, Answer count: %d", wanted);
  QssDlgLog(kInfoQuiet, "QssLoginRPCList - Obtaining the list from broadcast");
  SendResult r =
      QssSendRPC(ValidationRequest(c, 1040), wanted, false, G().settings.RPCLoginTimo, 0, slot);
  bool any = false;
  for (const Answer& a : r.answers) {
    if (!Genuine(a, c)) continue;
    any = true;
    QssLoginUpdateListFromBroadcast(slot, a, wanted);
    if (wanted == 1) break;
  }
  u16 result = any ? 0 : QSS_NO_SERVER;
  QssDlgLog(kInfoQuiet, "QssLoginRPCList end Retcode : 0x%x.", result);
  return result;
}

u16 QssLoginQNSList(QssServersDetails* slot) {
  State& g = G();
  ResetServers(slot);
  QssDlgLog(kInfoQuiet, "QssLoginQNSList begin.");
  std::vector<u8> find(128, 0);
  find[26] = 0xFF;
  find[27] = 1;
  find[28] = 0x20;
  find[29] = 0x00;
  find[30] = 0x02;
  find[31] = 0x01;
  std::memcpy(find.data() + 32, g.init.GroupId, 32);
  // The find-name request is a level-2 procedure, not a service-0x34 call.
  const std::size_t capacity = 2 * find.size() + 11 * find.size();
  find.resize(capacity, 0);
  u8* m = find.data();
  m[1] = m[2] = 0x81;
  m[kHdrDstPort] = KTL_PORT_PROC;
  Put16(m + kHdrLenPos, 102);
  DCB d{};
  DcbSetU16(&d, DCB_POS_ANSWERS_WANTED, 1);
  DcbSetU16(&d, DCB_POS_RPC_TIMEOUT, g.settings.RPCLoginTimo);
  DcbSetU8(&d, DCB_POS_RPC_TRIES, static_cast<u8>(g.settings.RPCLoginTimoCount));
  DcbSetU16(&d, DCB_POS_RPC_CAPACITY, static_cast<u16>(capacity));
  d.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  d.DCbBuffer = m;
  d.DCbBufLen = 128;
  u8 rc = g.t.submit(&d);
  if (rc == 0 || rc == KTLRC_PENDING) g.t.wait(&d);
  u16 count = DcbGetU16(&d, DCB_POS_ANSWERS_RECEIVED);
  QssDlgLog(kInfoQuiet, "Find Name K2CbRpcActCount : %i", count);
  std::vector<QSS_LIST_HST> stations;
  std::size_t at = 128;
  const std::size_t filled = std::min<std::size_t>(d.DCbBufLen, capacity);
  for (u16 i = 0; i < count && i < 11 && at + 26 <= filled; ++i) {
    std::size_t total = 26 + Get16(m + at + kHdrLenPos);
    if (at + total > filled) break;
    QSS_LIST_HST h{};
    h.Net = m[at + kHdrAnsNet];
    h.Node = Get32(m + at + kHdrAnsNode);
    h.Port = Get16(m + at + kHdrAnsPort);
    stations.push_back(h);
    at += total;
  }
  if (stations.empty()) {
    QssDlgLog(kInfoQuiet, "QssLoginQNSList end Retcode : 0x%x.", QSS_NO_ANSWER);
    return QSS_NO_ANSWER;
  }
  int next = 0;
  for (const QSS_LIST_HST& s : stations) {
    Challenge c;
    if (u16 e = MakeChallenge(&c, "QssLoginRPCList")) return e;
    std::vector<u8> req = ValidationRequest(c, 11994 - 6);
    SetDestination(req.data(), s);
    SendResult r = QssSendRPC(req, 1, false, g.settings.RPCLoginTimo, 0, slot);
    if (r.answers.empty() || !Genuine(r.answers[0], c) || next >= kServers) continue;
    QSS_LIST_HST& h = slot->Servers[next++];
    QSS_HOST_ENTRY_GET(&h, r.answers[0].bytes.data() + kValHosts, kHostEntryWire);
    h.Net = s.Net;
    h.Node = s.Node;
    h.Port = s.Port;
    h.Status = 0;
    h.ServerId = -1;
  }
  u16 result = next ? 0 : QSS_NO_ANSWER;
  QssDlgLog(kInfoQuiet, "QssLoginQNSList end Retcode : 0x%x.", result);
  return result;
}

u16 QssLoginGetList(QssServersDetails* slot) {
  State& g = G();
  if (slot->State != QSS_STATE_LOGIN_NO_SERVER_LIST && slot->State != QSS_STATE_LOGIN_SPECIFIC_LIST)
    return 0;
  bool listed = false;
  if (slot->State == QSS_STATE_LOGIN_SPECIFIC_LIST && !slot->QnsUsed) {
    QssDlgLog(kInfoQuiet, "QssLoginGetList - Qss state = QSS_STATE_LOGIN_SPECIFIC_LIST");
    if (slot->SessionId == 0) {
      slot->State = QSS_STATE_LIST_FAILED;
      return QSS_NO_SESSION;
    }
    u16 rc = QssPKIValidateRPC(slot, 1);
    if (rc == 0) {
      listed = true;
    } else if (rc == QSS_NO_SERVER) {
      slot->State = QSS_STATE_LOGIN_NO_SERVER_LIST;
    } else {
      slot->State = QSS_STATE_LIST_FAILED;
      return rc;
    }
  }
  if (!listed) {
    slot->CurrentIdx = 0;
    slot->SpecificServer = 0;
    slot->QnsUsed = 0;
    u16 useQns = ReadInt(kUseQNS);
    if (useQns && !(g.t.featureBits() & 0x02)) {
      QssDlgLog(kInfo, "Not using Nameserver as nameserver is not enabled .");
      useQns = 0;
    }
    if (useQns && QssLoginQNSList(slot) == 0) {
      slot->QnsUsed = 1;
      listed = true;
    }
  }
  if (!listed) {
    QssDlgLog(kInfoQuiet, "QssLoginGetList - Qss state = QSS_STATE_LOGIN_NO_SERVER_LIST");
    if (slot->SessionId == 0) {
      slot->State = QSS_STATE_LIST_FAILED;
      return QSS_NO_SESSION;
    }
    ResetServers(slot);
    u16 rc = QssPKIValidateRPC(slot, 1);
    if (rc) {
      slot->State = QSS_STATE_LIST_FAILED;
      return rc;
    }
  }
  slot->State = QSS_STATE_LIST_READY;
  int count = 0;
  for (const auto& h : slot->Servers)
    if (h.Status == 0) {
      QssDlgLog(kInfoQuiet, "QssLoginGetList - Server : %s was found ok", NameForLog(h).c_str());
      ++count;
    }
  if (count > 1) {
    slot->SpecificServer = 0;
    QssDlgLog(kInfoQuiet, "QssLoginGetList - Count > 1");
    // Every listed server answers for itself; its answer gives its address.
    QssPKIValidateRPC(slot, static_cast<u16>(count));
    for (auto& h : slot->Servers)
      if (h.Status == 0 && h.Net == 0) {
        QssDlgLog(kInfo, "Server : %s, did not answer.", NameForLog(h).c_str());
        h.Status = -1;
      }
  }
  QssDlgLog(kInfoQuiet, "QssLoginGetList return: 0x%x", 0);
  return 0;
}

// ---------------------------------------------------------------------------
// Information request.
u16 QssLoginInitCmd(QSS_LOGIN* record, QssServersDetails* slot) {
  State& g = G();
  if (u16 rc = QssSetUpRPC()) return rc;
  RSACryptoInit();
  slot->State = QSS_STATE_LOGIN_NO_SERVER_LIST;
  slot->UserValue = record->UserValue;
  std::memcpy(&g.init, &record->x.Init, sizeof g.init);
  g.init.PublicKey[sizeof g.init.PublicKey - 1] = 0;
  u8 id[32];
  QssGroupIdFromKey(g.init.PublicKey, id);
  if (std::any_of(id, id + 32, [](u8 b) { return b != 0; })) std::memcpy(g.init.GroupId, id, 32);
  g.settings = QssReadSettings();
  if (u16 rc = QssLoginGetList(slot)) return rc;
  int k = NextUsable(slot, slot->CurrentIdx, 0);
  if (k < 0) {
    slot->State = QSS_STATE_LOGIN_NO_SERVER_LIST;
    return QSS_NO_SERVER;
  }
  record->x.Init.Flags = slot->Servers[k].Flags;
  return 0;
}

// ---------------------------------------------------------------------------
// Login rights.
// `answered` tells whether a server answered (its identity is in the record).
u16 QssLoginRPCRights(QSS_LOGIN* record, QssServersDetails* slot, bool* answered) {
  *answered = false;
  State& g = G();
  QSS_LOGIN_PARAM& p = record->x.Login.Param;
  const bool twoFactor = (p.Kind & kTwoFactorBits) != 0;
  if (twoFactor) p.Method = QssTwoFactorMethod(p.Kind);
  const QSS_LIST_HST& server = slot->Servers[slot->CurrentIdx];
  const u64 pollStart = g.t.nowMs();
  for (;;) {
    std::vector<u8> frame = QssLoginPackUnpack(p, server.Version);
    if (frame.empty()) return QSS_NO_ANSWER;
    QssDlgLog(kInfoQuiet, "QssLoginRPCRights begin");
    QssDlgLog(kInfoQuiet, "QssLoginRPCRights - Server:%s ", NameForLog(server).c_str());
    std::vector<u8> msg = NewMessage(kHdr + frame.size(), kWireLogin);
    Put16(msg.data() + kHdrFlags, 1);
    std::memcpy(msg.data() + kHdr, frame.data(), frame.size());
    SetDestination(msg.data(), server);
    SendResult r =
        QssSendRPC(msg, 1, true, g.settings.RPCLoginRightsCheckTimo, server.Version, slot);
    if (r.notSent) return r.code;
    if (r.answers.empty()) return QSS_NO_ANSWER;
    const Answer& a = r.answers[0];
    if (a.bytes.size() < kHdr + kLoginSecWire) return QSS_NO_ANSWER;
    *answered = true;
    u16 result = static_cast<u16>(a.Result());
    QSS_LOGIN_SEC_GET(&record->x.Login.Sec, a.bytes.data() + kHdr, a.bytes.size() - kHdr);
    if (server.Version >= 2)
      QSS_MORE_DATA_GET(&record->x.Login.More, a.bytes.data() + kHdr + kLoginSecWire,
                        a.bytes.size() - kHdr - kLoginSecWire);
    if (!twoFactor || result != 0) {
      QssDlgLog(kInfoQuiet, "QssLoginRPCRights end Retcode : 0x%x.", result);
      return result;
    }
    const QSS_LOGIN_SEC& sec = record->x.Login.Sec;
    switch (sec.TwoFactorStatus) {
      case 0:
        p.ChallengeId = 0;
        return 0;
      case 2:
        return QSS_2FA_2;
      case 4:
      case 6:
        return QSS_2FA_4;
      case 5:
        return QSS_2FA_5;
      case 7:
        return QSS_2FA_7;
      case 52:
        p.ChallengeId = 0;
        return QSS_2FA_52;
      case 50:
        // Passcode pending at the server: ask again, for at most the guest's
        // login time.
        if (g.t.nowMs() - pollStart >= kQssPollLimitMs) {
          p.ChallengeId = 0;
          return QSS_2FA_REFUSED;
        }
        p.ChallengeId = sec.ChallengeId;
        p.Method = static_cast<u8>(QssTwoFactorMethod(p.Kind) + 128);
        g.t.sleep(250);
        continue;
      default:
        p.ChallengeId = 0;
        return QSS_2FA_REFUSED;
    }
  }
}

void RememberIdentity(QssServersDetails* slot, i32 identity) {
  QSS_LIST_HST& h = slot->Servers[slot->CurrentIdx];
  if (h.ServerId == -1) {
    h.ServerId = identity;
  } else if (h.ServerId != identity) {
    slot->State = QSS_STATE_LOGIN_SPECIFIC_LIST;
    slot->SpecificServer = static_cast<u32>(h.ServerId);
  }
}

// Picks the next usable server after a full round failed: fetch the list
// again and take the first usable one. 0, or the fetch's error / 20494.
u16 Refetch(QssServersDetails* slot, const char* which) {
  slot->State = QSS_STATE_LOGIN_NO_SERVER_LIST;
  QssDlgLog(kInfoQuiet, "Calling QssLoginGetList %s", which);
  if (u16 rc = QssLoginGetList(slot)) return rc;
  int k = NextUsable(slot, slot->CurrentIdx, 0);
  if (k < 0) {
    slot->State = QSS_STATE_LOGIN_NO_SERVER_LIST;
    return QSS_NO_SERVER;
  }
  slot->CurrentIdx = static_cast<u16>(k);
  QssDlgLog(kInfoQuiet, "QssLoginCmdCheck - After calling QssLoginGetList %s, CurrentIdx = %d",
            which, k);
  return 0;
}

u16 QssLoginCmdCheck(QSS_LOGIN* record, QssServersDetails* slot) {
  State& g = G();
  const u8 minVersion = slot->TransportMode == 1 ? 3 : 0;
  if (u16 rc = QssLoginGetList(slot)) return rc;
  int k = NextUsable(slot, slot->CurrentIdx, minVersion);
  if (k < 0) {
    if (u16 rc = Refetch(slot, "1")) return rc;
  } else {
    slot->CurrentIdx = static_cast<u16>(k);
  }
  u16 result = 0;
  int fetches = 0;
  bool answered = false;
  for (;;) {
    QSS_LIST_HST& h = slot->Servers[slot->CurrentIdx];
    result =
        h.Status == 0 ? QssLoginRPCRights(record, slot, &answered) : static_cast<u16>(h.Status);
    if (result != QSS_NO_ANSWER) break;
    h.Status = QSS_NO_ANSWER;
    k = NextUsable(slot, slot->CurrentIdx, minVersion);
    if (k >= 0) {
      slot->CurrentIdx = static_cast<u16>(k);
      continue;
    }
    if (++fetches >= g.settings.LoginRetryCount) break;
    if (u16 rc = Refetch(slot, "2")) return rc;
  }
  if (answered) {
    RememberIdentity(slot, static_cast<i32>(record->x.Login.Sec.ServerId));
    // A login that still has data to fetch (a long ports blob) keeps its slot
    // and server until the caller has the whole blob.
    const u8* token = record->x.Login.More.Token;
    const bool more = std::any_of(token, token + 16, [](u8 b) { return b != 0; }) &&
                      slot->Servers[slot->CurrentIdx].Version >= 2;
    if (result == 0 && !more) slot->SessionId = 0;
  }
  record->x.Login.Sec.ServerCount = static_cast<u16>(CountUsable(slot));
  return result;
}

// ---------------------------------------------------------------------------
// More data (record command 0x15).
u16 QssMoreData(QSS_LOGIN* record, QssServersDetails* slot) {
  State& g = G();
  QSS_MORE_PART& mp = record->x.More;
  u16 result = QSS_NO_ANSWER;
  const int attempts = std::max<int>(1, g.settings.LoginRetryCount);
  for (int i = 0; i < attempts; ++i) {
    QssDlgLog(kInfoQuiet, "Sending QSS_GET_MORE_DATA_CMD begin");
    const QSS_LIST_HST& server = slot->Servers[slot->CurrentIdx];
    QssDlgLog(kInfoQuiet, "QSS_GET_MORE_DATA_CMD - Server:%s ", NameForLog(server).c_str());
    const std::size_t length = mp.Kind == 1 ? 314 : mp.Kind == 2 ? 365 : 300;
    std::vector<u8> msg = NewMessage(length, kWireMoreData);
    Put16(msg.data() + kMdKind, mp.Kind);
    std::memcpy(msg.data() + kMdToken, mp.Token, 16);
    if (mp.Kind == 1) Put32(msg.data() + kMdOffset, mp.Offset);
    if (mp.Kind == 2)
      QssCopyText(reinterpret_cast<char*>(msg.data() + kMdPasscode), mp.Passcode, 65);
    SetDestination(msg.data(), server);
    SendResult r =
        QssSendRPC(msg, 1, true, g.settings.RPCLoginRightsCheckTimo, server.Version, slot);
    if (r.notSent) return r.code;
    if (r.answers.empty()) continue;
    const Answer& a = r.answers[0];
    result = static_cast<u16>(a.Result());
    QSS_MORE_DATA* block = mp.Kind == 2 ? &record->x.Login.More : &mp.More;
    // The passcode answer overlays the login part: keep the block aside.
    QSS_MORE_DATA got{};
    if (a.bytes.size() >= kMdAnswerBlock)
      QSS_MORE_DATA_GET(&got, a.bytes.data() + kMdAnswerBlock, a.bytes.size() - kMdAnswerBlock);
    std::memcpy(block, &got, sizeof got);
    return result;
  }
  return QSS_NO_ANSWER;
}

// ---------------------------------------------------------------------------
// Windows credential exchange.
u16 QssRPCWinNTCheckCredentials(QSS_LOGIN* record, QssServersDetails* slot) {
  State& g = G();
  QSS_WINNTCHECK_PARAM& p = record->x.WinNT;
  const bool first = p.FirstStep != 0;
  std::vector<u8> frame;
  if (QssWinNTCheckPackUnpack(p, &frame)) return QSS_NT_PACK;
  QssDlgLog(kInfoQuiet, "QssRPCWinNTCheckCredentials begin, step: %d", first ? 1 : 2);
  const QSS_LIST_HST* server = nullptr;
  if (first) {
    server = &slot->Servers[slot->CurrentIdx];
  } else {
    char name[49] = {};
    std::memcpy(name, p.ServerName, 48);
    for (int i = 0; i < kServers; ++i)
      if (slot->Servers[i].Name[0] && std::strncmp(slot->Servers[i].Name, name, 32) == 0) {
        server = &slot->Servers[i];
        slot->CurrentIdx = static_cast<u16>(i);
      }
    if (!server) return QSS_NT_UNKNOWN_SERVER;
  }
  const u32 node = server->Node;
  QssDlgLog(kInfoQuiet, "QssRPCWinNTCheckCredentials - Server ip:%d.%d.%d.%d", node >> 24 & 255,
            node >> 16 & 255, node >> 8 & 255, node & 255);
  std::vector<u8> msg = NewMessage(kHdr + frame.size(), kWireWinNT);
  std::memcpy(msg.data() + kHdr, frame.data(), frame.size());
  SetDestination(msg.data(), *server);
  SendResult r = QssSendRPC(msg, 1, true, g.settings.RPCLoginTimo, server->Version, slot);
  QssDlgLog(kInfoQuiet, "QssRPCWinNTCheckCredentials - ActCount : %i",
            static_cast<int>(r.answers.size()));
  if (r.notSent) return r.code;
  u16 result;
  if (r.answers.empty() || r.answers[0].bytes.size() < kHdr + kWinNTParamWire) {
    result = first ? QSS_NO_ANSWER : QSS_NT_UNKNOWN_SERVER;
  } else {
    const Answer& a = r.answers[0];
    QSS_WINNTCHECK_PARAM_GET(&p, a.bytes.data() + kHdr, a.bytes.size() - kHdr);
    p.ServerName[47] = 0;
    result = static_cast<u16>(a.Result());
  }
  QssDlgLog(kInfoQuiet, "QssRPCWinNTCheckCredentials end, Retcode : 0x%x.", result);
  return result;
}

u16 QssWinNTCheckCredentials(QSS_LOGIN* record, QssServersDetails* slot) {
  State& g = G();
  const int retries = std::max<int>(1, g.settings.LoginRetryCount);
  if (!record->x.WinNT.FirstStep) {
    u16 rc = QSS_NT_UNKNOWN_SERVER;
    for (int i = 0; i < retries && rc == QSS_NT_UNKNOWN_SERVER; ++i)
      rc = QssRPCWinNTCheckCredentials(record, slot);
    return rc;
  }
  const u8 minVersion = slot->TransportMode == 1 ? 3 : 1;
  if (u16 rc = QssLoginGetList(slot)) return rc;
  int k = NextUsable(slot, slot->CurrentIdx, minVersion);
  if (k < 0) {
    slot->State = QSS_STATE_LOGIN_NO_SERVER_LIST;
    QssDlgLog(kError, "QssWinNTCheckCredentials - No QSS servers to do the authentication");
    return QSS_NT_NO_SERVER;
  }
  slot->CurrentIdx = static_cast<u16>(k);
  int fetches = 0;
  u16 result;
  for (;;) {
    result = QssRPCWinNTCheckCredentials(record, slot);
    if (result != QSS_NO_ANSWER) break;
    slot->Servers[slot->CurrentIdx].Status = QSS_NO_ANSWER;
    k = NextUsable(slot, slot->CurrentIdx, minVersion);
    if (k >= 0) {
      slot->CurrentIdx = static_cast<u16>(k);
      continue;
    }
    if (++fetches >= g.settings.LoginRetryCount) break;
    slot->State = QSS_STATE_LOGIN_NO_SERVER_LIST;
    if (u16 rc = QssLoginGetList(slot)) return rc;
    k = NextUsable(slot, slot->CurrentIdx, minVersion);
    if (k < 0) return QSS_NO_SERVER;
    slot->CurrentIdx = static_cast<u16>(k);
  }
  if (result != QSS_NO_ANSWER) RememberIdentity(slot, static_cast<i32>(record->x.WinNT.ServerId));
  return result;
}

}  // namespace

// ---------------------------------------------------------------------------
QssSettings QssReadSettings() {
  QssSettings s{};
  s.LogKtl = ReadBool(kLogKtl);
  s.RPCLoginTimo = ReadInt(kRpcTimo);
  s.RPCLoginTimoCount = ReadInt(kRpcTimoCount);
  s.RPCLoginRightsCheckTimo = ReadInt(kRightsTimo);
  s.LoginRetryCount = ReadInt(kRetryCount);
  s.StartLMTimo = ReadInt(kStartLMTimo);
  s.LoginUseQNS = ReadInt(kUseQNS);
  s.ForceZelvoLogin = ReadInt(kForceLogin);
  s.AllowPlainLogin = ReadBool(kAllowPlain);
  return s;
}

void QssSetTransport(const QssTransport* t) {
  auto lock = QssLock();
  QssTransport& cur = G().t;
  cur = kRealTransport;
  if (!t) return;
  if (t->submit) cur.submit = t->submit;
  if (t->wait) cur.wait = t->wait;
  if (t->getKey) cur.getKey = t->getKey;
  if (t->submitEncrypted) cur.submitEncrypted = t->submitEncrypted;
  if (t->featureBits) cur.featureBits = t->featureBits;
  if (t->sleep) cur.sleep = t->sleep;
  if (t->nowMs) cur.nowMs = t->nowMs;
}

std::unique_lock<std::recursive_mutex> QssLock() {
  return std::unique_lock<std::recursive_mutex>(G().lock);
}

u16 QssLogin(QSS_LOGIN* record, i32 transportMode) {
  auto lock = QssLock();
  State& g = G();
  if (record->Version != kVersion) {
    QssDlgLog(kInfoQuiet, "QssLogin begin, Ver : 0x%x, Command : %i.", record->Version,
              record->Command);
    record->Version = kVersion;
    QssDlgLog(kInfoQuiet, "QssLogin end: 0x%x.", QSS_BAD_VERSION);
    return QSS_BAD_VERSION;
  }
  const u16 command = record->Command;
  // Commands that do nothing take no slot.
  if (command != kCmdInfo && command != kCmdLogin && command != kCmdWinNT &&
      command != kCmdMoreData)
    return 0;
  const u64 id = record->SessionId ? record->SessionId : 1;
  QssServersDetails* slot = FindSessionDetailsIdxBySession(id);
  if (!slot) {
    slot = FindSessionDetailsEmptySlot();
    if (!slot) return QSS_NO_SLOT;
    std::memset(slot, 0, sizeof *slot);
    ResetServers(slot);
    slot->SessionId = id;
    slot->TransportMode = transportMode;
    if (command != kCmdInfo) slot->State = QSS_STATE_LOGIN_NO_SERVER_LIST;
  }
  QssDlgLog(kInfoQuiet, "QssLogin begin, Ver : 0x%x, Command : %i.", record->Version, command);
  u16 result = 0;
  switch (command) {
    case kCmdInfo:
      result = QssLoginInitCmd(record, slot);
      if (result == 0 && g.settings.ForceZelvoLogin) record->x.Init.Flags |= 0x04;
      Trace(" returning flags pQssLogin->x.Init.Flags : 0x%X", record->x.Init.Flags);
      break;
    case kCmdLogin: {
      g.settings.ForceZelvoLogin = ReadInt(kForceLogin);
      if (slot->State == QSS_STATE_LIST_FAILED) slot->State = QSS_STATE_LOGIN_NO_SERVER_LIST;
      if (slot->State != QSS_STATE_LOGIN_NO_SERVER_LIST &&
          slot->State != QSS_STATE_LOGIN_SPECIFIC_LIST && slot->State != QSS_STATE_LIST_READY) {
        result = QSS_BAD_STATE;
        break;
      }
      QSS_LOGIN_PARAM& p = record->x.Login.Param;
      if ((p.Kind & kChallengeBits) && p.ChallengeId == 0) {
        result = QSS_NO_CHALLENGE;
        break;
      }
      if (g.settings.ForceZelvoLogin) std::memset(p.Further, 0, sizeof p.Further);
      result = QssLoginCmdCheck(record, slot);
      if (record->x.Login.Sec.ExtResult) {
        QssDlgLog(kInfoQuiet, "QssLogin end: 0x%x Ex:0x%x.", result, record->x.Login.Sec.ExtResult);
        return result;
      }
      break;
    }
    case kCmdWinNT:
      if (slot->State == QSS_STATE_LIST_FAILED) slot->State = QSS_STATE_LOGIN_NO_SERVER_LIST;
      if (slot->State == QSS_STATE_LOGIN_NO_SERVER_LIST ||
          slot->State == QSS_STATE_LOGIN_SPECIFIC_LIST || slot->State == QSS_STATE_LIST_READY)
        result = QssWinNTCheckCredentials(record, slot);
      break;
    case kCmdMoreData:
      result = QssMoreData(record, slot);
      break;
  }
  QssDlgLog(kInfoQuiet, "QssLogin end: 0x%x.", result);
  return result;
}

u16 QssSetUpRPC() {
  auto lock = QssLock();
  State& g = G();
  if (g.receiveRegistered) return 0;
  std::memset(&g.rcv, 0, sizeof g.rcv);
  g.rcv.DCbCmd = DCB_CMD_EXECUTE_PROC;
  DcbSetU8(&g.rcv, DCB_POS_PROC_RPCID, static_cast<u8>(kService));
  DcbSetU16(&g.rcv, DCB_POS_PROC_TIMER, 18);
  g.rcv.DCbBuffer = g.rcvBuffer;
  g.rcv.DCbBufLen = sizeof g.rcvBuffer;
  g.rcv.DCbPostRoutine = QssPostHandler;
  u8 rc = g.t.submit(&g.rcv);
  if (rc != 0 && rc != KTLRC_PENDING) return QSS_NO_RECEIVE;
  g.receiveRegistered = true;
  QssRegisterLoginRoutine();
  return 0;
}

void QssPostHandler(DCB* dcb) {
  u8* m = static_cast<u8*>(dcb->DCbBuffer);
  const u16 length = dcb->DCbBufLen;
  if (dcb->DCbRetCode == KTLRC_CANCELLED || m == nullptr || length < kHdr) {
    dcb->DCbBufLen = 0;
    return;
  }
  const u16 command = Get16(m + kHdrCommand);
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "[QSS");
  Trace(":%x ", command);
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "QSS]");
  const u16 version = Get16(m + kHdrVersion);
  if (length > kHdr && version == kVersion) {
    dcb->DCbBufLen = 0;
    return;
  }
  QssDlgLog(kError, "Received Packet with invalid version number : 0x%x.", version);
  Put32(m + kHdrResult, QSS_BAD_VERSION);
  Put16(m + kHdrVersion, kVersion);
  Put16(m + kHdrLenPos, static_cast<u16>(kHdr - 26));
  dcb->DCbBufLen = static_cast<u16>(kHdr);
}

u32 LMStartConnection(const char*, u32, u32*, u64) {
  return 0;
}
u32 LMEndConnection(u32) {
  return 0;
}
u32 LMSendQssCommand(u32, const u8*, u32, u8*, u32) {
  return 0;
}
u32 CloseLumacastSession(u32) {
  return 0;
}

namespace {
i32 LoginRoutine(void* record, u32 mode) {
  return QssLogin(static_cast<QSS_LOGIN*>(record), static_cast<i32>(mode));
}
}  // namespace

void QssRegisterLoginRoutine() {
  if (KtlGlobals* globals = K3HlpGetGlobals())
    globals->pQssLogin = reinterpret_cast<void*>(&LoginRoutine);
}

void DeleteQSSSession(u64 sessionId) {
  auto lock = QssLock();
  if (QssServersDetails* s = FindSessionDetailsIdxBySession(sessionId ? sessionId : 1))
    s->SessionId = 0;
}

bool QssGetSlot(u64 sessionId, QssServersDetails* out) {
  auto lock = QssLock();
  QssServersDetails* s = FindSessionDetailsIdxBySession(sessionId ? sessionId : 1);
  if (!s) return false;
  *out = *s;
  return true;
}

void QssResetState() {
  auto lock = QssLock();
  State& g = G();
  std::memset(g.slots, 0, sizeof g.slots);
  std::memset(&g.init, 0, sizeof g.init);
  g.receiveRegistered = false;
  g.settings = State::QssReadSettingsDefaults();
}

void QssGroupID2Str(const u8 groupId[32], char text[33]) {
  for (int i = 0; i < 16; ++i) std::snprintf(text + 2 * i, 3, "%02X", groupId[2 + i]);
  text[32] = 0;
}

bool QssGroupIDStr2Bin(const char* text, u8 groupId[32]) {
  std::memset(groupId, 0, 32);
  groupId[0] = 14;
  groupId[1] = 1;
  if (!text || std::strlen(text) < 32) return false;
  for (int i = 0; i < 16; ++i) {
    unsigned v = 0;
    char two[3] = {text[2 * i], text[2 * i + 1], 0};
    char* end = nullptr;
    v = static_cast<unsigned>(std::strtoul(two, &end, 16));
    if (end != two + 2) return false;
    groupId[2 + i] = static_cast<u8>(v);
  }
  return true;
}

u16 QssGroupIDComp(const u8 a[32], const u8 b[32]) {
  return std::memcmp(a + 2, b + 2, 30) == 0 ? 0 : QSS_GROUP_DIFFERS;
}

void QssGroupIdFromKey(const char* publicKey, u8 groupId[32]) {
  std::memset(groupId, 0, 32);
  unsigned char* body = nullptr;
  if (!FormatAsBase64Buff(publicKey, &body) || body == nullptr) return;
  const std::size_t n = std::strlen(reinterpret_cast<char*>(body));
  u8 digest[16] = {};
  if (n <= 2048 && K3HlpCalculateCheck(body, static_cast<u16>(n), digest) == 0) {
    groupId[0] = 14;
    groupId[1] = 1;
    std::memcpy(groupId + 2, digest, 16);
  }
  std::free(body);
}

}  // namespace qss
