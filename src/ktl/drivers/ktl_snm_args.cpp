// Settings of nets created through sub-net manipulation, read from the
// protocol arguments of the request and kept per net until the net is freed.
#include "ktl/drivers/ktl_snm_args.hpp"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ktl/drivers/ktl_drivers.hpp"

namespace {

constexpr u32 LIST_TEXT = 257;

struct Saved {
  KtlTcpIpConfig tcpip{};
  KtlTcpConfig tcp{};
  KtlUartConfig uart{};
  u32 modemString = 0;     // handle of the modem-string callback
  std::string httpUrl;     // copy of the HTTP URL text
  u64 httpUrlAddr = 0;     // where it was read from
  u64 listAddr = 0;        // where the broadcast texts were read from
  std::vector<char> list;  // count x 257 bytes, each text terminated
};

// Reached at process exit by nets freed late, hence never destroyed.
std::mutex gSavedMutex;
std::unordered_map<const K0Cb*, Saved>& SavedNets() {
  static auto* saved = new std::unordered_map<const K0Cb*, Saved>();
  return *saved;
}

u16 U16(const u8* p) {
  return static_cast<u16>(p[0] | p[1] << 8);
}
u32 U32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}
u64 U64(const u8* p) {
  return static_cast<u64>(U32(p)) | static_cast<u64>(U32(p + 4)) << 32;
}

std::mutex gModemMutex;
std::vector<KtlModemStringFn>& ModemStrings() {
  static auto* v = new std::vector<KtlModemStringFn>();
  return *v;
}

bool IsTcpLine(u8 protocol) {
  return protocol == KTL_PROT_TCP || protocol == KTL_PROT_TCPV6;
}

// A local address field: a KTL name (binary, taken whole) or a host text
// (taken up to its end, at most room - 1 characters).
void TakeAddress(u8 field[32], const u8* from, u32 room) {
  if (room > 32) room = 32;
  std::memset(field, 0, 32);
  if (room == 0) return;
  if (from[0] == KTL_NAME_IPV4) {
    std::memcpy(field, from, room);
    return;
  }
  for (u32 i = 0; i + 1 < room && from[i] != 0; ++i) field[i] = from[i];
}

void ReadTcp(Saved& s, const u8* a) {
  KtlTcpConfig& c = s.tcp;
  c = KtlTcpConfig{};
  TakeAddress(c.localText, a + KTL_SNMARG_TCP_LOCAL, 32);
  TakeAddress(c.remoteText, a + KTL_SNMARG_TCP_REMOTE, 32);
  c.recvPort = U16(a + KTL_SNMARG_TCP_RECV_PORT);
  c.sendPort = U16(a + KTL_SNMARG_TCP_SEND_PORT);
  c.connectTimeout = a[KTL_SNMARG_TCP_CONNECT_TIMEOUT];
  c.maxInCount = a[KTL_SNMARG_TCP_MAX_IN];
  c.useHttp = a[KTL_SNMARG_TCP_USE_HTTP];
  c.ownEndsOnly = a[KTL_SNMARG_TCP_OWN_ENDS_ONLY];
  c.heartbeat = U16(a + KTL_SNMARG_TCP_HEARTBEAT);
  c.packetSize = U16(a + KTL_SNMARG_TCP_PACKET_SIZE);
  c.httpCallback = U32(a + KTL_SNMARG_TCP_HTTP_CALLBACK);
  c.httpUserData = reinterpret_cast<void*>(static_cast<std::uintptr_t>(U64(a + KTL_SNMARG_TCP_HTTP_USER)));
  // The URL text belongs to the requester only for the request: it is
  // copied the first time; a re-creation of the net from the same request
  // keeps that copy (the requester may have freed the text since).
  u64 url = U64(a + KTL_SNMARG_TCP_HTTP_URL);
  if (url == s.httpUrlAddr && url != 0) return;
  const char* text = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(url));
  s.httpUrl = text != nullptr ? std::string(text, strnlen(text, 512)) : std::string();
  s.httpUrlAddr = url;
}

// A text field of `room` bytes, taken up to its terminator.
void TakeText(char* to, size_t toRoom, const u8* from, u32 room) {
  size_t n = strnlen(reinterpret_cast<const char*>(from), room);
  if (n >= toRoom) n = toRoom - 1;
  std::memcpy(to, from, n);
  to[n] = 0;
}

