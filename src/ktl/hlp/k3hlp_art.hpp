// Address resolution tables (ART): per net, the map from a KTL station to the
// protocol's own address of that station; entries are recycled least recently
// used first by a 16-bit use stamp. Also the wake-up (magic packet) broadcast,
// the station security broadcast, the random numbers of the helper layer and
// the entry points through which the helper layer reaches the transport core.
#pragma once

#include <atomic>
#include <cstdint>

#include "ktl/core/ktl_types.hpp"
#include "ktl/kyu/kyu.hpp"

// How the callers of a connection are counted before their login (see
// ktl/hlp/k3hlp_callers.hpp).
enum : u8 {
  // The line does not count the connection: each session a call on it
  // starts is a caller of its own (level 2 counts it).
  K3ART_CALLERS_BY_SESSION = 0,
  // The connection is a caller (K3HlpArtConn::caller), counted from its
  // accept; its calls and sessions are counted against it.
  K3ART_CALLERS_BY_LINE = 1,
  // Not counted: a guest logged in on the connection, or the host opened
  // the line itself.
  K3ART_CALLERS_NONE = 2,
  // As BY_SESSION, on a line whose source addresses nothing checked (a
  // datagram's source is what its sender wrote): counted apart.
  K3ART_CALLERS_UNCHECKED = 3,
  // The connection ended without a login: a call of it still on its way is
  // not taken.
  K3ART_CALLERS_ENDED = 4,
};

// The front of a TCP, IRDA or TCPV6 driver's connection record: the peer's
// IPv4 address and port, both in network byte order, and how its callers
// are counted.
struct K3HlpArtConn {
  u32 ipv4;
  u16 port;
  std::atomic<u8> callers{K3ART_CALLERS_BY_SESSION};
  std::atomic<std::uint64_t> caller{0};
};

// Protocol address area of an entry.
union K3HlpArtAddr {
  struct {
    u8 immediate[6];
    void* session;  // non-null while the NetBIOS driver has a session
  } nb;
  struct {
    u32 network;
    u8 node[6];
    u8 immediate[6];
  } ipx;
  struct {
    u8 station[6];
  } memory;
  struct {
    u32 ipv4;  // network byte order
    u16 port;  // network byte order
    u8 driverState[26];
  } tcpip;
  struct {
    K3HlpArtConn* connection;
  } tcp;
  u8 raw[32];
};
static_assert(sizeof(K3HlpArtAddr) == 32);

// Ticket slot (512 bytes in the ticket area).
constexpr u32 K3HLP_TICKET_LEN = 510;
struct K3HlpArtTicket {
  u8 empty;  // 1 = no ticket
  u8 net;    // net that stored the ticket
  u8 ticket[K3HLP_TICKET_LEN];
};
static_assert(sizeof(K3HlpArtTicket) == 512);

// Security flags and route flags of an entry.
enum : u32 {
  K3ART_SEC_TAKEN = 0x0A,       // value of a newly taken entry
  K3ART_SEC_CALLS = 0x08,       // calls from this station are allowed
  K3ART_ROUTE_BCLIST = 0x01,    // created from the configured broadcast list
  K3ART_ROUTE_VERIFIED = 0x02,  // verified; routes through it enabled
};

struct ARTENTRY {
  u8 net;  // 0 = free
  u8 station[6];
  u8 session;  // 1 while the station has a session here
  u16 stamp;
  u32 security;
  u32 route;
  u8 unused[4];
  K3HlpArtAddr addr;
  K3HlpArtTicket* ticket;
  ARTENTRY* partner;
  u8 driverState[8];
};

struct ART {
  u16 lock;                 // numbered lock guarding the table
  u16 stamp;                // current use stamp
  u16 entries;              // fixed at creation
  K3HlpArtTicket* tickets;  // entries x 512 bytes while routing by tickets is enabled
  ARTENTRY entry[1];        // entries in table order (allocated with the table)
};

// Body of the level-2 security procedure (memory form).
struct K3HlpArtSecurity {
  KtlAddr station;
  u32 mask;
  u32 value;
  u8 ticket[K3HLP_TICKET_LEN];
};

// Creates a table of the given size with its own lock (and a ticket area when
// tickets is non-zero); freed with K3HlpARTFree.
ART* K3HlpARTAlloc(u16 entries, u8 tickets);
void K3HlpARTFree(ART* table);

