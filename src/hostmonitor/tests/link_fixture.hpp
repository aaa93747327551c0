// A running io_context and a recording notifier for tests of the link.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "hostmonitor/transporter.hpp"

namespace hostmonitor {
namespace testing {

class IoThread {
 public:
  IoThread() : guard_(io.get_executor()), thread_([this] { io.run(); }) {}
  ~IoThread() {
    guard_.reset();
    io.stop();
    thread_.join();
  }
  // Runs fn on the io thread and waits for it.
  void Run(std::function<void()> fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    boost::asio::post(io, [&] {
      fn();
      std::lock_guard<std::mutex> lock(m);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return done; });
  }
  boost::asio::io_context io;

 private:
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;
};

// Records every callback; waits with generous time-outs.
class Recorder : public Notifier {
 public:
  struct Event {
    char kind;  // 's'tart, 'w'rite, 'r'ead
    boost::system::error_code ec;
    MessageSPtr_t message;
  };
  void onStartCbk(const boost::system::error_code& ec) override { Add({'s', ec, nullptr}); }
  void onWriteCbk(const boost::system::error_code& ec) override { Add({'w', ec, nullptr}); }
  void onReadCbk(const boost::system::error_code& ec, MessageSPtr_t m) override {
    Add({'r', ec, std::move(m)});
  }
  // Waits until pred holds for the events so far.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred,
               std::chrono::seconds limit = std::chrono::seconds(60)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_); });
  }
  std::vector<Event> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  static std::size_t Count(const std::vector<Event>& events, char kind, bool ok) {
    std::size_t n = 0;
    for (const Event& e : events) n += e.kind == kind && !e.ec == ok;
    return n;
  }

 private:
  void Add(Event e) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A fresh folder for sockets, removed with the object.
class TempFolder {
 public:
  TempFolder() {
    char pattern[] = "/tmp/hmtest.XXXXXX";
    path = mkdtemp(pattern);
  }
  ~TempFolder() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

}  // namespace testing
}  // namespace hostmonitor
