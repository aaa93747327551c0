// A fake security server for tests, independent of the client: it takes
// one service-0x34 request in wire form (26-byte transport header, the rest
// of the 42-byte RPC header, the payload) and returns its answer in wire
// form, or nothing when it stays silent.
//
// It proves its key (validation, 0x15: the challenge decrypted with its
// private key and signed with it), answers login rights (0x11: the scrambled
// login frame unpacked; rights, two-factor status and the ports blob from its
// settings), more data (0x17: further chunks of the blob, passcode answers)
// and remembers every request it saw and whether it came encrypted.
#pragma once

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/packer/kypacker.hpp"
#include "base/packer/kyprime.hpp"

namespace qsspeer {

using Bytes = std::vector<std::uint8_t>;
using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;

inline u16 Get16(const u8* p) {
  return static_cast<u16>(p[0] | p[1] << 8);
}
inline u32 Get32(const u8* p) {
  return static_cast<u32>(p[0]) | static_cast<u32>(p[1]) << 8 | static_cast<u32>(p[2]) << 16 |
         static_cast<u32>(p[3]) << 24;
}
inline void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
inline void Put32(u8* p, u32 v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<u8>(v >> (8 * i));
}

// A transport station: network, node, port.
struct Station {
  u8 net = 0;
  u32 node = 0;
  u16 port = 0;
  bool operator==(const Station& o) const {
    return net == o.net && node == o.node && port == o.port;
  }
};

// What the server read from a login frame (offsets of the 3326-byte
// parameters on the wire).
struct LoginSeen {
  u32 kind = 0;
  std::string domain, user;
  Bytes password33, passwordLong65, hostName32;
  u8 token[16] = {};
  u32 challengeId = 0;
  u8 method = 0;
  bool further_empty = true;
};

// What the server read from an NT frame.
struct NtSeen {
  u8 firstStep = 0;
  u32 handle = 0;
  Bytes input;
  std::string user, domain, serverName;
};

struct Seen {
  u16 command = 0;
  NtSeen nt;
  bool encrypted = false;
  u16 moreKind = 0;
  u32 moreOffset = 0;
  std::string passcode;
  LoginSeen login;
};

// A PEM key pair's private half, loaded once.
class Key {
 public:
  explicit Key(const std::string& privatePem) {
    BIO* b = BIO_new_mem_buf(privatePem.data(), static_cast<int>(privatePem.size()));
    key_ = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
  }
  ~Key() { EVP_PKEY_free(key_); }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  bool Valid() const { return key_ != nullptr; }
  Bytes Decrypt(const u8* in, std::size_t n) const { return Run(in, n, false); }
  Bytes Sign(const u8* in, std::size_t n) const { return Run(in, n, true); }

 private:
  Bytes Run(const u8* in, std::size_t n, bool sign) const {
    Bytes out;
    EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(key_, nullptr);
    if (!c) return out;
    std::size_t len = 0;
    bool ok = (sign ? EVP_PKEY_sign_init(c) : EVP_PKEY_decrypt_init(c)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(c, RSA_PKCS1_PADDING) == 1 &&
              (sign ? EVP_PKEY_sign(c, nullptr, &len, in, n)
                    : EVP_PKEY_decrypt(c, nullptr, &len, in, n)) == 1;
    if (ok) {
      out.resize(len);
      ok = (sign ? EVP_PKEY_sign(c, out.data(), &len, in, n)
                 : EVP_PKEY_decrypt(c, out.data(), &len, in, n)) == 1;
      out.resize(ok ? len : 0);
    }
    EVP_PKEY_CTX_free(c);
    return out;
  }
  EVP_PKEY* key_ = nullptr;
};

// A host entry of a list answer (the 40-byte wire form).
struct Entry {
  std::string name;
  u32 flags = 0;
  u8 version = 2;
};

class Server {
 public:
  Server(std::string name, Station station, const Key* key, u8 version = 2, u32 flags = 0)
      : name_(std::move(name)), station_(station), key_(key), version_(version), flags_(flags) {
    group_.push_back(Entry{name_, flags_, version_});
  }

  const std::string& Name() const { return name_; }
  const Station& At() const { return station_; }

