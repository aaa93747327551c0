// The transformation engine of level-3 streams: moves bytes between the head
// user block of a stream, the stream's circular buffer and, for encryption,
// the KEL1 stream state, compressing, decompressing, enciphering or
// deciphering them on the way.
//
// A compression stream puts a sequence of records on the wire, each a 3-byte
// header (tag, u16 length, little-endian) and its payload: tag 0xFF changes
// the kind (the u16 is the new kind, no payload), tags 1..5 carry a payload of
// the current kind (NONE raw bytes, LOW a KYPacker method-2 block, HIGH the
// next piece of one continuous zlib deflate stream).
#include <zlib.h>

#include <cstring>

#include "base/packer/kypacker.hpp"
#include "ktl/core/ktl3.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

constexpr u32 M = K3LOG_MOD_KTL;
constexpr u32 T = K3LOG_SEV_TRACE;

void Log(const char* text) {
  K3HlpWriteLog(M, T, text);
}
void LogI(const char* format, u32 v) {
  K3HlpWriteLogU32(M, T, format, v);
}

struct KelHolder {
  void* state;
};

u8 HeadIsSend(const DCB* head) {
  return head && head->DCbCmd == DCB_CMD_SEND;
}

u32 HeadRest(const K3StreamEntry* e, const DCB* head) {
  if (!head || !head->DCbBuffer) return 0;
  return head->DCbBufLen > e->position ? head->DCbBufLen - e->position : 0;
}

u8* HeadAt(const K3StreamEntry* e, DCB* head) {
  return static_cast<u8*>(head->DCbBuffer) + e->position;
}

bool IsHigh(u8 kind) {
  return kind >= K3CMP_HIGH1 && kind <= K3CMP_HIGH3;
}

int HighLevel(u8 kind) {
  switch (kind) {
    case K3CMP_HIGH1:
      return 1;
    case K3CMP_HIGH2:
      return 4;
    default:
      return 9;
  }
}

