#include "framework/kysessionsingle.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/core/kydebug.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyconnection.hpp"
#include "framework/kyevent.hpp"
#include "framework/kyhandler.hpp"
#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl3.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_packet.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"
#include "ktl/kel/kel_kex.hpp"
#include "ktl/kyu/kyu.hpp"

namespace {

std::atomic<unsigned> gSessionIds{0};
std::atomic<unsigned> gKeyWaitMs{180000};

constexpr std::uint8_t kRcPending = 0xFF;
constexpr std::uint8_t kRcNewListen = 0x53;
constexpr std::uint8_t kKindEncrypt = 0xB3;
constexpr std::uint8_t kKindCompress = 0xB2;
constexpr std::uint8_t kConfigReset = 0x1B;
// Values above this in a block's port field are port records, not stream ports.
constexpr std::uint64_t kPortRecordFloor = 0x10000;

std::uint64_t HandleOf(const DCB& d) {
  return reinterpret_cast<std::uintptr_t>(d.DCbPort);
}
void* PortOf(std::uint64_t h) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(h));
}

void Post(KyEvent* e) {
  KyApp* app = kyApp();
  if (app != nullptr)
    app->PostEvent(e);
  else
    delete e;
}

const char* ChoiceText(unsigned choice) {
  switch (choice) {
    case 0: return "compatible ";
    case 2: return "none ";
    case 3: return "data integrity ";
    case 4: return "keyboard ";
    case 5: return "data integrity and keyboard ";
    case 6: return "high ";
    case 7: return "very high ";
    case 21: return "extra high ";
    default: return nullptr;
  }
}

void TraceChoice(unsigned choice) {
  const char* t = ChoiceText(choice);
  if (t == nullptr) {
    kyDebug("error (0x%x) ", choice);
    t = "compatible ";
  }
  kyDebug("%s", t);
}

// Encryption choice of each encryption level.
constexpr std::uint16_t kChoiceOfLevel[8] = {2, 3, 4, 5, 6, 7, 21, 0};

// A submitted block carries a mark in the transport block's bytes that the
// transport leaves alone: submitted and not yet posted, or its post running.
constexpr std::uint8_t kMarkIdle = 0;
constexpr std::uint8_t kMarkSubmitted = 1;
constexpr std::uint8_t kMarkPosting = 2;

std::uint8_t* MarkOf(DCB* d) {
  return &d->DCbUnused[0];
}

// Takes the mark of a post that begins: true when the post belongs to a
// counted submit.
bool BeginPost(DCB* d) {
  return __atomic_exchange_n(MarkOf(d), kMarkPosting, __ATOMIC_ACQ_REL) == kMarkSubmitted;
}

// Ends a post's mark, unless the block was submitted again meanwhile.
void EndPost(DCB* d) {
  std::uint8_t posting = kMarkPosting;
  __atomic_compare_exchange_n(MarkOf(d), &posting, kMarkIdle, false, __ATOMIC_ACQ_REL,
                              __ATOMIC_ACQUIRE);
}

// The number of the hand-out a send block belongs to, in the transport
// block's bytes the transport leaves alone (after the mark).
std::uint32_t NumberOf(const DCB* d) {
  std::uint32_t n = 0;
  std::memcpy(&n, &d->DCbUnused[1], sizeof n);
  return n;
}
void SetNumber(DCB* d, std::uint32_t n) {
  std::memcpy(&d->DCbUnused[1], &n, sizeof n);
}

// A wait for a send buffer looks at the session's status this often.
constexpr unsigned kSendWaitSliceMs = 50;
// A stream record's length word is waited for at most this long: level 3
// keeps the order of the blocks it queues, so the record may follow its
// length word while that still waits for room below.
constexpr unsigned kLengthWordWaitMs = 1000;

// A length record in front of a stream record: its block, the length word it
// sends, and how many of the submit and the completion still use it.
struct LengthRecord {
  KySessionSingle::Block block;  // first: the completion gets its address
  std::uint16_t word;
  std::atomic<int> users;
  static void Drop(LengthRecord* r) {
    if (r->users.fetch_sub(1) == 1) delete r;
  }
};

}  // namespace

void KySessionSingle::SetKeyWaitForTesting(unsigned milliseconds) {
  gKeyWaitMs = milliseconds;
}

KySessionSingle::KySessionSingle(KyConnection* connection, KyHandlerSession* handler)
    : m_Connection(connection), m_Handler(handler) {
  m_SessionId = ++gSessionIds;
  m_Send1 = new Block;
  m_Send2 = new Block;
  m_Aux = new Block;
  m_Recv = new Block;
  m_StreamLenLock = kyuSemAlloc();
  m_Lock1 = kyuSemAlloc();
  m_Lock2 = kyuSemAlloc();
  m_LockAux = kyuSemAlloc();
  m_OpenLock = kyuSemAlloc();
  InitBlock(m_Send1, false);
  InitBlock(m_Send2, false);
  InitBlock(m_Aux, false);
  InitBlock(m_Recv, true);
  kyDebug("\r\npDcbRecv = %p, owner = %p ", static_cast<void*>(m_Recv), static_cast<void*>(this));
}

KySessionSingle::~KySessionSingle() {
  kyDebug("~KySs this=%p ", static_cast<void*>(this));
  WaitForCloseThreads();
  m_Destroyed = true;
  SessionCloseI(true, false);
  ReleaseCaller();
  FreeSendBuffers();
  FreeReceiveBuffers();
  for (KyuSemaphore* s : {m_StreamLenLock, m_Lock1, m_Lock2, m_LockAux, m_OpenLock}) kyuSemFree(s);
  delete m_Send1;
  delete m_Send2;
  delete m_Aux;
  delete m_Recv;
  kyDebug("~KySe this=%p ", static_cast<void*>(this));
}

Ky* KySessionSingle::GetHandlerObject() {
  return m_Handler;
}

void KySessionSingle::InitBlock(Block* b, bool blankLocal) {
  std::memset(static_cast<void*>(&b->dcb), 0, sizeof b->dcb);
  std::memset(b->dcb.DCbRemoteName.KtlNameBytes, ' ', 32);
  if (blankLocal) std::memset(b->dcb.DCbLocalName.KtlNameBytes, ' ', 32);
  b->dcb.DCbPostRoutine = ktlSessionPostFunction;
  b->owner = this;
}

bool KySessionSingle::DisableRetransmissions() {
  bool done = false;
  // The record handle and the stream handles of both directions: each names
  // the transport session its control blocks go out on (a stream through
  // its own port record, which leads to that session).
  for (std::uint64_t h : {m_Level2, m_ActiveSend, m_ActiveRecv}) {
    if (h < kPortRecordFloor) continue;
    DCB d{};
    d.DCbPort = PortOf(h);
    done = KtlDisableRetransmissions(&d) != 0 || done;
  }
  return done;
}

bool KySessionSingle::RetransmissionsOff() const {
  if (m_Level2 < kPortRecordFloor) return false;
  for (std::uint64_t h : {m_Level2, m_ActiveSend, m_ActiveRecv}) {
    if (h < kPortRecordFloor) continue;
    DCB d{};
    d.DCbPort = PortOf(h);
    if (KtlRetransmissionsDisabled(&d) == 0) return false;
  }
  return true;
}

bool KySessionSingle::IsFunctional() const {
  return m_Send1 && m_Send2 && m_Aux && m_Recv;
}

bool KySessionSingle::WaitForSessionOpen(unsigned milliseconds) {
  return kyuSerializeAccessTimo(m_OpenLock, milliseconds) == 0;
}

void KySessionSingle::OnListenSpecific(Block* block) {
  if (block == nullptr) return;
  DCB& d = m_Send1->dcb;
  std::memset(static_cast<void*>(&d), 0, 56);
  d.DCbCmd = DCB_CMD_SEND;
  d.DCbPort = block->dcb.DCbPort;
  d.DCbRetCode = 0;
  std::memset(static_cast<void*>(&m_Recv->dcb), 0, 56);
  // The receive goes out on the session's handle: a session without one
  // takes the listen's transport session.
  if (m_Level2 == 0) TakeHandles(block);
  Receive(0, nullptr);
}

