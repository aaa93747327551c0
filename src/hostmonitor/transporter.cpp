#include "hostmonitor/transporter.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

namespace hostmonitor {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

error_code InvalidArgument() { return error_code(EINVAL, boost::system::system_category()); }
bool Aborted(const error_code& ec) { return ec == asio::error::operation_aborted; }

// Creates the missing folders above a socket path, each readable by its owner only.
void MakeParentFolders(const std::string& path) {
  for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    std::string folder = path.substr(0, slash);
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
      throw boost::system::system_error(errno, boost::system::system_category(),
                                        "host-monitor folder " + folder);
    }
  }
}

}  // namespace

bool PeerIsTrusted(int fd) {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) {
    return false;
  }
  return cred.uid == 0 || cred.uid == geteuid();
}

// --- Session -------------------------------------------------------------

Session::Session(asio::io_context& io) : io_(io), socket_(io) {}

Session::~Session() = default;

void Session::write(const MessageSPtr_t& message, WriteHandler done) {
  std::string frame;
  try {
    if (message) frame = EncodeFrame(*message);
  } catch (const std::exception&) {
  }
  auto self = shared_from_this();
  if (frame.empty()) {
    asio::post(io_, [done] { done(InvalidArgument()); });
    return;
  }
  // Queued on the io_context, so frames from one thread keep their order and
  // a frame in flight is never touched by a later write.
  asio::post(io_, [self, frame = std::move(frame), done = std::move(done)]() mutable {
    self->queue_.push_back({std::move(frame), std::move(done)});
    if (!self->writing_) self->writeNext();
  });
}

void Session::writeNext() {
  if (queue_.empty()) {
    writing_ = false;
    return;
  }
  writing_ = true;
  auto self = shared_from_this();
  asio::async_write(socket_, asio::buffer(queue_.front().frame),
                    [self](const error_code& ec, std::size_t) {
                      Outgoing sent = std::move(self->queue_.front());
                      self->queue_.pop_front();
                      if (ec) {
                        // The rest would fail alike; they end quietly.
                        std::deque<Outgoing> dropped;
                        dropped.swap(self->queue_);
                        self->writing_ = false;
                        sent.done(ec);
                        for (auto& d : dropped) d.done(asio::error::operation_aborted);
                        return;
                      }
                      sent.done(ec);
                      self->writeNext();
                    });
}

void Session::read(ReadHandler done) {
  auto self = shared_from_this();
  asio::async_read(
      socket_, asio::buffer(header_, sizeof header_),
      [self, done](const error_code& ec, std::size_t) {
        if (ec) return done(ec, nullptr);
        std::optional<std::size_t> length =
            ParseHeader(std::string_view(self->header_, sizeof self->header_));
        if (!length) return done(InvalidArgument(), nullptr);
        self->body_.assign(*length, '\0');
        asio::async_read(self->socket_, asio::buffer(self->body_),
                         [self, done](const error_code& ec, std::size_t) {
                           if (ec) return done(ec, nullptr);
                           MessageSPtr_t message;
                           try {
                             message = DecodeBody(self->body_);
                           } catch (const std::exception&) {
                             return done(InvalidArgument(), nullptr);
                           }
                           done(ec, message);
                         });
      });
}

void Session::close() {
  auto self = shared_from_this();
  asio::post(io_, [self] {
    error_code ignored;
    self->socket_.shutdown(Socket::shutdown_both, ignored);
    self->socket_.close(ignored);
  });
}

// --- Transporter ---------------------------------------------------------

std::shared_ptr<Transporter> Transporter::create(const std::string& type, asio::io_context& io,
                                                 const std::string& path) {
  if (type == Constants::HM_SERVER_TYPE) return std::make_shared<Server>(io, path);
  if (type == Constants::HM_CLIENT_TYPE) return std::make_shared<Client>(io, path);
  return nullptr;
}

Transporter::Transporter(asio::io_context& io, std::string path)
    : io_(io), path_(std::move(path)), retryTimer_(io) {}

Transporter::~Transporter() = default;

void Transporter::setNotifier(Notifier* notifier) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  notifier_ = notifier;
}

void Transporter::setPeerCheck(std::function<bool(int fd)> check) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  peerCheck_ = std::move(check);
}

void Transporter::start() {
  connected_.store(false);
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    stopped_ = false;
  }
  doTryConnect();
}

