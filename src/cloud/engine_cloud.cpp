#include "cloud/engine_cloud.hpp"

#include <future>

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "base/qlog/qlog.hpp"
#include "framework/kyapp.hpp"
#include "host/kyapphost.hpp"
#include "platform/paths.hpp"

namespace {

const char* const kControlCentreCaBundle = platform::kCaBundle;
// TLS and compression on the control-centre connections.
const unsigned kControlCentreFlags = 3;

}  // namespace

EngineCloud::~EngineCloud() { Stop(); }

bool EngineCloud::Start(KyApp& app, boost::asio::io_context& io) {
  io_ = &io;
  proxy_ = std::make_unique<kcc::client::ProxyController>(
      platform::SystemPath(kControlCentreCaBundle), kControlCentreFlags);
  manager_ = std::make_unique<kcc::client::Manager>(io, *proxy_);
  boost::system::error_code error;
  if (manager_->start(true, error) != 0) {
    QLOG_ERROR(qlog::default_logger()) << "Failed to start KCC Client Manager with error : "
                                       << error.category().name() << ':' << error.value();
    manager_.reset();
    proxy_.reset();
    return false;
  }
  // The desktop permissions are checked before the portal side comes up;
  // a missing one does not stop the start.
  if (auto* host = dynamic_cast<KyAppHost*>(&app)) host->CheckSystemPermissions();
  controller_ = boost::make_shared<HostController>(*manager_, io);
  // The application holds the controller through the framework's interface;
  // the controller itself lives as long as this start-up keeps it.
  boost::shared_ptr<HostController> kept = controller_;
  app.SetHostPortalConnection(
      std::shared_ptr<HostPortalConnection>(kept.get(), [kept](HostPortalConnection*) {}));
  return true;
}

void EngineCloud::Stop() {
  if (controller_) {
    controller_->stop();
    // The stop runs on the I/O service; wait until it has.
    std::promise<void> stopped;
    boost::asio::post(*io_, [&stopped] { stopped.set_value(); });
    stopped.get_future().wait();
    controller_.reset();
  }
  if (manager_) manager_->stop(true);
  manager_.reset();
  proxy_.reset();
}
