#include "ktl/drivers/ktl_http_wire.hpp"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ktl/core/ktl_packet.hpp"
#include "ktl/drivers/ktl_sock.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

const char kHttpSeparator[4] = {'\r', '\n', '\r', '\n'};

namespace {

void Line(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void Line(std::string& out, const char* format, ...) {
  char buffer[2300];
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n < 0) return;
  if (static_cast<size_t>(n) >= sizeof buffer) n = sizeof buffer - 1;
  out.append(buffer, static_cast<size_t>(n));
  out.append("\r\n");
}

std::string Lower(const std::string& s) {
  std::string l(s);
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l;
}

// Decimal number at p (blanks skipped first); false when there is none.
bool Number(const std::string& s, size_t p, u32* value) {
  while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) ++p;
  if (p >= s.size() || !std::isdigit(static_cast<unsigned char>(s[p]))) return false;
  unsigned long long v = 0;
  while (p < s.size() && std::isdigit(static_cast<unsigned char>(s[p]))) {
    v = v * 10 + static_cast<unsigned>(s[p] - '0');
    if (v > 0xFFFFFFFFull) v = 0xFFFFFFFFull;
    ++p;
  }
  *value = static_cast<u32>(v);
  return true;
}

}  // namespace

std::string HttpVersionText() {
  char b[16];
  std::snprintf(b, sizeof b, "KTL%u%2.2u", KTL_HTTP_VERSION_MAJOR, KTL_HTTP_VERSION_MINOR);
  return b;
}

std::string HttpEscapeRecord(const std::string& name) {
  std::string r(1, static_cast<char>(KTL_HTTP_ESCAPE));
  r += name;
  r.push_back('\0');
  return r;
}

std::string buildHTTPrequest(const HttpRequestSpec& s) {
  std::string out;
  if (s.absolute)
    Line(out, "POST http://%s/ktp/%8.8X/%u HTTP/1.1", s.uriHost.c_str(), s.clientId, s.record);
  else
    Line(out, "POST /ktl/%8.8X/%u HTTP/1.1", s.clientId, s.record);
  Line(out, "Host: %s", s.host.c_str());
  if (s.record == 1 || s.escape == "LOGIN" || s.escape == "CONNECT")
    Line(out, "User-Agent: %s", HttpVersionText().c_str());
  Line(out, "Content-Length: %i", static_cast<int>(s.contentLength));
  Line(out, "Content-Type: application/octet-stream");
  Line(out, "Connection: Keep-Alive");
  if (s.proxyLines) {
    Line(out, "Proxy-Connection: Keep-Alive");
    if (!s.auth.empty()) Line(out, "Proxy-Authorization: %s", s.auth.c_str());
  }
  Line(out, "Pragma: no-cache");
  out.append("\r\n");
  if (!s.escape.empty()) out += HttpEscapeRecord(s.escape);
  return out;
}

std::string buildHTTPrequestOld(const HttpRequestSpec& s) {
  std::string out;
  const bool proxyForm = s.absolute || !s.escape.empty();
  if (proxyForm)
    Line(out, "POST http://%s/ktp/%8.8X/%u HTTP/1.1", s.uriHost.c_str(), s.clientId, s.record);
  else
    Line(out, "POST /ktl/%8.8X/%u HTTP/1.1", s.clientId, s.record);
  Line(out, "Host: %s", s.host.c_str());
  Line(out, "Content-Length: %i", static_cast<int>(s.contentLength));
  Line(out, "Content-Type: application/octet-stream");
  if (proxyForm) {
    const char* connection = s.escape == "CLOSE" ? "Close" : "Keep-Alive";
    Line(out, "Connection: %s", connection);
    Line(out, "Proxy-Connection: %s", connection);
    if (!s.auth.empty()) Line(out, "Proxy-Authorization: %s", s.auth.c_str());
  } else {
    Line(out, "Connection: Keep-Alive");
  }
  Line(out, "Pragma: no-cache");
  out.append("\r\n");
  if (!s.escape.empty()) out += HttpEscapeRecord(s.escape);
  return out;
}

