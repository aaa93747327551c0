// Events (KyEvent) and the application's event queue (KyEventQueue): all
// work that crosses threads travels as an event to the application's loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "framework/ky.hpp"

struct KyuSemaphore;

class KyEvent : public Ky {
 public:
  typedef unsigned Eventtype;
  // 0: the event leaves its data block alone; 1 and 2: free() it.
  typedef unsigned DeallocType;

  KyEvent(Ky* receiver, Eventtype type, unsigned major, unsigned minor, unsigned data, Ky* sender);
  KyEvent(Ky* receiver, Eventtype type, unsigned major, unsigned minor, void* dataBlock,
          DeallocType dealloc, Ky* sender);
  KyEvent(Ky* receiver, Eventtype type, void* dataBlock, DeallocType dealloc, Ky* sender,
          unsigned messageId);
  KyEvent(Ky* receiver, Eventtype type, KyMessage* message, Ky* sender);
  ~KyEvent() override;
  KyEvent(const KyEvent&) = delete;
  KyEvent& operator=(const KyEvent&) = delete;

  const char* GetRuntimeClass() override { return "KyEvent"; }

  Ky* GetSender() const { return m_Sender; }
  Ky* GetReceiver() const { return m_Receiver; }
  // The sender or receiver when it still exists (the same object that was
  // given at construction), otherwise null.
  Ky* GetLiveSender() const;
  Ky* GetLiveReceiver() const;
  Eventtype GetType() const { return m_Type; }
  unsigned GetParamMajor() const { return m_Major; }
  unsigned GetParamMinor() const { return m_Minor; }
  unsigned GetData() const { return m_Data; }
  void* GetDataPointer() const { return m_DataBlock; }
  KyMessage* GetMessage() const { return m_Message; }
  unsigned GetDatatype() const { return m_DataKind; }
  unsigned GetMsgID() const { return m_MsgId; }
  // True when the run-time class text is null or begins with "KyEvent".
  bool IsKyEvent();

 private:
  void Bind(Ky* receiver, Ky* sender);

  Eventtype m_Type = 0;
  unsigned m_DataKind = 0;
  DeallocType m_Dealloc = 0;
  void* m_DataBlock = nullptr;
  KyMessage* m_Message = nullptr;
  unsigned m_Major = 0;
  unsigned m_Minor = 0;
  unsigned m_Data = 0;
  Ky* m_Sender = nullptr;
  Ky* m_Receiver = nullptr;
  unsigned m_MsgId = 0;
  std::uint64_t m_SenderSerial = 0;
  std::uint64_t m_ReceiverSerial = 0;
};

// First-in first-out queue of events: any thread adds, one consumer takes.
// The slot array grows and shrinks in steps of 128.
class KyEventQueue : public Ky {
 public:
  static constexpr unsigned kStep = 128;
  typedef void* (*ReallocFn)(void* block, std::size_t size);

  KyEventQueue();
  ~KyEventQueue() override;
  KyEventQueue(const KyEventQueue&) = delete;
  KyEventQueue& operator=(const KyEventQueue&) = delete;

  const char* GetRuntimeClass() override { return "KyEventQueue"; }

  // Appends the event (the queue owns it); null is ignored. Returns 0. When
  // the array cannot grow, the queued events stay and the new one is
  // dropped (deleted) and logged.
  int Add(KyEvent* event);
  // The oldest event (the caller owns it) or null. With wait, an empty queue
  // returns null once and the next call blocks until an event is added.
  KyEvent* Next(bool wait);
  KyEvent* Peek();
  int Release();
  int Reset();
  unsigned GetCount() const { return m_Count; }
  unsigned GetCapacity() const { return m_Capacity; }

  // Replaces the allocator of the slot array (null restores realloc).
  static void SetReallocForTesting(ReallocFn fn);

 private:
  void DropAll();

  KyEvent** m_Events = nullptr;
  unsigned m_Count = 0;
  unsigned m_Capacity = 0;
  KyuSemaphore* m_Access = nullptr;
  KyuSemaphore* m_Data = nullptr;
  bool m_Waiting = false;
};
