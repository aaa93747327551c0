// Packet trace decoders: one decoded line per packet sent or received.
#include <cstring>

#include "ktl/core/ktl_core.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

constexpr u32 M = K3LOG_MOD_KTL;
constexpr u32 T = K3LOG_SEV_TRACE;
void Log(const char* t) {
  K3HlpWriteLog(M, T, t);
}
void LogU16(const char* f, u16 v) {
  K3HlpWriteLogU16(M, T, f, v);
}
u16 Get16(const u8* p) {
  return static_cast<u16>(p[0] | (p[1] << 8));
}
// The packet reaches byte n - 1 (decoders read only what the packet holds).
bool Has(const u8* p, u32 n) {
  return K1CalcTotLen(p) >= n;
}

void Destination(const u8* p) {
  bool longHdr = p[1] & KxPacTyLongHdr;
  K3HlpWriteLogPU8Hex(M, T, p + 10, static_cast<u16>(longHdr ? 8 : 2));
}

void Data(const char* text, const u8* p, u16 limit) {
  u16 dlen = Get16(p + 3);
  u16 n = limit < dlen ? limit : dlen;
  K3HlpWriteLogStrPU8Hex(M, T, text, p + 26, n);
}

void RpcProcedure(const u8* p) {
  u8 id = p[26], sub = p[27];
  if (id == K2PROCID) {
    Log("->KTL2:");
    if (sub == 3 && !Has(p, 26 + 42 + 40)) sub = 0;
    switch (sub) {
      case 1: {
        u16 len = Get16(p + 28);
        LogU16("FindName Type=0x%04X", Get16(p + 30));
        LogU16(" Len=%04d", len);
        DebugFindNameType(Get16(p + 30));
        if (len) {
          u16 room = Get16(p + 3) > 6 ? static_cast<u16>(Get16(p + 3) - 6) : 0;
          K3HlpWriteLogKtlName(M, T, " Name=", p + 32, len < room ? len : room);
        }
        break;
      }
      case 2:
        Log(" Start/info subnet");
        break;
      case 3:
        Log(" Ky Name Service");
        DebugQns(p);
        break;
      case 4:
        Log(" PowerOn");
        break;
      case 5:
        Log(" ConnLost");
        break;
      case 6:
        Log(" SecFlag");
        break;
      default:
        break;
    }
  } else if (id == K3PROCID) {
    Log("->KTL3:");
    switch (sub) {
      case 1:
        Log("log ");
        break;
      case 3:
        Log("Info log/access");
        break;
      case 4:
        Log("SNM:");
        Log(" Cmd=");
        if (Has(p, 29)) Log(K3HlpSnmStr(p[28]));
        break;
      case 5:
        Log("K3PROCSUBID_ACCESS");
        break;
      case 6:
        Log("Announce Class");
        break;
      case 10:
        Log("calling Owner back");
        break;
      case 11:
        Log("modem string");
        break;
      case 12:
        Log("Info Gateway");
        break;
      default:
        break;
    }
  }
}

}  // namespace

u8 DebugSRSessBc(const u8* p) {
  u8 t = p[1];
  if (t & KxPacTyAMultiSess) {
    Log((t & KxPacTyRetrans) ? "Re" : "  ");
    if (t & KxPacTyAck)
      Log(p[7] == K2BcCmdMultiAck ? "mAck " : "mNak ");
    else if (t & KxPacTyMultiFirst)
      Log((t & KxPacTyLast) ? "mDfL " : "mDaF ");
    else
      Log((t & KxPacTyLast) ? "mDaL " : "mDa  ");
    return 1;
  }
  if (t & KxPacTySession) {
    if (t & KxPacTyAck)
      Log((t & KxPacTyLast) ? "Ac " : "Na ");
    else
      Log((t & KxPacTyLast) ? "DaL" : "Da ");
    return 1;
  }
  return 0;
}

void DebugSRSess(const u8* p) {
  LogU16("%02X", p[7]);
  LogU16(" L=%04d", Get16(p + 3));
  if (p[1] & KxPacTyAMultiSess) {
    LogU16(" Seq=%04d", Get16(p + 5));
    if (!(p[1] & KxPacTyAck) && Has(p, 27)) LogU16("(%d)", p[26]);
  } else {
    LogU16(" Ofs=%04d", Get16(p + 5));
  }
}

