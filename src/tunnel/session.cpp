#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <exception>
#include <sstream>

#include "tunnel/log.hpp"
#include "tunnel/manager_data.hpp"

namespace tunnel {

namespace {

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  std::ostringstream out;
  out << endpoint;
  return out.str();
}

}  // namespace

Session::Session(Manager::Data& manager, boost::asio::io_context& service,
                 std::uint16_t readBufferCount, std::uint16_t writeBufferCount)
    : d_(manager),
      socket_(service),
      resolveTimer_(service),
      readBufferCount_(readBufferCount),
      writeBufferCount_(writeBufferCount),
      readbuf_(static_cast<std::size_t>(readBufferCount) * tunnelBufferSize),
      writebuf_(static_cast<std::size_t>(writeBufferCount) * tunnelBufferSize),
      writebuflen_(writeBufferCount, 0) {
  QLOG_INFO(logger()) << static_cast<const void*>(this) << " Create Session";
}

Session::~Session() {
  destroyed_ = true;
  QLOG_INFO(logger()) << static_cast<const void*>(this) << " Destroying session(" << idx << ")"
                      << " tread = " << tread << " twrite = " << twrite;
  boost::system::error_code ignored;
  if (socket_.is_open()) socket_.close(ignored);
}

std::uint16_t Session::uid() const {
  return idx < d_.sessions.size() ? d_.sessions[idx].uid : 0;
}

// Runs a step of this session; an exception closes the session instead of
// leaving the service thread.
template <typename Fn>
void Session::guarded(const char* what, Fn&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    QLOG_ERROR(logger()) << static_cast<const void*>(this) << " " << what
                         << " failed - closing: " << e.what();
    close();
  } catch (...) {
    QLOG_ERROR(logger()) << static_cast<const void*>(this) << " " << what
                         << " failed - closing";
    close();
  }
}

std::string Session::endpoints() const {
  boost::system::error_code error;
  std::string text;
  const auto local = socket_.local_endpoint(error);
  text += error ? std::string("?") : endpointText(local);
  text += "-";
  const auto remote = socket_.remote_endpoint(error);
  text += error ? std::string("?") : endpointText(remote);
  return text;
}

// --- connecting ----------------------------------------------------------

void Session::resolve(const std::string& host, const std::string& portText) {
  resolving_ = true;
  ++pending;
  resolveTimer_.expires_after(d_.settings.resolveTimeout);
  resolveTimer_.async_wait([this](const boost::system::error_code& error) {
    --pending;
    guarded("resolve deadline", [&] {
      if (!error && resolving_) {
        QLOG_INFO(logger()) << static_cast<const void*>(this) << " resolve timed out - closing";
        resolving_ = false;
        close();
      } else if (closed_) {
        close();
      }
    });
  });
  const std::uint16_t myIdx = idx;
  const std::uint16_t myUid = uid();
  std::weak_ptr<Manager::Data::Service> service = d_.service;
  // Last: a failing resolver closes the session, which then waits for the
  // deadline timer's cancellation before it goes.
  guarded("resolve", [&] {
    d_.settings.resolver->resolve(
        host, portText, [service, myIdx, myUid](bool ok, std::uint32_t a, std::uint16_t p) {
          auto running = service.lock();
          if (!running) return;
          boost::asio::post(*running, [myIdx, myUid, ok, a, p] {
            deliverResolved(myIdx, myUid, ok, a, p);
          });
        });
  });
}

void Session::resolved(bool ok, std::uint32_t resolvedAddress, std::uint16_t resolvedPort) {
  if (!resolving_ || closed_) return;
  resolving_ = false;
  resolveTimer_.cancel();
  guarded("resolved", [&] {
    if (!ok) {
      QLOG_INFO(logger()) << static_cast<const void*>(this) << " resolve failed - closing";
      close();
      return;
    }
    start(tcp::endpoint(boost::asio::ip::address_v4(ntohl(resolvedAddress)), ntohs(resolvedPort)));
  });
}

