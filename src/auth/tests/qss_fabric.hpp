// The security-server client's tests: fake security servers (qss_peer.hpp)
// on an in-memory fabric that stands in for the transport's CALL REMOTE PROC
// (plain and encrypted), the key client and the clock, and the test name
// server (qns_peer.hpp) holding the servers' group name.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/qss_login.hpp"
#include "auth/qss_rpc.hpp"
#include "auth/rsa_crypto.h"
#include "auth/tests/test_support.hpp"
#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl_types.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/kel/kel_kex.hpp"
#include "peers/qns_peer.hpp"
#include "peers/qss_peer.hpp"

namespace qsstest {

using qsspeer::Bytes;
using qsspeer::Station;

// Key pairs made by the openssl program, once per test process.
struct KeyPair {
  std::string privatePem, publicPem;
};
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
inline KeyPair MakeKeyPair(const std::string& dir, const std::string& name) {
  const std::string ossl = ZELVO_OPENSSL_PROGRAM;
  const std::string key = dir + "/" + name + ".pem", pub = dir + "/" + name + ".pub";
  EXPECT_EQ(std::system((ossl + " genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " +
                         key + " 2>/dev/null")
                            .c_str()),
            0);
  EXPECT_EQ(std::system((ossl + " pkey -in " + key + " -pubout -out " + pub).c_str()), 0);
  return KeyPair{ReadFile(key), ReadFile(pub)};
}

constexpr std::uint8_t kQnsKey[8] = {'Q', 'S', 'S', 'G', 'R', 'P', 0, 1};

class Fabric {
 public:
  static Fabric*& Current() {
    static Fabric* f = nullptr;
    return f;
  }
  std::vector<qsspeer::Server*> servers;
  qnspeer::Server* names = nullptr;  // with it, find-name requests are answered
  std::uint16_t keyResult = 0;       // the key client's answer
  std::uint16_t features = 0;
  std::uint64_t clock = 0;
  std::uint64_t slept = 0;
  int keyRequests = 0;
  int findNames = 0;
  std::map<std::uint32_t, Station> keys;  // handed-out key handles
  std::vector<KelKeyRequest> keyLog;
  // With trackOverlap, the most RPCs that were ever in flight at once.
  bool trackOverlap = false;
  std::atomic<int> inFlight{0}, maxInFlight{0};
  // When set, runs before each RPC is delivered (on the caller's thread):
  // a test can hold a call there to see that its caller does not wait.
  std::function<void()> beforeCall;

  static u8 Submit(DCB* d) { return Current()->Run(d, false); }
  static u8 SubmitEncrypted(DCB* d) { return Current()->Run(d, true); }
  static u8 Wait(DCB* d) { return d->DCbRetCode; }
  static u16 GetKey(KelKeyRequest* r) {
    Fabric* f = Current();
    ++f->keyRequests;
    f->keyLog.push_back(*r);
    if (f->keyResult) return f->keyResult;
    const u8* to = static_cast<const u8*>(r->sender);
    r->handle = 100 + static_cast<std::uint32_t>(f->keys.size());
    f->keys[r->handle] = Station{to[0], qsspeer::Get32(to + 2), qsspeer::Get16(to + 6)};
    return 0;
  }
  static u16 FeatureBits() { return Current()->features; }
  static void Sleep(std::uint32_t ms) {
    Current()->clock += ms;
    Current()->slept += ms;
  }
  static std::uint64_t Now() { return Current()->clock; }

  qss::QssTransport Transport() const {
    return qss::QssTransport{Submit, Wait, GetKey, SubmitEncrypted, FeatureBits, Sleep, Now};
  }

 private:
  static Station Destination(const u8* m) {
    return Station{m[10], qsspeer::Get32(m + 12), qsspeer::Get16(m + 16)};
  }

  u8 Run(DCB* d, bool encrypted) {
    if (d->DCbCmd == DCB_CMD_EXECUTE_PROC) return KTLRC_PENDING;
    if (beforeCall) beforeCall();
    if (!trackOverlap) return Deliver(d, encrypted);
    int now = ++inFlight;
    for (int seen = maxInFlight.load();
         now > seen && !maxInFlight.compare_exchange_weak(seen, now);) {
    }
    std::this_thread::yield();  // widens the window in which a second call could enter
    u8 rc = Deliver(d, encrypted);
    --inFlight;
    return rc;
  }

