// Slot cache, value history, bit packing and name parsing.
#include "ktl/hlp/k3hlp_slot.hpp"

#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "ktl/hlp/k3hlp_art.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

void Log(const char* text) {
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, text);
}
void LogU(const char* format, u32 v) {
  K3HlpWriteLogU32(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, format, v);
}
void LogErr(const char* format, u32 v) {
  K3HlpWriteLogU32(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, format, v);
}

u32 First32(const u8* id) {
  u32 v;
  std::memcpy(&v, id, 4);
  return v;
}

bool IdEquals(const K3HLPCACHE* c, const K3HLPCACHEENTRY& e, const u8* id) {
  return First32(e.id) == First32(id) && std::memcmp(e.id, id, c->idLen) == 0;
}

// Swaps two whole entries; the pool blocks follow their new owner fields.
void SwapEntries(K3HLPCACHE* c, u16 a, u16 b) {
  K3HLPCACHEENTRY& x = c->entry[a];
  K3HLPCACHEENTRY& y = c->entry[b];
  LogU(" Slots: %u", x.slot);
  LogU(" %u", y.slot);
  if (c->pool != nullptr)
    K3HlpSubAllocSwap(&x.data, &y.data);
  else
    std::swap(x.data, y.data);
  std::swap(x.slot, y.slot);
  std::swap(x.hits, y.hits);
  std::swap(x.length, y.length);
  u8 tmp[16];
  std::memcpy(tmp, x.id, 16);
  std::memcpy(x.id, y.id, 16);
  std::memcpy(y.id, tmp, 16);
}

void ReleaseCache(K3HLPCACHE* c) {
  c->magic = 0;
  if (c->entry != nullptr) kyuFree(&c->entry);
  if (c->pool != nullptr) kyuFree(&c->pool);
  kyuFree(&c);
  Log("\r\nK3CACHE RELEASED");
}

}  // namespace

// ---------------------------------------------------------------------------
// Slot cache

K3HLPCACHE* K3HlpCacheCreate(u16 entries, u16 arenas, u16 idLen, u8 memType, u16* error) {
  *error = 0;
  if (entries < 20 || entries > 1000) {
    Log("\r\nK3HlpCacheCreate: Too many or too few cache entries");
    *error = 421;
    return nullptr;
  }
  if (idLen < 4 || idLen > 16) {
    Log("\r\nK3HlpCacheCreate: Id less than 4 or gt.16");
    *error = 422;
    return nullptr;
  }
  auto* c = static_cast<K3HLPCACHE*>(K3HlpMemoryAlloc(sizeof(K3HLPCACHE), memType));
  if (c == nullptr) {
    Log("\r\nK3HlpCacheCreate: no mem");
    *error = 420;
    return nullptr;
  }
  std::memset(static_cast<void*>(c), 0, sizeof(*c));
  c->magic = K3HLP_CACHE_MAGIC;
  if (arenas != 0) {
    c->pool = K3HlpMemoryAlloc(arenas, K3POOLMEM + (memType & 0x7F));
    if (c->pool == nullptr) {
      LogErr("\r\nK3HlpCacheCreate: Pool Alloc error. 64K count=%u", arenas);
      *error = 420;
      ReleaseCache(c);
      return nullptr;
    }
  }
  c->entry =
      static_cast<K3HLPCACHEENTRY*>(K3HlpMemoryAlloc(sizeof(K3HLPCACHEENTRY) * entries, memType));
  if (c->entry == nullptr) {
    LogErr("\r\nK3HlpCacheCreate: Cache entries Alloc error. count=%u", entries);
    *error = 420;
    ReleaseCache(c);
    return nullptr;
  }
  std::memset(static_cast<void*>(c->entry), 0, sizeof(K3HLPCACHEENTRY) * entries);
  for (u16 i = 0; i < entries; ++i) c->entry[i].slot = static_cast<u16>(i + 1);
  c->entries = entries;
  c->idLen = idLen;
  c->protectedCount = static_cast<u16>(entries - entries / 4);
  c->next = c->protectedCount;
  c->period = K3HLP_CACHE_PERIOD;
  LogU("\r\nK3HlpCacheCreate: Entries=%u", entries);
  LogU(" UserIdLen=%u", idLen);
  LogU(" 64K count=%u", arenas);
  return c;
}

