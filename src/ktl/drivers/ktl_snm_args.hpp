// Settings of nets created at run time through sub-net manipulation: the
// layouts of the protocol arguments that a connection gives the TCP/IP driver
// (9) and the TCP line driver (11 and 13) in its request, and the settings
// the drivers keep per net from them.
//
// A driver drops its part of a net whenever the net closes; the settings
// taken from the arguments are kept per net until the net is freed, and every
// new driver part of the net starts from them (KtlDrvPartOf).
#pragma once

#include "ktl/core/ktl_types.hpp"
#include "ktl/kyu/kyu.hpp"

struct KtlDrvPart;

// Offsets in the protocol arguments; multi-byte values are little-endian.
// TCP line (11, 13).
constexpr u32 KTL_SNMARG_TCP_LOCAL = 0;             // 32 bytes: local address; the dial text
constexpr u32 KTL_SNMARG_TCP_REMOTE = 32;           // 32 bytes: host to call, optionally ":port"
constexpr u32 KTL_SNMARG_TCP_RECV_PORT = 64;        // u16
constexpr u32 KTL_SNMARG_TCP_SEND_PORT = 66;        // u16
constexpr u32 KTL_SNMARG_TCP_CONNECT_TIMEOUT = 68;  // u8, seconds
constexpr u32 KTL_SNMARG_TCP_PACKET_SIZE = 72;      // u16, largest packet; 0: default
constexpr u32 KTL_SNMARG_TCP_MAX_IN = 74;           // u8, simultaneous incoming connections
constexpr u32 KTL_SNMARG_TCP_USE_HTTP = 75;         // u8
// u8: 1: the portal's relay tunnels arrive on it: the listening line takes
// only connections this process opened to it (their local ends told through
// base/util/own_loopback_ends.hpp), and their callers are counted apart.
constexpr u32 KTL_SNMARG_TCP_RELAY_TUNNELS = 76;
constexpr u32 KTL_SNMARG_TCP_HTTP_USER = 80;  // u64: what the HTTP callback gets back as user data
constexpr u32 KTL_SNMARG_TCP_HTTP_URL = 88;   // u64: address of the HTTP URL text (in process)
constexpr u32 KTL_SNMARG_TCP_HTTP_CALLBACK = 96;  // u32: HTTP callback handle (KtlHttpRegisterCallback)
constexpr u32 KTL_SNMARG_TCP_HEARTBEAT = 104;       // u16, seconds
// TCP/IP (9).
constexpr u32 KTL_SNMARG_TCPIP_LOCAL = 0;         // 32 bytes: local address
constexpr u32 KTL_SNMARG_TCPIP_RECV_PORT = 32;    // u16
constexpr u32 KTL_SNMARG_TCPIP_SEND_PORT = 34;    // u16
constexpr u32 KTL_SNMARG_TCPIP_PACKET_SIZE = 36;  // u16, datagram size
constexpr u32 KTL_SNMARG_TCPIP_OPTIONS = 44;      // u32, bit 0: use TCP
constexpr u32 KTL_SNMARG_TCPIP_LIST_COUNT = 48;   // u16, broadcast texts
constexpr u32 KTL_SNMARG_TCPIP_BROADCAST = 64;    // u8
constexpr u32 KTL_SNMARG_TCPIP_MULTICAST = 65;    // u8
constexpr u32 KTL_SNMARG_TCPIP_LIST = 80;  // u64: address of count x 257-byte texts (in process)
// Serial line (3); texts are zero-terminated within their fields.
constexpr u32 KTL_SNMARG_UART_PHONE = 0;            // 65 bytes: phone number (the dial text)
constexpr u32 KTL_SNMARG_UART_PORT = 65;            // 12 bytes: device name under "/dev/"
constexpr u32 KTL_SNMARG_UART_DIAL = 77;            // 11 bytes: dial command
constexpr u32 KTL_SNMARG_UART_HANGUP = 88;          // 11 bytes: hang-up command, first 10 characters
constexpr u32 KTL_SNMARG_UART_SETUP1 = 99;          // 41 bytes
constexpr u32 KTL_SNMARG_UART_SETUP2 = 140;         // 41 bytes
constexpr u32 KTL_SNMARG_UART_SEND = 181;           // 41 bytes: sent before dialling
constexpr u32 KTL_SNMARG_UART_ANSWER = 222;         // 41 bytes: sets the modem to answer
constexpr u32 KTL_SNMARG_UART_NULL_MODEM = 263;     // u8
constexpr u32 KTL_SNMARG_UART_RTSCTS = 264;         // u8 (the driver always uses RTS/CTS)
constexpr u32 KTL_SNMARG_UART_CARRIER_IGNORE = 265; // u8
constexpr u32 KTL_SNMARG_UART_PULSE = 266;          // u8: 1 pulse dialling, else tone
constexpr u32 KTL_SNMARG_UART_DATA_RATE = 268;      // u32
constexpr u32 KTL_SNMARG_UART_MODEM_STRING = 272;   // u32: handle (KtlDrvRegisterModemString)
constexpr u32 KTL_SNMARG_UART_TIMING = 276;         // two u16, 100 each (not read)
constexpr u32 KTL_SNMARG_UART_HANGUP_REST = 280;    // 31 bytes: hang-up command from its 11th character
constexpr u32 KTL_SNMARG_UART_LEN = 311;
// Shortest arguments that hold every TCP and TCP/IP field above.
constexpr u32 KTL_SNMARG_MIN_LEN = 112;

// Modem-string callbacks of serial nets are given to the driver as handles
// (never as code addresses): 1.., 0 = none.
u32 KtlDrvRegisterModemString(void (*fn)(K0Cb* net, u8 written, const char* text));
void KtlDrvUnregisterModemString(u32 handle);

// The drivers' side of sub-net manipulation (registered by
// KtlRegisterStandardDrivers).
void KtlDrvSnmSettings(K0Cb* net, const u8* args, u32 length);
void KtlDrvSnmDialText(K0Cb* net, const u8* text, u32 room);
void KtlDrvSnmCopy(K0Cb* to, K0Cb* from);
void KtlDrvSnmRelease(K0Cb* net);
// Whether a TCP net's settings allow several calls at once (not limited to
// one connection); a net without settings allows none.
u8 KtlDrvSnmSeveralCalls(K0Cb* net);
// Gives a new driver part the settings kept for its net (called by
// KtlDrvPartOf when it creates the part).
void KtlDrvSnmFill(KtlDrvPart* part);
