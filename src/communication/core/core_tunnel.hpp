// The base of every tunnel: numbering, start and stop on the io_service, the
// start time-out, the retry cycle and the propagation of events to a parent
// composite or to a notifier.
#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace communication::core {

// Result of a tunnel start.
struct error_code {
  int32_t type = 0;
};
std::string to_string(const error_code& e);
std::ostream& operator<<(std::ostream& os, const error_code& e);

class TunnelEventNotifier {
 public:
  virtual ~TunnelEventNotifier() = default;
  virtual void on_tunnel_started(int tunnel_id, const std::string& name, const error_code& result,
                                 const std::string& text,
                                 const boost::asio::ip::tcp::endpoint& local) = 0;
  virtual void on_tunnel_stopped(int tunnel_id, const std::string& name) {}
  virtual void on_relay_connected(int tunnel_id, const std::string& name,
                                  const std::string& endpoint, const std::string& token) {}
};

class CompositeTunnel;

class Tunnel : public boost::enable_shared_from_this<Tunnel> {
 public:
  using io_service = boost::asio::io_context;

  explicit Tunnel(io_service& io);
  virtual ~Tunnel();
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;

  // Any thread. Whether the tunnel is started is decided on the io_service
  // thread, so a stop right after a start stops the started tunnel and a
  // second start before the first has run starts it once.
  void start();
  // Any thread; blocks until the stop has run on the io_service (at once on
  // that thread).
  void stop();

  bool started() const { return started_; }
  void started(bool value) { started_ = value; }
  io_service& ioService() { return io_; }

  virtual void on_tunnel_started(int tunnel_id, const std::string& name, const error_code& result,
                                 const std::string& text,
                                 const boost::asio::ip::tcp::endpoint& local);
  virtual void on_relay_connected(int tunnel_id, const std::string& name,
                                  const std::string& endpoint, const std::string& token);
  virtual void on_tunnel_stopped(int tunnel_id, const std::string& name);

  static int tunnel_counter_;

  int tunnel_id;
  boost::weak_ptr<CompositeTunnel> parent;
  boost::shared_ptr<TunnelEventNotifier> notifier;
  bool retry_pending = false;
  uint32_t retry_count = 0;
  std::string name;
  uint16_t local_port = 0;
  int32_t timeout = 0;
  int32_t retry_interval = 0;
  uint32_t max_retries = 0;
  std::string endpoint;
  std::string proxy;

 protected:
  virtual bool doStart();
  virtual void doStop();
  void handle_timeout(const boost::system::error_code& ec);
  void handle_retry(const boost::system::error_code& ec);

  boost::asio::deadline_timer timer;

 private:
  io_service& io_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  bool started_ = false;
};

// A tunnel made of child tunnels; the children's events reach it.
class CompositeTunnel : public Tunnel {
 public:
  using Tunnel::Tunnel;
  // Adopts the child: its events come to this tunnel from now on.
  virtual boost::shared_ptr<CompositeTunnel> add(const boost::shared_ptr<Tunnel>& child);

  std::vector<boost::shared_ptr<Tunnel>> tunnels;
};

// The text of a remote endpoint split into host and port: "host:port",
// "[IPv6]:port", with an optional "scheme://" before and "/path" after. The
// port must be decimal digits only, 1..65535.
bool split_endpoint(const std::string& text, std::string& host, std::string& port);

// A numeric address and port (no name lookup); false leaves `out` untouched.
bool to_tcp_endpoint(const std::string& text, boost::asio::ip::tcp::endpoint& out);

}  // namespace communication::core
