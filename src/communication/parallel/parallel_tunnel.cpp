#include "communication/parallel/parallel_tunnel.hpp"

#include "base/qlog/qlog.hpp"

namespace communication::parallel {

namespace {
qlog::logger& logger() {
  static qlog::logger lg("parallel_tunnel");
  return lg;
}
const boost::asio::ip::tcp::endpoint kEmptyEndpoint;
}  // namespace

Tunnel::Tunnel(io_service& io) : CompositeTunnel(io) {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
}

// The children stop when they are released.
Tunnel::~Tunnel() { QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id; }

boost::shared_ptr<core::CompositeTunnel> Tunnel::add(const boost::shared_ptr<core::Tunnel>& child) {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
  child->timeout = 0;
  child->retry_interval = 0;
  child->max_retries = 0;
  child->local_port = local_port;
  return CompositeTunnel::add(child);
}

bool Tunnel::doStart() {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
  if (tunnels.empty()) {
    core::Tunnel::on_tunnel_started(tunnel_id, name, core::error_code{6}, std::string(),
                                    kEmptyEndpoint);
    started(false);
    return false;
  }
  core::Tunnel::doStart();
  failed_tunnels = 0;
  for (auto& child : tunnels) child->start();
  return started();
}

void Tunnel::on_tunnel_started(int id, const std::string& n, const core::error_code& result,
                               const std::string& text,
                               const boost::asio::ip::tcp::endpoint& local) {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
  if (started_tunnel_id != 0) return;
  if (id == tunnel_id && result.type == 7) {
    // The composite's own time-out ends the attempt whatever is still
    // pending: it is reported and the stop below ends the pending children.
    failed_tunnels = static_cast<int>(tunnels.size());
  } else if (result.type != 0) {
    if (++failed_tunnels != static_cast<int>(tunnels.size())) return;
  } else {
    started_tunnel_id = id;
    stop_others(id);
  }
  core::Tunnel::on_tunnel_started(tunnel_id, n, result, text, local);
  if (result.type != 0) doStop();
}

void Tunnel::on_relay_connected(int, const std::string& n, const std::string& endpoint,
                                const std::string& token) {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
  core::Tunnel::on_relay_connected(tunnel_id, n, endpoint, token);
}

void Tunnel::on_tunnel_stopped(int id, const std::string& n) {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
  if (id == started_tunnel_id || failed_tunnels == static_cast<int>(tunnels.size()))
    core::Tunnel::on_tunnel_stopped(tunnel_id, n);
}

void Tunnel::doStop() {
  QLOG_TRACE(logger()) << "tunnel_id=" << tunnel_id;
  for (auto& child : tunnels) child->stop();
  started_tunnel_id = 0;
  core::Tunnel::doStop();
}

void Tunnel::stop_others(int id) {
  for (auto& child : tunnels)
    if (child->tunnel_id != id) child->stop();
}

}  // namespace communication::parallel
