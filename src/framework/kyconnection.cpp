#include "framework/kyconnection.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "framework/kyapp.hpp"
#include "framework/kyevent.hpp"
#include "framework/kyhandler.hpp"
#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl3.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"
#include "ktl/kyu/kyu.hpp"

namespace {

void Trace(const char* text) {
  K3HlpWriteLog(K3LOG_MOD_QSDK, 0, text);
}
void TraceU(const char* format, unsigned value) {
  char t[96];
  std::snprintf(t, sizeof t, format, value);
  Trace(t);
}

// The process-wide list of connections and its lock.
struct ConnectionList {
  KyPointerList<KyConnection> list{32};
  KyuSemaphore* lock = kyuSemAlloc();
};
ConnectionList& Connections() {
  static ConnectionList* c = new ConnectionList;
  return *c;
}

// The owner-routine handle under which the transport reports to connections.
u32 OwnerHandle() {
  static const u32 handle = K3RegisterOwnerRoutine(KyConnection::ktlConnectionPostFunction);
  return handle;
}

std::atomic<unsigned> g_closeWaitMs{30000};

// Request values of the sub-net manipulation.
constexpr u16 kRing = 16000;
constexpr u8 kCmdCall = K3SNM_CALL;
constexpr u8 kCmdListen = K3SNM_LISTEN;
constexpr u8 kCmdHangUp = K3SNM_HANGUP;
constexpr u8 kCmdRelease = K3SNM_DELETE;
constexpr u16 kOpenOk = 0;
constexpr u16 kOpenOkLine = 2100;

// Browse and help-request records.
constexpr std::size_t kAnswerLen = 288;
constexpr u16 kFindNameLen = 0x0106;
constexpr u16 kHelpLen = 0x008A;
constexpr u16 kRpcLevel2FindName = 511;  // RPC id 0xFF, sub id 1
constexpr u16 kBrowseFlags = 1411;

u16 Get16(const u8* p) {
  return static_cast<u16>(p[0] | p[1] << 8);
}
void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ParseIpv4(const char* text, u8 out[4]) {
  unsigned parts[4] = {};
  unsigned dots = 0, value = 0;
  bool digit = false;
  for (const char* p = text; *p; ++p) {
    char c = *p;
    if (c == ' ') continue;
    if (c >= '0' && c <= '9') {
      if (value > 25) return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
      digit = true;
    } else if (c == '.') {
      if (!digit || value > 255 || dots >= 3) return false;
      parts[dots++] = value;
      value = 0;
      digit = false;
    } else {
      return false;
    }
  }
  if (dots != 3 || !digit || value > 255) return false;
  parts[3] = value;
  for (int i = 0; i < 4; ++i) out[i] = static_cast<u8>(parts[i]);
  return true;
}

bool ParseStation(const char* text, u8 out[6]) {
  if (text[0] != '0' || (text[1] != 'x' && text[1] != 'X')) return false;
  u8 bytes[6] = {};
  unsigned nibbles = 0;
  for (const char* p = text + 2; *p; ++p) {
    if (*p == ' ') continue;
    int d = HexDigit(*p);
    if (d < 0 || nibbles >= 12) return false;
    if (nibbles % 2 == 0)
      bytes[nibbles / 2] = static_cast<u8>(d << 4);
    else
      bytes[nibbles / 2] |= static_cast<u8>(d);
    ++nibbles;
  }
  std::memcpy(out, bytes, 6);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Names

unsigned AsciiToKtlNam(u8 name[32], const char* text) {
  if (text == nullptr) return 0;
  u8 parts[6];
  if (text[0] >= '0' && text[0] <= '9' && ParseIpv4(text, parts)) {
    std::memset(name, 0, 32);
    name[0] = KTL_NAME_IPV4;
    name[4] = parts[0];
    name[3] = parts[1];
    name[2] = parts[2];
    name[1] = parts[3];
    return 2;
  }
  if (ParseStation(text, parts)) {
    std::memset(name, 0, 32);
    name[0] = 1;
    std::memcpy(name + 1, parts, 6);
    return 1;
  }
  if (static_cast<u8>(text[0]) == 4) {
    std::size_t n = strnlen(text, 32);
    std::memcpy(name, text, n);
    std::memset(name + n, ' ', 32 - n);
    return 3;
  }
  if (std::strchr("!#()*+,-0123456789?dDtT", text[0]) != nullptr && text[0] != 0) return 5;
  return 3;
}

void KyConnection::NameToAscii(char* text, const u8* name) {
  K3HlpKtlNameToAscii(name, text);
}

KyList<KyStation*>* KyParseBrowseAnswers(const u8* buffer, std::size_t filled, unsigned answers,
                                         unsigned namesPerAnswer) {
  if (buffer == nullptr || filled < KX_PAC_LONG_HDR) return nullptr;
  if (namesPerAnswer == 0) namesPerAnswer = 1;
  if (namesPerAnswer > 8) namesPerAnswer = 8;
  KyList<KyStation*>* list = nullptr;
  std::size_t at = KX_PAC_LONG_HDR + Get16(buffer + 3);
  for (unsigned n = 1; n <= answers; ++n) {
    if (at + KX_PAC_LONG_HDR > filled) break;
    const u8* a = buffer + at;
    std::size_t total = KX_PAC_LONG_HDR + Get16(a + 3);
    if (at + total > filled) total = filled - at;
    TraceU("\r\nAns#%u: ", n);
    if (total >= 32) {
      const u16 attributes = Get16(a + 30);
      for (unsigned k = 0; k < namesPerAnswer; ++k) {
        std::size_t off = 32 + 32 * static_cast<std::size_t>(k);
        if (off + 32 > total) break;
        const u8* nm = a + off;
        if (nm[0] == 0) continue;
        char text[33] = {};
        KyStation::Nametype type;
        if (nm[0] > 31) {
          std::memcpy(text, nm, 32);
          type = 0;
        } else {
          std::memcpy(text, nm + 1, 31);
          type = nm[0];
        }
        std::size_t len = strnlen(text, 32);
        while (len > 0 && text[len - 1] == ' ') text[--len] = 0;
        TraceU("\r\nidx %u ", k);
        TraceU("type %u ", type);
        TraceU("attr %x name ", attributes);
        Trace(text);
        if (list == nullptr) list = new KyList<KyStation*>(32);
        list->Add(new KyStation(a + 20, a[18], a[19], attributes, type, text));
      }
    }
    at += total < KX_PAC_LONG_HDR ? KX_PAC_LONG_HDR : total;
  }
  return list;
}

// ---------------------------------------------------------------------------
// Construction and lifetime

void KyConnection::SetCloseWaitForTesting(unsigned milliseconds) {
  g_closeWaitMs = milliseconds;
}

KyConnection::KyConnection(KyHandlerConnection* handler) : m_Handler(handler) {
  m_Block = static_cast<DeviceBlock*>(calloc(1, sizeof(DeviceBlock)));
  ConnectionList& c = Connections();
  kyuSerializeAccess(c.lock);
  c.list.Add(this);
  kyuGiveUpSerialization(c.lock);
}

bool KyConnection::Unlist() {
  ConnectionList& c = Connections();
  bool found = false;
  kyuSerializeAccess(c.lock);
  for (int i = c.list.GetCount() - 1; i >= 0; --i)
    if (c.list.GetAt(i) == this) {
      c.list.RemoveAt(i);
      found = true;
      break;
    }
  kyuGiveUpSerialization(c.lock);
  return found;
}

KyConnection::~KyConnection() {
  m_Destroyed = true;
  // A close thread still running finishes with the object first.
  while (m_CloseThreads.load() > 0) kyuSleep(10);
  // The device is closed while the connection is still listed, so that the
  // transport's report of the close finds its owner; only then is it unlisted.
  if (m_Hold > 0)
    --m_Hold;
  else
    KyConnection::CloseI(true);
  Unlist();
  free(m_Block);
  free(m_Name);
  free(m_Address);
}

void KyConnection::SetConnectionType(ConnectionType type) {
  m_Type = type;
  if (type == 3 || type == 4) m_Hold = 1;
}

int KyConnection::Close() {
  if (m_Hold > 0) {
    --m_Hold;
    return 0;
  }
  return static_cast<int>(CloseI(true));
}

void kyconnectionCloseFunction(void* connection) {
  if (connection == nullptr) {
    Trace("ccf-NULL-owner");
    return;
  }
  auto* c = static_cast<KyConnection*>(connection);
  c->CloseI(true);
  // The last use of the object: its destructor may go on from here.
  --c->m_CloseThreads;
}

int KyConnection::CloseThread() {
  if (m_Status.load() >= kClosing) {
    Trace(" ALRYCLOC ");
    return 1;
  }
  ++m_CloseThreads;
  if (K3HlpBeginThread(kyconnectionCloseFunction, 0, this) == 0xFFFFFFFFu) {
    --m_CloseThreads;
    return 1;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Names and messages

const char* KyConnection::GetMessageFormatI(unsigned id) {
  static const char* const kTable[] = {
      nullptr,
      "Connection %s is listening",
      "Connection %s is calling %s",
      "Connection %s is opening",
      "Connection %s could not find %s",
      "Connection %s failed",
      "Connection %s connected to %s ok",
      "Connection %s: %s now connected.",
      "Connection %s connected ok",
      "Connection %s disconnected",
      "Connection %s closed ok",
  };
  return id >= 1 && id <= 10 ? kTable[id] : "?";
}

const char* KyConnection::GetName() {
  if (m_Name == nullptr || m_Name[0] == 0) {
    char t[48];
    std::snprintf(t, sizeof t, "Connection0x%p", static_cast<void*>(this));
    free(m_Name);
    m_Name = strdup(t);
  }
  return m_Name;
}

void KyConnection::SetName(const char* text) {
  if (text == nullptr) return;
  free(m_Name);
  m_Name = strdup(text);
}

void KyConnection::SetAddress(const char* text) {
  if (text == nullptr) return;
  free(m_Address);
  m_Address = strdup(text);
}

void KyConnection::Report(unsigned id, bool withAddress) {
  KyApp* app = kyApp();
  if (app == nullptr) return;
  KyMessage message(this, id, GetName(), false);
  if (withAddress && m_Address != nullptr) message.AddParam(m_Address);
  app->KyException(this, 1, &message);
}

void KyConnection::GetAutoName(std::string& out) {
  K0Cb* cb = nullptr;
  KtlFindK0Cb(static_cast<u16>(m_TransportNet.load()), &cb);
  if (cb == nullptr) return;
  u8 name[32] = {};
  name[0] = (cb->K0CbProtocol == KTL_PROT_TCPIP || cb->K0CbProtocol == KTL_PROT_TCP) ? 2 : 1;
  std::memcpy(name + 1, cb->K0CbOwnStation, 6);
  char text[64] = {};
  K3HlpKtlNameToAscii(name, text);
  out = text;
}

// ---------------------------------------------------------------------------
// Open and close

void KyConnection::FillRequest(u8 command, u64 handle, bool withCallback) {
  K3SnmRecord& r = m_Block->request;
  // Net 2 is this station: the request goes to the own transport.
  r.hdr.KxPacDst.KtlNet = KTL_NET_LOCAL;
  r.hdr.KxPacDst.KtlPort = KTL_PORT_PROC;
  r.hdr.KxPacDst.KtlStation[0] = 0xA0;
  r.command = command;
  r.net = handle;
  r.ownerRoutine = withCallback ? OwnerHandle() : 0;
  r.ownerContext = reinterpret_cast<std::uintptr_t>(this);
  r.subNet = 0;
  std::memset(r.name, ' ', sizeof r.name);
}

int KyConnection::Open(bool listen) {
  if (m_Block == nullptr) return 1;
  GetName();
  if (m_Handler == nullptr || m_Status.load() == kOpen) return 1;
  m_Listen = listen;
  m_OpenedAsNet = IsNet();
  m_Status = kOpening;
  K3SnmRecord& r = m_Block->request;
  u8 command;
  if (listen) {
    Report(1, false);
    if (m_Address != nullptr) {
      u8 name[32];
      std::memcpy(name, r.protArgs, 32);
      AsciiToKtlNam(name, m_Address);
      std::memcpy(r.protArgs, name, 32);
    }
    command = kCmdListen;
  } else {
    if (m_OpenedAsNet.load())
      Report(3, false);
    else
      Report(2, true);
    command = kCmdCall;
  }
  r.recvRing = kRing;
  r.sendRing = kRing;
  FillRequest(command, 0, true);
  std::memset(static_cast<void*>(&m_Block->answer), 0, sizeof m_Block->answer);
  u16 rc = K3SubNetManipulation(&m_Block->request);
  if (rc == K3SNM_OPEN_FAILED) {
    // The device did not open and the transport kept no net of it: no
    // report comes, and a close has nothing to wait for.
    m_Status = kFailed;
    return rc;
  }
  if (rc != 0) return rc;
  const K3SnmRecord& a = m_Block->answer;
  if (a.err[0] != 0) return static_cast<int>(m_Status.load());
  if (a.err[1] == kOpenOk || a.err[1] == kOpenOkLine) {
    m_Net = a.netNumber;
    return 0;
  }
  return static_cast<int>(m_Status.load());
}

// The transport finishes a hang-up after its report to the owner: the net
// goes back to its pool once the report's answer is in. A release asked for
// before that would be served while the report is still being sent and wait
// for it for ever, so a release is asked for only once the hang-up is done.
KyConnection::NetState KyConnection::StateOfNet(std::uint64_t handle) {
  auto* net = reinterpret_cast<K0Cb*>(static_cast<std::uintptr_t>(handle));
  K3OwnerRecord* o = handle != 0 ? K3SnmOwner(net) : nullptr;
  if (o == nullptr) return NetState::kGone;
  return __atomic_load_n(&o->postExecuting, __ATOMIC_ACQUIRE) == 0 &&
                 __atomic_load_n(&net->K0CbStatus, __ATOMIC_ACQUIRE) == K0ST_POOL
             ? NetState::kPooled
             : NetState::kBusy;
}

unsigned KyConnection::CloseI(bool notify) {
  TraceU("\r\nKyConnection::CloseI(%u)", notify ? 1 : 0);
  TraceU(" status %u ", m_Status.load());
  if (m_Block == nullptr) return 1;
  if (m_Block->request.protocol != 0) m_ClosedDevice = m_Block->request.protocol;
  const unsigned status = m_Status.load();
  u64 handle = m_Block->answer.net ? m_Block->answer.net : m_Block->request.net;
  const bool active = status == kOpening || status == kOpen || status == kFailed;
  if (status == kCreated || status == kClosedByTransport || (active && handle == 0)) {
    // No net to hang up (never opened, or its open failed and left none).
    m_Status = kClosing;
  } else if (active) {
    m_Status = kClosing;
    std::memset(static_cast<void*>(m_Block), 0, sizeof *m_Block);
    FillRequest(kCmdHangUp, handle, true);
    if (K3SubNetManipulation(&m_Block->request) == 0) {
      // The transport's report of the hang-up moves the status on; a net
      // that was hung up already is back in its pool without one. The wait
      // is bounded: a report that never comes must not hang the caller.
      const unsigned limit = g_closeWaitMs.load();
      for (unsigned waited = 0;
           m_Status.load() == kClosing && StateOfNet(handle) == NetState::kBusy && waited < limit;
           waited += 50)
        kyuSleep(50);
      if (m_Status.load() == kClosing && StateOfNet(handle) == NetState::kBusy) {
        Trace(" CLOSE-TIMEOUT ");
        QLOG_ERROR(base_logger()) << "Connection " << GetName() << ": no close report";
      }
    }
  } else {
    return 1;
  }
  NetState state = StateOfNet(handle);
  for (unsigned waited = 0, limit = g_closeWaitMs.load();
       state == NetState::kBusy && waited < limit; waited += 10) {
    kyuSleep(10);
    state = StateOfNet(handle);
  }
  if (state == NetState::kPooled) {
    std::memset(static_cast<void*>(m_Block), 0, sizeof *m_Block);
    FillRequest(kCmdRelease, handle, false);
    K3SubNetManipulation(&m_Block->request);
  } else if (state == NetState::kBusy) {
    // The net stays with the transport, which frees it when it closes.
    Trace(" RELEASE-SKIPPED ");
  }
  m_Status = kReleased;
  if (notify) {
    KyApp* app = kyApp();
    if (app != nullptr)
      app->PostEvent(new KyEvent(app, m_Destroyed.load() ? 1002 : 1003, 0, 0, 0u, this));
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The transport's reports

void KyConnection::ktlConnectionPostFunction(void* record) {
  if (record == nullptr) return;
  auto* r = static_cast<K3SnmRecord*>(record);
  auto* owner = reinterpret_cast<KyConnection*>(static_cast<std::uintptr_t>(r->ownerContext));
  ConnectionList& c = Connections();
  kyuSerializeAccess(c.lock);
  bool found = false;
  for (int i = c.list.GetCount() - 1; i >= 0 && owner != nullptr; --i)
    if (c.list.GetAt(i) == owner) {
      found = true;
      break;
    }
  if (owner == nullptr) {
    Trace("cpf-NULL-owner");
  } else if (!found) {
    Trace("cpf-owner-not-found");
  } else {
    owner->m_LastCode = r->result;
    owner->InternalPost(r);
  }
  kyuGiveUpSerialization(c.lock);
}

bool KyConnection::WithListed(const void* owner, void (*fn)(KyConnection*, void*),
                              void* context) {
  if (owner == nullptr) return false;
  ConnectionList& c = Connections();
  kyuSerializeAccess(c.lock);
  KyConnection* found = nullptr;
  for (int i = c.list.GetCount() - 1; i >= 0; --i)
    if (c.list.GetAt(i) == owner) {
      found = c.list.GetAt(i);
      break;
    }
  if (found != nullptr) fn(found, context);
  kyuGiveUpSerialization(c.lock);
  return found != nullptr;
}

unsigned KyConnection::InternalPost(const K3SnmRecord* r) {
  TraceU("KyConnPost rc %u ", r->result);
  TraceU("cmd  %u ", r->command);
  TraceU("sta  %u", r->netStatus);
  m_TransportNet = r->netNumber;
  // The block a report names is read only while the transport still knows it.
  auto* net = reinterpret_cast<K0Cb*>(static_cast<std::uintptr_t>(r->net));
  if (r->netNumber != 1)
    m_PeerNet = r->netNumber;
  else if (net != nullptr && K3SnmOwner(net) != nullptr)
    m_PeerNet = net->K0CbNetAlias;
  KyApp* app = kyApp();
  if (app == nullptr) return m_Status.load();
  switch (r->command) {
    case K3SNM_NOMORESESSIONPOST: {
      // The event names the net whose guests are to be cut; the reason of
      // the disconnect travels beside it.
      Trace("<MNSP1>");
      app->PostEvent(new KyEvent(app, 1014, r->netNumber, r->err[1], 0u, this));
      Trace("<MNSP2>");
      Report(9, false);
      Trace("<MNSP3>");
      m_Status = kFailed;
      Trace("<MNSP4>");
      if (m_Handler) m_Handler->OnDisconnect(this);
      break;
    }
    case K3SNM_HANGUPPOST:
      m_Status = kClosedByTransport;
      if (m_Handler) m_Handler->OnClose(this);
      break;
    case K3SNM_LISTENPOST:
      if (r->netStatus == K0ST_SESSION) {
        m_Status = kOpen;
        std::string name;
        GetAutoName(name);
        app->SetAutoHostName(name);
        if (m_Handler) m_Handler->OnOpenOk(this);
      } else {
        m_Status = kFailed;
        if (m_Handler) m_Handler->OnOpenError(this, r->netStatus);
      }
      break;
    default:
      break;
  }
  Trace("<MNSP-END>");
  return m_Status.load();
}

// ---------------------------------------------------------------------------
// Browse and help requests

KyList<KyStation*>* KyConnection::Browse(KyStation::Nametype type, const char* name,
                                         bool fullLength, unsigned timeout, unsigned maxAnswers,
                                         unsigned namesPerAnswer) {
  if (name == nullptr || m_Block == nullptr || type > 31 || m_Status.load() != kOpen)
    return nullptr;
  return BrowseI(type, name, fullLength, timeout, maxAnswers, m_PeerNet.load(),
                 namesPerAnswer);
}

KyList<KyStation*>* KyConnection::BrowseI(KyStation::Nametype type, const char* name,
                                          bool fullLength, unsigned timeout, unsigned maxAnswers,
                                          unsigned net, unsigned namesPerAnswer) {
  if (name == nullptr) return nullptr;
  const u16 findTimeout = K3HlpGetPrivateProfileInt("TIMEOUT", "ToTiFindHostName", 18);
  if (maxAnswers > 1024) maxAnswers = 1024;
  if (namesPerAnswer == 0) namesPerAnswer = 1;
  if (namesPerAnswer > 8) namesPerAnswer = 8;
  // The transport keeps what fits in a 16-bit buffer length.
  std::size_t size = (static_cast<std::size_t>(maxAnswers) + 1) * kAnswerLen;
  if (size > 0xFFFF) size = 0xFFFF;
  std::unique_ptr<u8[]> buffer(new (std::nothrow) u8[size]());
  if (!buffer) {
    Trace(" NOMEM ");
    return nullptr;
  }
  char text[64] = {};
  std::size_t textLen;
  if (type == KTL_NAME_IPV4) {
    std::memcpy(text, name, 4);
    textLen = 4;
  } else {
    std::strncpy(text, name, 63);
    textLen = std::strlen(text);
  }
  Trace("\r\nKyConnection::BrowseI(");
  Trace(type == KTL_NAME_IPV4 ? "<ipv4>" : text);
  Trace(",");
  TraceU("type %u,", type);
  TraceU("net %u,", net);
  TraceU("tim %u,", timeout);
  TraceU("max %u)", maxAnswers);
  u8* req = buffer.get();
  Put16(req + 3, kFindNameLen);
  req[10] = static_cast<u8>(net);
  Put16(req + 26, kRpcLevel2FindName);
  Put16(req + 30, kBrowseFlags);
  u8* nm = req + 32;
  if (type == KTL_NAME_IPV4) {
    nm[0] = KTL_NAME_IPV4;
    std::memcpy(nm + 1, text, 4);
  } else if (type == 1) {
    nm[0] = 1;
  } else if (type != 0) {
    nm[0] = static_cast<u8>(type);
    std::memset(nm + 1, ' ', 31);
    std::memcpy(nm + 1, text, textLen < 31 ? textLen : 31);
  } else {
    std::memset(nm, ' ', 32);
    std::memcpy(nm, text, textLen < 32 ? textLen : 32);
  }
  Put16(req + 28, static_cast<u16>(fullLength ? 32 : textLen + (type != 0 ? 1 : 0)));
  DCB dcb{};
  DcbSetU16(&dcb, DCB_POS_ANSWERS_WANTED, static_cast<u16>(maxAnswers));
  DcbSetU16(&dcb, DCB_POS_RPC_TIMEOUT, findTimeout);
  DcbSetU8(&dcb, DCB_POS_RPC_TRIES, static_cast<u8>(timeout));
  DcbSetU16(&dcb, DCB_POS_RPC_CAPACITY, static_cast<u16>(size));
  dcb.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  dcb.DCbBuffer = req;
  K3HlpWriteLogStrPU8Hex(K3LOG_MOD_QSDK, 0, "\r\nKTL name: ", nm, 32);
  KtlSubmit(&dcb);
  if (KtlWait(&dcb) != 0) return nullptr;
  const unsigned answers = DcbGetU16(&dcb, DCB_POS_ANSWERS_RECEIVED);
  TraceU("\r\nGot %u ans ", answers);
  // Only what the transport stored is read: the count it reports and the
  // bytes it filled in.
  std::size_t filled = dcb.DCbBufLen < size ? dcb.DCbBufLen : size;
  return KyParseBrowseAnswers(req, filled, answers < maxAnswers ? answers : maxAnswers,
                              namesPerAnswer);
}

bool KyConnection::HelpRequestI(KyStation* target, const char* serviceName, const char* text,
                                bool longForm, unsigned timeout, KyStation::Nametype type) {
  Trace("KyApp::HelpRequestI ");
  if (target == nullptr) return false;
  KyApp* app = kyApp();
  char own[33] = {};
  if (app != nullptr) std::strncpy(own, app->GetKtl().GetMyName(), 32);
  u8 req[328] = {};
  Put16(req + 3, kHelpLen);
  req[10] = static_cast<u8>(target->GetNet());
  std::memcpy(req + 12, target->GetStation(), 6);
  Put16(req + 26, kRpcLevel2FindName);
  Put16(req + 30, longForm ? 48 : 40);
  std::memset(req + 32, ' ', 32);
  std::memcpy(req + 32, own, std::strlen(own));
  if (text != nullptr) std::strncpy(reinterpret_cast<char*>(req + 66), text, 94);
  req[161] = 0;
  u8 service[32];
  std::memset(service, ' ', 32);
  service[0] = static_cast<u8>(type);
  if (serviceName != nullptr) {
    std::size_t n = strnlen(serviceName, 31);
    std::memcpy(service + 1, serviceName, n);
  }
  u32 sum = K3HlpAdler32(0, service, 32);
  std::memcpy(req + 162, &sum, 4);
  DCB dcb{};
  DcbSetU16(&dcb, DCB_POS_ANSWERS_WANTED, 1);
  DcbSetU16(&dcb, DCB_POS_RPC_TIMEOUT, 18);
  DcbSetU8(&dcb, DCB_POS_RPC_TRIES, static_cast<u8>(timeout));
  dcb.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  dcb.DCbBuffer = req;
  KtlSubmit(&dcb);
  unsigned answers = KtlWait(&dcb) == 0 ? DcbGetU16(&dcb, DCB_POS_ANSWERS_RECEIVED) : 0;
  TraceU("\r\nHelp request %u answers ", answers);
  return answers != 0;
}
