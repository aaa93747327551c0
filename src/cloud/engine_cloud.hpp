// The engine's cloud start-up: the control-centre client and the cloud
// controller, made once the host application is open and handed to it.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/shared_ptr.hpp>

#include "cloud/host_controller.hpp"
#include "host/engine.hpp"
#include "kcc/client.hpp"

class EngineCloud : public CloudStartup {
 public:
  EngineCloud() = default;
  ~EngineCloud() override;

  // Starts the control-centre client manager with the CA bundle of the
  // control centre, makes the controller on it and gives the application a
  // reference. False when the manager does not start.
  bool Start(KyApp& app, boost::asio::io_context& io) override;
  // Stops the controller and the manager and lets them go.
  void Stop() override;

  const boost::shared_ptr<HostController>& controller() const { return controller_; }

 private:
  boost::asio::io_context* io_ = nullptr;
  std::unique_ptr<kcc::client::ProxyController> proxy_;
  std::unique_ptr<kcc::client::Manager> manager_;
  boost::shared_ptr<HostController> controller_;
};
