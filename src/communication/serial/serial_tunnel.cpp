#include "communication/serial/serial_tunnel.hpp"

#include <sstream>

#include "base/qlog/qlog.hpp"

namespace communication::serial {

namespace {
qlog::logger& logger() {
  static qlog::logger lg("serial_tunnel");
  return lg;
}
const boost::asio::ip::tcp::endpoint kEmptyEndpoint;
}  // namespace

Tunnel::Tunnel(io_service& io) : CompositeTunnel(io) {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
}

Tunnel::~Tunnel() { QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id; }

boost::shared_ptr<core::CompositeTunnel> Tunnel::add(const boost::shared_ptr<core::Tunnel>& child) {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
  child->endpoint.clear();
  child->name.clear();
  child->timeout = 0;
  child->retry_interval = 0;
  child->max_retries = 0;
  child->local_port = 0;
  return CompositeTunnel::add(child);
}

bool Tunnel::doStart() {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
  core::Tunnel::doStart();
  current = 0;
  stop_reported = false;
  bool result;
  if (tunnels.empty()) {
    core::Tunnel::on_tunnel_started(tunnel_id, name, core::error_code{6}, std::string(),
                                    kEmptyEndpoint);
    result = false;
  } else {
    result = start_next_tunnel(endpoint);
  }
  started(result);
  return result;
}

bool Tunnel::start_next_tunnel(const std::string& text) {
  if (current >= static_cast<int>(tunnels.size()) || text.empty()) return false;
  auto& child = tunnels[current];
  child->endpoint = text;
  child->local_port = current + 1 == static_cast<int>(tunnels.size()) ? local_port : 0;
  child->start();
  return true;
}

void Tunnel::on_tunnel_started(int, const std::string&, const core::error_code& result,
                               const std::string&, const boost::asio::ip::tcp::endpoint& local) {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
  if (result.type == 0 && current + 1 < static_cast<int>(tunnels.size())) {
    ++current;
    std::ostringstream next;
    next << local;
    start_next_tunnel(next.str());
    return;
  }
  core::Tunnel::on_tunnel_started(tunnel_id, name, result, endpoint, local);
  if (result.type != 0) stop();
}

void Tunnel::on_relay_connected(int, const std::string&, const std::string& ep,
                                const std::string& token) {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
  core::Tunnel::on_relay_connected(tunnel_id, name, ep, token);
}

void Tunnel::on_tunnel_stopped(int, const std::string&) {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
  if (stop_reported) return;
  stop_reported = true;
  core::Tunnel::on_tunnel_stopped(tunnel_id, name);
}

void Tunnel::doStop() {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
  core::Tunnel::doStop();
}

}  // namespace communication::serial
