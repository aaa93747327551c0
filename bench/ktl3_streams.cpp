// Level-3 streams between two transport stacks over loopback TCP (TCP line
// nets), as a stream session stacks them: a compression stream (NONE or LOW)
// on the level-2 session, or on an encryption stream (AES-256 + SHA-256, key
// agreed over the session) when encryption is on. Each is next to a plain
// loopback TCP socket pair moving the same bytes in the same pattern in the
// same run; with encryption the socket pair carries every message enciphered
// with OpenSSL EVP AES-256-CBC and HMAC-SHA-256 (encrypt then MAC, a fresh IV
// per message), checked and deciphered at the other end. Counters: both
// throughputs, their ratio and the process CPU time per MB.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl3.hpp"
#include "ktl/core/ktl3_bind.hpp"
#include "ktl/kel/kel.hpp"
#include "ktl/kel/kel_kex.hpp"
#include "ktl/kel/kel_transport.hpp"
#include "ktl_flow.hpp"
#include "ktl_tcp_stacks.hpp"

namespace {

// Byte o of every stream is Data()[o % kPeriod]; the array runs 64 KB past
// the period so that every block of the stream is one run of it. Half of the
// 64-byte lines repeat the line before with one byte changed, so LOW packs
// it to a bit over half, like screen data with some repetition.
constexpr size_t kPeriod = (1u << 20) + 7;

const std::vector<u8>& Data() {
  static const std::vector<u8> data = [] {
    std::vector<u8> d(kPeriod + 65536);
    std::mt19937 rng(18);
    for (size_t i = 0; i < kPeriod; i += 64) {
      bool repeat = i >= 64 && (rng() & 1);
      for (size_t j = i; j < i + 64 && j < kPeriod; ++j)
        d[j] = repeat ? d[j - 64] : static_cast<u8>(rng());
      size_t changed = i + rng() % 64;
      if (repeat && changed < kPeriod) d[changed] ^= 0x21;
    }
    for (size_t i = kPeriod; i < d.size(); ++i) d[i] = d[i - kPeriod];
    return d;
  }();
  return data;
}

const u8* At(u64 offset) {
  return Data().data() + offset % kPeriod;
}

// The two stacks with room for level-3 streams, the encryption layer
// running and its key exchange served by stack b.
struct Stations {
  ktlflow::TcpStacks tcp{Ktl3CoreOps(), 16};
  std::string root = getenv("ZELVO_ROOT") ? getenv("ZELVO_ROOT") : "";
  bool kel = false;

