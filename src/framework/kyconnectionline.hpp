// The point-to-point and broadcast-capable connections: a TCP line (calling
// or listening, optionally tunnelled through HTTP), a serial line or modem,
// and a TCP/IP net with its ports, datagram size and extra broadcast
// destinations. Each fills its device settings into the request block and
// then opens through KyConnection.
#pragma once

#include <cstdint>

#include <atomic>
#include <string>

#include "base/core/kylist.hpp"
#include "framework/kyconnection.hpp"

struct K0Cb;
struct KtlHttpCallbackRecord;

// What the HTTP tunnel reports to a tunnelled line's handler (event 1101):
// a proxy's challenge, an HTTP failure or the authentication time-out.
struct _KY_HTTP_EXCEPTION_DATA {
  void* user = nullptr;  // the line
  K0Cb* net = nullptr;   // the net that reported
  std::int32_t status = 0;  // 1 failure, 2 Basic, 3 Digest, 4 NTLM challenge, 5 time-out
  std::string text;      // the response header, or what failed
  std::string realm;
  std::string method;    // "basic", "digest", "ntlm"
  std::string more;
};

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

  // Event 1101 (an HTTP exception) goes to the handler's OnHttpException on
  // the event loop; the event and its record are freed here.
  bool ProcessEventI(KyEvent* event) override;
  // Answers a proxy's challenge with credentials (each at most 127
  // characters); nothing before the tunnel reported anything.
  void Login(const char* user, const char* password);
  K0Cb* GetHttpNet() const { return m_HttpNet.load(); }
  // The local address the line binds to ("" for every address, or the
  // system's choice for a calling line).
  void SetLocalAddress(const char* text) { m_LocalAddress = text != nullptr ? text : ""; }
  // The port the listening line is bound to (the one the system chose for
  // receive port 0); 0 until it listens.
  unsigned GetListenPort();
  // The tunnel's callback (driver thread): hands the record to the event loop.
  static void kyHttpCallback(KtlHttpCallbackRecord* record);
  // The driver's report that `net` could not bind `port` (driver thread):
  // the handler of the line that owns the net hears of it (OnBindError).
  static void BindFailedPost(K0Cb* net, unsigned port, int error);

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
  std::atomic<K0Cb*> m_HttpNet{nullptr};
  std::string m_LocalAddress;
};

// A serial port or modem line. The phone number is the connection's address.
class KyConnectionLineSerial : public KyConnectionLine {
 public:
  typedef unsigned Dialmode;  // 1 pulse, else tone
  static constexpr unsigned kEventModemString = 1301;

  // With a model: copies of its texts, flags, rates and dial mode.
  KyConnectionLineSerial(KyHandlerConnection* handler, const KyConnectionLineSerial* model);
  ~KyConnectionLineSerial() override = default;
  const char* GetRuntimeClass() override { return "KyConnectionLineSerial"; }

  // Opens `port` (a device name, "/dev/" optional) calling `phone`, or
  // listening; 1 without a port.
  int Open(const char* port, const char* phone, bool listen);

  // Null is ignored, "/dev/" is dropped, more than 8 characters give "toolong".
  void SetPortname(const char* name);
  const char* GetPortname() const { return m_Port.c_str(); }
  const char* GetPhonenumber() const { return GetAddress(); }
  // Texts too long (dial: 10, the others: 40 characters) or null are ignored.
  void SetStringDial(const char* text) { SetText(&m_Dial, text, 10); }
  void SetStringSend(const char* text) { SetText(&m_Send, text, 40); }
  void SetStringSetup1(const char* text) { SetText(&m_Setup1, text, 40); }
  void SetStringSetup2(const char* text) { SetText(&m_Setup2, text, 40); }
  void SetStringHangup(const char* text) { SetText(&m_Hangup, text, 40); }
  void SetStringAnswer(const char* text) { SetText(&m_Answer, text, 40); }
  const char* GetStringDial() const { return m_Dial.c_str(); }
  const char* GetStringSend() const { return m_Send.c_str(); }
  const char* GetStringSetup1() const { return m_Setup1.c_str(); }
  const char* GetStringSetup2() const { return m_Setup2.c_str(); }
  const char* GetStringHangup() const { return m_Hangup.c_str(); }
  const char* GetStringAnswer() const { return m_Answer.c_str(); }
  void SetDialmode(Dialmode mode) { m_DialMode = mode; }
  Dialmode GetDialmode() const { return m_DialMode; }
  void SetRtscts(bool on) { m_RtsCts = on; }
  bool GetRtscts() const { return m_RtsCts; }
  void SetCarrierIgnore(bool on) { m_CarrierIgnore = on; }
  bool GetCarrierIgnore() const { return m_CarrierIgnore; }
  void SetNullModem(bool on) { m_NullModem = on; }
  bool GetNullModem() const { return m_NullModem; }
  void SetCallbackWait(unsigned seconds) { m_CallbackWait = seconds; }
  unsigned GetCallbackWait() const { return m_CallbackWait; }
  void SetDataRate(unsigned rate) { m_DataRate = rate; }
  unsigned GetDataRate() const { return m_DataRate; }

  // The device settings of an open, written into the protocol arguments.
  void FillArguments(std::uint8_t* args) const;
  // Reports one modem string to the application (event 1301, text "< " for
  // a line read from the modem, "> " for one written to it).
  void OnModemString(bool written, const char* text);
  // The driver's modem-string callback: reaches the line that owns the net.
  static void ModemStringPost(void* net, int written, const char* text);

 private:
  static void SetText(std::string* field, const char* text, std::size_t most);

  std::string m_Port, m_Dial, m_Send, m_Setup1, m_Setup2, m_Hangup, m_Answer;
  bool m_CarrierIgnore = false;
  bool m_NullModem = false;
  bool m_RtsCts = true;
  unsigned m_CallbackWait = 10;
  unsigned m_DataRate = 57600;
  Dialmode m_DialMode = 0;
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
