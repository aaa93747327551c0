// The scrambler of short credential payloads that guests send to the host:
// KYPacker method 7 whose model is first primed with the engine's shared
// priming text. An encoding, not protection.
#pragma once

#include <cstdint>

// Scrambles `in` into `out` (at most `outCapacity` bytes); 1 on success with
// the length in *outLength, 0 on failure.
std::uint8_t KyScramble(std::uint8_t* out, std::uint16_t* outLength, std::uint16_t outCapacity,
                        const std::uint8_t* in, std::uint16_t inLength);
// The reverse of KyScramble.
std::uint8_t KyDescramble(std::uint8_t* out, std::uint16_t* outLength, std::uint16_t outCapacity,
                          const std::uint8_t* in, std::uint16_t inLength);