void Transporter::stop() {
  connected_.exchange(false);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  stopped_ = true;
  notifier_ = nullptr;
  retryPending_ = false;
  retryTimer_.cancel();
  if (session_) session_->close();
}

void Transporter::tryConnect(int seconds) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (stopped_) return;
  if (seconds <= 0) {
    doTryConnect();
    return;
  }
  // One retry at a time: a second request while one is armed is the same retry.
  if (retryPending_) return;
  retryPending_ = true;
  retryTimer_.expires_after(std::chrono::seconds(seconds));
  auto self = shared_from_this();
  retryTimer_.async_wait([self](const error_code& ec) {
    std::lock_guard<std::recursive_mutex> lock(self->mutex_);
    if (Aborted(ec) || self->stopped_ || !self->retryPending_) return;
    self->retryPending_ = false;
    self->doTryConnect();
  });
}

std::shared_ptr<Session> Transporter::newSession() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (session_) session_->close();
  session_ = std::make_shared<Session>(io_);
  return session_;
}

void Transporter::handleStart(const error_code& started, const std::shared_ptr<Session>& session) {
  if (Aborted(started)) return;
  error_code ec = started;
  std::function<bool(int)> check;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    check = peerCheck_;
  }
  const int fd = session->socket().native_handle();
  if (!ec && !(check ? check(fd) : PeerIsTrusted(fd))) {
    ec = error_code(EACCES, boost::system::system_category());
    session->close();
  }
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (stopped_ || session != session_) return;
    if (!ec) connected_.exchange(true);
    if (notifier_) notifier_->onStartCbk(ec);
  }
  read(ec);
  if (ec && (!connected_.load() || ec.value() == EACCES)) tryConnect(1);
}

void Transporter::read(const error_code& ec) {
  if (ec) return;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!session_ || stopped_) return;
  auto self = shared_from_this();
  session_->read([self](const error_code& ec, MessageSPtr_t message) {
    self->handleRead(ec, std::move(message));
  });
}

void Transporter::handleRead(const error_code& ec, MessageSPtr_t message) {
  if (Aborted(ec)) return;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (notifier_ && connected_.load()) notifier_->onReadCbk(ec, std::move(message));
  }
  read(ec);
  if (ec && connected_.load()) tryConnect(1);
}

void Transporter::write(const MessageSPtr_t& message) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!session_) return;
  auto self = shared_from_this();
  session_->write(message, [self](const error_code& ec) { self->handleWrite(ec); });
}

void Transporter::handleWrite(const error_code& ec) {
  if (Aborted(ec)) return;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (notifier_ && connected_.load()) notifier_->onWriteCbk(ec);
  }
  if (ec && connected_.load()) tryConnect(1);
}

// --- Server and client ---------------------------------------------------

Server::Server(asio::io_context& io, const std::string& path)
    : Transporter(io, path), acceptor_(io) {
  MakeParentFolders(path);
  asio::local::stream_protocol::endpoint endpoint(path);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  // The frames carry the relay credentials: only the owner may connect.
  if (chmod(path.c_str(), 0600) != 0) {
    throw boost::system::system_error(errno, boost::system::system_category(),
                                      "host-monitor socket " + path);
  }
  acceptor_.listen();
}

// No handler holds the transporter any more: the session's socket closes
// with the session, and there is nobody left to notify.
Server::~Server() {
  error_code ignored;
  acceptor_.close(ignored);
}

void Server::stop() {
  {
    std::lock_guard<std::recursive_mutex> lock(mutex());
    error_code ignored;
    acceptor_.cancel(ignored);
  }
  Transporter::stop();
}

void Server::doTryConnect() {
  std::lock_guard<std::recursive_mutex> lock(mutex());
  std::shared_ptr<Session> session = newSession();
  auto self = shared_from_this();
  acceptor_.async_accept(session->socket(), [self, session](const error_code& ec) {
    self->handleStart(ec, session);
  });
}

Client::Client(asio::io_context& io, const std::string& path) : Transporter(io, path) {}

Client::~Client() = default;

void Client::doTryConnect() {
  std::lock_guard<std::recursive_mutex> lock(mutex());
  std::shared_ptr<Session> session = newSession();
  auto self = shared_from_this();
  session->socket().async_connect(asio::local::stream_protocol::endpoint(path()),
                                  [self, session](const error_code& ec) {
                                    self->handleStart(ec, session);
                                  });
}

}  // namespace hostmonitor