KySessionSingle::Block* KySessionSingle::GetRecvDCB() {
  m_Recv->dcb.DCbBufLen = 0;
  m_Recv->dcb.DCbPostRoutine = ktlSessionPostFunction;
  m_Recv->owner = this;
  return m_Recv;
}

// ---------------------------------------------------------------------------
// Buffers

int KySessionSingle::AllocSendBuffers(unsigned size) {
  auto* b1 = static_cast<unsigned char*>(K3HlpMemoryAlloc(size, 3));
  auto* b2 = static_cast<unsigned char*>(K3HlpMemoryAlloc(size, 3));
  auto* ba = static_cast<unsigned char*>(K3HlpMemoryAlloc(size, 3));
  if (b1 == nullptr || b2 == nullptr || ba == nullptr) {
    for (unsigned char* p : {b1, b2, ba})
      if (p != nullptr) kyuFreeAddr(p);
    return 1;
  }
  FreeSendBuffers();
  m_Buffer1 = b1;
  m_Buffer2 = b2;
  m_AuxBuffer = ba;
  m_Alloc1 = m_Alloc2 = m_AllocAux = size;
  return 0;
}

int KySessionSingle::AllocReceiveBuffers(unsigned size) {
  auto* b = static_cast<unsigned char*>(K3HlpMemoryAlloc(size, 3));
  if (b == nullptr) return 1;
  FreeReceiveBuffers();
  m_RecvBuffer = b;
  m_AllocRecv = size;
  m_Recv->dcb.DCbBuffer = b;
  m_Recv->dcb.DCbBufLen = static_cast<std::uint16_t>(size > 0xFFFF ? 0xFFFF : size);
  return 0;
}

void KySessionSingle::FreeSendBuffers() {
  for (unsigned char** p : {&m_Buffer1, &m_Buffer2, &m_AuxBuffer}) {
    if (*p != nullptr) kyuFreeAddr(*p);
    *p = nullptr;
  }
  m_Alloc1 = m_Alloc2 = m_AllocAux = 0;
  for (Block* b : {m_Send1, m_Send2, m_Aux}) {
    b->dcb.DCbBuffer = nullptr;
    b->dcb.DCbBufLen = 0;
  }
}

void KySessionSingle::FreeReceiveBuffers() {
  if (m_RecvBuffer != nullptr) kyuFreeAddr(m_RecvBuffer);
  m_RecvBuffer = nullptr;
  m_AllocRecv = 0;
  m_Recv->dcb.DCbBuffer = nullptr;
  m_Recv->dcb.DCbBufLen = 0;
}

int KySessionSingle::SlotOf(const Block* b) const {
  if (b == nullptr) return -1;
  if (b == m_Send1) return 0;
  if (b == m_Send2) return 1;
  if (b == m_Aux) return 2;
  return -1;
}

int KySessionSingle::SlotOfBuffer(const unsigned char* buffer) const {
  if (buffer == nullptr) return 2;
  if (buffer == m_Buffer1) return 0;
  if (buffer == m_Buffer2) return 1;
  if (buffer == m_AuxBuffer) return 2;
  return -1;
}

KyuSemaphore* KySessionSingle::LockOf(int slot) const {
  return slot == 0 ? m_Lock1 : slot == 1 ? m_Lock2 : m_LockAux;
}

KySessionSingle::Block* KySessionSingle::BlockOf(int slot) const {
  return slot == 0 ? m_Send1 : slot == 1 ? m_Send2 : m_Aux;
}

unsigned char* KySessionSingle::BufferOf(int slot) const {
  return slot == 0 ? m_Buffer1 : slot == 1 ? m_Buffer2 : m_AuxBuffer;
}

KySessionSingle::NoBuffer KySessionSingle::TakeSlot(int slot, unsigned waitMs) {
  using Clock = std::chrono::steady_clock;
  const bool bounded = waitMs != kUntilFree;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(bounded ? waitMs : 0);
  // The next piece of the wait: a slice, or what is left of a bounded wait.
  auto piece = [&]() -> unsigned {
    if (!bounded) return kSendWaitSliceMs;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    return left.count() <= 0 ? 0u
                             : static_cast<unsigned>(std::min<long long>(left.count(), kSendWaitSliceMs));
  };
  // Nobody waits for a buffer of a session whose sends ended: a send that
  // the transport still holds then may never end.
  KyuSemaphore* lock = LockOf(slot);
  for (;;) {
    if (SendsEnded()) return NoBuffer::kSendsEnded;
    if (kyuSerializeAccessTimo(lock, piece()) == 0) break;
    if (bounded && Clock::now() >= end) return NoBuffer::kTimedOut;
  }
  // The transport may still hold the block when its buffer was given back
  // another way (the end of a session). A block whose post runs is free: a
  // call's post hands out the buffer for the first record.
  Block* b = BlockOf(slot);
  if (Pending(b)) kyDebug(slot == 1 ? "GB2BUSY>" : slot == 0 ? "GB1BUSY>" : "GBABUSY>");
  while (Pending(b)) {
    const bool ended = SendsEnded();
    if (ended || (bounded && Clock::now() >= end)) {
      kyuGiveUpSerialization(lock);
      return ended ? NoBuffer::kSendsEnded : NoBuffer::kTimedOut;
    }
    kyuSleep(std::min(10u, std::max(1u, piece())));
  }
  std::uint32_t number = ++m_HandOuts;
  if (number == 0) number = ++m_HandOuts;
  SetNumber(&b->dcb, number);
  m_HandOut[slot] = number;
  return NoBuffer::kNone;
}

bool KySessionSingle::GiveBack(int slot, std::uint32_t number) {
  if (slot < 0 || number == 0) return false;
  std::uint32_t expected = number;
  if (!m_HandOut[slot].compare_exchange_strong(expected, 0)) return false;
  kyDebug(slot == 0 ? "<RSB1>" : slot == 1 ? "<RSB2>" : "<RSBA>");
  kyuGiveUpSerialization(LockOf(slot));
  return true;
}

void KySessionSingle::GiveBackBlock(Block* b, const unsigned char* buffer) {
  const int slot = SlotOf(b);
  if (slot < 0) {
    // A block of the caller's own: the buffer tells which lock it holds.
    ReleaseBuffer(buffer);
    return;
  }
  GiveBack(slot, NumberOf(&b->dcb));
}

void KySessionSingle::GiveBackAll() {
  for (int slot = 0; slot < kSendSlots; ++slot) {
    m_HandOut[slot] = 0;
    kyuGiveUpSerialization(LockOf(slot));
  }
}

unsigned char* KySessionSingle::GetNextSendBuffer(unsigned char** block, unsigned size,
                                                  unsigned waitMs, NoBuffer* why) {
  NoBuffer none = NoBuffer::kNone;
  NoBuffer& result = why != nullptr ? *why : none;
  result = NoBuffer::kNone;
  int slot = 0;
  if (m_SendMode == 0) {
    if (size > m_Alloc1) {
      result = NoBuffer::kTooLarge;
      return nullptr;
    }
    slot = m_LastSendBuffer == 1 ? 1 : 0;
  }
  m_LastSendBuffer = static_cast<unsigned>(slot + 1);
  kyDebug(slot == 1 ? "<GB2..." : "<GB1...");
  result = TakeSlot(slot, waitMs);
  if (result != NoBuffer::kNone) return nullptr;
  unsigned char* buffer = BufferOf(slot);
  if (buffer == nullptr) {
    // No buffers (stream mode does not look at the size): nothing to hand out.
    GiveBack(slot, m_HandOut[slot].load());
    result = NoBuffer::kTooLarge;
    return nullptr;
  }
  kyDebug(slot == 1 ? "GB2>" : "GB1>");
  if (block != nullptr) *block = reinterpret_cast<unsigned char*>(BlockOf(slot));
  return buffer;
}

