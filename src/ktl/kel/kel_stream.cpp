// Level-3 stream encryption; see kel_stream.hpp.
#include "ktl/kel/kel_stream.hpp"

#include <cstdlib>
#include <cstring>

#include "ktl/kel/kel_dh.hpp"
#include "ktl/kel/kel_layer.hpp"

namespace {

void* (*g_finder)(void*) = nullptr;

KEL1RawCtx* Ctx(KEL1RawHdr* h) {
  return reinterpret_cast<KEL1RawCtx*>(h);
}

bool SendFail(KEL1Ktl3SendState* s, u16 code) {
  s->error = code;
  if (s->current != nullptr) {
    if (s->current->error == 0) s->current->error = code;
    s->current->active = 0;
  }
  KyTestPrintf(0, 16, "\r\nKEL1KTL3 send error %u\r\n", code);
  return false;
}

bool RecvFail(KEL1Ktl3RecvState* s, u16 code) {
  s->error = code;
  if (s->current != nullptr) {
    if (s->current->error == 0) s->current->error = code;
    s->current->active = 0;
  }
  KyTestPrintf(0, 16, "\r\nKEL1KTL3 receive error %u\r\n", code);
  return false;
}

u32 NextHandle(KEL1Ktl3SendState* s) {
  return s->current == &s->mini ? s->pending : s->current->control;
}

// Announces t (0: the end of sending) under the current context and hands
// over to t's context.
bool SwitchTo(KEL1Ktl3SendState* s, u32 t) {
  if (t != 0 && s->current == &s->mini && s->subLevel == 0)
    s->subLevel = KEL2CGetSublevelEncrypt(t, s->layer);
  memset(s->out, 0x5A, s->outLength);
  u32 remote = 0;
  if (t != 0) {
    const u16 code = KEL2CGetRemoteHandle(t, &remote, s->layer);
    if (code != 0) return SendFail(s, code);
  }
  memset(s->out, 0, 8);
  KelPutU32(s->out + 8, remote);
  const u32 units = KEL1RawEncrypt(Ctx(s->current), s->out, KEL1RAW_CONTROL);
  if (units == 0) return SendFail(s, s->current->error ? s->current->error : KELERR_UNSPECIFIED);
  s->outDelivered = 0;
  s->outLength = u16(units * 32);
  KEL1RawHdr* previous = s->current;
  const u16 code = KEL2CKEL1getNext(&s->current, t, 0, s->layer);
  if (code != 0) {
    s->current = nullptr;
    return SendFail(s, code);
  }
  if (t == 0) {
    s->ended = 1;
    s->current = nullptr;
  }
  (void)previous;
  return true;
}

bool DataStep(KEL1Ktl3SendState* s, bool flush) {
  if (!s->current->active || s->current == &s->mini) return true;
  if (s->inFill == 8) return true;
  if (!flush && s->inFill < s->inLimit) return true;
  if (s->inFill > s->inLimit) return SendFail(s, KELERR_TOO_LONG);
  const u16 length = u16(s->inFill - 8);
  memset(s->out, 0x5A, s->outLength);
  u8* message = s->in;
  s->in = s->out;
  s->out = message;
  s->inFill = 8;
  const u32 units = KEL1RawEncrypt(Ctx(s->current), s->out, length);
  if (units == 0) return SendFail(s, s->current->error ? s->current->error : KELERR_UNSPECIFIED);
  s->outDelivered = 0;
  s->outLength = u16(units * 32);
  return true;
}

}  // namespace

KEL1Ktl3SendState* KEL1Ktl3SendInit(KelKeyHandle start, KelLayer* layer) {
  if (start != 0 && start < 256) return nullptr;
  auto* s = static_cast<KEL1Ktl3SendState*>(calloc(1, sizeof(KEL1Ktl3SendState)));
  if (s == nullptr) return nullptr;
  s->in = static_cast<u8*>(calloc(1, KEL1KTL3_AREA));
  s->out = static_cast<u8*>(calloc(1, KEL1KTL3_AREA));
  if (s->in == nullptr || s->out == nullptr ||
      KEL1RawMiniInit(&s->mini, 0, KEL1KTL3_MAXDATA, 0) == nullptr) {
    free(s->in);
    free(s->out);
    free(s);
    return nullptr;
  }
  s->magic = KEL1KTL3_SEND_MAGIC;
  s->inFill = 8;
  s->inLimit = KEL1KTL3_MAXDATA;
  s->pending = start;
  s->current = &s->mini;
  s->layer = KelLayerOf(layer);
  return s;
}

