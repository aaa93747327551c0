// The fixed values of the key exchange that every installation must share,
// decided here once:
//   - the default pool seed KEL0PkPoolDefRightCompact: SHA-1 of the ASCII text
//     "Zelvo KEL public-key pool default seed";
//   - the default group of each Diffie-Hellman size: seed = SHA-1 of
//     "Zelvo KEL default group <bits>", counter 0xFFFFFFFF (no week number), and
//     the completion (restart, pIndex, gIndex) that the independent search
//     finds for that identity (kel_dh.cpp reproduces it with the fast
//     generation; the tests run the search for 1024 bits);
//   - the cheat tables: empty (a single count 0), so weekly groups are always
//     searched;
//   - the build stamp and version this system sends in its OFFERs;
//   - the limits that keep unauthenticated peers from exhausting the layer.
#pragma once

#include "ktl/kel/kel.hpp"

extern const u8 KEL0PkPoolDefRightCompact[20];
extern const u8 KEL0DH1024_DefParam[32];
extern const u8 KEL0DH2048_DefParam[32];
extern const u8 KEL0DH4096_DefParam[32];
extern const u8 KEL0DH1024_Cheats[4];
extern const u8 KEL0DH2048_Cheats[4];
extern const u8 KEL0DH4096_Cheats[4];

constexpr u32 KEL2C_BUILD_STAMP = 0x07EA00A6;  // 2026, day 166
constexpr u32 KEL2C_VERSION = 0x000D0009;      // 13.09

// Called side: at most this many families that are not yet complete per peer
// address; further OFFERs from that peer are refused (626) until one completes
// or expires.
constexpr u32 KEL2C_HALF_OPEN_PER_PEER = 8;
// Called side: an entry that has not reached a complete key after this many
// seconds is reclaimed.
constexpr u32 KEL2C_HALF_OPEN_EXPIRY = 30;
// Key-exchange RPC server: the largest message the first chunk may announce,
// per message type (OFFER and REOFFER 64 units, KEYSIGN 66, KEYKILL 3).
constexpr u32 KEL2C_MAX_UNITS_OFFER = 64;
constexpr u32 KEL2C_MAX_UNITS_KEYSIGN = 66;
constexpr u32 KEL2C_MAX_UNITS_KEYKILL = 3;
// Caller: how long a request waits for one reply, in seconds, per try.
constexpr u32 KEL2C_DEFAULT_WAIT = 180;
