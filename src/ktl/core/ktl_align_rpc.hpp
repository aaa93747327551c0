// Converts one level-2 RPC record (32-byte head, payload behind it) between
// its memory form and its wire form, for callers that carry RPC records
// inside other messages (the encryption layer's RPC client).
#pragma once

#include "ktl/core/ktl_packet.hpp"

// Converts the RPC part of record (the RPC header at bytes 26-31 and
// payloadLength bytes of payload from byte 32) to the wire cursor
// (fromWire 0) or from the wire cursor into the record (fromWire 1), and
// advances the cursor by the wire length. The payload is converted by the
// RPC identifier: the name-server records through the registered aligner,
// every other record byte for byte. room bounds the bytes written (at the
// cursor, or behind byte 26 of the record); 0 means 6 + payloadLength.
// Returns false (cursor unchanged) when the record cannot be converted.
bool K3HlpAlignRpc(void* record, u32 payloadLength, u8*& cursor, u8 fromWire, u32 room = 0);
