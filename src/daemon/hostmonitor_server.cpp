#include "daemon/hostmonitor_server.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <sstream>

#include <boost/system/system_error.hpp>

#include "base/util/log_text.hpp"
#include "platform/paths.hpp"

namespace hostmonitor {

namespace {

qlog::logger& logger() {
  static qlog::logger instance("hostmonitorserver");
  return instance;
}

const char* Enabled(bool flag) { return flag ? "enabled" : "disabled"; }

constexpr const char* kHidden = "******";

[[noreturn]] void Fail(const std::string& what) {
  throw boost::system::system_error(errno, boost::system::system_category(), what);
}

// Makes the folders above the socket, and the socket's own folder private to
// this user: created 0700 when missing; an existing one must belong to this
// user and is set to 0700.
void SecureFolder(const std::string& socketPath) {
  const std::size_t slash = socketPath.rfind('/');
  if (slash == std::string::npos || slash == 0) return;
  const std::string folder = socketPath.substr(0, slash);
  for (std::size_t s = folder.find('/', 1); s != std::string::npos; s = folder.find('/', s + 1)) {
    const std::string parent = folder.substr(0, s);
    if (mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) Fail("host-monitor folder " + parent);
  }
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) Fail("host-monitor folder " + folder);
  struct stat st {};
  if (lstat(folder.c_str(), &st) != 0) Fail("host-monitor folder " + folder);
  if (!S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
    errno = EPERM;
    Fail("host-monitor folder " + folder + " is not a folder of this user");
  }
  if ((st.st_mode & 07777) != 0700 && chmod(folder.c_str(), 0700) != 0) Fail("host-monitor folder " + folder);
}

}  // namespace

std::vector<std::pair<qlog::severity_level, std::string>> DescribeMessage(const MessageSPtr_t& message) {
  std::vector<std::pair<qlog::severity_level, std::string>> lines;
  if (!message) return lines;
  auto add = [&](qlog::severity_level level, const std::string& text) { lines.emplace_back(level, text); };
  switch (message->type) {
    case PollThreadType:
      add(qlog::debug, "Message: PollThreadMessage");
      break;
    case PollLoopType:
      if (auto poll = std::dynamic_pointer_cast<PollLoopMessage>(message)) {
        add(qlog::debug, "Message: PollLoopMessage: Timeout = " + std::to_string(poll->number));
      }
      break;
    case EventLoopType:
      add(qlog::info, "Message: EventLoopType");
      break;
    case SettingsType: {
      add(qlog::info, "Message: SettingsMessage");
      auto settings = std::dynamic_pointer_cast<SettingsMessage>(message);
      if (!settings) break;
      const std::string tab = "\t  ";
      add(qlog::info, tab + "Message: Contents:");
      const LumacastConfiguration& r = settings->lumacast;
      const Configuration& c = settings->configuration;
      add(qlog::info, tab + "Username " + LogText(NarrowLow8(r.username)));
      add(qlog::debug, tab + "Pass: " + (r.pass.empty() ? "" : kHidden));
      add(qlog::info, tab + "Domain: " + LogText(NarrowLow8(r.domain)));
      add(qlog::info, tab + "Url: " + LogText(NarrowLow8(r.url)));
      add(qlog::info, tab + "Prover: " + std::to_string(r.prover));
      add(qlog::info, tab + "Hostname: " + LogText(NarrowLow8(r.hostname)));
      add(qlog::info, tab + "Proxyusr: " + LogText(NarrowLow8(r.proxyusr)));
      add(qlog::debug, tab + "Proxypass: " + (r.proxypass.empty() ? "" : kHidden));
      add(qlog::debug, tab + "SslIgnoreCertificateErrors: " + (r.sslIgnoreCertificateErrors ? "yes" : "no"));
      add(qlog::debug, tab + "SslCABundlePath: " + LogText(r.sslCABundlePath));
      add(qlog::debug, tab + "Log error: " + Enabled(c.logError));
      add(qlog::debug, tab + "Log warning: " + Enabled(c.logWarning));
      add(qlog::debug, tab + "Log info: " + Enabled(c.logInfo));
      add(qlog::debug, tab + "Log verbose: " + Enabled(c.logVerbose));
      add(qlog::info, tab + "Poll thread monitoring: " + Enabled(c.pollThreadMonitoring));
      add(qlog::info, tab + "Poll loop monitoring: " + Enabled(c.pollLoopMonitoring));
      add(qlog::info, tab + "Main loop monitoring: " + Enabled(c.mainLoopMonitoring));
      add(qlog::info, tab + "Host list monitoring: " + Enabled(c.hostListMonitoring));
      add(qlog::info, tab + "Max restarts before cooldown: " + std::to_string(c.maxRestartsBeforeCooldown));
      add(qlog::info, tab + "Min cooldown: " + std::to_string(c.minCooldown));
      add(qlog::info, tab + "Max cooldown: " + std::to_string(c.maxCooldown));
      add(qlog::info, tab + "Reachability timeout: " + std::to_string(c.reachabilityTimeout));
      add(qlog::info, tab + "Poll time multiplier: " + std::to_string(c.pollTimeMultiplier));
      break;
    }
    case ActiveConnResponseType:
      if (auto answer = std::dynamic_pointer_cast<ActiveConnResponseMessage>(message)) {
        add(qlog::info, std::string("Message: ActiveConnResponseType: Active connections: ") +
                            (answer->flag ? "1" : "0"));
      }
      break;
    default:
      add(qlog::error, "Ignore unknown message with type: " + std::to_string(message->type));
      break;
  }
  return lines;
}

