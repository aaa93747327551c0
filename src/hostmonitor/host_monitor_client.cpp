#include "hostmonitor/host_monitor_client.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <boost/asio/steady_timer.hpp>

#include "base/qlog/qlog.hpp"
#include "platform/paths.hpp"

namespace hostmonitor {

namespace {
qlog::logger& logger() {
  static qlog::logger instance("hostmonitorclient");
  return instance;
}
}  // namespace

struct HMClientPrivateData {
  explicit HMClientPrivateData(boost::asio::io_context& io) : service(io), checkTimer(io) {}

  boost::asio::io_context& service;
  std::string socketPath;
  std::mutex mutex;  // transporter, settings, lastSent
  std::shared_ptr<Transporter> transporter;
  std::shared_ptr<SettingsMessage> settings;
  std::shared_ptr<SettingsMessage> lastSent;
  std::atomic<IListener<HostMonitorEvents::Events>*> listener{nullptr};
  // Guards the check timer, its ticks and `stopped`: once uninitialize has
  // set `stopped` under it, no tick reaches the listener.
  std::recursive_mutex timerMutex;
  bool stopped = true;
  boost::asio::steady_timer checkTimer;
  std::atomic<int> evLoopCheckInterval{10};

  // Ticks the listener and (re-)arms the check timer; a no-op once stopped.
  static void tickAndArm(const std::shared_ptr<HMClientPrivateData>& d) {
    std::lock_guard<std::recursive_mutex> lock(d->timerMutex);
    if (d->stopped) return;
    if (auto* l = d->listener.load()) l->onEvent(HostMonitorEvents::EventLoopCheck);
    d->checkTimer.expires_after(std::chrono::seconds(std::max(1, d->evLoopCheckInterval.load())));
    // The handler holds the data weakly: a wait that completes after the
    // client is gone does nothing.
    std::weak_ptr<HMClientPrivateData> weak = d;
    d->checkTimer.async_wait([weak](const boost::system::error_code& ec) {
      QLOG_TRACE(logger()) << "sendMainLoopEvent : start";
      auto d = weak.lock();
      if (ec == boost::asio::error::operation_aborted || !d) {
        QLOG_TRACE(logger()) << "sendMainLoopEvent : " << ec.message();
        return;
      }
      tickAndArm(d);
    });
  }
};

HostMonitorClient::HostMonitorClient(boost::asio::io_context& service, std::string socketPath)
    : d_(std::make_shared<HMClientPrivateData>(service)) {
  d_->socketPath =
      socketPath.empty() ? platform::SystemPath(Constants::SOCKET_PATH) : std::move(socketPath);
}

HostMonitorClient::~HostMonitorClient() { uninitialize(); }

bool HostMonitorClient::initialize() {
  QLOG_TRACE(logger()) << "HostMonitorClient::initialize : start";
  {
    std::lock_guard<std::recursive_mutex> lock(d_->timerMutex);
    d_->stopped = false;
  }
  std::shared_ptr<Transporter> transporter =
      Transporter::create(Constants::HM_CLIENT_TYPE, d_->service, d_->socketPath);
  {
    std::lock_guard<std::recursive_mutex> lock(transporter->mutex());
    transporter->setNotifier(this);
  }
  {
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->transporter = transporter;
  }
  transporter->start();
  QLOG_TRACE(logger()) << "HostMonitorClient::initialize : end";
  return true;
}

bool HostMonitorClient::uninitialize() {
  QLOG_TRACE(logger()) << "HostMonitorClient::uninitialize : start";
  std::shared_ptr<Transporter> transporter;
  {
    std::lock_guard<std::mutex> lock(d_->mutex);
    transporter.swap(d_->transporter);
  }
  // After stop() no transporter callback runs; then the timer chain ends.
  if (transporter) transporter->stop();
  {
    std::lock_guard<std::recursive_mutex> lock(d_->timerMutex);
    d_->stopped = true;
    d_->checkTimer.cancel();
  }
  QLOG_TRACE(logger()) << "HostMonitorClient::uninitialize : end";
  return true;
}

void HostMonitorClient::handleMessage(MessageSPtr_t message) {
  std::shared_ptr<Transporter> transporter;
  {
    std::lock_guard<std::mutex> lock(d_->mutex);
    transporter = d_->transporter;
  }
  if (transporter && transporter->isConnected()) transporter->write(message);
}

void HostMonitorClient::addSettings(const std::shared_ptr<SettingsMessage>& settings) {
  std::lock_guard<std::mutex> lock(d_->mutex);
  d_->settings = settings;
}

void HostMonitorClient::clearSettings() {
  std::lock_guard<std::mutex> lock(d_->mutex);
  d_->settings.reset();
}

void HostMonitorClient::sendSettings(bool resetToLogOnly) {
  std::shared_ptr<SettingsMessage> toSend;
  {
    std::lock_guard<std::mutex> lock(d_->mutex);
    if (!resetToLogOnly) {
      if (!d_->settings || d_->settings == d_->lastSent) return;
      toSend = d_->settings;
      d_->lastSent = toSend;
    } else {
      d_->lastSent.reset();
      toSend = std::make_shared<SettingsMessage>();
      if (d_->settings) {
        const Configuration& from = d_->settings->configuration;
        Configuration& to = toSend->configuration;
        to.logError = from.logError;
        to.logWarning = from.logWarning;
        to.logInfo = from.logInfo;
        to.logVerbose = from.logVerbose;
      }
    }
  }
  handleMessage(toSend);
}

void HostMonitorClient::setEvLoopCheckInterval(int seconds) { d_->evLoopCheckInterval.store(seconds); }

void HostMonitorClient::setListener(IListener<HostMonitorEvents::Events>* listener) {
  d_->listener.store(listener);
}

IListener<HostMonitorEvents::Events>* HostMonitorClient::getListener() const {
  return d_->listener.load();
}

void HostMonitorClient::onStartCbk(const boost::system::error_code& ec) {
  QLOG_TRACE(logger()) << "HostMonitorClient::onStartCbk : start";
  if (ec) {
    QLOG_TRACE(logger()) << "Error starting connection -> " << ec.message();
    return;
  }
  HMClientPrivateData::tickAndArm(d_);
  sendSettings(false);
}

void HostMonitorClient::onWriteCbk(const boost::system::error_code& ec) {
  if (ec) QLOG_TRACE(logger()) << "Error writting message -> " << ec.message();
}

void HostMonitorClient::onReadCbk(const boost::system::error_code& ec, MessageSPtr_t message) {
  QLOG_TRACE(logger()) << "HostMonitorClient::onReadCbk : start";
  if (ec) {
    QLOG_TRACE(logger()) << "Error reading message -> " << ec.message();
    return;
  }
  if (message && message->type == ActiveConnRequestType) {
    QLOG_TRACE(logger()) << "HostMonitorClient::onReadCbk : ActiveConnRequestType";
    if (auto* l = d_->listener.load()) l->onEvent(HostMonitorEvents::ActiveConnRequest);
  }
}

}  // namespace hostmonitor
