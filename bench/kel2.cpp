// The key exchange of the encryption layer per algorithm choice, between two
// layer instances over an in-process level-2 RPC, next to OpenSSL's own
// Diffie-Hellman of the same size in the same run, both with the two key
// generations timed and with the keys made beforehand (as the layer's key
// pool holds them ready), then two EVP_PKEY_derive calls; and an encrypted level-3 stream
// (send and receive states of the layer) next to the same bytes moved
// unencrypted.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "ktl/kel/kel_defaults.hpp"
#include "ktl/kel/kel_kex.hpp"
#include "ktl/kel/kel_kex_rpc.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_stream.hpp"

namespace {

[[noreturn]] void Fail(const char* what) {
  fprintf(stderr, "%s failed\n", what);
  ERR_print_errors_fp(stderr);
  std::abort();
}

KelLayer* g_a = nullptr;
KelLayer* g_b = nullptr;
const u8 kAddrA[8] = {1, 0, 10, 0, 0, 1, 0, 1};
const u8 kAddrB[8] = {1, 0, 10, 0, 0, 2, 0, 1};

u16 ToB(void*, u8* request, u8* reply, u16, u8) {
  u8 req[KEL2CPK_RECORD];
  memcpy(req, request, sizeof(req));
  memcpy(req + 10, kAddrA, 8);
  return KEL2CPk_ServerPostHandler(g_b, req, reply) ? 0 : 1;
}

KelKeyHandle GetKey(u8 choice, u32 flags = 1, KelKeyHandle existing = 0) {
  KelKeyRequest r;
  r.sender = const_cast<u8*>(kAddrB);
  r.flags = flags;
  r.choice = choice;
  r.handle = existing;
  memset(r.purpose, 'B', 64);
  if (KelKeyClientGetKey(&r, g_a) != 0) std::abort();
  return r.handle;
}

void Kill(KelKeyHandle h) {
  KelKeyRequest r;
  r.flags = KELREQ_KILL;
  r.handle = h;
  KelKeyClientGetKey(&r, g_a);
}

void BM_KelKeyExchange(benchmark::State& state) {
  const u8 choice = u8(state.range(0));
  Kill(GetKey(choice));  // the group is generated and checked once, before timing
  for (auto _ : state) {
    KelKeyHandle h = GetKey(choice);
    state.PauseTiming();
    Kill(h);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_KelKeyExchange)
    ->Arg(2)
    ->Arg(3)
    ->Arg(6)
    ->Arg(7)
    ->Arg(21)
    ->Unit(benchmark::kMillisecond);

EVP_PKEY* Params(const u8* desc, const KelDhSize* size) {
  KelDhGroup* g = KEL0DH_GroupNew(size, desc);
  if (KEL0DH_earlyGen_MEX(g) != 2) std::abort();
  OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_FFC_P, g->p);
  OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_FFC_G, g->g);
  // OpenSSL refuses q of these sizes for key generation (FIPS (L, N) pairs);
  // without q it draws private exponents of the same length as the layer's.
  OSSL_PARAM_BLD_push_int(b, OSSL_PKEY_PARAM_DH_PRIV_LEN, int(size->lq));
  OSSL_PARAM* p = OSSL_PARAM_BLD_to_param(b);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* pkey = nullptr;
  if (EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEY_PARAMETERS, p) != 1)
    Fail("EVP_PKEY_fromdata");
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(p);
  OSSL_PARAM_BLD_free(b);
  KEL0DH_GroupFree(g);
  return pkey;
}

