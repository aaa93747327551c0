// ky::Event: a one-shot signal between threads. One thread sets it, others
// wait for it, with or without a time limit. Once set it stays set.
#pragma once

#include <condition_variable>
#include <mutex>

namespace ky {

class Event {
 public:
  Event() = default;
  // Must not run while a thread waits.
  ~Event() = default;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Sets the event and wakes every waiting thread; there is no reset.
  void set();
  // Waits until the event is set.
  void wait();
  // Waits at most `milliseconds`; returns whether the event is set.
  bool wait(unsigned long milliseconds);

 private:
  bool m_bSet = false;
  std::condition_variable m_Condition;
  std::mutex m_Mutex;
};

}  // namespace ky
