// Key-exchange RPC transport: chunking client, session server, reply cache.
#include "ktl/kel/kel_kex_rpc.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "ktl/kel/kel_defaults.hpp"
#include "ktl/kel/kel_kex.hpp"
#include "ktl/kel/kel_layer.hpp"

namespace {

constexpr u32 kHead = 26;
constexpr u32 kData = 32;

u32 Now() {
  return u32(time(nullptr));
}

void SetPayload(u8* rec, u32 dataUnits) {
  KelPutU16(rec + 3, u16(dataUnits * 32 + 6));
}

}  // namespace

void KEL2CPk_SetRpcCall(KelLayer* layer, u16 (*call)(void*, u8*, u8*, u16, u8), void* ctx) {
  layer = KelLayerOf(layer);
  layer->rpcCall = call;
  layer->rpcCallCtx = ctx;
}

// ---------------------------------------------------------------------------
// Client

namespace {

struct CallState {
  u8 request[KEL2CPK_RECORD];
  u8 reply[KEL2CPK_RECORD];
  KelMessageType type;
  const u8* message;
  u8 peer[8];
  u16 sent;
  u16 chunkUnits;
  u16 total;
  std::vector<u8> replyBuf;
  u16 replyStart;
  u16 replyTotal;
  u8 replyKnown;
  u16 budget;
  u16 session;
};

u16 ClientSendNext(CallState* s) {
  if (s->budget == 0) return KELERR_BUDGET;
  --s->budget;
  u32 n = s->sent < s->total ? std::min<u32>(s->total - s->sent, KEL2CPK_CHUNK_UNITS) : 0;
  if (s->replyKnown && s->sent < u32(s->replyStart) + s->replyTotal)
    n = std::max<u32>(
        n, std::min<u32>(u32(s->replyStart) + s->replyTotal - s->sent, KEL2CPK_CHUNK_UNITS));
  if (s->sent > 0 && !s->replyKnown && s->sent >= s->total) n = 0;
  if (n == 0) return KELERR_NOT_YET;
  u8* r = s->request;
  memset(r, 0, KEL2CPK_RECORD);
  memcpy(r + 10, s->peer, 8);
  r[26] = KEL2CPK_RPC_ID;
  r[27] = 3;
  if (s->sent == 0) {
    KelPutU16(r + 28, s->total);
    KelPutU16(r + 30, s->type);
  } else {
    KelPutU16(r + 28, u16(s->sent | 0x8000));
    KelPutU16(r + 30, s->session);
  }
  for (u32 i = 0; i < n; ++i)
    if (s->sent + i < s->total) memcpy(r + kData + 32 * i, s->message + 32 * (s->sent + i), 32);
  s->chunkUnits = u16(n);
  SetPayload(r, n);
  KyTestPrintf(0, 1, "KEL2CPk send ofs %u cnt %u", s->sent, n);
  return 0;
}

u16 ClientRecvNext(CallState* s) {
  const u8* r = s->reply;
  if (r[27] != 3) return KELERR_WRONG_TYPE;
  const u32 payload = KelGetU16(r + 3);
  if (payload < 6) return KELERR_SHORT;
  const u32 d = std::min<u32>((payload - 6) / 32, KEL2CPK_CHUNK_UNITS);
  const u16 id = KelGetU16(r + 30);
  const bool first = s->sent == 0;
  if (!first) {
    if (id != s->session) return KELERR_HANDLE_MISMATCH;
    if (id < 256) return KELERR_BAD_HANDLE;
  } else if (id < 256) {
    if (id != s->type) return KELERR_HANDLE_MISMATCH;
    if (s->chunkUnits < s->total) return KELERR_NO_SESSION;
    s->session = 0;
  } else {
    s->session = id;
  }
  const u16 field = KelGetU16(r + 28);
  const u16 at = s->sent;
  if (field & 0x8000) {
    if ((field & 0x7FFF) != at) return KELERR_CHUNK_OFFSET;
    s->sent = u16(s->sent + s->chunkUnits);
    ++s->budget;
    if (s->replyKnown && d > 0) {
      const u32 index = at - s->replyStart;
      const u32 n = std::min<u32>(d, index < s->replyTotal ? s->replyTotal - index : 0);
      memcpy(s->replyBuf.data() + index * 32, r + kData, n * 32);
    }
    return 0;
  }
  const u32 size = field;
  if (first && s->session == 0 && d < size) return KELERR_NO_SESSION;
  if (u32(at) + s->chunkUnits + size > 32767) return KELERR_TOO_LONG;
  s->replyKnown = 1;
  s->replyTotal = u16(size);
  s->replyStart = at;
  KyTestPrintf(0, 1, "reply size %u ", size);
  s->replyBuf.assign(size * 32 + 160, 0);
  memcpy(s->replyBuf.data(), r + kData, std::min<u32>(d, size) * 32);
  s->sent = u16(s->sent + s->chunkUnits);
  return 0;
}

}  // namespace