KEL1Ktl3RecvState* KEL1Ktl3ReceiveInit(KelLayer* layer) {
  auto* s = static_cast<KEL1Ktl3RecvState*>(calloc(1, sizeof(KEL1Ktl3RecvState)));
  if (s == nullptr) return nullptr;
  s->ring = static_cast<u8*>(calloc(1, KEL1KTL3_RING));
  if (s->ring == nullptr || KEL1RawMiniInit(&s->mini, 0, KEL1KTL3_MAXDATA, 0) == nullptr) {
    free(s->ring);
    free(s);
    return nullptr;
  }
  s->magic = KEL1KTL3_RECV_MAGIC;
  s->assembly = s->read = s->ring;
  s->wanted = 32;
  s->current = &s->mini;
  s->layer = KelLayerOf(layer);
  return s;
}

void KEL1Ktl3SetPartner(KEL1Ktl3RecvState* r, KEL1Ktl3SendState* s) {
  r->partner = s;
}

void KEL1Ktl3SetMatchFinder(void* (*finder)(void*)) {
  __atomic_store_n(&g_finder, finder, __ATOMIC_RELEASE);
}

bool KEL1Ktl3IsReceive(const void* state) {
  return state != nullptr &&
         static_cast<const KEL1Ktl3RecvState*>(state)->magic == KEL1KTL3_RECV_MAGIC;
}

bool KEL1Ktl3Send(KEL1Ktl3SendState* s, bool flush) {
  if (s->outDelivered != s->outLength) return true;
  if (s->current == nullptr) return s->inFill == 8 ? true : SendFail(s, KELERR_NO_CONTEXT);
  const u32 next = NextHandle(s);
  if (s->hangup) return SwitchTo(s, 0);
  if (next == 0) return DataStep(s, flush);
  if (next < 256) {
    // The key is retired: what was collected goes out under it, then the
    // peer is told that sending ends here.
    if (s->inFill != 8 && s->current->active && s->current != &s->mini) return DataStep(s, true);
    return SwitchTo(s, 0);
  }
  if (KEL2CGetSublevelEncrypt(next, s->layer) < s->subLevel)
    return s->current->active ? DataStep(s, flush) : true;
  return SwitchTo(s, next);
}

bool KEL1Ktl3SendEmpty(KEL1Ktl3SendState* s) {
  if (s->outDelivered != s->outLength) return false;
  if (s->current == nullptr) return true;
  if (s->inFill != 8 || s->hangup) return false;
  const u32 next = NextHandle(s);
  if (next == 0) return true;
  return next >= 256 && KEL2CGetSublevelEncrypt(next, s->layer) < s->subLevel;
}

bool KEL1Ktl3SendNewSubLev(KEL1Ktl3SendState* s, u8 level) {
  s->subLevel = level;
  return KEL1Ktl3Send(s, true);
}

bool KEL1Ktl3SendHangup(KEL1Ktl3SendState* s) {
  if (s->inFill != 8) return SendFail(s, KELERR_NOT_OPEN);
  s->hangup = 1;
  return KEL1Ktl3Send(s, true);
}

void KEL1Ktl3SendFree(KEL1Ktl3SendState* s) {
  if (s == nullptr) return;
  if (s->current != nullptr && s->current != &s->mini)
    KEL2CKEL1getNext(&s->current, 0, 0, s->layer);
  memset(s->in, 0x5A, KEL1KTL3_AREA);
  memset(s->out, 0x5A, KEL1KTL3_AREA);
  free(s->in);
  free(s->out);
  memset(s, 0x5A, sizeof(*s));
  free(s);
}

// ---------------------------------------------------------------------------
// Receive

void KEL1Ktl3ReceiveSpace(KEL1Ktl3RecvState* s) {
  const u32 w = s->wanted;
  const u32 need = w + 160;
  u8* end = s->ring + KEL1KTL3_RING;
  bool stalled = false;
  auto moveStart = [&]() {
    if (w > 32) {
      memmove(s->ring, s->assembly, 32);
      memset(s->assembly, 0x5A, 32);
    }
  };
  if (s->assembly == s->read) {
    if (s->assembly != s->ring) {
      moveStart();
      s->magic = KEL1KTL3_RECV_MAGIC;
      s->assembly = s->read = s->ring;
    }
  } else if (u32(end - s->assembly) >= need) {
    stalled = s->read > s->assembly && u32(s->read - s->assembly) < need;
  } else if (s->read > s->assembly || u32(s->read - s->ring) < need) {
    stalled = true;
  } else {
    u8* old = s->assembly;
    moveStart();
    if (end - old >= 32) KelPutU16(old + 6, 0xFFFF);
    s->assembly = s->ring;
  }
  s->stalled = stalled ? 1 : 0;
  if (stalled)
    s->received = u16(w);
  else
    s->received = u16(w > 32 ? 32 : 0);
}

