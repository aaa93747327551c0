#include "framework/kyconnectionline.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>

#include "base/core/kydebug.hpp"
#include "ktl/core/ktl_types.hpp"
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
  kyDebug("\r\nSetUrlHttp <%s>", url != nullptr ? url : "");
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
  b->request.protocol = KTL_PROT_TCP;
  std::uint8_t* a = b->request.protArgs;
  Put16(a + KTL_SNMARG_TCP_RECV_PORT, m_ReceivePort);
  Put16(a + KTL_SNMARG_TCP_SEND_PORT, m_SendPort);
  a[KTL_SNMARG_TCP_CONNECT_TIMEOUT] = static_cast<std::uint8_t>(m_TimeOut);
  Put16(a + KTL_SNMARG_TCP_PACKET_SIZE, kPacketSize);
  a[KTL_SNMARG_TCP_MAX_IN] = listen ? 200 : 1;
  // The driver copies the URL during the open.
  Put64(a + KTL_SNMARG_TCP_HTTP_URL, reinterpret_cast<std::uintptr_t>(m_HttpUrl));
  Put16(a + KTL_SNMARG_TCP_HEARTBEAT, m_Heartbeat & 0xFFFF);
  if (m_UseHttp) a[KTL_SNMARG_TCP_USE_HTTP] = 1;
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
