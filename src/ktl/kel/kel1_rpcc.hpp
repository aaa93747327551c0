// KEL1 RPC client: a level-2 remote procedure call carried encrypted under
// an agreed key of the level-2 RPC purpose. KTL302 takes the caller's CALL
// REMOTE PROC block, converts the request record to wire form, encrypts it
// with the key's raw encryption context and sends it either as one level-2
// RPC record (RPC id 0x37, sub-function 5; up to 14 units) or as a KEL2
// message of type 5 through the chunking client of the key exchange; the
// encrypted reply is decrypted with the key's raw decryption context and
// placed behind the request as if the transport had delivered it in plain.
//
// The caller's request record carries, in its transport part, the key handle
// as u32 at offset 20 and an option byte at offset 24 (bit 0: give the key
// up after this call). The block must expect exactly one reply, have tries
// (byte 16), a time-out (u16 at 14) and room for the reply behind the request
// (the CALL REMOTE PROC capacity, u16 at 18).
//
// Short form record: the first 32 bytes of the caller's record with payload
// length = units * 32 + 6, RPC id 0x37 at 26, sub-function 5 at 27, the u16
// check value at 28 and the low 16 bits of the peer's key handle at 30, then
// the encrypted units. Long form message: head 0x0200, error 0, the peer's
// key handle (u32) at 4, the check value (u16) at 8, then the encrypted
// units. The reply has the same head. The check value is the low 16 bits of
// the unit counter the reply is decrypted with.
//
// Plain text that is encrypted: request bytes 24 and 25, then the RPC record
// in wire form.
#pragma once

#include <cstddef>

#include "ktl/core/ktl_types.hpp"
#include "ktl/kel/kel_keyhandle.hpp"

struct KtlStack;

// Return codes of the client (the caller sees them mapped, KEL1RPCC_MapCode).
//   613 bad control block, 615 no memory, 642 no remote handle, 644 short
//   reply, 660 conversion or size, 666 reply does not match the call,
//   670 too large, 610 unspecified; a transport code r arrives as r + 4400.
constexpr u32 KEL1RPCC_MAX_PAYLOAD = 61438;
constexpr u32 KEL1RPCC_SHORT_UNITS = 14;
constexpr u8 KEL1RPCC_RPC_ID = 0x37;
constexpr u8 KEL1RPCC_SUB = 5;
constexpr u32 KEL1RPCC_HEAD = 320;  // offset of the record head in the call state

// One call, from KTL302 until the caller's block is posted. It is followed
// in the same allocation by the record head (at KEL1RPCC_HEAD) and the
// encrypted units (at KEL1RPCC_HEAD + 32); in the short form the reply record
// is received behind them.
struct KEL1RPCCall {
  u8 reserved[16];
  DCB* org;         // the caller's block
  KEL1RawCtx* dec;  // the key's decryption context, held until the reply
  u32 remote;       // the peer's handle of the key
  u16 units;        // encrypted units sent
  u8 longForm;      // 1: KEL2 message type 5
  u8 retries;       // sends left after the current one
  DCB dcb;          // short form: the embedded CALL REMOTE PROC block
  KelLayer* layer;
  KtlStack* stack;   // the caller's transport stack
  u32 size;          // bytes allocated
  i32 refs;          // the call's own and that of a running submit
  u32 posts;         // short-form posts so far
  u32 counter;       // decryption counter of the reply (low 16 bits = check value)
  u32 lastAccepted;  // decryption context's last accepted counter at send
  u16 check;
  u8 peer[8];  // request bytes 10-17
};
static_assert(sizeof(KEL1RPCCall) <= KEL1RPCC_HEAD, "call fields end before the record head");

// The process's module word of the client, cleared at start and stop.
extern u64 KEL1RPC_Main;

// Takes a CALL REMOTE PROC block of the caller: its return code becomes 0xFF
// at once, the block's post function is called with the result (possibly
// before KTL302 returns). Always returns 255.
u8 KTL302(DCB* dcb, KelLayer* layer = nullptr);

// Checks the block, takes the key's contexts, encrypts the record and builds
// the call state (*out); 0 or the code. On failure nothing is kept.
u16 KEL1RPCC_Prepare(DCB* dcb, KEL1RPCCall** out, KelLayer* layer = nullptr);
// Sends the call's record in its form; 0 when its post follows, else the
// send error (the call is then still the caller's).
u16 KEL1RPCC_ReallySubmit(KEL1RPCCall* call);
// Decrypts units of reply data (with 160 bytes of slack behind them) into
// the caller's block; replyRecord gives the reply's transport header.
u16 KEL1RPCC_Decrypt(KEL1RPCCall* call, u8* data, u32 units, const u8* replyRecord);
// Reply handlers of the short and the long form.
void KEL1RPCC_Ktl2Post(DCB* dcb);
void KEL1RPCC_Kel2PkPost(u16 code, u8* reply, u32 units, void* call, u8* replyRecord);
// Finishes a failed call: its key's decryption context is given up (option
// bit 0) or parked, the call state wiped and freed, the caller posted.
void KEL1RPCC_PostResult(KEL1RPCCall* call, u16 code);
// Sets the caller's return code (mapped) and calls its post function.
void KEL1RPCC_PostOrgDcb(DCB* dcb, u16 code);
// 0 and 1-254 unchanged; 4401-4654 back to the transport code; else 10.
u8 KEL1RPCC_MapCode(u16 code);
