// The HTTP tunnel inside the TCP line driver: with the use-HTTP flag a
// calling net runs the tunnel client (up to six TCP connections to the
// tunnel server or an HTTP proxy, each carrying one POST request at a time)
// and a listening net runs the tunnel server (one record per tunnel, six
// receive threads per record, packets queued until a request waits).
#pragma once

#include <functional>
#include <string>

#include "ktl/core/ktl_types.hpp"
#include "ktl/kyu/kyu.hpp"

// What the HTTP callback receives for HTTP failures, proxy challenges and
// the authentication time-out. The callback owns the record and frees it
// with KtlHttpFreeCallbackRecord; it runs on a transport thread and must
// only hand the record on to the application's thread.
struct KtlHttpCallbackRecord {
  void* user = nullptr;  // the net's callback user data (challenges only)
  K0Cb* net = nullptr;
  i32 status = 0;        // 1 failure, 2 Basic, 3 Digest, 4 NTLM challenge, 5 time-out
  std::string text;      // response header, or "HTTP authentication timeout"
  std::string realm;
  std::string method;    // "basic", "digest", "ntlm"
};
constexpr i32 KTL_HTTPCB_FAILURE = 1;
constexpr i32 KTL_HTTPCB_BASIC = 2;
constexpr i32 KTL_HTTPCB_DIGEST = 3;
constexpr i32 KTL_HTTPCB_NTLM = 4;
constexpr i32 KTL_HTTPCB_TIMEOUT = 5;

using KtlHttpCallbackFn = void (*)(KtlHttpCallbackRecord* record);
// Callbacks are given to the driver as handles (never as code addresses).
u32 KtlHttpRegisterCallback(KtlHttpCallbackFn fn);
void KtlHttpUnregisterCallback(u32 handle);
void KtlHttpFreeCallbackRecord(KtlHttpCallbackRecord* record);

// The application's answer to a challenge: both texts store the proxy
// credentials (process-wide) and ready slot 0's login; either text missing
// frees the stored ones and cancels. 0 on success, 1 on failure.
u16 TCPHttpLogin(K0Cb* net, const char* user, const char* password);

// Driver hooks (ktl_tcp.cpp): start the tunnel's threads, end the tunnel
// at hang-up, free its state at close.
void KtlHttpStart(K0Cb* net, u8 calling);
void KTLHTTPHangUp(K0Cb* net);
void KtlHttpFree(K0Cb* net);

// Classification of a new connection on a port with HTTP listeners (see
// ktl_listen.hpp): 0 plain KTL, 1 single-socket client, 2 multi-socket
// client, -1 handed to a known tunnel or closed.
int HTTPanalyze(int fd, u32 callerAddr);
// The same; while it waits for the first bytes, `givenUp` is asked every
// 100 ms, and a connection given up is classified plain at once.
int HTTPanalyze(int fd, u32 callerAddr, const std::function<bool()>& givenUp);
// The same on bytes already peeked (for inspection): the decision and, for
// a request, its client ID and record number; 3 when more bytes are needed.
struct HttpAnalysis {
  int result = 3;
  u32 clientId = 0;
  int record = -1;
  bool knownForm = false;  // a path the server recognises was read
};
HttpAnalysis HttpAnalyzeBytes(const u8* data, size_t length, bool final);

// Test and benchmark view of a tunnel.
struct KtlHttpInfo {
  u32 clientId = 0;
  u32 peerVersion = 0;
  int slotState[6] = {0};
  int authState[6] = {0};
  int activeRecords = 0;  // server: records with a tunnel
  u32 records = 0;        // server: records in all
  u32 stacked = 0;        // server: stacked connections of all records
  bool single = false;    // the (first) tunnel speaks the single-socket exchange
  int handshake = 255;    // server, single-socket: 0 alternating via proxy, 1 both ways at once
  int testStatus = 0;     // client, single-socket: 2 TEST seen, 3 none (alternating)
  bool tunnelFlag = false;  // client, single-socket: sends without waiting its turn
};
KtlHttpInfo KtlHttpGetInfo(K0Cb* net);
// Largest number of connections stacked on one server record; on a record
// whose tunnel is a caller before its login (so a caller holds at most six
// connections and these).
constexpr u32 KTL_HTTP_MAX_STACK = 32;
constexpr u32 KTL_HTTP_STACK_BEFORE_LOGIN = 2;
// Server records of a line that counts its callers, beyond one per caller
// it admits: for the guests that logged in over a tunnel and those still
// closing.
constexpr u32 KTL_HTTP_GUEST_RECORDS = 16;

// The guest session of a station on a tunnel opened, logged in or closed
// (the TCP line's guarding of guests, for a net that tunnels).
struct K3HlpArtConn;
enum class KtlGuestEvent;
void KtlHttpGuestEvent(K0Cb* net, K3HlpArtConn* conn, KtlGuestEvent event);