int KySessionSingle::ReleaseBuffer(const unsigned char* buffer) {
  const int slot = SlotOfBuffer(buffer);
  if (slot < 0) {
    kyDebug("<RSBERR>");
    return 1;
  }
  GiveBack(slot, m_HandOut[slot].load());
  return 0;
}

unsigned char* KySessionSingle::GetAuxBuffer() {
  if (TakeSlot(2, kUntilFree) != NoBuffer::kNone) return nullptr;
  if (m_AuxBuffer == nullptr) {
    GiveBack(2, m_HandOut[2].load());
    return nullptr;
  }
  return m_AuxBuffer + m_AuxUsed;
}

// The auxiliary buffer accepts n more bytes while they fit its allocated length.
int KySessionSingle::IncrementAuxBuffer(unsigned n) {
  if (static_cast<std::uint64_t>(m_AuxUsed) + n > m_AllocAux) return 1;
  m_AuxUsed += n;
  return 0;
}

int KySessionSingle::SendAux() {
  if (m_AuxUsed == 0) {
    // Nothing to send: the buffer taken for it is free again.
    ReleaseBuffer(m_AuxBuffer);
    return 0;
  }
  const int rc = Send(m_AuxBuffer, m_AuxUsed, reinterpret_cast<unsigned char*>(m_Aux), false);
  m_AuxUsed = 0;
  return rc;
}

unsigned KySessionSingle::AllocatedLengthOf(const unsigned char* buffer) const {
  if (buffer == m_Buffer1) return m_Alloc1;
  if (buffer == m_Buffer2) return m_Alloc2;
  if (buffer == m_AuxBuffer) return m_AllocAux;
  // A buffer of the caller's own: only the length field limits it.
  return 0xFFFF;
}

// ---------------------------------------------------------------------------
// Sending and receiving

int KySessionSingle::Send(unsigned char* buffer, unsigned length, unsigned char* blockBytes,
                          bool asRecord) {
  if (buffer != nullptr && length >= 3)
    kyDebug("\r\nSend: %2.2X %2.2X %2.2X\n", buffer[0], buffer[1], buffer[2]);
  if (blockBytes == nullptr) return IncrementAuxBuffer(length);
  Block* block = reinterpret_cast<Block*>(blockBytes);
  // Every way out without a post of this send gives its buffer back, so the
  // next GetNextSendBuffer does not wait for it.
  // The data and its zero byte must fit the buffer and the length field.
  const unsigned room = AllocatedLengthOf(buffer);
  if (buffer == nullptr || static_cast<std::uint64_t>(length) + 1 > room ||
      static_cast<std::uint64_t>(length) + 1 > 0xFFFF) {
    GiveBackBlock(block, buffer);
    return 1;
  }
  const std::uint64_t handle = m_SendMode == 0 ? m_Level2 : m_SendMode == 1 ? m_ActiveSend : 0;
  if (m_SendMode > 1 || handle == 0) {
    // No connection to send on.
    GiveBackBlock(block, buffer);
    return 1;
  }
  buffer[length] = 0;
  block->dcb.DCbBuffer = buffer;
  block->dcb.DCbBufLen = static_cast<std::uint16_t>(length + 1);
  block->dcb.DCbPort = PortOf(handle);
  block->owner = this;
  block->dcb.DCbPostRoutine = ktlSessionPostFunction;
  block->dcb.DCbCmd = (m_SendMode == 0 || asRecord) ? DCB_CMD_SEND : DCB_CMD_STREAM_SEND;
  const int status = m_Status.load();
  if (status < kCalling || status > kSendFailed) {
    GiveBackBlock(block, buffer);
    return 0;
  }
  return Submit(block, m_SendMode == 0 ? 0 : 1);
}

int KySessionSingle::AppendNullAndSend(unsigned char* buffer, unsigned length,
                                       unsigned char* block) {
  if (block == nullptr) return Send(buffer, length, nullptr, true);
  // Two zero bytes follow the data: both must fit.
  if (buffer == nullptr || static_cast<std::uint64_t>(length) + 2 > AllocatedLengthOf(buffer)) {
    GiveBackBlock(reinterpret_cast<Block*>(block), buffer);
    return 1;
  }
  buffer[length] = 0;
  return Send(buffer, length + 1, block, true);
}

int KySessionSingle::Submit(Block* block, Mode mode) {
  if (mode == 0) return SubmitSend(block, false) ? 0 : 1;
  if (mode != 1) {
    GiveBackBlock(block, static_cast<const unsigned char*>(block->dcb.DCbBuffer));
    return 1;
  }
  const std::uint8_t cmd = block->dcb.DCbCmd;
  if (m_RecordLengthSize == 2 && (cmd == DCB_CMD_STREAM_SEND || cmd == DCB_CMD_SEND)) {
    // The length record goes first; its completion releases the lock, so a
    // data block never overtakes the length record of the next one.
    // The stream may complete the length record inside the submit and still
    // read its block afterwards, so the block goes away only when both the
    // completion and the submit are done with it.
    auto* len = new LengthRecord{*block, block->dcb.DCbBufLen, {2}};
    len->block.dcb.DCbCmd = DCB_CMD_STREAM_SEND;
    len->block.dcb.DCbBuffer = &len->word;
    len->block.dcb.DCbBufLen = 2;
    len->block.dcb.DCbPostRoutine = ktlSessionStreamLenPostFunction;
    bool concluded = false;
    const std::uint8_t rc = SubmitCounted(&len->block, true, &concluded);
    // Refused at the transport's entry: no completion comes, and the record
    // cannot go out without its length.
    const bool refused = concluded && rc == KTLRC_INVALID_COMMAND;
    if (refused) LengthRecord::Drop(len);
    LengthRecord::Drop(len);
    if (refused) {
      GiveBackBlock(block, static_cast<const unsigned char*>(block->dcb.DCbBuffer));
      return 1;
    }
    // The length word waits for room below only so long (the transport's
    // queue keeps the record behind it anyway).
    kyuSerializeAccessTimo(m_StreamLenLock, kLengthWordWaitMs);
  }
  return SubmitSend(block, true) ? 0 : 1;
}

bool KySessionSingle::SubmitSend(Block* b, bool level3) {
  bool concluded = false;
  const std::uint8_t rc = SubmitCounted(b, level3, &concluded);
  if (!concluded) return true;
  // No post of the send has begun: refused at once (none comes) or, rarely,
  // completed by a transport thread whose post is about to begin; its
  // hand-out is given back once either way.
  GiveBackBlock(b, static_cast<const unsigned char*>(b->dcb.DCbBuffer));
  return rc == 0;
}

std::uint8_t KySessionSingle::SubmitCounted(Block* b, bool level3, bool* concluded) {
  StampHandle(&b->dcb);
  ++m_Posting;
  __atomic_store_n(MarkOf(&b->dcb), kMarkSubmitted, __ATOMIC_RELEASE);
  const std::uint8_t rc = level3 ? Ktl3Submit(&b->dcb) : Ktl2Submit(&b->dcb);
  // Done within the submit: either it was posted there (its post took the
  // mark) or no post comes (refused at once, or finished without one, as a
  // cancel).
  std::uint8_t submitted = kMarkSubmitted;
  const bool done =
      rc != kRcPending &&
      __atomic_compare_exchange_n(MarkOf(&b->dcb), &submitted, kMarkIdle, false, __ATOMIC_ACQ_REL,
                                  __ATOMIC_ACQUIRE);
  if (done) --m_Posting;
  if (concluded != nullptr) *concluded = done;
  return rc;
}

