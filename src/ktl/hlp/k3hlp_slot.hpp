// Helper-layer utilities: a slot cache with popularity ordering over a
// sub-allocated pool, a 16-entry history of 32-bit values (or of records
// known by their Adler-32), change-bit packing of byte and word arrays, the
// parser of name prefixes (keyword::name), the name lookup through a remote
// station or the local TCP/IP driver, and the text form of the station's
// priority name.
#pragma once

#include <cstdint>

#include "ktl/core/ktl_types.hpp"
#include "ktl/kyu/kyu.hpp"

// ---------------------------------------------------------------------------
// Slot cache
constexpr u16 K3HLP_CACHE_MAGIC = 13245;
constexpr u32 K3HLP_CACHE_PERIOD = 500;

struct K3HLPCACHEENTRY {
  u8 id[16];  // the first idLen bytes count
  u16 slot;   // 1..entries, moves with the entry
  u32 hits;
  void* data;  // in the cache's pool
  u16 length;
};

struct K3HLPCACHE {
  u16 magic;
  u16 entries;         // 20..1000
  u16 next;            // next insert position
  u16 protectedCount;  // entries - entries / 4
  u16 idLen;           // 4..16
  u32 searches;
  u32 hits;
  u32 inserts;
  u32 period;  // 500 searches
  void* pool;  // pool memory, or null
  K3HLPCACHEENTRY* entry;
};

// Errors: 420 no memory, 421 entry count out of range, 422 identifier length
// out of range.
K3HLPCACHE* K3HlpCacheCreate(u16 entries, u16 arenas, u16 idLen, u8 memType, u16* error);
u16 K3HlpCacheDelete(K3HLPCACHE* cache);
u16 K3HlpCacheSearch(K3HLPCACHE* cache, const u8* id);
u16 K3HlpCacheInsert(K3HLPCACHE* cache, const u8* id, const void* data, u16 length);
u16 K3HlpCacheInsertSlot(K3HLPCACHE* cache, u16 slot, const u8* id, const void* data, u16 length);
K3HLPCACHEENTRY* K3HlpCacheGetSlot(K3HLPCACHE* cache, u16 slot);
void K3HlpCacheImprovePosition(K3HLPCACHE* cache, u16 position);

// ---------------------------------------------------------------------------
// 16-value history
struct K3HLPCACHE4U32 {
  u32 index;   // 0..15
  u32 nibble;  // non-zero: the high nibble of a code byte, zero: the low one
  u8* data;    // optional: 16 records of recLen bytes
  u16 recLen;
  u32 value[16];
};

// count records, the first returned; freed with K3HlpCache4U32Delete.
K3HLPCACHE4U32* K3HlpCache4U32Create(u16 count, u8 memType);
void K3HlpCache4U32Delete(K3HLPCACHE4U32* first);
u16 K3HlpCache4U32SetAttr(K3HLPCACHE4U32* record, u32 nibble, u16 recLen, u8 memType);
// value: a 32-bit value, or (with a data area) the address of a record.
u32 K3HlpCache4U32Insert(K3HLPCACHE4U32* record, std::uintptr_t value, u8* code);
std::uintptr_t K3HlpCache4U32GetU32(const K3HLPCACHE4U32* record, u8 code);
u16 K3HlpCache4U32Seek(K3HLPCACHE4U32* record, std::uintptr_t value, u8* code);

// ---------------------------------------------------------------------------
// Change-bit packing; all return the packed length in bytes.
u16 K3HlpU8BitPack(const u8* current, u8* previous, u8* packed, u16 count);
u16 K3HlpU8BitUnPack(u8* current, u8* previous, const u8* packed, u16 count);
u16 K3HlpU16BitPack(const u8* current, u8* previous, u8* packed, u16 count);
u16 K3HlpU16BitUnPack(u8* current, u8* previous, const u8* packed, u16 count);

// ---------------------------------------------------------------------------
// Name prefixes and lookups

// Name lookup record (the body of the lookup request).
constexpr u32 K3HLP_DNS_NAME_MAX = 449;
struct K3HLPDNSREQ {
  u32 option;
  u16 result;
  u16 error;
  u8 answer[16];  // u16 port at 2..3 (0 none), IPv4 as a host-order u32 at 4..7
  char name[K3HLP_DNS_NAME_MAX + 1];
};

// The KTL name type selected by a prefix keyword (case-insensitive), or 0.
u8 K3HlpParseFindKeyword(const char* keyword);
// Parses text (a buffer of size bytes) in place; see K3HlpParseKeyWord.
// Returns 0 or an error; without a prefix and prefixRequired clear it leaves
// the text alone and returns 0.
u16 K3HlpParseToken(char* text, u16 size, u8 defaultCode, u8* code, u8 prefixRequired,
                    const KtlAddr* station, u16* error);
// Copies text into result (size bytes) and parses it: "keyword::name" picks
// the name type of the keyword, a text without prefix gets the default. Type
// 10 leaves the name, 11 looks the name up and leaves the address
// ("a.b.c.d" or "a.b.c.d:port"), others lead the name with the type byte.
// Errors: 500 too long, 501 unknown keyword, 502 missing argument, 510
// directory keyword (not supported), and the lookup errors.
u16 K3HlpParseKeyWord(u8 defaultCode, const char* text, char* result, u16 size, u8* code,
                      const KtlAddr* station, u16* error);
// Errors: 500 name too long, 503..507 lookup failures, or the answering
// station's code; 0 with the answer filled.
u16 K3HlpGetDnsName(const char* name, const KtlAddr* station, u32 option, u8 answer[16],
                    u16* error);
// The station's priority name as a 32-character blank-padded text; 1, or 0
// when the transport has none.
u16 K3HlpGetPriorityAsciiKtlName(char name[32]);
