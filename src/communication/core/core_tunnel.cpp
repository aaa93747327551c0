#include "communication/core/core_tunnel.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <memory>

#include "base/qlog/qlog.hpp"

namespace communication::core {

namespace {

qlog::logger& logger() {
  static qlog::logger lg("core_tunnel");
  return lg;
}

const boost::asio::ip::tcp::endpoint kEmptyEndpoint;

}  // namespace

std::string to_string(const error_code& e) {
  static const char* const texts[] = {"No error",
                                      "Reak token error",
                                      "Write token error",
                                      "Read handshake key error",
                                      "Write handshake key error",
                                      "Local endpoint error",
                                      "Remote endpoint error",
                                      "Timeout",
                                      "Done retrying"};
  return e.type >= 0 && e.type <= 8 ? texts[e.type] : "Unknown error";
}

std::ostream& operator<<(std::ostream& os, const error_code& e) { return os << to_string(e); }

int Tunnel::tunnel_counter_ = 0;

Tunnel::Tunnel(io_service& io) : tunnel_id(++tunnel_counter_), timer(io), io_(io) {
  QLOG_TRACE(logger()) << static_cast<const void*>(this) << " tunnel_id=" << tunnel_id;
}

Tunnel::~Tunnel() {
  QLOG_TRACE(logger()) << static_cast<const void*>(this) << " tunnel_id=" << tunnel_id;
}

void Tunnel::start() {
  if (io_.stopped()) return;
  QLOG_TRACE(logger()) << static_cast<const void*>(this) << " tunnel_id=" << tunnel_id;
  boost::asio::dispatch(io_, [self = shared_from_this()] {
    if (!self->started_) self->doStart();
  });
}

void Tunnel::stop() {
  if (io_.stopped()) return;
  if (io_.get_executor().running_in_this_thread()) {
    if (started_) doStop();
    return;
  }
  auto done = std::make_shared<bool>(false);
  boost::asio::post(io_, [self = shared_from_this(), done] {
    if (self->started_) self->doStop();
    std::lock_guard<std::mutex> lk(self->mutex_);
    *done = true;
    self->stopped_.notify_all();
  });
  std::unique_lock<std::mutex> lk(mutex_);
  stopped_.wait(lk, [&] { return *done; });
  QLOG_TRACE(logger()) << static_cast<const void*>(this) << " stop has finished";
}

bool Tunnel::doStart() {
  QLOG_INFO(logger()) << static_cast<const void*>(this) << " tunnel_id=" << tunnel_id;
  started_ = true;
  if (!retry_pending) retry_count = 0;
  retry_pending = false;
  if (timeout != 0) {
    timer.expires_from_now(boost::posix_time::seconds(timeout));
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->handle_timeout(ec);
    });
  }
  return true;
}

void Tunnel::doStop() {
  QLOG_INFO(logger()) << static_cast<const void*>(this) << " tunnel_id=" << tunnel_id;
  boost::system::error_code ignored;
  timer.cancel(ignored);
  {
    std::lock_guard<std::mutex> lk(mutex_);
    started_ = false;
    stopped_.notify_all();
  }
  if (retry_interval != 0 && retry_pending) {
    QLOG_INFO(logger()) << static_cast<const void*>(this) << " Waiting and retrying in "
                        << retry_interval << " seconds";
    timer.expires_from_now(boost::posix_time::seconds(retry_interval));
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      self->handle_retry(ec);
    });
  }
}

void Tunnel::handle_timeout(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  QLOG_INFO(logger()) << static_cast<const void*>(this) << " tunnel_id=" << tunnel_id
                      << " message= " << ec.message();
  if (!ec) on_tunnel_started(tunnel_id, name, error_code{7}, std::string(), kEmptyEndpoint);
}

void Tunnel::handle_retry(const boost::system::error_code& ec) {
  if (ec) return;
  QLOG_TRACE(logger()) << static_cast<const void*>(this) << " tunnel_id=" << tunnel_id;
  if (retry_interval == 0) return;
  if (max_retries == 0) {
    doStart();
    return;
  }
  if (retry_count++ < max_retries)
    doStart();
  else
    Tunnel::on_tunnel_started(tunnel_id, name, error_code{8}, std::string(), kEmptyEndpoint);
}

void Tunnel::on_tunnel_started(int id, const std::string& n, const error_code& result,
                               const std::string& text,
                               const boost::asio::ip::tcp::endpoint& local) {
  QLOG_INFO(logger()) << static_cast<const void*>(this) << " tunnel_id=" << tunnel_id
                      << " message=" << result;
  boost::system::error_code ignored;
  timer.cancel(ignored);
  if (result.type != 0 && retry_interval != 0) retry_pending = true;
  if (auto p = parent.lock())
    p->on_tunnel_started(id, n, result, text, local);
  else if (notifier)
    notifier->on_tunnel_started(id, n, result, text, local);
}

void Tunnel::on_relay_connected(int id, const std::string& n, const std::string& ep,
                                const std::string& token) {
  QLOG_INFO(logger()) << static_cast<const void*>(this) << " tunnel_id=" << tunnel_id;
  if (auto p = parent.lock())
    p->on_relay_connected(id, n, ep, token);
  else if (notifier)
    notifier->on_relay_connected(id, n, ep, token);
}

void Tunnel::on_tunnel_stopped(int id, const std::string& n) {
  QLOG_INFO(logger()) << static_cast<const void*>(this) << " tunnel_id=" << tunnel_id;
  if (auto p = parent.lock())
    p->on_tunnel_stopped(id, n);
  else if (notifier)
    notifier->on_tunnel_stopped(id, n);
}

boost::shared_ptr<CompositeTunnel> CompositeTunnel::add(const boost::shared_ptr<Tunnel>& child) {
  auto self = boost::static_pointer_cast<CompositeTunnel>(shared_from_this());
  child->parent = self;
  tunnels.push_back(child);
  return self;
}

bool split_endpoint(const std::string& text, std::string& host, std::string& port) {
  std::string rest = text;
  const auto scheme = rest.find("://");
  if (scheme != std::string::npos) rest = rest.substr(scheme + 3);
  rest = rest.substr(0, rest.find('/'));
  std::string::size_type colon;
  if (!rest.empty() && rest[0] == '[') {
    // A bracketed IPv6 address: its own colons do not end the host.
    const auto close = rest.find(']');
    if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':')
      return false;
    host = rest.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = rest.find(':');
    if (colon == std::string::npos) return false;
    host = rest.substr(0, colon);
  }
  port = rest.substr(colon + 1);
  if (host.empty() || port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;  // no signs, no spaces
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool to_tcp_endpoint(const std::string& text, boost::asio::ip::tcp::endpoint& out) {
  std::string host, port;
  if (!split_endpoint(text, host, port)) return false;
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(host, ec);
  if (ec) return false;
  out = boost::asio::ip::tcp::endpoint(address, static_cast<uint16_t>(std::stoul(port)));
  return true;
}

}  // namespace communication::core
