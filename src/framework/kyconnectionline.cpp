#include "framework/kyconnectionline.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "base/core/kydebug.hpp"
#include "base/util/log_text.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyevent.hpp"
#include "framework/kyhandler.hpp"
#include "ktl/core/ktl3_snm.hpp"
#include "ktl/core/ktl_types.hpp"
#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/drivers/ktl_http.hpp"
#include "ktl/drivers/ktl_snm_args.hpp"

namespace {

void Put16(std::uint8_t* p, unsigned v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, unsigned v) {
  Put16(p, v & 0xFFFF);
  Put16(p + 2, v >> 16);
}
void Put64(std::uint8_t* p, std::uint64_t v) {
  Put32(p, static_cast<unsigned>(v));
  Put32(p + 4, static_cast<unsigned>(v >> 32));
}

char* CopyText(const char* text) {
  if (text == nullptr || text[0] == 0) return nullptr;
  const std::size_t n = std::strlen(text);
  char* c = static_cast<char*>(std::malloc(n + 1));
  if (c != nullptr) std::memcpy(c, text, n + 1);
  return c;
}

// One decimal group of a dotted address: digits up to the next '.' (or ':'
// and the end for the last); its value in *v, -1 when it is not a group.
const char* Group(const char* p, int* v) {
  int value = 0, digits = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + (*p - '0');
    if (++digits > 3) return nullptr;
    ++p;
  }
  *v = digits == 0 ? -1 : value;
  return p;
}

// A dotted IPv4 address, optionally followed by ":port": the first group
// 1..255, the next two below 256 (may be empty), the last at most 255 (may
// be empty).
bool IsDotted(const char* text) {
  int v;
  const char* p = Group(text, &v);
  if (p == nullptr || v < 1 || v > 255 || *p != '.') return false;
  for (int i = 0; i < 2; ++i) {
    p = Group(p + 1, &v);
    if (p == nullptr || v > 255 || *p != '.') return false;
  }
  p = Group(p + 1, &v);
  return p != nullptr && v <= 255 && (*p == 0 || *p == ':');
}

void CopyField(char out[32], const char* text) {
  std::memset(out, 0, 32);
  std::strncpy(out, text, 31);
}

// A zero-terminated text in a field of `room` bytes.
void PutText(std::uint8_t* field, const std::string& text, std::size_t room) {
  std::memcpy(field, text.data(), text.size() < room ? text.size() : room - 1);
}

// The handles under which the drivers call back into the lines.
std::uint32_t HttpCallbackHandle() {
  static const std::uint32_t handle = KtlHttpRegisterCallback(KyConnectionLineTcp::kyHttpCallback);
  return handle;
}
// The drivers' report of a failed bind, installed once a TCP line is set up.
void BindFailedTrampoline(K0Cb* net, u16 port, int error) {
  KyConnectionLineTcp::BindFailedPost(net, port, error);
}
void InstallBindFailedReport() {
  static const bool installed = (KtlSetBindFailedReport(BindFailedTrampoline), true);
  (void)installed;
}
void ModemStringTrampoline(K0Cb* net, u8 written, const char* text) {
  KyConnectionLineSerial::ModemStringPost(net, written, text);
}
std::uint32_t ModemStringHandle() {
  static const std::uint32_t handle = KtlDrvRegisterModemString(ModemStringTrampoline);
  return handle;
}

}  // namespace

int KyConnectionLine::Open(const char* text, bool listen) {
  (void)text;
  return KyConnection::Open(listen);
}

KyConnectionLineTcp::KyConnectionLineTcp(KyHandlerConnection* handler,
                                         const KyConnectionLineTcp* model)
    : KyConnectionLine(handler) {
  if (model == nullptr) return;
  m_UseHttp = model->m_UseHttp;
  m_SendPort = model->m_SendPort;
  m_ReceivePort = model->m_ReceivePort;
  m_TimeOut = model->m_TimeOut;
  m_Heartbeat = model->m_Heartbeat;
  m_HttpUrl = CopyText(model->m_HttpUrl);
}

KyConnectionLineTcp::~KyConnectionLineTcp() {
  std::free(m_HttpUrl);
  m_HttpUrl = nullptr;
}

void KyConnectionLineTcp::SetUrlHttp(const char* url) {
  std::free(m_HttpUrl);
  kyDebug("\r\nSetUrlHttp <%s>", LogText(url != nullptr ? url : "").c_str());
  m_HttpUrl = CopyText(url);
}

unsigned KyConnectionLineTcp::CloseI(bool notify) {
  // The driver keeps its own copy of the URL, so it may be freed here.
  std::free(m_HttpUrl);
  kyDebug("\r\nSetUrlHttp <>");
  m_HttpUrl = nullptr;
  return KyConnection::CloseI(notify);
}

