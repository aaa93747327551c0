// The engine's end of the host-monitor link: connects to the daemon's socket,
// sends it the settings to watch with, forwards the application's heartbeats,
// ticks a timer that makes the application prove its main loop is alive, and
// passes on the daemon's question whether a guest is connected.
#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/core/noncopyable.hpp>

#include "hostmonitor/messages.hpp"
#include "hostmonitor/transporter.hpp"

namespace hostmonitor {

struct HostMonitorEvents {
  enum Events : int {
    ActiveConnRequest = 0,  // answer with an ActiveConnResponseMessage
    EventLoopCheck = 1,     // post work to the main loop that ends in an EventLoopMessage
  };
};

template <typename Event>
class IListener {
 public:
  virtual ~IListener() = default;
  virtual void onEvent(const Event& event) = 0;
};

class HostMonitorBase {
 public:
  virtual ~HostMonitorBase() = default;
  virtual bool initialize() = 0;
  virtual bool uninitialize() = 0;
  virtual void handleMessage(MessageSPtr_t message) = 0;
};

struct HMClientPrivateData;

class HostMonitorClient : boost::noncopyable, public HostMonitorBase, public Notifier {
 public:
  // The client connects to platform::SystemPath(Constants::SOCKET_PATH)
  // unless the path is given.
  explicit HostMonitorClient(boost::asio::io_context& service, std::string socketPath = {});
  ~HostMonitorClient() override;

  bool initialize() override;
  // Cancels the check timer and ends the link; no callback reaches the
  // client afterwards.
  bool uninitialize() override;
  // Writes the message while the link is up; drops it otherwise.
  void handleMessage(MessageSPtr_t message) override;

  void addSettings(const std::shared_ptr<SettingsMessage>& settings);
  void clearSettings();
  // false: sends the stored settings unless that very message was sent last.
  // true: sends a settings message that keeps only the stored log flags.
  void sendSettings(bool resetToLogOnly);
  void setEvLoopCheckInterval(int seconds);
  void setListener(IListener<HostMonitorEvents::Events>* listener);
  IListener<HostMonitorEvents::Events>* getListener() const;

  void onStartCbk(const boost::system::error_code& ec) override;
  void onWriteCbk(const boost::system::error_code& ec) override;
  void onReadCbk(const boost::system::error_code& ec, MessageSPtr_t message) override;

 private:
  std::shared_ptr<HMClientPrivateData> d_;
};

}  // namespace hostmonitor