u16 KEL2CPk_SendRPCPacket(void* peer, KelMessageType type, void* postCtx, u8* message, u32 units,
                          u16 timeout, u8 retries, KelPostFunc post, KelLayer* layer) {
  layer = KelLayerOf(layer);
  KEL2CLogPkt(type, 3, message, units);
  KyTestPrintf(0, 1, "[KEL2CPk_SendRPCPacket");
  if (units & 0x8000) return KELERR_TOO_LARGE;
  if (layer->rpcCall == nullptr) return KELERR_NOT_OPEN;
  auto* s = new CallState();
  s->type = type;
  s->message = message;
  if (peer != nullptr) memcpy(s->peer, peer, 8);
  s->total = u16(units);
  s->budget = u16((units / KEL2CPK_CHUNK_UNITS) * 2 + 10);
  u16 code = ClientSendNext(s);
  if (code != 0) {
    KyTestPrintf(0, 1, "\nKEL2CPk_ClientSendNext first error: %u\n", code);
    delete s;
    return code;
  }
  KyTestPrintf(0, 1, "KEL2CPk]");
  for (;;) {
    memset(s->reply, 0, sizeof(s->reply));
    const u16 rc = layer->rpcCall(layer->rpcCallCtx, s->request, s->reply, timeout, retries);
    if (rc != 0) {
      code = u16(rc + 4400);
      break;
    }
    code = ClientRecvNext(s);
    if (code != 0) {
      KyTestPrintf(0, 1, "\nKEL2CPk_ClientRecvNext error: %u\n", code);
      if (s->budget == 0) {
        break;
      }
      --s->budget;
      continue;  // the chunk is sent again
    }
    code = ClientSendNext(s);
    if (code == 0) continue;
    if (code == KELERR_NOT_YET) code = 0;
    break;
  }
  if (code == 0) {
    const u32 n = s->replyKnown ? s->replyTotal : 0;
    KyTestPrintf(0, 1, "\nKEL2CPk Reply size = %u\n", n);
    KEL2CLogPkt(type, 0, n ? s->replyBuf.data() : nullptr, n);
    post(0, n ? s->replyBuf.data() : nullptr, n, postCtx, s->reply);
  } else {
    KyTestPrintf(0, 1, "\nKEL2CPk_Client error: %u\n", code);
    post(code, nullptr, 0, postCtx, nullptr);
  }
  delete s;
  return 0;
}

// ---------------------------------------------------------------------------
// Reply cache