int KySessionSingle::Receive(std::uint32_t length, unsigned char* buffer) {
  Block* r = m_Recv;
  r->dcb.DCbPostRoutine = ktlSessionPostFunction;
  r->owner = this;
  r->dcb.DCbCmd = DCB_CMD_RECEIVE;
  if (m_RecvMode == 0) {
    r->dcb.DCbBuffer = m_RecvBuffer;
    r->dcb.DCbBufLen = static_cast<std::uint16_t>(m_AllocRecv > 0xFFFF ? 0xFFFF : m_AllocRecv);
    r->dcb.DCbPort = PortOf(m_Level2);
    return SubmitCounted(r, false);
  }
  if (m_RecvMode == 1) {
    if (buffer == nullptr) {
      if (length > m_AllocRecv) return 1;
      buffer = m_RecvBuffer;
    }
    r->dcb.DCbBuffer = buffer;
    r->dcb.DCbBufLen = static_cast<std::uint16_t>(length);
    r->dcb.DCbPort = PortOf(m_ActiveRecv);
    SubmitCounted(r, true);
    return 0;
  }
  kyDebug(" RUM ");
  return 1;
}

// ---------------------------------------------------------------------------
// Opening

int KySessionSingle::Open(const KyStation* station) {
  if (station == nullptr) return 1;
  SetLocalKtlNet(static_cast<int>(station->GetNet()));
  DCB& d = m_Send1->dcb;
  void* buffer = d.DCbBuffer;
  const std::uint16_t len = d.DCbBufLen;
  std::memset(static_cast<void*>(&d), 0, sizeof d);
  d.DCbBuffer = buffer;
  d.DCbBufLen = len;
  const char* mine = kyApp() != nullptr ? kyApp()->GetKtl().GetMyName() : "";
  std::strncpy(reinterpret_cast<char*>(d.DCbLocalName.KtlNameBytes), mine, 32);
  KtlConvertToKTLName(d.DCbLocalName.KtlNameBytes);
  d.DCbPostRoutine = ktlSessionPostFunction;
  d.DCbBufLen = 0;
  DcbSetU8(&d, DCB_POS_CALL_DIRECT, 1);
  DcbSetU8(&d, DCB_POS_CALL_DIRECTADDR, static_cast<std::uint8_t>(station->GetNet()));
  std::memcpy(reinterpret_cast<std::uint8_t*>(&d) + 43, station->GetStation(), 6);
  m_Send1->owner = this;
  d.DCbCmd = DCB_CMD_CALL;
  m_Status = kCalling;
  const std::uint8_t rc = SubmitCounted(m_Send1, false);
  return rc == 0 || rc == kRcPending ? 0 : rc;
}

int KySessionSingle::Open(const char* name, KyStation::Nametype type, int net) {
  SetLocalKtlNet(net);
  DCB& d = m_Send1->dcb;
  void* buffer = d.DCbBuffer;
  std::memset(static_cast<void*>(&d), 0, sizeof d);
  d.DCbBuffer = buffer;
  const char* mine = kyApp() != nullptr ? kyApp()->GetKtl().GetMyName() : "";
  std::strncpy(reinterpret_cast<char*>(d.DCbLocalName.KtlNameBytes), mine, 32);
  std::uint8_t* remote = d.DCbRemoteName.KtlNameBytes;
  const char* text = name != nullptr ? name : "";
  if (type != 0) {
    remote[0] = static_cast<std::uint8_t>(type);
    std::memcpy(remote + 1, text, strnlen(text, 31));
  } else {
    std::memcpy(remote, text, strnlen(text, 32));
  }
  KtlConvertToKTLName(d.DCbLocalName.KtlNameBytes);
  KtlConvertToKTLName(remote);
  d.DCbPostRoutine = ktlSessionPostFunction;
  d.DCbBufLen = static_cast<std::uint16_t>(net);
  m_Send1->owner = this;
  d.DCbCmd = DCB_CMD_CALL;
  m_Status = kCalling;
  const std::uint8_t rc = SubmitCounted(m_Send1, false);
  return rc == 0 || rc == kRcPending ? 0 : rc;
}

int KySessionSingle::Listen(const char* name) {
  if (m_Handler == nullptr) return -1;
  DCB& d = m_Recv->dcb;
  m_Server = true;
  d.DCbPostRoutine = ktlSessionPostFunction;
  d.DCbBufLen = 0;
  m_Recv->owner = this;
  std::uint8_t* local = d.DCbLocalName.KtlNameBytes;
  const std::size_t n = name != nullptr ? std::strlen(name) : 0;
  if (n > 0 && n <= 31) {
    std::memset(local, ' ', 32);
    local[0] = 0x10;
    std::memcpy(local + 1, name, n);
    d.DCbCmd = DCB_CMD_LISTEN_SPECIFIC;
  } else {
    if (m_EncryptRecv != 0) {
      kyDebug("\r\nEncryption only implemented for call/listen specific");
      return 254;
    }
    std::memset(local, 0, 32);
    const char* mine = kyApp() != nullptr ? kyApp()->GetKtl().GetMyName() : "";
    std::strncpy(reinterpret_cast<char*>(local), mine, 32);
    d.DCbCmd = DCB_CMD_LISTEN;
  }
  KtlConvertToKTLName(local);
  const std::uint8_t rc = SubmitCounted(m_Recv, false);
  return rc == 0 || rc == kRcPending ? 0 : 1;
}

// ---------------------------------------------------------------------------
// Status and closing

int KySessionSingle::CheckSetStatus(int low, int high, int status) {
  std::lock_guard<std::mutex> g(m_StatusLock);
  const int old = m_Status.load();
  if (low <= old && old <= high) m_Status = status;
  return old;
}

int KySessionSingle::SetIfStatusLess(int limit, int status) {
  std::lock_guard<std::mutex> g(m_StatusLock);
  const int old = m_Status.load();
  if (old >= 0 && old < limit) m_Status = status;
  return old;
}

int KySessionSingle::Close(bool sendHangup) {
  const int old = CheckSetStatus(-0x7FFFFFFF, 1026, kCloseRequested);
  kyDebug("\r\nKySession::Close() status 0x%x owner = %p, ", old, static_cast<void*>(this));
  if (old == kClosed) return 0;
  if (old <= 1026) return CloseI(sendHangup, false);
  return 2;
}

void kySessionCloseThread(void* session) {
  if (session == nullptr) {
    kyDebug("sct-NULL-owner");
    return;
  }
  auto* s = static_cast<KySessionSingle*>(session);
  s->CloseI(true, false);
  // The last use of the session: its deletion may go on from here.
  --s->m_CloseThreads;
}

void KySessionSingle::WaitForCloseThreads() {
  while (m_CloseThreads.load() > 0) kyuSleep(10);
}

int KySessionSingle::CloseThread(bool sendHangup) {
  (void)sendHangup;
  const int old = CheckSetStatus(-0x7FFFFFFF, 1026, kCloseRequested);
  kyDebug("\r\nKySession::CloseThread() status 0x%x ", old);
  if (old == kClosed) return 0;
  if (old < kCloseRequested) {
    kyDebug(" CLOSTHRDS-SES ");
    // The thread holds the session until it is done: the session's deletion
    // waits for it.
    ++m_CloseThreads;
    if (K3HlpBeginThread(kySessionCloseThread, 0, this) != 0xFFFFFFFFu) return 0;
    --m_CloseThreads;
    return 1;
  }
  kyDebug(" ALRYCLOS ");
  return 2;
}

int KySessionSingle::CloseI(bool postEvent, bool execOnClosing) {
  const int status = m_Status.load();
  kyDebug("KySSCloseI_s status = 0x%x ", status);
  if ((status != 0 && status < kSingleClosing) || (status == kSingleClosing && execOnClosing)) {
    m_Status = kSingleClosing;
    return SessionCloseI(postEvent, true);
  }
  kyDebug(" SS-IGNCLS 0x%x ", status);
  return 1;
}

void KySessionSingle::WaitFor(Block* b) {
  auto busy = [b] {
    return Pending(b) || __atomic_load_n(MarkOf(&b->dcb), __ATOMIC_ACQUIRE) != kMarkIdle;
  };
  for (int i = 0; i < 199 && busy(); ++i) kyuSleep(50);
  if (Pending(b)) kyDebug(" KySWFTimo 0x%x ", static_cast<unsigned>(b->dcb.DCbCmd));
}

