// Level-2 port crypt information and crypt status; see kel_port.hpp.
#include "ktl/kel/kel_port.hpp"

#include <cstdlib>
#include <cstring>

#include "ktl/kel/kel_crypto.hpp"
#include "ktl/kel/kel_dh.hpp"
#include "ktl/kel/kel_layer.hpp"

namespace {

constexpr u8 CMD_LISTEN_SPECIFIC = 0x81;
constexpr u8 CMD_CALL = 0x90;
constexpr u8 CMD_LISTEN = 0x91;
constexpr u8 CMD_HANGUP = 0x92;
constexpr u8 CMD_SEND = 0x94;
constexpr u8 CMD_RECEIVE = 0x95;

// SHA-1("abc"): the marker of a KEL1 announcement.
const u8 kMagic[20] = {0xA9, 0x99, 0x3E, 0x36, 0x47, 0x06, 0x81, 0x6A, 0xBA, 0x3E,
                       0x25, 0x71, 0x78, 0x50, 0xC2, 0x6C, 0x9C, 0xD0, 0xD8, 0x9D};

const u8* DcbBytes(const DCB* d) {
  return reinterpret_cast<const u8*>(d);
}

u8* HashBuffer(const u8* info) {
  u8* p;
  memcpy(&p, info + 32, sizeof(p));
  return p;
}

void SetState(u8* info, u8 state) {
  info[0] = u8((state & ~3) | (info[0] & 3));
}

void Clear(u8* info) {
  const u8 keep = info[0] & 3;
  memset(info, 0, KEL2KTL2_INFO);
  info[0] = keep;
}

bool InHashMode(const u8* info) {
  return (info[0] & 0xFC) == 0xF0;
}

}  // namespace

void KEL2KTL2PortInfoFree(u8* info) {
  if (InHashMode(info)) {
    u8* buf = HashBuffer(info);
    if (buf != nullptr) {
      memset(buf, 0x5A, KEL2KTL2_HASHBUF);
      free(buf);
    }
  }
  memset(info, 0, KEL2KTL2_INFO);
}

void KEL2KTL2InfoCmd(u8* info, const DCB* dcb) {
  const u8 cmd = dcb->DCbCmd;
  if (cmd != CMD_LISTEN_SPECIFIC && cmd != CMD_CALL && cmd != CMD_LISTEN && cmd != CMD_HANGUP)
    return;
  KEL2KTL2PortInfoFree(info);
  const u8* b = DcbBytes(dcb);
  switch (cmd) {
    case CMD_LISTEN:
      info[0] = 0xF8;
      break;
    case CMD_LISTEN_SPECIFIC:
      info[0] = 0xFA;
      memcpy(info + 32, b + 90, 32);
      break;
    case CMD_CALL: {
      bool station = false;
      for (int i = 43; i <= 48; ++i)
        if (b[i] != 0) station = true;
      if (b[40] == 1 && b[122] == 0x10 && station) {
        info[0] = 0xFB;
        memcpy(info + 32, b + 122, 32);
      } else {
        info[0] = 0xF9;
      }
      break;
    }
    default:
      info[0] = 0;
  }
}