  Stations() {
    if (!tcp.ok || root.empty()) return;
    // The layer takes its entropy from the root's random devices.
    std::filesystem::create_directories(root + "/dev");
    if (symlink("/dev/random", (root + "/dev/random").c_str()) != 0 ||
        symlink("/dev/urandom", (root + "/dev/urandom").c_str()) != 0)
      return;
    if (KelKeyServerClientInit(1, 0, 0) != 0) return;
    KtlStackScope scope(tcp.b->stack);
    kel = KelTransportAttachLevel2() == 0;
  }
  ~Stations() {
    if (kel) {
      KtlStackScope scope(tcp.b->stack);
      KelTransportDetachLevel2();
    }
    KEL_Done();
    std::error_code ec;
    std::filesystem::remove_all(root + "/dev", ec);
  }
};

Stations& Shared() {
  static Stations stations;
  return stations;
}

void* Alloc(KtlStack* stack, void* port, u8 type, u8 parm, u8 send, u32 key) {
  KtlStackScope scope(stack);
  DCB d{};
  d.DCbCmd = DCB_CMD_STREAM_ALLOC;
  d.DCbPort = port;
  DcbSetU8(&d, K3DCB_POS_TYPE, type);
  DcbSetU8(&d, K3DCB_POS_PARM, parm);
  DcbSetU8(&d, K3DCB_POS_DIRECTION, send);
  DcbSetU32(&d, K3DCB_POS_KEYHANDLE, key);
  return Ktl3Submit(&d) == 0 ? d.DCbPort : nullptr;
}

// A session of its own per case (hanging up a stream hangs up the session
// below it, so cases never share one), with the send streams on a and the
// receive streams on b; kept until the process ends.
struct Streams {
  drvtest::L2Block call, listen;
  void* tx = nullptr;
  void* rx = nullptr;
};

Streams* Open(Stations& st, u8 kind, bool crypt) {
  static std::map<int, std::unique_ptr<Streams>> open;
  std::unique_ptr<Streams>& s = open[kind * 2 + crypt];
  if (s) return s->tx && s->rx ? s.get() : nullptr;
  s = std::make_unique<Streams>();
  if (!st.tcp.Session(s->call, s->listen)) return nullptr;
  KtlStack* a = st.tcp.a->stack;
  KtlStack* b = st.tcp.b->stack;
  void* txBelow = s->call.dcb.DCbPort;
  void* rxBelow = s->listen.dcb.DCbPort;
  if (crypt) {
    if (!st.kel) return nullptr;
    KtlAddr peer = static_cast<KyCb*>(s->call.dcb.DCbPort)->KyPeer;
    KelKeyRequest r;
    r.sender = &peer;
    r.timeout = 90;
    r.choice = 6;  // the stream's set: AES-256 with SHA-256
    std::memset(r.purpose, 'B', sizeof r.purpose);
    {
      KtlStackScope scope(a);
      if (KelKeyClientGetKey(&r) != 0) return nullptr;
    }
    // Both directions, as a session has them: a receive stream takes the
    // announced key over for the send stream of its session, and b's send
    // stream starts without a key of its own.
    void* aRx = Alloc(a, txBelow, K3STREAM_CRYPT, 0, 0, 0);
    void* bTx = Alloc(b, rxBelow, K3STREAM_CRYPT, 0, 1, 0);
    txBelow = Alloc(a, txBelow, K3STREAM_CRYPT, 0, 1, r.handle);
    rxBelow = Alloc(b, rxBelow, K3STREAM_CRYPT, 0, 0, 0);
    if (!aRx || !bTx || !txBelow || !rxBelow) return nullptr;
  }
  s->tx = Alloc(a, txBelow, K3STREAM_COMPRESS, kind, 1, 0);
  s->rx = Alloc(b, rxBelow, K3STREAM_COMPRESS, kind, 0, 0);
  return s->tx && s->rx ? s.get() : nullptr;
}

// Blocks of one side of a stream, kept `depth` outstanding and completed in
// the order they were submitted.
class Window {
 public:
  Window(KtlStack* stack, void* port, u32 depth) : stack_(stack), port_(port), slots_(depth) {
    for (Slot& s : slots_) s.owner = this;
  }
  // Submits block k (slot k % depth) after waiting for the block that used
  // the slot before; false when that one failed or took over a minute.
  bool Submit(u64 k, u8 cmd, u8* buffer, u16 len) {
    Slot& s = slots_[k % slots_.size()];
    if (k >= slots_.size() && !Wait(s)) return false;
    s.dcb = DCB{};
    s.dcb.DCbCmd = cmd;
    s.dcb.DCbPort = port_;
    s.dcb.DCbBuffer = buffer;
    s.dcb.DCbBufLen = len;
    s.dcb.DCbPostRoutine = Post;
    s.done = false;
    KtlStackScope scope(stack_);
    Ktl3Submit(&s.dcb);
    return true;
  }
  // Waits for block k; its block, or null on failure.
  const DCB* Done(u64 k) {
    Slot& s = slots_[k % slots_.size()];
    return Wait(s) ? &s.dcb : nullptr;
  }
  // Waits for every block still out.
  bool Drain(u64 submitted) {
    bool ok = true;
    for (u64 k = submitted > slots_.size() ? submitted - slots_.size() : 0; k < submitted; ++k)
      ok = Done(k) != nullptr && ok;
    return ok;
  }

 private:
  struct Slot {
    DCB dcb{};
    Window* owner = nullptr;
    bool done = true;
  };
  static void Post(DCB* d) {
    auto* s = reinterpret_cast<Slot*>(d);
    Window* w = s->owner;
    std::lock_guard<std::mutex> hold(w->mu_);
    s->done = true;
    w->cv_.notify_all();
  }
  bool Wait(Slot& s) {
    std::unique_lock<std::mutex> hold(mu_);
    bool done = cv_.wait_for(hold, std::chrono::seconds(60), [&] { return s.done; });
    return done && s.dcb.DCbRetCode == 0;
  }

