// Single-block DES (FIPS 46-3, electronic codebook use).
//
// Two forms:
//  - the per-call form keeps the key schedule in a DesKeySchedule owned by
//    the caller, so any number of threads can run DES at the same time;
//  - the classic form (deskey / des / cpkey / usekey without a schedule
//    argument) works on the one process-wide schedule. That schedule is
//    guarded by one lock: a caller that builds the schedule and then runs its
//    blocks holds a DesLock for the whole sequence, so no other thread's
//    schedule can come in between. Each classic call also takes the lock
//    itself, so a single call is always safe.
#pragma once

#include <cstdint>

namespace crypto {

// Directions of deskey.
constexpr short kDesEncrypt = 0;
constexpr short kDesDecrypt = 1;

// 16 rounds x two words; each word holds four 6-bit subkey groups, one per
// byte (groups 1, 3, 5, 7 in the first word, 2, 4, 6, 8 in the second).
constexpr int kDesScheduleWords = 32;

struct DesKeySchedule {
  std::uint32_t words[kDesScheduleWords] = {};
};

// Builds the schedule of an 8-byte key for direction 0 (encrypt) or 1
// (decrypt). The low bit of each key byte (parity) takes no part.
void deskey(const unsigned char* key, short mode, DesKeySchedule& schedule);

// One DES block under `schedule`; `in` and `out` may be the same buffer.
void des(const DesKeySchedule& schedule, const unsigned char* in, unsigned char* out);

// Holds the lock of the process-wide schedule for its lifetime. The lock is
// recursive: the same thread may nest DesLock objects.
class DesLock {
 public:
  DesLock();
  ~DesLock();
  DesLock(const DesLock&) = delete;
  DesLock& operator=(const DesLock&) = delete;
};

// Classic form on the process-wide schedule (hold a DesLock across a
// deskey and its des calls).
void deskey(const unsigned char* key, short mode);
void des(const unsigned char* in, unsigned char* out);
// Copies the process-wide schedule out to / in from 32 words. The buffer may
// overlap the schedule.
void cpkey(std::uint32_t* into);
void usekey(const std::uint32_t* from);

}  // namespace crypto