std::string buildHTTPresponseOld(u32 contentLength, bool first, const std::string& escape) {
  std::string out;
  Line(out, "HTTP/1.1 200 OK");
  if (first) Line(out, "Server: %s", HttpVersionText().c_str());
  Line(out, "Content-Length: %i",
       static_cast<int>(escape.empty() ? contentLength : escape.size() + 2));
  Line(out, "Content-Type: application/octet-stream");
  Line(out, "Connection: Keep-Alive");
  Line(out, "Proxy-Connection: Keep-Alive");
  Line(out, "Pragma: no-cache");
  out.append("\r\n");
  if (!escape.empty()) out += HttpEscapeRecord(escape);
  return out;
}

std::string buildHTTPresponse(u32 contentLength, u32 counter, bool dummy, bool close,
                              bool login) {
  std::string out;
  Line(out, "HTTP/1.1 200 OK");
  if (counter == 0 || login) Line(out, "Server: %s", HttpVersionText().c_str());
  Line(out, "Content-Length: %i", static_cast<int>(dummy ? 7 : contentLength));
  Line(out, "Content-Type: application/octet-stream");
  if (close) {
    Line(out, "Connection: Close");
    Line(out, "Proxy-Connection: Close");
  } else {
    Line(out, "Connection: Keep-Alive");
    Line(out, "Proxy-Connection: Keep-Alive");
  }
  Line(out, "Pragma: no-cache");
  if (dummy) {
    out.append("\r\n");
    out += HttpEscapeRecord("DUMMY");
  } else {
    Line(out, "Pragma: ktlseqno=\"%u\"", counter);
    out.append("\r\n");
  }
  return out;
}

std::string HttpHideAuthorization(const std::string& header) {
  std::string out = header;
  const std::string key = "proxy-authorization:";
  size_t from = 0;
  while (true) {
    std::string lower = out;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    size_t at = lower.find(key, from);
    if (at == std::string::npos) return out;
    size_t v = at + key.size();
    while (v < out.size() && out[v] == ' ') ++v;
    size_t e = out.find('\r', v);
    if (e == std::string::npos) e = out.find('\n', v);
    if (e == std::string::npos) e = out.size();
    out.replace(v, e - v, "<hidden>");
    from = v;
  }
}

std::string HttpContinueResponse() {
  return "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\nConnection: Keep-Alive\r\n"
         "Proxy-Connection: Keep-Alive\r\nPragma: no-cache\r\n\r\n";
}

bool HttpParamValue(const std::string& text, const std::string& lower, size_t from,
                    const char* name, std::string* value) {
  size_t at = lower.find(name, from);
  if (at == std::string::npos) {
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nValue of %s not found ", name);
    return false;
  }
  size_t p = at + std::strlen(name);
  value->clear();
  if (p < text.size() && text[p] == '"') {
    ++p;
    while (p < text.size() && text[p] != '"' && value->size() < 128) value->push_back(text[p++]);
  } else {
    while (p < text.size() && text[p] != 0 && text[p] != '\r' && text[p] != '\n' &&
           text[p] != ',' && value->size() < 128)
      value->push_back(text[p++]);
  }
  return true;
}

