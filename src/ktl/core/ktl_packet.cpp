#include "ktl/core/ktl_packet.hpp"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

constexpr u8 kScrambleAddend = 0x2D;
K3HlpAlignQnsFn g_alignQns = nullptr;

u16 Get16(const u8* p) {
  return static_cast<u16>(p[0] | (p[1] << 8));
}
void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

u8 FoldCase(u8 c) {
  if (c >= 'a' && c <= 'z') return static_cast<u8>(c - 'a' + 'A');
  if (c == 134) return 143;  // å -> Å (code page 850)
  if (c == 145) return 146;  // æ -> Æ
  if (c == 155) return 157;  // ø -> Ø
  return c;
}

void Log(u32 sev, const char* text) {
  K3HlpWriteLog(K3LOG_MOD_KTL, sev, text);
}

}  // namespace

// ---------------------------------------------------------------------------
// Addresses

void KtlAddrToString(char text[19], const KtlAddr* addr) {
  std::snprintf(text, 19, "0ktl%02X%02X%02X%02X%02X%02X%02X", addr->KtlNet, addr->KtlStation[0],
                addr->KtlStation[1], addr->KtlStation[2], addr->KtlStation[3], addr->KtlStation[4],
                addr->KtlStation[5]);
}

KtlAddr* StringToKtlAddr(KtlAddr* addr, const char* text) {
  if (!addr || !text) return nullptr;
  if (strnlen(text, 19) != 18 || std::strncmp(text, "0ktl", 4) != 0) return nullptr;
  u8 bytes[7];
  if (!KtlMakeByteAdr(text + 4, bytes, 14)) return nullptr;
  addr->KtlNet = bytes[0];
  std::memcpy(addr->KtlStation, bytes + 1, 6);
  return addr;
}

u8* KtlMakeByteAdr(const char* text, u8* bytes, u16 count) {
  for (u16 i = 0; i + 1 < count; i += 2) {
    int hi = HexVal(text[i]);
    int lo = HexVal(text[i + 1]);
    if (hi < 0 || lo < 0) return nullptr;
    bytes[i / 2] = static_cast<u8>((hi << 4) | lo);
  }
  return bytes;
}

// ---------------------------------------------------------------------------
// Names

void KtlConvertToKTLName(u8 name[32]) {
  std::size_t len = strnlen(reinterpret_cast<const char*>(name), KTL_NAME_LEN);
  char text[KTL_NAME_LEN + 1];
  std::memcpy(text, name, len);
  text[len] = 0;
  if (len >= 2 && text[0] == '0' && text[1] == 'x') {
    u8 station[6];
    // Only "0x" with 12 hexadecimal digits names a station. A shorter or
    // non-hexadecimal text stays a plain name: filling the missing digits
    // with 0 would address a station nobody named, while a plain name that
    // matches no one is simply not found.
    if (len >= 14 && KtlMakeByteAdr(text + 2, station, 12)) {
      std::memset(name, 0, KTL_NAME_LEN);
      name[0] = KTL_NAME_STATION;
      std::memcpy(name + 1, station, 6);
      return;
    }
  } else {
    int dots = 0;
    for (std::size_t i = 0; i < len; ++i) {
      if (text[i] == '.')
        ++dots;
      else if (!std::isdigit(static_cast<unsigned char>(text[i])))
        break;
    }
    if (dots == 3) {
      int parts[4] = {0, 0, 0, 0};
      const char* p = text;
      for (int k = 0; k < 4; ++k) {
        parts[k] = std::atoi(p);
        const char* dot = std::strchr(p, '.');
        if (!dot) break;
        p = dot + 1;
      }
      std::memset(name, 0, KTL_NAME_LEN);
      name[0] = KTL_NAME_IPV4;
      for (int k = 0; k < 4; ++k) name[4 - k] = static_cast<u8>(parts[k] & 0xFF);
      return;
    }
  }
  std::memset(name, ' ', KTL_NAME_LEN);
  std::memcpy(name, text, len);
}