bool KEL1Ktl3Receive(KEL1Ktl3RecvState* s) {
  // 1. Decrypt.
  if (s->received == s->wanted && !s->stalled && s->pending == 0 && s->current != nullptr) {
    bool complete = true;
    if (s->wanted == 32) {
      const u32 k = KEL1RawDecryptB0(Ctx(s->current), s->assembly);
      if (k == 0) return RecvFail(s, s->current->error ? s->current->error : KELERR_UNSPECIFIED);
      if (k > 1) {
        if (k * 32 > KEL1KTL3_AREA) return RecvFail(s, KELERR_TOO_LONG);
        s->wanted = u16(k * 32);
        KEL1Ktl3ReceiveSpace(s);
        complete = s->received == s->wanted && !s->stalled;
      }
    }
    if (complete) {
      const i32 r = KEL1RawDecryptFinish(Ctx(s->current), s->assembly);
      if (r == -2) return RecvFail(s, s->current->error ? s->current->error : KELERR_UNSPECIFIED);
      if (r == -1) {
        u32 h = KelGetU32(s->assembly + 8);
        if (h == 0)
          h = 1;  // the peer ends its sending: give the key up
        else if (h < 256)
          return RecvFail(s, KELERR_BAD_HANDLE);
        s->pending = h;
        memset(s->assembly, 0x5A, s->wanted);
      } else {
        KelPutU16(s->assembly + 6, u16(r));
        s->assembly += (u32(r) + 39) & ~31u;
      }
      s->wanted = 32;
      KEL1Ktl3ReceiveSpace(s);
    }
  }
  // 2. Take over an announced key.
  if (s->pending != 0) {
    const bool first = s->current == &s->mini;
    const u32 h = s->pending;
    const u16 code = KEL2CKEL1getNext(&s->current, h, 1, s->layer);
    if (code != KELERR_NOT_YET) {
      s->pending = 0;
      if (code != 0) {
        s->current = nullptr;
        return RecvFail(s, code);
      }
      if (first && s->partner == nullptr && s->layer == KelDefaultLayer()) {
        void* (*finder)(void*) = __atomic_load_n(&g_finder, __ATOMIC_ACQUIRE);
        if (finder != nullptr) {
          s->partner = static_cast<KEL1Ktl3SendState*>(finder(s));
          if (s->partner == nullptr) return RecvFail(s, KELERR_NOT_PAIRED);
        }
      }
      if (first && s->partner != nullptr) {
        KEL1Ktl3SendState* p = s->partner;
        if (h == 1) {
          p->pending = 1;
        } else if (p->pending == 0) {
          p->pending = h;
        } else if (p->pending != h && p->current == &p->mini) {
          return RecvFail(s, KELERR_HANDLE_MISMATCH);
        }
      }
      s->wanted = 32;
      KEL1Ktl3ReceiveSpace(s);
    }
  }
  // 3. Pass up.
  if (s->deliverable != 0 && s->delivered != s->deliverable) {
    if (s->stalled) KEL1Ktl3ReceiveSpace(s);
    return true;
  }
  u8* end = s->ring + KEL1KTL3_RING;
  if (s->deliverable != 0) {
    const u32 n = (u32(s->deliverable) + 31) & ~31u;
    memset(s->read, 0x5A, n);
    s->read += n;
    s->delivered = 0;
    s->deliverable = 0;
  }
  while (s->read != s->assembly) {
    if (s->read >= end) {
      s->read = s->ring;
      continue;
    }
    const u16 len = KelGetU16(s->read + 6);
    if (len == 0) {
      memset(s->read, 0x5A, 32);
      s->read += 32;
    } else if (len == 0xFFFF) {
      memset(s->read, 0x5A, 32);
      s->read = s->ring;
    } else {
      s->delivered = 8;
      s->deliverable = u16(len + 8);
      break;
    }
  }
  if (s->read == s->assembly) s->deliverable = 0;
  if (s->stalled) KEL1Ktl3ReceiveSpace(s);
  return true;
}

void KEL1Ktl3ReceiveFree(KEL1Ktl3RecvState* s) {
  if (s == nullptr) return;
  if (s->current != nullptr && s->current != &s->mini)
    KEL2CKEL1getNext(&s->current, 0, 1, s->layer);
  memset(s->ring, 0x5A, KEL1KTL3_RING);
  free(s->ring);
  memset(s, 0x5A, sizeof(*s));
  free(s);
}

void KEL1Ktl3SendView(KEL1Ktl3SendState* s, KEL1Ktl3View* v) {
  v->in = s->in;
  v->inFill = &s->inFill;
  v->inCapacity = s->inLimit;
  v->out = s->out;
  v->outPos = &s->outDelivered;
  v->outLen = &s->outLength;
  v->lastError = s->error;
  v->keyHandle = s->current && s->current != &s->mini ? s->current->keyHandle : s->pending;
}

void KEL1Ktl3ReceiveView(KEL1Ktl3RecvState* s, KEL1Ktl3View* v) {
  v->in = s->assembly;
  v->inFill = &s->received;
  v->inCapacity = s->wanted;
  v->out = s->read;
  v->outPos = &s->delivered;
  v->outLen = &s->deliverable;
  v->lastError = s->error;
  v->keyHandle = s->current ? s->current->keyHandle : 0;
}
