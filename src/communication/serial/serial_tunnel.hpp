// A composite that chains its children: each connects through the loopback
// listener of the one before; the last ends at the composite's local port.
#pragma once

#include "communication/core/core_tunnel.hpp"

namespace communication::serial {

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

  int current = 0;
  bool stop_reported = false;

 protected:
  bool doStart() override;
  void doStop() override;

 private:
  bool start_next_tunnel(const std::string& endpoint);
};

}  // namespace communication::serial