// The driver's modem-string callback of nets made here: the registered
// callback whose handle the net's arguments name.
void SnmModemString(K0Cb* net, u8 written, const char* text) {
  u32 handle = 0;
  {
    std::lock_guard<std::mutex> lock(gSavedMutex);
    auto it = SavedNets().find(net);
    if (it != SavedNets().end()) handle = it->second.modemString;
  }
  KtlModemStringFn fn = nullptr;
  {
    std::lock_guard<std::mutex> lock(gModemMutex);
    if (handle >= 1 && handle <= ModemStrings().size()) fn = ModemStrings()[handle - 1];
  }
  if (fn != nullptr) fn(net, written, text);
}

void ReadUart(Saved& s, const u8* a) {
  KtlUartConfig& c = s.uart;
  c = KtlUartConfig{};
  // A name longer than the driver takes is not cut to another device's name.
  if (strnlen(reinterpret_cast<const char*>(a + KTL_SNMARG_UART_PORT), 12) < sizeof c.portName)
    TakeText(c.portName, sizeof c.portName, a + KTL_SNMARG_UART_PORT, 12);
  TakeText(c.phone, sizeof c.phone, a + KTL_SNMARG_UART_PHONE, 65);
  TakeText(c.dial, sizeof c.dial, a + KTL_SNMARG_UART_DIAL, 11);
  // The hang-up command comes in two pieces: its first 10 characters and the rest.
  char head[12], rest[32];
  TakeText(head, sizeof head, a + KTL_SNMARG_UART_HANGUP, 11);
  TakeText(rest, sizeof rest, a + KTL_SNMARG_UART_HANGUP_REST, 31);
  std::snprintf(c.hangup, sizeof c.hangup, "%s%s", head, rest);
  TakeText(c.setup1, sizeof c.setup1, a + KTL_SNMARG_UART_SETUP1, 41);
  TakeText(c.setup2, sizeof c.setup2, a + KTL_SNMARG_UART_SETUP2, 41);
  TakeText(c.originate, sizeof c.originate, a + KTL_SNMARG_UART_SEND, 41);
  TakeText(c.answer, sizeof c.answer, a + KTL_SNMARG_UART_ANSWER, 41);
  c.nullModem = a[KTL_SNMARG_UART_NULL_MODEM];
  c.carrierIgnore = a[KTL_SNMARG_UART_CARRIER_IGNORE];
  c.dialMode = a[KTL_SNMARG_UART_PULSE] == 1 ? 1 : 0;
  c.dataRate = U32(a + KTL_SNMARG_UART_DATA_RATE);
  s.modemString = U32(a + KTL_SNMARG_UART_MODEM_STRING);
  c.modemString = s.modemString != 0 ? SnmModemString : nullptr;
}

void ReadTcpIp(Saved& s, const u8* a) {
  KtlTcpIpConfig& c = s.tcpip;
  c = KtlTcpIpConfig{};
  TakeAddress(c.localText, a + KTL_SNMARG_TCPIP_LOCAL, 32);
  c.recvPort = U16(a + KTL_SNMARG_TCPIP_RECV_PORT);
  c.sendPort = U16(a + KTL_SNMARG_TCPIP_SEND_PORT);
  c.packetSize = U16(a + KTL_SNMARG_TCPIP_PACKET_SIZE);
  c.options = U32(a + KTL_SNMARG_TCPIP_OPTIONS);
  c.broadcastEnabled = a[KTL_SNMARG_TCPIP_BROADCAST];
  c.multicastEnabled = a[KTL_SNMARG_TCPIP_MULTICAST];
  u16 count = U16(a + KTL_SNMARG_TCPIP_LIST_COUNT);
  u64 addr = U64(a + KTL_SNMARG_TCPIP_LIST);
  if (count == 0 || addr == 0) {
    s.list.clear();
    s.listAddr = 0;
    return;
  }
  // The texts belong to the requester only for the request: they are copied
  // the first time; a re-creation from the same request keeps that copy.
  if (addr != s.listAddr || s.list.size() != static_cast<size_t>(count) * LIST_TEXT) {
    const char* from = reinterpret_cast<const char*>(static_cast<std::uintptr_t>(addr));
    s.list.assign(from, from + static_cast<size_t>(count) * LIST_TEXT);
    for (u32 i = 0; i < count; ++i) s.list[(i + 1) * LIST_TEXT - 1] = 0;
    s.listAddr = addr;
  }
  c.ipListCount = count;
}

