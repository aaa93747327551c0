// hm_peer: one end of the host-monitor link in a process of its own.
//
//   hm_peer server PATH            listens on PATH; prints "listening", then
//                                  "start <errno>" per connection attempt and
//                                  "frame <type> <number>" per frame read.
//                                  Reads "request" (sends an active-connection
//                                  question) and "quit" from standard input.
//   hm_peer client PATH THREADS N  connects to PATH; once connected, THREADS
//                                  threads each write N poll-loop frames
//                                  numbered thread * 1000000 + i; prints
//                                  "start <errno>" per attempt and "written
//                                  <count>" when all writes completed; quits
//                                  on "quit" or end of input.
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "hostmonitor/transporter.hpp"

using namespace hostmonitor;

namespace {

std::mutex out_mutex;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mutex);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

class Printer : public Notifier {
 public:
  std::atomic<int> written{0};
  int expected = -1;
  std::mutex mutex;
  std::condition_variable cv;
  bool connected = false;

  void onStartCbk(const boost::system::error_code& ec) override {
    Say("start " + std::to_string(ec.value()));
    if (!ec) {
      std::lock_guard<std::mutex> lock(mutex);
      connected = true;
      cv.notify_all();
    }
  }
  void onWriteCbk(const boost::system::error_code& ec) override {
    if (ec) Say("write-error " + std::to_string(ec.value()));
    if (!ec && ++written == expected) Say("written " + std::to_string(expected));
  }
  void onReadCbk(const boost::system::error_code& ec, MessageSPtr_t message) override {
    if (ec) {
      Say("read-error " + std::to_string(ec.value()));
      return;
    }
    std::string line = "frame " + std::to_string(message->type);
    if (auto p = std::dynamic_pointer_cast<PollLoopMessage>(message)) {
      line += " " + std::to_string(p->number);
    }
    Say(line);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  std::string role = argv[1];
  boost::asio::io_context io;
  auto guard = boost::asio::make_work_guard(io);
  std::thread runner([&] { io.run(); });
  Printer printer;
  std::shared_ptr<Transporter> transporter;
  try {
    transporter = Transporter::create(role == "server" ? Constants::HM_SERVER_TYPE
                                                       : Constants::HM_CLIENT_TYPE,
                                      io, argv[2]);
  } catch (const std::exception& e) {
    Say(std::string("create-error ") + e.what());
    guard.reset();
    runner.join();
    return 1;
  }
  if (role == "server") Say("listening");
  transporter->setNotifier(&printer);
  std::vector<std::thread> writers;
  if (role == "client" && argc == 5) {
    int threads = std::stoi(argv[3]);
    int count = std::stoi(argv[4]);
    printer.expected = threads * count;
    transporter->start();
    {
      std::unique_lock<std::mutex> lock(printer.mutex);
      printer.cv.wait(lock, [&] { return printer.connected; });
    }
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([&transporter, count, t] {
        for (int i = 0; i < count; ++i) {
          transporter->write(std::make_shared<PollLoopMessage>(t * 1000000 + i));
        }
      });
    }
  } else {
    transporter->start();
  }
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
    if (line == "request") transporter->write(std::make_shared<ActiveConnRequestMessage>());
  }
  for (auto& w : writers) w.join();
  transporter->stop();
  transporter.reset();
  guard.reset();
  io.stop();
  runner.join();
  return 0;
}
