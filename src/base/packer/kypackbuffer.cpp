#include "base/packer/kypackbuffer.hpp"

#include <string.h>

namespace {

constexpr uint16_t kContextMagic = 0x4997;

inline uint32_t Round8(uint32_t n) {
  return (n + 7u) & ~7u;
}

enum class Hooks { kNever, kInPlace, kAlways };

// A compound type: its methods in packing order (0 = none) and its hooks.
struct Compound {
  bool known;
  uint8_t first;
  uint8_t second;
  uint8_t third;
  Hooks hooks;
};

Compound Describe(uint8_t type) {
  switch (type) {
    case 1:
      return {true, 0, 0, 0, Hooks::kNever};
    case 2:
      return {true, 1, 0, 0, Hooks::kInPlace};
    case 3:
      return {true, 1, 7, 0, Hooks::kAlways};
    case 4:
      return {true, 2, 7, 0, Hooks::kAlways};
    case 5:
      return {true, 2, 0, 0, Hooks::kInPlace};
    case 7:
      return {true, 7, 0, 0, Hooks::kInPlace};
    case 8:
      return {true, 8, 0, 0, Hooks::kAlways};
    case 9:
      return {true, 20, 8, 0, Hooks::kAlways};
    case 10:
      return {true, 20, 0, 0, Hooks::kInPlace};
    case 12:
      return {true, 20, 1, 0, Hooks::kAlways};
    case 13:
      return {true, 20, 1, 7, Hooks::kAlways};
    default:
      return {false, 0, 0, 0, Hooks::kNever};
  }
}

using Step = bool (*)(KYPackerState*, uint8_t, void*, uint16_t*, uint16_t, const void*, uint16_t);

// One call of a compound type: runs its chain forwards (packing) or backwards
// (unpacking) through the scratch area.
class Chain {
 public:
  Chain(KYPackBufferContext* c, KYPackerState* state, Step step)
      : c_(c), state_(state), step_(step) {}

  bool Run(const Compound& type, uint8_t number, bool packing, uint8_t* dst, uint16_t capacity,
           const uint8_t* src, uint16_t length, uint16_t* result) {
    const bool in_place = dst == src;
    if (number == 1) {
      if (in_place) {
        if (length > capacity) return false;
        *result = length;
        return true;
      }
      return step_(state_, 0, dst, result, capacity, src, length);
    }
    uint8_t methods[3] = {type.first, type.second, type.third};
    int count = type.third ? 3 : type.second ? 2 : 1;
    if (!packing) {
      uint8_t tmp = methods[0];
      methods[0] = methods[count - 1];
      methods[count - 1] = tmp;
    }
    if (count == 1) {
      if (!in_place) return step_(state_, methods[0], dst, result, capacity, src, length);
      uint16_t copied = 0;
      return step_(state_, 0, c_->scratch, &copied, c_->scratch_size, src, length) &&
             step_(state_, methods[0], dst, result, capacity, c_->scratch, copied);
    }
    if (count == 2) {
      uint16_t middle = 0;
      return step_(state_, methods[0], c_->scratch, &middle, c_->scratch_size, src, length) &&
             step_(state_, methods[1], dst, result, capacity, c_->scratch, middle);
    }
    // Three steps (type 13). Not in place the first result (method 20 when
    // packing, method 7 when unpacking) is kept in the destination, so it is
    // bounded by the caller's capacity rather than by the scratch size: the
    // destination is where the chain puts it, and the capacity is the room
    // the caller actually gave.
    uint16_t a = 0, b = 0;
    if (!in_place) {
      return step_(state_, methods[0], dst, &a, capacity, src, length) &&
             step_(state_, methods[1], c_->scratch, &b, c_->scratch_size, dst, a) &&
             step_(state_, methods[2], dst, result, capacity, c_->scratch, b);
    }
    uint16_t d = 0;
    return step_(state_, methods[0], c_->scratch, &a, c_->scratch_size, dst, length) &&
           step_(state_, methods[1], dst, &b, capacity, c_->scratch, a) &&
           step_(state_, methods[2], c_->scratch, &d, c_->scratch_size, dst, b) &&
           step_(state_, 0, dst, result, capacity, c_->scratch, d);
  }

 private:
  KYPackBufferContext* c_;
  KYPackerState* state_;
  Step step_;
};

bool UsesModel(const Compound& type) {
  return type.first == 7 || type.second == 7 || type.third == 7;
}

bool Compute(KYPackBufferContext* context, KYPackerState* state, uint8_t type_number, bool packing,
             void* dst, uint16_t* out_length, uint16_t capacity, const void* src, uint16_t length) {
  if (out_length != nullptr) *out_length = 0;
  if (context == nullptr || context->magic != kContextMagic) return false;
  const Compound type = Describe(type_number);
  if (!type.known) return false;
  const bool in_place = dst == src;
  const bool hooks = context->before != nullptr && context->after != nullptr &&
                     (type.hooks == Hooks::kAlways || (type.hooks == Hooks::kInPlace && in_place));
  if (hooks) context->before(context->hook_data);
  // A chain that fails after the model moved gives the model back.
  const bool save = UsesModel(type) && state != nullptr && state->magic == 0x62A6;
  if (save) memcpy(context->save, state, context->state_size);
  uint16_t result = 0;
  Chain chain(context, state, packing ? &KYPackerPack : &KYPackerUnpack);
  bool ok = chain.Run(type, type_number, packing, static_cast<uint8_t*>(dst), capacity,
                      static_cast<const uint8_t*>(src), length, &result);
  if (!ok && save) memcpy(state, context->save, context->state_size);
  if (hooks) context->after(context->hook_data);
  if (out_length != nullptr) *out_length = ok ? result : 0;
  return ok;
}

}  // namespace

extern "C" {

uint32_t KYPackBufferSize(uint16_t n) {
  return Round8(sizeof(KYPackBufferContext)) + Round8(KYPackerSize()) + Round8(n);
}

KYPackBufferContext* KYPackBufferInit(void* memory, uint16_t n, KYPackBufferHook before,
                                      KYPackBufferHook after, void* hook_data) {
  if (memory == nullptr) return nullptr;
  KYPackBufferContext* c = static_cast<KYPackBufferContext*>(memory);
  uint8_t* base = static_cast<uint8_t*>(memory);
  c->magic = kContextMagic;
  c->state_size = KYPackerSize();
  c->save = base + Round8(sizeof(KYPackBufferContext));
  c->scratch_size = n;
  c->scratch = c->save + Round8(KYPackerSize());
  const bool both = before != nullptr && after != nullptr;
  c->before = both ? before : nullptr;
  c->after = both ? after : nullptr;
  c->hook_data = both ? hook_data : nullptr;
  return c;
}

bool KYPackBufferPack(KYPackBufferContext* context, KYPackerState* state, uint8_t type, void* dst,
                      uint16_t* out_length, uint16_t capacity, const void* src, uint16_t length) {
  return Compute(context, state, type, true, dst, out_length, capacity, src, length);
}

bool KYPackBufferUnpack(KYPackBufferContext* context, KYPackerState* state, uint8_t type, void* dst,
                        uint16_t* out_length, uint16_t capacity, const void* src, uint16_t length) {
  return Compute(context, state, type, false, dst, out_length, capacity, src, length);
}

}  // extern "C"

static_assert(sizeof(KYPackBufferContext) == 56 || sizeof(void*) != 8,
              "the context fields take 56 bytes on 64-bit systems");
