#include "kcc/connection.hpp"

#include <openssl/x509.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/rfc2818_verification.hpp>
#include <cstring>

#include "base/util/log_text.hpp"
#include "base/util/ssl_verify.hpp"

namespace kcc {

namespace {
// A message is packed into the last output chunk only while this much room is
// left. The room is measured against the whole chunk, its 4-byte header
// included, as peers do: a chunk holding up to 834 payload bytes takes more.
constexpr size_t kPackRoom = 17;

size_t roomLeft(const std::string& chunk) {
  return Buffer::dataCapacity() + kChunkHeaderSize - chunk.size();
}
}  // namespace

Connection::Connection(Manager& manager) : Connection(manager, TcpEndPointT()) {}

Connection::Connection(Manager& manager, const TcpEndPointT& endpoint)
    : manager_(manager), timer_(manager.ioService()), endpoint_(endpoint) {
  QLOG_TRACE(logger()) << static_cast<const void*>(this) << " Connection created";
}

Connection::~Connection() {
  doClear();
  for (auto& c : input_) Buffer::free(c.data);
  input_.clear();
  QLOG_TRACE(logger()) << static_cast<const void*>(this) << " Connection destroyed";
}

ConnectionUid Connection::uid() const { return manager_.doGetConnectionUid(index); }

bool Connection::useCompression() const {
  return (manager_.controller().flags() & Controller::kUseCompression) != 0;
}

size_t Connection::recvFreeSize() const {
  return kReadBufferSize - static_cast<size_t>(dataEnd_ - readBuffer_);
}

void Connection::start() {
  if (readBuffer_ == nullptr) {
    readBuffer_ = Buffer::allocateRead();
    parsePos_ = dataEnd_ = readBuffer_;
  }
  if (index == kInvalidIndex && !manager_.doRegisterConnection(*this)) {
    manager_.deleteConnection(this);
    return;
  }
  certificateOk_ = true;
  if (endpoint_.port() != 0) {
    state_ = kConnecting;
    ++pending_;
    doStartConnecting();
  } else {
    state_ = kAccepted;
    doStart();
    ++pending_;
    doStartAccepted();
  }
}

void Connection::handleConnect(const boost::system::error_code& ec) {
  --pending_;
  if (ec) {
    QLOG_ERROR(logger()) << static_cast<const void*>(this) << " Failed connect to " << endpoint_
                         << ": " << ec.message();
    onError();
    return;
  }
  QLOG_INFO(logger()) << static_cast<const void*>(this) << "Connected to " << endpoint_;
  manager_.controller().onConnect(manager_, uid(), endpoint_);
  ++pending_;
  doReadSome();
  state_ = kRunning;
  doStart();
}

void Connection::handleHandshake(const boost::system::error_code& ec) {
  if (!ec) {
    doReadSome();
    return;
  }
  --pending_;
  onError();
}

bool Connection::verifyCertificate(bool preverified, boost::asio::ssl::verify_context& context) {
  X509_STORE_CTX* store = context.native_handle();
  X509* current = X509_STORE_CTX_get_current_cert(store);
  char subject[256] = {0};
  if (current != nullptr) X509_NAME_oneline(X509_get_subject_name(current), subject, sizeof subject);
  QLOG_DEBUG(logger()) << static_cast<const void*>(this)
                       << " Certificate verify: " << logged(subject) << " "
                       << (preverified ? 1 : 0);
  boost::system::error_condition condition(0, boost::system::generic_category());
  bool ok = false;
  if (!preverified && !SSLVerify(store)) {
    condition = boost::system::error_condition(1, error_category());
  } else {
    std::string host;
    manager_.controller().serverHostName(manager_, uid(), host);
    boost::asio::ssl::rfc2818_verification check(host);
    ok = check(true, context);
    QLOG_DEBUG(logger()) << static_cast<const void*>(this) << " Verifying rfc2818 name \""
                         << logged(host) << "\": " << (ok ? 1 : 0);
    if (!ok) condition = boost::system::error_condition(2, error_category());
  }
  certificateOk_ = certificateOk_ && ok;
  return manager_.controller().onSslVerifyCertificate(manager_, uid(), endpoint_, certificateOk_,
                                                      condition, context);
}

void Connection::handleRead(const boost::system::error_code& ec, size_t bytes) {
  if (ec) {
    --pending_;
    QLOG_DEBUG(logger()) << static_cast<const void*>(this) << " Failed read: error " << ec.value()
                         << ": " << ec.message();
    onError();
    return;
  }
  dataEnd_ += bytes;
  // The read stays counted while its data is handled, so a handler that stops
  // the connection cannot destroy it under the parser.
  const bool parsed = doParseBuffer();
  --pending_;
  if (state_ == kStopping || state_ == kFailed) {
    onError();
    return;
  }
  if (parsed) {
    if (state_ == kAccepted || state_ == kRunning) {
      ++pending_;
      doReadSome();
    } else if (state_ != kStopScheduled) {
      onError();
    }
    return;
  }
  QLOG_DEBUG(logger()) << static_cast<const void*>(this)
                       << " Failed to parse received buffer. Pending " << unsigned(pending_)
                       << " State = " << unsigned(state_);
  if (state_ != kStopScheduled) onError();
}

bool Connection::doParseBuffer() {
  while (dataEnd_ - parsePos_ >= static_cast<ptrdiff_t>(kChunkHeaderSize)) {
    BufferHeader header;
    const char* payload = header.parse(parsePos_);
    QLOG_TRACE(logger()) << "Parsed buffer head: [" << unsigned(header.type) << " "
                         << unsigned(header.flags) << " " << header.size << "]";
    if (header.type != 1 || header.size > kChunkPayloadMax ||
        (state_ == kAccepted && header.flags != 0)) {
      QLOG_INFO(logger()) << "Invalid buffer header: type = " << unsigned(header.type)
                          << " size = " << header.size;
      return false;
    }
    if (dataEnd_ - parsePos_ < static_cast<ptrdiff_t>(header.size + kChunkHeaderSize)) break;
    if (!doParseData(header, payload)) return false;
    parsePos_ += header.size + kChunkHeaderSize;
    if (state_ == kStopScheduled || state_ == kStopping) return false;
  }
  // Unparsed bytes (less than one whole chunk) move to the buffer's start, so
  // a read always has room for the rest of the chunk; the regions may overlap.
  const size_t unparsed = static_cast<size_t>(dataEnd_ - parsePos_);
  if (parsePos_ != readBuffer_) {
    std::memmove(readBuffer_, parsePos_, unparsed);
    parsePos_ = readBuffer_;
    dataEnd_ = readBuffer_ + unparsed;
  }
  return true;
}

bool Connection::doParseData(const BufferHeader& header, const char* payload) {
  char* chunk;
  unsigned long length = header.size;
  if (header.flags & 1) {
    chunk = Buffer::decompress(payload, length);
    if (chunk == nullptr) return false;
  } else {
    chunk = Buffer::allocate();
    std::memcpy(chunk, payload, length);
  }
  input_.push_back({chunk, static_cast<uint16_t>(length)});
  return doDispatchMessages();
}

bool Connection::doDispatchMessages() {
  for (;;) {
    size_t unread = 0;
    for (size_t i = 0; i < input_.size(); ++i)
      unread += input_[i].length - (i == 0 ? inputOffset_ : 0);
    if (unread == 0) {
      doReleaseInput();
      return true;
    }
    if (expectedChunks_ == 0) {
      // The 4-byte chunk count may itself be split over chunks.
      if (unread < 4) return true;
      char head[4];
      size_t got = 0;
      for (size_t i = 0; i < input_.size() && got < 4; ++i) {
        const size_t from = i == 0 ? inputOffset_ : 0;
        const size_t take = std::min<size_t>(4 - got, input_[i].length - from);
        std::memcpy(head + got, input_[i].data + from, take);
        got += take;
      }
      IArchive headAr(head, 4);
      expectedChunks_ = headAr.fixed32();
      // A count of 0, above the limit or below the chunks already held can
      // never complete a message.
      if (expectedChunks_ == 0 || expectedChunks_ > kMaxMessageChunks ||
          expectedChunks_ < input_.size())
        return false;
    }
    if (expectedChunks_ != input_.size()) return true;
    std::string bytes;
    bytes.reserve(unread);
    for (size_t i = 0; i < input_.size(); ++i) {
      const size_t from = i == 0 ? inputOffset_ : 0;
      bytes.append(input_[i].data + from, input_[i].length - from);
    }
    IArchive ar(bytes.data(), bytes.size());
    Message* raw = nullptr;
    try {
      ar.fixed32();
      const uint32_t headerValue = static_cast<uint32_t>(ar.integer(4));
      const unsigned typeIndex = static_cast<unsigned>(ar.integer(2));
      ParseFunction parse = manager_.doGetParserFunction(typeIndex);
      if (parse == nullptr) return false;
      const Protocol_Version version{2, minor_};
      ProtocolVersionScope scope(version);
      QLOG_TRACE(logger()) << "Using protocol version minor = " << minor_;
      parse(raw, &ar);
      raw->header = headerValue;
    } catch (const std::exception&) {
      delete raw;
      return false;
    }
    MessageAutoPtrT message(raw);
    // The message must end in the last chunk it claims to occupy.
    const size_t lastStart = bytes.size() - input_.back().length;
    if (input_.size() > 1 && ar.consumed() <= lastStart) return false;
    const size_t left = bytes.size() - ar.consumed();
    while (input_.size() > 1) {
      Buffer::free(input_.front().data);
      input_.pop_front();
    }
    inputOffset_ = input_.front().length - left;
    expectedChunks_ = 0;

    message->kccExecute(message, *this);
    onReceivedMessage();
    message.reset();
    if (state_ == kStopScheduled || state_ == kStopping || state_ == kFailed) {
      doReleaseInput();
      return false;
    }
  }
}

void Connection::doReleaseInput() {
  for (auto& c : input_) Buffer::free(c.data);
  input_.clear();
  inputOffset_ = 0;
}

int Connection::init(uint32_t, uint16_t, uint16_t minor) {
  state_ = kRunning;
  minor_ = minor;
  return 0;
}

void Connection::scheduleStop() {
  QLOG_DEBUG(logger()) << static_cast<const void*>(this) << " Schedule connection stop";
  state_ = kStopScheduled;
}

void Connection::scheduleMessage(const boost::shared_ptr<Message>& message, unsigned flags) {
  sendQueue_.push_back({flags, message});
  QLOG_TRACE(logger()) << static_cast<const void*>(this) << " Send Message";
  if ((state_ == kAccepted || state_ == kRunning) && !writing_ && output_.empty()) {
    if (!doSendNextMessage()) onError();
  }
}

bool Connection::doSendNextMessage() {
  if (state_ != kAccepted && state_ != kRunning && state_ != kStopScheduled) return true;
  bool packed = false;
  while (!sendQueue_.empty()) {
    if (output_.size() > 1 || (output_.size() == 1 && roomLeft(output_.back()) < kPackRoom)) break;
    MessageStub stub = sendQueue_.front();
    sendQueue_.pop_front();
    if (!doPrepareSendMessage(stub)) return false;
    onSentMessage(stub);
    packed = true;
  }
  if (packed && !writing_) {
    ++pending_;
    boost::asio::post(manager_.ioService(), [this] { handleStartSend(false); });
    return true;
  }
  return packed || state_ != kStopScheduled;
}

bool Connection::doPrepareSendMessage(MessageStub& stub) {
  unsigned typeIndex = 0;
  StoreFunction store = manager_.doGetStoreFunction(stub.message.get(), typeIndex);
  if (store == nullptr) {
    QLOG_ERROR(logger()) << static_cast<const void*>(this) << " Store function not found";
    return false;
  }
  std::string bytes;
  try {
    OArchive ar(bytes);
    ar.fixed32(0);
    ar.integer(stub.message->header);
    ar.integer(typeIndex);
    const Protocol_Version version{2, minor_};
    ProtocolVersionScope scope(version);
    QLOG_TRACE(logger()) << "Using protocol version minor = " << minor_;
    store(stub.message.get(), &ar);
  } catch (const std::exception&) {
    QLOG_ERROR(logger()) << static_cast<const void*>(this) << " Unable to serialize message";
    return false;
  }
  // Spread the bytes over the chunks, starting behind what the last chunk holds.
  const size_t capacity = Buffer::dataCapacity();
  size_t chunks = 0;
  size_t pos = 0;
  if (!output_.empty() && output_.back().size() < capacity) {
    const size_t take = std::min(capacity - output_.back().size(), bytes.size());
    chunks = 1;
    pos = take;
  }
  chunks += (bytes.size() - pos + capacity - 1) / capacity;
  if (chunks > kMaxMessageChunks) {
    QLOG_ERROR(logger()) << static_cast<const void*>(this) << " Unable to serialize message";
    return false;
  }
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((chunks >> (8 * i)) & 0xFF);
  pos = 0;
  if (!output_.empty() && output_.back().size() < capacity) {
    const size_t take = std::min(capacity - output_.back().size(), bytes.size());
    output_.back().append(bytes, 0, take);
    pos = take;
  }
  while (pos < bytes.size()) {
    const size_t take = std::min(capacity, bytes.size() - pos);
    output_.emplace_back(bytes, pos, take);
    pos += take;
  }
  if ((stub.flags & 1) && useCompression()) plainChunksLeft_ = static_cast<uint32_t>(chunks);
  return true;
}

void Connection::handleStartSend(bool force) {
  --pending_;
  if (state_ == kStopping || state_ == kFailed) {
    onError();
    return;
  }
  if (!writing_) doSendData(force);
}

void Connection::doSendData(bool force) {
  if (output_.empty()) {
    if (!doSendNextMessage()) onError();
    return;
  }
  if (!force && output_.size() == 1 && !sendQueue_.empty() &&
      roomLeft(output_.front()) >= kPackRoom) {
    if (!doSendNextMessage()) {
      onError();
      return;
    }
    if (writing_) return;
  }
  const std::string& chunk = output_.front();
  if (writeBuffer_ == nullptr) writeBuffer_ = Buffer::allocateWrite();
  BufferHeader header;
  size_t length;
  if (useCompression() && plainChunksLeft_ == 0) {
    char* end = Buffer::compress(writeBuffer_ + kChunkHeaderSize, chunk.data(), chunk.size());
    length = static_cast<size_t>(end - writeBuffer_ - kChunkHeaderSize);
    header.flags = 1;
  } else {
    std::memcpy(writeBuffer_ + kChunkHeaderSize, chunk.data(), chunk.size());
    length = chunk.size();
    if (plainChunksLeft_ > 0) --plainChunksLeft_;
  }
  header.size = static_cast<uint16_t>(length);
  header.store(writeBuffer_);
  output_.pop_front();
  writing_ = true;
  ++pending_;
  doWrite(writeBuffer_, static_cast<uint16_t>(length + kChunkHeaderSize));
}

void Connection::handleWrite(const boost::system::error_code& ec) {
  --pending_;
  writing_ = false;
  if (ec) {
    onError();
    return;
  }
  if (state_ == kStopping || state_ == kFailed) {
    onError();
    return;
  }
  if (state_ == kStopScheduled && output_.empty() && sendQueue_.empty()) {
    stop();
    return;
  }
  doSendData(false);
}

bool Connection::doStartTimer(uint32_t seconds) {
  if (seconds == 0 || state_ == kStopping || state_ == kFailed) return true;
  timer_.expires_from_now(boost::posix_time::seconds(seconds));
  ++pending_;
  timer_.async_wait([this](const boost::system::error_code& ec) { handleTimer(ec); });
  return true;
}

void Connection::handleTimer(const boost::system::error_code& ec) {
  --pending_;
  if (ec == boost::asio::error::operation_aborted) {
    if (state_ == kStopping || state_ == kFailed) onError();
    return;
  }
  if (state_ == kStopping || state_ == kFailed) {
    onError();
    return;
  }
  if (!onTimer(!ec)) onError();
}

void Connection::closeSocket() {
  boost::system::error_code ignored;
  auto& s = socket();
  if (s.is_open()) {
    s.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    s.close(ignored);
  }
  timer_.cancel(ignored);
}

void Connection::stop() {
  QLOG_TRACE(logger()) << static_cast<const void*>(this)
                       << " Connection Stop - pending events = " << unsigned(pending_);
  if (state_ == kStopping && pending_ != 0) return;
  state_ = kStopping;
  if (pending_ == 0) {
    doStopBase();
    return;
  }
  closeSocket();
}

void Connection::onError() {
  QLOG_DEBUG(logger()) << static_cast<const void*>(this)
                       << " Connection Error - pending = " << unsigned(pending_);
  if (pending_ == 0) {
    doStopBase();
    return;
  }
  if (state_ == kAccepted || state_ == kRunning || state_ == kStopScheduled) {
    closeSocket();
    state_ = kFailed;
  } else if (state_ == kConnecting) {
    closeSocket();
    state_ = kFailed;
  }
}

void Connection::doStopBase() {
  Manager& manager = manager_;
  manager.controller().onDisconnect(manager, uid(), endpoint_, state_ == kStopping);
  doStop();
  sendQueue_.clear();
  manager.doUnregisterConnection(*this);
  manager.deleteConnection(this);
}

void Connection::doClear() {
  doReleaseInput();
  Buffer::freeRead(readBuffer_);
  Buffer::freeWrite(writeBuffer_);
  readBuffer_ = parsePos_ = dataEnd_ = writeBuffer_ = nullptr;
  pending_ = 0;
  state_ = kNew;
  index = kInvalidIndex;
  certificateOk_ = true;
  expectedChunks_ = 0;
  output_.clear();
  writing_ = false;
}

}  // namespace kcc