HttpHeader HttpParseHeader(const std::string& text) {
  HttpHeader h;
  h.text = text;
  h.lower = Lower(text);
  size_t v = text.find("HTTP/");
  h.isHttp = v != std::string::npos;
  if (h.isHttp) {
    size_t p = v + 5;
    if (p + 2 < text.size() && std::isdigit(static_cast<unsigned char>(text[p])) &&
        text[p + 1] == '.' && std::isdigit(static_cast<unsigned char>(text[p + 2]))) {
      h.versionMajor = text[p] - '0';
      h.versionMinor = text[p + 2] - '0';
      u32 status = 0;
      if (Number(text, p + 3, &status)) h.status = static_cast<int>(status);
    }
  }
  size_t cl = h.lower.find("content-length");
  if (cl != std::string::npos) {
    size_t colon = h.lower.find(':', cl);
    u32 n = 0;
    if (colon != std::string::npos && Number(h.lower, colon + 1, &n)) {
      h.hasLength = true;
      h.contentLength = n;
    }
  }
  // Proxies may add a Server line of their own: every one is looked at.
  for (size_t sv = h.lower.find("server: "); sv != std::string::npos && h.peerVersion == 0;
       sv = h.lower.find("server: ", sv + 1)) {
    size_t k = h.lower.find("ktl", sv);
    size_t eol = h.lower.find('\n', sv);
    if (k != std::string::npos && (eol == std::string::npos || k < eol)) {
      u32 n = 0;
      if (Number(h.lower, k + 3, &n)) h.peerVersion = n;
    }
  }
  size_t sq = h.lower.find("pragma: ktlseqno=");
  if (sq != std::string::npos) {
    size_t q = h.lower.find('"', sq);
    u32 n = 0;
    if (q != std::string::npos && Number(h.lower, q + 1, &n)) {
      h.hasSeqNo = true;
      h.seqNo = n;
    }
  }
  size_t c = text.find("Connection:");
  while (c != std::string::npos) {
    // Only a line that begins with it (not "Proxy-Connection:").
    if (c == 0 || text[c - 1] == '\n') {
      size_t p = c + 11;
      while (p < text.size() && text[p] == ' ') ++p;
      if (text.compare(p, 5, "Close") == 0 || text.compare(p, 5, "close") == 0) h.close = true;
      break;
    }
    c = text.find("Connection:", c + 1);
  }
  return h;
}

HttpRequestPath HttpParseRequestPath(const std::string& header) {
  HttpRequestPath r;
  size_t lineEnd = header.find('\n');
  std::string line = header.substr(0, lineEnd);
  size_t sp = line.find(" HTTP/");
  if (sp != std::string::npos) {
    size_t slash = line.rfind('/', sp);
    if (slash != std::string::npos && slash + 1 < sp) {
      u32 n = 0;
      bool digits = true;
      for (size_t i = slash + 1; i < sp; ++i)
        if (!std::isdigit(static_cast<unsigned char>(line[i]))) digits = false;
      if (digits && Number(line, slash + 1, &n)) {
        r.hasRecord = true;
        r.record = n;
      }
    }
  }
  size_t k = std::string::npos;
  for (size_t i = 0; i + 3 < line.size(); ++i)
    if (line[i] == '/' && line[i + 1] == 'k' && line[i + 2] == 't' &&
        (line[i + 3] == 'l' || line[i + 3] == 'p')) {
      k = i;
      break;
    }
  if (k == std::string::npos) {
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nNo client ID - direct connection");
    return r;
  }
  r.proxyForm = line[k + 3] == 'p';
  r.directForm = line[k + 3] == 'l';
  size_t a = line.find('/', k + 1);
  if (a == std::string::npos) {
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nError -1 reading client ID ");
    r.idResult = -1;
    return r;
  }
  size_t b = line.find('/', a + 1);
  if (b == std::string::npos) {
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nError 0 reading client ID ");
    r.idResult = -1;
    return r;
  }
  unsigned long long id = 0;
  size_t digits = 0;
  for (size_t i = a + 1; i < b; ++i) {
    int c = std::tolower(static_cast<unsigned char>(line[i]));
    int d = std::isdigit(c) ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1;
    if (d < 0 || digits >= 8) {
      digits = 0;
      break;
    }
    id = id * 16 + static_cast<unsigned>(d);
    ++digits;
  }
  if (digits == 0) {
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nError 1 reading client ID (%d) ", 0);
    r.idResult = -1;
    return r;
  }
  r.idResult = 1;
  r.clientId = static_cast<u32>(id);
  return r;
}