void KySessionSingle::Hangup(std::uint64_t handle, bool level3) {
  Block b;
  InitBlock(&b, false);
  b.dcb.DCbCmd = DCB_CMD_HANGUP;
  b.dcb.DCbPort = PortOf(handle);
  if (!m_SendHangup) b.dcb.DCbBufLen = 1;
  if (level3) {
    if (m_SendMode == 1 || m_SendHangup) SubmitCounted(&b, true);
  } else if (m_SendHangup) {
    SubmitCounted(&b, false);
  }
  WaitFor(&b);
}

void KySessionSingle::Cancel(Block* which) {
  Block b;
  InitBlock(&b, false);
  b.dcb.DCbCmd = DCB_CMD_CANCEL;
  b.dcb.DCbBuffer = &which->dcb;
  if (SubmitCounted(&b, false) == 38) kyDebug("No listen to cancel! ");
  WaitFor(&b);
}

int KySessionSingle::SessionCloseI(bool postEvent, bool execOnClosing) {
  kyDebug("KySs::CloseI, owner = %p m_dcbRecv = %p, ", static_cast<void*>(this),
          static_cast<void*>(m_Recv));
  const int status = m_Status.load();
  // A session that only listens is still at kCreated while level 2 holds its
  // listen: it is closed too, so that the listen is cancelled (and a post of
  // it awaited) before the blocks can go.
  const bool listening = status == kCreated && m_Server;
  if (!(listening || (status != 0 && status < kClosing) ||
        (status == kClosing && execOnClosing))) {
    kyDebug(" S-IGNCLS 0x%x ", status);
    return 1;
  }
  m_Status = kClosing;
  // The close answers what the caller sent the session: it owes the caller
  // nothing more, though the caller's connection may stay a while.
  CallerOwedNothing();
  if (m_ActiveSend != 0) {
    kyDebug("\r\n Closing m_sessionHandleActiveSend 0x%llx ",
            static_cast<unsigned long long>(m_ActiveSend));
    Hangup(m_ActiveSend, true);
    if (m_ActiveRecv != 0 && m_ActiveRecv != m_ActiveSend) Hangup(m_ActiveRecv, true);
  } else {
    Hangup(m_Level2, false);
  }
  if (m_ActiveSend == 0) Cancel(m_Recv);
  if (Pending(m_Send1)) {
    kyDebug("Send DCB specifically cancelled");
    Cancel(m_Send1);
  }
  for (int i = 0; i < 50 && (Pending(m_Send1) || Pending(m_Send2) || Pending(m_Aux) ||
                             Pending(m_Recv));
       ++i) {
    kyDebug("\r\nWARNING: Still pending DCB's");
    kyuSleep(100);
  }
  // A completion that is still running, or whose block the transport has
  // marked done but not yet posted, finishes before the session counts as
  // closed (and may be deleted). Blocks the transport still holds after the
  // wait above are not waited for again.
  const bool held = Pending(m_Send1) || Pending(m_Send2) || Pending(m_Aux) || Pending(m_Recv);
  // A block of this session whose post is under way (marked done, or its
  // post running) is awaited also while another block is still held.
  auto underWay = [](Block* b) {
    if (b == nullptr) return false;
    const std::uint8_t mark = __atomic_load_n(MarkOf(&b->dcb), __ATOMIC_ACQUIRE);
    return mark == kMarkPosting || (mark == kMarkSubmitted && !Pending(b));
  };
  for (int i = 0; i < 500 && (m_InCallback.load() > 0 || (!held && m_Posting.load() > 0) ||
                              underWay(m_Send1) || underWay(m_Send2) || underWay(m_Aux) ||
                              underWay(m_Recv));
       ++i)
    kyuSleep(10);
  // Every send buffer is free again, also one whose send the transport still
  // holds (its late post gives back nothing): the session's sends have ended,
  // so no sender takes one any more.
  GiveBackAll();
  // Its streams and blocks are given back: the session no longer counts
  // against its caller.
  ReleaseCaller();
  KyEvent* closed = nullptr;
  if (postEvent) closed = new KyEvent(kyApp(), m_Destroyed ? 10801 : 10802, 0, 0, 0u, this);
  // Once closed, the session may be deleted by its owner at any moment:
  // nothing of it is touched after this store.
  m_Status = kClosed;
  if (closed != nullptr) Post(closed);
  return 0;
}

// ---------------------------------------------------------------------------
// Completions

void KySessionSingle::ktlSessionPostFunction(DCB* dcb) {
  auto* b = reinterpret_cast<Block*>(dcb);
  kyDebug("<Session Post %x> pDcb = %p, owner = %p ", dcb->DCbCmd, static_cast<void*>(dcb),
          static_cast<void*>(b->owner));
  if (b->owner == nullptr) {
    kyDebug("spf-NULL-owner");
    return;
  }
  KySessionSingle* owner = b->owner;
  const bool counted = BeginPost(dcb);
  ++owner->m_InCallback;
  owner->InternalPost(b);
  --owner->m_InCallback;
  // The last touches of the block and of the session: once they are done,
  // a close may return and the session be deleted.
  EndPost(dcb);
  if (counted) --owner->m_Posting;
}

bool KySessionSingle::Live() const {
  return m_Handler != nullptr && Ky::IsLive(m_Handler);
}

void KySessionSingle::ktlSessionStreamLenPostFunction(DCB* dcb) {
  auto* b = reinterpret_cast<Block*>(dcb);
  if (b->owner == nullptr) {
    kyDebug("sslpf-NULL-owner");
    return;
  }
  KySessionSingle* owner = b->owner;
  const bool counted = BeginPost(dcb);
  kyuGiveUpSerialization(owner->m_StreamLenLock);
  LengthRecord::Drop(reinterpret_cast<LengthRecord*>(b));
  if (counted) --owner->m_Posting;
}

void KySessionSingle::ktlReplaceListenFunction(DCB* dcb) {
  if (dcb->DCbPostRoutine != ktlSessionPostFunction) return;  // not a session's block
  auto* b = reinterpret_cast<Block*>(dcb);
  KySessionSingle* owner = b->owner;
  // The listen is still pending, so its session is there; the new
  // listening session is made on the application's thread.
  if (owner == nullptr || owner->m_ListenReplaced.exchange(true) || kyApp() == nullptr) return;
  kyApp()->PostEvent(new KyEvent(kyApp(), KyApp::kEvReplaceListen, 0, 0, 0u, nullptr));
}

void KySessionSingle::CopyPeer(Block* b) {
  const std::uint64_t h = HandleOf(b->dcb);
  if (h < kPortRecordFloor) return;
  const KtlAddr& a = static_cast<const KyCb*>(b->dcb.DCbPort)->KyPeer;
  std::memcpy(m_Peer, a.KtlStation, 6);
  m_Peer[6] = a.KtlNet;
  m_Peer[7] = a.KtlPort;
}

void KySessionSingle::TakeHandles(Block* b) {
  m_Level2 = m_ActiveSend = m_ActiveRecv = HandleOf(b->dcb);
  RememberHandle(0, m_Level2, DCB_HANDLE_PORT_GENERATION);
  for (int slot = 1; slot < 5; ++slot) m_HandleIds[slot].handle = 0;
}

void KySessionSingle::RememberHandle(int slot, std::uint64_t handle, std::uint8_t kind) {
  HandleId& h = m_HandleIds[slot];
  if (handle < kPortRecordFloor) {
    h.handle = 0;
    return;
  }
  // Read while the handle is surely this session's: in the post that gave it.
  std::uint32_t id = 0;
  if (kind == DCB_HANDLE_PORT_GENERATION) {
    id = static_cast<const KyCb*>(PortOf(handle))->KyGeneration;
  } else {
    std::uint16_t port = 0;
    std::memcpy(&port, PortOf(handle), sizeof port);
    id = port;
  }
  h.kind = kind;
  h.id = id;
  h.handle = handle;
}

