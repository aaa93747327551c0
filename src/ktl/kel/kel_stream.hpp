// Encryption of level-3 streams. Per direction a state sits between the
// stream's user data and the stream below: the send side collects plain
// bytes into messages of the raw layer and encrypts them; the receive side
// assembles units in a ring, decrypts them in place and passes the plain
// bytes up. The states also carry the key switches: the first message of a
// send stream is a plain control message under a mini context announcing the
// peer's handle of the start key, and every later switch is a control message
// under the current key.
//
// The stream engine moves bytes around the calls (see KEL1Ktl3View):
//   send:    output[delivered, length) downwards, then user data into
//            input[fill, limit), then KEL1Ktl3Send;
//   receive: read[delivered, deliverable) upwards, then bytes from below into
//            assembly[received, wanted), then KEL1Ktl3Receive.
#pragma once

#include "ktl/kel/kel_keyhandle.hpp"

constexpr u32 KEL1KTL3_AREA = 32959;
constexpr u32 KEL1KTL3_RING = 131072;
constexpr u16 KEL1KTL3_MAXDATA = 32704;

constexpr u32 KEL1KTL3_SEND_MAGIC = 0x5333544B;  // "KT3S"
constexpr u32 KEL1KTL3_RECV_MAGIC = 0x5233544B;  // "KT3R"

struct KEL1Ktl3SendState {
  u32 magic;
  u8* in;
  u8* out;
  u16 inFill;
  u16 inLimit;
  u16 outDelivered;
  u16 outLength;
  u16 error;
  u8 subLevel;
  u8 hangup;
  u32 pending;
  KEL1RawHdr* current;
  KEL1RawHdr mini;
  KelLayer* layer;
  u8 ended;  // the key was retired or the stream hung up: sending has ended
};

struct KEL1Ktl3RecvState {
  u32 magic;
  u8* assembly;
  u8* read;
  u16 received;
  u16 wanted;
  u16 delivered;
  u16 deliverable;
  u16 error;
  u8 stalled;
  u32 pending;
  KEL1RawHdr* current;
  u8* ring;
  KEL1RawHdr mini;
  KelLayer* layer;
  KEL1Ktl3SendState* partner;  // the send stream of the same level-2 port
};

// A send stream starts with a real key, or with 0 on the listening side,
// where the first key its paired receive stream announces becomes its key.
// A start handle from 1 to 255 fails (null).
KEL1Ktl3SendState* KEL1Ktl3SendInit(KelKeyHandle start, KelLayer* layer = nullptr);
KEL1Ktl3RecvState* KEL1Ktl3ReceiveInit(KelLayer* layer = nullptr);
bool KEL1Ktl3Send(KEL1Ktl3SendState* s, bool flush);
bool KEL1Ktl3SendEmpty(KEL1Ktl3SendState* s);
bool KEL1Ktl3SendNewSubLev(KEL1Ktl3SendState* s, u8 level);
bool KEL1Ktl3SendHangup(KEL1Ktl3SendState* s);
bool KEL1Ktl3Receive(KEL1Ktl3RecvState* s);
void KEL1Ktl3ReceiveSpace(KEL1Ktl3RecvState* s);
void KEL1Ktl3SendFree(KEL1Ktl3SendState* s);
void KEL1Ktl3ReceiveFree(KEL1Ktl3RecvState* s);

// Pairing of the first key of a receive stream with the send stream of the
// same level-2 port. A partner set here is used; otherwise, for streams of the
// default layer, the registered finder (the transport's search for the other
// encryption stream of the port) is asked, and finding none is error 621.
void KEL1Ktl3SetPartner(KEL1Ktl3RecvState* r, KEL1Ktl3SendState* s);
void KEL1Ktl3SetMatchFinder(void* (*finder)(void* receiveState));
bool KEL1Ktl3IsReceive(const void* state);

// The engine's view of a state's buffers.
struct KEL1Ktl3View {
  u8* in;
  u16* inFill;
  u16 inCapacity;
  u8* out;
  u16* outPos;
  u16* outLen;
  u32 lastError;
  u32 keyHandle;
};
void KEL1Ktl3SendView(KEL1Ktl3SendState* s, KEL1Ktl3View* v);
void KEL1Ktl3ReceiveView(KEL1Ktl3RecvState* s, KEL1Ktl3View* v);