void KyConnectionLineTcp::RemoteHostText(const char* address, char out[32]) {
  if (IsDotted(address)) {
    CopyField(out, address);
    return;
  }
  std::string host(address);
  std::string port;
  const std::size_t colon = host.find(':');
  if (colon != std::string::npos) {
    port = host.substr(colon);
    host.resize(colon);
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string text = host;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) == 0 && res != nullptr) {
    char dotted[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(res->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, dotted, sizeof dotted) != nullptr) text = dotted;
  }
  if (res != nullptr) freeaddrinfo(res);
  CopyField(out, (text + port).c_str());
}

void KyConnectionLineTcp::FillTcp(bool listen) {
  DeviceBlock* b = GetDeviceBlock();
  if (b == nullptr) return;
  InstallBindFailedReport();
  b->request.protocol = KTL_PROT_TCP;
  std::uint8_t* a = b->request.protArgs;
  Put16(a + KTL_SNMARG_TCP_RECV_PORT, m_ReceivePort);
  Put16(a + KTL_SNMARG_TCP_SEND_PORT, m_SendPort);
  a[KTL_SNMARG_TCP_CONNECT_TIMEOUT] = static_cast<std::uint8_t>(m_TimeOut);
  Put16(a + KTL_SNMARG_TCP_PACKET_SIZE, kPacketSize);
  a[KTL_SNMARG_TCP_MAX_IN] = listen ? 200 : 1;
  // The portal line takes only the relay tunnels this process opens to it,
  // and counts their callers apart.
  a[KTL_SNMARG_TCP_RELAY_TUNNELS] = IsPortal() ? 1 : 0;
  // The driver copies the URL during the open.
  Put64(a + KTL_SNMARG_TCP_HTTP_URL, reinterpret_cast<std::uintptr_t>(m_HttpUrl));
  Put16(a + KTL_SNMARG_TCP_HEARTBEAT, m_Heartbeat & 0xFFFF);
  // A listening line listens on the local address; a calling line calls from it.
  if (!m_LocalAddress.empty())
    std::strncpy(reinterpret_cast<char*>(a + KTL_SNMARG_TCP_LOCAL), m_LocalAddress.c_str(), 31);
  if (m_UseHttp) {
    a[KTL_SNMARG_TCP_USE_HTTP] = 1;
    Put32(a + KTL_SNMARG_TCP_HTTP_CALLBACK, HttpCallbackHandle());
    Put64(a + KTL_SNMARG_TCP_HTTP_USER,
          reinterpret_cast<std::uintptr_t>(static_cast<KyConnection*>(this)));
  }
}

void KyConnectionLineTcp::BindFailedPost(K0Cb* net, unsigned port, int error) {
  // Only a TCP line's net is a line's; it names its line while it is listed.
  if (net == nullptr || net->K0CbProtocol != KTL_PROT_TCP) return;
  K3OwnerRecord* owner = K3SnmOwner(net);
  if (owner == nullptr) return;
  struct Report {
    unsigned port;
    int error;
  } report{port, error};
  KyConnection::WithListed(
      reinterpret_cast<const void*>(static_cast<std::uintptr_t>(owner->ownerContext)),
      [](KyConnection* c, void* context) {
        auto* r = static_cast<Report*>(context);
        auto* line = dynamic_cast<KyConnectionLineTcp*>(c);
        if (line != nullptr && line->GetHandler() != nullptr)
          line->GetHandler()->OnBindError(line, r->port, r->error);
      },
      &report);
}

void KyConnectionLineTcp::kyHttpCallback(KtlHttpCallbackRecord* record) {
  if (record == nullptr) return;
  if (record->user == nullptr) {
    KtlHttpFreeCallbackRecord(record);
    return;
  }
  auto* data = new _KY_HTTP_EXCEPTION_DATA;
  data->user = record->user;
  data->net = record->net;
  data->status = record->status;
  data->text = std::move(record->text);
  data->realm = std::move(record->realm);
  data->method = std::move(record->method);
  KtlHttpFreeCallbackRecord(record);
  // The user data names the line; it is used only while the line is listed.
  const bool posted = KyConnection::WithListed(
      data->user,
      [](KyConnection* c, void* context) {
        auto* line = dynamic_cast<KyConnectionLineTcp*>(c);
        auto* d = static_cast<_KY_HTTP_EXCEPTION_DATA*>(context);
        KyApp* app = kyApp();
        if (line == nullptr || app == nullptr) {
          delete d;
          return;
        }
        line->m_HttpNet = d->net;
        app->PostEvent(new KyEvent(line, 1101, d, 0, line, 0));
      },
      data);
  if (!posted) delete data;
}

