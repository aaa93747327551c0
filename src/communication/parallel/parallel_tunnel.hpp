// A composite that races its children to the same local port: the first to
// start wins, the others are stopped.
#pragma once

#include "communication/core/core_tunnel.hpp"

namespace communication::parallel {

class Tunnel : public core::CompositeTunnel {
 public:
  explicit Tunnel(io_service& io);
  ~Tunnel() override;

  boost::shared_ptr<core::CompositeTunnel> add(const boost::shared_ptr<core::Tunnel>& child) override;
  void on_tunnel_started(int tunnel_id, const std::string& name, const core::error_code& result,
                         const std::string& text,
                         const boost::asio::ip::tcp::endpoint& local) override;
  void on_relay_connected(int tunnel_id, const std::string& name, const std::string& endpoint,
                          const std::string& token) override;
  void on_tunnel_stopped(int tunnel_id, const std::string& name) override;

  int started_tunnel_id = 0;
  int failed_tunnels = 0;

 protected:
  bool doStart() override;
  void doStop() override;

 private:
  void stop_others(int tunnel_id);
};

}  // namespace communication::parallel