  // --- settings (under the lock; the client runs on the test's thread)
  void SetSilent(bool silent) { silent_ = silent; }
  // Servers of the group after this one in validation answers.
  void SetGroup(const std::vector<Entry>& others) {
    group_.resize(1);
    group_.insert(group_.end(), others.begin(), others.end());
  }
  void SetIdentity(u32 id) { identity_ = id; }
  void SetLoginResult(u32 result) { loginResult_ = result; }
  void SetRights(u32 allowed1, u32 added1, u32 allowed2, u32 added2) {
    allowed1_ = allowed1;
    added1_ = added1;
    allowed2_ = allowed2;
    added2_ = added2;
  }
  void SetOptions(u32 options) { options_ = options; }
  void SetBlob(const Bytes& blob) { blob_ = blob; }
  // A total length claimed in the first block instead of the blob's own.
  void SetClaimedTotal(u32 total) { claimedTotal_ = total; }
  // Two-factor statuses of the next login answers, in order (then 0).
  void SetTwoFactor(std::deque<u8> statuses, u32 challengeId = 0x4711) {
    twoFactor_ = std::move(statuses);
    challengeId_ = challengeId;
  }
  // The passcode-pending answer (result 20546) with a prompt.
  void SetPasscodePrompt(const std::string& prompt) { prompt_ = prompt; }
  void SetPasscodeResult(u32 result) { passcodeResult_ = result; }
  void SetWinNTResult(u32 result) { ntResult_ = result; }
  // Silent to more-data requests (further chunks, passcode answers) only.
  void SetMoreDataSilent(bool silent) { moreSilent_ = silent; }
  // Silent to login-rights requests only.
  void SetSilentLogins(bool silent) { loginSilent_ = silent; }

  std::vector<Seen> Seen_() const {
    std::lock_guard<std::mutex> g(m_);
    return seen_;
  }
  int Count(u16 command) const {
    std::lock_guard<std::mutex> g(m_);
    return static_cast<int>(std::count_if(seen_.begin(), seen_.end(),
                                          [&](const Seen& s) { return s.command == command; }));
  }

  // One request in, its answer out (empty: no answer).
  Bytes Handle(const u8* wire, std::size_t length, bool encrypted) {
    if (length < 42 || Get16(wire + 26) != 0x0034) return {};
    if (static_cast<std::size_t>(Get16(wire + 3)) + 26 != length) return {};
    std::lock_guard<std::mutex> g(m_);
    Seen s;
    s.command = Get16(wire + 32);
    s.encrypted = encrypted;
    Bytes out;
    switch (s.command) {
      case 0x15:
        out = Validate(wire, length);
        break;
      case 0x11:
        if (!Unpack(wire + 42, length - 42, &s.login)) return {};
        out = Login(wire, s.login);
        break;
      case 0x17:
        out = More(wire, length, &s);
        break;
      case 0x16:
        if (!UnpackNt(wire + 42, length - 42, &s.nt)) return {};
        out = WinNT(wire, s.nt);
        break;
      default:
        return {};
    }
    seen_.push_back(s);
    if (silent_ || (s.command == 0x17 && moreSilent_) || (s.command == 0x11 && loginSilent_))
      return {};
    return out;
  }

 private:
  // The answer header: the request's header, from this station, with a result.
  Bytes Answer(const u8* request, std::size_t total, u32 result) const {
    Bytes a(total, 0);
    std::memcpy(a.data(), request, 42);
    a[18] = station_.net;
    Put32(&a[20], station_.node);
    Put16(&a[24], station_.port);
    Put16(&a[3], static_cast<u16>(total - 26));
    Put32(&a[36], result);
    Put16(&a[34], 0x0100);
    return a;
  }

  Bytes Validate(const u8* w, std::size_t length) const {
    if (length < 1036) return {};
    u16 n = Get16(w + 522);
    if (n > 512) return {};
    Bytes challenge = key_->Decrypt(w + 524, n);
    if (challenge.empty()) return {};  // not our key: a server of another group stays silent
    Bytes signature = key_->Sign(challenge.data(), challenge.size());
    Bytes a = Answer(w, 1036, 0);
    for (std::size_t i = 0; i < group_.size() && i < 12; ++i) {
      u8* e = &a[42 + 40 * i];
      Put32(e, group_[i].flags);
      std::memcpy(e + 4, group_[i].name.data(), std::min<std::size_t>(group_[i].name.size(), 32));
      e[36] = group_[i].version;
    }
    Put16(&a[522], static_cast<u16>(signature.size()));
    std::memcpy(&a[524], signature.data(), signature.size());
    return a;
  }

