// The 64 bytes of crypt information that the transport keeps in every
// level-2 port: recognising the start records and KEL1 key announcements of
// an encrypted session, the purpose label of the session's keys, the hash of
// the session's first data, and the crypt status of a port or of a key.
//
// Crypt state byte (info byte 0): bit 0 calling side, bit 1 opened with a
// name (both kept through every change), bit 7 key agreement pending; the
// values are in kel_port.cpp.
#pragma once

#include "ktl/core/ktl_types.hpp"
#include "ktl/kel/kel_keyhandle.hpp"

constexpr u32 KEL2KTL2_INFO = 64;
constexpr u32 KEL2KTL2_HASHBUF = 40288;

// Status record (KelCryptStatus).
constexpr u32 KEL_CRYPT_STATUS = 128;

// Commands of the transport that (re)start the info.
void KEL2KTL2InfoCmd(u8* info, const DCB* dcb);
void KEL2KTL2PortInfoFree(u8* info);
// SEND (0x94) and RECEIVE (0x95) on a port whose state has bit 7 set; 0, 96
// (not a KEL1 announcement where one is needed) or 247 (no memory).
u8 KEL2KTL2InfoData(u8* info, const DCB* dcb);
bool KEL2KTL2InfoIsKEL1Magic(u8* info, const u8* data, u32 length, bool takeHandle);
u8* KEL2KTL2InfoBufAlloc(u8* info);
u32 KEL2KTL2InfoBufPut(u8* info, u8 state, bool callingSide, const u8* data, u32 length);
bool KEL2KTL2GetPurpose(const u8* info, u8* out);
// 250 without output, 1 when shorter than 128 bytes, 8 without info.
u8 KEL2KTL2GetStatus(const u8* info, u8* out, u16 length);
// Crypt status of a key: 0 or 642.
u32 KTL304(KelKeyHandle handle, u8* out, KelLayer* layer = nullptr);
