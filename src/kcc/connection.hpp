// One control-centre link (plain TCP or TLS): chunk framing, message packing,
// snappy compression, the connection timer and the ordered stop.
#pragma once

#include <boost/asio/deadline_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/shared_ptr.hpp>
#include <deque>
#include <string>

#include "kcc/buffer.hpp"
#include "kcc/manager.hpp"

namespace kcc {

class Connection {
 public:
  using TcpEndPointT = kcc::TcpEndPointT;

  struct MessageStub {
    unsigned flags = 0;  // bit 0: this message's chunks go out uncompressed
    boost::shared_ptr<Message> message;
  };

  // Connection states.
  enum : uint8_t {
    kNew = 0,
    kConnecting = 2,
    kAccepted = 3,
    kRunning = 4,
    kStopping = 5,
    kFailed = 6,
    kStopScheduled = 7
  };

  explicit Connection(Manager& manager);
  Connection(Manager& manager, const TcpEndPointT& endpoint);
  virtual ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void start();
  void stop();
  void scheduleStop();
  void scheduleMessage(const boost::shared_ptr<Message>& message, unsigned flags);
  int init(uint32_t value, uint16_t major, uint16_t minor);
  bool doStartTimer(uint32_t seconds);
  ConnectionUid uid() const;
  bool useCompression() const;
  Manager& manager() const { return manager_; }
  const TcpEndPointT& endpoint() const { return endpoint_; }
  uint8_t state() const { return state_; }
  uint16_t minorVersion() const { return minor_; }

  uint32_t index = kInvalidIndex;  // slot in the manager's table

  virtual void configure(int what, uint32_t value) {}

 protected:
  virtual void doStop() {}
  virtual void doStart() {}
  virtual void onSentMessage(MessageStub&) {}
  virtual void onReceivedMessage() {}
  virtual bool onTimer(bool expired) { return !expired; }

  // Transport, given by the plain and TLS wrappers.
  virtual boost::asio::ip::tcp::socket::lowest_layer_type& socket() = 0;
  virtual void doStartAccepted() = 0;
  virtual void doStartConnecting() = 0;
  virtual void doReadSome() = 0;
  virtual void doWrite(const char* data, uint16_t length) = 0;

  // Completions used by the wrappers.
  void handleConnect(const boost::system::error_code& ec);
  void handleHandshake(const boost::system::error_code& ec);
  void handleRead(const boost::system::error_code& ec, size_t bytes);
  void handleWrite(const boost::system::error_code& ec);
  bool verifyCertificate(bool preverified, boost::asio::ssl::verify_context& context);
  void onError();

  char* readEnd() const { return dataEnd_; }
  size_t recvFreeSize() const;

  uint8_t pending_ = 0;

 private:
  friend struct StartSendData;
  struct InChunk {
    char* data;  // a 1,024-byte cache buffer
    uint16_t length;
  };

  void doClear();
  bool doParseBuffer();
  bool doParseData(const BufferHeader& header, const char* payload);
  bool doDispatchMessages();
  void doReleaseInput();
  bool doSendNextMessage();
  bool doPrepareSendMessage(MessageStub& stub);
  void doSendData(bool force);
  void doStopBase();
  void closeSocket();
  void handleTimer(const boost::system::error_code& ec);
  void handleStartSend(bool force);

  Manager& manager_;
  boost::asio::deadline_timer timer_;
  uint8_t state_ = kNew;
  uint16_t minor_ = 1;
  uint32_t plainChunksLeft_ = 0;
  TcpEndPointT endpoint_;
  std::deque<MessageStub> sendQueue_;

  // Receiving: chunks of the message being gathered, the first read from offset.
  std::deque<InChunk> input_;
  size_t inputOffset_ = 0;
  uint32_t expectedChunks_ = 0;
  char* readBuffer_ = nullptr;
  char* parsePos_ = nullptr;
  char* dataEnd_ = nullptr;

  // Sending: payloads of the chunks to write; the last may still take more messages.
  std::deque<std::string> output_;
  char* writeBuffer_ = nullptr;
  bool writing_ = false;
  bool certificateOk_ = true;
};

template <class T>
class PlainWrapper : public T {
 public:
  template <class... Args>
  explicit PlainWrapper(Manager& manager, Args&&... args)
      : T(manager, std::forward<Args>(args)...), socket_(manager.ioService()) {}
  ~PlainWrapper() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 protected:
  boost::asio::ip::tcp::socket::lowest_layer_type& socket() override { return socket_; }
  void doStartAccepted() override { doReadSome(); }
  void doStartConnecting() override {
    socket_.async_connect(this->endpoint(),
                          [this](const boost::system::error_code& ec) { this->handleConnect(ec); });
  }
  void doReadSome() override {
    socket_.async_read_some(boost::asio::buffer(this->readEnd(), this->recvFreeSize()),
                            [this](const boost::system::error_code& ec, size_t n) {
                              this->handleRead(ec, n);
                            });
  }
  void doWrite(const char* data, uint16_t length) override {
    boost::asio::async_write(socket_, boost::asio::buffer(data, length),
                             [this](const boost::system::error_code& ec, size_t) {
                               this->handleWrite(ec);
                             });
  }

 private:
  boost::asio::ip::tcp::socket socket_;
};

template <class T>
class SecureWrapper : public T {
 public:
  template <class... Args>
  explicit SecureWrapper(Manager& manager, Args&&... args)
      : T(manager, std::forward<Args>(args)...), stream_(manager.ioService(), manager.sslContext()) {}
  ~SecureWrapper() override {
    boost::system::error_code ignored;
    stream_.lowest_layer().close(ignored);
  }

 protected:
  boost::asio::ip::tcp::socket::lowest_layer_type& socket() override {
    return stream_.lowest_layer();
  }
  void doStartAccepted() override {
    stream_.async_handshake(boost::asio::ssl::stream_base::server,
                            [this](const boost::system::error_code& ec) {
                              this->handleHandshake(ec);
                            });
  }
  void doStartConnecting() override {
    stream_.set_verify_mode(boost::asio::ssl::verify_peer);
    stream_.set_verify_callback([this](bool preverified, boost::asio::ssl::verify_context& ctx) {
      return this->verifyCertificate(preverified, ctx);
    });
    stream_.lowest_layer().async_connect(
        this->endpoint(), [this](const boost::system::error_code& ec) { handleSecureConnect(ec); });
  }
  void doReadSome() override {
    stream_.async_read_some(boost::asio::buffer(this->readEnd(), this->recvFreeSize()),
                            [this](const boost::system::error_code& ec, size_t n) {
                              this->handleRead(ec, n);
                            });
  }
  void doWrite(const char* data, uint16_t length) override {
    boost::asio::async_write(stream_, boost::asio::buffer(data, length),
                             [this](const boost::system::error_code& ec, size_t) {
                               this->handleWrite(ec);
                             });
  }

 private:
  void handleSecureConnect(const boost::system::error_code& ec) {
    if (ec) {
      --this->pending_;
      this->onError();
      return;
    }
    stream_.async_handshake(boost::asio::ssl::stream_base::client,
                            [this](const boost::system::error_code& e) { this->handleConnect(e); });
  }

  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream_;
};

}  // namespace kcc