  static bool Unpack(const u8* frame, std::size_t length, LoginSeen* out) {
    if (length < 6 || !(frame[0] & 1) || frame[1] + 6u > length) return false;
    Bytes p;
    if (!Unscramble(frame + 6, length - 6 - frame[1], &p, 3326)) return false;
    out->kind = Get32(&p[0]);
    out->domain =
        std::string(reinterpret_cast<char*>(&p[4]), strnlen(reinterpret_cast<char*>(&p[4]), 512));
    out->user = std::string(reinterpret_cast<char*>(&p[516]),
                            strnlen(reinterpret_cast<char*>(&p[516]), 512));
    out->password33.assign(&p[1028], &p[1028] + 33);
    out->further_empty = std::all_of(&p[1094], &p[1094] + 2048, [](u8 b) { return b == 0; });
    out->hostName32.assign(&p[3142], &p[3142] + 32);
    std::memcpy(out->token, &p[3174], 16);
    out->challengeId = Get32(&p[3190]);
    out->method = p[3194];
    out->passwordLong65.assign(&p[3196], &p[3196] + 65);
    return true;
  }

  static bool Unscramble(const u8* data, std::size_t n, Bytes* out, std::size_t expect) {
    std::vector<u8> model(KYPackerSize());
    KYPackerState* st = KYPackerInit(model.data());
    u8 scratch[70];
    u16 got = 0;
    KYPackerUnpack(st, 7, scratch, &got, sizeof scratch, KYPackerPrimePacked, 101);
    Bytes rle(0xFFFF);
    if (n > 0xFFFF || !KYPackerUnpack(st, 7, rle.data(), &got, 0xFFFF, data, static_cast<u16>(n)))
      return false;
    out->assign(expect + 1, 0);
    u16 m = 0;
    if (!KYPackerUnpack(nullptr, 2, out->data(), &m, static_cast<u16>(out->size()), rle.data(),
                        got) ||
        m != expect)
      return false;
    out->resize(expect);
    return true;
  }

  static std::string Str(const u8* p, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(p),
                       strnlen(reinterpret_cast<const char*>(p), n));
  }

  // The NT frame: u16 pad count, the scrambled 6363-byte parameters, zeros.
  static bool UnpackNt(const u8* frame, std::size_t length, NtSeen* out) {
    if (length != 6372) return false;
    const u16 pad = Get16(frame);
    if (pad == 0 || pad > 6361) return false;
    Bytes p;
    if (!Unscramble(frame + 2, 6361 - pad, &p, 6363)) return false;
    out->firstStep = p[0];
    out->handle = Get32(&p[1]);
    const u32 n = std::min<u32>(Get32(&p[3005]), 3000);
    out->input.assign(&p[5], &p[5] + n);
    out->user = Str(&p[6017], 32);
    out->domain = Str(&p[6050], 257);
    out->serverName = Str(&p[6311], 48);
    return true;
  }

  // Answers with the input reversed as output, a handle and the server's name.
  Bytes WinNT(const u8* w, const NtSeen& nt) {
    Bytes a = Answer(w, 42 + 6363, ntResult_);
    u8* p = &a[42];
    p[0] = nt.firstStep;
    Put32(p + 1, 0x9900 + nt.handle);
    Bytes out(nt.input.rbegin(), nt.input.rend());
    std::memcpy(p + 3009, out.data(), out.size());
    Put32(p + 6009, static_cast<u32>(out.size()));
    Put32(p + 6013, nt.firstStep ? 1 : 0);
    Put32(p + 6307, identity_);
    std::memcpy(p + 6311, name_.data(), std::min<std::size_t>(name_.size(), 48));
    return a;
  }