namespace {

void CacheKey(const u8* payload, u32 length, u32* adler, u8* key) {
  *adler = u32(adler32(0xFFFFFFFFul, payload, length));
  memset(key, 0, 40);
  memcpy(key + 2, payload, std::min<u32>(length, 38));
}

bool CacheCheck(KEL2CPkMain* m, const u8* request, u8* reply) {
  if (m->cache.empty()) return false;
  const u32 len = KelGetU16(request + 3);
  u32 adler;
  u8 key[40];
  CacheKey(request + kHead, len, &adler, key);
  auto range = m->cacheIndex.equal_range(adler);
  for (auto it = range.first; it != range.second; ++it) {
    KEL2CRCaEntry& e = m->cache[it->second];
    if (e.valid && e.payloadLength == len && e.adler == adler && memcmp(e.key, key, 40) == 0) {
      memcpy(reply, request, kHead);
      memcpy(reply + kHead, e.reply, e.replyLength);
      KelPutU16(reply + 3, e.replyLength);
      return true;
    }
  }
  return false;
}

void CacheSave(KEL2CPkMain* m, const u8* request, const u8* reply, u32 handle) {
  const u32 replyLen = KelGetU16(reply + 3);
  if (handle < 256 || m->cache.empty() || replyLen == 0 || replyLen > 454) return;
  const u32 slot = handle & m->cacheMask;
  if (slot >= m->cache.size()) return;
  KEL2CRCaEntry& e = m->cache[slot];
  if (e.valid) {
    auto range = m->cacheIndex.equal_range(e.adler);
    for (auto it = range.first; it != range.second; ++it)
      if (it->second == slot) {
        m->cacheIndex.erase(it);
        break;
      }
  }
  e.payloadLength = KelGetU16(request + 3);
  CacheKey(request + kHead, e.payloadLength, &e.adler, e.key);
  e.replyLength = u16(replyLen);
  memcpy(e.reply, reply + kHead, replyLen);
  e.valid = 1;
  m->cacheIndex.emplace(e.adler, slot);
}

// ---------------------------------------------------------------------------
// Server

KEL2CPkSession* FreeSession(KEL2CPkMain* m, KelLayer* layer) {
  KyTestPrintf(0, 1, "KEL2CPkS GetFreeSessionStruct ");
  if (m->sessions.empty()) {
    KyTestPrintf(0, 1, "KEL2CPkS GetFreeSessionStruct failed");
    return nullptr;
  }
  KEL2CPkSession* pick = nullptr;
  for (auto& s : m->sessions)
    if (!s.used) {
      pick = &s;
      break;
    }
  if (pick == nullptr)
    for (auto& s : m->sessions)
      if (s.finished && (pick == nullptr || s.created < pick->created)) pick = &s;
  if (pick != nullptr && pick->used)
    KyTestPrintf(0, 1, "KEL2CPkS Old retransmit session discarded: 0x%X", pick->id);
  if (pick == nullptr) {
    const u32 now = Now();
    for (auto& s : m->sessions)
      if (now - s.created > m->expiry && (pick == nullptr || s.created < pick->created)) pick = &s;
    if (pick == nullptr) return nullptr;
    KyTestPrintf(0, 1, "KEL2CPkS Old session discarded: 0x%X", pick->id);
    u8* reply = pick->reply;
    u32 units = 0;
    if (reply != nullptr)
      KEL2CserverPost(false, true, pick->type, nullptr, 0, &reply, &units, pick->peer, layer);
  }
  if (pick->request) {
    free(pick->request);
    pick->request = nullptr;
  }
  const u32 index = u32(pick - m->sessions.data());
  memset(pick, 0, sizeof(*pick));
  pick->used = 1;
  u32 id = index + (KEL2CGetHandleRand(KEL2CTable(layer)) & ~u32(m->mask));
  id &= 0xFFFF;
  if (id < 256) id += m->mask + 1u;
  pick->id = u16(id);
  pick->created = Now();
  return pick;
}

KEL2CPkSession* FindSession(KEL2CPkMain* m, u16 id) {
  const u32 slot = id & m->mask;
  if (slot >= m->sessions.size()) return nullptr;
  KEL2CPkSession* s = &m->sessions[slot];
  return (s->used && s->id == id && !s->finished) ? s : nullptr;
}

u32 MaxUnits(u32 type) {
  switch (type) {
    case KELMSG_OFFER:
    case KELMSG_REOFFER:
      return KEL2C_MAX_UNITS_OFFER;
    case KELMSG_KEYSIGN:
      return KEL2C_MAX_UNITS_KEYSIGN;
    case KELMSG_KEYKILL:
      return KEL2C_MAX_UNITS_KEYKILL;
    default:
      return 0;
  }
}

// Runs the post on a complete request; 624 with the reply, else the code.
u16 DoPost(KelLayer* layer, KEL2CPkMain* m, u8 type, u8* request, u32 units, const u8* peer,
           u8** reply, u32* replyUnits) {
  *reply = nullptr;
  *replyUnits = 0;
  ++m->posts;
  u16 code = KEL2CserverPost(false, false, type, request, units, reply, replyUnits, peer, layer);
  m->lastPostCode = code;
  if (code == 0) return KELERR_NOT_YET;
  if (code == KELERR_REPLY_READY && *replyUnits == 0) {
    KyTestPrintf(0, 1, "Invalid reply length %lu ", 0ul);
    return KELERR_BAD_ARGS;
  }
  if (code != KELERR_REPLY_READY) KyTestPrintf(0, 1, "Post error %u", code);
  return code;
}

void Release(KelLayer* layer, u8 type, u8** reply, const u8* peer) {
  if (*reply == nullptr) return;
  u32 units = 0;
  KEL2CserverPost(false, false, type, nullptr, 0, reply, &units, peer, layer);
  *reply = nullptr;
}

}  // namespace

