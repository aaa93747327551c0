// KTL addresses, names and packets: text forms of addresses and names, the
// name comparison and scrambler, the packet checksum and the converter between
// the in-memory and the wire form of a packet.
#pragma once

#include "ktl/core/ktl_types.hpp"
#include "ktl/kyu/kyu.hpp"

// Call record positions (from the packet start). Memory puts the session type
// and the maximum receive size on even positions.
constexpr u32 KCR_PACSIZE = 26;   // u16
constexpr u32 KCR_SPDUP = 28;     // u8 K2SpdUpSafeLine
constexpr u32 KCR_LONGHDR = 29;   // u8
constexpr u32 KCR_CALLER = 30;    // KtlName
constexpr u32 KCR_CALLED = 62;    // KtlName
constexpr u32 KCR_MULTI = 94;     // u8
constexpr u32 KCR_TYPE = 96;      // u8 (wire 95)
constexpr u32 KCR_MAXRECV = 98;   // u16 (wire 96)
constexpr u32 KCR_PEER = 100;     // KtlAddr (wire 98)
constexpr u32 KCR_NEXTPKT = 108;  // u16 (wire 106)

constexpr u32 KTL_CONVERT_WORK = 41168;
constexpr u32 KTL_PACKET_BAD = 0xFFFFFFFFu;

// Addresses.
void KtlAddrToString(char text[19], const KtlAddr* addr);
KtlAddr* StringToKtlAddr(KtlAddr* addr, const char* text);
u8* KtlMakeByteAdr(const char* text, u8* bytes, u16 count);

// Names. KtlConvertToKTLName reads at most 32 characters of the buffer.
void KtlConvertToKTLName(u8 name[32]);
// text holds at least 33 bytes.
void K3HlpKtlNameToAscii(const u8* name, char* text);
u8 K3HlpKtlNamesEqual(const u8* name, const u8* other, u16 length);
u8 KtlIsBufferEnc(const u8* buffer);
void KtlEncrBuff(u8* buffer, u16 length);
void KtlDecrBuff(u8* buffer, u16 length);
// Fills a 32-byte name field with spaces and copies text into it with a bound:
// with a non-zero type byte that byte leads and at most 31 characters follow,
// else at most 32 characters. Longer texts are cut.
void KtlFillName(u8* field, const char* text, u8 nameType);

// Whether a whole packet of `length` bytes (memory form) is a call for a
// listen of the name service, as level 2 takes one.
bool KtlIsCallPacket(const u8* packet, u32 length);

// Packet lengths and checksum.
u32 K3HlpLenKtlPacket(const void* packet);
u32 K1CalcTotLen(const void* packet);
u32 K1CalcTotLenRaw(const void* packet);
u32 K1CalcTotRawLen(const void* packet);
u16 K1CRC(void* packet, u16 length);

// Aligners: copy a field between a memory position and a wire cursor in the
// given direction (fromWire non-zero: wire to memory); the cursor advances by
// the field's wire width.
void K3HlpAlignU8(void* mem, u8*& cursor, u8 fromWire);
void K3HlpAlignU16(void* mem, u8*& cursor, u8 fromWire);
void K3HlpAlignU32(void* mem, u8*& cursor, u8 fromWire);
void K3HlpAlignMEM(void* mem, u8*& cursor, u32 count, u8 fromWire);
void K3HlpAlignKTLADDR(void* mem, u8*& cursor, u8 fromWire);
void K3HlpAlignPacHdr(void* mem, u8*& cursor, u8 fromWire);
void K3HlpAlignKxPA01(void* mem, u8*& cursor, u8 fromWire);
void K3HlpAlignRpcHdr(void* mem, u8*& cursor, u8 fromWire);
// Converts the call record: wire bytes 26..107 <-> padded memory 26..109.
void K3HlpAlignK2SpdUp(u8* memPacket, u8*& cursor, u8 fromWire);
u8 K3HlpAlignGetRpcID(const u8* rpc);
u8 K3HlpAlignGetRpcSubID(const u8* rpc);
u16 K3HlpAlignGetRpcLen(const u8* rpc);
u16 K3HlpAlignSetPacketLen(void* packet, u16 dataLength);

// The name-server client's record converter (RPC 0xFF sub-identifier 3):
// converts the RPC part from src (srcLength bytes from the RPC identifier on)
// into dst (room bytes) and returns the converted length, 0 when the lengths
// do not fit. It is registered by the name-server client; without it such
// packets are dropped.
using K3HlpAlignQnsFn = u32 (*)(const u8* src, u32 srcLength, u8* dst, u32 room, u8 fromWire);
void K3HlpSetAlignQns(K3HlpAlignQnsFn fn);
K3HlpAlignQnsFn K3HlpGetAlignQns();

// Validates and converts (direction non-zero: wire to memory; zero: memory to
// wire) in place. bufferLength is the number of bytes the caller holds at
// packet: a packet whose header claims more, or whose converted form would
// not fit, is dropped. Returns the total length or KTL_PACKET_BAD.
u32 K3HlpConvertKTLPacket(K0Cb* net, void* packet, u8 direction,
                          u32 bufferLength = KTL_CONVERT_WORK);