void KySessionSingle::StampHandle(DCB* dcb) const {
  const std::uint64_t handle = HandleOf(*dcb);
  DcbSetU8(dcb, DCB_POS_HANDLE_KIND, DCB_HANDLE_NONE);
  if (handle < kPortRecordFloor) return;
  for (const HandleId& h : m_HandleIds) {
    if (h.handle.load() != handle) continue;
    DcbSetU32(dcb, DCB_POS_HANDLE_ID, h.id.load());
    DcbSetU8(dcb, DCB_POS_HANDLE_KIND, h.kind);
    return;
  }
}

void KySessionSingle::TakeCaller(Block* b) {
  if (HandleOf(b->dcb) < kPortRecordFloor) return;
  const std::uint64_t caller = static_cast<const KyCb*>(b->dcb.DCbPort)->KyCaller;
  if (caller != 0 && KtlCallers().Hold(caller)) m_Caller = caller;
}

void KySessionSingle::ReleaseCaller() {
  const std::uint64_t caller = m_Caller.exchange(0);
  if (caller == 0) return;
  if (m_CallerProtected.exchange(false)) KtlCallers().Unprotect(caller);
  KtlCallers().Release(caller);
}

void KySessionSingle::ProtectCaller(bool on) {
  const std::uint64_t caller = m_Caller.load();
  if (caller == 0) return;
  // A protection the account refuses (too many logins being decided) leaves
  // the caller as it was: nothing to undo.
  if (on && !m_CallerProtected.exchange(true) && !KtlCallers().Protect(caller))
    m_CallerProtected = false;
  if (!on && m_CallerProtected.exchange(false)) KtlCallers().Unprotect(caller);
}

void KySessionSingle::CallerDispatched() {
  const std::uint64_t caller = m_Caller.load();
  if (caller != 0) KtlCallers().Advance(caller, CallerAccount::Progress::kDispatched);
}

void KySessionSingle::CallerComputesKeyNext() {
  const std::uint64_t caller = m_Caller.load();
  if (caller != 0) KtlCallers().KeyStep(caller);
}

void KySessionSingle::CallerWaitsForLogin() {
  const std::uint64_t caller = m_Caller.load();
  if (caller != 0) KtlCallers().Advance(caller, CallerAccount::Progress::kWaitsForLogin);
}

void KySessionSingle::CallerOwedNothing() {
  const std::uint64_t caller = m_Caller.load();
  if (caller != 0) KtlCallers().Owes(caller, false);
}

void KySessionSingle::CallerRecordDropped() {
  CallerOwedNothing();
}

void KySessionSingle::CallerRefusalHeld() {
  CallerOwedNothing();
}

void KySessionSingle::CallerLoginTimedOut() {
  KtlCallerTimedOut(m_Caller.load(), "login");
}

void KySessionSingle::CallerLoggedIn() {
  const std::uint64_t caller = m_Caller.load();
  KtlCallerLoggedIn(caller);
}

void KySessionSingle::InternalPost(Block* b) {
  const std::uint8_t rc = b->dcb.DCbRetCode;
  if (rc != 0 && rc != kRcNewListen) {
    kyDebug("KyS Disconnect received ");
    m_HangupReceived = true;
  }
  switch (b->dcb.DCbCmd) {
    case DCB_CMD_LISTEN_SPECIFIC:
      kyDebug("<CLS>");
      InternalListenSpecificPost(b);
      break;
    case DCB_CMD_CALL:
      kyDebug("<CCA>");
      kyuGiveUpSerialization(m_Lock1);
      CopyPeer(b);
      InternalCallPost(b);
      break;
    case DCB_CMD_LISTEN:
      kyDebug("<CLI>");
      CopyPeer(b);
      InternalListenPost(b);
      break;
    case DCB_CMD_HANGUP:
      kyDebug("<CDI>");
      m_SendHangup = false;
      InternalHangupPost(b);
      break;
    case DCB_CMD_SEND:
      InternalSendPost(b);
      break;
    case DCB_CMD_RECEIVE:
      kyDebug("<CRE>");
      InternalReceivePost(b);
      break;
    case DCB_CMD_STREAM_ALLOC:
      kyDebug("<CSALLOC>");
      InternalStreamAllocPost(b);
      break;
    case DCB_CMD_STREAM_SEND:
      GiveBackBlock(b, static_cast<const unsigned char*>(b->dcb.DCbBuffer));
      InternalStreamSendPost(b);
      break;
    default:
      kyDebug("<CSUSR>");
      InternalUserPost(b);
      break;
  }
}

void KySessionSingle::InternalCallPost(Block* b) {
  if (b->dcb.DCbRetCode == 0) {
    TakeHandles(b);
    if (AllocStreamsInMainThread()) return;
    m_Status = kOpen;
    if (Live()) m_Handler->OnOpenOk(this);
  } else if (Live()) {
    m_Handler->OnOpenError(this, b->dcb.DCbRetCode);
  }
  kyuGiveUpSerialization(m_OpenLock);
}

void KySessionSingle::InternalListenPost(Block* b) {
  const std::uint8_t rc = b->dcb.DCbRetCode;
  // A listen whose set-up failed with no other listen waiting has the
  // application make one, unless one was made for it already.
  if (rc == kRcNewListen && !m_ListenReplaced.load()) {
    if (kyApp() != nullptr) kyApp()->NewListen();
    kyuGiveUpSerialization(m_OpenLock);
    return;
  }
  if (rc != 0) {
    if (Live()) m_Handler->OnOpenError(this, rc);
    kyuGiveUpSerialization(m_OpenLock);
    return;
  }
  TakeHandles(b);
  TakeCaller(b);
  if (!StreamSetupForListener(false)) {
    if (Live()) m_Handler->OnOpenError(this, 251);
    kyuGiveUpSerialization(m_OpenLock);
    return;
  }
  m_SendSwitch = m_RecvSwitch = false;
  AddCallName(b->dcb.DCbRemoteName.KtlNameBytes);
  m_Status = kOpen;
  if (kyApp() != nullptr) {
    KyConnection* c = kyApp()->ConnectionFromPDCB(&b->dcb);
    if (c != nullptr && c->IsPortal()) m_Portal = true;
  }
  if (Live()) m_Handler->OnOpenOk(this);
  kyuGiveUpSerialization(m_OpenLock);
}

void KySessionSingle::InternalListenSpecificPost(Block* b) {
  const std::uint8_t rc = b->dcb.DCbRetCode;
  if (rc != 0) {
    if (Live()) m_Handler->OnOpenError(this, rc);
  } else {
    TakeHandles(b);
    TakeCaller(b);
    if (!StreamSetupForListener(true)) {
      if (Live()) m_Handler->OnOpenError(this, 251);
    } else {
      m_SendSwitch = m_RecvSwitch = false;
      AddCallName(b->dcb.DCbRemoteName.KtlNameBytes);
      m_Status = kOpen;
      if (Live()) m_Handler->OnOpenOk(this);
    }
  }
  kyuGiveUpSerialization(m_OpenLock);
}

