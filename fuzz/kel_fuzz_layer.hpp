// Helpers of the encryption layer's fuzz targets: a private installation
// root whose random devices lead to the system's, layers started with or
// without the key-exchange server, and reply records of the key exchange's
// remote procedure call taken from the input.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ktl/kel/kel.hpp"
#include "ktl/kel/kel_dh.hpp"
#include "ktl/kel/kel_kex_rpc.hpp"
#include "ktl_fuzz_input.hpp"

namespace kelfuzz {

// The transport's part of a record (header and addresses), before the RPC
// identifier.
constexpr u32 kTransportPart = 26;

// Makes a fresh ZELVO_ROOT from the template (ending in XXXXXX) with
// dev/random and dev/urandom.
inline void UseRootWithRandomDevices(char* rootTemplate) {
  if (mkdtemp(rootTemplate) == nullptr) std::abort();
  const std::string dev = std::string(rootTemplate) + "/dev";
  mkdir(dev.c_str(), 0700);
  if (symlink("/dev/random", (dev + "/random").c_str()) != 0 ||
      symlink("/dev/urandom", (dev + "/urandom").c_str()) != 0)
    std::abort();
  setenv("ZELVO_ROOT", rootTemplate, 1);
}

inline KelLayer* StartLayer(bool server) {
  KelLayer* layer = KelLayerNew();
  u8 cfg[KEL_CONFIG_SIZE];
  if (!KELConfigGet(cfg, sizeof cfg, layer)) std::abort();
  cfg[KELCFG_SERVER] = server ? 1 : 0;
  if (!KELConfigSet(cfg, sizeof cfg, layer) || !KEL_Init(layer)) std::abort();
  return layer;
}

// The reply record to request from the input's next piece (its RPC part,
// behind the request's transport part); 1 (no answer) when the input is
// used up, else 0.
inline u16 ReplyFromInput(ktlfuzz::Reader* in, const u8* request, u8* reply) {
  if (in == nullptr || in->Empty()) return 1;
  std::vector<u8> part = in->Piece();
  std::memset(reply, 0, KEL2CPK_RECORD);
  std::memcpy(reply, request, kTransportPart);
  const size_t n = std::min<size_t>(part.size(), KEL2CPK_RECORD - kTransportPart);
  if (n != 0) std::memcpy(reply + kTransportPart, part.data(), n);
  KelPutU16(reply + 3, static_cast<u16>(n));
  return 0;
}

}  // namespace kelfuzz