void K3HlpKtlNameToAscii(const u8* name, char* text) {
  if (!text) return;
  switch (name[0]) {
    case KTL_NAME_STATION:
      std::snprintf(text, 33, "0x%02X%02X%02X%02X%02X%02X", name[1], name[2], name[3], name[4],
                    name[5], name[6]);
      return;
    case KTL_NAME_IPV4:
      std::snprintf(text, 33, "%u.%u.%u.%u", name[4], name[3], name[2], name[1]);
      return;
    case KTL_NAME_TYPED4:
    case KTL_NAME_TYPED18:
      std::memcpy(text, name + 1, 31);
      text[31] = 0;
      break;
    default:
      std::memcpy(text, name, 32);
      text[32] = 0;
      break;
  }
  std::size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') text[--n] = 0;
}

u8 KtlIsBufferEnc(const u8* buffer) {
  return buffer && buffer[0] == KTL_NAME_SCRAMBLED;
}

void KtlEncrBuff(u8* buffer, u16 length) {
  if (!buffer || length == 0) return;
  for (int i = length - 2; i >= 0; --i)
    buffer[i + 1] = static_cast<u8>(buffer[i] + kScrambleAddend);
  buffer[0] = KTL_NAME_SCRAMBLED;
}

void KtlDecrBuff(u8* buffer, u16 length) {
  if (!buffer || length == 0) return;
  for (int i = 0; i + 1 < length; ++i) buffer[i] = static_cast<u8>(buffer[i + 1] - kScrambleAddend);
  buffer[length - 1] = ' ';
}

u8 K3HlpKtlNamesEqual(const u8* name, const u8* other, u16 length) {
  const u8* o = other;
  bool scrambled = KtlIsBufferEnc(other);
  if (scrambled) {
    if (length <= 1) return 1;
    ++o;
    --length;
  }
  if (length == 0) return 1;
  bool exact = name[0] == 1 || name[0] == 2 || name[0] == 3;
  for (u16 i = 0; i < length; ++i) {
    u8 b = scrambled ? static_cast<u8>(o[i] - kScrambleAddend) : o[i];
    u8 a = name[i];
    if (exact ? a != b : FoldCase(a) != FoldCase(b)) return 0;
  }
  return 1;
}

void KtlFillName(u8* field, const char* text, u8 nameType) {
  std::memset(field, ' ', KTL_NAME_LEN);
  if (!text) text = "";
  if (nameType) {
    field[0] = nameType;
    std::memcpy(field + 1, text, strnlen(text, KTL_NAME_LEN - 1));
  } else {
    std::memcpy(field, text, strnlen(text, KTL_NAME_LEN));
  }
}

// ---------------------------------------------------------------------------
// Lengths and checksum

u32 K3HlpLenKtlPacket(const void* packet) {
  if (!packet) return 0;
  return Get16(static_cast<const u8*>(packet) + 3) + 26u;
}

u32 K1CalcTotLen(const void* packet) {
  const u8* p = static_cast<const u8*>(packet);
  return 12u + Get16(p + 3) + ((p[1] & KxPacTyLongHdr) ? 14u : 0u);
}

u32 K1CalcTotLenRaw(const void* packet) {
  return K1CalcTotLen(packet);
}

u32 K1CalcTotRawLen(const void* packet) {
  u8 hdr[8];
  u8* cursor = const_cast<u8*>(static_cast<const u8*>(packet));
  K3HlpAlignPacHdr(hdr, cursor, 1);
  return K1CalcTotLen(hdr);
}

u16 K1CRC(void* packet, u16 length) {
  u8* p = static_cast<u8*>(packet);
  p[8] = 0;
  p[9] = 0;
  u16 sum = 0;
  u32 i = 0;
  for (; i + 1 < length; i += 2) {
    sum = static_cast<u16>(sum + Get16(p + i));
    sum = static_cast<u16>((sum << 1) | (sum >> 15));
  }
  if (length & 1) sum = static_cast<u16>((sum & 0xFF00) | ((sum + p[length - 1]) & 0xFF));
  Put16(p + 8, sum);
  return sum;
}