void KySessionSingle::InternalSendPost(Block* b) {
  const std::uint8_t rc = b->dcb.DCbRetCode;
  // Each send gives back its own buffer (the others' sends end by their own
  // posts, or by the end of the session).
  if (rc == 3 || rc == 5 || rc == 8 || rc == 10) {
    GiveBackBlock(b, static_cast<const unsigned char*>(b->dcb.DCbBuffer));
    if (SetIfStatusLess(1025, kSendFailed) < 1025)
      Post(new KyEvent(this, 12021, 0, 0, 0u, nullptr));
    return;
  }
  if (rc != 0) {
    GiveBackBlock(b, static_cast<const unsigned char*>(b->dcb.DCbBuffer));
    if (m_Status.load() <= 1024 && Live()) m_Handler->OnSendError(this, rc);
    return;
  }
  AfterSend();
  if ((b == m_Send1 || b == m_Send2) && m_AuxUsed != 0) {
    Send(m_AuxBuffer, m_AuxUsed, reinterpret_cast<unsigned char*>(m_Aux), false);
    m_AuxUsed = 0;
  }
  if (m_Server && m_SendSwitch) {
    if (!Pending(m_Send1) && !Pending(m_Send2) && !Pending(m_Aux)) {
      const bool ok = FinishServerSwitch();
      GiveBackAll();
      if (!ok) {
        // Without its encryption stream the session must not go on.
        if (Live()) m_Handler->OnOpenError(this, 251);
        CloseThread(true);
        return;
      }
      Receive(0, nullptr);
    }
    if (Live()) m_Handler->OnSendOk(this);
    return;
  }
  GiveBackBlock(b, static_cast<const unsigned char*>(b->dcb.DCbBuffer));
  if (Live()) m_Handler->OnSendOk(this);
}

void KySessionSingle::InternalReceivePost(Block* b) {
  if (!Live()) return;
  if (b->dcb.DCbRetCode != 0) {
    m_Handler->OnReceiveError(this, b->dcb.DCbRetCode);
    return;
  }
  m_BytesReceived = b->dcb.DCbBufLen;
  m_Handler->OnReceiveOk(this);
}

void KySessionSingle::InternalHangupPost(Block* b) {
  if (!Live()) return;
  if (b->dcb.DCbRetCode != 0) {
    m_Handler->OnCloseError(this, b->dcb.DCbRetCode);
    return;
  }
  m_BytesReceived = b->dcb.DCbBufLen;
  m_Handler->OnCloseOk(this);
}

void KySessionSingle::InternalStreamSendPost(Block* b) {
  std::uint8_t rc = b->dcb.DCbRetCode;
  if (rc == kRcPending) {
    kyDebug(" FF->00 dcb 0x%x ", static_cast<unsigned>(b->dcb.DCbCmd));
    rc = 0;
  }
  if (!Live()) return;
  if (rc == 0)
    m_Handler->OnSendOk(this);
  else
    m_Handler->OnSendError(this, rc);
}

void KySessionSingle::InternalStreamAllocPost(Block* b) {
  if (!Live()) return;
  if (b->dcb.DCbRetCode == 0)
    m_Handler->OnStreamAllocOk(this);
  else
    m_Handler->OnStreamAllocError(this, b->dcb.DCbRetCode);
}

// ---------------------------------------------------------------------------
// Point-to-point

void KySessionSingle::AddCallName(const unsigned char* name) {
  if (name == nullptr) return;
  if (name[0] == 19) {
    std::memcpy(m_CallName, name, 32);
    KtlDecrBuff(reinterpret_cast<u8*>(m_CallName), 32);
    m_CallName[31] = 0;
    return;
  }
  if (name[0] == 2) {
    std::snprintf(m_CallName, sizeof m_CallName, "%u.%u.%u.%u", name[4], name[3], name[2],
                  name[1]);
    return;
  }
  std::memset(m_CallName, 0, sizeof m_CallName);
  if (name[0] > 31) {
    std::memcpy(m_CallName, name, 32);
  } else {
    std::memcpy(m_CallName, name + 1, 31);
    m_CallName[31] = 0;
  }
  for (int i = 31; i >= 0 && (m_CallName[i] == ' ' || m_CallName[i] == 0); --i) m_CallName[i] = 0;
}

// ---------------------------------------------------------------------------
// Streams

void KySessionSingle::SetModeSend(Mode mode) {
  if (mode == 1 && m_SendMode == 0) m_SendSwitch = true;
  m_SendMode = mode;
}

void KySessionSingle::SetModeRecv(Mode mode) {
  if (mode == 1 && m_RecvMode == 0) m_RecvSwitch = true;
  m_RecvMode = mode;
}

void KySessionSingle::SetEncryption(StreamEncryption level) {
  if (level > 7) return;
  m_Encryption = kChoiceOfLevel[level];
}

KySessionSingle::StreamEncryption KySessionSingle::GetEncryption() const {
  switch (m_Encryption) {
    case 0: return 7;
    case 3: return 1;
    case 4: return 2;
    case 5: return 3;
    case 6: return 4;
    case 7: return 5;
    case 21: return 6;
    default: return 0;
  }
}

// A client's stream waits for its key handle, at most as long as the key
// client itself waits for a key.
bool KySessionSingle::WaitForKeyHandle(const char* trace) {
  if (m_Server) return true;
  for (unsigned waited = 0; m_KeyHandle.load() == 0; waited += 100) {
    if (waited >= gKeyWaitMs.load()) return false;
    kyDebug("%s", trace);
    kyuSleep(100);
  }
  return true;
}

bool KySessionSingle::AllocStream(std::uint8_t kind, bool send, std::uint64_t* slot,
                                  std::uint64_t* active) {
  Block b;
  std::memset(static_cast<void*>(&b.dcb), 0, sizeof b.dcb);
  b.owner = this;
  std::uint8_t* p = reinterpret_cast<std::uint8_t*>(&b.dcb);
  p[8] = kind;
  p[10] = send ? 1 : 0;
  if (kind == kKindEncrypt) {
    p[9] = m_Server ? 0 : static_cast<std::uint8_t>(m_Encryption);
    if (!send && !m_Server) DcbSetU32(&b.dcb, 16, m_StreamRecvSize);
    DcbSetU32(&b.dcb, 20, m_Server ? 0 : m_KeyHandle.load());
  } else {
    p[9] = GetCmp(m_Compression);
    if (!send) DcbSetU32(&b.dcb, 16, m_StreamRecvSize);
  }
  b.dcb.DCbCmd = DCB_CMD_STREAM_ALLOC;
  b.dcb.DCbPort = PortOf(*active);
  StampHandle(&b.dcb);
  Ktl3Submit(&b.dcb);
  if (b.dcb.DCbRetCode == K3RC_NO_ENTRY) {
    // Every stream handle is taken: the session goes without this stream
    // (or ends, for an encryption stream), which its peer should know of.
    KtlAddr peer{};
    peer.KtlNet = m_Peer[6];
    peer.KtlPort = m_Peer[7];
    std::memcpy(peer.KtlStation, m_Peer, 6);
    char address[64] = {};
    KtlGetAddrString(&peer, address);
    QLOG_WARNING(base_logger()) << "Session with " << (address[0] != 0 ? address : "unknown")
                                << ": no stream handle free for its "
                                << (kind == kKindEncrypt ? "encryption" : "compression") << " "
                                << (send ? "send" : "receive") << " stream (" << MaxStreamHandles()
                                << " in the table)";
  }
  if (b.dcb.DCbRetCode != 0) return false;
  *slot = *active = HandleOf(b.dcb);
  const int index = slot == &m_EncryptSend    ? 1
                    : slot == &m_CompressSend ? 2
                    : slot == &m_EncryptRecv  ? 3
                                              : 4;
  RememberHandle(index, *slot, DCB_HANDLE_STREAM_PORT);
  return true;
}

bool KySessionSingle::AllocStreamEncryptSend() {
  if (m_SendMode != 1 || m_EncryptSend != 0) return true;
  if (!WaitForKeyHandle("-swfeh-") || !AllocStream(kKindEncrypt, true, &m_EncryptSend, &m_ActiveSend)) {
    kyDebug("\r\nERROR: AllocStreamEncryptSend");
    return false;
  }
  return true;
}

bool KySessionSingle::AllocStreamCompressSend() {
  if (m_Level2 == 0 || m_SendMode != 1 || m_CompressSend != 0) return true;
  if (!AllocStream(kKindCompress, true, &m_CompressSend, &m_ActiveSend)) {
    kyDebug("\r\nERROR: AllocStreamCompressSend failed");
    return false;
  }
  return true;
}

