// The HTTP tunnel's messages: the POST requests of the client and the
// responses of the server as they are built, the header fields as they are
// read, the request path (client ID and record number) and the receive scan
// that splits a byte stream into headers, transport packets and escape
// records. Nothing here touches a socket: the scan reads through a byte
// source, so the same code serves sockets and fuzzing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ktl/core/ktl_types.hpp"
#include "ktl/kyu/kyu.hpp"

// This side's version, announced as "KTL1309"; peers above 920 speak the
// multi-socket exchange.
constexpr u32 KTL_HTTP_VERSION_MAJOR = 13;
constexpr u32 KTL_HTTP_VERSION_MINOR = 9;
constexpr u32 KTL_HTTP_MULTI_SOCKET_MIN = 921;
constexpr u8 KTL_HTTP_ESCAPE = 0xD7;
constexpr u32 KTL_HTTP_MAX_HEADER = 65000;
constexpr u32 KTL_HTTP_MAX_ESCAPE_NAME = 127;
// Separator between packets in a request body.
extern const char kHttpSeparator[4];

// The text "KTL1309".
std::string HttpVersionText();

// One request of the multi-socket exchange.
struct HttpRequestSpec {
  std::string uriHost;      // tunnel server host[:port] of the request line
  u32 clientId = 0;
  std::string host;         // Host value
  bool absolute = true;     // "POST http://uri/ktp/..." or "POST /ktl/..."
  bool proxyLines = true;   // Proxy-Connection and Proxy-Authorization
  std::string auth;         // Proxy-Authorization value, empty: none
  u32 contentLength = 0;
  u32 record = 0;
  std::string escape;       // command name of an escape request, empty: data
};
// The request header (and, for an escape request, the escape record).
std::string buildHTTPrequest(const HttpRequestSpec& spec);

// The requests of the single-socket exchange: a data request (escape
// empty) in the proxy form ("POST http://uri/ktp/...", absolute) or the
// direct form ("POST /ktl/...", host is the address connected to); escape
// requests always take the proxy form, with closing connection lines for
// CLOSE. No User-Agent line.
std::string buildHTTPrequestOld(const HttpRequestSpec& spec);
// A response of the single-socket exchange: the "Server:" line on the
// tunnel's first response only; with an escape name the escape record
// follows, else contentLength bytes of packets.
std::string buildHTTPresponseOld(u32 contentLength, bool first, const std::string& escape);

// A header as it may be logged: every Proxy-Authorization value replaced
// by "<hidden>" (credentials never reach the log).
std::string HttpHideAuthorization(const std::string& header);

// A response header of the multi-socket exchange; with dummy the DUMMY
// escape record follows (content length 7).
std::string buildHTTPresponse(u32 contentLength, u32 counter, bool dummy, bool close,
                              bool login);
// The keep-alive answer on a request that has waited long.
std::string HttpContinueResponse();
// 0xD7, the name, 0.
std::string HttpEscapeRecord(const std::string& name);

// What a header says.
struct HttpHeader {
  std::string text;   // as received, without the final empty line
  std::string lower;  // lower-case copy
  bool isHttp = false;
  int status = 0;     // the number after "HTTP/x.y"; 0 when unreadable
  int versionMajor = 0, versionMinor = 0;
  bool hasLength = false;
  u32 contentLength = 0;
  u32 peerVersion = 0;  // from "server: ktl<n>"; 0 when absent
  bool hasSeqNo = false;
  u32 seqNo = 0;        // "pragma: ktlseqno=\"n\""
  bool close = false;   // Connection: close (or HTTP/1.0 and 0.9 on the client)
};
// Reads the fields of a header text (request or response).
HttpHeader HttpParseHeader(const std::string& text);
// The value of a parameter such as "realm=" in a header line: the name is
// found in lower (from the given position on) and the value taken from text
// at the same place; quoted values run to the closing quote, others to a
// comma, CR or end; at most 128 characters. false when the name is absent.
bool HttpParamValue(const std::string& text, const std::string& lower, size_t from,
                    const char* name, std::string* value);

// The client ID and record number of a request line.
struct HttpRequestPath {
  bool hasRecord = false;
  u32 record = 0;
  int idResult = 0;   // 1 read, 0 no ID (direct connection), -1 unreadable
  u32 clientId = 0;
  bool proxyForm = false;  // path under "/ktp/"
  bool directForm = false; // path under "/ktl/"
};
HttpRequestPath HttpParseRequestPath(const std::string& header);

// The receive scan. Reads return the bytes read, 0 on a closed connection,
// below 0 on an error.
using HttpReadFn = std::function<int(u8* buffer, size_t length)>;

enum class HttpItem { Closed, Header, Packet, Escape, TooLarge, BadHeader };
struct HttpScanResult {
  HttpItem kind = HttpItem::Closed;
  u32 packetLength = 0;  // Packet: wire length in the buffer
  std::string escape;    // Escape: the name
  HttpHeader header;     // Header
  u32 consumed = 0;      // bytes read for this item (content accounting)
  int readResult = 0;    // Closed: the failing read's result
};
struct HttpScanner {
  HttpReadFn read;
  bool acceptRequests = false;  // server: "P", "p", "H", "h" start a header; client: "H"
  bool outOfSync = false;
  u32 skipped = 0;  // stray bytes skipped since the last good record
  // Next item; packets go to buffer (room maxPacket); a packet whose total
  // length exceeds maxPacket is reported as TooLarge without its data.
  HttpScanResult Next(u8* buffer, u32 maxPacket);
};
