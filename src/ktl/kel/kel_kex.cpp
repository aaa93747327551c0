// The key exchange: messages, key-encryption keys, KEYSIGN, KEYKILL, the
// caller side and the called side. See kel_kex.hpp.
#include "ktl/kel/kel_kex.hpp"

#include <openssl/crypto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "ktl/kel/kel_crypto.hpp"
#include "ktl/kel/kel_defaults.hpp"
#include "ktl/kel/kel_layer.hpp"
#include "ktl/kel/kel_rand.hpp"

const u8 KEL2CAlgChoPriorityList[22] = {0, 1, 2,  10, 3,  16, 17, 11, 12, 13, 14,
                                        4, 5, 18, 9,  15, 8,  6,  7,  19, 20, 21};
const char KEL2CMsgNames[6][9] = {"UNKNOWN", "OFFER  ", "REOFFER", "KEYSIGN", "KEYKILL", "KEL1RPC"};
const u8 KEL2CPurposeLevel2Rpc[64] = {
    'L', 'D', 'E', '3', 'W', 'G', 'K', ' ', 'L', 'D', 'E', '3', 'W', 'G', 'K', ' ',
    'L', 'D', 'E', '3', 'W', 'G', 'K', ' ', 'L', 'D', 'E', '3', 'W', 'G', 'K', ' ',
    'L', 'D', 'E', '3', 'W', 'G', 'K', ' ', 'L', 'D', 'E', '3', 'W', 'G', 'K', ' ',
    'L', 'D', 'E', '3', 'W', 'G', 'K', ' ', 'L', 'D', 'E', '3', 'W', 'G', 'K', ' '};

namespace {

constexpr u32 kOldVersion = 0x00070000;  // 7.0
constexpr u16 kFormat = 0x0200;
constexpr u32 kRpcData = 32704;
constexpr u32 kRpcDataLevel2 = 61440;

bool IsKey(const KEL2CEntry* e) {
  return e != nullptr && e->handle >= 256;
}

const KelAlgChoice* ChoiceOf(u8 choice) {
  return (choice < 32 && KEL2Calgchos[choice].valid) ? &KEL2Calgchos[choice] : nullptr;
}
const KelHashFuncs* HashOf(u8 choice) {
  const KelAlgChoice* c = ChoiceOf(choice);
  return c ? c->hash : nullptr;
}
u32 HashLen(u8 choice) {
  const KelHashFuncs* h = HashOf(choice);
  return h ? h->digestLength : 0;
}
u32 Round32(u32 v) {
  return (v + 31) & ~31u;
}
bool OldPeer(u32 version) {
  return version <= kOldVersion;
}
void Wipe(void* p, size_t n) {
  memset(p, 0x5A, n);
}

// choice byte + H(data), expanded to 64 bytes.
void Expand64(u8 choice, const u8* data, u32 len, u8* out) {
  const KelHashFuncs* h = HashOf(choice);
  u8 buf[64 + 256] = {};
  if (h != nullptr) {
    u8 digest[64];
    h->GenHashRo(h, digest, data, len);
    buf[0] = choice;
    memcpy(buf + 1, digest, h->digestLength);
    KEL0HashExpand(h, buf, 1 + h->digestLength, 64);
    Wipe(digest, sizeof(digest));
  }
  memcpy(out, buf, 64);
  Wipe(buf, sizeof(buf));
}

// MAC of 64 bytes under a prepared MAC state; the first digest bytes to out.
void Mac64(u8 choice, u8* macState, const u8* data, u8* out) {
  const KelHashFuncs* h = HashOf(choice);
  if (h == nullptr) return;
  u8 tmp[64 + 256];
  memcpy(tmp, data, 64);
  h->GenMac(h, macState, tmp, 64);
  memcpy(out, macState + KELMAC_KEY, h->digestLength);
  Wipe(tmp, sizeof(tmp));
}

u8* SenderSlot(KEL2CEntry* e) {
  return e->caller ? e->msg->callerSlot : e->msg->calledSlot;
}

void Head(u8* m, u16 error, u32 called, u32 caller) {
  KelPutU16(m, kFormat);
  KelPutU16(m + 2, error);
  KelPutU32(m + 4, called);
  KelPutU32(m + 16, caller);
}

u32 ConfigMaskAnd(KelLayer* layer, u8* mask) {
  u8 config[KEL_CONFIG_SIZE];
  if (!KELConfigGet(config, sizeof(config), layer)) return 0;
  for (u32 i = 0; i < 32; ++i) mask[i] = config[KELCFG_ALLOWED + i] & config[KELCFG_SUPPORTED + i];
  mask[0] &= 0xFE;
  return 1;
}

bool Bit(const u8* mask, u32 c) {
  return (mask[c / 8] >> (c % 8)) & 1;
}

}  // namespace

// ---------------------------------------------------------------------------
// Choice helpers

u16 KEL2CFilterAlgorithms(u8* choice, const u8* peerMask, KelLayer* layer) {
  u8 allowed[32];
  if (!ConfigMaskAnd(layer, allowed)) return KELERR_NO_CHOICE;
  if (peerMask != nullptr)
    for (u32 i = 0; i < 32; ++i) allowed[i] &= peerMask[i];
  allowed[0] &= 0xFE;
  int last = -1;
  bool reached = false;
  for (u8 c : KEL2CAlgChoPriorityList) {
    if (c == *choice) reached = true;
    if (Bit(allowed, c) && ChoiceOf(c) != nullptr) {
      if (reached) {
        *choice = c;
        return 0;
      }
      last = c;
    }
  }
  if (last < 0) return KELERR_NO_CHOICE;
  *choice = u8(last);
  return 0;
}

void KEL2CSetAlgsAvail(u8* mask, KelLayer* layer) {
  memset(mask, 0, 32);
  ConfigMaskAnd(layer, mask);
}

void KEL2CSetAlgsInferred(KelLayer*, u8* mask) {
  auto allowed = [&](u32 c) { return Bit(mask, c); };
  auto set = [&](u32 c, bool on) {
    if (on)
      mask[c / 8] |= u8(1u << (c % 8));
    else
      mask[c / 8] &= u8(~(1u << (c % 8)));
  };
  auto valid = [](u32 c) { return ChoiceOf(u8(c)) != nullptr; };
  if (allowed(2) && valid(1)) set(1, true);
  if (!allowed(2) && valid(2)) set(1, false);
  const bool ok14 = allowed(4) && (allowed(2) || allowed(3));
  if (ok14 && valid(14)) set(14, true);
  if (!ok14 && valid(4)) set(14, false);
  const bool ok15 = allowed(6) && (allowed(4) || allowed(5));
  if (ok15 && valid(15)) set(15, true);
  if (!ok15 && valid(6)) set(15, false);
}

const KelPkFuncs* KEL2CxchgAlg(const KEL2CEntry* e) {
  const KelAlgChoice* c = ChoiceOf(e->choice);
  if (c == nullptr) return nullptr;
  return e->caller ? c->caller : c->called;
}

u32 KEL2CAlgSetFromChoLev(u8 choice, u8 subLevel) {
  const KelAlgChoice* c = ChoiceOf(choice);
  if (c == nullptr) return 0;
  u32 set = subLevel == 4    ? c->setSub4
            : subLevel == 8  ? c->setSub8
            : subLevel == 12 ? c->setSub12
                             : 0;
  if (set >= 16 || !KEL1algsets[set].valid) return 0;
  return set;
}

