#include "ktl/core/ktl_align_rpc.hpp"

#include <cstring>

#include "ktl/core/ktl_packet.hpp"

bool K3HlpAlignRpc(void* record, u32 payloadLength, u8*& cursor, u8 fromWire, u32 room) {
  if (!record || !cursor) return false;
  const u32 length = 6u + payloadLength;
  if (room == 0) room = length;
  if (room < 6) return false;
  u8* rpc = static_cast<u8*>(record) + 26;
  const u8* src = fromWire ? cursor : rpc;
  u8* dst = fromWire ? rpc : cursor;
  if (K3HlpAlignGetRpcID(src) == K2PROCID && K3HlpAlignGetRpcSubID(src) == 3) {
    // Name-server records differ in layout between the two forms.
    K3HlpAlignQnsFn qns = K3HlpGetAlignQns();
    if (!qns) return false;
    u32 n = qns(src, length, dst, room, fromWire);
    if (n == 0) return false;
    cursor += fromWire ? length : n;
    return true;
  }
  if (length > room) return false;
  u8* c = cursor;
  K3HlpAlignRpcHdr(rpc, c, fromWire);
  K3HlpAlignMEM(rpc + 6, c, payloadLength, fromWire);
  cursor = c;
  return true;
}
