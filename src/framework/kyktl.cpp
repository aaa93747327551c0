#include "framework/kyktl.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "framework/kyqnsclient.hpp"
#include "framework/kysessionsingle.hpp"
#include "framework/kystation.hpp"
#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl3_bind.hpp"
#include "ktl/core/ktl3_qns.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"
#include "ktl/kel/kel_transport.hpp"

namespace {

void Trace(const char* text) {
  K3HlpWriteLog(K3LOG_MOD_QSDK, 0, text);
}

void TraceHex(const char* head, const u8* bytes, u32 n) {
  std::string t = head;
  char b[4];
  for (u32 i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02X", bytes[i]);
    t += b;
  }
  Trace(t.c_str());
}

// The drivers, the encryption layer's boot hook and the level-3 services are
// registered with the transport once per process, before its first open.
void RegisterTransportParts() {
  static std::once_flag once;
  std::call_once(once, [] {
    KtlRegisterStandardDrivers();
    KelTransportRegisterBoot();
  });
  KtlSetLevel2(Ktl3CoreOps());
}

// Table sizes of the open parameters.
constexpr u32 kDevEntry1 = 24;
constexpr u32 kDevEntry2 = 16;
constexpr u16 kServiceRing = 30000;
constexpr u32 kWorkRecord = 60;

}  // namespace

KyKtl::KyKtl() {
  m_Dcb = static_cast<DCB*>(calloc(1, sizeof(DCB)));
  m_Glop = static_cast<GlopMain*>(calloc(1, sizeof(GlopMain)));
}

KyKtl::~KyKtl() {
  Uninitialize();
  free(m_Dcb);
  free(m_Glop);
}

unsigned KyKtl::SetKTLMaintananceTimer(unsigned seconds) {
  unsigned previous = m_Period;
  m_Period = seconds == 0 ? 5 : seconds;
  return previous;
}

void KyKtl::FreeTables() {
  if (m_Glop == nullptr) return;
  free(m_Glop->NameTable);
  delete[] m_Glop->PortTable;
  free(m_Glop->DevTable1);
  free(m_Glop->DevTable2);
  free(m_Glop->StationFilter);
  m_Glop->NameTable = nullptr;
  m_Glop->PortTable = nullptr;
  m_Glop->DevTable1 = nullptr;
  m_Glop->DevTable2 = nullptr;
  m_Glop->StationFilter = nullptr;
}

int KyKtl::Initialize(unsigned flags, bool multiNet, unsigned streams, unsigned ports,
                      unsigned names, unsigned devices, bool, void (*callback)()) {
  if (!IsFunctional() || m_Initialized) return 1;
  m_Initialized = true;
  m_Dcb->DCbLink = nullptr;
  GlopMain* g = m_Glop;
  std::memset(static_cast<void*>(g), 0, sizeof *g);
  for (u16& slot : g->Protocols) slot = KTL_PROT_SLOT_NEVER;
  g->Flags = static_cast<u8>(flags);
  g->NameTable = static_cast<u8*>(calloc(names ? names : 1, KTL_NAME_ENTRY_LEN));
  if (g->NameTable == nullptr) return 1;
  g->NameCount = static_cast<u16>(names);
  g->MaxStreamHandles = static_cast<u16>(streams);
  g->PortTable = new (std::nothrow) KyCb[ports ? ports : 1]();
  if (g->PortTable == nullptr) return 1;
  for (unsigned i = 0; i < ports; ++i) g->PortTable[i].KyTimo = 0xFFFF;
  g->PortCount = static_cast<u16>(ports);
  g->DevTable1 = calloc(devices ? devices : 1, kDevEntry1);
  if (g->DevTable1 == nullptr) return 1;
  g->DevTable2 = calloc(devices ? devices : 1, kDevEntry2);
  if (g->DevTable2 == nullptr) return 1;
  g->DevCount1 = static_cast<u16>(devices);
  g->DevCount2 = static_cast<u16>(devices);
  g->ServiceRingSize = kServiceRing;
  g->StationFilter = static_cast<u8*>(calloc(1, kWorkRecord));
  if (g->StationFilter == nullptr) return 1;
  g->StationFilterCount = 0;
  g->MultiNet = multiNet ? 1 : 0;
  g->ReplaceListen = KySessionSingle::ktlReplaceListenFunction;
  if (callback != nullptr) {
    g->UserTimer = callback;
    g->UserTimerReload = static_cast<u16>(SecondsToKTLTicks(m_Period));
  }
  RegisterTransportParts();
  u16 rc = KtlOpen(g);
  m_Opened = rc == KTL_OPEN_OK;
  if (rc != KTL_OPEN_OK) {
    QLOG_ERROR(base_logger()) << "Transport open failed: " << rc;
    return 1;
  }
  if (m_Name[0] == 0) FillNameFromHost();
  char registered[32];
  std::memcpy(registered, m_Name, 31);
  registered[31] = 0;
  DCB add{};
  KtlAddName(&add, registered, 0, 1);
  return 0;
}

int KyKtl::Uninitialize() {
  if (m_Opened) {
    UnsetNameClients();
    KtlCloseProt(KTL_PROT_TCP);
    KtlCloseProt(KTL_PROT_TCPIP);
    KtlCloseProt(KTL_PROT_UART);
    // The encryption layer's key exchange leaves level 2 before it closes.
    KelTransportDetachLevel2();
    KtlClose();
  }
  FreeTables();
  m_Opened = false;
  m_Initialized = false;
  return 0;
}