u16 K3HlpCacheDelete(K3HLPCACHE* cache) {
  if (cache == nullptr || cache->magic != K3HLP_CACHE_MAGIC) {
    Log("\r\nK3CACHE NOT released");
    return 0;
  }
  ReleaseCache(cache);
  return 1;
}

void K3HlpCacheImprovePosition(K3HLPCACHE* c, u16 p) {
  if (c == nullptr || c->magic != K3HLP_CACHE_MAGIC || p >= c->entries) return;
  u32 hits = c->entry[p].hits;
  LogU(" FoundHits=%u", hits);
  if (p < c->protectedCount) {
    if (p > 0 && hits >= c->entry[p - 1].hits) SwapEntries(c, p, static_cast<u16>(p - 1));
    return;
  }
  u16 last = static_cast<u16>(c->protectedCount - 1);
  if (c->entry[last].hits >= hits) return;
  u16 x = last;
  while (x > 0 && c->entry[x - 1].hits < hits) --x;
  LogU(" xx=%u", x);
  SwapEntries(c, p, x);
}

u16 K3HlpCacheSearch(K3HLPCACHE* c, const u8* id) {
  if (c == nullptr || id == nullptr) return 0;
  LogU("\r\nCache S Id=%08X ", First32(id));
  if (c->magic != K3HLP_CACHE_MAGIC) return 0;
  ++c->searches;
  u16 slot = 0;
  for (u16 p = 0; p < c->entries; ++p) {
    K3HLPCACHEENTRY& e = c->entry[p];
    if (!IdEquals(c, e, id)) continue;
    LogU(" CacheFnd=%u", p);
    ++c->hits;
    ++e.hits;
    u16 s = e.slot;
    K3HlpCacheImprovePosition(c, p);
    slot = s;  // the slot number moves with the entry
  }
  if (c->searches % c->period == 0) {
    Log(" Cache Reorg!");
    for (u16 p = 0; p < c->entries; ++p)
      c->entry[p].hits = p < c->protectedCount ? static_cast<u32>(c->entries - p) : 1;
  }
  if (slot != 0) LogU(" CacheSlot fnd=%u", slot);
  return slot;
}

u16 K3HlpCacheInsertSlot(K3HLPCACHE* c, u16 slot, const u8* id, const void* data, u16 length) {
  if (c == nullptr || id == nullptr || c->magic != K3HLP_CACHE_MAGIC || slot == 0 ||
      slot > c->entries)
    return 0;
  LogU("CacheInsSlot:Slot=%u", slot);
  LogU(" Len=%u ", length);
  // A cache without a pool keeps identifiers only.
  if (c->pool == nullptr && length != 0) return 0;
  ++c->inserts;
  K3HLPCACHEENTRY& e = c->entry[slot - 1];
  if (e.data != nullptr) K3HLPSUBDEALLOC(c->pool, e.data);
  e.data = nullptr;
  e.length = 0;
  if (length != 0) {
    if (!K3HLPSUBALLOC(c->pool, length, &e.data) || e.data == nullptr) {
      LogErr("\r\nERROR: Implement extend! K3HlpCacheInsert!", 0);
      // The entry keeps neither data nor identifier, so that no search finds
      // an entry without its data.
      e.data = nullptr;
      std::memset(e.id, 0, sizeof(e.id));
      e.hits = 0;
      return 0;
    }
    std::memcpy(e.data, data, length);
  }
  std::memset(e.id, 0, sizeof(e.id));
  std::memcpy(e.id, id, c->idLen);
  e.hits = 1;
  e.length = length;
  return e.slot;
}