// range(0): group bits; range(1): 1 when the key pairs are made before the
// timed part, as the layer's key pool holds them ready (like for like with
// BM_KelKeyExchange, which draws on that pool); 0 when both are made every
// time.
void BM_OpenSSLDH(benchmark::State& state) {
  const int bits = int(state.range(0));
  const bool keysReady = state.range(1) != 0;
  const u8* desc = bits == 1024   ? KEL0DH1024_DefParam
                   : bits == 2048 ? KEL0DH2048_DefParam
                                  : KEL0DH4096_DefParam;
  const KelDhSize* size = bits == 1024   ? &KEL0DH1024_Size
                          : bits == 2048 ? &KEL0DH2048_Size
                                         : &KEL0DH4096_Size;
  EVP_PKEY* params = Params(desc, size);
  std::vector<u8> secret(size->valueBytes);
  for (auto _ : state) {
    EVP_PKEY* keys[2] = {};
    if (keysReady) state.PauseTiming();
    for (auto& k : keys) {
      EVP_PKEY_CTX* kc = EVP_PKEY_CTX_new(params, nullptr);
      if (EVP_PKEY_keygen_init(kc) != 1 || EVP_PKEY_keygen(kc, &k) != 1) Fail("EVP_PKEY_keygen");
      EVP_PKEY_CTX_free(kc);
    }
    if (keysReady) state.ResumeTiming();
    for (int i = 0; i < 2; ++i) {
      EVP_PKEY_CTX* dc = EVP_PKEY_CTX_new(keys[i], nullptr);
      size_t n = secret.size();
      if (EVP_PKEY_derive_init(dc) != 1 || EVP_PKEY_derive_set_peer(dc, keys[1 - i]) != 1 ||
          EVP_PKEY_derive(dc, secret.data(), &n) != 1)
        Fail("EVP_PKEY_derive");
      EVP_PKEY_CTX_free(dc);
    }
    EVP_PKEY_free(keys[0]);
    EVP_PKEY_free(keys[1]);
  }
  EVP_PKEY_free(params);
}
BENCHMARK(BM_OpenSSLDH)
    ->ArgNames({"bits", "keys_ready"})
    ->ArgsProduct({{1024, 2048, 4096}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

// Moves n bytes from a send state through a byte queue into a receive state,
// the way the stream engine does.
struct Pipe {
  KEL1Ktl3SendState* tx;
  KEL1Ktl3RecvState* rx;
  std::vector<u8> wire;
  size_t wireRead = 0;
  size_t got = 0;
  void Step(const u8* data, size_t n, size_t* taken, bool flush) {
    KEL1Ktl3View v;
    KEL1Ktl3SendView(tx, &v);
    size_t room = v.inCapacity - *v.inFill;
    size_t take = n < room ? n : room;
    if (take) memcpy(v.in + *v.inFill, data, take);
    *v.inFill = u16(*v.inFill + take);
    *taken = take;
    if (!KEL1Ktl3Send(tx, flush)) std::abort();
    KEL1Ktl3SendView(tx, &v);
    wire.insert(wire.end(), v.out + *v.outPos, v.out + *v.outLen);
    *v.outPos = *v.outLen;
  }
  void Drain() {
    for (;;) {
      KEL1Ktl3View v;
      KEL1Ktl3ReceiveView(rx, &v);
      bool moved = false;
      if (*v.outLen > *v.outPos) {
        got += *v.outLen - *v.outPos;
        *v.outPos = *v.outLen;
        moved = true;
      }
      size_t want = v.inCapacity - *v.inFill;
      size_t have = wire.size() - wireRead;
      size_t n = want < have ? want : have;
      if (n) {
        memcpy(v.in + *v.inFill, wire.data() + wireRead, n);
        wireRead += n;
        *v.inFill = u16(*v.inFill + n);
        moved = true;
      }
      if (!KEL1Ktl3Receive(rx)) std::abort();
      if (!moved) break;
    }
    wire.erase(wire.begin(), wire.begin() + long(wireRead));
    wireRead = 0;
  }
};

constexpr size_t kStreamBytes = 8 << 20;

void BM_KelStreamEncrypted(benchmark::State& state) {
  const KelKeyHandle h = GetKey(6);
  u32 remote = 0;
  KEL2CGetRemoteHandle(h, &remote, g_a);
  Pipe p{KEL1Ktl3SendInit(h, g_a), KEL1Ktl3ReceiveInit(g_b), {}, 0, 0};
  std::vector<u8> data(kStreamBytes, 0x5C);
  for (auto _ : state) {
    size_t pos = 0;
    while (pos < data.size()) {
      size_t taken = 0;
      p.Step(data.data() + pos, data.size() - pos, &taken, pos + taken >= data.size());
      pos += taken;
      p.Drain();
    }
    size_t t = 0;
    p.Step(nullptr, 0, &t, true);
    p.Drain();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kStreamBytes));
  KEL1Ktl3SendFree(p.tx);
  KEL1Ktl3ReceiveFree(p.rx);
}
BENCHMARK(BM_KelStreamEncrypted)->Unit(benchmark::kMillisecond);

void BM_StreamUnencrypted(benchmark::State& state) {
  // The same engine steps without the layer: 32,696-byte messages copied in
  // and out of the same buffers and queue.
  std::vector<u8> data(kStreamBytes, 0x5C), in(32704 + 160), out(32704 + 160);
  std::vector<u8> wire;
  size_t got = 0;
  for (auto _ : state) {
    for (size_t pos = 0; pos < data.size(); pos += 32696) {
      size_t n = std::min<size_t>(32696, data.size() - pos);
      memcpy(in.data() + 8, data.data() + pos, n);
      wire.insert(wire.end(), in.begin(), in.begin() + long(n + 8));
      memcpy(out.data(), wire.data(), wire.size());
      got += wire.size() - 8;
      wire.clear();
    }
  }
  benchmark::DoNotOptimize(got);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kStreamBytes));
}
BENCHMARK(BM_StreamUnencrypted)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  g_a = KelLayerNew();
  g_b = KelLayerNew();
  for (KelLayer* l : {g_a, g_b}) {
    u8 cfg[KEL_CONFIG_SIZE];
    KELConfigGet(cfg, sizeof(cfg), l);
    cfg[KELCFG_SERVER] = 1;
    KELConfigSet(cfg, sizeof(cfg), l);
    if (!KEL_Init(l)) {
      fprintf(stderr, "KEL_Init failed\n");
      return 1;
    }
  }
  KEL2CPk_SetRpcCall(g_a, ToB, nullptr);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  KEL_Done(g_a);
  KEL_Done(g_b);
  KelLayerFree(g_a);
  KelLayerFree(g_b);
  return 0;
}
