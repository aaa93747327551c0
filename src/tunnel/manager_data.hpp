// Private state of tunnel::Manager and the forwarded connection
// tunnel::Session. Only the manager's own sources and its tests include this.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/thread/thread.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tunnel/frame.hpp"
#include "tunnel/manager.hpp"

namespace tunnel {

class Session;

// One queued frame of the host's stream. The payload belongs to a session's
// read buffer, which stays untouched until the session hears that the frame
// was copied out.
struct ReadRequest {
  std::uint16_t idx = 0;
  std::uint16_t uid = 0;
  std::uint8_t cmd = 0;
  const char* data = nullptr;
  std::size_t length = 0;
};

class Manager::Data {
 public:
  struct NotificationData {
    std::uint8_t type = 0;  // 0 created, 1 destroyed
    std::uint16_t port = 0;
    std::uint16_t port2 = 0;
    std::uint32_t address = 0;  // network byte order
    std::pair<std::uint16_t, std::uint16_t> id;
  };
  struct Slot {
    Session* session = nullptr;
    std::uint16_t uid = 0;
  };
  using Service = boost::asio::io_context;

  Data(Manager& owner, LogStub* stub, bool waitAccept, bool notify,
       const ManagerSettings& settings);
  ~Data();

  // Posts fn to the running service; dropped when no service exists.
  template <typename Fn>
  void post(Fn&& fn) {
    std::lock_guard<std::mutex> lock(postMutex);
    if (service) boost::asio::post(*service, std::forward<Fn>(fn));
  }

  // --- service thread only ------------------------------------------------
  Session* newConnectSession(std::uint16_t idx, std::uint16_t uid);
  Session* session(std::uint16_t idx, std::uint16_t uid);
  std::uint16_t releaseSession(std::uint16_t idx);
  void reset();
  void connect(std::uint16_t idx, std::uint16_t uid, const std::string& text);

  void pushRead(std::uint16_t idx, const char* data, std::size_t length);
  void pushComplete(std::uint16_t idx);
  void pushClose(Session* session, std::uint16_t uid);
  void pushFrame(std::uint16_t idx, std::uint16_t uid, std::uint8_t cmd);
  void readSome();
  void readSome(char* buffer, unsigned int size, std::uint64_t serial);
  void addNotification(const NotificationData& event);

  // Copies one Data piece of the write call with this serial out of the
  // caller's bytes and counts it as taken over; false (nothing copied) when
  // that call has already returned.
  bool takePiece(std::uint64_t serial, char* dst, const char* src, std::size_t length);
  // Counts a piece of the write call with this serial as done without copying.
  void releasePiece(std::uint64_t serial);

  Manager& manager;
  int state = 0;  // 0 stopped, 1 running, 2 stopping
  std::uint16_t usecnt = 0;

  // Outgoing stream (guarded by readMutex).
  int readsomesize = 0;
  char* readsomebuf = nullptr;
  std::size_t readsomebuflen = 0;
  const char* readsrc = nullptr;
  std::size_t readsrclen = 0;
  int readstate = 0;
  char readheader[kHeaderSize] = {};
  std::uint64_t readSerial = 0;  // the pending read; bumped when read returns
  bool more = false;

  // Incoming stream (writing thread; writeallcnt and writeSerial under writeMutex).
  int writeallcnt = 0;
  std::uint64_t writeSerial = 0;  // the running write call; bumped when it returns
  int writestate = 0;
  char* writedst = nullptr;
  std::size_t writeremain = 0;

  bool waitAccept;
  bool notify;
  ManagerSettings settings;
  BufferHeader header;
  char rawheader[kHeaderSize] = {};
  std::string connectText;
  LogStub* logstub;

  // One service per run, so that nothing queued in a stopped run ever runs.
  std::mutex postMutex;
  std::shared_ptr<Service> service;
  std::unique_ptr<boost::asio::executor_work_guard<Service::executor_type>> work;
  boost::thread thread;

  std::mutex stateMutex;
  std::condition_variable stateCond;
  std::mutex readMutex;
  std::condition_variable readCond;
  std::mutex writeMutex;
  std::condition_variable writeCond;

  std::vector<Slot> sessions;
  unsigned int liveSessions = 0;
  std::deque<ReadRequest> readq;
  std::deque<NotificationData> notifications;
  std::vector<NotificationData> delivered;

 private:
  void readSomeLocked();
  void releaseRequest();
};

// On the service thread: hands a finished look-up to the session of slot idx
// with generation uid, if it still waits for it.
void deliverResolved(std::uint16_t idx, std::uint16_t uid, bool ok, std::uint32_t address,
                     std::uint16_t port);

// One forwarded TCP connection; lives on the manager's service thread.
class Session {
 public:
  using tcp = boost::asio::ip::tcp;

  Session(Manager::Data& manager, boost::asio::io_context& service, std::uint16_t readBufferCount,
          std::uint16_t writeBufferCount);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Resolves "host" and "port" (deadline from the settings), then start().
  void resolve(const std::string& host, const std::string& port);
  void resolved(bool ok, std::uint32_t address, std::uint16_t port);
  void start(const tcp::endpoint& endpoint);
  void accept();
  // A piece of a guest Data frame (serial: the write call it came with).
  void write(std::uint64_t serial, const char* data, std::size_t length, bool isEnd);
  // The guest's Close: close after the frames already gathered are written.
  void requestClose();
  void complete();
  // A Data frame of this session was copied out to the guest (called under
  // the read lock on the service thread: counts it and nothing more).
  void copied();
  // The step posted after such a copy: the frame no longer holds the session.
  void requestCompleted();
  void close();
  // "local-remote"; never throws.
  std::string endpoints() const;

  std::uint16_t idx = 0xFFFF;
  std::uint16_t pending = 0;
  std::uint16_t port = 0;
  std::uint16_t port2 = 0;
  std::uint16_t state = 0;  // 0 new/resolving, 1 waiting for accept, 2 connecting, 3 running
  std::uint32_t address = 0;
  std::uint64_t tread = 0;
  std::uint64_t twrite = 0;
  bool announced = false;  // a create event was queued

 private:
  template <typename Fn>
  void guarded(const char* what, Fn&& fn);
  void connectSocket();
  void handleConnect(const boost::system::error_code& error);
  void readSome(bool first);
  void handleRead(const boost::system::error_code& error, std::size_t n);
  void writeAll();
  void handleWrite(const boost::system::error_code& error, std::size_t n);
  void overflow(std::uint64_t serial, const char* why);
  std::uint16_t uid() const;

  Manager::Data& d_;
  tcp::socket socket_;
  boost::asio::steady_timer resolveTimer_;
  const std::uint16_t readBufferCount_;
  const std::uint16_t writeBufferCount_;
  std::vector<char> readbuf_;
  std::vector<char> writebuf_;
  std::vector<std::uint16_t> writebuflen_;
  // Towards the guest: buffers holding received data not yet acknowledged,
  // of which the guest has been handed (copied out) this many.
  std::uint16_t readFull_ = 0;
  std::uint16_t copiedUnacked_ = 0;
  std::uint8_t readcrtfillidx_ = 0;
  std::uint8_t readcrtackidx_ = 0;
  bool receiving_ = false;
  // Towards the socket: whole frames gathered and not yet written out.
  std::uint16_t writeFrames_ = 0;
  std::uint8_t writecrtfillidx_ = 0;
  std::uint8_t writecrtsendidx_ = 0;
  bool frameOpen_ = false;
  bool sending_ = false;
  bool resolving_ = false;
  bool closeRequested_ = false;
  bool closed_ = false;
  bool destroyed_ = false;
};

}  // namespace tunnel