ART* K3HlpARTGetTable(K0Cb* net);
u8 K3HlpARTFind(K0Cb* net, const KtlAddr* address, ARTENTRY** entry, u8 matchNet, u8 allocate);
// The TCP connection that the entry for `address` (on any net) links it to,
// read under the table's lock, which a connection's end holds while it
// unlinks its stations; null when no entry or no connection. The record
// stays the line's: the connection may end just after, or a later one take
// its record.
const K3HlpArtConn* K3HlpARTConnectionOf(K0Cb* net, const KtlAddr* address);
// The entries of the net's table linked to the connection record.
u16 K3HlpARTCountConnection(K0Cb* net, const K3HlpArtConn* conn);
u8 K3HlpARTFindTicket(K0Cb* net, ARTENTRY* excluded, const u8 ticket[K3HLP_TICKET_LEN],
                      ARTENTRY** entry);
u8 K3HlpARTFindTicket1(K0Cb* net, ARTENTRY* excluded, const u8 ticket[K3HLP_TICKET_LEN],
                       ARTENTRY** entry);
u16 K3HlpARTSetSecurity(K0Cb* net, const K3HlpArtSecurity* record);
// Learns the protocol address of the station that sent a packet (the
// drivers call it for every packet they receive). A new station is entered
// with the address; a known station's address is refreshed. A station that
// has a session here (an established peer) keeps its address: a packet from
// another address cannot re-point its entry and is refused. The command byte
// of the packet sets (0xF6) or clears (0xF5) the session flag, but only from
// the entry's own address. Returns 1 (entry set) when the packet is accepted,
// 0 when it is refused or the table has no room (entry null then).
u8 K3HlpARTLearn(K0Cb* net, const KtlAddr* station, const K3HlpArtAddr* area, u8 command,
                 ARTENTRY** entry);

// 1 when the packet must be dropped.
u8 K3HlpARTFilterPacket(const ARTENTRY* entry, const KtlPacketHeader* packet);
void K3HlpARTWriteLog(u8 protocol, const char* text, const K3HlpArtAddr* area);
void K3HlpARTDump(K0Cb* net);
void K3HlpARTClearFlag(K0Cb* net);
u16 K3HlpSwapU16(u16 value);

// The 564-byte packet (memory form) with the security record, sent as a
// level-2 procedure call; returns the DCB return code.
u8 K3HlpSetStationSecurity(const u8 packet[564]);
// Fills the 133-byte wake-up request packet for a hardware address.
void K3HlpBuildWakeUpPacket(u8 packet[133], const u8 hardware[6]);
u8 K3HlpBroadcastWakeUpPacket(const u8 hardware[6]);
// addresses: a list ended by an all-zero address.
void K3HlpBroadcastWakeUpPacketEx(const u8 (*addresses)[6]);

u32 K3HlpGetRandNum();
u32 K3HlpGetRandomNumber();

// ---------------------------------------------------------------------------
// Entry points of the transport core used by the helper layer. The transport
// core fills them in when it opens; until then the calls that need them fail.
struct K3HlpTransport {
  // Level-2 submit (Ktl2Submit); the block is then waited for by polling.
  u8 (*submit)(DCB* dcb);
  // The open nets of the level-0 table (CB0T), by index; null past the end.
  K0Cb* (*netAt)(u32 index);
  // Removes a station from the level-1 broadcast table (K1xDelFromBcTable).
  void (*delFromBcTable)(const KtlAddr* address);
  // Random bytes of the encryption layer (KEL0RandQ1): 1 when all were filled.
  u32 (*kelRandQ1)(void* context, u8* buffer, u32 length);
  // Bit 0 of the open parameters' flag byte (GlopMain).
  u8 (*glopFlags)();
  // The host's own IPv4 address as recorded by the TCP/IP driver (host order).
  u32 (*ownIpv4)();
  // The station's priority name (K2GetPriorityKtlName): 1 on success.
  u8 (*priorityName)(KtlName* name);
  // Name lookup of the local TCP/IP driver (TCPIPLookUpDns) into the lookup
  // record of the name parser.
  u16 (*lookUpDns)(void* request);
};
void K3HlpSetTransport(const K3HlpTransport* transport);
const K3HlpTransport* K3HlpGetTransport();
// Submits the block through the transport and polls every 10 ms until it is
// no longer pending; returns its return code (3 without a transport).
u8 K3HlpSubmitAndWait(DCB* dcb);
