// Key-exchange messages over level-2 remote procedure calls (RPC id 0x37):
// the client sends one message of up to 32767 units in chunks of at most 14
// units and collects a reply of any length; the server reassembles requests
// in sessions, calls the key exchange's post function and returns replies in
// chunks; a reply cache answers repeated requests without running them again.
//
// Record layout (offsets from the record start; the transport owns 0-25):
//   3  u16 payload length (from offset 26)   10..17 peer address (request)
//   26 u8 RPC id 0x37   27 u8 sub-function (3 chunk, 5 KEL1 RPC)
//   28 u16 total units / reply size / chunk offset | 0x8000
//   30 u16 message type or server session id   32 data units
#pragma once

#include <mutex>
#include <unordered_map>
#include <vector>

#include "ktl/kel/kel_keyhandle.hpp"

constexpr u32 KEL2CPK_RECORD = 480;
constexpr u32 KEL2CPK_CHUNK_UNITS = 14;
constexpr u8 KEL2CPK_RPC_ID = 0x37;

// Installs the level-2 RPC the client uses (tests: an in-process fake; the
// transport core registers its CALL REMOTE PROC here).
void KEL2CPk_SetRpcCall(KelLayer* layer, u16 (*call)(void*, u8*, u8*, u16, u8), void* ctx);

// Client: the send function of the key exchange.
u16 KEL2CPk_SendRPCPacket(void* peer, KelMessageType type, void* postCtx, u8* message, u32 units,
                          u16 timeout, u8 retries, KelPostFunc post, KelLayer* layer);

// Server.
struct KEL2CPkSession {
  u16 id;
  u16 total;
  u16 replyUnits;
  u16 received;
  u16 replyStart;
  u8 type;
  u8 finished;
  u8 used;
  u32 created;
  u8* request;
  u8* reply;
  u32 replyHandle;
  u8 peer[32];
};

struct KEL2CRCaEntry {
  u8 valid;
  u16 payloadLength;
  u32 adler;
  u8 key[40];
  u16 replyLength;
  u8 reply[454];
};

struct KEL2CPkMain {
  std::mutex lock;
  std::vector<KEL2CPkSession> sessions;
  u16 expiry = 180;
  u16 mask = 0;
  std::vector<KEL2CRCaEntry> cache;
  std::unordered_multimap<u32, u32> cacheIndex;  // Adler-32 -> entry
  u32 cacheMask = 0;
  u8 started = 0;
  u32 cacheHits = 0;     // diagnostics
  u32 posts = 0;         // diagnostics: post calls for complete requests
  u16 lastPostCode = 0;  // diagnostics: result of the last post call
};

u16 KEL2CPk_StartRPCServer(KelLayer* layer, u32 sessionCount, u16 expiry, u32 cacheCount,
                           u32 cacheMask);
void KEL2CPk_StopRPCServer(KelLayer* layer);
// Serves one request record; writes the reply record and returns its length
// in bytes, or 0 when there is no reply.
u32 KEL2CPk_ServerPostHandler(KelLayer* layer, const u8* request, u8* reply);

bool KEL2CRPCInitNew(KelLayer* layer);
void KEL2CRPCDoneNew(KelLayer* layer);
