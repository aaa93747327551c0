// Level-3 stream records from a peer: what arrives on a receiving stream of
// the compression type (kind changes and NONE, LOW and HIGH records) and on
// a basic stream, over a stand-in level 2. Records are either the input's
// bytes as they stand or made by a sending compression stream from the
// input's bytes and then changed in one byte, so the fuzzer reaches past the
// record checks into the unpackers.
//
// Input: a byte (bits 0-2: kind of the sending stream, 1 NONE, 2 LOW, 3-5
// HIGH; bit 3: receive completes early; bit 4: a basic receiving stream), a
// u16 receive buffer size, then pieces: an op byte (bit 0: through the
// sending stream, bit 1: as SEND rather than STREAM SEND), a u16 position and
// a byte to xor there (sent pieces only), a u16 length and the bytes.
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ktl/core/ktl3.hpp"
#include "ktl/core/tests/ktl3_fake_l2.hpp"
#include "ktl_fuzz_input.hpp"

namespace {

k3test::FakeLevel2* g_l2 = nullptr;
GlopMain g_glop{};

u8 WaitRc(DCB* d) {
  g_l2->Drain();
  for (int i = 0; i < 20000 && __atomic_load_n(&d->DCbRetCode, __ATOMIC_ACQUIRE) == 0xFF; ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    g_l2->Drain();
  }
  return d->DCbRetCode;
}

void* Alloc(void* port, u8 type, u8 kind, u8 direction) {
  DCB d{};
  d.DCbCmd = DCB_CMD_STREAM_ALLOC;
  d.DCbPort = port;
  DcbSetU8(&d, K3DCB_POS_TYPE, type);
  DcbSetU8(&d, K3DCB_POS_PARM, kind);
  DcbSetU8(&d, K3DCB_POS_DIRECTION, direction);
  return KTL3(&d) == 0 ? d.DCbPort : nullptr;
}

u8 Command(void* stream, u8 cmd, u8* buffer, u16 length, u8 early = 0) {
  DCB d{};
  d.DCbCmd = cmd;
  d.DCbPort = stream;
  d.DCbBuffer = buffer;
  d.DCbBufLen = length;
  if (early) DcbSetU8(&d, K3DCB_POS_TYPE, 1);
  KTL3(&d);
  return WaitRc(&d);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char root[] = "/tmp/zelvo-fuzz-k3-XXXXXX";
  if (mkdtemp(root) == nullptr) std::abort();
  setenv("ZELVO_ROOT", root, 1);
  g_glop.MaxStreamHandles = 16;
  if (K3Open(&g_glop) != 0) std::abort();
  g_l2 = new k3test::FakeLevel2();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ktlfuzz::Reader in(data, size);
  const u8 mode = in.U8();
  const u16 recvSize = std::max<u16>(1, in.U16());
  u8 kind = mode & 7;
  if (kind < K3CMP_NONE || kind > K3CMP_HIGH3) kind = K3CMP_NONE;

  k3test::FakePort rxPort, peer, txPort, sink;
  g_l2->Pair(&rxPort, &peer, 20, 21);
  g_l2->Pair(&txPort, &sink, 22, 23);
  void* rx = Alloc(&rxPort, (mode & 0x10) ? K3STREAM_BASIC : K3STREAM_COMPRESS, 0, 0);
  void* tx = Alloc(&txPort, K3STREAM_COMPRESS, kind, 1);
  if (rx == nullptr || tx == nullptr) std::abort();

  while (!in.Empty()) {
    const u8 op = in.U8();
    const u16 pos = in.U16();
    const u8 flip = in.U8();
    std::vector<u8> bytes = in.Piece();
    if (op & 1) {
      const size_t before = txPort.sent.size();
      Command(tx, (op & 2) ? DCB_CMD_SEND : DCB_CMD_STREAM_SEND, bytes.data(),
              static_cast<u16>(bytes.size()));
      g_l2->Drain();
      bytes.assign(txPort.sent.begin() + static_cast<long>(before), txPort.sent.end());
      if (pos < bytes.size()) bytes[pos] ^= flip;
    }
    if (!bytes.empty()) g_l2->Inject(&rxPort, bytes);
  }
  g_l2->Drain();

  // Receives until a block fails or stays pending (the stream waits for more).
  std::vector<u8> buffer(recvSize);
  for (int i = 0; i < 4096; ++i) {
    DCB d{};
    d.DCbCmd = DCB_CMD_RECEIVE;
    d.DCbPort = rx;
    d.DCbBuffer = buffer.data();
    d.DCbBufLen = recvSize;
    if (mode & 8) DcbSetU8(&d, K3DCB_POS_TYPE, 1);
    KTL3(&d);
    g_l2->Drain();
    if (__atomic_load_n(&d.DCbRetCode, __ATOMIC_ACQUIRE) == 0xFF) {
      // Still waiting: the hang-up finishes the block.
      Command(rx, DCB_CMD_HANGUP, nullptr, 0);
      WaitRc(&d);
      rx = nullptr;
      break;
    }
    if (d.DCbRetCode != 0) break;
    if (d.DCbBufLen > recvSize) std::abort();  // more delivered than the buffer holds
  }
  if (rx != nullptr) Command(rx, DCB_CMD_HANGUP, nullptr, 0);
  Command(tx, DCB_CMD_HANGUP, nullptr, 0);
  g_l2->Drain();
  // Every stream of the input is gone again.
  if (K3xStreamCountEntries(K3Cur()) != 0) std::abort();
  return 0;
}
