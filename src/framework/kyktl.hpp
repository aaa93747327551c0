// The framework's binding to the transport: fills and owns the transport's
// open parameters, opens and closes the transport and its protocols,
// registers the host's transport name and installs the name-server
// addresses in the transport's name-server client.
#pragma once

#include <cstdint>

#include "framework/ky.hpp"
#include "ktl/core/ktl_glop.hpp"

class KyStation;
class KyQnsClient;

class KyKtl : public Ky {
 public:
  enum Protocol { kAll = 0, kSerial = 3, kTcpIp = 9, kTcpLine = 11 };

  KyKtl();
  ~KyKtl() override;
  KyKtl(const KyKtl&) = delete;
  KyKtl& operator=(const KyKtl&) = delete;

  bool IsFunctional() const { return m_Glop != nullptr && m_Dcb != nullptr; }
  bool IsInitialized() const { return m_Initialized; }

  unsigned SetKTLMaintananceTimer(unsigned seconds);
  unsigned GetKTLMaintananceTimer() const { return m_Period; }
  static unsigned SecondsToKTLTicks(unsigned seconds) { return seconds * 18; }

  // Fills the open parameters and opens the transport: 0, or 1 when refused
  // (already initialised, no blocks) or when a table cannot be allocated.
  int Initialize(unsigned flags, bool multiNet, unsigned streams, unsigned ports, unsigned names,
                 unsigned devices, bool reserved, void (*callback)());
  int Uninitialize();
  int OpenProtocol(Protocol protocol);
  int CloseProtocol(Protocol protocol);

  const char* GetMyName();
  void SetMyName(const char* text);

  int SetNameSpace(const char* nameSpace, KyStation* first, KyStation* second, unsigned short port);
  bool SetNameClients(const char* nameSpace, KyQnsClient* first, KyQnsClient* second,
                      unsigned port);
  int UnsetNameClients();
  // What SetNameClients installs for the statuses of its two clients (0 for
  // a missing client, 2 found): kInstallNone, kInstallFirst, kInstallSecond
  // or kInstallBoth; *result is what SetNameClients reports.
  enum Install : unsigned {
    kInstallNone = 0,
    kInstallFirst = 1,
    kInstallSecond = 2,
    kInstallBoth = 3
  };
  static Install NameClientsToInstall(unsigned first, unsigned second, bool* result);
  int DumpLog(const char* path);

  // The open parameters (for the transport's own settings and for tests).
  GlopMain* GetGlop() { return m_Glop; }
  // Whether name-server addresses are installed.
  bool HasNameClients() const { return m_NameClientsSet; }

 private:
  void FreeTables();
  void FillNameFromHost();

  unsigned m_Period = 5;
  GlopMain* m_Glop = nullptr;
  DCB* m_Dcb = nullptr;
  char m_Name[33] = {};
  bool m_Initialized = false;
  bool m_Opened = false;
  bool m_NameClientsSet = false;
  std::uint32_t m_NameSlot = 0;
};
