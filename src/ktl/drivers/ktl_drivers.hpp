// The transport drivers: per-net driver parts, the entry points of every
// driver and their registration with level 0.
//
// The core binds drivers by protocol number through K0RegisterDriver; the
// host (or a test) calls KtlRegisterStandardDrivers() once before it opens
// the transport, so the core never links the drivers.
//
// A net's protocol part (the settings its connection gives the driver and
// the driver's own running state) lives beside the K0Cb: KtlDrvPartOf(net)
// creates it on first use; the opener fills the settings of its protocol
// before the core's OpenCb. The driver frees the part in CloseCb
// (KtlDrvPartRelease frees the part of a net that was never opened).
#pragma once

#include <atomic>

#include "ktl/core/ktl_types.hpp"
#include "ktl/drivers/ktl_sock.hpp"
#include "ktl/kyu/kyu.hpp"

struct KtlTcpIpNet;  // running state of a TCP/IP net (ktl_tcpip.cpp)
struct KtlTcpNet;    // running state of a TCP line net (ktl_tcp.cpp)
struct KtlUartNet;   // running state of a serial net (ktl_uart.cpp)

// Settings of a TCP/IP net (protocol 9).
struct KtlTcpIpConfig {
  u8 localText[32];  // host text of a manual local address; empty: automatic
  u16 recvPort;      // host byte order (converted by OpenCb)
  u16 sendPort;      // host byte order
  u16 packetSize;    // datagram size, at most 5,200
  u16 artSize;       // 0: 200
  u16 noDns;
  u32 options;  // bit 0: use TCP
  u16 ipListCount;
  const KtlIpPort* ipListBinary;  // count entries, address and port in host byte order
  const char (*ipListText)[257];  // or count texts (host, host:port or range)
  u8 broadcastEnabled;
  u8 multicastEnabled;
  u32 multicastAddr;  // host byte order; 0: the process-wide random group
  u16 multicastTtl;   // 0: 127
};
constexpr u32 KTL_TCPIP_USE_TCP = 0x01;

// Settings of a TCP line net (protocols 11, 12 and 13).
struct KtlTcpConfig {
  u8 localText[32];
  u8 remoteText[32];  // host to call, may end in ":port"
  u16 recvPort;       // host byte order
  u16 sendPort;       // host byte order
  u8 maxInCount;      // connection records; 0: 200
  u8 useHttp;         // run the HTTP tunnel instead of plain TCP
  u8 relayTunnels;    // the portal's relay tunnels arrive on it: listening,
                      // it takes only connections this process opened to
                      // it, and their callers are counted apart
  u16 heartbeat;      // seconds; 0: none
  u8 connectTimeout;  // seconds; 0: none
  u16 packetSize;     // largest packet; 0: 40,986 (or Max_Packet_Size)
  // HTTP tunnel: the server's URL (host[:port], also "http://host:port/"),
  // which becomes the Host value (copied when the tunnel starts); without it
  // the tunnel goes straight to the host to call. The callback is a handle
  // from KtlHttpRegisterCallback (0: none), its user data passed back.
  const char* httpUrl;
  u32 httpCallback;
  void* httpUserData;
};

// Modem-string callback: (net, 1 written / 0 read, text).
using KtlModemStringFn = void (*)(K0Cb* net, u8 written, const char* text);

// Settings of a serial net (protocol 3).
struct KtlUartConfig {
  char portName[9];  // device name under "/dev/"
  u16 packetSize;
  char phone[64];
  char dial[64];
  char hangup[64];
  char setup1[64];
  char setup2[64];
  char originate[64];
  char answer[64];
  u8 nullModem;
  u8 carrierIgnore;
  u8 dialMode;  // 1 pulse, otherwise tone
  u32 dataRate;
  KtlModemStringFn modemString;
  u32 externalHandle;
};

// The driver part of a net.
struct KtlDrvPart {
  K0Cb* net = nullptr;
  std::atomic<int> threads{0};  // driver threads running on the net
  u8 sessionConfigCapable = 0;  // the driver accepts marked session-config packets
  KtlTcpIpConfig tcpip{};
  KtlTcpConfig tcp{};
  KtlUartConfig uart{};
  KtlTcpIpNet* tcpipNet = nullptr;
  KtlTcpNet* tcpNet = nullptr;
  KtlUartNet* uartNet = nullptr;
};

KtlDrvPart* KtlDrvPartOf(K0Cb* net);
// The port (host order) a listening TCP line's net is bound to, once it
// takes callers; 0 before, and for other nets.
u16 KtlTcpListenPort(K0Cb* net);