u16 K3HlpCacheInsert(K3HLPCACHE* c, const u8* id, const void* data, u16 length) {
  if (c == nullptr || c->magic != K3HLP_CACHE_MAGIC) return 0;
  u16 pos = c->next;
  u16 slot = K3HlpCacheInsertSlot(c, static_cast<u16>(pos + 1), id, data, length);
  if (slot == 0) return 0;
  K3HlpCacheImprovePosition(c, pos);
  if (++c->next >= c->entries) c->next = c->protectedCount;
  return slot;
}

K3HLPCACHEENTRY* K3HlpCacheGetSlot(K3HLPCACHE* c, u16 slot) {
  if (c != nullptr && slot != 0 && c->magic == K3HLP_CACHE_MAGIC && slot <= c->entries &&
      c->entry[slot - 1].slot == slot) {
    K3HLPCACHEENTRY* e = &c->entry[slot - 1];
    LogU(" CacheGetSlot:Slot=%u", slot);
    LogU(" Len=%u", e->length);
    ++c->searches;
    ++c->hits;
    return e;
  }
  LogU("\r\nK3HlpCacheGetSlot: Bad : Slot=%u", slot);
  LogU(" CacheId:%u", c != nullptr ? c->magic : 0);
  if (c != nullptr && c->magic == K3HLP_CACHE_MAGIC && slot != 0 && slot <= c->entries)
    LogU(" Slotnumber=%u", c->entry[slot - 1].slot);
  return nullptr;
}

// ---------------------------------------------------------------------------
// 16-value history. The block starts with an 8-byte header holding the u16
// record count (8 bytes keep the records aligned).

namespace {
constexpr std::size_t kHistHdr = 8;

u8* HistBlock(K3HLPCACHE4U32* first) {
  return reinterpret_cast<u8*>(first) - kHistHdr;
}

u32 HistIndex(const K3HLPCACHE4U32* r, u8 code) {
  return r->nibble ? (code >> 4) & 0x0F : code & 0x0F;
}

void HistSetIndex(const K3HLPCACHE4U32* r, u8* code, u32 index) {
  if (r->nibble)
    *code = static_cast<u8>((*code & 0x0F) | (index << 4));
  else
    *code = static_cast<u8>((*code & 0xF0) | index);
}

u32 HistValue(const K3HLPCACHE4U32* r, std::uintptr_t value) {
  if (r->data == nullptr) return static_cast<u32>(value);
  return K3HlpAdler32(0xFFFFFFFFu, reinterpret_cast<const u8*>(value), r->recLen);
}
}  // namespace

K3HLPCACHE4U32* K3HlpCache4U32Create(u16 count, u8 memType) {
  std::size_t bytes = kHistHdr + sizeof(K3HLPCACHE4U32) * count;
  u8* block = static_cast<u8*>(K3HlpMemoryAlloc(bytes, memType));
  if (block == nullptr) return nullptr;
  std::memset(block, 0, bytes);
  std::memcpy(block, &count, 2);
  return reinterpret_cast<K3HLPCACHE4U32*>(block + kHistHdr);
}

void K3HlpCache4U32Delete(K3HLPCACHE4U32* first) {
  if (first == nullptr) return;
  u8* block = HistBlock(first);
  u16 count;
  std::memcpy(&count, block, 2);
  for (u16 i = 0; i < count; ++i)
    if (first[i].data != nullptr) kyuFree(&first[i].data);
  kyuFreeAddr(block);
}

u16 K3HlpCache4U32SetAttr(K3HLPCACHE4U32* r, u32 nibble, u16 recLen, u8 memType) {
  r->nibble = nibble;
  r->recLen = recLen;
  if (r->data != nullptr) kyuFree(&r->data);
  if (recLen != 0) {
    r->data = static_cast<u8*>(K3HlpMemoryAlloc(static_cast<u64>(recLen) * 16, memType));
    if (r->data == nullptr) return 0;
  }
  return 1;
}

u32 K3HlpCache4U32Insert(K3HLPCACHE4U32* r, std::uintptr_t value, u8* code) {
  r->index = (r->index + 1) % 16;
  if (r->data != nullptr)
    std::memcpy(r->data + static_cast<std::size_t>(r->index) * r->recLen,
                reinterpret_cast<const void*>(value), r->recLen);
  r->value[r->index] = HistValue(r, value);
  HistSetIndex(r, code, r->index);
  return r->index;
}