// ---------------------------------------------------------------------------
// Aligners (both forms are little-endian; only positions differ)

void K3HlpAlignMEM(void* mem, u8*& cursor, u32 count, u8 fromWire) {
  if (fromWire)
    std::memcpy(mem, cursor, count);
  else
    std::memcpy(cursor, mem, count);
  cursor += count;
}
void K3HlpAlignU8(void* mem, u8*& cursor, u8 fromWire) {
  K3HlpAlignMEM(mem, cursor, 1, fromWire);
}
void K3HlpAlignU16(void* mem, u8*& cursor, u8 fromWire) {
  K3HlpAlignMEM(mem, cursor, 2, fromWire);
}
void K3HlpAlignU32(void* mem, u8*& cursor, u8 fromWire) {
  K3HlpAlignMEM(mem, cursor, 4, fromWire);
}
void K3HlpAlignKTLADDR(void* mem, u8*& cursor, u8 fromWire) {
  u8* m = static_cast<u8*>(mem);
  K3HlpAlignU8(m, cursor, fromWire);
  K3HlpAlignU8(m + 1, cursor, fromWire);
  K3HlpAlignMEM(m + 2, cursor, 6, fromWire);
}
void K3HlpAlignPacHdr(void* mem, u8*& cursor, u8 fromWire) {
  u8* m = static_cast<u8*>(mem);
  K3HlpAlignU8(m, cursor, fromWire);
  K3HlpAlignU8(m + 1, cursor, fromWire);
  K3HlpAlignU8(m + 2, cursor, fromWire);
  K3HlpAlignU16(m + 3, cursor, fromWire);
  K3HlpAlignU16(m + 5, cursor, fromWire);
  K3HlpAlignU8(m + 7, cursor, fromWire);
}
void K3HlpAlignKxPA01(void* mem, u8*& cursor, u8 fromWire) {
  u8* m = static_cast<u8*>(mem);
  u8* start = cursor;
  K3HlpAlignPacHdr(m, cursor, fromWire);
  K3HlpAlignU16(m + 8, cursor, fromWire);
  K3HlpAlignU8(m + 10, cursor, fromWire);
  K3HlpAlignU8(m + 11, cursor, fromWire);
  u8 type = fromWire ? start[1] : m[1];
  if (type & KxPacTyLongHdr) {
    K3HlpAlignMEM(m + 12, cursor, 6, fromWire);
    K3HlpAlignKTLADDR(m + 18, cursor, fromWire);
  }
}
void K3HlpAlignRpcHdr(void* mem, u8*& cursor, u8 fromWire) {
  u8* m = static_cast<u8*>(mem);
  K3HlpAlignU8(m, cursor, fromWire);
  K3HlpAlignU8(m + 1, cursor, fromWire);
  K3HlpAlignU16(m + 2, cursor, fromWire);
  K3HlpAlignU16(m + 4, cursor, fromWire);
}
void K3HlpAlignK2SpdUp(u8* memPacket, u8*& cursor, u8 fromWire) {
  u8* m = memPacket;
  K3HlpAlignU16(m + KCR_PACSIZE, cursor, fromWire);
  K3HlpAlignU8(m + KCR_SPDUP, cursor, fromWire);
  K3HlpAlignU8(m + KCR_LONGHDR, cursor, fromWire);
  K3HlpAlignMEM(m + KCR_CALLER, cursor, 32, fromWire);
  K3HlpAlignMEM(m + KCR_CALLED, cursor, 32, fromWire);
  K3HlpAlignU8(m + KCR_MULTI, cursor, fromWire);
  K3HlpAlignU8(m + KCR_TYPE, cursor, fromWire);
  K3HlpAlignU16(m + KCR_MAXRECV, cursor, fromWire);
  K3HlpAlignKTLADDR(m + KCR_PEER, cursor, fromWire);
  K3HlpAlignU16(m + KCR_NEXTPKT, cursor, fromWire);
}
u8 K3HlpAlignGetRpcID(const u8* rpc) {
  return rpc[0];
}
u8 K3HlpAlignGetRpcSubID(const u8* rpc) {
  return rpc[1];
}
u16 K3HlpAlignGetRpcLen(const u8* rpc) {
  return Get16(rpc + 2);
}
u16 K3HlpAlignSetPacketLen(void* packet, u16 dataLength) {
  Put16(static_cast<u8*>(packet) + 3, dataLength);
  return dataLength;
}