// ---------------------------------------------------------------------------
// Basic stream.
bool BasicExecute(K3StreamEntry* e, u8 action, u8* rc) {
  DCB* head = nullptr;
  switch (action) {
    case K3ACT_INIT:
      if (!K3HlpStreamCirAlloc(&e->cir, e->cirSize)) {
        K3xStreamFreeStreamAndCallPost(e, K3RC_NO_MEMORY);
        return false;
      }
      return true;
    case K3ACT_END:
      return false;
    case K3ACT_FLUSHED:
      return true;
    case K3ACT_SEND: {
      if (!K3xStreamLoadDCB(e, &head)) return false;
      u32 n = HeadRest(e, head);
      u32 room = K3HlpStreamCirFreeSpace(&e->cir);
      if (n > room) n = room;
      if (n && K3HlpStreamCirWrite(&e->cir, HeadAt(e, head), n)) e->position += n;
      return false;
    }
    case K3ACT_RECV: {
      if (!K3xStreamLoadDCB(e, &head)) return false;
      u32 n = HeadRest(e, head);
      u32 stored = K3HlpStreamCirStored(&e->cir);
      if (n > stored) n = stored;
      if (n && K3HlpStreamCirRead(&e->cir, HeadAt(e, head), n)) e->position += n;
      return false;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Encryption stream (through the registered KEL1 stream functions).
bool CryptExecute(K3StreamEntry* e, u8 action, u8* rc) {
  const K3KelStreamOps* kel = K3GetKelStreamOps();
  auto* holder = static_cast<KelHolder*>(e->xform);
  DCB* head = nullptr;
  switch (action) {
    case K3ACT_INIT: {
      if (!K3KelRunning() || !kel) {
        K3xStreamFreeStreamAndCallPost(e, K3RC_KEL_NOT_RUNNING);
        return false;
      }
      if (!e->cir.data && !K3HlpStreamCirAlloc(&e->cir, e->cirSize)) {
        K3xStreamFreeStreamAndCallPost(e, K3RC_NO_MEMORY);
        return false;
      }
      if (!holder) {
        holder = static_cast<KelHolder*>(K3HlpMemAlloc(sizeof(KelHolder)));
        if (!holder) {
          K3xStreamFreeStreamAndCallPost(e, K3RC_NO_MEMORY);
          return false;
        }
        holder->state = nullptr;
        e->xform = holder;
      }
      holder->state = e->direction ? (kel->sendInit ? kel->sendInit(e->keyHandle) : nullptr)
                                   : (kel->receiveInit ? kel->receiveInit() : nullptr);
      if (!holder->state) {
        K3xStreamFreeStreamAndCallPost(e, K3RC_KEL_NO_STATE);
        return false;
      }
      return true;
    }
    case K3ACT_END:
      if (holder && holder->state && kel) {
        if (e->direction) {
          if (kel->sendFree) kel->sendFree(holder->state);
        } else if (kel->receiveFree) {
          kel->receiveFree(holder->state);
        }
        holder->state = nullptr;
      }
      return false;
    case K3ACT_FLUSHED:
      if (!holder || !holder->state || !kel || !kel->sendEmpty) return true;
      return e->direction ? kel->sendEmpty(holder->state) : true;
    case K3ACT_SEND:
    case K3ACT_RECV: {
      if (!holder || !holder->state || !kel || !kel->view) return false;
      if (!K3xStreamLoadDCB(e, &head)) return false;
      K3KelStreamView v{};
      if (!kel->view(holder->state, &v)) return false;
      bool send = action == K3ACT_SEND;
      // Pending KEL output first: into the circular buffer (send) or into
      // the user block (receive).
      u32 pending = *v.outLen > *v.outPos ? *v.outLen - *v.outPos : 0;
      u32 room = send ? K3HlpStreamCirFreeSpace(&e->cir) : HeadRest(e, head);
      bool hadRoom = room > 0;
      u32 n = pending < room ? pending : room;
      if (n) {
        if (send) {
          K3HlpStreamCirWrite(&e->cir, v.out + *v.outPos, n);
        } else {
          std::memcpy(HeadAt(e, head), v.out + *v.outPos, n);
          e->position += n;
        }
        *v.outPos = static_cast<u16>(*v.outPos + n);
      }
      // Then new input for KEL: user bytes (send) or circular bytes (receive).
      u32 inRoom = v.inCapacity > *v.inFill ? v.inCapacity - *v.inFill : 0;
      u32 avail = send ? HeadRest(e, head) : K3HlpStreamCirStored(&e->cir);
      u32 m = avail < inRoom ? avail : inRoom;
      if (m) {
        if (send) {
          std::memcpy(v.in + *v.inFill, HeadAt(e, head), m);
          e->position += m;
        } else {
          K3HlpStreamCirRead(&e->cir, v.in + *v.inFill, m);
        }
        *v.inFill = static_cast<u16>(*v.inFill + m);
      }
      bool ok = send ? kel->send(holder->state, HeadIsSend(head)) : kel->receive(holder->state);
      if (!ok) {
        kel->view(holder->state, &v);
        K3HlpWriteLogU32(M, T,
                         send ? " KEL1Ktl3Send failed : %i " : " KEL1Ktl3Receive failed : %i ",
                         v.lastError);
        *rc = send ? K3RC_KEL_SEND : K3RC_KEL_RECV;
        return false;
      }
      kel->view(holder->state, &v);
      u32 rest = send ? HeadRest(e, head) : K3HlpStreamCirStored(&e->cir);
      bool inHasRoom = v.inCapacity > *v.inFill;
      bool outPending = *v.outLen > *v.outPos;
      if (rest && inHasRoom && (m || n)) return true;
      return hadRoom && outPending && (m || n);
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Compression stream.

K3CompressState* Cs(K3StreamEntry* e) {
  return static_cast<K3CompressState*>(e->xform);
}

bool HighInit(K3StreamEntry* e) {
  K3CompressState* cs = Cs(e);
  auto* zs = static_cast<z_stream*>(K3HlpMemAlloc(sizeof(z_stream)));
  if (!zs) return false;
  std::memset(zs, 0, sizeof(z_stream));
  int r;
  if (e->direction) {
    r = deflateInit(zs, HighLevel(e->kind));
    zs->next_out = cs->out;
    zs->avail_out = K3CMP_BLOCK;
  } else {
    r = inflateInit(zs);
  }
  K3HlpWriteLogStr(M, T, " zlib init: ", K3StreamCompressErrStr(r));
  if (r != Z_OK) {
    kyuFreeAddr(zs);
    return false;
  }
  cs->zlib = zs;
  return true;
}

void HighEnd(K3StreamEntry* e) {
  K3CompressState* cs = Cs(e);
  if (!cs || !cs->zlib) return;
  auto* zs = static_cast<z_stream*>(cs->zlib);
  if (e->direction)
    deflateEnd(zs);
  else
    inflateEnd(zs);
  kyuFreeAddr(zs);
  cs->zlib = nullptr;
}

// Writes the ready block (state 1 -> 2 -> 0) into the circular buffer as room
// allows. Returns true when bytes moved.
bool WriteRecord(K3StreamEntry* e, u8 tag) {
  K3CompressState* cs = Cs(e);
  bool moved = false;
  if (cs->recState == 1 && K3HlpStreamCirFreeSpace(&e->cir) >= K3CMP_HDR) {
    K3StreamHeader h{tag, cs->blkLen};
    StreamCirHdrWrite(&e->cir, &h);
    cs->recState = 2;
    cs->blkPos = 0;
    moved = true;
  }
  if (cs->recState == 2) {
    u32 n = cs->blkLen - cs->blkPos;
    u32 room = K3HlpStreamCirFreeSpace(&e->cir);
    if (n > room) n = room;
    if (n) {
      K3HlpStreamCirWrite(&e->cir, cs->out + cs->blkPos, n);
      cs->blkPos = static_cast<u16>(cs->blkPos + n);
      moved = true;
    }
    if (cs->blkPos == cs->blkLen) {
      cs->recState = 0;
      cs->blkLen = 0;
      cs->blkPos = 0;
      cs->rawFill = 0;
      if (cs->zlib && e->direction) {
        auto* zs = static_cast<z_stream*>(cs->zlib);
        zs->next_out = cs->out;
        zs->avail_out = K3CMP_BLOCK;
      }
    }
  }
  return moved;
}

bool CompressSend(K3StreamEntry* e, u8* rc) {
  K3CompressState* cs = Cs(e);
  DCB* head = nullptr;
  if (!K3xStreamLoadDCB(e, &head)) return false;
  bool eom = HeadIsSend(head);
  bool moved = false;
  switch (e->kind) {
    case K3CMP_NONE: {
      if (cs->recState == 0) {
        u32 n = HeadRest(e, head);
        u32 room = K3CMP_BLOCK - cs->blkLen;
        if (n > room) n = room;
        if (n) {
          std::memcpy(cs->out + cs->blkLen, HeadAt(e, head), n);
          cs->blkLen = static_cast<u16>(cs->blkLen + n);
          e->position += n;
          moved = true;
        }
        if (cs->blkLen == K3CMP_BLOCK || (eom && cs->blkLen > 0 && !HeadRest(e, head)))
          cs->recState = 1;
      }
      if (WriteRecord(e, K3CMP_NONE)) moved = true;
      return moved && (HeadRest(e, head) > 0 || cs->recState != 0);
    }
    case K3CMP_LOW: {
      if (cs->recState == 0) {
        u32 n = HeadRest(e, head);
        u32 room = K3CMP_LOW_RAW - cs->rawFill;
        if (n > room) n = room;
        if (n) {
          std::memcpy(cs->in + cs->rawFill, HeadAt(e, head), n);
          cs->rawFill = static_cast<u16>(cs->rawFill + n);
          e->position += n;
          moved = true;
        }
        if (cs->rawFill == K3CMP_LOW_RAW || (eom && cs->rawFill > 0 && !HeadRest(e, head))) {
          u16 packed = 0;
          // A method-2 block of 6300 bytes packs into at most 6375 bytes:
          // the output block always holds it.
          if (!KYPackerPack(nullptr, 2, cs->out, &packed, K3CMP_BLOCK, cs->in, cs->rawFill)) {
            *rc = K3RC_NO_MEMORY;
            return false;
          }
          cs->blkLen = packed;
          cs->recState = 1;
          moved = true;
        }
      }
      if (WriteRecord(e, K3CMP_LOW)) moved = true;
      return moved && (HeadRest(e, head) > 0 || cs->recState != 0);
    }
    case K3CMP_HIGH1:
    case K3CMP_HIGH2:
    case K3CMP_HIGH3: {
      auto* zs = static_cast<z_stream*>(cs->zlib);
      if (!zs) return false;
      bool again = false;
      if (cs->recState == 0) {
        u32 rest = HeadRest(e, head);
        if (rest || (eom && cs->unflushed)) {
          zs->next_in = rest ? HeadAt(e, head) : cs->in;
          zs->avail_in = rest;
          int flush = eom ? Z_PARTIAL_FLUSH : Z_NO_FLUSH;
          u32 outBefore = zs->avail_out;
          int r = deflate(zs, flush);
          if (r != Z_OK && r != Z_BUF_ERROR) {
            K3HlpWriteLogStr(M, T, " deflate: ", K3StreamCompressErrStr(r));
            *rc = K3RC_NO_MEMORY;
            return false;
          }
          u32 used = rest - zs->avail_in;
          e->position += used;
          zs->avail_in = 0;
          zs->next_in = nullptr;
          if (used || zs->avail_out != outBefore) moved = true;
          if (eom) {
            // Everything pushed out unless the output block filled up first.
            if (zs->avail_out != 0 && used == rest)
              cs->unflushed = 0;
            else
              again = true;
          } else if (used) {
            cs->unflushed = 1;
          }
          cs->blkLen = static_cast<u16>(K3CMP_BLOCK - zs->avail_out);
          if (zs->avail_out == 0 || (eom && cs->blkLen > 0)) cs->recState = 1;
        }
      }
      if (WriteRecord(e, e->kind)) moved = true;
      return moved && (HeadRest(e, head) > 0 || cs->recState != 0 || again);
    }
    default:
      return false;  // DUMMY takes nothing from the user
  }
}

// Reads the next record header when the stream is at a record boundary,
// working off change records on the way.
bool ReadHeader(K3StreamEntry* e) {
  K3CompressState* cs = Cs(e);
  while (cs->recState == 0 && !cs->broken && K3HlpStreamCirStored(&e->cir) >= K3CMP_HDR) {
    K3StreamHeader h{};
    StreamCirHdrRead(&e->cir, &h);
    if (h.tag != K3CMP_CHANGE) {
      if (h.length > K3CMP_BLOCK) {
        // The sender never produces such a record: refuse the stream.
        LogI(" Stream record too long: %u", h.length);
        cs->broken = 1;
        return false;
      }
      cs->tag = h.tag;
      cs->recLen = h.length;
      cs->recState = 1;
      return true;
    }
    K3HlpWriteLogStr3(M, T, "\r\nNow ending ", K3StreamCompressSubTypeStr(e->kind),
                      " compression. ");
    K3StreamExecuteObject(e, K3ACT_END, nullptr);
    e->kind = h.length > 0xFF ? 0xFE : static_cast<u8>(h.length);
    K3HlpWriteLogStr3(M, T, "\r\nand starting ", K3StreamCompressSubTypeStr(e->kind),
                      " compression. ");
    u8 rc = 0;
    if (e->kind <= K3CMP_HIGH3) K3StreamExecuteObject(e, K3ACT_INIT, &rc);
  }
  return cs->recState != 0;
}

// Collects the payload of the current record into the input block (state
// 1 -> 2 -> 3 once complete). Returns true when the payload is complete.
bool CollectPayload(K3StreamEntry* e) {
  K3CompressState* cs = Cs(e);
  if (cs->recState == 1) cs->recState = 2;
  if (cs->recState == 2) {
    if (K3HlpStreamCirStored(&e->cir) < cs->recLen) return false;
    if (cs->recLen) K3HlpStreamCirRead(&e->cir, cs->in, cs->recLen);
    cs->recState = 3;
    cs->blkPos = 0;
  }
  return cs->recState == 3;
}

// Delivers the output block into the user block; true when it is used up.
bool Deliver(K3StreamEntry* e, DCB* head, bool* moved) {
  K3CompressState* cs = Cs(e);
  u32 n = cs->blkLen - cs->blkPos;
  u32 room = HeadRest(e, head);
  if (n > room) n = room;
  if (n) {
    std::memcpy(HeadAt(e, head), cs->out + cs->blkPos, n);
    cs->blkPos = static_cast<u16>(cs->blkPos + n);
    e->position += n;
    *moved = true;
  }
  if (cs->blkPos < cs->blkLen) return false;
  cs->recState = 0;
  cs->blkLen = 0;
  cs->blkPos = 0;
  return true;
}

bool CompressRecv(K3StreamEntry* e, u8* rc) {
  K3CompressState* cs = Cs(e);
  if (!cs || cs->broken) {
    if (cs && cs->broken) *rc = K3RC_BAD_RECORD;
    return false;
  }
  DCB* head = nullptr;
  bool haveHead = K3xStreamLoadDCB(e, &head);
  if (!ReadHeader(e)) {
    if (cs->broken) *rc = K3RC_BAD_RECORD;
    return false;
  }
  bool moved = false;
  switch (e->kind) {
    case K3CMP_DUMMY: {
      // Discard the payload as it arrives.
      if (cs->recState == 1) cs->recState = 2;
      u32 n = cs->recLen;
      u32 stored = K3HlpStreamCirStored(&e->cir);
      if (n > stored) n = stored;
      if (n > K3CMP_BLOCK) n = K3CMP_BLOCK;
      if (n) {
        K3HlpStreamCirRead(&e->cir, cs->out, n);
        cs->recLen = static_cast<u16>(cs->recLen - n);
        moved = true;
      }
      if (cs->recLen == 0) {
        cs->recState = 0;
        return K3HlpStreamCirStored(&e->cir) >= K3CMP_HDR;
      }
      return false;
    }
    case K3CMP_NONE: {
      if (cs->recState != 3) {
        if (!CollectPayload(e)) return false;
        std::memcpy(cs->out, cs->in, cs->recLen);
        cs->blkLen = cs->recLen;
        cs->blkPos = 0;
      }
      if (!haveHead) return false;
      return Deliver(e, head, &moved);
    }
    case K3CMP_LOW: {
      if (cs->recState != 3) {
        if (!CollectPayload(e)) return false;
        u16 unpacked = 0;
        if (!KYPackerUnpack(nullptr, 2, cs->out, &unpacked, K3CMP_BLOCK, cs->in, cs->recLen)) {
          LogI(" LOW record does not unpack into its block: %u", cs->recLen);
          cs->broken = 1;
          *rc = K3RC_BAD_RECORD;
          return false;
        }
        cs->blkLen = unpacked;
        cs->blkPos = 0;
      }
      if (!haveHead) return false;
      return Deliver(e, head, &moved);
    }
    case K3CMP_HIGH1:
    case K3CMP_HIGH2:
    case K3CMP_HIGH3: {
      auto* zs = static_cast<z_stream*>(cs->zlib);
      if (!zs) return false;
      if (cs->recState != 3) {
        if (!CollectPayload(e)) return false;
        zs->next_in = cs->in;
        zs->avail_in = cs->recLen;
      }
      if (!haveHead) return false;
      u32 room = HeadRest(e, head);
      if (room == 0) return false;
      zs->next_out = HeadAt(e, head);
      zs->avail_out = room;
      int r =
          cs->zEnded ? (zs->avail_in ? Z_DATA_ERROR : Z_BUF_ERROR) : inflate(zs, Z_PARTIAL_FLUSH);
      u32 produced = room - zs->avail_out;
      e->position += produced;
      zs->next_out = nullptr;
      zs->avail_out = 0;
      if (r == Z_STREAM_END) cs->zEnded = 1;
      if (r != Z_OK && r != Z_BUF_ERROR && r != Z_STREAM_END) {
        K3HlpWriteLogStr(M, T, " inflate: ", K3StreamCompressErrStr(r));
        cs->broken = 1;
        *rc = K3RC_BAD_RECORD;
        return false;
      }
      if (produced == room) return false;  // user block full: the rest waits
      if (zs->avail_in) {
        // No room problem and input left: the deflate stream ended early.
        cs->broken = 1;
        *rc = K3RC_BAD_RECORD;
        return false;
      }
      cs->recState = 0;
      return true;
    }
    default:
      // A kind above 5: the stream has no transformation any more.
      return false;
  }
}

bool CompressFlushed(K3StreamEntry* e) {
  K3CompressState* cs = Cs(e);
  if (!cs) return true;
  switch (e->kind) {
    case K3CMP_NONE:
      return cs->recState == 0 && cs->blkLen == 0;
    case K3CMP_LOW:
      return cs->recState == 0 && cs->rawFill == 0;
    case K3CMP_HIGH1:
    case K3CMP_HIGH2:
    case K3CMP_HIGH3:
      return cs->recState == 0 && cs->blkLen == 0 && !cs->unflushed;
    default:
      return true;
  }
}

bool CompressExecute(K3StreamEntry* e, u8 action, u8* rc) {
  switch (action) {
    case K3ACT_INIT:
      if (!K3StreamCompressInit(e)) return false;
      if (IsHigh(e->kind) && !HighInit(e)) {
        if (rc) *rc = K3RC_NO_MEMORY;
        return false;
      }
      return true;
    case K3ACT_END:
      HighEnd(e);
      return false;
    case K3ACT_FLUSHED:
      return CompressFlushed(e);
    case K3ACT_SEND:
      return CompressSend(e, rc);
    case K3ACT_RECV:
      return CompressRecv(e, rc);
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------

bool K3StreamExecuteObject(K3StreamEntry* entry, u8 action, u8* rc) {
  u8 dummy = 0;
  if (!rc) rc = &dummy;
  switch (entry->type) {
    case K3STREAM_BASIC:
      return BasicExecute(entry, action, rc);
    case K3STREAM_CRYPT:
      return CryptExecute(entry, action, rc);
    case K3STREAM_COMPRESS:
      return CompressExecute(entry, action, rc);
    default:
      return false;
  }
}

bool K3StreamCompressInit(K3StreamEntry* entry) {
  if (entry->xform) {
    std::memset(entry->xform, 0, sizeof(K3CompressState));
    return true;
  }
  if (!entry->cir.data && !K3HlpStreamCirAlloc(&entry->cir, entry->cirSize)) {
    K3xStreamFreeStreamAndCallPost(entry, K3RC_NO_MEMORY);
    return false;
  }
  void* cs = K3HlpMemAlloc(sizeof(K3CompressState));
  if (!cs) {
    K3xStreamFreeStreamAndCallPost(entry, K3RC_NO_MEMORY);
    return false;
  }
  std::memset(cs, 0, sizeof(K3CompressState));
  entry->xform = cs;
  return true;
}

void K3StreamDeCompressChkHdr(K3StreamEntry* entry) {
  if (entry->type == K3STREAM_COMPRESS && entry->xform) ReadHeader(entry);
}

void K3StreamStreamChangeCompression(K3StreamEntry* entry, u8 kind) {
  K3HlpWriteLogStr(M, T, " Change compression to ", K3StreamCompressSubTypeStr(kind));
  K3StreamExecuteObject(entry, K3ACT_END, nullptr);
  entry->kind = kind;
  u8 rc = 0;
  if (!K3StreamExecuteObject(entry, K3ACT_INIT, &rc)) return;
  K3StreamHeader h{K3CMP_CHANGE, kind};
  if (StreamCirHdrWrite(&entry->cir, &h))
    Log(" Change Hdr moved to cir buffer.");
  else
    Log(" Change Hdr does not fit the cir buffer.");
}

u8 K3StreamStreamChangeEncryption(K3StreamEntry* entry, u8 subLevel) {
  const K3KelStreamOps* kel = K3GetKelStreamOps();
  auto* holder = static_cast<KelHolder*>(entry->xform);
  if (!kel || !kel->sendNewSubLev || !holder || !holder->state) return K3RC_SUBLEVEL;
  if (!kel->sendNewSubLev(holder->state, subLevel)) {
    K3KelStreamView v{};
    if (kel->view) kel->view(holder->state, &v);
    LogI(" KEL1Ktl3SendNewSubLev FAILED : %i ", v.lastError);
    return K3RC_SUBLEVEL;
  }
  return 0;
}

bool ZelvoPack(u8 method, void* out, const void* in, u16 length, u16* outLength) {
  return KYPackerPack(nullptr, method, out, outLength, 65535, in, length);
}

bool ZelvoUnPack(u8 method, void* out, const void* in, u16 length, u16* outLength) {
  return KYPackerUnpack(nullptr, method, out, outLength, 65535, in, length);
}

const char* K3StreamCompressSubTypeStr(u8 kind) {
  switch (kind) {
    case K3CMP_CHANGE:
      return "CHANGE";
    case K3CMP_DUMMY:
      return "DUMMY";
    case K3CMP_NONE:
      return "NONE";
    case K3CMP_LOW:
      return "LOW";
    case K3CMP_HIGH1:
      return "HIGH1";
    case K3CMP_HIGH2:
      return "HIGH2";
    case K3CMP_HIGH3:
      return "HIGH3";
    default:
      return "unknown";
  }
}

const char* K3StreamCompressActionStr(u8 action) {
  static const char* const texts[] = {" INIT", " END", " SEND", " RECV", " FLUSHED?"};
  return action < 5 ? texts[action] : "";
}

const char* K3StreamCompressErrStr(int result) {
  static const char* const texts[] = {"VERSION ERROR", "BUF ERROR", "MEM ERROR", "DATA ERROR",
                                      "STREAM ERROR",  "ERRNO",     "OK",        "STREAM END",
                                      "NEED DICT"};
  int i = result + 6;
  return i >= 0 && i < 9 ? texts[i] : "unknown error";
}

void StreamAlignHdr(K3StreamHeader* hdr, u8* wire, u8 fromWire) {
  if (fromWire) {
    hdr->tag = wire[0];
    hdr->length = static_cast<u16>(wire[1] | (wire[2] << 8));
  } else {
    wire[0] = hdr->tag;
    wire[1] = static_cast<u8>(hdr->length & 0xFF);
    wire[2] = static_cast<u8>(hdr->length >> 8);
  }
}

u32 StreamCirHdrWrite(K3HlpCirBuf* cir, const K3StreamHeader* hdr) {
  u8 wire[3];
  K3StreamHeader h = *hdr;
  StreamAlignHdr(&h, wire, 0);
  return K3HlpStreamCirWrite(cir, wire, 3);
}

u32 StreamCirHdrRead(K3HlpCirBuf* cir, K3StreamHeader* hdr) {
  u8 wire[3];
  if (!K3HlpStreamCirRead(cir, wire, 3)) return 0;
  StreamAlignHdr(hdr, wire, 1);
  return 1;
}