  // A more-data block at `at` of answer `a` with the blob's chunk at `offset`.
  void Block(u8* b, u32 offset) const {
    const u32 total = static_cast<u32>(blob_.size());
    const u32 n = offset < total ? std::min<u32>(200, total - offset) : 0;
    if (offset + n < total || (claimedTotal_ && offset == 0)) {
      for (int i = 0; i < 16; ++i) b[2 + i] = static_cast<u8>(0xA0 + i + offset / 200);
    }
    if (n) std::memcpy(b + 18, blob_.data() + offset, n);
    Put32(b + 218, n);
    Put32(b + 222, claimedTotal_ ? claimedTotal_ : total);
  }

  Bytes Login(const u8* w, const LoginSeen& login) {
    u8 status = 0;
    if ((login.kind & 0x1F0000) && !twoFactor_.empty()) {
      status = twoFactor_.front();
      twoFactor_.pop_front();
    }
    u32 result = loginResult_;
    if (!prompt_.empty() && result == 0) result = 20546;
    Bytes a = Answer(w, 42 + 50 + (version_ >= 2 ? 240 : 0), result);
    u8* sec = &a[42];
    Put32(sec + 0, allowed1_);
    Put32(sec + 4, added1_);
    Put32(sec + 8, allowed2_);
    Put32(sec + 12, added2_);
    Put32(sec + 16, options_);
    Put32(sec + 20, identity_);
    Put32(sec + 39, challengeId_);
    sec[43] = status;
    if (version_ >= 2) {
      u8* b = &a[92];
      if (result == 20546) {
        for (int i = 0; i < 16; ++i) b[2 + i] = static_cast<u8>(0x30 + i);
        std::memcpy(b + 18, prompt_.data(), std::min<std::size_t>(prompt_.size(), 199));
      } else {
        Block(b, 0);
      }
    }
    return a;
  }

  Bytes More(const u8* w, std::size_t length, Seen* s) {
    if (length < 74) return {};
    s->moreKind = Get16(w + 42);
    Bytes a = Answer(w, 314, 0);
    if (s->moreKind == 1) {
      s->moreOffset = Get32(w + 60);
      Block(&a[74], s->moreOffset);
    } else if (s->moreKind == 2 && length >= 125) {
      s->passcode = std::string(reinterpret_cast<const char*>(w + 60),
                                strnlen(reinterpret_cast<const char*>(w + 60), 65));
      Put32(&a[36], passcodeResult_);
      if (passcodeResult_ == 0) Block(&a[74], 0);
    }
    return a;
  }

  std::string name_;
  Station station_;
  const Key* key_;
  u8 version_;
  u32 flags_;
  std::vector<Entry> group_;
  bool silent_ = false;
  bool moreSilent_ = false;
  bool loginSilent_ = false;
  u32 identity_ = 77;
  u32 loginResult_ = 0;
  u32 allowed1_ = 0xFFFFFFFF, added1_ = 0, allowed2_ = 0xFFFFFFFF, added2_ = 0;
  u32 options_ = 0;
  Bytes blob_;
  u32 claimedTotal_ = 0;
  std::deque<u8> twoFactor_;
  u32 challengeId_ = 0;
  std::string prompt_;
  u32 passcodeResult_ = 0;
  u32 ntResult_ = 0;
  mutable std::mutex m_;
  std::vector<Seen> seen_;
};

// A ports-and-whitelist blob: ports, whitelist and (optionally) the extra entry.
inline Bytes Blob(const std::string& ports, const std::string& whitelist, bool extra = false,
                  u8 extraFlag = 0, const std::string& extraText = "") {
  Bytes b(4);
  Put32(b.data(), static_cast<u32>(ports.size()));
  b.insert(b.end(), ports.begin(), ports.end());
  Bytes l(4);
  Put32(l.data(), static_cast<u32>(whitelist.size()));
  b.insert(b.end(), l.begin(), l.end());
  b.insert(b.end(), whitelist.begin(), whitelist.end());
  if (extra) {
    b.push_back(extraFlag);
    Put32(l.data(), static_cast<u32>(extraText.size()));
    b.insert(b.end(), l.begin(), l.end());
    b.insert(b.end(), extraText.begin(), extraText.end());
  }
  return b;
}

}  // namespace qsspeer