void Session::start(const tcp::endpoint& endpoint) {
  QLOG_DEBUG(logger()) << pending << " idx = " << idx << " uid = " << uid();
  address = htonl(endpoint.address().to_v4().to_uint());
  port = endpoint.port();
  port2 = 0;
  if (address == 0 || port == 0) {
    // Nothing is ever connected to 0.0.0.0 or to port 0.
    QLOG_INFO(logger()) << static_cast<const void*>(this)
                        << " failed connect - closing: no destination";
    close();
    return;
  }
  if (d_.notify) {
    Manager::Data::NotificationData event;
    event.type = 0;
    event.port = port;
    event.port2 = port2;
    event.address = address;
    event.id = {idx, uid()};
    announced = true;
    d_.addNotification(event);
  }
  if (d_.waitAccept) {
    QLOG_DEBUG(logger()) << static_cast<const void*>(this) << " idx = " << idx
                         << " uid = " << uid();
    state = 1;
    return;
  }
  QLOG_INFO(logger()) << static_cast<const void*>(this) << " Started connect session(" << idx
                      << ") to " << endpoint;
  connectSocket();
}

void Session::accept() {
  if (state != 1 || closed_) return;
  QLOG_INFO(logger()) << static_cast<const void*>(this) << " Server accepted session(" << idx
                      << ") state = " << state << " endpoint "
                      << tcp::endpoint(boost::asio::ip::address_v4(ntohl(address)), port);
  connectSocket();
}

void Session::connectSocket() {
  ++pending;
  state = 2;
  const tcp::endpoint endpoint(boost::asio::ip::address_v4(ntohl(address)), port);
  socket_.async_connect(endpoint, [this](const boost::system::error_code& error) {
    guarded("connect", [&] { handleConnect(error); });
  });
}

void Session::handleConnect(const boost::system::error_code& error) {
  --pending;
  if (error || closed_) {
    QLOG_DEBUG(logger()) << "pending = " << pending << " idx = " << idx << " uid = " << uid();
    QLOG_INFO(logger()) << static_cast<const void*>(this) << " failed connect - closing: "
                        << (error ? error.message() : std::string("closed"));
    close();
    return;
  }
  boost::system::error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  QLOG_DEBUG(logger()) << "Successfully connected session(" << idx << ") " << endpoints();
  state = 3;
  d_.pushComplete(idx);
  readSome(true);
  writeAll();
}

// --- socket to guest -------------------------------------------------------

void Session::readSome(bool) {
  QLOG_TRACE(logger());
  if (!socket_.is_open() || closed_) {
    QLOG_DEBUG(logger()) << "socket not open";
    close();
    return;
  }
  if (state != 3 || receiving_) return;
  if (readFull_ >= readBufferCount_) {
    QLOG_DEBUG(logger()) << "no buffer available";
    return;
  }
  receiving_ = true;
  ++pending;
  char* buffer = readbuf_.data() + static_cast<std::size_t>(readcrtfillidx_) * tunnelBufferSize;
  socket_.async_read_some(boost::asio::buffer(buffer, tunnelBufferSize),
                          [this](const boost::system::error_code& error, std::size_t n) {
                            guarded("read", [&] { handleRead(error, n); });
                          });
}

void Session::handleRead(const boost::system::error_code& error, std::size_t n) {
  --pending;
  receiving_ = false;
  if (error || closed_) {
    QLOG_INFO(logger()) << static_cast<const void*>(this) << " failed read - closing: "
                        << (error ? error.message() : std::string("closed"));
    close();
    return;
  }
  tread += n;
  const char* buffer =
      readbuf_.data() + static_cast<std::size_t>(readcrtfillidx_) * tunnelBufferSize;
  ++readFull_;
  ++pending;
  d_.pushRead(idx, buffer, n);
  readcrtfillidx_ = static_cast<std::uint8_t>((readcrtfillidx_ + 1) % readBufferCount_);
  readSome(false);
}

void Session::copied() {
  ++copiedUnacked_;
}

void Session::requestCompleted() {
  guarded("request completed", [&] {
    --pending;
    readSome(false);
  });
}

void Session::complete() {
  guarded("complete", [&] {
    // Only a Data frame the guest has been handed can be acknowledged; any
    // other Complete would free a buffer still in use.
    if (copiedUnacked_ == 0) {
      QLOG_DEBUG(logger()) << "complete without data idx = " << idx << " uid = " << uid();
      return;
    }
    --copiedUnacked_;
    --readFull_;
    readcrtackidx_ = static_cast<std::uint8_t>((readcrtackidx_ + 1) % readBufferCount_);
    readSome(false);
  });
}

// --- guest to socket -------------------------------------------------------

void Session::overflow(std::uint64_t serial, const char* why) {
  QLOG_INFO(logger()) << static_cast<const void*>(this) << " " << why << " - closing";
  d_.releasePiece(serial);
  frameOpen_ = false;
  closeRequested_ = true;
  close();
}