u32 KEL2CPk_ServerPostHandler(KelLayer* layer, const u8* req, u8* out) {
  layer = KelLayerOf(layer);
  KEL2CPkMain* m = layer->rpc;
  if (m == nullptr || !m->started) return 0;
  std::lock_guard<std::mutex> guard(m->lock);
  KyTestPrintf(0, 1, "[KEL2CPkS ");
  memset(out, 0, KEL2CPK_RECORD);
  memcpy(out, req, kData);
  if (CacheCheck(m, req, out)) {
    KyTestPrintf(0, 1, "\nKEL2CPkS resend saved reply!\n");
    ++m->cacheHits;
    return kHead + KelGetU16(out + 3);
  }
  const char* reason = nullptr;
  const u32 payload = KelGetU16(req + 3);
  u32 replyData = 0;
  u32 replyHandle = 0;
  do {
    if (req[27] == 5) {
      reason = "KEL1RPC disabled";
      break;
    }
    if (req[27] != 3) {
      reason = "wrong SubID";
      break;
    }
    if (payload <= 6 || payload > 6 + 32 * KEL2CPK_CHUNK_UNITS) {
      reason = "short call";
      break;
    }
    const u32 d = (payload - 6) / 32;
    const u16 field = KelGetU16(req + 28);
    const u16 tf = KelGetU16(req + 30);
    if (!(field & 0x8000)) {
      const u32 size = field;
      KyTestPrintf(0, 1, "new request size %u ", size);
      if (d < std::min<u32>(size, 10)) {
        reason = "first too incomplete";
        break;
      }
      if (tf >= 256) {
        reason = "Opcode too big";
        break;
      }
      // An unauthenticated peer gets no more room than its message type needs.
      if (size == 0 || size > MaxUnits(tf) || d > size) {
        reason = "too large";
        break;
      }
      u8* buf = static_cast<u8*>(calloc(1, std::max<u32>(size * 32 + 160, 448)));
      if (buf == nullptr) {
        reason = "memory full";
        break;
      }
      memcpy(buf, req + kData, d * 32);
      if (d < size) {
        KEL2CPkSession* s = FreeSession(m, layer);
        if (s == nullptr) {
          free(buf);
          reason = "No Session state available";
          break;
        }
        s->total = u16(size);
        s->received = u16(d);
        s->type = u8(tf);
        s->request = buf;
        memcpy(s->peer, req, 32);
        KelPutU16(out + 28, 0x8000);
        KelPutU16(out + 30, s->id);
        replyData = 0;
        break;
      }
      u8* reply = nullptr;
      u32 units = 0;
      const u16 code = DoPost(layer, m, u8(tf), buf, size, req, &reply, &units);
      if (code != KELERR_REPLY_READY) {
        free(buf);
        reason = "Final Post error";
        break;
      }
      replyHandle = KelGetU32(reply + 4);
      const u32 first = std::min<u32>(units, d);
      KelPutU16(out + 28, u16(units));
      memcpy(out + kData, reply, first * 32);
      replyData = first;
      if (units > d) {
        KEL2CPkSession* s = FreeSession(m, layer);
        if (s == nullptr) {
          Release(layer, u8(tf), &reply, req);
          free(buf);
          reason = "No Session state available";
          break;
        }
        s->total = u16(size);
        s->received = u16(size);
        s->type = u8(tf);
        s->request = buf;
        s->reply = reply;
        s->replyUnits = u16(units);
        s->replyStart = 0;
        s->replyHandle = replyHandle;
        memcpy(s->peer, req, 32);
        KelPutU16(out + 30, s->id);
      } else {
        KelPutU16(out + 30, tf);
        Release(layer, u8(tf), &reply, req);
        free(buf);
      }
      break;
    }
    // later chunk
    if (tf < 256) {
      reason = "Handle out of range";
      break;
    }
    KEL2CPkSession* s = FindSession(m, tf);
    if (s == nullptr) {
      reason = "Handle not found";
      break;
    }
    const u32 o = field & 0x7FFF;
    if (o > s->received) {
      reason = "Bad or future index";
      break;
    }
    if (s->reply != nullptr && o < s->replyStart) {
      reason = "Before reanswer index";
      break;
    }
    KelPutU16(out + 30, s->id);
    for (u32 i = 0; i < d; ++i) {
      const u32 at = o + i;
      if (at >= s->received && at < s->total)
        memcpy(s->request + at * 32, req + kData + 32 * i, 32);
    }
    const u32 newReceived = std::max<u32>(s->received, std::min<u32>(o + d, s->total));
    if (s->reply == nullptr) {
      if (newReceived < s->total) {
        s->received = u16(newReceived);
        KelPutU16(out + 28, u16(o | 0x8000));
        replyData = 0;
        break;
      }
      s->received = u16(newReceived);
      u8* reply = nullptr;
      u32 units = 0;
      const u16 code = DoPost(layer, m, s->type, s->request, s->total, s->peer, &reply, &units);
      if (code != KELERR_REPLY_READY) {
        free(s->request);
        s->request = nullptr;
        s->finished = 1;
        reason = "Final Post error";
        break;
      }
      s->reply = reply;
      s->replyUnits = u16(units);
      s->replyStart = u16(o);
      s->replyHandle = KelGetU32(reply + 4);
    }
    const u32 index = o - s->replyStart;
    const u32 n = index < s->replyUnits ? std::min<u32>(d, s->replyUnits - index) : 0;
    memcpy(out + kData, s->reply + index * 32, n * 32);
    replyData = n;
    KelPutU16(out + 28, o == s->replyStart ? s->replyUnits : u16(o | 0x8000));
    replyHandle = s->replyHandle;
    if (index + n >= s->replyUnits) {
      // everything answered: keep nothing but the cache entry
      Release(layer, s->type, &s->reply, s->peer);
      free(s->request);
      s->request = nullptr;
      s->finished = 1;
    }
  } while (false);
  if (reason != nullptr) {
    KyTestPrintf(0, 1, "\nKEL2CPkS Failed because %s]\n", reason);
    return 0;
  }
  out[26] = KEL2CPK_RPC_ID;
  out[27] = 3;
  SetPayload(out, replyData);
  CacheSave(m, req, out, replyHandle);
  KyTestPrintf(0, 1, "KEL2CPkS]");
  return kHead + KelGetU16(out + 3);
}