// The part takes the kept settings (called with gSavedMutex held).
void Apply(KtlDrvPart* part, const Saved& s) {
  part->tcp = s.tcp;
  part->tcp.httpUrl = s.httpUrl.empty() ? nullptr : s.httpUrl.c_str();
  part->tcpip = s.tcpip;
  part->uart = s.uart;
  if (!s.list.empty())
    part->tcpip.ipListText = reinterpret_cast<const char(*)[LIST_TEXT]>(s.list.data());
}

// The net's driver part takes its kept settings.
void ApplyToPart(K0Cb* net) {
  KtlDrvPart* part = KtlDrvPartOf(net);
  std::lock_guard<std::mutex> lock(gSavedMutex);
  auto it = SavedNets().find(net);
  if (it != SavedNets().end()) Apply(part, it->second);
}

}  // namespace

void KtlDrvSnmSettings(K0Cb* net, const u8* args, u32 length) {
  const u8 protocol = net->K0CbProtocol;
  if (protocol == KTL_PROT_UART ? length < KTL_SNMARG_UART_LEN
                                : length < KTL_SNMARG_MIN_LEN ||
                                      (protocol != KTL_PROT_TCPIP && !IsTcpLine(protocol)))
    return;
  {
    std::lock_guard<std::mutex> lock(gSavedMutex);
    Saved& s = SavedNets()[net];
    if (protocol == KTL_PROT_UART)
      ReadUart(s, args);
    else if (protocol == KTL_PROT_TCPIP)
      ReadTcpIp(s, args);
    else
      ReadTcp(s, args);
  }
  ApplyToPart(net);
}

void KtlDrvSnmDialText(K0Cb* net, const u8* text, u32 room) {
  if (!IsTcpLine(net->K0CbProtocol)) return;
  {
    std::lock_guard<std::mutex> lock(gSavedMutex);
    auto it = SavedNets().find(net);
    if (it == SavedNets().end()) return;
    TakeAddress(it->second.tcp.localText, text, room);
  }
  ApplyToPart(net);
}

void KtlDrvSnmCopy(K0Cb* to, K0Cb* from) {
  {
    std::lock_guard<std::mutex> lock(gSavedMutex);
    auto it = SavedNets().find(from);
    if (it == SavedNets().end()) return;
    Saved copy = it->second;
    SavedNets()[to] = std::move(copy);
  }
  ApplyToPart(to);
}

void KtlDrvSnmRelease(K0Cb* net) {
  {
    std::lock_guard<std::mutex> lock(gSavedMutex);
    SavedNets().erase(net);
  }
  KtlDrvPartRelease(net);
}

u8 KtlDrvSnmSeveralCalls(K0Cb* net) {
  if (KtlDrvPart* part = KtlDrvPartFind(net)) return part->tcp.maxInCount != 1;
  std::lock_guard<std::mutex> lock(gSavedMutex);
  auto it = SavedNets().find(net);
  return it != SavedNets().end() && it->second.tcp.maxInCount != 1;
}

void KtlDrvSnmFill(KtlDrvPart* part) {
  std::lock_guard<std::mutex> lock(gSavedMutex);
  auto it = SavedNets().find(part->net);
  if (it != SavedNets().end()) Apply(part, it->second);
}

u32 KtlDrvRegisterModemString(KtlModemStringFn fn) {
  if (fn == nullptr) return 0;
  std::lock_guard<std::mutex> lock(gModemMutex);
  auto& v = ModemStrings();
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == nullptr) {
      v[i] = fn;
      return static_cast<u32>(i + 1);
    }
  v.push_back(fn);
  return static_cast<u32>(v.size());
}

void KtlDrvUnregisterModemString(u32 handle) {
  std::lock_guard<std::mutex> lock(gModemMutex);
  if (handle >= 1 && handle <= ModemStrings().size()) ModemStrings()[handle - 1] = nullptr;
}
