// The point-to-point and broadcast-capable connections: a TCP line (calling
// or listening, optionally tunnelled through HTTP), a serial line or modem,
// and a TCP/IP net with its ports, datagram size and extra broadcast
// destinations. Each fills its device settings into the request block and
// then opens through KyConnection.
#pragma once

#include <cstdint>

#include "base/core/kylist.hpp"
#include "framework/kyconnection.hpp"

#include <string>

class KyConnectionLine : public KyConnection {
 public:
  explicit KyConnectionLine(KyHandlerConnection* handler) : KyConnection(handler) {}
  bool IsNet() override { return false; }
  bool IsLine() override { return true; }
  int Open(const char* text, bool listen);
  using KyConnection::Open;
};

class KyConnectionLineTcp : public KyConnectionLine {
 public:
  static constexpr unsigned kDefaultPort = 1971;
  static constexpr unsigned kPacketSize = 5200;

  // With a model: its ports, HTTP flag, time-out, heartbeat and a copy of
  // its HTTP URL.
  KyConnectionLineTcp(KyHandlerConnection* handler, const KyConnectionLineTcp* model);
  ~KyConnectionLineTcp() override;

  const char* GetRuntimeClass() override { return "KyConnectionLineTcp"; }
  // A listening TCP line counts as a net.
  bool IsNet() override { return GetListen(); }
  bool IsLine() override { return !GetListen(); }
  unsigned CloseI(bool notify) override;

  // Calls `address` ("a.b.c.d[:port]" or "host[:port]"), or listens on it.
  int Open(const char* address, bool listen);
  // Listens without an address.
  int Open();

  void SetUrlHttp(const char* url);
  const char* GetUrlHttp() const { return m_HttpUrl; }
  void SetSendPort(unsigned port) { m_SendPort = port; }
  unsigned GetSendPort() const { return m_SendPort; }
  void SetReceivePort(unsigned port) { m_ReceivePort = port; }
  unsigned GetReceivePort() const { return m_ReceivePort; }
  void SetUseHttp(bool use) { m_UseHttp = use; }
  bool GetUseHttp() const { return m_UseHttp; }
  void SetHeartbeat(unsigned seconds) { m_Heartbeat = seconds; }
  unsigned GetHeartbeat() const { return m_Heartbeat; }
  void SetTimeOut(unsigned seconds) { m_TimeOut = seconds; }
  unsigned GetTimeOut() const { return m_TimeOut; }
  // The remote host field the transport gets for `address`: a dotted
  // address unchanged, a host name resolved (or kept when it does not
  // resolve), followed by its ":port" part; at most 31 characters.
  static void RemoteHostText(const char* address, char out[32]);

 private:
  void FillTcp(bool listen);

  bool m_UseHttp = false;
  unsigned m_SendPort = kDefaultPort;
  unsigned m_ReceivePort = kDefaultPort;
  char* m_HttpUrl = nullptr;
  unsigned m_TimeOut = 0;
  unsigned m_Heartbeat = 0;
};

// One extra broadcast destination of a TCP/IP net: a host name, a host or
// address with ":port", or an address range, as the driver takes them.
class KyBroadcastAddress : public Ky {
 public:
  static constexpr unsigned kTextRoom = 257;

  KyBroadcastAddress() = default;
  explicit KyBroadcastAddress(const char* text) { SetValue(text); }
  KyBroadcastAddress(const KyBroadcastAddress& other) : Ky(other) { SetValue(other.m_Value); }
  KyBroadcastAddress& operator=(const KyBroadcastAddress& other) {
    if (this != &other) SetValue(other.m_Value);
    return *this;
  }
  // Texts longer than 256 characters, and null, give an empty value.
  void SetValue(const char* text);
  const char* GetValue() const { return m_Value; }
  // Two entries are the same only when they are the same object.
  friend bool operator==(const KyBroadcastAddress& a, const KyBroadcastAddress& b) {
    return &a == &b;
  }

 private:
  char m_Value[260] = {};
};

class KyConnectionNet : public KyConnection {
 public:
  explicit KyConnectionNet(KyHandlerConnection* handler) : KyConnection(handler) {}
  bool IsNet() override { return true; }
  bool IsLine() override { return false; }
};

class KyConnectionNetUdp : public KyConnectionNet {
 public:
  static constexpr unsigned kDefaultPort = 1971;
  static constexpr unsigned kMaxMtu = 5200;

  explicit KyConnectionNetUdp(KyHandlerConnection* handler) : KyConnectionNet(handler) {}
  const char* GetRuntimeClass() override { return "KyConnectionNetUdp"; }

  // Opens the net; the broadcast texts are handed to the transport, which
  // keeps its own copy. The open's result.
  int Open(bool listen, bool broadcast, KyList<KyBroadcastAddress>* list);
  int Open(const char* text, bool listen, bool broadcast, KyList<KyBroadcastAddress>* list) {
    (void)text;
    return Open(listen, broadcast, list);
  }
  int Open(KyList<KyBroadcastAddress>* list) { return Open(true, true, list); }

  void SetSendPort(unsigned port) { m_SendPort = port; }
  unsigned GetSendPort() const { return m_SendPort; }
  void SetReceivePort(unsigned port) { m_ReceivePort = port; }
  unsigned GetReceivePort() const { return m_ReceivePort; }
  void SetMtu(unsigned mtu) { m_Mtu = mtu > kMaxMtu ? kMaxMtu : mtu; }
  unsigned GetMtu() const { return m_Mtu; }
  void SetUseTcp(bool use) { m_UseTcp = use; }
  bool GetUseTcp() const { return m_UseTcp; }

  // The broadcast text block for `list`: count x 257 bytes, one
  // zero-terminated text per entry; empty for no entries.
  static std::string BroadcastTexts(const KyList<KyBroadcastAddress>* list);

 private:
  unsigned m_SendPort = kDefaultPort;
  unsigned m_ReceivePort = kDefaultPort;
  unsigned m_Mtu = kMaxMtu;
  bool m_UseTcp = false;
};