u16 KelKeyClientGetKey(KelKeyRequest* request, KelLayer* layer) {
  return KEL2CclientRequest(request, KEL2CPk_SendRPCPacket, layer);
}

u16 KEL2CPk_StartRPCServer(KelLayer* layer, u32 sessionCount, u16 expiry, u32 cacheCount,
                           u32 cacheMask) {
  layer = KelLayerOf(layer);
  KyTestPrintf(0, 1, "[KEL2CPkS StartRPCServer ");
  if (layer->rpc != nullptr) return 0;
  auto* m = new KEL2CPkMain();
  if (sessionCount == 0) sessionCount = 160;
  u32 d = 0x4000;
  while (d >= sessionCount && d > 1) d >>= 1;
  m->mask = u16(d * 2 - 1);
  m->expiry = expiry ? expiry : 180;
  m->sessions.assign(sessionCount, KEL2CPkSession{});
  m->cache.assign(cacheCount, KEL2CRCaEntry{});
  m->cacheMask = cacheMask;
  m->started = 1;
  layer->rpc = m;
  return 0;
}

void KEL2CPk_StopRPCServer(KelLayer* layer) {
  layer = KelLayerOf(layer);
  KEL2CPkMain* m = layer->rpc;
  if (m == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(m->lock);
    m->started = 0;
    for (auto& s : m->sessions) {
      Release(layer, s.type, &s.reply, s.peer);
      free(s.request);
      s.request = nullptr;
    }
  }
  layer->rpc = nullptr;
  delete m;
}

bool KEL2CRPCInitNew(KelLayer* layer) {
  u8 config[KEL_CONFIG_SIZE];
  if (!KELConfigGet(config, sizeof(config), layer)) return false;
  if (config[KELCFG_SERVER] == 0) return true;
  i32 size;
  memcpy(&size, config + KELCFG_TABLESIZE, 4);
  u16 expiry;
  memcpy(&expiry, config + KELCFG_EXPIRY, 2);
  if (size <= 0) size = 160;
  if (size > 65535) size = 65535;
  KEL2CMain* t = KEL2CTable(layer);
  return KEL2CPk_StartRPCServer(layer, u32(size), expiry, t ? t->count : 0, t ? t->mask : 0) == 0;
}

void KEL2CRPCDoneNew(KelLayer* layer) {
  KEL2CPk_StopRPCServer(layer);
}
