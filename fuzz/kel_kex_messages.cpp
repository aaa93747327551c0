// Key-exchange messages from a peer (OFFER, REOFFER, KEYSIGN, KEYKILL and
// the other message types) in the remote-procedure records that carry them,
// on both sides of the exchange:
//   mode 0: request records to the called side's server;
//   mode 1: the caller asks for a key and every reply record comes from the
//           input;
//   mode 2: the caller asks the real called side for a key and one byte of
//           one request or reply is changed on the way.
//
// Input: a mode byte, a byte for the algorithm choice and the request flags,
// then (modes 0 and 1) pieces, each a u16 length and the record's remote
// procedure part (from the RPC identifier on), or (mode 2) the call number,
// a u16 position and the xor byte.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ktl/kel/kel.hpp"
#include "ktl/kel/kel_kex.hpp"
#include "ktl/kel/kel_kex_rpc.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "kel_fuzz_layer.hpp"

namespace {

using kelfuzz::kTransportPart;
const u8 kPeerA[8] = {1, 0, 10, 0, 0, 1, 0, 1};
const u8 kPeerB[8] = {1, 0, 10, 0, 0, 2, 0, 1};

KelLayer* g_server = nullptr;
KelLayer* g_caller = nullptr;

// What the caller's remote procedure call does for the current input.
struct Route {
  ktlfuzz::Reader* in = nullptr;  // mode 1: replies from the input
  int mode = 0;
  u32 calls = 0;
  u32 tamperCall = 0;
  u16 tamperPos = 0;
  u8 tamperXor = 0;
};
Route g_route;

u16 CallerRpc(void*, u8* request, u8* reply, u16, u8) {
  Route& r = g_route;
  const u32 call = r.calls++;
  if (r.mode == 1) return kelfuzz::ReplyFromInput(r.in, request, reply);
  // Mode 2: the real called side, with the sender's address as the
  // transport reports it, and one byte changed.
  u8 req[KEL2CPK_RECORD];
  std::memcpy(req, request, sizeof req);
  std::memcpy(req + 10, kPeerA, 8);
  const bool onRequest = r.tamperPos < KEL2CPK_RECORD;
  const u16 pos = r.tamperPos % KEL2CPK_RECORD;
  if (call == r.tamperCall && onRequest && pos >= kTransportPart) req[pos] ^= r.tamperXor;
  const u32 n = KEL2CPk_ServerPostHandler(g_server, req, reply);
  if (call == r.tamperCall && !onRequest && pos >= kTransportPart) reply[pos] ^= r.tamperXor;
  return n == 0 ? 1 : 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char root[] = "/tmp/zelvo-fuzz-kex-XXXXXX";
  kelfuzz::UseRootWithRandomDevices(root);
  g_server = kelfuzz::StartLayer(true);
  g_caller = kelfuzz::StartLayer(false);
  KEL2CPk_SetRpcCall(g_caller, CallerRpc, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ktlfuzz::Reader in(data, size);
  const int mode = in.U8() % 3;
  const u8 request = in.U8();
  if (mode == 0) {
    while (!in.Empty()) {
      std::vector<u8> part = in.Piece();
      u8 req[KEL2CPK_RECORD] = {};
      u8 reply[KEL2CPK_RECORD] = {};
      req[1] = 0x81;
      std::memcpy(req + 10, kPeerA, 8);
      const size_t n = std::min<size_t>(part.size(), KEL2CPK_RECORD - kTransportPart);
      if (n != 0) std::memcpy(req + kTransportPart, part.data(), n);
      KelPutU16(req + 3, static_cast<u16>(n));
      const u32 length = KEL2CPk_ServerPostHandler(g_server, req, reply);
      if (length > KEL2CPK_RECORD) std::abort();  // a reply longer than its record
    }
    return 0;
  }
  g_route = Route{};
  g_route.mode = mode;
  g_route.in = &in;
  if (mode == 2) {
    g_route.tamperCall = in.U8();
    g_route.tamperPos = in.U16();
    g_route.tamperXor = in.U8();
  }
  static const u32 kFlags[4] = {KELREQ_FAMILY_OPEN, 0, KELREQ_FAMILY_OPEN | KELREQ_FORCE_7,
                                KELREQ_FAMILY_OPEN | KELREQ_FORCE_21};
  KelKeyRequest r;
  r.sender = const_cast<u8*>(kPeerB);
  r.flags = kFlags[request >> 6];
  r.choice = request & 0x1F;
  r.retries = 1;
  std::memset(r.purpose, 'P', sizeof r.purpose);
  if (KelKeyClientGetKey(&r, g_caller) == 0 && r.handle != 0) {
    // Retire the agreed key so that keys do not pile up across inputs.
    KelKeyRequest kill;
    kill.sender = const_cast<u8*>(kPeerB);
    kill.flags = KELREQ_KILL;
    kill.handle = r.handle;
    kill.retries = 1;
    g_route.mode = 2;
    g_route.tamperXor = 0;
    KelKeyClientGetKey(&kill, g_caller);
  }
  return 0;
}
