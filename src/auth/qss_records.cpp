// Security-server records: converters between memory and wire forms, and
// the scrambled login and NT frames.
#include "auth/qss_records.hpp"

#include <algorithm>
#include <cstring>

#include "base/packer/kypacker.hpp"
#include "base/packer/kyprime.hpp"

namespace qss {

namespace {

// Field-by-field copy into a packed wire buffer.
struct Writer {
  u8* p;
  std::size_t at = 0;
  void Bytes(const void* src, std::size_t n) {
    std::memcpy(p + at, src, n);
    at += n;
  }
  void U8(u8 v) { p[at++] = v; }
  void U16(u16 v) {
    Put16(p + at, v);
    at += 2;
  }
  void U32(u32 v) {
    Put32(p + at, v);
    at += 4;
  }
  void Zero(std::size_t n) {
    std::memset(p + at, 0, n);
    at += n;
  }
};

// The reverse; the caller has checked that the whole record arrived.
struct Reader {
  const u8* p;
  std::size_t at = 0;
  void Bytes(void* dst, std::size_t n) {
    std::memcpy(dst, p + at, n);
    at += n;
  }
  u8 U8() { return p[at++]; }
  u16 U16() {
    u16 v = Get16(p + at);
    at += 2;
    return v;
  }
  u32 U32() {
    u32 v = Get32(p + at);
    at += 4;
    return v;
  }
  void Skip(std::size_t n) { at += n; }
};

template <typename T>
std::size_t Refuse(T* out) {
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  return 0;
}

// Method-2 compression, then method 7 with the primed model.
bool Scramble(const u8* plain, std::size_t length, std::vector<u8>* out) {
  std::vector<u8> rle(2 * length + 64);
  u16 n = 0;
  if (!KYPackerPack(nullptr, 2, rle.data(), &n, static_cast<u16>(rle.size()), plain,
                    static_cast<u16>(length)))
    return false;
  std::vector<u8> model(KYPackerSize());
  KYPackerState* st = KYPackerInitPrimedPack(model.data());
  out->assign(0xFFFF, 0);
  u16 m = 0;
  if (!KYPackerPack(st, 7, out->data(), &m, 0xFFFF, rle.data(), n)) return false;
  out->resize(m);
  return true;
}

// The reverse of Scramble (scrambled) or method-2 expansion only; the result
// must be exactly `expect` bytes.
bool Unscramble(const u8* data, std::size_t length, bool scrambled, u8* out, std::size_t expect) {
  if (length > 0xFFFF) return false;
  std::vector<u8> rle;
  const u8* src = data;
  u16 srcLen = static_cast<u16>(length);
  if (scrambled) {
    std::vector<u8> model(KYPackerSize());
    KYPackerState* st = KYPackerInitPrimedUnpack(model.data());
    rle.assign(0xFFFF, 0);
    u16 n = 0;
    if (!KYPackerUnpack(st, 7, rle.data(), &n, 0xFFFF, data, srcLen)) return false;
    src = rle.data();
    srcLen = n;
  }
  std::vector<u8> plain(expect + 1);
  u16 got = 0;
  if (!KYPackerUnpack(nullptr, 2, plain.data(), &got, static_cast<u16>(plain.size()), src, srcLen))
    return false;
  if (got != expect) return false;
  std::memcpy(out, plain.data(), expect);
  return true;
}

}  // namespace

void QssCopyText(char* field, const char* text, std::size_t n) {
  if (text == nullptr) return;
  std::size_t i = 0;
  for (; i < n && text[i] != 0; ++i) field[i] = text[i];
  if (i < n) field[i] = 0;
}

std::size_t QSS_LOGIN_INIT_PUT(u8* wire, const QSS_LOGIN_INIT& in) {
  Writer w{wire};
  w.U8(in.Mode);
  w.Bytes(in.GroupId, 32);
  w.Bytes(in.Reserved1, 50);
  w.U32(in.Flags);
  w.Bytes(in.Reserved2, 50);
  return w.at;
}

std::size_t QSS_LOGIN_INIT_GET(QSS_LOGIN_INIT* out, const u8* wire, std::size_t available) {
  if (available < kLoginInitWire) return Refuse(out);
  Reader r{wire};
  out->Mode = r.U8();
  r.Bytes(out->GroupId, 32);
  r.Bytes(out->Reserved1, 50);
  out->Flags = r.U32();
  r.Bytes(out->Reserved2, 50);
  return r.at;
}

std::size_t QSS_LOGIN_SEC_PUT(u8* wire, const QSS_LOGIN_SEC& in) {
  std::memcpy(wire, &in, 44);
  wire[44] = reinterpret_cast<const u8*>(&in)[49];
  return 45;
}

std::size_t QSS_LOGIN_SEC_GET(QSS_LOGIN_SEC* out, const u8* wire, std::size_t available) {
  if (available < kLoginSecWire) return Refuse(out);
  std::memcpy(out, wire, kLoginSecWire);
  return kLoginSecWire;
}

std::size_t QSS_LOGIN_CHECK_PUT(u8* wire, const QSS_LOGIN_SEC& in, const u8* data, u16 n) {
  std::size_t at = QSS_LOGIN_SEC_PUT(wire, in);
  wire[at++] = static_cast<u8>(n);
  wire[at++] = 0;
  if (n) std::memcpy(wire + at, data, n);
  return at + n;
}

std::size_t QSS_LOGIN_CHECK_GET(QSS_LOGIN_SEC* out, u8* data, u16 room, u16* n, const u8* wire,
                                std::size_t available) {
  *n = 0;
  if (available < kLoginSecWire + 2) return Refuse(out);
  u16 len = Get16(wire + kLoginSecWire);
  if (available < kLoginSecWire + 2 + len || len > room) return Refuse(out);
  std::memcpy(out, wire, kLoginSecWire);
  if (len) std::memcpy(data, wire + kLoginSecWire + 2, len);
  *n = len;
  return kLoginSecWire + 2 + len;
}

std::size_t QSS_LOGIN_SEC_EXTRA_PUT(u8* wire, const QSS_MORE_DATA& in) {
  const u8* m = reinterpret_cast<const u8*>(&in);
  std::memcpy(wire, m, 2);
  wire[2] = wire[3] = 0;
  std::memcpy(wire + 4, m + 2, kMoreDataWire - 2);
  return kMoreDataWire + 2;
}

std::size_t QSS_LOGIN_SIGNBLOB_GET() {
  return 0;
}

std::size_t QSS_LIST_HST_PUT(u8* wire, const QSS_LIST_HST& in) {
  std::memcpy(wire, &in, kListHstWire);
  return kListHstWire;
}

std::size_t QSS_LIST_HST_GET(QSS_LIST_HST* out, const u8* wire, std::size_t available) {
  if (available < kListHstWire) return Refuse(out);
  std::memcpy(out, wire, kListHstWire);
  out->Name[31] = 0;
  return kListHstWire;
}

std::size_t QSS_HOST_ENTRY_GET(QSS_LIST_HST* out, const u8* wire, std::size_t available) {
  if (available < kHostEntryWire) return 0;
  std::memcpy(reinterpret_cast<u8*>(out) + 16, wire, kHostEntryWire);
  out->Name[31] = 0;
  return kHostEntryWire;
}

void QSS_HOST_ENTRY_PUT(u8* wire, const QSS_LIST_HST& in) {
  std::memcpy(wire, reinterpret_cast<const u8*>(&in) + 16, kHostEntryWire);
}

std::size_t QSS_ADDRESS_PUT(u8* wire, const QSS_ADDRESS& in) {
  Writer w{wire};
  w.U16(in.Kind);
  w.U32(in.Reserved1);
  w.U32(in.Flags);
  w.Bytes(in.Name, 32);
  for (u32 v : in.Reserved2) w.U32(v);
  w.Bytes(in.Text1, 32);
  w.Bytes(in.Text2, 32);
  w.Bytes(in.Reserved3, 24);
  w.U32(in.Reserved4);
  return w.at;
}

std::size_t QSS_ADDRESS_GET(QSS_ADDRESS* out, const u8* wire, std::size_t available) {
  if (available < kAddressWire) return Refuse(out);
  Reader r{wire};
  out->Kind = r.U16();
  out->Reserved1 = r.U32();
  out->Flags = r.U32();
  r.Bytes(out->Name, 32);
  for (u32& v : out->Reserved2) v = r.U32();
  r.Bytes(out->Text1, 32);
  r.Bytes(out->Text2, 32);
  r.Bytes(out->Reserved3, 24);
  out->Reserved4 = r.U32();
  return r.at;
}

std::size_t QSS_LOGIN_PARAM_PUT(u8* wire, const QSS_LOGIN_PARAM& in) {
  Writer w{wire};
  w.U32(in.Kind);
  w.Bytes(in.Domain, 512);
  w.Bytes(in.UserName, 512);
  w.Bytes(in.Password, 33);
  w.Bytes(in.NewPassword, 33);
  w.Bytes(in.Further, sizeof in.Further);
  w.Bytes(in.HostName, 32);
  w.Bytes(in.Token, 16);
  w.U32(in.ChallengeId);
  w.U8(in.Method);
  w.U8(in.Reserved);
  w.Bytes(in.PasswordLong, 65);
  w.Bytes(in.NewPasswordLong, 65);
  return w.at;
}

std::size_t QSS_LOGIN_PARAM_GET(QSS_LOGIN_PARAM* out, const u8* wire, std::size_t available) {
  if (available < kLoginParamWire) return Refuse(out);
  Reader r{wire};
  out->Kind = r.U32();
  r.Bytes(out->Domain, 512);
  r.Bytes(out->UserName, 512);
  r.Bytes(out->Password, 33);
  r.Bytes(out->NewPassword, 33);
  r.Bytes(out->Further, sizeof out->Further);
  r.Bytes(out->HostName, 32);
  r.Bytes(out->Token, 16);
  out->ChallengeId = r.U32();
  out->Method = r.U8();
  out->Reserved = r.U8();
  r.Bytes(out->PasswordLong, 65);
  r.Bytes(out->NewPasswordLong, 65);
  return r.at;
}

std::size_t QSS_WINNTCHECK_PARAM_PUT(u8* wire, const QSS_WINNTCHECK_PARAM& in) {
  Writer w{wire};
  w.U8(in.FirstStep);
  w.U32(in.Handle);
  w.Bytes(in.InToken, 3000);
  w.U32(in.InLength);
  w.Bytes(in.OutToken, 3000);
  w.U32(in.OutLength);
  w.U32(in.Continue);
  w.Bytes(in.UserName, 32);
  w.U8(in.Reserved1);
  w.Bytes(in.Domain, 257);
  w.U32(in.ServerId);
  w.Bytes(in.ServerName, 48);
  w.U32(in.Reserved2);
  return w.at;
}

std::size_t QSS_WINNTCHECK_PARAM_GET(QSS_WINNTCHECK_PARAM* out, const u8* wire,
                                     std::size_t available) {
  if (available < kWinNTParamWire) return Refuse(out);
  Reader r{wire};
  out->FirstStep = r.U8();
  out->Handle = r.U32();
  r.Bytes(out->InToken, 3000);
  out->InLength = r.U32();
  r.Bytes(out->OutToken, 3000);
  out->OutLength = r.U32();
  out->Continue = r.U32();
  r.Bytes(out->UserName, 32);
  out->Reserved1 = r.U8();
  r.Bytes(out->Domain, 257);
  out->ServerId = r.U32();
  r.Bytes(out->ServerName, 48);
  out->Reserved2 = r.U32();
  return r.at;
}

std::size_t QSS_MORE_DATA_GET(QSS_MORE_DATA* out, const u8* wire, std::size_t available) {
  if (available < kMoreDataWire) return Refuse(out);
  std::memcpy(out, wire, kMoreDataWire);
  return kMoreDataWire;
}

std::size_t QSS_RPC_PUT_RESPONSE(u8* wire, u16 command, const u8* header,
                                 const QSS_ADDRESS* address, const QSS_LIST_HST* hosts,
                                 const QSS_LOGIN_SEC* sec, const u8* cipher, u16 cipherLength) {
  std::size_t total = 0;
  switch (command) {
    case 0x01:
      total = kHdr + kAddressWire;
      break;
    case 0x02:
      total = kHdr + kAddressWire + 255 + 20;
      break;
    case 0x10:
    case 0x14:
      total = kHdr + 12 * kHostEntryWire;
      break;
    case kWireLogin:
      total = kHdr + 45;
      break;
    case kWireValidate:
      total = kValidateMsg;
      break;
    default:
      return 0;
  }
  std::memset(wire, 0, total);
  std::memcpy(wire, header, kHdr);
  if ((command == 0x01 || command == 0x02) && address) QSS_ADDRESS_PUT(wire + kHdr, *address);
  if ((command == 0x10 || command == 0x14 || command == kWireValidate) && hosts)
    for (int i = 0; i < 12; ++i) QSS_HOST_ENTRY_PUT(wire + kHdr + i * kHostEntryWire, hosts[i]);
  if (command == kWireLogin && sec) QSS_LOGIN_SEC_PUT(wire + kHdr, *sec);
  if (command == kWireValidate && cipher) {
    u16 n = std::min<u16>(cipherLength, kValCipherRoom);
    Put16(wire + kValCipherLen, n);
    std::memcpy(wire + kValCipher, cipher, n);
  }
  Put16(wire + kHdrLenPos, static_cast<u16>(total - 26));
  return total;
}

u16 QssLoginFrameMinimum(u8 serverVersion) {
  return serverVersion >= 2 ? 290 : 50;
}

std::vector<u8> QssBuildLoginFrame(const std::vector<u8>& data, u8 serverVersion) {
  const std::size_t minimum = QssLoginFrameMinimum(serverVersion);
  std::size_t pad = data.size() + 6 < minimum ? minimum - 6 - data.size() : 0;
  if (pad > 255) pad = 255;
  std::vector<u8> frame(6 + data.size() + pad, 0);
  frame[0] = 1;
  frame[1] = static_cast<u8>(pad);
  std::copy(data.begin(), data.end(), frame.begin() + 6);
  return frame;
}

std::vector<u8> QssLoginPackUnpack(const QSS_LOGIN_PARAM& param, u8 serverVersion) {
  u8 wire[kLoginParamWire];
  QSS_LOGIN_PARAM_PUT(wire, param);
  std::vector<u8> data;
  if (!Scramble(wire, sizeof wire, &data)) return {};
  return QssBuildLoginFrame(data, serverVersion);
}

bool QssLoginUnpack(QSS_LOGIN_PARAM* out, const u8* frame, std::size_t length) {
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  if (length < 6 || static_cast<std::size_t>(frame[1]) + 6 > length) return false;
  u8 wire[kLoginParamWire];
  if (!Unscramble(frame + 6, length - 6 - frame[1], frame[0] & 1, wire, sizeof wire)) return false;
  return QSS_LOGIN_PARAM_GET(out, wire, sizeof wire) == kLoginParamWire;
}

std::vector<u8> QssBuildNtFrame(const std::vector<u8>& data) {
  if (data.size() + 2 > kNtFrame) return {};
  const std::size_t room = kWinNTParamWire - 2;  // 6361
  u16 pad = data.size() < room ? static_cast<u16>(room - data.size()) : 0;
  std::vector<u8> frame(kNtFrame, 0);
  Put16(frame.data(), pad);
  std::copy(data.begin(), data.end(), frame.begin() + 2);
  return frame;
}

u16 QssWinNTCheckPackUnpack(const QSS_WINNTCHECK_PARAM& param, std::vector<u8>* frame) {
  std::vector<u8> wire(kWinNTParamWire);
  QSS_WINNTCHECK_PARAM_PUT(wire.data(), param);
  std::vector<u8> data;
  if (!Scramble(wire.data(), wire.size(), &data)) return 20595;
  *frame = QssBuildNtFrame(data);
  return frame->empty() ? 20595 : 0;
}

bool QssWinNTCheckUnpack(QSS_WINNTCHECK_PARAM* out, const u8* frame, std::size_t length) {
  std::memset(static_cast<void*>(out), 0, sizeof *out);
  if (length < 2) return false;
  const u16 pad = Get16(frame);
  const std::size_t room = kWinNTParamWire - 2;
  std::size_t dataLen = pad ? (pad <= room ? room - pad : 0) : length - 2;
  if (dataLen == 0 || dataLen + 2 > length) return false;
  std::vector<u8> wire(kWinNTParamWire);
  if (!Unscramble(frame + 2, dataLen, true, wire.data(), wire.size())) return false;
  return QSS_WINNTCHECK_PARAM_GET(out, wire.data(), wire.size()) == kWinNTParamWire;
}

u8 QssTwoFactorMethod(u32 kind) {
  static const struct {
    u32 bit;
    u8 method;
  } order[] = {{0x10000, 1}, {0x20000, 3}, {0x40000, 2}, {0x80000, 4}, {0x100000, 5}};
  for (const auto& o : order)
    if (kind & o.bit) return o.method;
  return 0;
}

}  // namespace qss