int KyKtl::OpenProtocol(Protocol protocol) {
  switch (protocol) {
    case kAll:
      for (u32 p : {KTL_PROT_TCP, KTL_PROT_TCPIP, KTL_PROT_UART})
        if (KtlOpenProt(p) != 0) return 1;
      return 0;
    case kSerial:
    case kTcpIp:
    case kTcpLine:
      return KtlOpenProt(static_cast<u32>(protocol)) == 0 ? 0 : 1;
  }
  return 1;
}

int KyKtl::CloseProtocol(Protocol protocol) {
  switch (protocol) {
    case kAll:
      KtlCloseProt(KTL_PROT_TCP);
      KtlCloseProt(KTL_PROT_TCPIP);
      KtlCloseProt(KTL_PROT_UART);
      return 0;
    case kSerial:
    case kTcpIp:
    case kTcpLine:
      KtlCloseProt(static_cast<u32>(protocol));
      return 0;
  }
  return 1;
}

void KyKtl::FillNameFromHost() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  std::memset(m_Name, 0, sizeof m_Name);
  std::strncpy(m_Name, host, 32);
}

const char* KyKtl::GetMyName() {
  if (m_Name[0] == 0) FillNameFromHost();
  return m_Name;
}

void KyKtl::SetMyName(const char* text) {
  if (text == nullptr) return;
  std::memset(m_Name, 0, sizeof m_Name);
  std::strncpy(m_Name, text, 32);
}

int KyKtl::DumpLog(const char* path) {
  return K3HlpDumpLog(path);
}

int KyKtl::UnsetNameClients() {
  if (m_NameClientsSet) {
    // The pair is removed from the slot that its installation reported.
    K2QnsDelKtlAddrs(m_NameSlot);
    K2QnsStopNameServerAndClient();
    m_NameClientsSet = false;
    m_NameSlot = 0;
  }
  return 0;
}

int KyKtl::SetNameSpace(const char* nameSpace, KyStation* first, KyStation* second,
                        unsigned short port) {
  UnsetNameClients();
  if (nameSpace == nullptr || std::strlen(nameSpace) >= 9) {
    Trace(" ERR1 ");
    return 1;
  }
  K3HlpWriteLogStr(K3LOG_MOD_QSDK, 0, " NAMESP ", nameSpace);
  u8 key[8] = {};
  kyuQnscsum(key, nameSpace);
  if (K2QnsStartNameServerClient(key) != 0) {
    Trace(" ERR4 ");
    return 4;
  }
  KtlAddr addr[2] = {};
  KyStation* stations[2] = {first, second};
  for (int i = 0; i < 2; ++i) {
    if (stations[i] == nullptr) continue;
    addr[i].KtlNet = static_cast<u8>(stations[i]->GetNet());
    addr[i].KtlPort = 0;
    std::memcpy(addr[i].KtlStation, stations[i]->GetStation(), 6);
  }
  TraceHex("\r\nADDR 1: ", reinterpret_cast<u8*>(&addr[0]), 8);
  TraceHex(" ADDR 2: ", reinterpret_cast<u8*>(&addr[1]), 8);
  Trace("\r\n");
  u32 slot = 0;
  if (K2QnsAddKtlAddrs(&addr[0], &addr[1], &slot, port) != 0) {
    m_NameClientsSet = true;
    m_NameSlot = slot;
    return 0;
  }
  Trace(" ERR 5 ");
  m_NameClientsSet = false;
  return 5;
}

bool KyKtl::SetNameClients(const char* nameSpace, KyQnsClient* first, KyQnsClient* second,
                           unsigned port) {
  unsigned s1 = first ? first->GetStatus() : 0;
  unsigned s2 = second ? second->GetStatus() : 0;
  auto traceClient = [](const char* head, KyQnsClient* c) {
    char t[64];
    std::snprintf(t, sizeof t, head, c->GetStatus());
    TraceHex(t, c->GetStation().GetStation(), 6);
  };
  if (first) traceClient("\r\nSNC 1: status(0x%x) station ", first);
  if (second) traceClient("\r\nSNC 2: status(0x%x) station ", second);
  bool result = false;
  switch (NameClientsToInstall(s1, s2, &result)) {
    case kInstallBoth:
      Trace(" both ");
      SetNameSpace(nameSpace, &first->GetStation(), &second->GetStation(),
                   static_cast<unsigned short>(port));
      break;
    case kInstallFirst:
      Trace("1 only ");
      SetNameSpace(nameSpace, &first->GetStation(), nullptr, static_cast<unsigned short>(port));
      break;
    case kInstallSecond:
      // The second server alone stands in the first place, with port 1.
      Trace("2 only ");
      SetNameSpace(nameSpace, &second->GetStation(), nullptr, 1);
      break;
    case kInstallNone:
      break;
  }
  return result;
}

KyKtl::Install KyKtl::NameClientsToInstall(unsigned first, unsigned second, bool* result) {
  const bool found1 = first == KyQnsClient::kFound;
  const bool found2 = second == KyQnsClient::kFound;
  // Each client must be missing or found for success.
  if (result != nullptr) *result = (first == 0 || found1) && (second == 0 || found2);
  if (found1 && found2) return kInstallBoth;
  if (found1) return kInstallFirst;
  if (found2) return kInstallSecond;
  return kInstallNone;
}
