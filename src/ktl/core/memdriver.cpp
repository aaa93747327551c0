#include "ktl/core/memdriver.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "ktl/core/ktl_core.hpp"

namespace {

using Clock = std::chrono::steady_clock;

struct Event {
  Clock::time_point due;
  u64 seq;
  KtlMemNet* net;
  bool sendDone;  // else: deliver bytes
  std::vector<u8> bytes;
};

struct EventOrder {
  bool operator()(const Event& a, const Event& b) const {
    return a.due != b.due ? a.due < b.due : a.seq < b.seq;
  }
};

KtlMemNet* NetOf(K0Cb* cb) {
  return reinterpret_cast<KtlMemNet*>(cb);
}

constexpr u32 kRingSize = 65000;

}  // namespace

struct KtlMemFabric::Impl {
  mutable std::mutex mutex;  // queue, nets, statistics, random generator
  std::condition_variable cv;
  std::mutex callbackMutex;  // held while a driver callback runs
  std::multiset<Event, EventOrder> queue;
  std::vector<KtlMemNet*> nets;
  std::mt19937 rng;
  KtlMemFaults faults;
  KtlMemStats stats;
  u64 seq = 0;
  bool stop = false;
  bool inCallback = false;
  std::thread worker;

  explicit Impl(u32 seed) : rng(seed) {}

  bool Chance(u32 perMille) {
    if (perMille == 0) return false;
    return std::uniform_int_distribution<u32>(0, 999)(rng) < perMille;
  }

  void Push(KtlMemNet* to, std::vector<u8> bytes, u32 delayMs, bool sendDone) {
    Event ev{Clock::now() + std::chrono::milliseconds(delayMs), seq++, to, sendDone,
             std::move(bytes)};
    queue.insert(std::move(ev));
    cv.notify_all();
  }

  // Under mutex: the faults applied to one packet for one receiver.
  void Route(KtlMemNet* to, const std::vector<u8>& wire) {
    if (Chance(faults.dropPerMille)) {
      ++stats.dropped;
      return;
    }
    u32 copies = 1;
    if (Chance(faults.duplicatePerMille)) {
      ++stats.duplicated;
      copies = 2;
    }
    for (u32 c = 0; c < copies; ++c) {
      std::vector<u8> bytes = wire;
      if (Chance(faults.corruptPerMille) && !bytes.empty()) {
        ++stats.corrupted;
        u32 at = std::uniform_int_distribution<u32>(0, static_cast<u32>(bytes.size()) - 1)(rng);
        bytes[at] ^= static_cast<u8>(1 + std::uniform_int_distribution<u32>(0, 254)(rng));
      }
      u32 delay = faults.delayMinMs;
      if (faults.delayMaxMs > faults.delayMinMs)
        delay = std::uniform_int_distribution<u32>(faults.delayMinMs, faults.delayMaxMs)(rng);
      if (Chance(faults.reorderPerMille)) {
        ++stats.reordered;
        delay += 5 + faults.delayMaxMs;
      }
      Push(to, std::move(bytes), delay, false);
    }
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
      if (queue.empty()) {
        cv.wait(lock);
        continue;
      }
      auto first = queue.begin();
      if (first->due > Clock::now()) {
        cv.wait_until(lock, first->due);
        continue;
      }
      auto node = queue.extract(first);
      Event ev = std::move(node.value());
      bool alive = std::find(nets.begin(), nets.end(), ev.net) != nets.end();
      if (!alive || (!ev.sendDone && ev.net->down)) {
        if (!ev.sendDone) ++stats.dropped;
        continue;
      }
      inCallback = true;
      lock.unlock();
      {
        std::lock_guard<std::mutex> cb(callbackMutex);
        if (ev.sendDone) {
          K0cSendPost(&ev.net->cb);
        } else {
          u32 total = K3HlpConvertKTLPacket(&ev.net->cb, ev.bytes.data(), 1,
                                            static_cast<u32>(ev.bytes.size()));
          if (total == KTL_PACKET_BAD) {
            std::lock_guard<std::mutex> g(mutex);
            ++stats.rejected;
          } else {
            K0cRecvPost(&ev.net->cb, ev.bytes.data(), total);
            std::lock_guard<std::mutex> g(mutex);
            ++stats.delivered;
          }
        }
      }
      lock.lock();
      inCallback = false;
      cv.notify_all();
    }
  }
};

KtlMemFabric::KtlMemFabric(u32 seed) : impl_(new Impl(seed)) {
  impl_->worker = std::thread([this] { impl_->Run(); });
}

KtlMemFabric::~KtlMemFabric() {
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stop = true;
    impl_->cv.notify_all();
  }
  impl_->worker.join();
  std::vector<KtlMemNet*> nets;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    nets = impl_->nets;
  }
  for (KtlMemNet* n : nets) DestroyNet(n);
}