void K3HlpSetAlignQns(K3HlpAlignQnsFn fn) {
  g_alignQns = fn;
}
K3HlpAlignQnsFn K3HlpGetAlignQns() {
  return g_alignQns;
}

// ---------------------------------------------------------------------------
// Converter

namespace {

const char* K3SubName(u8 sub) {
  switch (sub) {
    case 3:
      return "Info log/access";
    case 4:
      return "SNM:";
    case 5:
      return "K3PROCSUBID_ACCESS";
    case 6:
      return "Announce Class";
    case 10:
      return "calling Owner back";
    case 11:
      return "modem string";
    case 12:
      return "Info Gateway";
    default:
      return "";
  }
}

// The RPC part: src holds dlen bytes from byte 26 on; dst has room bytes.
// Returns the converted length, -1 on failure; zeroLen asks the caller to
// hand the packet on with data length 0.
long ConvertRpc(const u8* src, u32 dlen, u8* dst, u32 room, u8 fromWire, bool* zeroLen) {
  if (dlen < 6 || room < 6) return -1;
  u8 id = src[0], sub = src[1];
  if (id == K3PROCID) {
    if (sub == K3PROCSUBID_WRITELOG) {
      if (dlen < 7) return -1;
      u16 count = Get16(src + 5);
      u32 need = 7u + count;
      if (dlen < need || room < need) return -1;
      std::memcpy(dst, src, need);
      if (fromWire) *zeroLen = true;
      return need;
    }
    K3HlpWriteLogU16(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "\r\nNot supported RpcID == K3PROCID (%d) ",
                     sub);
    Log(K3LOG_SEV_TRACE, K3SubName(sub));
    if (sub == 4) Log(K3LOG_SEV_TRACE, " Cmd=");
    std::memcpy(dst, src, 6);  // the RPC header that the services read
    return 6;
  }
  if (id == K2PROCID && sub == 3) {
    if (!g_alignQns) return -1;
    if (dlen < (fromWire ? 35u : 42u)) return -1;
    u32 n = g_alignQns(src, dlen, dst, room, fromWire);
    return n ? static_cast<long>(n) : -1;
  }
  if (id == K2PROCID && sub != 1) {
    if (sub == 2 || sub == 4) Log(K3LOG_SEV_TRACE, " (not supported)");
    std::memcpy(dst, src, 6);
    return 6;
  }
  if (dlen > room) return -1;
  std::memcpy(dst, src, dlen);
  return dlen;
}

}  // namespace

