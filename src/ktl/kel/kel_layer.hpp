// The state of one encryption layer instance. Modules keep their per-layer
// state here; the process's default layer is KelDefaultLayer().
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "ktl/kel/kel.hpp"
#include "ktl/kel/kel_rand.hpp"
#include "ktl/kel/kel_task.hpp"

struct KEL0PkPool;
struct KEL2CMain;
struct KEL2CPkMain;

struct KelLayer {
  // Start and stop.
  std::mutex runMutex;  // serialises KEL_Init and KEL_Done
  std::atomic<bool> running{false};

  // Master configuration (read and written under configMutex).
  std::mutex configMutex;
  u8 config[KEL_CONFIG_SIZE] = {};
  KelAlgsInferredFunc algsInferred = nullptr;
  KelPkPoolSetConfigFunc poolSetConfig = nullptr;

  // Call frames.
  bool framesInitialised = false;
  bool frameKeyValid = false;
  pthread_key_t frameKey{};
  MATHICEX* singleThreadFrame = nullptr;

  // Wakes sleeping loops of the layer's threads when a module stops.
  std::mutex wakeMutex;
  std::condition_variable wake;

  KEL0TaskMain tasks = {};
  // The slow worker pauses this long before each run of a background task
  // (group searches, key refills), leaving the machine to the foreground;
  // set before KEL_Init.
  std::atomic<u32> slowTaskPauseMs{1000};
  // KEL_Done pauses this long after the modules are done.
  std::atomic<u32> donePauseMs{200};
  KEL0PkPool* pkPool = nullptr;  // public-key pool (kel_pk.cpp)
  KEL2CMain* keys = nullptr;     // key handle table (kel_keyhandle.cpp)
  KEL2CPkMain* rpc = nullptr;    // key-exchange RPC server (kel_kex_rpc.cpp)
  // Level-2 remote procedure call used by the key-exchange client: sends the
  // request record (26-byte transport head, then the payload) to the peer and
  // fills the reply record; 0 or a transport return code.
  u16 (*rpcCall)(void* ctx, u8* request, u8* reply, u16 timeout, u8 retries) = nullptr;
  void* rpcCallCtx = nullptr;
  KelRandState rand;

  KelLayer();
};

// Sleeps ms milliseconds, returning early when *flag becomes non-zero (the
// module that sets it calls KelWakeSleepers).
void KelSleepUnless(KelLayer* layer, volatile u8* flag, u32 ms);
void KelWakeSleepers(KelLayer* layer);
