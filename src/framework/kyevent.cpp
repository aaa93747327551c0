#include "framework/kyevent.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/core/kydebug.hpp"
#include "ktl/kyu/kyu.hpp"

namespace {
std::atomic<KyEventQueue::ReallocFn> g_realloc{nullptr};

void* Grow(void* block, std::size_t size) {
  KyEventQueue::ReallocFn fn = g_realloc.load();
  return fn ? fn(block, size) : realloc(block, size);
}
}  // namespace

// ---------------------------------------------------------------------------
// KyEvent

void KyEvent::Bind(Ky* receiver, Ky* sender) {
  m_Receiver = receiver;
  m_Sender = sender;
  m_ReceiverSerial = Ky::SerialOf(receiver);
  m_SenderSerial = Ky::SerialOf(sender);
}

KyEvent::KyEvent(Ky* receiver, Eventtype type, unsigned major, unsigned minor, unsigned data,
                 Ky* sender)
    : m_Type(type), m_Major(major), m_Minor(minor), m_Data(data) {
  Bind(receiver, sender);
}

KyEvent::KyEvent(Ky* receiver, Eventtype type, unsigned major, unsigned minor, void* dataBlock,
                 DeallocType dealloc, Ky* sender)
    : m_Type(type),
      m_DataKind(1),
      m_Dealloc(dealloc),
      m_DataBlock(dataBlock),
      m_Major(major),
      m_Minor(minor) {
  Bind(receiver, sender);
}

KyEvent::KyEvent(Ky* receiver, Eventtype type, void* dataBlock, DeallocType dealloc, Ky* sender,
                 unsigned messageId)
    : m_Type(type), m_DataKind(1), m_Dealloc(dealloc), m_DataBlock(dataBlock), m_MsgId(messageId) {
  Bind(receiver, sender);
}

KyEvent::KyEvent(Ky* receiver, Eventtype type, KyMessage* message, Ky* sender)
    : m_Type(type), m_DataKind(2), m_Message(message) {
  Bind(receiver, sender);
}

KyEvent::~KyEvent() {
  if (m_Dealloc == 1 || m_Dealloc == 2) free(m_DataBlock);
  delete m_Message;
}

Ky* KyEvent::GetLiveSender() const {
  return m_SenderSerial && Ky::IsLive(m_Sender, m_SenderSerial) ? m_Sender : nullptr;
}
Ky* KyEvent::GetLiveReceiver() const {
  return m_ReceiverSerial && Ky::IsLive(m_Receiver, m_ReceiverSerial) ? m_Receiver : nullptr;
}

bool KyEvent::IsKyEvent() {
  const char* c = GetRuntimeClass();
  if (c == nullptr || std::strncmp(c, "KyEvent", 7) == 0) return true;
  kyDebug(">Not a KyEvent!\n");
  return false;
}

// ---------------------------------------------------------------------------
// KyEventQueue

void KyEventQueue::SetReallocForTesting(ReallocFn fn) {
  g_realloc.store(fn);
}

KyEventQueue::KyEventQueue() : m_Access(kyuSemAlloc()), m_Data(kyuSemAlloc()) {}

KyEventQueue::~KyEventQueue() {
  kyuSerializeAccess(m_Access);
  for (unsigned i = m_Count; i > 0; --i) delete m_Events[i - 1];
  free(m_Events);
  m_Events = nullptr;
  m_Count = m_Capacity = 0;
  kyuGiveUpSerialization(m_Access);
  kyuGiveUpSerialization(m_Data);
  m_Waiting = false;
  kyuSemFree(m_Access);
  kyuSemFree(m_Data);
}

int KyEventQueue::Add(KyEvent* event) {
  if (event == nullptr) return 0;
  kyuSerializeAccess(m_Access);
  if (m_Count + 1 > m_Capacity) {
    auto** grown = static_cast<KyEvent**>(Grow(m_Events, sizeof(KyEvent*) * (m_Capacity + kStep)));
    if (grown == nullptr) {
      // The queued events stay; only the new one is lost.
      kyuGiveUpSerialization(m_Access);
      kyDebug("\r\nEventQueue full: event %u dropped\n", event->GetType());
      QLOG_ERROR(base_logger()) << "Event queue cannot grow: event " << event->GetType()
                                << " dropped";
      delete event;
      return 0;
    }
    m_Events = grown;
    m_Capacity += kStep;
  }
  m_Events[m_Count++] = event;
  kyuGiveUpSerialization(m_Data);
  m_Waiting = false;
  kyuGiveUpSerialization(m_Access);
  return 0;
}

KyEvent* KyEventQueue::Next(bool wait) {
  kyuSerializeAccess(m_Access);
  bool empty = m_Count == 0;
  kyuGiveUpSerialization(m_Access);
  if (empty) {
    if (!wait) return nullptr;
    m_Waiting = true;
    kyuSerializeAccess(m_Data);
    kyuSerializeAccess(m_Access);
    empty = m_Count == 0;
    kyuGiveUpSerialization(m_Access);
    if (empty) return nullptr;
  }
  kyuSerializeAccess(m_Access);
  KyEvent* event = m_Events[0];
  --m_Count;
  if (m_Count > 0) std::memmove(m_Events, m_Events + 1, sizeof(KyEvent*) * m_Count);
  m_Events[m_Count] = nullptr;
  if (m_Count > 0 && m_Count <= m_Capacity - kStep) {
    // A failed shrink keeps the larger array: nothing is lost.
    auto** shrunk = static_cast<KyEvent**>(Grow(m_Events, sizeof(KyEvent*) * (m_Capacity - kStep)));
    if (shrunk != nullptr) {
      m_Events = shrunk;
      m_Capacity -= kStep;
    }
  }
  if (m_Count == 0 && !m_Waiting) kyuGiveUpSerialization(m_Data);
  kyuGiveUpSerialization(m_Access);
  return event;
}

KyEvent* KyEventQueue::Peek() {
  return m_Count ? m_Events[0] : nullptr;
}

int KyEventQueue::Release() {
  kyuGiveUpSerialization(m_Data);
  m_Waiting = false;
  return 0;
}

void KyEventQueue::DropAll() {
  kyuSerializeAccess(m_Access);
  for (unsigned i = m_Count; i > 0; --i) delete m_Events[i - 1];
  free(m_Events);
  m_Events = nullptr;
  m_Count = m_Capacity = 0;
  kyuGiveUpSerialization(m_Access);
  kyuGiveUpSerialization(m_Data);
  m_Waiting = false;
}

int KyEventQueue::Reset() {
  DropAll();
  kyuSleep(100);
  return 0;
}
