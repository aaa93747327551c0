// The HTTP tunnel's messages and proxy authentication, without sockets:
// requests and responses as bytes, header fields, request paths, the
// receive scan, the classification of a connection's first bytes, the
// choice of a proxy challenge and the values built for it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <set>

#include "ktl/drivers/ktl_http.hpp"
#include "ktl/drivers/ktl_http_auth.hpp"
#include "ktl/drivers/ktl_http_wire.hpp"
#include "ktl/drivers/tests/drv_harness.hpp"

using namespace drvtest;

namespace {

std::string Esc(const char* name) {
  return std::string("\xD7") + name + std::string(1, '\0');
}

TEST(HttpWire, RequestsAsBytes) {
  HttpRequestSpec connect;
  connect.uriHost = "srv:6502";
  connect.clientId = 0x1A2B3C4D;
  connect.host = "srv:6502";
  connect.record = 1;
  connect.escape = "CONNECT";
  connect.contentLength = 9;
  HttpRequestSpec dummy = connect;
  dummy.record = 7;
  dummy.escape = "DUMMY";
  dummy.contentLength = 7;
  dummy.auth = "Basic YTpi";
  HttpRequestSpec direct;
  direct.absolute = false;
  direct.proxyLines = false;
  direct.clientId = 0xAB;
  direct.host = "10.0.0.1:80";
  direct.record = 3;
  direct.contentLength = 30;
  const struct {
    HttpRequestSpec spec;
    std::string bytes;
  } cases[] = {
      {connect,
       "POST http://srv:6502/ktp/1A2B3C4D/1 HTTP/1.1\r\nHost: srv:6502\r\nUser-Agent: KTL1309\r\n"
       "Content-Length: 9\r\nContent-Type: application/octet-stream\r\nConnection: Keep-Alive\r\n"
       "Proxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n\r\n" + Esc("CONNECT")},
      {dummy,
       "POST http://srv:6502/ktp/1A2B3C4D/7 HTTP/1.1\r\nHost: srv:6502\r\nContent-Length: 7\r\n"
       "Content-Type: application/octet-stream\r\nConnection: Keep-Alive\r\n"
       "Proxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic YTpi\r\nPragma: no-cache\r\n\r\n" +
           Esc("DUMMY")},
      {direct,
       "POST /ktl/000000AB/3 HTTP/1.1\r\nHost: 10.0.0.1:80\r\nContent-Length: 30\r\n"
       "Content-Type: application/octet-stream\r\nConnection: Keep-Alive\r\nPragma: no-cache\r\n\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildHTTPrequest(c.spec), c.bytes);
  // The DUMMY body is exactly its Content-Length, the last byte 0.
  std::string d = buildHTTPrequest(dummy);
  EXPECT_EQ(d.size() - d.find("\r\n\r\n") - 4, 7u);
  EXPECT_EQ(d.back(), '\0');
}

// The single-socket exchange: no User-Agent line; escape requests always in
// the proxy form, closing connection lines only for CLOSE; the first
// response alone names the version.
TEST(HttpWire, SingleSocketMessagesAsBytes) {
  HttpRequestSpec data;
  data.uriHost = "srv:6502";
  data.clientId = 0xAABBCCDD;
  data.host = "srv:6502";
  data.record = 1;
  data.contentLength = 30;
  data.auth = "Basic YTpi";
  HttpRequestSpec direct = data;
  direct.absolute = false;
  direct.host = "10.0.0.1:6502";
  direct.record = 4;
  HttpRequestSpec close = direct;
  close.escape = "CLOSE";
  close.contentLength = 7;
  close.record = 5;
  HttpRequestSpec tunnel = close;
  tunnel.escape = "TUNNEL";
  tunnel.contentLength = 8;
  const std::string tail = "Content-Type: application/octet-stream\r\n";
  const struct {
    HttpRequestSpec spec;
    std::string bytes;
  } requests[] = {
      {data,
       "POST http://srv:6502/ktp/AABBCCDD/1 HTTP/1.1\r\nHost: srv:6502\r\nContent-Length: 30\r\n" +
           tail +
           "Connection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n"
           "Proxy-Authorization: Basic YTpi\r\nPragma: no-cache\r\n\r\n"},
      {direct,
       "POST /ktl/AABBCCDD/4 HTTP/1.1\r\nHost: 10.0.0.1:6502\r\nContent-Length: 30\r\n" + tail +
           "Connection: Keep-Alive\r\nPragma: no-cache\r\n\r\n"},
      {close,
       "POST http://srv:6502/ktp/AABBCCDD/5 HTTP/1.1\r\nHost: 10.0.0.1:6502\r\nContent-Length: 7\r\n" +
           tail +
           "Connection: Close\r\nProxy-Connection: Close\r\nProxy-Authorization: Basic YTpi\r\n"
           "Pragma: no-cache\r\n\r\n" + Esc("CLOSE")},
      {tunnel,
       "POST http://srv:6502/ktp/AABBCCDD/5 HTTP/1.1\r\nHost: 10.0.0.1:6502\r\nContent-Length: 8\r\n" +
           tail +
           "Connection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n"
           "Proxy-Authorization: Basic YTpi\r\nPragma: no-cache\r\n\r\n" + Esc("TUNNEL")},
  };
  for (const auto& c : requests) EXPECT_EQ(buildHTTPrequestOld(c.spec), c.bytes);
  const std::string lines = tail +
                            "Connection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\n"
                            "Pragma: no-cache\r\n\r\n";
  EXPECT_EQ(buildHTTPresponseOld(0, true, "TEST"),
            "HTTP/1.1 200 OK\r\nServer: KTL1309\r\nContent-Length: 6\r\n" + lines + Esc("TEST"));
  EXPECT_EQ(buildHTTPresponseOld(56, false, ""),
            "HTTP/1.1 200 OK\r\nContent-Length: 56\r\n" + lines);
}

TEST(HttpWire, ResponsesAsBytes) {
  const std::string common = "Content-Type: application/octet-stream\r\n";
  EXPECT_EQ(buildHTTPresponse(0, 0, true, false, false),
            "HTTP/1.1 200 OK\r\nServer: KTL1309\r\nContent-Length: 7\r\n" + common +
                "Connection: Keep-Alive\r\nProxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n\r\n" +
                Esc("DUMMY"));
  EXPECT_EQ(buildHTTPresponse(52, 4, false, true, false),
            "HTTP/1.1 200 OK\r\nContent-Length: 52\r\n" + common +
                "Connection: Close\r\nProxy-Connection: Close\r\nPragma: no-cache\r\n"
                "Pragma: ktlseqno=\"4\"\r\n\r\n");
  // LOGIN and CONNECT answers name the server whatever the counter.
  EXPECT_NE(buildHTTPresponse(0, 9, true, false, true).find("Server: KTL1309"), std::string::npos);
  EXPECT_EQ(HttpContinueResponse(),
            "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n"
            "Proxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n\r\n");
}

TEST(HttpWire, LoggedHeadersHideCredentials) {
  HttpRequestSpec r;
  r.uriHost = r.host = "srv";
  r.record = 4;
  r.auth = HttpBasicValue("guest", "pw-secret");
  r.escape = "LOGIN";
  std::string logged = HttpHideAuthorization(buildHTTPrequest(r));
  EXPECT_NE(logged.find("\r\nProxy-Authorization: <hidden>\r\nPragma: no-cache\r\n"),
            std::string::npos);
  EXPECT_EQ(logged.find(r.auth.substr(6)), std::string::npos);
  EXPECT_EQ(HttpHideAuthorization("A\r\nproxy-authorization:Digest x=\"1\"\r\nB: c"),
            "A\r\nproxy-authorization:<hidden>\r\nB: c");
}

TEST(HttpWire, HeaderFields) {
  const struct {
    const char* text;
    int status;
    bool close;
    u32 version;
    bool hasLength;
    u32 length;
    u32 seq;
  } cases[] = {
      {"HTTP/1.1   407 Proxy Authentication Required\r\nContent-Length: 12", 407, false, 0, true,
       12, 0},
      {"HTTP/1.0 200 OK", 200, false, 0, false, 0, 0},
      {"HTTP/1.1 200 OK\r\nServer: squid/5.7\r\nServer: KTL1309\r\ncontent-length:5", 200, false,
       1309, true, 5, 0},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nPragma: ktlseqno=\"17\"", 200, true, 0, false, 0,
       17},
      {"HTTP/1.1 200 OK\r\nProxy-Connection: close", 200, false, 0, false, 0, 0},
      {"HTTP/x 200", 0, false, 0, false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    HttpHeader h = HttpParseHeader(c.text);
    EXPECT_TRUE(h.isHttp);
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.close, c.close);
    EXPECT_EQ(h.peerVersion, c.version);
    EXPECT_EQ(h.hasLength, c.hasLength);
    EXPECT_EQ(h.contentLength, c.length);
    EXPECT_EQ(h.seqNo, c.seq);
  }
  EXPECT_FALSE(HttpParseHeader("POST /x\r\nHost: y").isHttp);
  EXPECT_EQ(HttpParseHeader("HTTP/1.0 200 OK").versionMinor, 0);
}

TEST(HttpWire, ParameterValues) {
  std::string text = "Proxy-Authenticate: Digest realm=\"" + std::string(200, 'R') +
                     "\", nonce=AbC,qop=\"auth\"";
  std::string lower = text;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string v;
  ASSERT_TRUE(HttpParamValue(text, lower, 0, "realm=", &v));
  EXPECT_EQ(v, std::string(128, 'R'));
  ASSERT_TRUE(HttpParamValue(text, lower, 0, "nonce=", &v));
  EXPECT_EQ(v, "AbC");
  EXPECT_FALSE(HttpParamValue(text, lower, 0, "opaque=", &v));
}

TEST(HttpWire, RequestPaths) {
  const struct {
    const char* line;
    bool hasRecord;
    u32 record;
    int idResult;
    u32 id;
  } cases[] = {
      {"POST http://h:1/ktp/1A2B3C4D/5 HTTP/1.1", true, 5, 1, 0x1A2B3C4D},
      {"POST /ktp/00000000/1 HTTP/1.1", true, 1, 1, 0},
      {"POST /ktl/abcd/77 HTTP/1.1", true, 77, 1, 0xABCD},
      {"POST /index.html HTTP/1.1", false, 0, 0, 0},
      {"POST /ktp/zz/1 HTTP/1.1", true, 1, -1, 0},
      {"POST /ktp/12/x1 HTTP/1.1", false, 0, 1, 0x12},
      {"POST /ktp HTTP/1.1", false, 0, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    HttpRequestPath p = HttpParseRequestPath(std::string(c.line) + "\r\nHost: h");
    EXPECT_EQ(p.hasRecord, c.hasRecord);
    if (c.hasRecord) {
      EXPECT_EQ(p.record, c.record);
    }
    EXPECT_EQ(p.idResult, c.idResult);
    if (c.idResult == 1) {
      EXPECT_EQ(p.clientId, c.id);
    }
  }
}

// Items of a byte stream through the receive scan.
std::vector<HttpScanResult> ScanAll(const std::string& bytes, bool requests, u32 maxPacket,
                                    u32* skipped) {
  size_t at = 0;
  HttpScanner scan;
  scan.acceptRequests = requests;
  scan.read = [&](u8* out, size_t n) -> int {
    if (at >= bytes.size()) return 0;
    size_t k = std::min(n, bytes.size() - at);
    std::memcpy(out, bytes.data() + at, k);
    at += k;
    return static_cast<int>(k);
  };
  std::vector<u8> buffer(maxPacket + 65636);
  std::vector<HttpScanResult> items;
  while (true) {
    HttpScanResult r = scan.Next(buffer.data(), maxPacket);
    if (r.kind == HttpItem::Closed) break;
    items.push_back(r);
  }
  *skipped = scan.skipped;
  return items;
}

TEST(HttpWire, ReceiveScan) {
  const u8 zero[6] = {0}, src[6] = {1, 2, 3, 4, 5, 6};
  std::vector<u8> p = ToWire(DataPacket(zero, src, "abc"));
  std::string packet(p.begin(), p.end());
  std::vector<u8> big = ToWire(DataPacket(zero, src, std::string(300, 'x')));
  std::string bigHeader(big.begin(), big.begin() + 26);
  std::string longName(200, 'N');
  u32 skipped = 0;

  // Line ends between records are not stray bytes; two packets joined by
  // the separator are read as two.
  auto items = ScanAll("\r\n\r" + packet + "\r\n\r\n" + packet, false, 4096, &skipped);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].kind, HttpItem::Packet);
  EXPECT_EQ(items[1].packetLength, p.size());
  EXPECT_EQ(skipped, 0u);

  // Stray bytes are skipped; an oversized packet is refused without its data
  // and the scan goes on; an escape name is cut at 127 bytes.
  items = ScanAll("xyz" + bigHeader + packet + "\xD7" + longName + std::string(1, '\0'), false,
                  200, &skipped);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].kind, HttpItem::TooLarge);
  EXPECT_EQ(items[1].kind, HttpItem::Packet);
  EXPECT_EQ(items[2].escape, std::string(127, 'N'));
  EXPECT_EQ(skipped, 3u);

  // A header without its end within 65,000 bytes is abandoned.
  items = ScanAll("H" + std::string(70000, 'a') + packet, false, 4096, &skipped);
  ASSERT_GE(items.size(), 2u);
  EXPECT_EQ(items[0].kind, HttpItem::BadHeader);
  EXPECT_EQ(items.back().kind, HttpItem::Packet);

  // Only the server takes "POST" as the start of a header.
  items = ScanAll("POST /ktp/1/1 HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true, 4096, &skipped);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, HttpItem::Header);
  items = ScanAll("POST /ktp/1/1 HTTP/1.1\r\n\r\n", false, 4096, &skipped);
  EXPECT_TRUE(items.empty() || items[0].kind != HttpItem::Header ||
              items[0].header.text.rfind("HTTP", 0) == 0);
}