KtlMemNet* KtlMemFabric::CreateNet(const u8 station[6], u16 netNumber, u16 maxPacketLen) {
  KtlMemNet* n = new KtlMemNet{};
  n->fabric = this;
  std::memcpy(n->station, station, 6);
  K0Cb& cb = n->cb;
  cb.K0CbProtocol = KTL_PROT_MEMORY;
  cb.K0CbNetNumber = netNumber;
  cb.OpenCb = OpenCb;
  cb.CloseCb = CloseCb;
  cb.Call = Call;
  cb.Listen = Listen;
  cb.HangUp = HangUp;
  cb.Send = Send;
  cb.MaxPacketLen = maxPacketLen;
  cb.ReadMaxPacketLen = maxPacketLen;
  if (!K3HlpStreamCirAlloc(&n->sendRing, kRingSize) ||
      !K3HlpStreamCirAlloc(&n->recvRing, kRingSize)) {
    K3HlpStreamCirDeAlloc(&n->sendRing);
    K3HlpStreamCirDeAlloc(&n->recvRing);
    delete n;
    return nullptr;
  }
  cb.K0CbSendRing = &n->sendRing;
  cb.K0CbSendRingSize = static_cast<u16>(kRingSize);
  cb.K0CbRecvRing = &n->recvRing;
  cb.K0CbRecvRingSize = static_cast<u16>(kRingSize);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->nets.push_back(n);
  return n;
}

void KtlMemFabric::DestroyNet(KtlMemNet* net) {
  if (!net) return;
  std::lock_guard<std::mutex> cb(impl_->callbackMutex);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto it = std::find(impl_->nets.begin(), impl_->nets.end(), net);
    if (it == impl_->nets.end()) return;
    impl_->nets.erase(it);
    for (auto e = impl_->queue.begin(); e != impl_->queue.end();)
      e = e->net == net ? impl_->queue.erase(e) : std::next(e);
    impl_->cv.notify_all();
  }
  kyuFree(&net->cb.K0CbSendBuffer);
  kyuFree(&net->cb.K0CbRecvBuffer);
  K3HlpStreamCirDeAlloc(&net->sendRing);
  K3HlpStreamCirDeAlloc(&net->recvRing);
  delete net;
}

void KtlMemFabric::SetFaults(const KtlMemFaults& faults) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->faults = faults;
}

KtlMemStats KtlMemFabric::Stats() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->stats;
}

void KtlMemFabric::InjectWire(KtlMemNet* to, const u8* wire, u32 length) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->Push(to, std::vector<u8>(wire, wire + length), 0, false);
}

void KtlMemFabric::InjectMemory(KtlMemNet* to, const u8* packet, u32 length) {
  std::vector<u8> bytes(packet, packet + length);
  u32 total = K3HlpConvertKTLPacket(nullptr, bytes.data(), 0, length);
  if (total == KTL_PACKET_BAD) return;
  bytes.resize(total);
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->Push(to, std::move(bytes), 0, false);
}

bool KtlMemFabric::WaitIdle(u32 milliseconds) {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [this] { return impl_->queue.empty() && !impl_->inCallback; });
}

// ---------------------------------------------------------------------------
// Driver entry points

u16 KtlMemFabric::OpenCb(K0Cb* cb) {
  KtlMemNet* n = NetOf(cb);
  std::memcpy(cb->K0CbOwnStation, n->station, 6);
  n->down = false;
  return 0;
}

u16 KtlMemFabric::CloseCb(K0Cb*) {
  return 0;
}

u16 KtlMemFabric::Call(K0Cb* cb) {
  cb->K0CbStatus = K0ST_SESSION;
  K0cListenPost(cb);
  return 0;
}

u16 KtlMemFabric::Listen(K0Cb* cb) {
  cb->K0CbStatus = K0ST_SESSION;
  K0cListenPost(cb);
  return 0;
}

u16 KtlMemFabric::HangUp(K0Cb* cb) {
  KtlMemNet* n = NetOf(cb);
  std::lock_guard<std::mutex> lock(n->fabric->impl_->mutex);
  n->down = true;
  return 0;
}

u16 KtlMemFabric::Send(K0Cb* cb, void* buffer, u16 length) {
  KtlMemNet* n = NetOf(cb);
  Impl* impl = n->fabric->impl_.get();
  std::vector<u8> wire(static_cast<const u8*>(buffer), static_cast<const u8*>(buffer) + length);
  u32 total = K3HlpConvertKTLPacket(cb, wire.data(), 0, length);
  std::lock_guard<std::mutex> lock(impl->mutex);
  if (total != KTL_PACKET_BAD) {
    wire.resize(total);
    ++impl->stats.sent;
    static const u8 zero[6] = {0, 0, 0, 0, 0, 0};
    bool unicast = (wire[1] & KxPacTyLongHdr) && std::memcmp(wire.data() + 12, zero, 6) != 0;
    for (KtlMemNet* to : impl->nets) {
      if (to == n || to->down) continue;
      if (unicast && std::memcmp(to->station, wire.data() + 12, 6) != 0) continue;
      impl->Route(to, wire);
    }
  }
  // The line took the bytes: completion comes from the fabric's thread.
  impl->Push(n, {}, 0, true);
  return 0;
}
