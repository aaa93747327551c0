#include "ktl/drivers/ktl_http_auth.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/util/log_text.hpp"
#include "ktl/drivers/ktl_http_wire.hpp"
#include "ktl/drivers/ktl_sock.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"
#include "ktl/kyu/kyu.hpp"

namespace {

// The masking table of the stored credentials (not a secret: the secure
// heap is what keeps them out of ordinary memory and swap).
constexpr u8 kMask[32] = {0x5C, 0x13, 0xA7, 0x42, 0x9E, 0x21, 0xD8, 0x6B, 0x34, 0xF1, 0x0A,
                          0x87, 0xC3, 0x58, 0x2E, 0xB9, 0x71, 0x06, 0xEC, 0x4D, 0x93, 0x3A,
                          0xF7, 0x18, 0x65, 0xAE, 0x29, 0xD4, 0x8F, 0x50, 0xBB, 0x1C};

struct Stored {
  u8* text = nullptr;  // masked, zero-terminated, in the secure heap
  u32 length = 0;
};
std::mutex gCredMutex;
Stored gUser, gPassword;

void FreeStored(Stored* s) {
  if (s->text != nullptr) {
    OPENSSL_cleanse(s->text, s->length + 1);
    kyuFreeAddr(s->text);
  }
  s->text = nullptr;
  s->length = 0;
}

bool Store(Stored* s, const char* clear) {
  FreeStored(s);
  u32 n = static_cast<u32>(std::strlen(clear));
  s->length = n;
  if (n == 0) return true;
  s->text = static_cast<u8*>(KEL0MemAlloc(n + 1));
  if (s->text == nullptr) return false;
  for (u32 i = 0; i < n; ++i) s->text[i] = static_cast<u8>(clear[i]) ^ kMask[i % 32];
  s->text[n] = 0;
  return true;
}

std::string Unmask(const Stored& s) {
  std::string out;
  if (s.text == nullptr) return out;
  out.resize(s.length);
  for (u32 i = 0; i < s.length; ++i) out[i] = static_cast<char>(s.text[i] ^ kMask[i % 32]);
  return out;
}

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Hex(const u8* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(digits[data[i] >> 4]);
    s.push_back(digits[data[i] & 15]);
  }
  return s;
}

}  // namespace

HttpSecret::~HttpSecret() {
  if (!s_.empty()) OPENSSL_cleanse(&s_[0], s_.size());
}

void HttpRandomBytes(void* out, size_t length) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(length)) != 1) {
    // The generator is seeded from the system; without it there is nothing
    // better to fall back to than failing loudly in the log and retrying.
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "\r\nRandom generator failed ");
    while (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(length)) != 1) {
    }
  }
}

u32 HttpNewClientId() {
  u32 id = 0;
  while (id == 0) HttpRandomBytes(&id, sizeof id);
  return id;
}