bool KyConnectionLineTcp::ProcessEventI(KyEvent* event) {
  if (event == nullptr || event->GetType() != 1101) return KyConnectionLine::ProcessEventI(event);
  auto* data = static_cast<_KY_HTTP_EXCEPTION_DATA*>(event->GetDataPointer());
  if (GetHandler() != nullptr && data != nullptr) GetHandler()->OnHttpException(data, this);
  delete data;
  delete event;
  return true;
}

void KyConnectionLineTcp::Login(const char* user, const char* password) {
  K0Cb* net = m_HttpNet.load();
  if (net == nullptr) return;
  const std::string u = user != nullptr ? std::string(user, strnlen(user, 127)) : std::string();
  const std::string p =
      password != nullptr ? std::string(password, strnlen(password, 127)) : std::string();
  TCPHttpLogin(net, user != nullptr ? u.c_str() : nullptr,
               password != nullptr ? p.c_str() : nullptr);
}

int KyConnectionLineTcp::Open(const char* address, bool listen) {
  DeviceBlock* b = GetDeviceBlock();
  if (b == nullptr) return 1;
  std::memset(b->request.protArgs, 0, sizeof b->request.protArgs);
  if (address != nullptr) {
    std::string text(address, strnlen(address, 255));
    SetAddress(text.c_str());
    char remote[32];
    RemoteHostText(text.c_str(), remote);
    std::memcpy(b->request.protArgs + KTL_SNMARG_TCP_REMOTE, remote, 32);
  }
  FillTcp(listen);
  return KyConnectionLine::Open(address, listen);
}

int KyConnectionLineTcp::Open() {
  DeviceBlock* b = GetDeviceBlock();
  if (b == nullptr) return 1;
  std::memset(b->request.protArgs, 0, sizeof b->request.protArgs);
  FillTcp(true);
  return KyConnectionLine::Open(nullptr, true);
}

unsigned KyConnectionLineTcp::GetListenPort() {
  DeviceBlock* b = GetDeviceBlock();
  if (b == nullptr || !IsOpen() || !GetListen() || b->answer.net == 0) return 0;
  return KtlTcpListenPort(reinterpret_cast<K0Cb*>(static_cast<std::uintptr_t>(b->answer.net)));
}

void KyBroadcastAddress::SetValue(const char* text) {
  std::memset(m_Value, 0, sizeof m_Value);
  if (text == nullptr || strnlen(text, 257) > 256) return;
  std::strncpy(m_Value, text, sizeof m_Value - 1);
}

std::string KyConnectionNetUdp::BroadcastTexts(const KyList<KyBroadcastAddress>* list) {
  const unsigned count = list != nullptr ? static_cast<std::uint16_t>(list->GetCount()) : 0;
  std::string block(static_cast<std::size_t>(count) * KyBroadcastAddress::kTextRoom, '\0');
  for (unsigned i = 0; i < count; ++i) {
    const char* v = list->GetAt(static_cast<int>(i)).GetValue();
    std::memcpy(&block[i * KyBroadcastAddress::kTextRoom], v, strnlen(v, 256));
  }
  return block;
}

int KyConnectionNetUdp::Open(bool listen, bool broadcast, KyList<KyBroadcastAddress>* list) {
  DeviceBlock* b = GetDeviceBlock();
  if (b == nullptr) return 1;
  std::memset(b->request.protArgs, 0, sizeof b->request.protArgs);
  b->request.protocol = KTL_PROT_TCPIP;
  std::uint8_t* a = b->request.protArgs;
  Put16(a + KTL_SNMARG_TCPIP_RECV_PORT, m_ReceivePort);
  Put16(a + KTL_SNMARG_TCPIP_SEND_PORT, m_SendPort);
  Put16(a + KTL_SNMARG_TCPIP_PACKET_SIZE, m_Mtu);
  Put32(a + KTL_SNMARG_TCPIP_OPTIONS, m_UseTcp ? 1 : 0);
  a[KTL_SNMARG_TCPIP_BROADCAST] = broadcast ? 1 : 0;
  a[KTL_SNMARG_TCPIP_MULTICAST] = 1;
  // The transport copies the texts during the open; they live until then.
  const std::string texts = BroadcastTexts(list);
  if (!texts.empty()) {
    Put16(a + KTL_SNMARG_TCPIP_LIST_COUNT,
          static_cast<unsigned>(texts.size() / KyBroadcastAddress::kTextRoom));
    Put64(a + KTL_SNMARG_TCPIP_LIST, reinterpret_cast<std::uintptr_t>(texts.data()));
  }
  const int rc = KyConnection::Open(listen);
  Put16(a + KTL_SNMARG_TCPIP_LIST_COUNT, 0);
  Put64(a + KTL_SNMARG_TCPIP_LIST, 0);
  return rc;
}

// ---------------------------------------------------------------------------
// Serial lines