HttpScanResult HttpScanner::Next(u8* buffer, u32 maxPacket) {
  HttpScanResult r;
  auto readExact = [&](u8* to, size_t n) -> int {
    size_t got = 0;
    while (got < n) {
      int k = read(to + got, n - got);
      if (k <= 0) return k;
      got += static_cast<size_t>(k);
    }
    return static_cast<int>(n);
  };
  while (true) {
    u8 b = 0;
    int k = readExact(&b, 1);
    if (k != 1) {
      r.kind = HttpItem::Closed;
      r.readResult = k;
      return r;
    }
    if (b == '\r' || b == '\n') {
      // Line ends between records belong to the message's content.
      ++r.consumed;
      continue;
    }
    bool headerStart = b == 'H' || (acceptRequests && (b == 'P' || b == 'h' || b == 'p'));
    if (b == KX_PAC_MAGIC) {
      if (outOfSync) KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nNew sync on 0xD6 ");
      outOfSync = false;
      buffer[0] = b;
      int n = readExact(buffer + 1, 25);
      if (n != 25) {
        KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nWrong KTL header count %u ", n < 0 ? 0u : u32(n));
        r.kind = HttpItem::Closed;
        r.readResult = n;
        return r;
      }
      u32 dataLen = static_cast<u32>(buffer[3]) | (static_cast<u32>(buffer[4]) << 8);
      u32 total = dataLen + KX_PAC_LONG_HDR;
      r.consumed += 26;
      if (total > maxPacket) {
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, "\r\nPacket rejected. Packet size too large");
        KtlDrvLog(K3LOG_SEV_WARNING, " TotLen : %i  MaxPacSize : %i ", total, maxPacket);
        r.kind = HttpItem::TooLarge;
        return r;
      }
      if (dataLen != 0) {
        n = readExact(buffer + 26, dataLen);
        if (n != static_cast<int>(dataLen)) {
          KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nWrong KTL data count %u ", n < 0 ? 0u : u32(n));
          r.kind = HttpItem::Closed;
          r.readResult = n;
          return r;
        }
      }
      r.consumed += dataLen;
      r.kind = HttpItem::Packet;
      r.packetLength = total;
      return r;
    }
    if (b == KTL_HTTP_ESCAPE) {
      if (outOfSync) KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nNew sync on 0xD7 ");
      outOfSync = false;
      ++r.consumed;
      while (true) {
        u8 c = 0;
        int n = readExact(&c, 1);
        if (n != 1) {
          r.kind = HttpItem::Closed;
          r.readResult = n;
          return r;
        }
        ++r.consumed;
        if (c == 0) break;
        if (r.escape.size() < KTL_HTTP_MAX_ESCAPE_NAME) r.escape.push_back(static_cast<char>(c));
      }
      r.kind = HttpItem::Escape;
      return r;
    }
    if (headerStart) {
      if (outOfSync) KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nNew sync on HTTP or POST ");
      outOfSync = false;
      std::string text(1, static_cast<char>(b));
      text.reserve(512);
      while (true) {
        size_t n = text.size();
        if (n >= 4 && std::memcmp(text.data() + n - 4, kHttpSeparator, 4) == 0) {
          text.resize(n - 4);
          break;
        }
        if (n >= KTL_HTTP_MAX_HEADER) {
          KtlDrvLog(K3LOG_SEV_WARNING, "Premature HTTP header break. Status 0x%x ", 0);
          K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, "\r\nINVALID HTTP HEADER: ");
          r.kind = HttpItem::BadHeader;
          return r;
        }
        u8 c = 0;
        int k2 = readExact(&c, 1);
        if (k2 != 1) {
          r.kind = HttpItem::Closed;
          r.readResult = k2;
          return r;
        }
        text.push_back(static_cast<char>(c));
      }
      r.header = HttpParseHeader(text);
      r.kind = r.header.isHttp ? HttpItem::Header : HttpItem::BadHeader;
      if (!r.header.isHttp) KtlDrvLog(K3LOG_SEV_DEBUG, "Not a valid HTTP response ");
      return r;
    }
    ++r.consumed;
    if (!outOfSync) {
      if (std::isalpha(b))
        KtlDrvLog(K3LOG_SEV_DEBUG, "[%2.2x](%c)", b, b);
      else
        KtlDrvLog(K3LOG_SEV_DEBUG, "[%2.2x]", b);
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\nOut of sync\r\n");
    }
    outOfSync = true;
    ++skipped;
  }
}
