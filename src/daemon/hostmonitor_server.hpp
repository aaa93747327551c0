// The daemon's end of the host-monitor link: listens on the host-monitor
// socket for the engine it started (and nobody else), logs and hands every
// message to the host-monitor engine, and turns that engine's events into
// an active-connection question or a restart of the host engine.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/core/noncopyable.hpp>

#include "base/qlog/qlog.hpp"
#include "daemon/engine.hpp"
#include "hostmonitor/host_monitor_client.hpp"
#include "hostmonitor/transporter.hpp"

namespace hostmonitor {

// The log lines that describe one message: level and text. Passwords are
// never written: they show as "******".
std::vector<std::pair<qlog::severity_level, std::string>> DescribeMessage(const MessageSPtr_t& message);
void printMsg(const MessageSPtr_t& message);

// Whether a peer with these credentials may use the socket: it runs as the
// daemon's user and, once the engine's process id is known (> 0), it is that
// process.
bool PeerAllowed(uid_t peerUid, pid_t peerPid, uid_t daemonUid, pid_t enginePid);

class HostMonitorServer : boost::noncopyable,
                          public HostMonitorBase,
                          public Notifier,
                          public IListener<EngineEvent>,
                          public IListener<HMConfigurationChangedEvent> {
 public:
  // The socket is platform::SystemPath(Constants::SOCKET_PATH) unless given.
  explicit HostMonitorServer(boost::asio::io_context& io, std::string socketPath = {});
  ~HostMonitorServer() override;

  static void setCABundlePath(const std::string& path);

  // Prepares the socket's folder (owned by the daemon's user, 0700), removes
  // a leftover socket and starts accepting. Throws boost::system::system_error
  // when the socket cannot be opened.
  bool initialize() override;
  bool uninitialize() override;
  // Writes the message to the engine while it is connected; drops it otherwise.
  void handleMessage(MessageSPtr_t message) override;

  // Only this process may connect from now on.
  void setEnginePid(pid_t pid);
  // What a restart decision does; by default SIGUSR2 to this process, whose
  // main loop then kills the host engine.
  void setRestartAction(std::function<void()> action);
  Engine& engine();

  void onStartCbk(const boost::system::error_code& ec) override;
  void onWriteCbk(const boost::system::error_code& ec) override;
  void onReadCbk(const boost::system::error_code& ec, MessageSPtr_t message) override;
  void onEvent(const EngineEvent& event) override;
  void onEvent(const HMConfigurationChangedEvent& event) override;

 private:
  struct Private;
  std::unique_ptr<Private> d_;
};

}  // namespace hostmonitor