bool KEL2KTL2InfoIsKEL1Magic(u8* info, const u8* data, u32 length, bool takeHandle) {
  if (data == nullptr || length < 32) return false;
  static const u8 head[8] = {0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (memcmp(data, head, 8) != 0 || memcmp(data + 12, kMagic, 20) != 0) return false;
  const u32 handle = KelGetU32(data + 8);
  if (handle < 256) return false;
  if (takeHandle && KelGetU32(info + 4) == 0) KelPutU32(info + 4, handle);
  return true;
}

bool KEL2KTL2GetPurpose(const u8* info, u8* out) {
  const u8 s = info[0] & 0xFE;
  if (s == 0xE8 || s == 0xEC || s == 0xF4 || s == 0x10) {
    for (int i = 0; i < 3; ++i) memcpy(out + 8 * i, "KTL3DISP", 8);
    memcpy(out + 24, "KTL3", 4);
    out[28] = 0;
    memcpy(out + 29, info + 29, 3);
    memcpy(out + 32, info + 32, 32);
    return true;
  }
  if (s == 0xEA || s == 0xEE || s == 0xFA || s == 0x12) {
    for (int i = 0; i < 4; ++i) memcpy(out + 8 * i, "KTL3SPEC", 8);
    memcpy(out + 32, info + 32, 32);
    return true;
  }
  return false;
}

u8* KEL2KTL2InfoBufAlloc(u8* info) {
  u8* buf = static_cast<u8*>(calloc(1, KEL2KTL2_HASHBUF));
  if (buf == nullptr) return nullptr;
  if (!KEL2KTL2GetPurpose(info, buf)) {
    memset(buf, 0x5A, KEL2KTL2_HASHBUF);
    free(buf);
    return nullptr;
  }
  Clear(info);
  memcpy(info + 32, &buf, sizeof(buf));
  return buf;
}

u32 KEL2KTL2InfoBufPut(u8* info, u8 state, bool callingSide, const u8* data, u32 length) {
  u8* buf = HashBuffer(info);
  if (buf == nullptr) return 0xFFFFFFFFu;
  u8* mark = info + (callingSide ? 2 : 3);
  if (!*mark) {
    memcpy(buf + (callingSide ? 128 : 20128), data, length < 20000 ? length : 20000);
    *mark = 1;
  }
  if (!info[2] || !info[3]) return 0;
  u8 digest[64 + 256] = {};
  KEL0TIGER_HashFuncs.GenHash(&KEL0TIGER_HashFuncs, digest + 1, buf, 40128);
  memset(buf, 0x5A, KEL2KTL2_HASHBUF);
  free(buf);
  u8 expand[64 + 256] = {};
  memcpy(expand + 1, digest + 1, 24);
  KEL0HashExpand(&KEL0TIGER_HashFuncs, expand, 25, 64);
  memcpy(info, expand, 64);
  info[0] = u8((state & 3) | 4);
  KEL0MemBurnAsCall(digest, sizeof(digest));
  KEL0MemBurnAsCall(expand, sizeof(expand));
  return 1;
}

u8 KEL2KTL2InfoData(u8* info, const DCB* dcb) {
  const u8 s = info[0];
  const u8* data = static_cast<const u8*>(dcb->DCbBuffer);
  const u32 len = dcb->DCbBufLen;
  if (!(s & 0x80) || data == nullptr || len == 0) return 0;
  const bool receive = dcb->DCbCmd == CMD_RECEIVE;
  if (!receive && dcb->DCbCmd != CMD_SEND) return 0;
  u8 t = receive ? u8(s ^ 1) : s;
  const bool callingSide = !receive == bool(s & 1);
  auto announce = [&]() -> u8 {
    if (!KEL2KTL2InfoIsKEL1Magic(info, data, len, receive)) return 96;
    SetState(info, receive ? 0x10 : 0xE8);
    return 0;
  };
  auto hash = [&]() -> u8 {
    return KEL2KTL2InfoBufPut(info, info[0], callingSide, data, len) == 0xFFFFFFFFu ? 247 : 0;
  };
  if (t >= 0xE8 && t <= 0xEB) {
    if (!receive) return 0;
    return announce();
  }
  if (t >= 0xEC && t <= 0xEF) return announce();
  if (t == 0xF9 && len == 35) {
    memcpy(info + 29, data, 35);
    SetState(info, 0xF4);
    return 0;
  }
  if (t == 0xF4 && len == 35) {
    if (KelGetU16(info + 30) >= 6 && KelGetU16(data + 1) >= 6) {
      SetState(info, 0xEC);
      return 0;
    }
    u8* buf = KEL2KTL2InfoBufAlloc(info);
    if (buf == nullptr) return 247;
    memcpy(buf + 93, data, 35);
    SetState(info, 0xF0);
    return 0;
  }
  if (t == 0xFB && KEL2KTL2InfoIsKEL1Magic(info, data, len, false)) return announce();
  if (t == 0xFA || t == 0xFB) {
    if (KEL2KTL2InfoBufAlloc(info) == nullptr) return 247;
    SetState(info, 0xF0);
    return hash();
  }
  if (t >= 0xF0 && t <= 0xF3) return hash();
  KEL2KTL2PortInfoFree(info);
  info[0] = u8(0x0C | (s & 3));
  return 0;
}

u8 KEL2KTL2GetStatus(const u8* info, u8* out, u16 length) {
  if (out == nullptr) return 250;
  memset(out, 0, length < KEL_CRYPT_STATUS ? length : KEL_CRYPT_STATUS);
  if (length < KEL_CRYPT_STATUS) return 1;
  if (info == nullptr) return 8;
  const u8 s = info[0];
  out[68] = out[69] = s & 1;
  out[71] = KEL2KTL2GetPurpose(info, out) ? 1 : 0;
  out[64] = 0xFF;
  const u8 st = s & 0xFC;
  if ((s >= 0xF0 && s <= 0xFB) || st == 0x0C) return 0;
  if ((s >= 0xE8 && s <= 0xEF) || (s >= 0x10 && s <= 0x13)) {
    const u32 h = KelGetU32(info + 4);
    if (h >= 256) {
      KelPutU32(out + 80, h);
      return 255;
    }
    if (h >= 1 || (s >= 0x10 && s <= 0x13)) return 82;
    return 0;
  }
  if (s <= 0x03) return 8;
  return 82;
}

namespace {

void AlgCho(KEL2CEntry* e, u8* status, bool first) {
  KEL2CEntry* start = KEL2ChandleTPfind(e);
  for (KEL2CEntry* k = KEL2ChandleHeadFind(e); k != nullptr; k = k->succ)
    if (k->sendAttached || k->recvAttached) {
      start = k;
      break;
    }
  for (KEL2CEntry* k = start; k != nullptr; k = k->succ) {
    if (k->choice == 0 || k->choice == status[64]) continue;
    status[64] = first ? k->choice : 0xFF;
    first = false;
  }
}

u8 SubLevel(KEL2CEntry* tail, bool send) {
  KEL2CEntry* k = tail;
  if (send ? tail->sendInUse : tail->recvInUse) {
    while (k->pred != nullptr && k->pred->succ == k && !(send ? k->sendAttached : k->recvAttached))
      k = k->pred;
  }
  return send ? k->encSub : k->decSub;
}

}  // namespace

u32 KTL304(KelKeyHandle handle, u8* out, KelLayer* layer) {
  memset(out, 0, KEL_CRYPT_STATUS);
  out[64] = out[65] = out[66] = 0xFF;
  KEL2CMain* t = KEL2CTable(layer);
  if (t == nullptr) return KELERR_BAD_HANDLE;
  std::lock_guard<std::mutex> lock(t->lock);
  KEL2CEntry* e = KEL2ChandleToPtr(t, handle);
  if (e == nullptr || e->head == nullptr) return KELERR_BAD_HANDLE;
  KEL2CEntry* tail = KEL2ChandleTPfind(e);
  if (u8 v = SubLevel(tail, true)) out[65] = v;
  if (u8 v = SubLevel(tail, false)) out[66] = v;
  AlgCho(e, out, true);
  KEL2CEntry* head = e->head;
  KEL2CEntry* headTail = KEL2ChandleTPfind(head);
  AlgCho(headTail, out, true);
  for (KEL2CEntry* c = headTail->familyChains; c != nullptr; c = c->sibling) AlgCho(c, out, false);
  KEL2CEntry* first = KEL2ChandleHeadFind(e);
  KEL2CEntry* headFirst = KEL2ChandleHeadFind(head);
  out[69] = first->caller;
  out[68] = headFirst->caller;
  KelPutU32(out + 80, first->handle);
  KelPutU32(out + 84, headFirst->handle);
  KelPutU32(out + 72, headFirst->peerBuild);
  KelPutU32(out + 76, headFirst->peerVersion);
  const u32 v = headFirst->peerVersion;
  const bool recent = v > 0x00090000 || (v == 0x00090000 && headFirst->peerBuild >= 0x07D50164);
  if (headFirst->hasSs3 && recent) {
    memcpy(out, headFirst->ss3, 64);
    out[67] = 1;
  }
  return 0;
}