void DebugSRbcCmd(const u8* p) {
  u8 cmd = p[7];
  // Commands with a record need it in the packet.
  if ((cmd == 0xF1 && !Has(p, 62)) || (cmd == 0xF6 && !Has(p, 28)) ||
      ((cmd == 0xF7 || cmd == 0xF8) && !Has(p, 32)))
    cmd = 0;
  switch (cmd) {
    case 0xF0:
      Log("Call (new)     ");
      break;
    case 0xF1:
      Log("Add Name       ");
      K3HlpWriteLogKtlName(M, T, ":", p + 30, 32);
      break;
    case 0xF2:
      Log("Name Found     ");
      break;
    case 0xF3:
      Log("Call           ");
      break;
    case 0xF4:
      Log("Call return    ");
      break;
    case 0xF5:
      Log("HangUp         ");
      break;
    case 0xF6:
      LogU16("Session Config(%u)", Get16(p + 5));
      LogU16(" MaxPacSize=%u", Get16(p + 26));
      break;
    case 0xF7:
      LogU16("RPC CALL   ID=%02X", p[26]);
      LogU16(":%02X", p[27]);
      RpcProcedure(p);
      break;
    case 0xF8:
      Log("RPC Return     ");
      if (p[26] == K2PROCID && p[27] == 1) LogU16("FindName Type=%04X", Get16(p + 30));
      break;
    case 0xFA:
      Log("Multi Ack      ");
      break;
    case 0xFB:
      Log("GwInfoNet      ");
      break;
    case 0xFC:
      Log("Multi config   ");
      break;
    case 0xFD:
      Log("Multi Data     ");
      break;
    case 0xFF:
      Log("Multi Nak      ");
      break;
    default:
      Log("*UNKNOWN         ");
      break;
  }
  LogU16(" L%04X", Get16(p + 3));
}

void DebugSRBody(const u8* p) {
  if (DebugSRSessBc(p))
    DebugSRSess(p);
  else
    DebugSRbcCmd(p);
}

void DebugFindNameType(u16 flags) {
  static const struct {
    u16 bit;
    const char* text;
  } kFlags[] = {
      {0x001, " Gw"},           {0x002, " Host/Guest"},      {0x004, " Search Help"},
      {0x008, " Call Help"},    {0x010, " Cancel Help"},     {0x020, " Return packet as is"},
      {0x040, " Disable "},     {0x080, " Enable "},         {0x100, " Mac addr"},
      {0x200, " GW Dev Group"}, {0x400, " Return All Names"}};
  for (const auto& f : kFlags)
    if (flags & f.bit) Log(f.text);
}

void DebugQns(const u8* p) {
  // The name-server request (memory form, K2QnsHdr then K2QnsRec): the
  // operation is the third byte of the RPC part; the first record follows the
  // 42-byte request header and begins with the 8-byte name-space key and the
  // 32-byte name. The key is the name space's password: it never goes to the
  // trace, a fixed mask stands in its place.
  static const char* const kOps[] = {nullptr, " QNS:ADD pw=", " QNS:GET pw=", " QNS:DEL pw="};
  u8 op = p[28];
  if (op < 1 || op > 3) return;
  Log(kOps[op]);
  Log("********");
  K3HlpWriteLogKtlName(M, T, " Name=", p + 26 + 42 + 8, 32);
}

void DbugSRtraceSnd(const u8* p) {
  KtlStack* s = KtlCur();
  Log("\r\n>S ");
  Destination(p);
  DebugSRBody(p);
  if ((p[1] & KxPacTyLongHdr) && s->displaySendBytes) Data("\r\n>S data=", p, s->displaySendBytes);
}

void DbugSRtraceRcv(const u8* p) {
  KtlStack* s = KtlCur();
  Log("\r\n<R ");
  Destination(p);
  DebugSRBody(p);
  if (p[1] & KxPacTyLongHdr) {
    K3HlpWriteLogStrPU8Hex(M, T, " From:", p + 18, 8);
    if (s->displayReceiveBytes) Data("\r\n<R data=", p, s->displayReceiveBytes);
  }
}

void ShowK0CbNet(const K0Cb* net) {
  LogU16("%02X", net->K0CbNetNumber);
}
void Show02Cmd(const DCB* dcb) {
  LogU16(":%02X", dcb->DCbCmd);
}