bool KySessionSingle::AllocStreamEncryptReceive() {
  if (m_RecvMode != 1 || m_EncryptRecv != 0) return true;
  if (!WaitForKeyHandle("-rwfeh-") ||
      !AllocStream(kKindEncrypt, false, &m_EncryptRecv, &m_ActiveRecv)) {
    kyDebug("\r\nERROR: AllocStreamEncryptReceive");
    return false;
  }
  return true;
}

bool KySessionSingle::AllocStreamCompressReceive() {
  if (m_Level2 == 0 || m_RecvMode != 1 || m_CompressRecv != 0) return true;
  if (!AllocStream(kKindCompress, false, &m_CompressRecv, &m_ActiveRecv)) {
    kyDebug("\r\nERROR: AllocStreamCompressReceive failed");
    return false;
  }
  return true;
}

bool KySessionSingle::StreamSetupForListener(bool specific) {
  // Every refusal ends a specific listen's open; after a general listen a
  // refused compression stream leaves the session uncompressed, but a refused
  // encryption stream ends the open too, so it never runs unencrypted.
  const bool es = AllocStreamEncryptSend();
  if (!es) return false;
  const bool cs = AllocStreamCompressSend();
  if (!cs && specific) return false;
  const bool er = AllocStreamEncryptReceive();
  if (!er) return false;
  const bool cr = AllocStreamCompressReceive();
  return cr || !specific;
}

void KySessionSingle::FinalizeCallPost(bool notify) {
  // A refused compression stream leaves the session uncompressed; a
  // refused encryption stream (or no key in time) ends the open.
  bool ok = AllocStreamEncryptSend();
  if (ok && m_Level2 != 0) AllocStreamCompressSend();
  if (m_SendMode == 1) {
    if (m_RecvMode == 0) m_RecvSwitch = true;
    m_RecvMode = 1;
  }
  if (ok) ok = AllocStreamEncryptReceive();
  if (ok) AllocStreamCompressReceive();
  m_SendSwitch = m_RecvSwitch = false;
  if (notify) {
    if (ok) {
      m_Status = kOpen;
      if (Live()) m_Handler->OnOpenOk(this);
    } else if (Live()) {
      m_Handler->OnOpenError(this, 251);
    }
  }
  kyuGiveUpSerialization(m_OpenLock);
}

void KySessionSingle::SendConfig(std::uint64_t handle, std::uint8_t value) {
  Block b;
  std::memset(static_cast<void*>(&b.dcb), 0, sizeof b.dcb);
  b.owner = this;
  std::uint8_t* p = reinterpret_cast<std::uint8_t*>(&b.dcb);
  p[8] = kConfigReset;
  p[9] = value;
  b.dcb.DCbCmd = DCB_CMD_STREAM_CONFIG;
  b.dcb.DCbPort = PortOf(handle);
  StampHandle(&b.dcb);
  Ktl3Submit(&b.dcb);
}

void KySessionSingle::ResetCompression() {
  if (m_CompressSend != 0 && m_SendMode == 1 && m_Compression > 0)
    SendConfig(m_CompressSend, static_cast<std::uint8_t>(m_Compression));
}

void KySessionSingle::ResetEncryption() {
  const unsigned c = m_Encryption;
  if (m_EncryptSend != 0 && m_SendMode == 1 &&
      (c == 0 || (c >= 3 && c <= 7) || c == 21))
    SendConfig(m_EncryptSend, static_cast<std::uint8_t>(c));
}

void KySessionSingle::AfterSend() {
  if (m_RecordLengthSize < 0) {
    if (m_SendMode == 0) m_SendSwitch = true;
    m_SendMode = 1;
    m_RecordLengthSize = -m_RecordLengthSize;
  }
  if (m_ResetCompression) {
    ResetCompression();
    m_ResetCompression = false;
  }
  if (m_ResetEncryption) {
    ResetEncryption();
    m_ResetEncryption = false;
  }
}

bool KySessionSingle::FinishServerSwitch() {
  bool ok = AllocStreamEncryptSend();
  AllocStreamCompressSend();
  m_SendSwitch = false;
  if (m_RecvMode == 0) {
    m_RecvSwitch = true;
    m_RecvMode = 1;
  }
  if (m_RecvSwitch) {
    ok = AllocStreamEncryptReceive() && ok;
    AllocStreamCompressReceive();
    m_RecvSwitch = false;
  }
  return ok;
}

void KySessionSingle::PurposeLabel(const char* name, std::uint8_t label[64]) {
  std::memset(label, 0, 64);
  if (name != nullptr && std::strlen(name) <= 31) {
    for (int i = 0; i < 4; ++i) std::memcpy(label + 8 * i, "KTL3SPEC", 8);
    std::memset(label + 32, ' ', 32);
    label[32] = 0x10;
    std::memcpy(label + 33, name, std::strlen(name));
    return;
  }
  for (int i = 0; i < 3; ++i) std::memcpy(label + 8 * i, "KTL3DISP", 8);
  std::memcpy(label + 24, "KTL3", 4);
  label[29] = 0x01;
  label[30] = 0x06;
}

void KySessionSingle::AuxPurposeLabel(std::uint8_t label[64]) {
  for (int i = 0; i < 4; ++i) std::memcpy(label + 8 * i, "KTL3SPEC", 8);
  std::memset(label + 32, ' ', 32);
  label[32] = 0x10;
  for (int i = 0; i < 5; ++i) std::memcpy(label + 33 + 3 * i, "qfm", 3);
}

unsigned KySessionSingle::AllocAuxEncryptKeys() {
  for (std::uint32_t& key : m_SessionKeys) {
    // Starting from the session's key gives a new key of its family.
    key = m_KeyHandle.load();
    KelKeyRequest r;
    AuxPurposeLabel(r.purpose);
    r.sender = nullptr;  // wait and tries: the key exchange's call limits
    r.flags = 0;
    r.handle = key;
    r.choice = 0;
    r.encSub = 8;
    r.decSub = 8;
    KelKeyClientGetKey(&r);
    key = r.handle;
  }
  return 0;
}

unsigned KySessionSingle::AllocEncryptKeys(const char* purposeName) {
  if (m_Server || m_KeyHandle.load() != 0) return 0;
  KelKeyRequest r;
  PurposeLabel(purposeName, r.purpose);
  kyDebug("\r\nCall KelKeyClientGetKey() wanted encryption: ");
  TraceChoice(m_Encryption);
  std::uint8_t peer[8] = {};
  // The request goes to the peer of the session's port. A port that is no
  // longer the session's (its line's peer hung up, so the port was ended
  // and freed, or since taken by another session) names nobody to ask: the
  // request fails at once rather than after every one of its tries.
  const auto* port =
      m_Level2 >= kPortRecordFloor ? static_cast<const KyCb*>(PortOf(m_Level2)) : nullptr;
  const bool gone = port != nullptr && (port->KyPort == 0 || port->KyState == K2ST_NONE ||
                                        m_HandleIds[0].handle.load() != m_Level2 ||
                                        port->KyGeneration != m_HandleIds[0].id.load());
  if (port != nullptr && !gone) std::memcpy(peer, &port->KyPeer, 8);
  r.sender = peer;  // wait and tries: the key exchange's call limits
  r.flags = 1;
  r.handle = 0;
  r.choice = static_cast<u8>(m_Encryption);
  r.encSub = 12;
  r.decSub = 12;
  const u16 rc = gone ? static_cast<u16>(4400 + KTLRC_SESSION_ABORTED) : KelKeyClientGetKey(&r);
  kyDebug("\r\nKelKeyClientGetKey back rc=0x%x actual encryption ", rc);
  TraceChoice(r.actualChoice);
  if (!gone) m_ActualEncryption = r.actualChoice;
  if (rc == 0) {
    m_KeyHandle = r.handle;
    return 0;
  }
  // Without a key only a session that asked for no encryption may go on,
  // and it goes on in record mode; any other session must not open.
  if (m_Encryption == 2) {
    m_RecvMode = 0;
    m_SendMode = 0;
  }
  return rc;
}