// Guarding of guests that have not logged in, for the listening TCP lines
// of many connections opened after it is switched on (a host that serves
// guests switches it on): a connection must carry an open guest session
// within [TCP] "GuestSetupTimeoutSeconds" (20) of its accept, or of the end
// of its last session, or it is closed (logged). With the account of
// callers turned on (ktl/hlp/k3hlp_callers.hpp), each connection of such a
// line is a caller from its accept until a guest logs in on it: refused at
// once beyond the account's bounds, closed when it is ended to make room.
void KtlTcpGuardGuestConnections(bool on);
bool KtlTcpGuestConnectionsGuarded();
// What the guest session of a station did, for the guarding above.
enum class KtlGuestEvent { kOpened, kLoggedIn, kClosed };
void KtlTcpGuestEvent(const KtlAddr* station, KtlGuestEvent event);

KtlDrvPart* KtlDrvPartFind(const K0Cb* net);
void KtlDrvPartRelease(K0Cb* net);
// Counts a driver thread in and out of its net.
void KtlDrvThreadEnter(K0Cb* net);
void KtlDrvThreadLeave(K0Cb* net);
int KtlDrvThreadCount(const K0Cb* net);

// Registers every driver of this build with level 0.
void KtlRegisterStandardDrivers();

// Empty drivers (NETBIOS 1, IPX 2, CAPI 4, APPC 5, CAPI2 6, TAPI 7, MEMORY 8,
// DCOM 10): every entry returns at once, OpenP returns 0.
u16 KtlEmptyOpenP();
void KtlEmptyCloseP();
u16 KtlEmptyEntry(K0Cb* net);
u16 KtlEmptySend(K0Cb* net, void* buffer, u16 length);

// TCP line driver (11) and its IrDA (12) and IPv6 (13) wrappers.
u16 KTLTCPOpenP();
void KTLTCPCloseP();
u16 KTLTCPOpenCb(K0Cb* net);
u16 KTLTCPCloseCb(K0Cb* net);
u16 KTLTCPListen(K0Cb* net);
u16 KTLTCPCall(K0Cb* net);
u16 KTLTCPHangUp(K0Cb* net);
u16 KTLTCPSend(K0Cb* net, void* packet, u16 length);
u16 KTLIRDAOpenP();
void KTLIRDACloseP();
u16 KTLTV6OpenP();
void KTLTV6CloseP();
// Security flags of a peer's address-table entry (K3HlpARTSetSecurity).
struct K3HlpArtSecurity;
u16 KTLTCPSetSecFlag(K0Cb* net, const K3HlpArtSecurity* record);
u16 KTLIRDASetSecFlag(K0Cb* net, const K3HlpArtSecurity* record);
// Highest load in percent over the TCP line nets in connection-server mode;
// this build has no connection-server mode: 0.
u32 KtlConnServerWorstLoad();

// TCP/IP driver (9).
u16 KTLTCPIPOpenP();
void KTLTCPIPCloseP();
u16 KTLTCPIPOpenCb(K0Cb* net);
u16 KTLTCPIPCloseCb(K0Cb* net);
u16 KTLTCPIPListen(K0Cb* net);
u16 KTLTCPIPCall(K0Cb* net);
u16 KTLTCPIPHangUp(K0Cb* net);
u16 KTLTCPIPSend(K0Cb* net, void* packet, u16 length);
void KTLTCPIPRecv();
// Opens a safe session (the net's SafeSessInit entry): connects to the
// socket address, or accepts one connection without one.
void* KTLTCPIPSafeSessInit(void* owner, const void* socketAddress);
// Reads one safe-session message (32-bit length, host byte order, then the
// bytes) into buffer: 0 with its length, -2 when it is longer than capacity
// (nothing of it is read), or the socket error (-1: the peer closed).
int KTLTCPIPSafeSessReadMessage(int fd, u8* buffer, u32 capacity, u32* length);
void KtlTcpIpPutArtEntry(K0Cb* net, const KtlAddr* address, u32 ipv4, u16 port);
u8 KtlTcpIpGetArtEntry(K0Cb* net, const KtlAddr* address, u32* ipv4, u16* port);
// The first entry of the net's table that belongs to the given net number.
u8 FindKtlAddrNet(K0Cb* net, u8 netNumber, struct ARTENTRY** entry);
// 1 while the session packets of the peer go over its TCP connection.
u8 KtlTcpIpPeerOnTcp(K0Cb* net, const KtlAddr* address);
// The core's services of this driver.
u16 TCPIPLookUpDns(void* request);
u32 TCPIPMultiCastProperty(K0Cb* net, u32 operation, char* text);
extern u32 LogIP;

// Serial driver (3).
u16 KTLUARTOpenP();
void KTLUARTCloseP();
u16 KTLUARTOpenCb(K0Cb* net);
u16 KTLUARTCloseCb(K0Cb* net);
u16 KTLUARTListen(K0Cb* net);
u16 KTLUARTCall(K0Cb* net);
u16 KTLUARTHangUp(K0Cb* net);
u16 KTLUARTSend(K0Cb* net, void* packet, u16 length);
void KTLUARTRecv();

// The no-more-session packet in wire form (26 bytes).
void KtlBuildNoMoreSessionPacket(u8 packet[26]);
