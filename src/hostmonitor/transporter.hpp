// The socket layer of the host-monitor link: one end of a local stream socket
// that either accepts one peer at a time ("hm_server", the daemon) or connects
// to one ("hm_client", the engine), retries each second until the peer is
// there, writes and reads frames, and reports starts, writes and reads to one
// Notifier. Every completion runs on the owner's io_context.
//
// Both ends check the peer's credentials before a frame is read or written:
// only root and the process's own user are accepted. Frames written from
// several threads are queued and go out whole, in order.
#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "hostmonitor/messages.hpp"
#include "platform/paths.hpp"

namespace hostmonitor {

struct Constants {
  static constexpr const char* HM_SERVER_TYPE = "hm_server";
  static constexpr const char* HM_CLIENT_TYPE = "hm_client";
  // The socket both programs use (through platform::SystemPath).
  static constexpr const char* SOCKET_PATH = platform::kMonitorSocket;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void onStartCbk(const boost::system::error_code& ec) = 0;
  virtual void onWriteCbk(const boost::system::error_code& ec) = 0;
  virtual void onReadCbk(const boost::system::error_code& ec, MessageSPtr_t message) = 0;
};

// One connected (or connecting) socket with its queue of outgoing frames.
class Session : public std::enable_shared_from_this<Session> {
 public:
  using Socket = boost::asio::local::stream_protocol::socket;
  using WriteHandler = std::function<void(const boost::system::error_code&)>;
  using ReadHandler = std::function<void(const boost::system::error_code&, MessageSPtr_t)>;

  explicit Session(boost::asio::io_context& io);
  ~Session();

  Socket& socket() { return socket_; }
  // Queues the frame of a message; `done` runs on the io_context once the
  // frame went out or failed. Callable from any thread.
  void write(const MessageSPtr_t& message, WriteHandler done);
  // Reads one frame.
  void read(ReadHandler done);
  void close();

 private:
  struct Outgoing {
    std::string frame;
    WriteHandler done;
  };
  void writeNext();  // on the io_context

  boost::asio::io_context& io_;
  Socket socket_;
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  char header_[kHeaderSize];
  std::string body_;
};

class Transporter : public std::enable_shared_from_this<Transporter> {
 public:
  // "hm_server": a Server listening on path (throws boost::system::system_error
  // when it cannot listen); "hm_client": a Client for path; otherwise empty.
  static std::shared_ptr<Transporter> create(const std::string& type,
                                             boost::asio::io_context& io,
                                             const std::string& path);
  virtual ~Transporter();

  virtual void start();
  // Ends the link for good: closes the session, cancels a pending retry and
  // forgets the notifier, so no callback runs after stop() returns.
  virtual void stop();
  void tryConnect(int seconds);
  void write(const MessageSPtr_t& message);

  // The notifier is set and read under this mutex.
  std::recursive_mutex& mutex() { return mutex_; }
  void setNotifier(Notifier* notifier);
  // Replaces the peer check (PeerIsTrusted) for the sessions started after
  // the call; a refused peer is closed and reported as EACCES.
  void setPeerCheck(std::function<bool(int fd)> check);
  bool isConnected() const { return connected_.load(); }
  const std::string& path() const { return path_; }
  // Completion of a connect or accept into `session`.
  void handleStart(const boost::system::error_code& ec, const std::shared_ptr<Session>& session);

 protected:
  Transporter(boost::asio::io_context& io, std::string path);
  virtual void doTryConnect() = 0;
  // Makes a new current session (under the mutex).
  std::shared_ptr<Session> newSession();

  boost::asio::io_context& io_;

 private:
  void read(const boost::system::error_code& ec);
  void handleRead(const boost::system::error_code& ec, MessageSPtr_t message);
  void handleWrite(const boost::system::error_code& ec);

  const std::string path_;
  std::recursive_mutex mutex_;
  Notifier* notifier_ = nullptr;
  std::function<bool(int fd)> peerCheck_;  // under mutex_; empty: PeerIsTrusted
  std::atomic<bool> connected_{false};
  bool stopped_ = false;        // under mutex_
  bool retryPending_ = false;   // under mutex_
  std::shared_ptr<Session> session_;
  boost::asio::steady_timer retryTimer_;
};

class Server : public Transporter {
 public:
  Server(boost::asio::io_context& io, const std::string& path);
  ~Server() override;
  void stop() override;

 protected:
  void doTryConnect() override;

 private:
  boost::asio::local::stream_protocol::acceptor acceptor_;
};

class Client : public Transporter {
 public:
  Client(boost::asio::io_context& io, const std::string& path);
  ~Client() override;

 protected:
  void doTryConnect() override;
};

// True when the peer of a connected local socket runs as root or as this
// process's effective user.
bool PeerIsTrusted(int fd);

}  // namespace hostmonitor
