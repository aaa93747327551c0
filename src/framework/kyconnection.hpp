// A connection: the framework's handle on one transport device (a TCP
// line, a TCP/IP net or a serial line). It asks the transport to open,
// close and release the device through sub-net manipulation requests,
// receives the transport's reports for the device on transport threads and
// turns them into status changes, handler calls, messages and events.
//
// Every connection is entered in one process-wide list through which the
// transport's report finds its owner; a connection stays in that list until
// its device is closed, so that the report of its own close still reaches it.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "base/core/kylist.hpp"
#include "framework/ky.hpp"
#include "framework/kystation.hpp"
#include "ktl/core/ktl3_snm.hpp"

class KyHandlerConnection;

// Converts a text into a 32-byte transport name; the kind of name: 0 null
// text, 1 station address ("0x" and hex digits), 2 dotted IPv4 address,
// 3 plain name, 5 phone number. Kinds 3 (except a text beginning with the
// byte 4) and 5 leave the name as it was.
unsigned AsciiToKtlNam(std::uint8_t name[32], const char* text);

// The stations of a browse's answers. `buffer` holds the request (its own
// length in its header) followed by the answers the transport stored, `filled`
// bytes in all; at most `answers` answers are read, each only within its own
// stated length and within `filled`. Null when no name was found.
KyList<KyStation*>* KyParseBrowseAnswers(const std::uint8_t* buffer, std::size_t filled,
                                         unsigned answers, unsigned namesPerAnswer);

class KyConnection : public Ky {
 public:
  enum Status : unsigned {
    kCreated = 0,
    kOpening = 1,
    kOpen = 2,
    kClosedByTransport = 4097,
    kFailed = 4098,
    kClosing = 4100,
    kReleased = 4101,
  };
  typedef unsigned ConnectionType;

  // The request block: the sub-net manipulation record and room for its answer.
  struct DeviceBlock {
    K3SnmRecord request;
    K3SnmRecord answer;
  };

  explicit KyConnection(KyHandlerConnection* handler);
  ~KyConnection() override;
  KyConnection(const KyConnection&) = delete;
  KyConnection& operator=(const KyConnection&) = delete;

  const char* GetRuntimeClass() override { return "KyConnection"; }
  const char* GetMessageFormatI(unsigned id) override;
  virtual bool IsNet() = 0;
  virtual bool IsLine() = 0;
  virtual unsigned CloseI(bool notify);

  int Close();
  int CloseThread();
  int Open(bool listen);

  const char* GetName();
  void SetName(const char* text);
  const char* GetAddress() const { return m_Address; }
  void SetAddress(const char* text);
  unsigned GetStatus() const { return m_Status.load(); }
  void SetStatus(unsigned status) { m_Status = status; }
  bool IsOpen() const { return m_Status.load() == kOpen; }
  KyHandlerConnection* GetHandler() const { return m_Handler; }
  void SetHandler(KyHandlerConnection* handler) { m_Handler = handler; }
  unsigned GetNet() const { return m_Net; }
  unsigned GetTransportNet() const { return m_TransportNet.load(); }
  unsigned GetLastCompletionCode() const { return m_LastCode.load(); }
  bool GetListen() const { return m_Listen; }
  // Whether the device was opened as a net: kept at the open, so that the
  // device's reports may ask while the connection is being destroyed.
  bool OpenedAsNet() const { return m_OpenedAsNet.load(); }
  // The device the connection was opened on, also once it is closed (its
  // request block then serves the hang-up and the release).
  unsigned GetKtlDevice() const {
    return m_Block != nullptr && m_Block->request.protocol != 0 ? m_Block->request.protocol
                                                                  : m_ClosedDevice.load();
  }
  Ky* GetUserPointer() const { return m_UserPointer; }
  void SetUserPointer(Ky* owner) { m_UserPointer = owner; }
  void* GetExtPointer() const { return m_ExtPointer; }
  void SetExtPointer(void* p) { m_ExtPointer = p; }
  int GetExtInt() const { return m_ExtInt; }
  void SetExtInt(int v) { m_ExtInt = v; }
  long GetExtTime() const { return m_ExtTime; }
  void SetExtTime(long v) { m_ExtTime = v; }
  ConnectionType GetConnectionType() const { return m_Type; }
  void SetConnectionType(ConnectionType type);
  int GetHoldCounter() const { return m_Hold; }
  bool IsPortal() const { return m_Portal; }
  void SetPortal(bool portal) { m_Portal = portal; }
  bool IsFunctional() const { return m_Block != nullptr; }

  static void NameToAscii(char* text, const std::uint8_t* name);
  void GetAutoName(std::string& out);

  KyList<KyStation*>* Browse(KyStation::Nametype type, const char* name, bool fullLength,
                             unsigned timeout, unsigned maxAnswers, unsigned namesPerAnswer);
  static KyList<KyStation*>* BrowseI(KyStation::Nametype type, const char* name, bool fullLength,
                                     unsigned timeout, unsigned maxAnswers, unsigned net,
                                     unsigned namesPerAnswer);
  static bool HelpRequestI(KyStation* target, const char* serviceName, const char* text,
                           bool longForm, unsigned timeout, KyStation::Nametype type);

  // The transport's report for a connection's device (an owner routine).
  static void ktlConnectionPostFunction(void* record);
  // Runs fn with the connection at `owner` while it is listed (under the
  // connection-list lock, so it is not destroyed meanwhile); false when no
  // listed connection is there.
  static bool WithListed(const void* owner, void (*fn)(KyConnection* connection, void* context),
                         void* context);
  unsigned InternalPost(const K3SnmRecord* record);

  // The longest wait for the transport's report of a close request.
  static void SetCloseWaitForTesting(unsigned milliseconds);

 protected:
  // The request block, for the device settings of the concrete kinds.
  DeviceBlock* GetDeviceBlock() { return m_Block; }

 private:
  void Report(unsigned id, bool withAddress);
  void FillRequest(std::uint8_t command, std::uint64_t handle, bool withCallback);
  bool Unlist();
  // A net of this connection as the transport holds it: gone (or never
  // made), busy with a hang-up or a report, or back in its pool.
  enum class NetState { kGone, kBusy, kPooled };
  static NetState StateOfNet(std::uint64_t handle);

  DeviceBlock* m_Block = nullptr;
  std::atomic<unsigned> m_LastCode{0};
  std::atomic<unsigned> m_TransportNet{0};
  // The net that reaches this connection's peer: the transport net, or,
  // where the device reports its nets as 1 (TCP lines), the line's own
  // number behind it. Browsing the connection goes there.
  std::atomic<unsigned> m_PeerNet{0};
  std::atomic<unsigned> m_ClosedDevice{0};
  std::atomic<bool> m_Destroyed{false};
  std::atomic<bool> m_OpenedAsNet{false};
  char* m_Name = nullptr;
  char* m_Address = nullptr;
  KyHandlerConnection* m_Handler = nullptr;
  unsigned m_Net = 0;
  std::atomic<unsigned> m_Status{kCreated};
  bool m_Listen = false;
  Ky* m_UserPointer = nullptr;
  void* m_ExtPointer = nullptr;
  int m_ExtInt = 0;
  long m_ExtTime = 0;
  ConnectionType m_Type = 0;
  int m_Hold = 0;
  bool m_Portal = false;
  // Close threads started and not yet finished with the object.
  std::atomic<int> m_CloseThreads{0};

  friend void kyconnectionCloseFunction(void* connection);
};

void kyconnectionCloseFunction(void* connection);