  KtlStack* stack_;
  void* port_;
  std::vector<Slot> slots_;
  std::mutex mu_;
  std::condition_variable cv_;
};

// Receive blocks are filled to their length (no early completion), so the
// stream is cut into exactly these pieces whatever the message size.
constexpr u16 kReceiveBlock = 32768;

// Moves `messages` messages of `size` bytes from stream offset `offset` as
// SEND blocks (end of message), `depth` outstanding, and receives and checks
// them with `depth` RECEIVE blocks. False on a lost, failed or wrong byte.
bool StreamRun(Stations& st, Streams& s, u64 offset, u16 size, u32 messages, u32 depth) {
  const u64 total = u64(size) * messages;
  const u64 pieces = (total + kReceiveBlock - 1) / kReceiveBlock;
  bool sent = true;
  std::thread sender([&] {
    Window w(st.tcp.a->stack, s.tx, depth);
    for (u64 k = 0; k < messages && sent; ++k)
      sent = w.Submit(k, DCB_CMD_SEND, const_cast<u8*>(At(offset + k * size)), size);
    sent = w.Drain(messages) && sent;
  });
  Window w(st.tcp.b->stack, s.rx, depth);
  std::vector<std::vector<u8>> bufs(depth, std::vector<u8>(kReceiveBlock));
  auto len = [&](u64 k) { return u16(std::min<u64>(kReceiveBlock, total - k * kReceiveBlock)); };
  bool ok = true;
  u64 k = 0;
  for (; k < pieces && k < depth; ++k) w.Submit(k, DCB_CMD_RECEIVE, bufs[k].data(), len(k));
  for (u64 done = 0; done < pieces && ok; ++done) {
    const DCB* d = w.Done(done);
    ok = d != nullptr && d->DCbBufLen == len(done) &&
         std::memcmp(bufs[done % depth].data(), At(offset + done * kReceiveBlock), len(done)) == 0;
    if (ok && k < pieces) {
      w.Submit(k, DCB_CMD_RECEIVE, bufs[k % depth].data(), len(k));
      ++k;
    }
  }
  if (!ok) w.Drain(k);  // gives the blocks still out a minute before they go away
  sender.join();
  return ok && sent;
}

// The reference cipher: AES-256-CBC and HMAC-SHA-256 under one key pair,
// one instance per side (seal: the sending side).
class Evp {
 public:
  Evp(const u8* key, const u8* macKey, bool seal) {
    EVP_CipherInit_ex(ctx_, EVP_aes_256_cbc(), nullptr, key, nullptr, seal ? 1 : 0);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
    EVP_MAC_init(mac_, macKey, 32, params);
  }
  ~Evp() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_MAC_CTX_free(mac_);
    EVP_MAC_free(alg_);
  }
  Evp(const Evp&) = delete;
  Evp& operator=(const Evp&) = delete;

  // IV, cipher text and tag of n bytes into out; the length written.
  size_t Seal(const u8* in, size_t n, u8* out) {
    int a = 0, b = 0;
    RAND_bytes(out, 16);
    EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, out);
    EVP_EncryptUpdate(ctx_, out + 16, &a, in, int(n));
    EVP_EncryptFinal_ex(ctx_, out + 16 + a, &b);
    size_t sealed = 16 + size_t(a + b);
    Tag(out, sealed, out + sealed);
    return sealed + 32;
  }
  // Checks and deciphers a sealed message; the plain length, or -1.
  long Open(const u8* in, size_t n, u8* out) {
    u8 tag[32];
    if (n < 48) return -1;
    Tag(in, n - 32, tag);
    if (CRYPTO_memcmp(tag, in + n - 32, 32) != 0) return -1;
    int a = 0, b = 0;
    EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, in);
    if (EVP_DecryptUpdate(ctx_, out, &a, in + 16, int(n - 48)) != 1 ||
        EVP_DecryptFinal_ex(ctx_, out + a, &b) != 1)
      return -1;
    return a + b;
  }

 private:
  void Tag(const u8* p, size_t n, u8* out) {
    size_t len = 0;
    EVP_MAC_init(mac_, nullptr, 0, nullptr);
    EVP_MAC_update(mac_, p, n);
    EVP_MAC_final(mac_, out, &len, 32);
  }
  EVP_CIPHER_CTX* ctx_ = EVP_CIPHER_CTX_new();
  EVP_MAC* alg_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* mac_ = EVP_MAC_CTX_new(alg_);
};