void printMsg(const MessageSPtr_t& message) {
  for (const auto& [level, text] : DescribeMessage(message)) QLOG(logger(), level) << text;
}

bool PeerAllowed(uid_t peerUid, pid_t peerPid, uid_t daemonUid, pid_t enginePid) {
  if (peerUid != daemonUid) return false;
  return enginePid <= 0 || peerPid == enginePid;
}

struct HostMonitorServer::Private {
  explicit Private(boost::asio::io_context& io) : io(io) {}
  boost::asio::io_context& io;
  std::string socketPath;
  std::mutex mutex;  // transporter
  std::shared_ptr<Transporter> transporter;
  std::atomic<pid_t> enginePid{0};
  std::function<void()> restart = [] { kill(getpid(), SIGUSR2); };
  Engine engine;
};

HostMonitorServer::HostMonitorServer(boost::asio::io_context& io, std::string socketPath)
    : d_(std::make_unique<Private>(io)) {
  d_->socketPath = socketPath.empty() ? platform::SystemPath(Constants::SOCKET_PATH) : std::move(socketPath);
}

HostMonitorServer::~HostMonitorServer() { uninitialize(); }

void HostMonitorServer::setCABundlePath(const std::string& path) { Engine::setCABundlePath(path); }

void HostMonitorServer::setEnginePid(pid_t pid) { d_->enginePid.store(pid); }

void HostMonitorServer::setRestartAction(std::function<void()> action) {
  std::lock_guard<std::mutex> lock(d_->mutex);
  d_->restart = std::move(action);
}

Engine& HostMonitorServer::engine() { return d_->engine; }

bool HostMonitorServer::initialize() {
  d_->engine.IGenerator<EngineEvent>::addListener(this);
  d_->engine.IGenerator<HMConfigurationChangedEvent>::addListener(this);
  SecureFolder(d_->socketPath);
  unlink(d_->socketPath.c_str());
  std::shared_ptr<Transporter> transporter =
      Transporter::create(Constants::HM_SERVER_TYPE, d_->io, d_->socketPath);
  {
    std::lock_guard<std::recursive_mutex> lock(transporter->mutex());
    transporter->setNotifier(this);
    Private* d = d_.get();
    transporter->setPeerCheck([d](int fd) {
      struct ucred cred {};
      socklen_t size = sizeof cred;
      if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) return false;
      const bool allowed = PeerAllowed(cred.uid, cred.pid, geteuid(), d->enginePid.load());
      if (!allowed) {
        QLOG_ERROR(logger()) << "Refused host-monitor peer: process " << cred.pid << ", user " << cred.uid;
      }
      return allowed;
    });
  }
  {
    std::lock_guard<std::mutex> lock(d_->mutex);
    d_->transporter = transporter;
  }
  transporter->start();
  return true;
}

bool HostMonitorServer::uninitialize() {
  d_->engine.uninitialize();
  std::shared_ptr<Transporter> transporter;
  {
    std::lock_guard<std::mutex> lock(d_->mutex);
    transporter.swap(d_->transporter);
  }
  if (transporter) transporter->stop();
  return true;
}

void HostMonitorServer::handleMessage(MessageSPtr_t message) {
  std::shared_ptr<Transporter> transporter;
  {
    std::lock_guard<std::mutex> lock(d_->mutex);
    transporter = d_->transporter;
  }
  if (transporter && transporter->isConnected()) transporter->write(message);
}

void HostMonitorServer::onStartCbk(const boost::system::error_code& ec) {
  if (!ec) return;
  QLOG_ERROR(logger()) << "Error starting connection -> " << ec.message();
  // A refused peer never had a session: the engine's checks go on.
  if (ec.value() == EACCES) return;
  d_->engine.uninitialize();
}

void HostMonitorServer::onReadCbk(const boost::system::error_code& ec, MessageSPtr_t message) {
  if (!ec) {
    printMsg(message);
    d_->engine.handleMessage(message);
    return;
  }
  QLOG_ERROR(logger()) << "Error reading message -> " << ec.message();
  d_->engine.uninitialize();
}

void HostMonitorServer::onWriteCbk(const boost::system::error_code& ec) {
  if (!ec) return;
  QLOG_ERROR(logger()) << "Error writing message -> " << ec.message();
  d_->engine.uninitialize();
}

void HostMonitorServer::onEvent(const EngineEvent& event) {
  if (event.type == EngineEvent::RestartHost) {
    std::function<void()> restart;
    {
      std::lock_guard<std::mutex> lock(d_->mutex);
      restart = d_->restart;
    }
    if (restart) restart();
  } else if (event.type == EngineEvent::AskActiveConnections) {
    QLOG_INFO(logger()) << "Sending ActiveConnRequestMessage";
    handleMessage(std::make_shared<ActiveConnRequestMessage>());
  }
}

void HostMonitorServer::onEvent(const HMConfigurationChangedEvent&) {}

}  // namespace hostmonitor
