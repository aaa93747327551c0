// Driver parts of the nets, thread counting, the empty drivers and the
// registration of every driver with level 0.
#include <cstring>
#include <mutex>
#include <unordered_map>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl3_snm.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_packet.hpp"
#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/drivers/ktl_listen.hpp"
#include "ktl/drivers/ktl_snm_args.hpp"

namespace {

std::mutex gPartsMutex;
std::unordered_map<const K0Cb*, KtlDrvPart*>& Parts() {
  static auto* parts = new std::unordered_map<const K0Cb*, KtlDrvPart*>();
  return *parts;
}

}  // namespace

KtlDrvPart* KtlDrvPartOf(K0Cb* net) {
  std::lock_guard<std::mutex> lock(gPartsMutex);
  KtlDrvPart*& part = Parts()[net];
  if (part == nullptr) {
    part = new KtlDrvPart();
    part->net = net;
    KtlDrvSnmFill(part);
  }
  return part;
}

KtlDrvPart* KtlDrvPartFind(const K0Cb* net) {
  std::lock_guard<std::mutex> lock(gPartsMutex);
  auto it = Parts().find(net);
  return it == Parts().end() ? nullptr : it->second;
}

void KtlDrvPartRelease(K0Cb* net) {
  KtlDrvPart* part = nullptr;
  {
    std::lock_guard<std::mutex> lock(gPartsMutex);
    auto it = Parts().find(net);
    if (it == Parts().end()) return;
    part = it->second;
    Parts().erase(it);
  }
  delete part;
}

void KtlDrvThreadEnter(K0Cb* net) {
  ++KtlDrvPartOf(net)->threads;
}
void KtlDrvThreadLeave(K0Cb* net) {
  --KtlDrvPartOf(net)->threads;
}
int KtlDrvThreadCount(const K0Cb* net) {
  KtlDrvPart* part = KtlDrvPartFind(net);
  return part == nullptr ? 0 : part->threads.load();
}

// ---------------------------------------------------------------------------
// Empty drivers

u16 KtlEmptyOpenP() {
  return 0;
}
void KtlEmptyCloseP() {}
u16 KtlEmptyEntry(K0Cb* /*net*/) {
  return 0;
}
u16 KtlEmptySend(K0Cb* /*net*/, void* /*buffer*/, u16 /*length*/) {
  return 0;
}

void KtlBuildNoMoreSessionPacket(u8 packet[26]) {
  u8 work[64] = {0};
  KtlPacketHeader h{};
  h.KxPacMagic = KX_PAC_MAGIC;
  h.KxPacType = 0x81;
  h.KxPacTypeDuplo = 0x81;
  h.KxPacDataLen = 0;
  h.KxPacOffset = 0x00F9;
  h.KxPacRecSeqNo = K2BcCmdNoMoreSession;
  std::memcpy(work, &h, sizeof h);
  K3HlpConvertKTLPacket(nullptr, work, 0, sizeof work);
  std::memcpy(packet, work, 26);
}

// ---------------------------------------------------------------------------
// Registration

void KtlRegisterStandardDrivers() {
  static const K0DriverEntries kEmpty = {KtlEmptyOpenP, KtlEmptyCloseP, KtlEmptyEntry,
                                         KtlEmptyEntry, KtlEmptyEntry,  KtlEmptyEntry,
                                         KtlEmptyEntry, KtlEmptySend,   nullptr};
  static const K0DriverEntries kTcp = {KTLTCPOpenP,   KTLTCPCloseP, KTLTCPOpenCb,
                                       KTLTCPCloseCb, KTLTCPCall,   KTLTCPListen,
                                       KTLTCPHangUp,  KTLTCPSend,   nullptr};
  static const K0DriverEntries kTcpIp = {KTLTCPIPOpenP,   KTLTCPIPCloseP, KTLTCPIPOpenCb,
                                         KTLTCPIPCloseCb, KTLTCPIPCall,   KTLTCPIPListen,
                                         KTLTCPIPHangUp,  KTLTCPIPSend,   KTLTCPIPSafeSessInit};
  static const K0DriverEntries kUart = {KTLUARTOpenP,   KTLUARTCloseP, KTLUARTOpenCb,
                                        KTLUARTCloseCb, KTLUARTCall,   KTLUARTListen,
                                        KTLUARTHangUp,  KTLUARTSend,   nullptr};
  // Only the protocols level 0 binds: the others (CAPI, APPC, TAPI, MEMORY,
  // DCOM, IRDA, TCPV6) are never opened by the core, and a net of protocol
  // MEMORY keeps the entries its creator put into the block.
  for (u8 p : {KTL_PROT_NB, KTL_PROT_IPX, KTL_PROT_CAPI2}) K0RegisterDriver(p, &kEmpty);
  K0RegisterDriver(KTL_PROT_UART, &kUart);
  K0RegisterDriver(KTL_PROT_TCPIP, &kTcpIp);
  K0RegisterDriver(KTL_PROT_TCP, &kTcp);
  // A TCP net takes several calls unless its settings allow one connection
  // (0 means 200); a net without settings takes none.
  K3SnmSetTcpSeveralCalls(KtlDrvSnmSeveralCalls);
  // The level-2 security procedure sets a peer's flags through the driver.
  K2RpcSetSecFlagHandlers(KTLTCPSetSecFlag, KTLIRDASetSecFlag);
  // Multi-sessions get, start and clear their group through the TCP/IP driver.
  K2MultiSetMultiCastHandler(TCPIPMultiCastProperty);
  // Session configuration takes the offered packet size on HTTP-tunnel nets.
  K2SetHttpNetQuery(KtlNetIsHttp);
  // Nets created at run time take their settings from the request.
  static const K3SnmDriverOps kSnm = {KtlDrvSnmSettings, KtlDrvSnmDialText, KtlDrvSnmCopy,
                                      KtlDrvSnmRelease};
  K3SnmSetDriverOps(&kSnm);
}