TEST(HttpWire, ClassificationOfFirstBytes) {
  const struct {
    std::string bytes;
    int result;
    u32 id;
    int record;
  } cases[] = {
      {std::string("\xD6\x81", 2), 0, 0, -1},
      {"POST /ktp/1A2B/1 HTTP/1.1\r\nUser-Agent: KTL1309\r\n", 2, 0x1A2B, 1},
      {"POST /ktp/1A2B/3 HTTP/1.1\r\nUser-Agent: KTL920\r\n", 1, 0x1A2B, 3},
      {"POST /ktp/1A2B/1 HTTP/1.1\r\nContent-Length: 9\r\n", 1, 0x1A2B, 1},
      {"POST http://srv:1/ktp/00000000/1 HTTP/1.1\r\nUser-Agent: KTL1309\r\n", 2, 0, 1},
      {"POST /ktl/000000FF/1 HTTP/1.1\r\nUser-Agent: KTL1309\r\n", 2, 0xFF, 1},
      {"POST /ktp/1A2B/1 HTTP/1.1\r\nUser-Agent: Mozilla/5.0\r\n", -1, 0, -1},
      {"POST http://srv:1/other/1 HTTP/1.1\r\nUser-Agent: KTL1309\r\n", -1, 0, -1},
      {"POST /index.html HTTP/1.1\r\nContent-Length: 9\r\n", -1, 0, -1},
      {"PUT /ktp/1/1 HTTP/1.1\r\nContent-Length: 9\r\n", -1, 0, -1},
      {"GET / HTTP/1.1\r\nContent-Length: 9\r\n", 4, 0, -1},
      {"POST /ktp/1A2B/1 HT", 3, 0, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    HttpAnalysis a = HttpAnalyzeBytes(reinterpret_cast<const u8*>(c.bytes.data()), c.bytes.size(),
                                      false);
    EXPECT_EQ(a.result, c.result);
    if (c.result == 1 || c.result == 2) {
      EXPECT_EQ(a.clientId, c.id);
      EXPECT_EQ(a.record, c.record);
    }
  }
}

TEST(HttpAuth, ChoiceAmongChallengeLines) {
  const std::string digestAuthInt =
      "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\", "
      "algorithm=MD5-sess\r\n";
  const std::string digestMd5 =
      "Proxy-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\", algorithm=MD5\r\n";
  const std::string digestSess =
      "Proxy-Authenticate: Digest realm=\"dr\", nonce=\"dn\", opaque=\"op\", qop=\"auth,auth-int\", "
      "algorithm=\"MD5-sess\"\r\n";
  const std::string basic = "Proxy-Authenticate: Basic realm=\"br\"\r\n";
  const std::string ntlm = "Proxy-Authenticate: NTLM\r\n";
  const struct {
    std::string lines;
    u8 method;
    const char* realm;
  } cases[] = {
      {ntlm + basic, KTL_HTTP_AUTH_BASIC, "br"},
      {digestAuthInt + basic, KTL_HTTP_AUTH_BASIC, "br"},
      {digestMd5, KTL_HTTP_AUTH_NONE, ""},
      {digestMd5 + ntlm, KTL_HTTP_AUTH_NTLM, ""},
      {digestSess + basic, KTL_HTTP_AUTH_DIGEST, "dr"},
      {ntlm, KTL_HTTP_AUTH_NTLM, ""},
      {"Proxy-Authenticate: Negotiate\r\n", KTL_HTTP_AUTH_NONE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    HttpHeader h = HttpParseHeader("HTTP/1.1 407 x\r\n" + c.lines);
    HttpChallenge ch = HttpChooseChallenge(h.text, h.lower);
    EXPECT_EQ(ch.method, c.method);
    EXPECT_EQ(ch.realm, c.realm);
    if (c.method == KTL_HTTP_AUTH_DIGEST) {
      EXPECT_EQ(ch.nonce, "dn");
      EXPECT_EQ(ch.opaque, "op");
    }
  }
}

std::string Md5Hex(const std::string& s) {
  u8 d[16];
  unsigned n = 0;
  EVP_Digest(s.data(), s.size(), d, &n, EVP_md5(), nullptr);
  char out[33];
  for (int i = 0; i < 16; ++i) std::snprintf(out + 2 * i, 3, "%02x", d[i]);
  return out;
}

std::string Param(const std::string& value, const std::string& name) {
  size_t at = value.find(name + "=\"");
  if (at == std::string::npos) return "";
  at += name.size() + 2;
  return value.substr(at, value.find('"', at) - at);
}

TEST(HttpAuth, BasicAndDigestValues) {
  EXPECT_EQ(HttpBasicValue("a", "b"), "Basic YTpi");
  EXPECT_EQ(HttpBasicValue(std::string(256, 'u'), "p"), "");

  HttpDigestState s;
  HttpDigestNewNonce(&s, "zelvo", "n0nce", "0pq");
  s.nonceCount = 3;
  std::string v = HttpDigestValue("guest", "pw", s, 0x1A2B3C4D, 9);
  ASSERT_EQ(v.rfind("Digest username=\"guest\",realm=\"zelvo\",nonce=\"n0nce\",uri=\"/ktp/1A2B3C4D/9\","
                    "qop=\"auth\",nc=\"00000003\",algorithm=MD5-sess,cnonce=\"",
                    0),
            0u)
      << v;
  EXPECT_EQ(v.substr(v.size() - 13), "opaque=\"0pq\",");
  // The response, computed here from the published definition.
  std::string cn = Param(v, "cnonce");
  std::string ha1 = Md5Hex(Md5Hex("guest:zelvo:pw") + ":n0nce:" + cn);
  std::string ha2 = Md5Hex("POST:/ktp/1A2B3C4D/9");
  EXPECT_EQ(Param(v, "response"), Md5Hex(ha1 + ":n0nce:00000003:" + cn + ":auth:" + ha2));
  s.opaque.clear();
  EXPECT_EQ(HttpDigestValue("guest", "pw", s, 1, 1).back(), '"');

  // Each server nonce gets a client nonce of its own, never a fixed one.
  std::set<std::string> cnonces;
  for (int i = 0; i < 50; ++i) {
    HttpDigestNewNonce(&s, "zelvo", "n" + std::to_string(i), "");
    EXPECT_EQ(s.nonceCount, 1u);
    cnonces.insert(s.cnonce);
  }
  EXPECT_EQ(cnonces.size(), 50u);
}

TEST(HttpAuth, NtlmNegotiateMessage) {
  std::string v = HttpNtlmNegotiate("wkstat.example.com");
  ASSERT_EQ(v.rfind("NTLM ", 0), 0u);
  std::vector<u8> m = HttpBase64Decode(v.substr(5));
  ASSERT_EQ(m.size(), 32u + 6 + 9);
  auto u16at = [&](size_t i) { return m[i] | m[i + 1] << 8; };
  auto u32at = [&](size_t i) { return u16at(i) | u16at(i + 2) << 16; };
  EXPECT_EQ(std::memcmp(m.data(), "NTLMSSP\0", 8), 0);
  EXPECT_EQ(u32at(8), 1);
  EXPECT_EQ(u32at(12), 0xB207);
  EXPECT_EQ(u16at(16), 9);
  EXPECT_EQ(u32at(20), 38);
  EXPECT_EQ(u16at(24), 6);
  EXPECT_EQ(u32at(28), 32);
  EXPECT_EQ(std::string(m.begin() + 32, m.end()), "WKSTATWORKGROUP");
}

std::vector<u8> Challenge(u32 nameOffset, const std::string& name, size_t size = 48) {
  std::vector<u8> m(size, 0);
  std::memcpy(m.data(), "NTLMSSP\0", 8);
  m[8] = 2;
  for (int i = 0; i < 4; ++i) m[16 + i] = static_cast<u8>(nameOffset >> (8 * i));
  for (int i = 0; i < 8; ++i) m[24 + i] = static_cast<u8>(0xA0 + i);
  m.insert(m.end(), name.begin(), name.end());
  return m;
}

TEST(HttpAuth, NtlmChallengeIsReadInsideTheToken) {
  HttpNtlmChallenge c;
  ASSERT_TRUE(HttpNtlmParseChallenge(Challenge(48, std::string("D\0O\0M\0", 6)), &c));
  EXPECT_EQ(c.challenge[0], 0xA0);
  EXPECT_EQ(c.challenge[7], 0xA7);
  EXPECT_EQ(c.targetName, "DOM");
  EXPECT_EQ(c.rawName.size(), 8u);
  // Offsets beyond the token, and tokens too short for a challenge, are
  // refused or read as empty (an unchecked read runs off the decoded token).
  for (u32 offset : {0x7FFFFFF0u, 49u, 0xFFFFFFFFu}) {
    HttpNtlmChallenge h;
    EXPECT_TRUE(HttpNtlmParseChallenge(Challenge(offset, ""), &h));
    EXPECT_EQ(h.targetName, "");
  }
  std::vector<u8> shortToken = Challenge(48, "");
  shortToken.resize(30);
  EXPECT_FALSE(HttpNtlmParseChallenge(shortToken, &c));
}

TEST(HttpAuth, CredentialsAreKeptMasked) {
  HttpCredStore("guest", "pw");
  std::vector<u8> masked = HttpCredMaskedUser();
  ASSERT_EQ(masked.size(), 5u);
  EXPECT_NE(std::string(masked.begin(), masked.end()), "guest");
  HttpSecret user, password;
  ASSERT_TRUE(HttpCredGet(&user, &password));
  EXPECT_EQ(user.str(), "guest");
  EXPECT_EQ(password.str(), "pw");
  HttpCredStore(nullptr, "pw");
  EXPECT_FALSE(HttpCredGet(&user, &password));
  EXPECT_TRUE(HttpCredMaskedUser().empty());
}

TEST(HttpAuth, ClientIdsAreNonZeroAndDoNotRepeat) {
  std::set<u32> ids;
  for (int i = 0; i < 1000; ++i) {
    u32 id = HttpNewClientId();
    EXPECT_NE(id, 0u);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u);
}

}  // namespace
