// Proxy authentication of the HTTP tunnel client: the choice among the
// proxy's Proxy-Authenticate lines, the Basic and Digest (qop auth,
// MD5-sess) values, the first step of NTLM (the negotiate message and the
// reading of the proxy's challenge), and the process-wide proxy credentials,
// which are kept masked in the secure heap and wiped when freed.
#pragma once

#include <string>
#include <vector>

#include "ktl/core/ktl_types.hpp"
#include "ktl/kyu/kyu.hpp"

constexpr u8 KTL_HTTP_AUTH_NONE = 0;
constexpr u8 KTL_HTTP_AUTH_BASIC = 1;
constexpr u8 KTL_HTTP_AUTH_DIGEST = 2;
constexpr u8 KTL_HTTP_AUTH_NTLM = 3;

// A text that is overwritten with zero bytes when it goes.
class HttpSecret {
 public:
  HttpSecret() = default;
  explicit HttpSecret(std::string s) : s_(std::move(s)) {}
  ~HttpSecret();
  HttpSecret(const HttpSecret&) = delete;
  HttpSecret& operator=(const HttpSecret&) = delete;
  std::string& str() { return s_; }
  const std::string& str() const { return s_; }

 private:
  std::string s_;
};

// The chosen challenge of a 401 or 407 answer.
struct HttpChallenge {
  u8 method = KTL_HTTP_AUTH_NONE;
  std::string word;  // the method word as found, lower case
  std::string realm, nonce, opaque;
  std::string ntlmToken;  // Base64 text after "NTLM" (may be empty)
};
// Examines the proxy-authenticate lines in order. A Basic line, or a Digest
// line with qop auth and algorithm MD5-sess, is taken as soon as it is met;
// NTLM only when no such line is offered.
HttpChallenge HttpChooseChallenge(const std::string& text, const std::string& lower);

// "Basic " and the Base64 text of "user:password"; empty when either text
// is 256 characters or longer.
std::string HttpBasicValue(const std::string& user, const std::string& password);

// One slot's Digest state.
struct HttpDigestState {
  std::string realm, nonce, opaque;
  std::string cnonce;  // drawn from the CSPRNG for each server nonce
  u32 nonceCount = 1;
};
// Takes a new server nonce: a fresh client nonce, count 1.
void HttpDigestNewNonce(HttpDigestState* state, const std::string& realm, const std::string& nonce,
                        const std::string& opaque);
// The Digest value of one request.
std::string HttpDigestValue(const std::string& user, const std::string& password,
                            const HttpDigestState& state, u32 clientId, u32 record);

// Lower-case hex MD5 of a text.
std::string makemd5(const std::string& text);
std::string HttpBase64(const u8* data, size_t length);
// Decodes Base64 (stops at the first character outside the alphabet).
std::vector<u8> HttpBase64Decode(const std::string& text);

// The NTLM negotiate message for a host name ("NTLM " and Base64).
std::string HttpNtlmNegotiate(const std::string& hostName);
// The server challenge (8 bytes) and target name of an NTLM challenge
// token, read only inside the token; false when the token holds no
// challenge.
struct HttpNtlmChallenge {
  u8 challenge[8] = {0};
  std::string targetName;   // one-byte characters
  std::vector<u8> rawName;  // as received, followed by two zero bytes
};
bool HttpNtlmParseChallenge(const std::vector<u8>& token, HttpNtlmChallenge* out);

// Process-wide proxy credentials. Store keeps both texts masked in the
// secure heap (replacing earlier ones); with either text missing both are
// freed.
void HttpCredStore(const char* user, const char* password);
// Unmasked copies; false when none are stored.
bool HttpCredGet(HttpSecret* user, HttpSecret* password);
// The stored (masked) bytes of the user name, for inspection.
std::vector<u8> HttpCredMaskedUser();
// Cryptographically strong random bytes.
void HttpRandomBytes(void* out, size_t length);
// A non-zero 32-bit client ID from the CSPRNG.
u32 HttpNewClientId();
