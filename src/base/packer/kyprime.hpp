// The priming text shared by every credential scrambler of the engine (the
// guest-side and security-server login scramblers and the access base's
// field scrambler): a KYPacker method-7 model that has first packed this
// fixed text codes differently from a fresh one, so the text acts as a key
// that every program and peer exchanging scrambled data must share.
//
// Scrambling is an encoding, not protection: the text ships with the program.
#pragma once

#include <stdint.h>

#include "base/packer/kypacker.hpp"

extern "C" {

// The 70-byte priming text.
extern const uint8_t KYPackerPrimeText[70];
// Its method-7 packed form from a fresh model (101 bytes): what an unpacking
// model consumes to reach the packing model's primed state.
extern const uint8_t KYPackerPrimePacked[101];

// Initialises `memory` (KYPackerSize() bytes) as a model primed for packing
// (the text packed once, output discarded); null when memory is null.
KYPackerState* KYPackerInitPrimedPack(void* memory);
// The same for unpacking: the packed form unpacked once, output discarded.
KYPackerState* KYPackerInitPrimedUnpack(void* memory);

}  // extern "C"
