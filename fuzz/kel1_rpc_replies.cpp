// Replies to the encrypted level-2 remote procedure calls of the encryption
// layer's client, as a hostile or broken peer would send them:
//   short form: the reply record behind the request, either the input's
//   bytes or the input's plain text encrypted by the peer under the call's
//   key and counter (so the decrypted reply and its record are reached);
//   long form: every reply record of the chunked exchange from the input.
//
// Input: a mode byte (bit 0: long form; bit 1: the peer encrypts the plain
// text; bit 2: the record head is the one the call expects), a u16 request
// payload size, then the short reply or the long form's pieces (a u16 length
// and the record from the RPC identifier on).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "ktl/core/ktl2.hpp"
#include "ktl/kel/kel.hpp"
#include "ktl/kel/kel1_rpcc.hpp"
#include "ktl/kel/kel_kex.hpp"
#include "ktl/kel/kel_kex_rpc.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_raw.hpp"
#include "kel_fuzz_layer.hpp"

namespace {

const u8 kPeerAddr[8] = {1, 0, 0xB0, 1, 2, 3, 4, 5};
const u8 kPeerStation[6] = {0xB0, 1, 2, 3, 4, 5};

KelLayer* g_caller = nullptr;
KelLayer* g_peer = nullptr;
KelKeyHandle g_key = 0;
u32 g_remote = 0;
ktlfuzz::Reader* g_in = nullptr;
bool g_agreeing = false;

struct Block {
  DCB dcb{};
  std::atomic<int> posts{0};
};
void BlockPost(DCB* d) {
  reinterpret_cast<Block*>(d)->posts.fetch_add(1);
}

// The caller's remote procedure call: to the peer's server while a key is
// agreed, else the input's reply records.
u16 CallerRpc(void*, u8* request, u8* reply, u16, u8) {
  if (g_agreeing) return KEL2CPk_ServerPostHandler(g_peer, request, reply) == 0 ? 1 : 0;
  return kelfuzz::ReplyFromInput(g_in, request, reply);
}

// A key of the level-2 RPC purpose shared with the peer (again when an
// input has retired it); false when none could be agreed.
bool EnsureKey() {
  u32 remote = 0;
  if (g_key != 0 && KEL2CGetRemoteHandle(g_key, &remote, g_caller) == 0) return true;
  KelKeyRequest r;
  r.sender = const_cast<u8*>(kPeerAddr);
  r.flags = KELREQ_FAMILY_OPEN;
  r.choice = 6;
  std::memcpy(r.purpose, KEL2CPurposeLevel2Rpc, 64);
  g_agreeing = true;
  const u16 code = KelKeyClientGetKey(&r, g_caller);
  g_agreeing = false;
  if (code != 0 || KEL2CGetRemoteHandle(r.handle, &g_remote, g_caller) != 0) {
    std::fprintf(stderr, "no key agreed with the peer: %u\n", code);
    return false;
  }
  g_key = r.handle;
  return true;
}

// Encrypts plain (the option bytes, the RPC head and the payload) as the
// peer answers at the caller's counter; the units, or nothing.
std::vector<u8> PeerEncrypt(u16 check, const std::vector<u8>& plain) {
  std::vector<u8> out;
  KEL1RawHdr* eh = nullptr;
  if (plain.empty() || KEL2CKEL1getNext(&eh, g_remote, 0, g_peer) != 0) return out;
  auto* enc = reinterpret_cast<KEL1RawCtx*>(eh);
  std::vector<u8> block(plain.size() + 8 + 512, 0);
  std::memcpy(block.data() + 8, plain.data(), plain.size());
  enc->h.counter = check;
  const u32 units =
      KEL1RawEncryptIV(enc) ? KEL1RawEncrypt(enc, block.data(), static_cast<u16>(plain.size())) : 0;
  out.assign(block.begin(), block.begin() + units * 32);
  KEL2CKEL1park(eh, 0, g_peer);
  return out;
}

void ShortForm(DCB* dcb, u8 mode, ktlfuzz::Reader& in) {
  KEL1RPCCall* call = nullptr;
  if (KEL1RPCC_Prepare(dcb, &call, g_caller) != 0) return;
  u8* request = reinterpret_cast<u8*>(call) + KEL1RPCC_HEAD;
  const u32 requestLength = 32 + 32u * call->units;
  // The room the transport has for the reply record behind the request.
  const u32 room = 32 + 32u * call->units;
  u8* reply = request + requestLength;
  std::vector<u8> body = in.Rest();
  u32 length;
  if (mode & 2) {
    std::vector<u8> units = PeerEncrypt(call->check, body);
    if (units.size() > room - 32) units.resize(room - 32);
    if (!units.empty()) std::memcpy(reply + 32, units.data(), units.size());
    KelPutU16(reply + 3, static_cast<u16>(units.size() + 6));
    length = 32 + static_cast<u32>(units.size());
  } else {
    length = std::min<u32>(static_cast<u32>(body.size()), room);
    if (length != 0) std::memcpy(reply, body.data(), length);
  }
  if (mode & 6) {
    reply[26] = KEL1RPCC_RPC_ID;
    reply[27] = KEL1RPCC_SUB;
    KelPutU16(reply + 28, call->check);
    KelPutU16(reply + 30, static_cast<u16>(call->remote));
    std::memcpy(reply + 20, kPeerStation, 6);
  }
  call->dcb.DCbRetCode = 0;
  call->dcb.DCbBufLen = static_cast<u16>(requestLength + length);
  DcbSetU16(&call->dcb, DCB_POS_ANSWERS_RECEIVED, 1);
  KEL1RPCC_Ktl2Post(&call->dcb);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char root[] = "/tmp/zelvo-fuzz-kel1-XXXXXX";
  kelfuzz::UseRootWithRandomDevices(root);
  g_caller = kelfuzz::StartLayer(false);
  g_peer = kelfuzz::StartLayer(true);
  KEL2CPk_SetRpcCall(g_caller, CallerRpc, nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!EnsureKey()) return 0;
  ktlfuzz::Reader in(data, size);
  const u8 mode = in.U8();
  const bool longForm = mode & 1;
  const u32 payload = longForm ? 460 + in.U16() % 2000 : 1 + in.U16() % 400;

  std::vector<u8> buffer(2 * (32 + payload) + 64, 0);
  u8* r = buffer.data();
  r[1] = 0x81;
  KelPutU16(r + 3, static_cast<u16>(6 + payload));
  r[10] = 1;
  std::memcpy(r + 12, kPeerStation, 6);
  KelPutU32(r + 20, g_key);
  r[26] = 0x50;
  r[27] = 2;
  for (u32 i = 0; i < payload; ++i) r[32 + i] = static_cast<u8>(i * 7 + 3);
  // A block whose late post could outlive the input stays in place.
  static Block block;
  block.dcb = DCB{};
  block.posts.store(0);
  DCB& d = block.dcb;
  d.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  d.DCbBuffer = r;
  d.DCbPostRoutine = BlockPost;
  DcbSetU16(&d, DCB_POS_ANSWERS_WANTED, 1);
  DcbSetU16(&d, DCB_POS_RPC_TIMEOUT, 2000);
  DcbSetU8(&d, DCB_POS_RPC_TRIES, 1);
  DcbSetU16(&d, DCB_POS_RPC_CAPACITY, static_cast<u16>(buffer.size() - 64));

  if (longForm) {
    g_in = &in;
    if (KTL302(&d, g_caller) == KTLRC_PENDING) {
      // The chunked exchange runs on the caller's thread; wait for the post.
      for (int i = 0; i < 20000 && block.posts.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    g_in = nullptr;
  } else {
    ShortForm(&d, mode, in);
  }
  if (block.posts.load() > 1) std::abort();  // a call is finished once
  return 0;
}
