// A socket layer for the transport whose close of a listening socket, the
// first one once the test arms it, holds until the test lets it go. A
// hang-up held there is inside the TCP line driver, releasing the net's
// listening socket, with the net's driver state still in use: a line's close
// still under way.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "ktl/drivers/ktl_sock.hpp"

namespace heldclose {

class Hold {
 public:
  // `otherThreadsOnly`: a close on the arming thread itself is not held.
  void Arm(bool otherThreadsOnly = false) {
    std::lock_guard<std::mutex> lock(mutex_);
    arming_ = std::this_thread::get_id();
    otherThreadsOnly_ = otherThreadsOnly;
    armed_ = true;
    held_ = letGo_ = false;
  }
  void Disarm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = false;
  }
  bool WaitHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return wake_.wait_for(lock, std::chrono::seconds(60), [this] { return held_; });
  }
  void LetGo() {
    std::lock_guard<std::mutex> lock(mutex_);
    letGo_ = true;
    wake_.notify_all();
  }
  bool WasHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  bool StillHeld() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_ && !letGo_;
  }
  int Close(int fd) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (armed_ && !(otherThreadsOnly_ && std::this_thread::get_id() == arming_) &&
        Listening(fd)) {
      armed_ = false;
      held_ = true;
      wake_.notify_all();
      wake_.wait(lock, [this] { return letGo_; });
    }
    lock.unlock();
    return ::close(fd);
  }

 private:
  static bool Listening(int fd) {
    int on = 0;
    socklen_t size = sizeof on;
    return getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &on, &size) == 0 && on != 0;
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::thread::id arming_;
  bool otherThreadsOnly_ = false;
  bool armed_ = false;
  bool held_ = false;
  bool letGo_ = false;
};

inline Hold& TheHold() {
  static Hold hold;
  return hold;
}

// The POSIX socket layer with TheHold()'s close.
inline const KtlSocketApi* HeldApi() {
  static KtlSocketApi api = [] {
    KtlSocketApi a = *KtlSocketPosixApi();
    a.close = [](int fd) { return TheHold().Close(fd); };
    return a;
  }();
  return &api;
}

}  // namespace heldclose