void KEL2CSetPlainFallback(bool on, KelLayer* layer) {
  KEL2CMain* t = KEL2CTable(layer);
  if (t == nullptr) return;
  std::lock_guard<std::mutex> lock(t->lock);
  t->plainFallback = on ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Messages

u16 KEL2CofferFill(KEL2CEntry* e, KelKeyHandle forHandle, u32* units) {
  if (e->pendingKill & KELKILL_KEY) return KELERR_KILLED;
  const KelPkFuncs* alg = KEL2CxchgAlg(e);
  if (alg == nullptr || e->work == nullptr) return KELERR_NO_ALG;
  const u32 n = u32(alg->ownUnits);
  u8* m = SenderSlot(e);
  memset(m, 0, (n + 1) * 32);
  if (e->caller) {
    Head(m, 0, e->remote, e->handle);
    KelPutU32(m + 20, forHandle);
    u8 options = u8(e->requestFlags & 1);
    if (e->requestFlags >= 0x40000000u) options |= 0x40;
    e->options = options;
    m[9] = options;
    e->msg->callerLen = n + 1;
  } else {
    Head(m, 0, e->handle, e->remote);
    m[9] = u8((e->options & 0x40) | 0x80);
    e->msg->calledLen = n + 1;
  }
  m[8] = e->choice;
  m[10] = u8(n);
  KelPutU32(m + 24, KEL2C_BUILD_STAMP);
  KelPutU32(m + 28, KEL2C_VERSION);
  memcpy(m + 32, KEL0PkUnit(&e->work->pk, alg->ownUnit), n * 32);
  *units = n + 1;
  return 0;
}

u16 KEL2CofferUnsupFill(KEL2CEntry* e, u32* units, KelLayer* layer) {
  u8* m = e->msg->calledSlot;
  memset(m, 0, 64);
  Head(m, KELERR_UNSUPPORTED, e->handle, e->remote);
  KelPutU32(m + 24, KEL2C_BUILD_STAMP);
  KelPutU32(m + 28, KEL2C_VERSION);
  KEL2CSetAlgsAvail(m + 32, layer);
  memcpy(e->msg->refusal, m, 64);
  e->msg->calledLen = 2;
  *units = 2;
  return 0;
}

u16 KEL2CerrorFill(KEL2CEntry* e, u32* units, u16 code) {
  u8* m = SenderSlot(e);
  memset(m, 0, 32);
  if (e->caller)
    Head(m, code, e->remote, e->handle);
  else
    Head(m, code, e->handle, e->remote);
  *units = 1;
  return 0;
}

void KEL2CLogPkt(KelMessageType type, u32 direction, const u8* m, u32 units) {
  const bool sent = direction & 2, call = direction & 1;
  const bool remote = direction == 3 || direction == 0;
  const u32 h4 = units ? KelGetU32(m + 4) : 0;
  KyTestPrintf(0, 1, "\n");
  KyTestPrintf(0, 1, "\n%c KEL %sL %s %sh=%08lX L=%04lX", sent ? 'S' : 'R', call ? "CAL" : "REP",
               KEL2CMsgNames[type > 5 ? 0 : type], remote ? "rem" : "our", (unsigned long)h4,
               (unsigned long)units * 32);
  if (units == 0) {
    KyTestPrintf(0, 1, "\n\n");
    return;
  }
  const u16 err = KelGetU16(m + 2);
  if (err != 0) {
    if (err == KELERR_UNSUPPORTED && !call && units >= 2) {
      KyTestPrintf(0, 1, " AlgCho rejected, available mask =");
      for (int i = 0; i < 4; ++i) {
        const u8* b = m + 32 + 8 * i;
        KyTestPrintf(0, 1, "\n%02X%02X %02X%02X %02X%02X %02X%02X", b[0], b[1], b[2], b[3], b[4],
                     b[5], b[6], b[7]);
      }
    } else {
      KyTestPrintf(0, 1, " err=%u", err);
    }
  } else {
    if (KelGetU32(m + 16))
      KyTestPrintf(0, 1, " %sh=%08X", remote ? "our" : "rem", KelGetU32(m + 16));
    if (KelGetU32(m + 20)) KyTestPrintf(0, 1, " forh=%08X", KelGetU32(m + 20));
    if (type == KELMSG_OFFER || type == KELMSG_REOFFER)
      KyTestPrintf(0, 1, " algCho = %02X %s", m[8], KelAlgorithmChoiceName(m[8]));
    if (type == KELMSG_KEYSIGN) {
      if (KelGetU32(m + 24)) KyTestPrintf(0, 1, " oldh=%08X", KelGetU32(m + 24));
      if (call)
        KyTestPrintf(0, 1, " SubLevel call %01X/%01X reply", m[8] >> 4, m[8] & 15);
      else
        KyTestPrintf(0, 1, " SubLevel %01X reply (%01X==0)", m[8] >> 4, m[8] & 15);
      if (units > 2) {
        char label[64 * 3 + 1];
        u32 p = 0;
        for (int i = 0; i < 64; ++i) {
          const u8 c = m[32 + i];
          if (c >= 32 && c <= 126 && c != '\\')
            label[p++] = char(c);
          else
            p += u32(snprintf(label + p, 4, "\\%02X", c));
        }
        label[p] = 0;
        KyTestPrintf(0, 1, "\n   purpose='%s'", label);
      }
    }
  }
  KyTestPrintf(0, 1, "\n\n");
}

// ---------------------------------------------------------------------------
// Key-encryption keys

namespace {

void HashKekInit(u8* state, const u8* key, u8 choice) {
  const KelHashFuncs* h = HashOf(choice);
  const u32 n = Round32(h->digestLength);
  u8* scratch = state + 128;
  memcpy(scratch, key, n);
  u8 digest[64] = {};
  h->GenHashRo(h, digest, scratch, n);
  memset(state, 0, 64);
  memcpy(state, digest, h->digestLength);
  Wipe(state + 64, 64);
  Wipe(scratch, 256);
  Wipe(digest, sizeof(digest));
}

void HashEnDecrypt(u8* state, u8* data, u32 units, u32 tweak, u8 choice) {
  const KelHashFuncs* h = HashOf(choice);
  const u32 d = h->digestLength;
  u8 in[64 + 4];
  memcpy(in, state, d);
  KelPutU32(in + d, tweak);
  u8 digest[64];
  h->GenHashRo(h, digest, in, d + 4);
  for (u32 i = 0; i < units * 32; i += 4) {
    for (int r = 0; r < 3; ++r) {
      u8 next[64];
      h->GenHashRo(h, next, digest, d);
      memcpy(digest, next, d);
    }
    for (u32 j = 0; j < 4; ++j) data[i + j] ^= digest[j];
  }
  Wipe(in, sizeof(in));
  Wipe(digest, sizeof(digest));
  Wipe(state + 64, 64);
  Wipe(state + 128, 256);
}

bool KekInit(KelSymCtx* ctx, u8* hashState, const u8* key, u8 choice, int record) {
  const KelAlgChoice* c = ChoiceOf(choice);
  if (c == nullptr) return false;
  if (c->kek != nullptr) {
    const KelSymFuncs* s = &c->kek[record];
    u8 k[64];
    memcpy(k, key, s->keyLength);
    bool ok = s->SetKey(s, ctx, k, -2);
    Wipe(k, sizeof(k));
    return ok;
  }
  if (c->hash != nullptr) HashKekInit(hashState, key, choice);
  return true;
}

bool KekRun(KelSymCtx* ctx, u8* hashState, u8* data, u32 units, u32 tweak, u8 choice, int record) {
  const KelAlgChoice* c = ChoiceOf(choice);
  if (c == nullptr) return false;
  if (record == 0)
    for (u32 i = 0; i < units; ++i) KEL0_NBLOCKWHITE_Enc(data + 32 * i);
  bool ok = true;
  if (c->kek != nullptr) {
    const KelSymFuncs* s = &c->kek[record];
    u8 iv[32];
    KEL0FillU32(iv, tweak, 32);
    ok = s->BlockSetIV(s, ctx, iv, 0) && s->DoIt(s, ctx, data, units);
  } else if (c->hash != nullptr) {
    HashEnDecrypt(hashState, data, units, tweak, choice);
  }
  if (ok && record == 1)
    for (u32 i = 0; i < units; ++i) KEL0_NBLOCKWHITE_Dec(data + 32 * i);
  return ok;
}

}  // namespace

bool KEL2KEK_Encrypt(KEL2CWork* w, u8* data, u32 units, u32 tweak, u8 choice) {
  return KekRun(&w->kekEnc, w->hashEnc, data, units, tweak, choice, 0);
}
bool KEL2KEK_Decrypt(KEL2CWork* w, u8* data, u32 units, u32 tweak, u8 choice) {
  return KekRun(&w->kekDec, w->hashDec, data, units, tweak, choice, 1);
}

u16 KEL2CkekSymCompute(KEL2CEntry* e) {
  const KelAlgChoice* c = ChoiceOf(e->choice);
  KEL2CWork* w = e->work;
  if (c == nullptr || w == nullptr) return KELERR_NO_ALG;
  if (c->hash == nullptr) {
    e->keyReady = 1;
    return 0;
  }
  const KelHashFuncs* h = c->hash;
  const KelPkFuncs* alg = KEL2CxchgAlg(e);
  const u32 hl = Round32(h->digestLength);
  const u32 k = c->kek ? Round32(c->kek[0].keyLength) : hl;
  const u32 total = 2 * (k + hl);
  if (total > 1984 || alg == nullptr || alg->secretUnits > 53) return KELERR_TOO_LARGE;
  u8 out[1984 + 64];
  u8* work = e->msg->work;
  KEL0HashInterleave(h, nullptr, work, out, total, KEL0PkUnit(&w->pk, alg->secretUnit),
                     u32(alg->secretUnits * 32), 0);
  const u8* k1 = out;
  const u8* k2 = out + k;
  const u8* m1 = out + 2 * k;
  const u8* m2 = out + 2 * k + hl;
  u16 code = 0;
  const bool caller = e->caller;
  if (!KekInit(&w->kekEnc, w->hashEnc, caller ? k1 : k2, e->choice, 0) ||
      !KekInit(&w->kekDec, w->hashDec, caller ? k2 : k1, e->choice, 1))
    code = KELERR_KEK_SETUP;
  if (code == 0) {
    u8 buf[64 + 256];
    memset(w->macOut, 0, sizeof(w->macOut));
    memset(w->macIn, 0, sizeof(w->macIn));
    memcpy(buf, caller ? m1 : m2, hl);
    h->GenHash(h, w->macOut + KELMAC_KEY, buf, hl);
    memcpy(buf, caller ? m2 : m1, hl);
    h->GenHash(h, w->macIn + KELMAC_KEY, buf, hl);
    Wipe(buf, sizeof(buf));
    if (!h->GenMacExp(h, w->macOut) || !h->GenMacExp(h, w->macIn)) code = KELERR_MAC_SETUP;
  }
  if (code == 0) e->keyReady = 1;
  Wipe(out, sizeof(out));
  Wipe(work, sizeof(e->msg->work));
  return code;
}

u16 KEL2Css1ComputeAndBurn(KEL2CEntry* e) {
  KEL2CMsgArea* a = e->msg;
  const KelHashFuncs* h = HashOf(e->choice);
  if (h == nullptr) return KELERR_NO_ALG;
  u32 b;
  u8* input = a->work;  // 64 + 64 B bytes
  if (OldPeer(e->peerVersion)) {
    b = std::max<u32>(a->callerSlot[10], a->calledSlot[10]);
    if (b >= 32) return KELERR_TOO_LONG;
    memset(input, 0, 64 + 64 * b);
    memcpy(input, a->refusal, 64);
    memcpy(input + 64, a->callerSlot + 32, a->callerSlot[10] * 32u);
    memcpy(input + 64 + 32 * b, a->calledSlot + 32, a->calledSlot[10] * 32u);
  } else {
    b = std::max(a->callerLen, a->calledLen);
    if (b > KEL2C_SLOT_UNITS) return KELERR_TOO_LONG;
    memset(input, 0, 64 + 64 * b);
    memcpy(input, a->refusal, 64);
    memcpy(input + 64, a->callerSlot, a->callerLen * 32);
    memcpy(input + 64 + 32 * b, a->calledSlot, a->calledLen * 32);
  }
  Expand64(e->choice, input, 64 + 64 * b, e->ss1);
  memcpy(e->chainCaller, e->ss1, 64);
  memcpy(e->chainCalled, e->ss1, 64);
  memset(e->ss3, 0, 64);
  e->hasSs3 = 0;
  Wipe(input, 64 + 64 * b);
  Wipe(a->callerSlot, sizeof(a->callerSlot));
  memset(a->callerSlot, 0, sizeof(a->callerSlot));
  Wipe(a->callerPrefix, sizeof(a->callerPrefix));
  Wipe(a->calledPrefix, sizeof(a->calledPrefix));
  return 0;
}

bool KEL2Css3Compute(KEL2CEntry* e) {
  if (e->head != e || e->pred != nullptr || HashOf(e->choice) == nullptr) return false;
  u8 in[256];
  memcpy(in, e->ss1, 64);
  memcpy(in + 64, e->chainCaller, 64);
  memcpy(in + 128, e->chainCalled, 64);
  memset(in + 192, 0, 64);
  Expand64(e->choice, in, 256, e->ss3);
  e->hasSs3 = 1;
  Wipe(in, sizeof(in));
  return true;
}

// ---------------------------------------------------------------------------
// KEYSIGN

namespace {

u16 IsGoodKek(KEL2CEntry* head) {
  if (!IsKey(head)) return KELERR_BAD_HANDLE;
  if (head->head != head) return KELERR_CHAIN;
  if (!head->keyReady || head->work == nullptr) return KELERR_KEK_NOT_READY;
  return 0;
}

u16 IsAllGood(KEL2CEntry* e) {
  const u16 code = IsGoodKek(e->head);
  if (code != 0) return code;
  if (e->pred != nullptr) {
    if (!IsKey(e->pred)) return KELERR_NO_FAMILY;
    if (e->pred->succ != nullptr && e->pred->succ != e) return KELERR_CHAIN;
  }
  return 0;
}

// A family head with a predecessor renews the predecessor's family.
bool Renews(const KEL2CEntry* e) {
  return e->head == e && e->pred != nullptr;
}

// The second half of the chaining prefix.
void PrefixTail(KEL2CEntry* e, bool request, u8* out) {
  KEL2CEntry* head = e->head;
  if (e->pred == nullptr) {
    memset(out, 0, 64);
  } else if (OldPeer(head->peerVersion)) {
    memcpy(out, head->ss1, 64);
  } else {
    memcpy(out, request ? e->pred->chainCaller : e->pred->chainCalled, 64);
  }
}

void ChainSig(KEL2CEntry* e, u8* slot, u32 f, bool request, u8* out) {
  u8* prefix = slot - 128;
  memcpy(prefix, e->head->ss1, 64);
  PrefixTail(e, request, prefix + 64);
  memset(slot + f * 32, 0, 64);
  Expand64(e->head->choice, prefix, 128 + (f + 2) * 32, out);
}

}  // namespace

u16 KEL2CkeySignFill(KEL2CMain*, KEL2CEntry* e, u32* units, KelLayer* layer) {
  if (!IsKey(e)) return KELERR_BAD_HANDLE;
  u16 code = IsAllGood(e);
  if (code != 0) return code;
  KEL2CEntry* head = e->head;
  const bool request = e->caller;
  u8* m = SenderSlot(e);
  memset(m, 0, KEL2C_SLOT_UNITS * 32 + 64);
  KelPutU16(m, kFormat);
  if (request) {
    KelPutU32(m + 4, e == head ? e->remote : 0);
    m[8] = u8(e->encSub << 4 | e->decSub);
    KelPutU32(m + 16, e->handle);
    if (e != head) KelPutU32(m + 20, head->remote);
    if (e->pred != nullptr) KelPutU32(m + 24, e->pred->remote);
  } else {
    KelPutU32(m + 4, e->handle);
    m[8] = u8(e->encSub << 4);
    KelPutU32(m + 16, e->remote);
  }
  m[9] = u8(4 | ((head->options & 1) ? 2 : 0));
  const u32 set = KEL2CAlgSetFromChoLev(head->choice, e->encSub);
  const u32 k = KEL1algsets[set].keyBlocks;
  const u32 s = Round32(HashLen(head->choice)) / 32;
  // A family head that renews an older family also signs under that family.
  KEL2CEntry* oldFamily = Renews(e) ? e->pred->head : nullptr;
  if (Renews(e) && IsGoodKek(oldFamily) != 0) return KELERR_NO_FAMILY;
  const u32 p = oldFamily != nullptr ? Round32(HashLen(oldFamily->choice)) / 32 : 0;
  m[10] = u8(k);
  m[12] = u8(s);
  m[14] = u8(p);
  memcpy(m + 32, e->purpose, 64);
  const u32 f = k + s + p + 5;
  u8* material = m + 160 + 32 * s;
  if (!KEL0RandQ1L(KelLayerOf(layer), material, k * 32)) return KELERR_NO_RANDOM;
  KEL1RawEncCtx* enc = &e->raw->enc;
  enc->h.maxData =
      u16(memcmp(e->purpose, KEL2CPurposeLevel2Rpc, 64) == 0 ? kRpcDataLevel2 : kRpcData);
  enc->h.maxUnits = 0;
  u8 copy[32 * 16 + 256];
  memcpy(copy, material, k * 32);
  const bool ok = KEL1RawEncryptInit(enc, copy, set, layer);
  Wipe(copy, sizeof(copy));
  if (!ok) return enc->h.error ? enc->h.error : KELERR_UNSPECIFIED;
  enc->h.keyHandle = e->handle;
  enc->h.control = KELCW_IN_USE;
  if (!KEL2KEK_Encrypt(head->work, material, k, e->handle, head->choice)) return KELERR_NO_ALG;
  u8 sig[64];
  ChainSig(e, m, f, request, sig);
  memcpy(m + 96, sig, 64);
  memcpy(request ? e->chainCaller : e->chainCalled, sig, 64);
  Mac64(head->choice, head->work->macOut, sig, m + 160);
  if (oldFamily != nullptr)
    Mac64(oldFamily->choice, oldFamily->work->macOut, sig, m + 160 + 32 * (s + k));
  Wipe(sig, sizeof(sig));
  *units = f;
  if (request)
    e->msg->callerLen = f;
  else
    e->msg->calledLen = f;
  return 0;
}

u16 KEL2CkeySignValidateBlk1(KEL2CMain* t, KEL2CEntry* e, const u8* m) {
  const u16 err = KelGetU16(m + 2);
  if (err != 0) return err;
  const u8 hi = m[8] >> 4, lo = m[8] & 15;
  if (e->caller) {
    if (KelGetU32(m + 16) != e->handle) return KELERR_HANDLE_MISMATCH;
    if (lo != 0) return KELERR_SUBLEVEL;
    if (KelGetU32(m + 20) != 0 || KelGetU32(m + 24) != 0) return KELERR_MISMATCH;
    if (e->head != e) {
      if (KelGetU32(m + 4) < 256) return KELERR_BAD_HANDLE;
      e->remote = KelGetU32(m + 4);
    } else if (KelGetU32(m + 4) != e->remote) {
      return KELERR_HANDLE_MISMATCH;
    }
    if (Renews(e) && IsGoodKek(e->pred->head) != 0) return KELERR_NO_FAMILY;
    if (hi != e->decSub) return KELERR_SUBLEVEL;
  } else {
    if (e->head == e) {
      if (KelGetU32(m + 16) != e->remote) return KELERR_HANDLE_MISMATCH;
      if (KelGetU32(m + 20) != 0) return KELERR_MISMATCH;
      if (e->pred != nullptr) {
        if (KelGetU32(m + 24) != e->pred->handle) return KELERR_HANDLE_MISMATCH;
        if (IsGoodKek(e->pred->head) != 0) return KELERR_NO_FAMILY;
      } else if (KelGetU32(m + 24) != 0) {
        return KELERR_MISMATCH;
      }
    } else {
      e->remote = KelGetU32(m + 16);
      if (e->remote < 256) return KELERR_BAD_HANDLE;
      KEL2CEntry* fam = KEL2ChandleToPtr(t, KelGetU32(m + 20));
      if (fam == nullptr || fam->head != fam || !fam->keyReady || fam->caller)
        return KELERR_BAD_HANDLE;
      const u32 oldHandle = KelGetU32(m + 24);
      KEL2CEntry* old = nullptr;
      if (oldHandle != 0) {
        old = KEL2ChandleToPtr(t, oldHandle);
        if (old == nullptr) return KELERR_BAD_HANDLE;
        if (old->succ != nullptr) return KELERR_OLD_NOT_LAST;
        if (old->head != fam) return KELERR_HANDLE_MISMATCH;
      } else if (!(fam->options & 1)) {
        return KELERR_HANDLE_MISMATCH;
      }
      e->head = fam;
      fam->familyCount++;
      e->choice = fam->choice;
      memcpy(e->sender, fam->sender, 8);
      KEL2CEntry* tail = KEL2ChandleTPfind(fam);
      if (old != nullptr) {
        e->pred = old;
        e->sibling = old->candidates;
        old->candidates = e;
        old->idleSince = 0;
      } else {
        e->sibling = tail->familyChains;
        tail->familyChains = e;
      }
      KEL2ChandleTPupdate(t, tail);
    }
    if (ChoiceOf(e->head->choice) == nullptr) return KELERR_SUBLEVEL;
    if ((lo != 4 && lo != 8 && lo != 12) || KEL2CAlgSetFromChoLev(e->head->choice, lo) == 0)
      return KELERR_SUBLEVEL;
    if (hi != 4 && hi != 8 && hi != 12) return KELERR_SUBLEVEL;
    e->decSub = hi;
    e->encSub = lo;
  }
  KEL2CEntry* head = e->head;
  const bool bit2 = m[9] & 4;
  if (bit2 == OldPeer(head->peerVersion)) return KELERR_MISMATCH;
  const u32 set = KEL2CAlgSetFromChoLev(head->choice, hi);
  if (set == 0) return KELERR_SUBLEVEL;
  if (m[10] < KEL1algsets[set].keyBlocks) return KELERR_KEY_UNITS;
  if (m[12] * 32u < HashLen(head->choice)) return KELERR_SIG_UNITS;
  if (Renews(e) && m[14] * 32u < HashLen(e->pred->head->choice)) return KELERR_SIG_UNITS;
  return IsAllGood(e);
}

u16 KEL2CkeySignProcess(KEL2CEntry* e, u8* m, u32 units) {
  const u32 k = m[10], s = m[12], p = m[14];
  if (units < u32(m[10]) + m[11] + m[12] + m[13] + m[14] + 5) return KELERR_SHORT;
  if (units > 66) return KELERR_TOO_LARGE;
  KEL2CEntry* head = e->head;
  if (!IsKey(head)) return KELERR_NO_FAMILY;
  if (!head->keyReady || head->work == nullptr) return KELERR_KEK_NOT_READY;
  if (k > 16) return KELERR_KEY_UNITS;          // no algorithm set needs more
  if (s > 2 || p > 2) return KELERR_SIG_UNITS;  // no hash is longer than 64 bytes
  // Only a family head that renews an older family carries its signature.
  KEL2CEntry* oldFamily = nullptr;
  if (Renews(e)) {
    oldFamily = e->pred->head;
    if (!IsKey(oldFamily)) return KELERR_NO_FAMILY;
    if (!oldFamily->keyReady || oldFamily->work == nullptr) return KELERR_KEK_NOT_READY;
    if (p * 32 < HashLen(oldFamily->choice)) return KELERR_SHORT;
  } else if (p != 0) {
    return KELERR_NO_FAMILY;
  }
  const bool request = !e->caller;  // the message is the peer's request
  u8 received[64];
  memcpy(received, m + 96, 64);
  memcpy(request ? e->chainCaller : e->chainCalled, received, 64);
  const u32 d = HashLen(head->choice);
  if (s * 32 < d) return KELERR_SHORT;
  u8 mac[64];
  Mac64(head->choice, head->work->macIn, received, mac);
  u16 code = 0;
  if (CRYPTO_memcmp(mac, m + 160, d) != 0) code = KELERR_MAC;
  if (code == 0 && oldFamily != nullptr) {
    Mac64(oldFamily->choice, oldFamily->work->macIn, received, mac);
    if (CRYPTO_memcmp(mac, m + 160 + 32 * (s + k), HashLen(oldFamily->choice)) != 0)
      code = KELERR_MAC;
  }
  const u32 f = k + s + p + 5;
  if (code == 0) {
    memset(m + 96, 0, 64);
    memset(m + 160, 0, s * 32);
    memset(m + 160 + 32 * (s + k), 0, p * 32);
    u8 check[64];
    ChainSig(e, m, f, request, check);
    if (CRYPTO_memcmp(check, received, 64) != 0) {
      KyTestPrintf(0, 1, "\nValidateKeySignBad on %u ", e->caller);
      code = KELERR_CHAIN_SIG;
    }
    Wipe(check, sizeof(check));
  }
  u8* material = m + 160 + 32 * s;
  if (code == 0 && !KEL2KEK_Decrypt(head->work, material, k, e->remote, head->choice))
    code = KELERR_KEY_DECRYPT;
  if (code == 0) {
    const u32 set = KEL2CAlgSetFromChoLev(head->choice, e->decSub);
    if (set == 0) {
      code = KELERR_SUBLEVEL;
    } else {
      KEL1RawCtx* dec = &e->raw->dec;
      dec->h.maxData =
          u16(memcmp(e->purpose, KEL2CPurposeLevel2Rpc, 64) == 0 ? kRpcDataLevel2 : kRpcData);
      dec->h.maxUnits = 0;
      u8 copy[32 * 16 + 256];
      memcpy(copy, material, k * 32);
      if (!KEL1RawDecryptInit(dec, copy, set))
        code = dec->h.error ? dec->h.error : KELERR_UNSPECIFIED;
      Wipe(copy, sizeof(copy));
      dec->h.keyHandle = e->handle;
      dec->h.control = KELCW_IN_USE;
    }
  }
  Wipe(m - 128, 128);
  Wipe(m, KEL2C_SLOT_UNITS * 32);
  Wipe(received, sizeof(received));
  Wipe(mac, sizeof(mac));
  return code;
}

u16 KEL2CkeySignComplete(KEL2CMain* t, KEL2CEntry* e) {
  const u16 code = IsAllGood(e);
  if (code != 0) return code;
  KEL2CEntry* pred = e->pred;
  if (pred != nullptr) {
    if (pred->raw != nullptr) {
      if (pred->raw->enc.h.initialised) pred->raw->enc.h.control = e->handle;
      if (pred->raw->dec.h.initialised) pred->raw->dec.h.control = e->handle;
    }
    // e leaves the candidates and becomes the successor
    for (KEL2CEntry** p = &pred->candidates; *p != nullptr; p = &(*p)->sibling)
      if (*p == e) {
        *p = e->sibling;
        break;
      }
    e->sibling = nullptr;
    pred->succ = e;
    e->sendInUse = pred->sendInUse;
    e->recvInUse = pred->recvInUse;
    pred->sendInUse = pred->recvInUse = 0;
    e->busyCount = u16(e->busyCount + pred->busyCount);
    pred->busyCount = 0;
    e->familyChains = pred->familyChains;
    pred->familyChains = nullptr;
    std::vector<KEL2CEntry*> others;
    for (KEL2CEntry* c = pred->candidates; c != nullptr; c = c->sibling) others.push_back(c);
    for (KEL2CEntry* c : others) KEL2ChandleKillOne(t, c, KELKILL_FULL);
    KEL2ChandleTPupdate(t, pred);
  }
  KEL2Css3Compute(e);
  e->state = 5;
  KEL2ChandleTPupdate(t, e);
  return 0;
}

// ---------------------------------------------------------------------------
// KEYKILL

KelKillType KEL2CkeyKillNormalise(const KEL2CEntry* e, KelKillType type) {
  if (type == 0xFF) type = 3;
  type &= 7;
  if (type & KELKT_FAMILY) type |= KELKT_CHAIN;
  if (type & KELKT_CHAIN) type |= KELKT_KEY;
  if (type == KELKT_KEY && e->succ == nullptr) type = 3;
  if ((type & KELKT_CHAIN) && IsKey(e->head) &&
      KEL2ChandleHeadFind(const_cast<KEL2CEntry*>(e)) ==
          KEL2ChandleHeadFind(const_cast<KEL2CEntry*>(e->head)))
    type |= KELKT_FAMILY;
  return type;
}

namespace {

u32 KillUnits(const KEL2CEntry* head) {
  if (!head->keyReady) return 1;
  const u32 d = HashLen(head->choice);
  return d <= 20 ? 1 : 1 + (d + 31) / 32;
}

void KillSig(KEL2CEntry* e, const u8* m, u32 units, u8* macState, u8* out) {
  KEL2CEntry* head = e->head;
  u8 block[96] = {};
  memcpy(block, e->chainCaller, 64);
  KelPutU16(block + 64, u16(units));
  KelPutU16(block + 66, KELMSG_KEYKILL);
  memcpy(block + 68, m, 12);
  u8 x[64];
  Expand64(head->choice, block, 96, x);
  Mac64(head->choice, macState, x, out);
  Wipe(x, sizeof(x));
  Wipe(block, sizeof(block));
}

}  // namespace

u16 KEL2CkeyKillFill(KEL2CEntry* e, u32* units, u16 cause, KelKillType type) {
  KEL2CEntry* head = e->head;
  if (!IsKey(head)) return KELERR_NO_FAMILY;
  if (!head->keyReady && e->killLen != 0) {
    *units = e->killLen;
    return 0;
  }
  type = KEL2CkeyKillNormalise(e, type);
  u8* m = e->kill;
  memset(m, 0, sizeof(e->kill));
  KelPutU16(m, kFormat);
  KelPutU16(m + 2, cause);
  KelPutU32(m + 4, e->caller ? e->remote : e->handle);
  m[9] = type;
  const u32 n = KillUnits(head);
  if (head->keyReady && HashOf(head->choice) != nullptr) {
    u8 sig[64];
    KillSig(e, m, n, head->work->macOut, sig);
    const u32 d = HashLen(head->choice);
    memcpy(d <= 20 ? m + 12 : m + 32, sig, d);
    Wipe(sig, sizeof(sig));
  }
  e->killLen = u16(n);
  *units = n;
  return 0;
}

u16 KEL2CkeyKillValidate(KEL2CEntry* e, const u8* m, u32 units, KelKillType* type) {
  KEL2CEntry* head = e->head;
  u16 code = 0;
  if (!IsKey(head)) {
    code = KELERR_NO_FAMILY;
  } else if (units < KillUnits(head)) {
    code = KELERR_SHORT;
  } else if (KelGetU32(m + 4) != (e->caller ? e->remote : e->handle)) {
    code = KELERR_HANDLE_MISMATCH;
  } else {
    KyTestPrintf(0, 1, "\nReceived kill reason: %u, opts %02X ", KelGetU16(m + 2), m[9]);
    if (head->keyReady && HashOf(head->choice) != nullptr) {
      u8 sig[64];
      KillSig(e, m, units, head->work->macIn, sig);
      const u32 d = HashLen(head->choice);
      if (CRYPTO_memcmp(sig, d <= 20 ? m + 12 : m + 32, d) != 0) code = KELERR_MISMATCH;
      Wipe(sig, sizeof(sig));
    }
  }
  if (code != 0) {
    KyTestPrintf(0, 1, "\nKeyKill not accepted (%u)! ", code);
    return code;
  }
  *type = KEL2CkeyKillNormalise(e, m[9]);
  return 0;
}

void KEL2CkeyKillExecution(KEL2CMain* t, KEL2CEntry* e, KelKillType type) {
  type = KEL2CkeyKillNormalise(e, type);
  if (type & KELKT_FAMILY) {
    KEL2ChandleKillFamily(t, e, KELKILL_FULL);
  } else if (type & KELKT_CHAIN) {
    KEL2ChandleKillChain(t, e, KELKILL_FULL);
  } else if (type == KELKT_KEY && e->succ != nullptr) {
    KyTestPrintf(0, 1, "\nKill KEL2C chain:   %08lX %04X", (unsigned long)e->handle, 0x2500);
    KEL2ChandleKillChain(t, e->succ, 0x2500);
  } else {
    KEL2ChandleKillOne(t, e, KELKILL_RAW);
  }
}

namespace {

struct KillPost {
  KelLayer* layer;
  KelKeyHandle handle;
  u8 retries;
  u8 old;
  KelSendFunc send;
  void* sender;
};

void KillPostProc(u16 code, u8* reply, u32 units, void* ctx, u8*) {
  auto* kp = static_cast<KillPost*>(ctx);
  KEL2CMain* t = KEL2CTable(kp->layer);
  std::unique_lock<std::mutex> lock(t->lock);
  KEL2CEntry* e = KEL2ChandleToPtr(t, kp->handle);
  if (e == nullptr) {
    delete kp;
    return;
  }
  if (kp->old) {
    KEL2CkeyKillExecution(t, e, 3);
    KyTestPrintf(0, 1, " KEL2C keykill old send complete ");
  } else {
    KelKillType type = 0;
    const u16 v = code == 0 && reply != nullptr ? KEL2CkeyKillValidate(e, reply, units, &type) : 1;
    if (v != 0 && kp->retries > 0) {
      --kp->retries;
      u8 msg[96];
      memcpy(msg, e->kill, sizeof(msg));
      const u32 n = e->killLen;
      lock.unlock();
      // the resend reuses this post context
      if (kp->send(kp->sender, KELMSG_KEYKILL, kp, msg, n, 24, 1, KillPostProc, kp->layer) == 0)
        return;
      lock.lock();
      e = KEL2ChandleToPtr(t, kp->handle);
      if (e == nullptr) {
        delete kp;
        return;
      }
    } else if (v == 0) {
      KEL2CkeyKillExecution(t, e, type);
    }
    KyTestPrintf(0, 1, " KEL2C keykill send complete ");
  }
  KEL2ChandleBusyUnMark(t, e);
  delete kp;
}

}  // namespace

void KEL2CkillCallerSubmit(KEL2CMain* t, KEL2CEntry* e, KelKillType type, u16 cause,
                           std::unique_lock<std::mutex>& lock, KelLayer* layer) {
  if (!IsKey(e)) return;
  type = KEL2CkeyKillNormalise(e, type);
  KEL2CkeyKillExecution(t, e, type);
  KyTestPrintf(0, 1, "\nSend kill type %02X for %08X cause %u ", type, e->handle, cause);
  KEL2CEntry* head = e->head;
  if (e->send == nullptr && IsKey(head)) e->send = head->send;
  if (e->send == nullptr || e->remote < 256 || !IsKey(head)) {
    KyTestPrintf(0, 1, "\nNo remote, direct ");
    KEL2ChandleBusyUnMark(t, e);
    return;
  }
  auto* kp = new KillPost{KelLayerOf(layer), e->handle, 0, 0, e->send, head->sender};
  u8 msg[96];
  u32 units = 0;
  KelMessageType mtype = KELMSG_KEYKILL;
  u8 retries = 1;
  if (OldPeer(head->peerVersion) && e->msg != nullptr && e->state != 5) {
    KyTestPrintf(0, 1, "\nOld remote, simulating ");
    KEL2CerrorFill(e, &units, cause ? cause : KELERR_OLD_PEER);
    memcpy(msg, SenderSlot(e), 32);
    kp->old = 1;
    mtype = KELMSG_KEYSIGN;
    retries = 3;
  } else {
    if (KEL2CkeyKillFill(e, &units, cause, type) != 0) {
      delete kp;
      KEL2ChandleBusyUnMark(t, e);
      return;
    }
    memcpy(msg, e->kill, sizeof(msg));
    kp->retries = 3;
  }
  const KelSendFunc send = e->send;
  lock.unlock();
  const u16 code = send(kp->sender, mtype, kp, msg, units, 24, retries, KillPostProc, kp->layer);
  lock.lock();
  if (code != 0) {
    delete kp;
    KEL2CEntry* again = KEL2ChandleToPtr(t, kp == nullptr ? 0 : e->handle);
    if (again != nullptr) KEL2ChandleBusyUnMark(t, again);
  }
}

u16 KEL2CserverKeyKillProcess(KEL2CMain* t, u8* msg, u32 units, u8** reply, u32* replyUnits,
                              const u8* peer) {
  KyTestPrintf(0, 1, "\nKEL2C KeyKill received ");
  if (units == 0) return KELERR_SHORT;
  KEL2CEntry* e = KEL2ChandleToPtr(t, KelGetU32(msg + 4));
  if (e == nullptr) return KELERR_BAD_HANDLE;
  if (e->busy) return KELERR_BUSY;
  KEL2CEntry* head = e->head;
  // Without a key-encryption key the message is unsigned: only the family's
  // own peer may retire it.
  if (IsKey(head) && !head->keyReady &&
      (peer == nullptr || memcmp(peer + 10, head->sender, 8) != 0))
    return KELERR_HANDLE_MISMATCH;
  if (!KEL2ChandleBusyMark(t, e)) return KELERR_BUSY;
  KelKillType type = 0;
  u16 code = KEL2CkeyKillValidate(e, msg, units, &type);
  u32 n = 0;
  if (code == 0) code = KEL2CkeyKillFill(e, &n, 0, type);
  if (code == 0) {
    u8* copy = static_cast<u8*>(malloc(96));
    if (copy == nullptr) {
      code = KELERR_MEM;
    } else {
      memcpy(copy, e->kill, 96);
      *reply = copy;
      *replyUnits = n;
      KEL2CkeyKillExecution(t, e, type);
    }
  }
  KEL2ChandleBusyUnMark(t, e);
  return code;
}

// ---------------------------------------------------------------------------
// Caller side

namespace {

struct Waiter {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  u16 code = 0;
  u32 units = 0;
  u8 reply[KEL2C_SLOT_UNITS * 32];
  std::atomic<int> refs{2};
};

void WaiterRelease(Waiter* w) {
  if (--w->refs == 0) {
    Wipe(w->reply, sizeof(w->reply));
    delete w;
  }
}

void ClientPostProc(u16 code, u8* reply, u32 units, void* ctx, u8*) {
  auto* w = static_cast<Waiter*>(ctx);
  {
    std::lock_guard<std::mutex> lock(w->m);
    if (code == 0) {
      if (units > KEL2C_SLOT_UNITS) {
        code = KELERR_TOO_LONG;
      } else if (reply != nullptr) {
        memcpy(w->reply, reply, units * 32);
        w->units = units;
      }
    }
    w->code = code;
    w->done = true;
  }
  w->cv.notify_all();
  WaiterRelease(w);
}

// Limits of the caller side's calls, one word: timeout in the low 16 bits,
// tries above.
constexpr u32 PackCallLimits(KelKeyCallLimits limits) {
  return u32(limits.timeout) | (u32(limits.retries) << 16);
}
std::atomic<u32> g_callLimits{PackCallLimits(KelKeyCallLimits{})};

// Sends a message of the entry and waits, with a bound, for the reply, which
// lands in the called side's slot. Lock held on entry and on return.
u16 SendAndWait(KEL2CMain* t, KEL2CEntry* e, std::unique_lock<std::mutex>& lock,
                KelMessageType type, u32 units, const KelKeyRequest* req, KelSendFunc send,
                KelLayer* layer) {
  const KelKeyHandle handle = e->handle;
  auto* w = new Waiter();
  void* sender = e->head->sender;
  u8* msg = e->msg->callerSlot;
  lock.unlock();
  u16 code = send(sender, type, w, msg, units, req->timeout, req->retries, ClientPostProc, layer);
  if (code != 0) {
    WaiterRelease(w);  // the post never runs
    WaiterRelease(w);
    lock.lock();
    return code;
  }
  const u32 perTry = req->timeout != 0 ? req->timeout : KEL2C_DEFAULT_WAIT;
  const auto bound = std::chrono::seconds(u64(perTry) * (u64(req->retries) + 1) + 5);
  {
    std::unique_lock<std::mutex> wl(w->m);
    if (!w->cv.wait_for(wl, bound, [&] { return w->done; }))
      code = KELERR_BUDGET;
    else
      code = w->code;
  }
  lock.lock();
  if (code == 0) {
    if (e->handle != handle || e->msg == nullptr) {
      code = KELERR_KILLED;
    } else {
      memset(e->msg->calledSlot, 0, sizeof(e->msg->calledSlot));
      memcpy(e->msg->calledSlot, w->reply, w->units * 32);
      e->msg->calledLen = w->units;
    }
  }
  WaiterRelease(w);
  return code;
}

u16 OfferValidate(KEL2CEntry* e, const u8* m, u32 units, KelMessageType type, KelLayer* layer);

u16 ClientOffer(KEL2CMain* t, KEL2CEntry* e, std::unique_lock<std::mutex>& lock,
                const KelKeyRequest* req, KelSendFunc send, KelLayer* layer) {
  for (int round = 0; round < 2; ++round) {
    const KelMessageType type = round == 0 ? KELMSG_OFFER : KELMSG_REOFFER;
    const KelAlgChoice* c = ChoiceOf(e->choice);
    if (c == nullptr || c->caller == nullptr) return KELERR_UNSUPPORTED;
    if (e->pendingKill & KELKILL_KEY) return KELERR_KILLED;
    if (!KEL0PkInit(c->caller, &e->work->pk, layer)) {
      KyTestPrintf(0, 1, "KEL0PkInit failed");
      return e->work->pk.h.error ? e->work->pk.h.error : KELERR_UNSPECIFIED;
    }
    lock.unlock();
    u16 code = KEL0PkWaitOwn(&e->work->pk);
    lock.lock();
    if (code != 0) return code;
    u32 units = 0;
    // A renewing head names the family it renews by the peer's handle.
    KelKeyHandle forHandle = 0;
    if (Renews(e)) {
      if (!IsKey(e->pred) || !IsKey(e->pred->head)) return KELERR_NO_FAMILY;
      forHandle = e->pred->head->remote;
    }
    code = KEL2CofferFill(e, forHandle, &units);
    if (code != 0) return code;
    code = SendAndWait(t, e, lock, type, units, req, send, layer);
    if (code != 0) return code;
    const u8* r = e->msg->calledSlot;
    code = OfferValidate(e, r, e->msg->calledLen, type, layer);
    if (code == KELERR_UNSUPPORTED && round == 0) {
      memcpy(e->msg->refusal, r, 64);
      KEL0PkFree(nullptr, &e->work->pk);
      u8 mask[32];
      memcpy(mask, r + 32, 32);
      code = KEL2CFilterAlgorithms(&e->choice, mask, layer);
      if (code != 0) return code;
      continue;
    }
    if (code != 0) return code;
    const KelPkFuncs* alg = c->caller;
    if (r[10] < alg->peerUnits) return KELERR_SHORT;
    memcpy(KEL0PkUnit(&e->work->pk, alg->peerUnit), r + 32, alg->peerUnits * 32);
    if (!KEL0PkDataAvail(alg, &e->work->pk, 0)) return KELERR_REFUSED_VALUE;
    lock.unlock();
    code = KEL0PkWaitSecret(&e->work->pk);
    lock.lock();
    if (code != 0) return code;
    if (e->pendingKill & KELKILL_KEY) return KELERR_KILLED;
    code = KEL2Css1ComputeAndBurn(e);
    if (code == 0) code = KEL2CkekSymCompute(e);
    if (code == 0) {
      u32 n;
      code = KEL2CkeyKillFill(e, &n, 0, 3);
    }
    if (code == 0 && (e->pendingKill & KELKILL_KEY)) code = KELERR_KILLED;
    KEL0PkFree(nullptr, &e->work->pk);
    return code;
  }
  return KELERR_UNSUPPORTED;
}

}  // namespace

KelKeyCallLimits KelKeyGetCallLimits() {
  const u32 word = g_callLimits.load();
  KelKeyCallLimits limits;
  limits.timeout = u16(word & 0xFFFF);
  limits.retries = u8(word >> 16);
  return limits;
}

void KelKeySetCallLimits(KelKeyCallLimits limits) { g_callLimits = PackCallLimits(limits); }

u16 KEL2CclientRequest(KelKeyRequest* req, KelSendFunc send, KelLayer* layer) {
  layer = KelLayerOf(layer);
  KEL2CMain* t = KEL2CTable(layer);
  KyTestPrintf(0, 1, "KelKeyClientGetKey begin");
  if (t == nullptr) return KELERR_NOT_OPEN;
  std::unique_lock<std::mutex> lock(t->lock);
  auto finish = [&](u16 code) {
    KyTestPrintf(0, 1, "KelKeyClientGetKey end retcode : %u ", code);
    return code;
  };
  if (req->flags & KELREQ_KILL) {
    KEL2CEntry* k = KEL2ChandleToPtr(t, req->handle);
    if (k == nullptr) return finish(KELERR_BAD_HANDLE);
    if (k->busy || !KEL2ChandleBusyMark(t, k)) return finish(KELERR_BUSY);
    req->actualChoice = k->choice;
    KEL2CkillCallerSubmit(t, k, 3, 0, lock, layer);
    return finish(0);
  }
  const bool renew = req->flags & KELREQ_RENEW;
  const bool successor = !renew && (req->flags & KELREQ_SUCCESSOR);
  KEL2CEntry* base = nullptr;
  if (!renew && (successor || req->handle != 0)) {
    base = KEL2ChandleToPtr(t, req->handle);
    if (base == nullptr || !IsKey(base->head)) return finish(KELERR_BAD_HANDLE);
  }
  KEL2CEntry* e = nullptr;
  u16 code = KEL2ChandleAllocate(t, &e, base == nullptr, lock);
  if (code != 0) return finish(code);
  e->requestFlags = req->flags;
  e->caller = 1;
  e->encSub = req->encSub;
  e->decSub = req->decSub;
  if (renew) {
    // The old family is looked up after the allocation, which may have
    // released the table lock.
    KEL2CEntry* k = KEL2ChandleToPtr(t, req->handle);
    KEL2CEntry* old = k != nullptr ? k->head : nullptr;
    if (k == nullptr || !IsKey(old)) {
      code = KELERR_BAD_HANDLE;
    } else if ((code = IsGoodKek(old)) != 0) {
    } else if (KEL2ChandleTPfind(old)->head != old) {
      code = KELERR_KEK_NOT_READY;
    } else if (!old->caller || !(old->options & 1)) {
      code = KELERR_HANDLE_MISMATCH;  // the peer renews only families open to further keys
    } else if (old->pendingKill & KELKILL_KEY) {
      code = KELERR_KILLED;
    } else {
      KEL2CEntry* tail = KEL2ChandleTPfind(old);
      e->pred = tail;
      e->sibling = tail->candidates;
      tail->candidates = e;
      tail->idleSince = 0;
      memcpy(e->sender, old->sender, 8);
      e->send = old->send ? old->send : send;
      memcpy(e->purpose, req->purpose, 64);
      e->choice = old->choice;
      code = ClientOffer(t, e, lock, req, e->send, layer);
    }
  } else if (base != nullptr) {
    KEL2CEntry* head = base->head;
    e->head = head;
    head->familyCount++;
    e->choice = head->choice;
    e->send = head->send ? head->send : send;
    memcpy(e->sender, head->sender, 8);
    if (successor) {
      KEL2CEntry* tail = KEL2ChandleTPfind(base);
      memcpy(e->purpose, tail->purpose, 64);
      e->pred = tail;
      e->sibling = tail->candidates;
      tail->candidates = e;
      tail->idleSince = 0;
    } else {
      memcpy(e->purpose, req->purpose, 64);
      KEL2CEntry* tail = KEL2ChandleTPfind(head);
      e->sibling = tail->familyChains;
      tail->familyChains = e;
      tail->idleSince = 0;
    }
  } else {
    if (req->sender != nullptr) memcpy(e->sender, req->sender, 8);
    e->send = send;
    memcpy(e->purpose, req->purpose, 64);
    if (req->flags & KELREQ_FORCE_21) {
      e->choice = 21;
    } else if (req->flags & KELREQ_FORCE_7) {
      e->choice = 7;
    } else {
      e->choice = req->choice;
      code = KEL2CFilterAlgorithms(&e->choice, nullptr, layer);
    }
    if (code == 0) code = ClientOffer(t, e, lock, req, send, layer);
  }
  if (code == 0) {
    KEL2CEntry* head = e->head;
    if (memcmp(e->purpose, KEL2CPurposeLevel2Rpc, 64) == 0 && OldPeer(head->peerVersion))
      code = t->plainFallback ? KELERR_OLD_PEER : KELERR_UNSUPPORTED;
  }
  if (code == 0) {
    u32 units = 0;
    code = KEL2CkeySignFill(t, e, &units, layer);
    if (code == 0) {
      e->state = 3;
      code = SendAndWait(t, e, lock, KELMSG_KEYSIGN, units, req, e->send, layer);
    }
    if (code == 0 && (e->pendingKill & KELKILL_KEY)) code = KELERR_KILLED;
    if (code == 0 && e->msg->calledLen == 0) code = KELERR_SHORT;
    if (code == 0) code = KEL2CkeySignValidateBlk1(t, e, e->msg->calledSlot);
    if (code == 0) code = KEL2CkeySignProcess(e, e->msg->calledSlot, e->msg->calledLen);
    if (code == 0) code = KEL2CkeySignComplete(t, e);
  }
  if (code != 0) {
    KyTestPrintf(0, 1, " KelKeyClientGetKey error : %u ", code);
    KEL2CkillCallerSubmit(t, e, 3, code, lock, layer);
    return finish(code);
  }
  req->handle = e->handle;
  req->actualChoice = e->head->choice;
  KEL2CFreeMsgArea(e);
  KEL2ChandleBusyUnMark(t, e);
  return finish(0);
}

// ---------------------------------------------------------------------------
// Called side

namespace {

u16 OfferValidate(KEL2CEntry* e, const u8* m, u32 units, KelMessageType type, KelLayer* layer) {
  if (units == 0) return KELERR_SHORT;
  if (e->pendingKill & KELKILL_KEY) return KELERR_KILLED;
  const u16 err = KelGetU16(m + 2);
  if (e->caller) {
    if (err == 0 || err == KELERR_UNSUPPORTED) {
      if (KelGetU32(m + 16) != e->handle) return KELERR_HANDLE_MISMATCH;
      if (KelGetU32(m + 4) < 256) return KELERR_BAD_HANDLE;
      if (type == KELMSG_OFFER)
        e->remote = KelGetU32(m + 4);
      else if (KelGetU32(m + 4) != e->remote)
        return KELERR_HANDLE_MISMATCH;
      if (err == KELERR_UNSUPPORTED && units < 2) return KELERR_SHORT;
    }
  } else if (err == KELERR_UNSUPPORTED) {
    return KELERR_MISMATCH;
  }
  e->peerBuild = KelGetU32(m + 24);
  e->peerVersion = KelGetU32(m + 28);
  KyTestPrintf(0, 1, "\nRemote KEL version is %u.%02u (%04u %03u)", e->peerVersion >> 16,
               e->peerVersion & 0xFFFF, e->peerBuild >> 16, e->peerBuild & 0xFFFF);
  if (err != 0) return err;
  if (e->caller) {
    if (!(m[9] & 0x80)) return KELERR_DIRECTION;
    if (m[8] != e->choice) return KELERR_MISMATCH;
    if (units > 64) return KELERR_TOO_LARGE;
  } else {
    if (m[9] & 0x80) return KELERR_DIRECTION;
    const u32 callerHandle = KelGetU32(m + 16);
    if (callerHandle == 0) return KELERR_BAD_HANDLE;
    if (type == KELMSG_OFFER)
      e->remote = callerHandle;
    else if (callerHandle != e->remote)
      return KELERR_HANDLE_MISMATCH;
    // Option bit 6 does not widen what this host accepts: the choice must be
    // allowed by its configuration and supported.
    u8 mask[32];
    KEL2CSetAlgsAvail(mask, layer);
    const u8 c = m[8];
    if (c == 0 || c >= 32 || !Bit(mask, c) || ChoiceOf(c) == nullptr) {
      KyTestPrintf(0, 1, " err KEL_ERR_UNSUP_ALG ");
      return KELERR_UNSUPPORTED;
    }
    if (units > 64) return KELERR_UNSUPPORTED;
    e->options = m[9];
    e->choice = c;
  }
  if (units < u32(m[10]) + m[11] + 1) return KELERR_SHORT;
  return 0;
}

u32 HalfOpenFrom(KEL2CMain* t, const u8* address) {
  u32 n = 0;
  for (u32 i = 0; i < t->count; ++i) {
    const KEL2CEntry* e = &t->entries[i];
    if (IsKey(e) && !e->caller && e->head == e && e->state != 5 &&
        memcmp(e->sender, address, 8) == 0)
      ++n;
  }
  return n;
}

// Reclaims called-side entries that stayed half-made too long.
void ExpireHalfOpen(KEL2CMain* t) {
  const u32 now = KEL2CNow(t);
  for (u32 i = 0; i < t->count; ++i) {
    KEL2CEntry* e = &t->entries[i];
    if (IsKey(e) && !e->caller && e->state != 5 && !e->busy &&
        now - e->created > t->halfOpenExpiry) {
      e->state = 0;
      KEL2ChandleKillChain(t, e, KELKILL_FULL);
    }
  }
}

u16 ServerOffer(KEL2CMain* t, std::unique_lock<std::mutex>& lock, KelMessageType type, u8* m,
                u32 units, u8** reply, u32* replyUnits, const u8* peer, KelLayer* layer) {
  if (m[9] & 0x80) return KELERR_DIRECTION;
  KEL2CEntry* e = nullptr;
  const u8 zeroAddr[8] = {};
  const u8* address = peer != nullptr ? peer + 10 : zeroAddr;
  if (type == KELMSG_OFFER) {
    if (KelGetU32(m + 4) != 0) return KELERR_MISMATCH;
    ExpireHalfOpen(t);
    if (HalfOpenFrom(t, address) >= t->halfOpenPerPeer) return KELERR_TABLE_FULL;
    const u16 code = KEL2ChandleAllocate(t, &e, true, lock);
    if (code != 0) return code;
  } else {
    KyTestPrintf(0, 1, "\nReOffer for %08lX...", (unsigned long)KelGetU32(m + 4));
    e = KEL2ChandleToPtr(t, KelGetU32(m + 4));
    if (e == nullptr) return KELERR_BAD_HANDLE;
    if (e->pendingKill & KELKILL_KEY) return KELERR_KILLED;
    if (e->busy || e->state != 1 || e->caller) return KELERR_BUSY;
    if (memcmp(e->sender, address, 8) != 0) return KELERR_HANDLE_MISMATCH;
    if (!KEL2ChandleBusyMark(t, e)) return KELERR_BUSY;
  }
  memcpy(e->sender, address, 8);
  u16 code = 0;
  // For-handle: the family of this side that the OFFER renews.
  const KelKeyHandle forHandle = KelGetU32(m + 20);
  if (forHandle != 0) {
    KEL2CEntry* fam = KEL2ChandleToPtr(t, forHandle);
    if (fam == nullptr) {
      code = KELERR_BAD_HANDLE;
    } else if (fam->pendingKill & KELKILL_KEY) {
      code = KELERR_KILLED;
    } else if (type == KELMSG_OFFER) {
      KEL2CEntry* tail = KEL2ChandleTPfind(fam);
      if (fam->head != fam || tail->head != fam || !fam->keyReady || fam->work == nullptr) {
        code = KELERR_KEK_NOT_READY;
      } else if (fam->caller || !(fam->options & 1) || memcmp(fam->sender, address, 8) != 0) {
        // Only the family's own peer may renew it, and only when it is open.
        code = KELERR_HANDLE_MISMATCH;
      } else {
        e->pred = tail;
        e->sibling = tail->candidates;
        tail->candidates = e;
        KEL2ChandleTPupdate(t, tail);
      }
    } else if (e->pred == nullptr || e->pred->head != fam || e->pred->succ != nullptr) {
      code = KELERR_HANDLE_MISMATCH;
    }
  } else if (type == KELMSG_REOFFER && e->pred != nullptr) {
    code = KELERR_HANDLE_MISMATCH;
  }
  if (code == 0) {
    e->msg->callerLen = units;
    code = OfferValidate(e, m, units, type, layer);
  }
  if (code == 0) {
    KyTestPrintf(0, 1, "validated ");
    memcpy(e->msg->callerSlot, m, units * 32);
    const KelAlgChoice* c = ChoiceOf(e->choice);
    const KelPkFuncs* alg = c ? c->called : nullptr;
    if (alg == nullptr) {
      code = KELERR_UNSUPPORTED;
    } else if (!KEL0PkInit(alg, &e->work->pk, layer)) {
      KyTestPrintf(0, 1, "KEL0PkInit failed");
      code = e->work->pk.h.error ? e->work->pk.h.error : KELERR_UNSPECIFIED;
    } else {
      KyTestPrintf(0, 1, "algCho inited ");
      if (m[10] < alg->peerUnits) {
        code = KELERR_SHORT;
      } else {
        memcpy(KEL0PkUnit(&e->work->pk, alg->peerUnit), m + 32, alg->peerUnits * 32);
        lock.unlock();
        if (!KEL0PkDataAvail(alg, &e->work->pk, 0)) code = KELERR_REFUSED_VALUE;
        if (code == 0) code = KEL0PkWaitOwn(&e->work->pk);
        lock.lock();
      }
    }
    u32 n = 0;
    if (code == 0) code = KEL2CofferFill(e, 0, &n);
    if (code == 0) {
      KyTestPrintf(0, 1, "filled offer ");
      lock.unlock();
      code = KEL0PkWaitSecret(&e->work->pk);
      lock.lock();
    }
    if (code == 0 && (e->pendingKill & KELKILL_KEY)) code = KELERR_KILLED;
    if (code == 0) code = KEL2Css1ComputeAndBurn(e);
    if (code == 0) code = KEL2CkekSymCompute(e);
    u32 kn = 0;
    if (code == 0) code = KEL2CkeyKillFill(e, &kn, 0, 3);
    if (e->work->pk.h.active || !e->work->pk.h.abort) KEL0PkFree(nullptr, &e->work->pk);
    if (code == 0) {
      e->state = 3;
      *reply = e->msg->calledSlot;
      *replyUnits = n;
      return 0;
    }
  } else if (code == KELERR_UNSUPPORTED) {
    u32 n = 0;
    KEL2CofferUnsupFill(e, &n, layer);
    e->state = 1;
    *reply = e->msg->calledSlot;
    *replyUnits = n;
    return 0;
  }
  KyTestPrintf(0, 1, "kill bad session ");
  e->state = 0;
  KEL2ChandleBusyUnMark(t, e);
  if (IsKey(e)) KEL2ChandleKillChain(t, e, KELKILL_FULL);
  return code;
}

u16 ServerKeySign(KEL2CMain* t, std::unique_lock<std::mutex>& lock, u8* m, u32 units, u8** reply,
                  u32* replyUnits, const u8* peer, KelLayer* layer) {
  KEL2CEntry* e = nullptr;
  if (units < 5) return KELERR_SHORT;
  if (units > KEL2C_SLOT_UNITS) return KELERR_TOO_LARGE;
  if (KelGetU32(m + 20) != 0) {
    if (KelGetU32(m + 4) != 0) return KELERR_HANDLE_WITH_FAMILY;
    KEL2CEntry* fam = KEL2ChandleToPtr(t, KelGetU32(m + 20));
    if (fam == nullptr || peer == nullptr || memcmp(fam->sender, peer + 10, 8) != 0)
      return KELERR_BAD_HANDLE;
    const u16 code = KEL2ChandleAllocate(t, &e, false, lock);
    if (code != 0) return code;
    e->state = 3;
  } else {
    e = KEL2ChandleToPtr(t, KelGetU32(m + 4));
    if (e == nullptr) return KELERR_BAD_HANDLE;
    if (e->pendingKill & KELKILL_KEY) return KELERR_KILLED;
    if (e->busy || e->caller || e->state != 3) return KELERR_BUSY;
    if (!KEL2ChandleBusyMark(t, e)) return KELERR_BUSY;
  }
  memcpy(e->msg->callerSlot, m, units * 32);
  u8* msg = e->msg->callerSlot;
  u16 code = KEL2CkeySignValidateBlk1(t, e, msg);
  if (code == 0) {
    memcpy(e->purpose, msg + 32, 64);
    code = KEL2CkeySignProcess(e, msg, units);
  }
  u32 n = 0;
  if (code == 0) code = KEL2CkeySignFill(t, e, &n, layer);
  if (code == 0) code = KEL2CkeySignComplete(t, e);
  if (code == 0) {
    *reply = e->msg->calledSlot;
    *replyUnits = n;
    return 0;
  }
  e->state = 0;
  KEL2ChandleBusyUnMark(t, e);
  if (IsKey(e)) KEL2ChandleKillChain(t, e, KELKILL_FULL);
  return code;
}

}  // namespace

u16 KEL2CserverPost(bool incomplete, bool abort, KelMessageType type, u8* msg, u32 units,
                    u8** reply, u32* replyUnits, const u8* peer, KelLayer* layer) {
  layer = KelLayerOf(layer);
  KEL2CMain* t = KEL2CTable(layer);
  if (t == nullptr) return KELERR_NOT_OPEN;
  std::unique_lock<std::mutex> lock(t->lock);
  if (*reply != nullptr) {
    // release call after the reply went out
    if (type == KELMSG_KEYKILL) {
      Wipe(*reply, 96);
      free(*reply);
    } else {
      KEL2CEntry* e = KEL2ChandleToPtr(t, KelGetU32(*reply + 4));
      if (e != nullptr && e->busy && !e->caller) {
        if (type == KELMSG_KEYSIGN) KEL2CFreeMsgArea(e);
        KEL2ChandleBusyUnMark(t, e);
      }
    }
    *reply = nullptr;
    *replyUnits = 0;
    return 0;
  }
  if (abort) return 0;
  if (incomplete) return KELERR_NOT_YET;
  KEL2CLogPkt(type, 1, msg, units);
  u16 code;
  switch (type) {
    case KELMSG_OFFER:
    case KELMSG_REOFFER:
      code = ServerOffer(t, lock, type, msg, units, reply, replyUnits, peer, layer);
      if (code != 0) KyTestPrintf(0, 1, " ServerProcessOpcodeOffer error : %u ", code);
      break;
    case KELMSG_KEYSIGN:
      code = ServerKeySign(t, lock, msg, units, reply, replyUnits, peer, layer);
      break;
    case KELMSG_KEYKILL:
      code = KEL2CserverKeyKillProcess(t, msg, units, reply, replyUnits, peer);
      break;
    default:
      code = KELERR_WRONG_TYPE;
  }
  if (code != 0) {
    KyTestPrintf(0, 1, " KEL2CserverPost Retcode : %u ", code);
    *reply = nullptr;
    *replyUnits = 0;
    return code;
  }
  KEL2CLogPkt(type, 2, *reply, *replyUnits);
  return KELERR_REPLY_READY;
}