  u8 Deliver(DCB* d, bool encrypted) {
    u8* m = static_cast<u8*>(d->DCbBuffer);
    const std::size_t length = 26 + qsspeer::Get16(m + 3);
    const std::size_t capacity = DcbGetU16(d, DCB_POS_RPC_CAPACITY);
    const std::uint16_t wanted = DcbGetU16(d, DCB_POS_ANSWERS_WANTED);
    std::vector<Bytes> answers;
    if (m[26] == 0xFF && m[27] == 1) {
      ++findNames;
      const std::string group(reinterpret_cast<const char*>(m + 32), 32);
      for (qsspeer::Server* s : servers) {
        u8 station[6];
        qsspeer::Put32(station, s->At().node);
        qsspeer::Put16(station + 4, s->At().port);
        if (!names || !names->Holds(kQnsKey, group, station)) continue;
        Bytes a(128, 0);
        qsspeer::Put16(&a[3], 102);
        a[18] = s->At().net;
        qsspeer::Put32(&a[20], s->At().node);
        qsspeer::Put16(&a[24], s->At().port);
        answers.push_back(a);
      }
    } else {
      const Station to = Destination(m);
      const bool broadcast = to.net == 0 && to.node == 0 && to.port == 0;
      if (encrypted) {
        // The key in the header must be one agreed with this destination.
        auto k = keys.find(qsspeer::Get32(m + 20));
        if (k == keys.end() || !(k->second == to) || qsspeer::Get16(m + 24) != 1) {
          d->DCbRetCode = KTLRC_TIMEOUT;
          DcbSetU16(d, DCB_POS_ANSWERS_RECEIVED, 0);
          return 0;
        }
      }
      for (qsspeer::Server* s : servers) {
        if (!broadcast && !(s->At() == to)) continue;
        Bytes a = s->Handle(m, length, encrypted);
        if (!a.empty()) answers.push_back(a);
      }
    }
    std::size_t at = length;
    std::uint16_t n = 0;
    for (const Bytes& a : answers) {
      if (n == wanted || at + a.size() > capacity) break;
      std::memcpy(m + at, a.data(), a.size());
      at += a.size();
      ++n;
    }
    d->DCbBufLen = static_cast<std::uint16_t>(at);
    DcbSetU16(d, DCB_POS_ANSWERS_RECEIVED, n);
    d->DCbRetCode = n >= wanted ? 0 : KTLRC_TIMEOUT;
    return 0;
  }
};

// A test with a private root, a settings file, the fabric installed and the
// client's tables fresh.
class QssTest : public authtest::AuthTest {
 protected:
  void SetUp() override {
    AuthTest::SetUp();
    Fabric::Current() = &fabric_;
    qss::QssResetState();
    qss::QssTransport t = fabric_.Transport();
    qss::QssSetTransport(&t);
    Settings("");
    K3HlpSetUnixIniFile("/etc/zelvo.ini");
    RSACryptoInit();
  }
  void TearDown() override {
    qss::QssSetTransport(nullptr);
    qss::QssResetState();
    Fabric::Current() = nullptr;
    RSACryptoExit();
    AuthTest::TearDown();
  }
  // The "QSS" section of the settings file (lines "Key=value").
  void Settings(const std::string& lines) {
    std::system(("mkdir -p " + root_ + "/etc").c_str());
    std::ofstream(root_ + "/etc/zelvo.ini") << "[QSS]\n" << lines;
  }
  static const KeyPair& Keys() {
    static KeyPair k = MakeKeyPair(Dir(), "group");
    return k;
  }
  static const KeyPair& OtherKeys() {
    static KeyPair k = MakeKeyPair(Dir(), "other");
    return k;
  }
  static const std::string& Dir() {
    static std::string d = [] {
      char tmpl[] = "/tmp/zelvo-qsskeys-XXXXXX";
      return std::string(mkdtemp(tmpl));
    }();
    return d;
  }
  // A server of the group (or, with `other`, holding another key).
  qsspeer::Server* AddServer(const std::string& name, u32 node, u8 version = 2, u32 flags = 0,
                             bool other = false) {
    auto& key = other ? otherKey_ : groupKey_;
    if (!key)
      key = std::make_unique<qsspeer::Key>(other ? OtherKeys().privatePem : Keys().privatePem);
    owned_.push_back(
        std::make_unique<qsspeer::Server>(name, Station{3, node, 6502}, key.get(), version, flags));
    fabric_.servers.push_back(owned_.back().get());
    return owned_.back().get();
  }
  // A started context with the group's public key.
  KyQssLoginContext* Context() {
    ctx_.reset(KyQssLoginCreate());
    KyQssLoginStart(ctx_.get(), 82, nullptr, Keys().publicPem.c_str());
    return ctx_.get();
  }

  struct CtxFree {
    void operator()(KyQssLoginContext* c) const { KyQssLoginDestroy(c); }
  };
  Fabric fabric_;
  std::unique_ptr<qsspeer::Key> groupKey_, otherKey_;
  std::vector<std::unique_ptr<qsspeer::Server>> owned_;
  std::unique_ptr<KyQssLoginContext, CtxFree> ctx_;
};

}  // namespace qsstest
