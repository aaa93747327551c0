// A listening session for ky_station: it echoes every record it receives
// (without the zero byte that the sender appended) from a worker thread, so
// that a transport thread never waits for a send buffer, and reports what
// happens on standard output:
//   SESSION OPEN <call name>   a caller connected
//   RECV <length> <last byte>  a record arrived (length as received)
//   RECVERR <code>             the receive failed; the session closes
#pragma once

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/kyhandler.hpp"
#include "framework/kysessionsingle.hpp"

namespace kystation {

inline void SayLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class EchoHandler : public KyHandlerSession {
 public:
  EchoHandler() : worker_([this] { Run(); }) {}
  ~EchoHandler() override {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  int OnOpenOk(KySession* s) override {
    auto* single = static_cast<KySessionSingle*>(s);
    SayLine(std::string("SESSION OPEN ") + single->GetCallName());
    s->Receive(0, nullptr);
    return 0;
  }
  int OnReceiveOk(KySession* s) override {
    auto* single = static_cast<KySessionSingle*>(s);
    const unsigned n = single->GetNumBytesReceived();
    const unsigned char* data = single->GetReceiveBuffer();
    SayLine("RECV " + std::to_string(n) + " " + std::to_string(n > 0 ? data[n - 1] : 256));
    Queue(single, std::vector<unsigned char>(data, data + (n > 0 ? n - 1 : 0)));
    s->Receive(0, nullptr);
    return 0;
  }
  int OnReceiveError(KySession* s, unsigned error) override {
    SayLine("RECVERR " + std::to_string(error));
    s->CloseThread(true);
    return 0;
  }

 protected:
  // Hands a record to the worker, which sends it back.
  void Queue(KySessionSingle* s, std::vector<unsigned char> record) {
    {
      std::lock_guard<std::mutex> g(m_);
      session_ = s;
      queue_.push_back(std::move(record));
    }
    cv_.notify_all();
  }

 private:
  void Run() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      cv_.wait(g, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      std::vector<unsigned char> record = std::move(queue_.front());
      queue_.pop_front();
      KySessionSingle* s = session_;
      g.unlock();
      unsigned char* block = nullptr;
      unsigned char* buffer = s->GetNextSendBuffer(&block, static_cast<unsigned>(record.size()));
      if (buffer != nullptr) {
        std::copy(record.begin(), record.end(), buffer);
        s->Send(buffer, static_cast<unsigned>(record.size()), block, true);
      }
      g.lock();
    }
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<unsigned char>> queue_;
  KySessionSingle* session_ = nullptr;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace kystation
