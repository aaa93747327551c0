// Raw stream encryption of the encryption layer per algorithm set, encrypt
// and decrypt, for full (32,696-byte) and small (64-byte) messages, next to
// OpenSSL EVP AES-256-CBC with HMAC-SHA256 (encrypt-then-MAC) on the same
// data in the same run. Prints Google Benchmark's lines, then one table.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "run_table.hpp"

#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_raw.hpp"

namespace {

constexpr int kSets[] = {1, 2, 3, 6, 7};
constexpr int kSizes[] = {32696, 64};

std::vector<u8> Data(size_t n) {
  std::vector<u8> d(n);
  for (size_t i = 0; i < n; ++i) d[i] = static_cast<u8>(i * 131 + 7);
  return d;
}

struct RawPair {
  KEL1RawEncCtx* enc = static_cast<KEL1RawEncCtx*>(KEL0MemAlloc(sizeof(KEL1RawEncCtx)));
  KEL1RawCtx* dec = static_cast<KEL1RawCtx*>(KEL0MemAlloc(sizeof(KEL1RawCtx)));
  explicit RawPair(u32 set) {
    std::vector<u8> material(128);
    RAND_bytes(material.data(), 128);
    enc->h.maxData = dec->h.maxData = 32704;
    if (!KEL1RawEncryptInit(enc, material.data(), set) ||
        !KEL1RawDecryptInit(dec, material.data(), set))
      std::abort();
  }
  ~RawPair() {
    KEL1RawEncryptDone(enc);
    KEL1RawDecryptDone(dec);
    kyuFreeAddr(enc);
    kyuFreeAddr(dec);
  }
};

void BM_Kel(benchmark::State& state) {
  const u32 set = static_cast<u32>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  const bool decrypt = state.range(2) != 0;
  RawPair p(set);
  std::vector<u8> data = Data(size);
  std::vector<u8> block(size + 8 + 96 + KEL_HASH_SLACK);
  std::vector<u8> wire;
  if (decrypt) {
    std::memcpy(block.data() + 8, data.data(), size);
    u32 units = KEL1RawEncrypt(p.enc, block.data(), static_cast<u16>(size));
    wire.assign(block.begin(), block.begin() + units * 32);
    KEL1RawDecryptSave(p.dec);
  }
  for (auto _ : state) {
    if (!decrypt) {
      std::memcpy(block.data() + 8, data.data(), size);
      benchmark::DoNotOptimize(KEL1RawEncrypt(p.enc, block.data(), static_cast<u16>(size)));
    } else {
      std::memcpy(block.data(), wire.data(), wire.size());
      KEL1RawDecryptB0(p.dec, block.data());
      if (KEL1RawDecryptFinish(p.dec, block.data()) != static_cast<i32>(size)) {
        state.SkipWithError("decryption failed");
        break;
      }
      // the same message again: back to the saved chains and counter
      KEL1RawDecryptRestore(p.dec);
      p.dec->h.counter = 1;
      p.dec->h.lastAccepted = 0;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

struct Evp {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* macCtx = EVP_MAC_CTX_new(mac);
  u8 key[32], macKey[32], iv[16];
  Evp() {
    RAND_bytes(key, 32);
    RAND_bytes(macKey, 32);
    RAND_bytes(iv, 16);
    EVP_EncryptInit_ex(enc, EVP_aes_256_cbc(), nullptr, key, iv);
    EVP_DecryptInit_ex(dec, EVP_aes_256_cbc(), nullptr, key, iv);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
        OSSL_PARAM_construct_end()};
    EVP_MAC_init(macCtx, macKey, 32, params);
  }
  ~Evp() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    EVP_MAC_CTX_free(macCtx);
    EVP_MAC_free(mac);
  }
  void Mac(const u8* p, size_t n, u8* out) {
    size_t len = 0;
    EVP_MAC_init(macCtx, nullptr, 0, nullptr);
    EVP_MAC_update(macCtx, p, n);
    EVP_MAC_final(macCtx, out, &len, 32);
  }
  size_t Encrypt(const u8* in, size_t n, u8* out) {
    int a = 0, b = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, iv);
    EVP_EncryptUpdate(enc, out, &a, in, static_cast<int>(n));
    EVP_EncryptFinal_ex(enc, out + a, &b);
    Mac(out, a + b, out + a + b);
    return a + b + 32;
  }
  bool Decrypt(const u8* in, size_t n, u8* out) {
    u8 tag[32];
    Mac(in, n - 32, tag);
    if (CRYPTO_memcmp(tag, in + n - 32, 32) != 0) return false;
    int a = 0, b = 0;
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, iv);
    EVP_DecryptUpdate(dec, out, &a, in, static_cast<int>(n - 32));
    return EVP_DecryptFinal_ex(dec, out + a, &b) == 1;
  }
};

void BM_Evp(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const bool decrypt = state.range(1) != 0;
  Evp evp;
  std::vector<u8> data = Data(size);
  std::vector<u8> wire(size + 64), out(size + 64);
  size_t wireLen = evp.Encrypt(data.data(), size, wire.data());
  for (auto _ : state) {
    if (!decrypt) {
      benchmark::DoNotOptimize(evp.Encrypt(data.data(), size, out.data()));
    } else if (!evp.Decrypt(wire.data(), wireLen, out.data())) {
      state.SkipWithError("decryption failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

BENCHMARK(BM_Kel)->ArgsProduct({{1, 2, 3, 6, 7}, {32696, 64}, {0, 1}})->MinTime(0.2);
BENCHMARK(BM_Evp)->ArgsProduct({{32696, 64}, {0, 1}})->MinTime(0.2);

// Keeps the rate of every run for the table.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) figures.Add(r, "bytes_per_second", 1e-6);
  }
  benchtable::Figures figures;
};

}  // namespace

int main(int argc, char** argv) {
  if (!KEL_Init()) {
    std::fprintf(stderr, "the encryption layer did not start\n");
    return 1;
  }
  benchmark::Initialize(&argc, argv);
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  auto rate = [&](const std::string& name) {
    return reporter.figures.Get(name, "bytes_per_second");
  };
  std::printf("\nMB/s (1 MB = 10^6 bytes)   %12s %12s %12s %12s\n", "32696 enc", "32696 dec",
              "64 enc", "64 dec");
  const char* names[] = {
      "", "set 1 (plain, no MAC)",   "set 2 (HMAC-SHA-1)",       "set 3 (HMAC-SHA-256)", "",
      "", "set 6 (2xAES-128+SHA-1)", "set 7 (2xAES-256+SHA-256)"};
  for (int set : kSets) {
    std::printf("%-26s", names[set]);
    for (int size : kSizes)
      for (int d = 0; d < 2; ++d)
        std::printf(" %12.1f", rate("BM_Kel/" + std::to_string(set) + "/" + std::to_string(size) +
                                    "/" + std::to_string(d)));
    std::printf("\n");
  }
  std::printf("%-26s", "EVP AES-256-CBC+HMAC-SHA256");
  for (int size : kSizes)
    for (int d = 0; d < 2; ++d)
      std::printf(" %12.1f", rate("BM_Evp/" + std::to_string(size) + "/" + std::to_string(d)));
  std::printf("\n");
  benchmark::Shutdown();
  KEL_Done();
  return 0;
}