std::string HttpBase64(const u8* data, size_t length) {
  std::string out;
  for (size_t i = 0; i < length; i += 3) {
    u32 n = static_cast<u32>(data[i]) << 16;
    size_t k = length - i;
    if (k > 1) n |= static_cast<u32>(data[i + 1]) << 8;
    if (k > 2) n |= data[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(k > 1 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back(k > 2 ? kAlphabet[n & 63] : '=');
  }
  return out;
}

std::vector<u8> HttpBase64Decode(const std::string& text) {
  std::vector<u8> out;
  u32 acc = 0;
  int bits = 0;
  for (char c : text) {
    const char* p = c != 0 ? std::strchr(kAlphabet, c) : nullptr;
    if (p == nullptr) break;
    acc = (acc << 6) | static_cast<u32>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<u8>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string makemd5(const std::string& text) {
  u8 digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  return Hex(digest, n);
}

HttpChallenge HttpChooseChallenge(const std::string& text, const std::string& lower) {
  HttpChallenge chosen, ntlm;
  const std::string key = "proxy-authenticate:";
  for (size_t at = lower.find(key); at != std::string::npos; at = lower.find(key, at + 1)) {
    size_t p = at + key.size();
    while (p < lower.size() && lower[p] == ' ') ++p;
    size_t end = p;
    while (end < lower.size() && lower[end] != ' ' && lower[end] != '\r' && lower[end] != '\n')
      ++end;
    std::string word = lower.substr(p, end - p);
    size_t eol = lower.find('\n', at);
    std::string lineLower = lower.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    std::string lineText = text.substr(at, lineLower.size());
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nProxy-authenticate method <%s>", LogText(word).c_str());
    if (word == "digest") {
      std::string qop, algorithm;
      bool hasQop = HttpParamValue(lineText, lineLower, 0, "qop=", &qop);
      bool hasAlg = HttpParamValue(lineText, lineLower, 0, "algorithm=", &algorithm);
      for (char& c : qop) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (char& c : algorithm) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // qop "auth" itself, not only "auth-int".
      bool auth = false;
      if (hasQop) {
        size_t s = 0;
        while (s <= qop.size()) {
          size_t e = qop.find(',', s);
          std::string item = qop.substr(s, e == std::string::npos ? std::string::npos : e - s);
          while (!item.empty() && item.front() == ' ') item.erase(0, 1);
          while (!item.empty() && item.back() == ' ') item.pop_back();
          if (item == "auth") auth = true;
          if (e == std::string::npos) break;
          s = e + 1;
        }
      }
      if (!auth || !hasAlg || algorithm.find("md5-sess") == std::string::npos) {
        KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nDigest without qop=auth and MD5-sess ");
        continue;
      }
      chosen.method = KTL_HTTP_AUTH_DIGEST;
      chosen.word = word;
      HttpParamValue(lineText, lineLower, 0, "realm=", &chosen.realm);
      HttpParamValue(lineText, lineLower, 0, "nonce=", &chosen.nonce);
      HttpParamValue(lineText, lineLower, 0, "opaque=", &chosen.opaque);
      return chosen;
    }
    if (word == "basic") {
      chosen.method = KTL_HTTP_AUTH_BASIC;
      chosen.word = word;
      HttpParamValue(lineText, lineLower, 0, "realm=", &chosen.realm);
      return chosen;
    }
    if (word == "ntlm") {
      if (ntlm.method == KTL_HTTP_AUTH_NONE) {
        ntlm.method = KTL_HTTP_AUTH_NTLM;
        ntlm.word = word;
        size_t t = end;
        while (t < text.size() && text[t] == ' ') ++t;
        size_t te = t;
        while (te < text.size() && text[te] != '\r' && text[te] != '\n' && text[te] != ' ') ++te;
        ntlm.ntlmToken = text.substr(t, te - t);
      }
      continue;
    }
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\nUnsupported HTTP proxy-authenticate method ");
  }
  if (ntlm.method != KTL_HTTP_AUTH_NONE) return ntlm;
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\nNo supported HTTP proxy-authenticate line");
  return chosen;
}

std::string HttpBasicValue(const std::string& user, const std::string& password) {
  if (user.size() >= 256 || password.size() >= 256) return {};
  HttpSecret clear(user + ":" + password);
  return "Basic " + HttpBase64(reinterpret_cast<const u8*>(clear.str().data()), clear.str().size());
}

void HttpDigestNewNonce(HttpDigestState* state, const std::string& realm, const std::string& nonce,
                        const std::string& opaque) {
  state->realm = realm;
  state->nonce = nonce;
  state->opaque = opaque;
  state->nonceCount = 1;
  u8 r[8];
  HttpRandomBytes(r, sizeof r);
  state->cnonce = Hex(r, sizeof r);
}

std::string HttpDigestValue(const std::string& user, const std::string& password,
                            const HttpDigestState& s, u32 clientId, u32 record) {
  char uri[64], nc[16];
  std::snprintf(uri, sizeof uri, "/ktp/%8.8X/%d", clientId, static_cast<int>(record));
  std::snprintf(nc, sizeof nc, "%08x", s.nonceCount);
  HttpSecret a0(user + ":" + s.realm + ":" + password);
  std::string ha0 = makemd5(a0.str());
  std::string ha1 = makemd5(ha0 + ":" + s.nonce + ":" + s.cnonce);
  std::string ha2 = makemd5(std::string("POST:") + uri);
  std::string response =
      makemd5(ha1 + ":" + s.nonce + ":" + nc + ":" + s.cnonce + ":auth:" + ha2);
  std::string v = "Digest username=\"" + user + "\",realm=\"" + s.realm + "\",nonce=\"" + s.nonce +
                  "\",uri=\"" + uri + "\",qop=\"auth\",nc=\"" + nc +
                  "\",algorithm=MD5-sess,cnonce=\"" + s.cnonce + "\",response=\"" + response +
                  "\"";
  if (!s.opaque.empty()) v += ",opaque=\"" + s.opaque + "\",";
  return v;
}

std::string HttpNtlmNegotiate(const std::string& hostName) {
  std::string ws = hostName.substr(0, 16);
  size_t dot = ws.find('.');
  if (dot != std::string::npos) ws.resize(dot);
  for (char& c : ws) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nComputername is <%s>", ws.c_str());
  const std::string domain = "WORKGROUP";
  std::vector<u8> m(32, 0);
  std::memcpy(m.data(), "NTLMSSP", 8);
  auto put16 = [&](size_t at, u32 v) {
    m[at] = static_cast<u8>(v);
    m[at + 1] = static_cast<u8>(v >> 8);
  };
  auto put32 = [&](size_t at, u32 v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
  };
  put32(8, 1);
  put32(12, 0x0000B207);
  put16(16, static_cast<u32>(domain.size()));
  put16(18, static_cast<u32>(domain.size()));
  put32(20, 32 + static_cast<u32>(ws.size()));
  put16(24, static_cast<u32>(ws.size()));
  put16(26, static_cast<u32>(ws.size()));
  put32(28, 32);
  m.insert(m.end(), ws.begin(), ws.end());
  m.insert(m.end(), domain.begin(), domain.end());
  return "NTLM " + HttpBase64(m.data(), m.size());
}

bool HttpNtlmParseChallenge(const std::vector<u8>& token, HttpNtlmChallenge* out) {
  if (token.size() < 32) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, "\r\nBad challenge response received.");
    return false;
  }
  std::memcpy(out->challenge, token.data() + 24, 8);
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nChallenge data <%s>", Hex(out->challenge, 8).c_str());
  u32 offset = static_cast<u32>(token[16]) | static_cast<u32>(token[17]) << 8 |
               static_cast<u32>(token[18]) << 16 | static_cast<u32>(token[19]) << 24;
  out->targetName.clear();
  out->rawName.clear();
  for (u32 i = offset; i < token.size() && out->targetName.size() < 63; ++i) {
    u8 b = token[i];
    if (b >= 1 && b <= 32) break;
    out->rawName.push_back(b);
    if (b != 0) out->targetName.push_back(static_cast<char>(b));
  }
  out->rawName.push_back(0);
  out->rawName.push_back(0);
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nDomain 1-byte  <%s>", LogText(out->targetName).c_str());
  return true;
}

void HttpCredStore(const char* user, const char* password) {
  std::lock_guard<std::mutex> lock(gCredMutex);
  if (user == nullptr || password == nullptr) {
    FreeStored(&gUser);
    FreeStored(&gPassword);
    return;
  }
  if (!Store(&gUser, user) || !Store(&gPassword, password)) {
    FreeStored(&gUser);
    FreeStored(&gPassword);
  }
}

bool HttpCredGet(HttpSecret* user, HttpSecret* password) {
  std::lock_guard<std::mutex> lock(gCredMutex);
  if (gUser.text == nullptr && gUser.length == 0 && gPassword.text == nullptr) return false;
  user->str() = Unmask(gUser);
  password->str() = Unmask(gPassword);
  return true;
}

std::vector<u8> HttpCredMaskedUser() {
  std::lock_guard<std::mutex> lock(gCredMutex);
  if (gUser.text == nullptr) return {};
  return std::vector<u8>(gUser.text, gUser.text + gUser.length);
}