void Session::write(std::uint64_t serial, const char* data, std::size_t length, bool isEnd) {
  guarded("write", [&] {
    QLOG_DEBUG(logger()) << length << " " << writeFrames_ << " idx = " << idx
                         << " uid = " << uid() << " isend = " << (isEnd ? 1 : 0);
    if (closeRequested_ || closed_) {
      d_.releasePiece(serial);  // behind a close: dropped
      return;
    }
    if (!frameOpen_) {
      if (writeFrames_ >= writeBufferCount_) {
        overflow(serial, "guest data beyond the window");
        return;
      }
      frameOpen_ = true;
      writebuflen_[writecrtfillidx_] = 0;
    }
    std::uint16_t& used = writebuflen_[writecrtfillidx_];
    if (static_cast<std::size_t>(used) + length > tunnelBufferSize) {
      overflow(serial, "guest data frame too large");
      return;
    }
    char* dst = writebuf_.data() + static_cast<std::size_t>(writecrtfillidx_) * tunnelBufferSize +
                used;
    if (!d_.takePiece(serial, dst, data, length)) {
      overflow(serial, "guest data withdrawn");
      return;
    }
    used = static_cast<std::uint16_t>(used + length);
    if (!isEnd) return;
    frameOpen_ = false;
    if (used == 0) {
      d_.pushComplete(idx);  // an empty frame is consumed at once
      return;
    }
    QLOG_DEBUG(logger()) << "done with buffer";
    ++writeFrames_;
    writecrtfillidx_ = static_cast<std::uint8_t>((writecrtfillidx_ + 1) % writeBufferCount_);
    writeAll();
  });
}

void Session::requestClose() {
  guarded("close request", [&] {
    closeRequested_ = true;
    if (frameOpen_) {
      frameOpen_ = false;  // an unfinished frame is never sent
      writebuflen_[writecrtfillidx_] = 0;
    }
    if (state != 3 || writeFrames_ == 0) {
      close();
      return;
    }
    writeAll();
  });
}

void Session::writeAll() {
  QLOG_DEBUG(logger()) << writeFrames_ << " idx = " << idx << " uid = " << uid();
  if (closed_ || (state == 3 && !socket_.is_open())) {
    close();
    return;
  }
  // Before the connection stands, frames are only gathered.
  if (state != 3 || sending_ || writeFrames_ == 0) return;
  const std::size_t n = writebuflen_[writecrtsendidx_];
  sending_ = true;
  ++pending;
  QLOG_DEBUG(logger()) << "write buflen " << n;
  const char* buffer =
      writebuf_.data() + static_cast<std::size_t>(writecrtsendidx_) * tunnelBufferSize;
  boost::asio::async_write(socket_, boost::asio::buffer(buffer, n),
                           [this](const boost::system::error_code& error, std::size_t written) {
                             guarded("write", [&] { handleWrite(error, written); });
                           });
}

void Session::handleWrite(const boost::system::error_code& error, std::size_t n) {
  --pending;
  sending_ = false;
  QLOG_DEBUG(logger()) << "idx = " << idx << " uid = " << uid();
  if (error || closed_) {
    QLOG_INFO(logger()) << static_cast<const void*>(this) << " failed write - closing: "
                        << (error ? error.message() : std::string("closed"));
    close();
    return;
  }
  d_.pushComplete(idx);
  twrite += n;
  writebuflen_[writecrtsendidx_] = 0;
  writecrtsendidx_ = static_cast<std::uint8_t>((writecrtsendidx_ + 1) % writeBufferCount_);
  --writeFrames_;
  if (closeRequested_ && writeFrames_ == 0) {
    close();
    return;
  }
  writeAll();
}

// --- closing -----------------------------------------------------------------

void Session::close() {
  if (destroyed_) return;
  QLOG_DEBUG(logger()) << "idx = " << idx << " uid = " << uid() << " pending = " << pending;
  if (!closed_) {
    closed_ = true;
    resolving_ = false;
    boost::system::error_code ignored;
    resolveTimer_.cancel();
    if (socket_.is_open()) {
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
      socket_.close(ignored);
    }
  }
  if (pending != 0) return;
  const std::uint16_t closedUid = d_.releaseSession(idx);
  d_.pushClose(this, closedUid);
  delete this;
}

}  // namespace tunnel