u32 K3HlpConvertKTLPacket(K0Cb* net, void* packet, u8 direction, u32 bufferLength) {
  u8* p = static_cast<u8*>(packet);
  if (!p || bufferLength < KX_PAC_SHORT_HDR) return KTL_PACKET_BAD;
  u8 type = p[1];
  u32 hdr = (type & KxPacTyLongHdr) ? KX_PAC_LONG_HDR : KX_PAC_SHORT_HDR;
  u32 dlen = Get16(p + 3);
  u32 total = dlen + hdr;
  u8 cmd = p[7];
  u16 sub = Get16(p + 5);
  if (direction) {
    bool ok = p[0] == KX_PAC_MAGIC && p[2] == p[1] && total <= bufferLength &&
              (!net || total <= net->MaxPacketLen);
    if (ok) {
      bool longCtl = (type & (KxPacTyLongHdr | KxPacTySession)) == KxPacTyLongHdr;
      bool exempt = longCtl && ((cmd == K2BcCmdControlData && sub == 0x00FE) ||
                                (cmd == K2BcCmdNoMoreSession && sub == 0x00F9));
      if (!exempt) {
        u16 received = Get16(p + 8);
        ok = K1CRC(p, static_cast<u16>(total)) == received;
      }
    }
    if (!ok) {
      K3HlpWriteLogStrPU8Hex(K3LOG_MOD_KTL, K3LOG_SEV_ERROR,
                             "\r\nBad CRC/Sign/duplo Pac start: ", p,
                             static_cast<u16>(bufferLength < 10 ? bufferLength : 10));
      if (net) ++net->K0CbCrcErrors;
      return KTL_PACKET_BAD;
    }
    if (dlen > KX_PAC_MAX_TOTAL - hdr) {
      if (net) ++net->K0CbCrcErrors;
      Log(K3LOG_SEV_ERROR, " Packet had bad length, dropped! ");
      return KTL_PACKET_BAD;
    }
  } else if (total > bufferLength) {
    return KTL_PACKET_BAD;
  }

  std::vector<u8> work(KTL_CONVERT_WORK, 0);
  u8* cursor = p;
  if (direction) {
    K3HlpAlignKxPA01(work.data(), cursor, 1);
  } else {
    u8* w = work.data();
    K3HlpAlignKxPA01(p, w, 0);
  }
  u32 room = direction ? KTL_CONVERT_WORK - hdr : dlen;
  const u8* src = p + hdr;
  u8* dst = work.data() + hdr;
  long out = 0;
  bool zeroLen = false;
  bool bad = false;
  if (type & KxPacTyAMultiSess) {
    // Multi-session packets cross the line whole (their records are the
    // same in both forms).
    std::memcpy(dst, src, dlen);
    out = dlen;
  } else if (type & KxPacTySession) {
    std::memcpy(dst, src, dlen);
    out = dlen;
  } else {
    K3HlpWriteLogU16(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "\r\n PacHdr.KxPacRecSeqNo : %x.", cmd);
    if (cmd < K2BcCmdMultiCall) {
      Log(K3LOG_SEV_TRACE, "*UNKNOWN         ");
    } else if (cmd <= K2BcCmdSessConfig) {
      // Call records, including the multi-session call (0xF0).
      u32 fields = direction ? 82u : 84u;
      if (hdr != KX_PAC_LONG_HDR || dlen < fields || room < KTL_CALL_DATA_LEN) {
        bad = true;
      } else {
        u8* c = const_cast<u8*>(src);
        if (direction) {
          K3HlpAlignK2SpdUp(work.data(), c, 1);
        } else {
          u8* w = dst;
          u8* m = const_cast<u8*>(p);
          K3HlpAlignK2SpdUp(m, w, 0);
        }
        out = KTL_CALL_DATA_LEN;
      }
    } else if (cmd == K2BcCmdRpcRequest || cmd == K2BcCmdRpcAnswer) {
      if (hdr != KX_PAC_LONG_HDR) {
        bad = true;
      } else {
        out = ConvertRpc(src, dlen, dst, room, direction, &zeroLen);
        if (out < 0) {
          Log(K3LOG_SEV_ERROR, "RPC Packet had bad length, dropped! ");
          bad = true;
        }
      }
    } else if (cmd == K2BcCmdNoMoreSession || cmd == K2BcCmdNetAnnounce ||
               cmd == K2BcCmdControlData) {
      std::memcpy(dst, src, dlen);
      out = dlen;
    }
  }
  if (!bad && hdr + static_cast<u32>(out) > bufferLength) bad = true;
  if (bad) {
    if (direction) {
      if (net) ++net->K0CbCrcErrors;
      Log(K3LOG_SEV_ERROR, " Packet had bad length, dropped! ");
    }
    return KTL_PACKET_BAD;
  }
  std::memcpy(p, work.data(), hdr + static_cast<u32>(out));
  u32 newTotal = hdr + static_cast<u32>(out);
  K3HlpAlignSetPacketLen(p, static_cast<u16>(zeroLen ? 0 : out));
  if (!direction) K1CRC(p, static_cast<u16>(newTotal));
  return zeroLen ? hdr : newTotal;
}