KyConnectionLineSerial::KyConnectionLineSerial(KyHandlerConnection* handler,
                                               const KyConnectionLineSerial* model)
    : KyConnectionLine(handler) {
  if (model == nullptr) return;
  m_Port = model->m_Port;
  m_Dial = model->m_Dial;
  m_Send = model->m_Send;
  m_Setup1 = model->m_Setup1;
  m_Setup2 = model->m_Setup2;
  m_Hangup = model->m_Hangup;
  m_Answer = model->m_Answer;
  m_CarrierIgnore = model->m_CarrierIgnore;
  m_NullModem = model->m_NullModem;
  m_RtsCts = model->m_RtsCts;
  m_CallbackWait = model->m_CallbackWait;
  m_DataRate = model->m_DataRate;
  m_DialMode = model->m_DialMode;
}

void KyConnectionLineSerial::SetText(std::string* field, const char* text, std::size_t most) {
  if (text == nullptr || strnlen(text, most + 1) > most) return;
  *field = text;
}

void KyConnectionLineSerial::SetPortname(const char* name) {
  if (name == nullptr) return;
  if (std::strncmp(name, "/dev/", 5) == 0) name += 5;
  m_Port = strnlen(name, 9) > 8 ? "toolong" : name;
}

void KyConnectionLineSerial::FillArguments(std::uint8_t* a) const {
  PutText(a + KTL_SNMARG_UART_PORT, m_Port, 12);
  PutText(a + KTL_SNMARG_UART_PHONE, GetAddress() != nullptr ? GetAddress() : "", 65);
  PutText(a + KTL_SNMARG_UART_DIAL, m_Dial, 11);
  // The hang-up command's field holds 10 characters; the rest has its own.
  PutText(a + KTL_SNMARG_UART_HANGUP, m_Hangup.substr(0, 10), 11);
  if (m_Hangup.size() > 10) PutText(a + KTL_SNMARG_UART_HANGUP_REST, m_Hangup.substr(10), 31);
  PutText(a + KTL_SNMARG_UART_SETUP1, m_Setup1, 41);
  PutText(a + KTL_SNMARG_UART_SETUP2, m_Setup2, 41);
  PutText(a + KTL_SNMARG_UART_SEND, m_Send, 41);
  PutText(a + KTL_SNMARG_UART_ANSWER, m_Answer, 41);
  a[KTL_SNMARG_UART_NULL_MODEM] = m_NullModem ? 1 : 0;
  a[KTL_SNMARG_UART_RTSCTS] = m_RtsCts ? 1 : 0;
  a[KTL_SNMARG_UART_CARRIER_IGNORE] = 0;
  a[KTL_SNMARG_UART_PULSE] = m_DialMode == 1 ? 1 : 0;
  Put32(a + KTL_SNMARG_UART_DATA_RATE, m_DataRate);
  Put32(a + KTL_SNMARG_UART_MODEM_STRING, ModemStringHandle());
  Put16(a + KTL_SNMARG_UART_TIMING, 100);
  Put16(a + KTL_SNMARG_UART_TIMING + 2, 100);
}

int KyConnectionLineSerial::Open(const char* port, const char* phone, bool listen) {
  if (port == nullptr) return 1;
  DeviceBlock* b = GetDeviceBlock();
  if (b == nullptr) return 1;
  SetPortname(port);
  if (phone != nullptr) SetAddress(std::string(phone, strnlen(phone, 127)).c_str());
  std::memset(b->request.protArgs, 0, sizeof b->request.protArgs);
  b->request.protocol = KTL_PROT_UART;
  FillArguments(b->request.protArgs);
  return KyConnectionLine::Open(GetAddress(), listen);
}

void KyConnectionLineSerial::OnModemString(bool written, const char* text) {
  if (text == nullptr) return;
  const std::size_t n = std::strlen(text);
  auto* line = static_cast<char*>(std::malloc(n + 4));
  if (line == nullptr) return;
  line[0] = written ? '>' : '<';
  line[1] = ' ';
  std::memcpy(line + 2, text, n + 1);
  KyApp* app = kyApp();
  if (app == nullptr) {
    std::free(line);
    return;
  }
  app->PostEvent(new KyEvent(app, kEventModemString, written ? 1 : 0, 0, line, 1, this));
}

void KyConnectionLineSerial::ModemStringPost(void* net, int written, const char* text) {
  K3OwnerRecord* owner = net != nullptr ? K3SnmOwner(static_cast<K0Cb*>(net)) : nullptr;
  if (owner == nullptr) return;
  struct Report {
    int written;
    const char* text;
  } report{written, text};
  KyConnection::WithListed(
      reinterpret_cast<const void*>(static_cast<std::uintptr_t>(owner->ownerContext)),
      [](KyConnection* c, void* context) {
        auto* r = static_cast<Report*>(context);
        if (auto* line = dynamic_cast<KyConnectionLineSerial*>(c))
          line->OnModemString(r->written != 0, r->text);
      },
      &report);
}