bool WriteAll(int fd, const u8* p, size_t n) {
  while (n) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

bool ReadAll(int fd, u8* p, size_t n) {
  while (n) {
    ssize_t r = read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// The same messages over the socket pair: written back to back, read in
// the receive blocks' pieces and checked. With keys, every message is sealed
// before it is written (a u32 length in front) and opened after it is read.
bool SocketRun(ktlflow::TcpPair& p, u64 offset, u16 size, u32 messages, const u8* keys) {
  const u64 total = u64(size) * messages;
  bool sent = true;
  std::thread writer([&] {
    std::unique_ptr<Evp> evp(keys ? new Evp(keys, keys + 32, true) : nullptr);
    std::vector<u8> sealed(4 + 16 + size + 16 + 32);
    for (u64 k = 0; k < messages && sent; ++k) {
      const u8* m = At(offset + k * size);
      if (!evp) {
        sent = WriteAll(p.out, m, size);
        continue;
      }
      u32 n = u32(evp->Seal(m, size, sealed.data() + 4));
      std::memcpy(sealed.data(), &n, 4);
      sent = WriteAll(p.out, sealed.data(), 4 + n);
    }
  });
  std::unique_ptr<Evp> evp(keys ? new Evp(keys, keys + 32, false) : nullptr);
  std::vector<u8> buf(keys ? 16 + size + 16 + 32 : kReceiveBlock), plain(size + 16);
  bool ok = true;
  for (u64 got = 0; got < total && ok;) {
    if (!evp) {
      size_t n = std::min<u64>(kReceiveBlock, total - got);
      ok = ReadAll(p.in, buf.data(), n) && std::memcmp(buf.data(), At(offset + got), n) == 0;
      got += n;
      continue;
    }
    u32 n = 0;
    ok = ReadAll(p.in, reinterpret_cast<u8*>(&n), 4) && n <= buf.size() &&
         ReadAll(p.in, buf.data(), n);
    long m = ok ? evp->Open(buf.data(), n, plain.data()) : -1;
    ok = m == size && std::memcmp(plain.data(), At(offset + got), size) == 0;
    got += size;
  }
  if (!ok) shutdown(p.in, SHUT_RDWR);  // the writer stops too
  writer.join();
  return ok && sent;
}

// range(0): compression kind (1 NONE, 2 LOW); range(1): encryption (0 off,
// 1 on); range(2): message size; range(3): messages outstanding; range(4):
// messages per batch.
void BM_Ktl3Stream(benchmark::State& state) {
  Stations& st = Shared();
  const u8 kind = u8(state.range(0));
  const bool crypt = state.range(1) != 0;
  Streams* s = st.tcp.ok ? Open(st, kind, crypt) : nullptr;
  if (s == nullptr) {
    state.SkipWithError(crypt && !st.kel ? "no encryption layer" : "no stream session");
    return;
  }
  const u16 size = u16(state.range(2));
  const u32 depth = u32(state.range(3)), messages = u32(state.range(4));
  u8 keys[64];
  RAND_bytes(keys, sizeof keys);
  ktlflow::TcpPair plain;
  ktlflow::Cost ktl, ref;
  ktlflow::Tally before = ktlflow::Tally::Of(st.tcp.a->stack, st.tcp.b->stack);
  u64 offset = 0;
  for (auto _ : state) {
    ktlflow::Meter m;
    if (!StreamRun(st, *s, offset, size, messages, depth)) {
      state.SkipWithError("stream bytes lost, wrong or failed");
      return;
    }
    ktlflow::Cost c = m.Stop();
    ktl += c;
    state.SetIterationTime(c.wall);
    ktlflow::Meter p;
    if (!SocketRun(plain, offset, size, messages, crypt ? keys : nullptr)) {
      state.SkipWithError("socket pair failed");
      return;
    }
    ref += p.Stop();
    offset += u64(size) * messages;
  }
  double mb = double(state.iterations()) * messages * size / 1e6;
  state.SetBytesProcessed(int64_t(state.iterations() * messages * size));
  state.counters["ktl_MB/s"] = mb / ktl.wall;
  state.counters["plain_MB/s"] = mb / ref.wall;
  state.counters["ratio"] = ref.wall / ktl.wall;
  state.counters["ktl_cpu_ms/MB"] = 1e3 * ktl.cpu / mb;
  state.counters["plain_cpu_ms/MB"] = 1e3 * ref.cpu / mb;
  state.counters["ktl_cs/message"] = ktl.switches / (double(state.iterations()) * messages);
  state.counters["plain_cs/message"] = ref.switches / (double(state.iterations()) * messages);
  ktlflow::Tally::Of(st.tcp.a->stack, st.tcp.b->stack).Report(state, before);
}
BENCHMARK(BM_Ktl3Stream)
    ->ArgNames({"cmp", "crypt", "size", "outstanding", "messages"})
    ->Args({K3CMP_NONE, 0, 32768, 4, 128})
    ->Args({K3CMP_LOW, 0, 32768, 4, 128})
    ->Args({K3CMP_NONE, 1, 32768, 4, 128})
    ->Args({K3CMP_LOW, 1, 32768, 4, 128})
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
