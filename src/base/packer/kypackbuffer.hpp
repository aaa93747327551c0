// KYPackBuffer: compound packing types that chain KYPacker methods through a
// scratch area, in place or not.
//
//  type  packing                      unpacking                    hooks
//   1    method 0 (in place: nothing)  as packing                   never
//   2    method 1                      method 1                     in place
//   3    1 into scratch, then 7        7 into scratch, then 1       always
//   4    2 into scratch, then 7        7 into scratch, then 2       always
//   5    method 2                      method 2                     in place
//   7    method 7                      method 7                     in place
//   8    method 8                      method 8                     always
//   9    20 into scratch, then 8       8 into scratch, then 20      always
//  10    method 20                     method 20                    in place
//  12    20 into scratch, then 1       1 into scratch, then 20      always
//  13    20, 1, 7                      7, 1, 20                     always
// Any other type is refused. A chain that fails leaves the caller's model
// state as it was before the call.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "base/packer/kypacker.hpp"

extern "C" {

typedef void (*KYPackBufferHook)(void* hook_data);

// Made by the caller in one block of KYPackBufferSize(n) bytes (aligned for
// pointers); the save area and the scratch area follow the fields.
struct KYPackBufferContext {
  uint16_t magic;       // 0x4997 once initialised
  uint16_t state_size;  // KYPackerSize()
  uint8_t* save;        // room for one model state, 8-byte aligned
  uint16_t scratch_size;
  uint8_t* scratch;         // scratch_size bytes, 8-byte aligned
  KYPackBufferHook before;  // called before the scratch is used
  KYPackBufferHook after;   // called after the scratch was used
  void* hook_data;
};

// Size of a context with n bytes of scratch: the fields, plus KYPackerSize()
// and n, each rounded up to a multiple of 8.
uint32_t KYPackBufferSize(uint16_t n);

// Lays out the context in `memory`; returns it, or null when memory is null.
// The hooks and their data are kept only when both hooks are given.
KYPackBufferContext* KYPackBufferInit(void* memory, uint16_t n, KYPackBufferHook before,
                                      KYPackBufferHook after, void* hook_data);

// Packs (unpacks) `length` bytes of src into dst with compound `type`.
// `capacity` bounds dst, the scratch size bounds every intermediate result.
// src may equal dst. *out_length (when given) receives the final length on
// success and 0 on failure.
bool KYPackBufferPack(KYPackBufferContext* context, KYPackerState* state, uint8_t type, void* dst,
                      uint16_t* out_length, uint16_t capacity, const void* src, uint16_t length);
bool KYPackBufferUnpack(KYPackBufferContext* context, KYPackerState* state, uint8_t type, void* dst,
                        uint16_t* out_length, uint16_t capacity, const void* src, uint16_t length);

}  // extern "C"