std::uintptr_t K3HlpCache4U32GetU32(const K3HLPCACHE4U32* r, u8 code) {
  u32 i = HistIndex(r, code);
  if (r->data != nullptr)
    return reinterpret_cast<std::uintptr_t>(r->data + static_cast<std::size_t>(i) * r->recLen);
  return r->value[i];
}

u16 K3HlpCache4U32Seek(K3HLPCACHE4U32* r, std::uintptr_t value, u8* code) {
  u32 v = HistValue(r, value);
  for (u32 i = 0; i < 16; ++i) {
    if (r->value[i] == v) {
      HistSetIndex(r, code, i);
      return 1;
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Change-bit packing

u16 K3HlpU8BitPack(const u8* current, u8* previous, u8* packed, u16 count) {
  u32 masks = count == 0 ? 1 : (count - 1) / 8 + 1;
  std::memset(packed, 0, masks);
  u32 n = 0;
  for (u32 i = 0; i < count; ++i) {
    if (current[i] == previous[i]) continue;
    packed[i / 8] |= static_cast<u8>(0x80 >> (i % 8));
    packed[masks + n++] = current[i];
    previous[i] = current[i];
  }
  return static_cast<u16>(masks + n);
}

u16 K3HlpU8BitUnPack(u8* current, u8* previous, const u8* packed, u16 count) {
  u32 masks = count == 0 ? 1 : (count - 1) / 8 + 1;
  u32 n = 0;
  for (u32 i = 0; i < count; ++i) {
    if (packed[i / 8] & (0x80 >> (i % 8))) previous[i] = packed[masks + n++];
    current[i] = previous[i];
  }
  return static_cast<u16>(masks + n);
}

namespace {
u16 Word(const u8* p, u32 i) {
  u16 v;
  std::memcpy(&v, p + 2 * i, 2);
  return v;
}
void SetWord(u8* p, u32 i, u16 v) {
  std::memcpy(p + 2 * i, &v, 2);
}
}  // namespace

u16 K3HlpU16BitPack(const u8* current, u8* previous, u8* packed, u16 count) {
  u32 maskWords = count / 32 + 1;
  if (count < 2) return static_cast<u16>(maskWords * 2);
  u32 words = count / 2;
  u32 usedMasks = (words + 15) / 16;
  std::memset(packed, 0, usedMasks * 2);
  u32 n = 0;
  for (u32 i = 0; i < words; ++i) {
    u16 w = Word(current, i);
    if (w == Word(previous, i)) continue;
    SetWord(packed, i / 16, static_cast<u16>(Word(packed, i / 16) | (0x8000 >> (i % 16))));
    SetWord(packed, maskWords + n++, w);
    SetWord(previous, i, w);
  }
  return static_cast<u16>((maskWords + n) * 2);
}

u16 K3HlpU16BitUnPack(u8* current, u8* previous, const u8* packed, u16 count) {
  u32 maskWords = count / 32 + 1;
  if (count < 2) return static_cast<u16>(maskWords * 2);
  u32 words = count / 2;
  u32 n = 0;
  for (u32 i = 0; i < words; ++i) {
    if (Word(packed, i / 16) & (0x8000 >> (i % 16)))
      SetWord(previous, i, Word(packed, maskWords + n++));
    SetWord(current, i, Word(previous, i));
  }
  return static_cast<u16>((maskWords + n) * 2);
}

// ---------------------------------------------------------------------------
// Name prefixes

namespace {

struct Keyword {
  const char* word;
  u8 code;
};
const Keyword kKeywords[] = {
    {"h", 10},        {"host", 10},      {"hostid", 10},    {"host_id", 10}, {"host id", 10},
    {"hostname", 10}, {"host_name", 10}, {"host name", 10}, {"d", 11},       {"dns", 11},
    {"dnsname", 11},  {"dns_name", 11},  {"dns name", 11},  {"u", 9},        {"user", 9},
    {"username", 9},  {"user_name", 9},  {"user name", 9},  {"ldap", 15},
};

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

bool CopyOut(char* out, u16 size, const std::string& s) {
  if (s.size() + 1 > size) return false;
  std::memcpy(out, s.c_str(), s.size() + 1);
  return true;
}

u16 Fail(u16* error, u16 code) {
  if (error) *error = code;
  return code;
}

}  // namespace

u8 K3HlpParseFindKeyword(const char* keyword) {
  for (const Keyword& k : kKeywords)
    if (strcasecmp(k.word, keyword) == 0) return k.code;
  return 0;
}

u16 K3HlpParseToken(char* text, u16 size, u8 defaultCode, u8* code, u8 prefixRequired,
                    const KtlAddr* station, u16* error) {
  std::string in = text;
  std::size_t sep = in.find("::");
  u8 c;
  std::string name;
  if (sep == std::string::npos) {
    if (!prefixRequired) return 0;
    c = defaultCode;
    name = in;
  } else {
    if (sep > 100) return Fail(error, 500);
    char prefix[101];
    std::memcpy(prefix, in.data(), sep);
    prefix[sep] = 0;
    K3HlpStrNorm(prefix);
    c = K3HlpParseFindKeyword(prefix);
    if (c == 0) return Fail(error, 501);
    // The name after the prefix may carry a prefix of its own.
    std::string rest = in.substr(sep + 2);
    std::string inner(rest.size() + 40, '\0');
    std::memcpy(&inner[0], rest.c_str(), rest.size() + 1);
    u8 innerCode = 0;
    u16 rc = K3HlpParseToken(&inner[0], static_cast<u16>(inner.size()), defaultCode, &innerCode, 0,
                             station, error);
    if (rc != 0) return rc;
    name = inner.c_str();
  }
  *code = c;
  name = Trim(name);
  std::string out;
  if (c == 10) {
    out = name;
  } else if (c == 11) {
    u8 answer[16] = {};
    u16 lookupError = 0;
    u16 rc = K3HlpGetDnsName(name.c_str(), station, 0, answer, &lookupError);
    if (rc != 0) return Fail(error, rc);
    u16 port;
    u32 ip;
    std::memcpy(&port, answer + 2, 2);
    std::memcpy(&ip, answer + 4, 4);
    char buf[32];
    if (port != 0)
      std::snprintf(buf, sizeof(buf), "%i.%i.%i.%i:%i", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF,
                    (ip >> 8) & 0xFF, ip & 0xFF, port);
    else
      std::snprintf(buf, sizeof(buf), "%i.%i.%i.%i", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF,
                    (ip >> 8) & 0xFF, ip & 0xFF);
    out = buf;
  } else {
    out = std::string(1, static_cast<char>(c)) + name;
  }
  if (!CopyOut(text, size, out)) return Fail(error, 500);
  return 0;
}

u16 K3HlpParseKeyWord(u8 defaultCode, const char* text, char* result, u16 size, u8* code,
                      const KtlAddr* station, u16* error) {
  if (text == nullptr || result == nullptr || code == nullptr || error == nullptr || size == 0)
    return Fail(error, 502);
  *error = 0;
  K3HlpWriteLogStr3(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " K3PKW In : ", text, " ");
  if (!CopyOut(result, size, text)) return Fail(error, 500);
  u16 rc = K3HlpParseToken(result, size, defaultCode, code, 1, station, error);
  K3HlpWriteLogStr3(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " K3PKW Out : ", result, " ");
  if (rc == 0 && *code == 15) return Fail(error, 510);
  return rc;
}

// ---------------------------------------------------------------------------
// Name lookup

namespace {
constexpr u32 kDnsReqTotal = 26 + 487;  // request packet in the record
constexpr u32 kDnsBody = 32;            // lookup record behind the RPC header
static_assert(kDnsBody + sizeof(K3HLPDNSREQ) <= kDnsReqTotal);
}  // namespace

u16 K3HlpGetDnsName(const char* name, const KtlAddr* station, u32 option, u8 answer[16],
                    u16* error) {
  if (name == nullptr || station == nullptr || answer == nullptr) return 502;
  if (std::strlen(name) >= K3HLP_DNS_NAME_MAX + 1) return 500;
  u8* record = static_cast<u8*>(K3HlpMemAllocKtlRecord(1026));
  if (record == nullptr) return 504;
  std::memset(record, 0, 1026);
  const K3HlpTransport* tr = K3HlpGetTransport();
  u16 rc;
  if (station->KtlNet == KTL_NET_LOCAL) {
    auto* req = reinterpret_cast<K3HLPDNSREQ*>(record);
    req->option = option;
    std::strcpy(req->name, name);
    if (tr->lookUpDns == nullptr) {
      rc = 508;
    } else {
      tr->lookUpDns(req);
      rc = req->result;
      if (error) *error = req->error;
      std::memcpy(answer, req->answer, 16);
    }
    kyuFree(&record);
    return rc;
  }
  rc = 506;
  for (int attempt = 0; attempt < 21; ++attempt) {
    std::memset(record, 0, 1026);
    auto* hdr = reinterpret_cast<KtlPacketHeader*>(record);
    hdr->KxPacDataLen = 487;
    std::memcpy(record + offsetof(KtlPacketHeader, KxPacDst), station, sizeof(KtlAddr));
    record[KTL_RPC_ID_POS] = K3PROCID;
    record[KTL_RPC_SUBID_POS] = K3PROCSUBID_DNS;
    K3HLPDNSREQ req{};
    req.option = option;
    std::strcpy(req.name, name);
    std::memcpy(record + kDnsBody, &req, sizeof(req));
    DCB dcb{};
    dcb.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
    DcbSetU16(&dcb, DCB_POS_ANSWERS_WANTED, 1);
    DcbSetU16(&dcb, DCB_POS_RPC_TIMEOUT, 36);
    DcbSetU8(&dcb, DCB_POS_RPC_TRIES, 2);
    dcb.DCbBuffer = record;
    u8 ret = K3HlpSubmitAndWait(&dcb);
    if (ret != 0 || DcbGetU16(&dcb, DCB_POS_ANSWERS_RECEIVED) != 1) {
      rc = 504;
      break;
    }
    // The answer packet follows the request in the buffer.
    K3HLPDNSREQ ans;
    std::memcpy(&ans, record + kDnsReqTotal + kDnsBody, offsetof(K3HLPDNSREQ, name));
    rc = ans.result;
    if (rc == 503 || rc == 505) break;
    if (rc == 506 || rc == 507) {
      rc = 506;
      if (attempt + 1 < 21) K3HlpSleep(21 - (attempt + 1) < 14 ? 1000 : 250);
      continue;
    }
    std::memcpy(answer, ans.answer, 16);
    if (error) *error = ans.error;
    break;
  }
  kyuFree(&record);
  return rc;
}

u16 K3HlpGetPriorityAsciiKtlName(char name[32]) {
  const K3HlpTransport* tr = K3HlpGetTransport();
  KtlName n{};
  if (tr->priorityName == nullptr || !tr->priorityName(&n)) return 0;
  const u8* b = n.KtlNameBytes;
  char text[40];
  if (b[0] == KTL_NAME_STATION) {
    std::snprintf(text, sizeof(text), "0x%02X%02X%02X%02X%02X%02X", b[1], b[2], b[3], b[4], b[5],
                  b[6]);
  } else if (b[0] == KTL_NAME_IPV4) {
    bool own = !(tr->glopFlags != nullptr && (tr->glopFlags() & 1)) && tr->ownIpv4 != nullptr;
    if (own) {
      u32 ip = tr->ownIpv4();
      std::snprintf(text, sizeof(text), "%03u.%03u.%03u.%03u", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF,
                    (ip >> 8) & 0xFF, ip & 0xFF);
    } else {
      std::snprintf(text, sizeof(text), "%03u.%03u.%03u.%03u", b[4], b[3], b[2], b[1]);
    }
  } else {
    std::memcpy(name, b, 32);
    return 1;
  }
  std::memset(name, ' ', 32);
  std::memcpy(name, text, std::strlen(text));
  return 1;
}
