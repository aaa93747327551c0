// Test harness of the drivers: a transport stack whose level 2 is a packet
// catcher, nets of a driver's protocol opened through level 0, and packets
// built in memory form.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../../../tests/free_port.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/hlp/k3hlp_stream.hpp"

namespace drvtest {

inline bool WaitFor(const std::function<bool()>& done, int milliseconds = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// A private root and settings file for the test process.
class TestRoot {
 public:
  TestRoot() {
    char tmpl[] = "/tmp/zelvo-drv-XXXXXX";
    dir_ = mkdtemp(tmpl);
    setenv("ZELVO_ROOT", dir_.c_str(), 1);
    ini_ = dir_ + "/ktl.ini";
    SetIni("");
    K3HlpSetUnixIniFile(ini_.c_str());
  }
  ~TestRoot() {
    unlink(ini_.c_str());
    rmdir(dir_.c_str());
  }
  void SetIni(const std::string& text) {
    FILE* f = fopen(ini_.c_str(), "w");
    if (f != nullptr) {
      fputs(text.c_str(), f);
      fclose(f);
    }
  }
  const std::string& IniPath() const { return ini_; }

 private:
  std::string dir_;
  std::string ini_;
};

// Packets caught by a stack's level 2.
struct Catcher {
  std::mutex mutex;
  std::deque<std::vector<u8>> packets;
  std::atomic<int> sendEmpty{0};
  // While held, level 2 takes no packet: the service thread stops at the next
  // one and the net's receive ring fills.
  void Hold(bool on) {
    {
      std::lock_guard<std::mutex> lock(gateMutex_);
      held_ = on;
    }
    gate_.notify_all();
  }
  void Push(const u8* p) {
    {
      std::unique_lock<std::mutex> lock(gateMutex_);
      gate_.wait(lock, [&] { return !held_; });
    }
    u32 len = K1CalcTotLen(p);
    std::lock_guard<std::mutex> lock(mutex);
    packets.emplace_back(p, p + len);
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return packets.size();
  }
  std::vector<u8> Pop() {
    std::lock_guard<std::mutex> lock(mutex);
    if (packets.empty()) return {};
    std::vector<u8> p = packets.front();
    packets.pop_front();
    return p;
  }

 private:
  std::mutex gateMutex_;
  std::condition_variable gate_;
  bool held_ = false;
};

class Stack {
 public:
  Stack() {
    stack_ = KtlStackNew();
    KtlLevel2Ops ops{};
    ops.recvBroadcast = [](KtlStack* s, K0Cb*, u8* p) { Of(s)->Push(p); };
    ops.recvUserPort = [](KtlStack* s, K0Cb*, u8* p) { Of(s)->Push(p); };
    ops.sendEmptyPost = [](KtlStack* s, K0Cb*) { ++Of(s)->sendEmpty; };
    Register(stack_, &catcher_);
    KtlStackSetLevel2(stack_, &ops);
    std::memset(&glop_, 0, sizeof glop_);
    names_.assign(64 * KTL_NAME_ENTRY_LEN, 0);
    glop_.NameTable = names_.data();
    glop_.NameCount = 64;
    glop_.Flags = 1;
    KtlStackScope scope(stack_);
    opened_ = KtlOpen(&glop_);
    for (u8 p : {KTL_PROT_TCP, KTL_PROT_TCPIP, KTL_PROT_UART}) glop_.Protocols[p] = 0xFFFF;
  }
  ~Stack() {
    {
      KtlStackScope scope(stack_);
      for (u8 p : protocols_) KtlCloseProt(p);
      KtlClose();
    }
    Unregister(stack_);
    KtlStackDelete(stack_);
  }
  u16 Opened() const { return opened_; }
  u16 OpenProt(u8 protocol) {
    KtlStackScope scope(stack_);
    u16 rc = KtlOpenProt(protocol);
    if (rc == 0) protocols_.push_back(protocol);
    return rc;
  }
  KtlStack* Get() { return stack_; }
  Catcher& Caught() { return catcher_; }

  static Catcher* Of(KtlStack* s) {
    std::lock_guard<std::mutex> lock(RegMutex());
    for (auto& r : Reg())
      if (r.first == s) return r.second;
    static Catcher none;
    return &none;
  }

 private:
  static std::mutex& RegMutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::pair<KtlStack*, Catcher*>>& Reg() {
    static std::vector<std::pair<KtlStack*, Catcher*>> r;
    return r;
  }
  static void Register(KtlStack* s, Catcher* c) {
    std::lock_guard<std::mutex> lock(RegMutex());
    Reg().push_back({s, c});
  }
  static void Unregister(KtlStack* s) {
    std::lock_guard<std::mutex> lock(RegMutex());
    for (auto it = Reg().begin(); it != Reg().end(); ++it)
      if (it->first == s) {
        Reg().erase(it);
        return;
      }
  }

  KtlStack* stack_ = nullptr;
  GlopMain glop_;
  std::vector<u8> names_;
  Catcher catcher_;
  u16 opened_ = 0xFFFF;
  std::vector<u8> protocols_;
};

// One net of a driver protocol: the K0Cb with its rings.
class Net {
 public:
  Net(Stack& stack, u8 protocol, u16 netNumber = 0) : Net(stack.Get(), protocol, netNumber) {
    catcher_ = &stack.Caught();
  }
  Net(KtlStack* stack, u8 protocol, u16 netNumber = 0) : stack_(stack) {
    std::memset(&cb_, 0, sizeof cb_);
    cb_.K0CbProtocol = protocol;
    cb_.K0CbNetNumber = netNumber;
    K3HlpStreamCirAlloc(&sendRing_, kRing);
    K3HlpStreamCirAlloc(&recvRing_, kRing);
    cb_.K0CbSendRing = &sendRing_;
    cb_.K0CbSendRingSize = kRing;
    cb_.K0CbRecvRing = &recvRing_;
    cb_.K0CbRecvRingSize = kRing;
    cb_.K0CbHangUpPost = [](K0Cb* n) { reinterpret_cast<Block*>(n)->done = true; };
    cb_.K0CbListenPost = [](K0Cb*) {};
    cb_.K0CbNoMoreSessionPost = [](K0Cb*) {};
    part_ = KtlDrvPartOf(&cb_);
  }
  ~Net() {
    HangUp();
    if (!opened_) KtlDrvPartRelease(&cb_);
    K3HlpStreamCirDeAlloc(&sendRing_);
    K3HlpStreamCirDeAlloc(&recvRing_);
  }
  KtlDrvPart* Part() { return part_; }
  K0Cb* Cb() { return &cb_; }
  void Listen() {
    opened_ = true;
    KtlStackScope scope(stack_);
    KtlNetListen(&cb_);
  }
  void Call() {
    opened_ = true;
    KtlStackScope scope(stack_);
    KtlNetCall(&cb_);
  }
  void HangUp() {
    if (!opened_ || hungUp_) return;
    hungUp_ = true;
    {
      KtlStackScope scope(stack_);
      KtlNetHangUp(&cb_);
    }
    WaitFor([&] { return block_.done.load(); }, 5000);
  }
  bool WaitStatus(u8 status, int ms = 5000) {
    return WaitFor([&] { return cb_.K0CbStatus == status; }, ms);
  }
  // Hands a memory-form packet to the driver as the core does and waits for
  // its send post.
  bool Send(const std::vector<u8>& packet) {
    std::vector<u8> copy(packet);
    copy.resize(copy.size() + 64);
    cb_.K0CbSendBusy = 1;
    u8* buffer = cb_.K0CbSendBuffer;
    std::memcpy(buffer, copy.data(), packet.size());
    int before = catcher_->sendEmpty.load();
    cb_.Send(&cb_, buffer, static_cast<u16>(packet.size()));
    return WaitFor([&] { return catcher_->sendEmpty.load() > before; }, 3000);
  }

 private:
  // The K0Cb comes first so that the hang-up post finds its net.
  struct Block {
    K0Cb cb;
    std::atomic<bool> done{false};
  };
  static constexpr u32 kRing = 65000;
  KtlStack* stack_;
  Catcher* catcher_ = nullptr;
  Block block_;
  K0Cb& cb_ = block_.cb;
  K3HlpCirBuf sendRing_{};
  K3HlpCirBuf recvRing_{};
  KtlDrvPart* part_ = nullptr;
  bool opened_ = false;
  bool hungUp_ = false;
};

// A long-header session packet in memory form to port 5 of a station.
inline std::vector<u8> DataPacket(const u8 dst[6], const u8 src[6], const std::string& data,
                                  u8 flags = 0x11, u8 command = 0) {
  std::vector<u8> p(26 + data.size(), 0);
  p[0] = KX_PAC_MAGIC;
  p[1] = flags;
  p[2] = flags;
  p[3] = static_cast<u8>(data.size() & 0xFF);
  p[4] = static_cast<u8>(data.size() >> 8);
  p[7] = command;
  p[10] = 1;
  p[11] = 5;
  if (dst != nullptr) std::memcpy(&p[12], dst, 6);
  p[18] = 1;
  p[19] = 5;
  if (src != nullptr) std::memcpy(&p[20], src, 6);
  std::memcpy(p.data() + 26, data.data(), data.size());
  return p;
}

// A call record (commands 0xF1 to 0xF6) in memory form, to port 2.
inline std::vector<u8> CallPacket(const u8 dst[6], const u8 src[6], u8 command) {
  std::vector<u8> p = DataPacket(dst, src, std::string(86, '\0'), 0x01, command);
  p[11] = 2;
  p[19] = 2;
  return p;
}

inline std::vector<u8> ToWire(std::vector<u8> p) {
  p.resize(p.size() + 64);
  u32 n = K3HlpConvertKTLPacket(nullptr, p.data(), 0, static_cast<u32>(p.size()));
  p.resize(n == KTL_PACKET_BAD ? 0 : n);
  return p;
}

inline std::string Body(const std::vector<u8>& p) {
  if (p.size() < 26) return {};
  return std::string(p.begin() + 26, p.end());
}

// A free TCP or UDP port on loopback (host order), below the range that
// outgoing connections of tests running alongside take their ports from.
inline u16 FreePort(int type = SOCK_STREAM) { return testports::FreeLoopbackPort(type); }

// Whether a socket listens on the loopback or any address at the port
// (/proc/net/tcp state 0A): a listen follows the bind, so a taken port is
// not yet a listening one.
inline bool Listening(u16 port) {
  FILE* f = fopen("/proc/net/tcp", "r");
  if (f == nullptr) return false;
  char line[512];
  bool found = false;
  char want[8];
  snprintf(want, sizeof want, ":%04X", port);
  while (!found && fgets(line, sizeof line, f) != nullptr) {
    char local[64] = {0}, remote[64] = {0}, state[8] = {0};
    if (sscanf(line, "%*s %63s %63s %7s", local, remote, state) != 3) continue;
    const char* colon = strchr(local, ':');
    found = colon != nullptr && std::strcmp(colon, want) == 0 && std::strcmp(state, "0A") == 0;
  }
  fclose(f);
  return found;
}

inline void SetText(u8 field[32], const char* text) {
  std::memset(field, 0, 32);
  std::memcpy(field, text, std::strlen(text) < 32 ? std::strlen(text) : 32);
}

}  // namespace drvtest
