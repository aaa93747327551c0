#include "portal/channel/websocket_connection_impl.hpp"

#include <cstdlib>
#include <future>
#include <set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/rfc2818_verification.hpp>

#include "base/qlog/qlog.hpp"
#include "base/util/log_text.hpp"
#include "base/util/ssl_verify.hpp"
#include "base/util/uuid.hpp"
#include "portal/channel/message_types.hpp"
#include "portal/messages/device_secret_fields.hpp"
#include "portal/rest/errors.hpp"
#include "zelvo_rc_base.pb.h"
#include "zelvo_rc_portal_cm_device.pb.h"
#include "zelvo_rc_portal_cm_guest.pb.h"
#include "zelvo_rc_transport.pb.h"

namespace portal {

namespace {

namespace pb = google::protobuf;
namespace dev = zelvo::rc::portal::cm::device;
namespace guest = zelvo::rc::portal::cm::guest;
namespace transport = zelvo::rc::transport;
namespace base = zelvo::rc::base;

qlog::logger& logger() {
  static qlog::logger instance("websocket_connection");
  return instance;
}

constexpr const char* kMask = "******";
constexpr const char* kNotParsed = "could not deserialize message";
// Reported when a given-up request's last error answer carries no numeric code.
constexpr int kUnnumberedServerError = -1;

boost::system::error_code ServerError(int code, const std::string& text) {
  return boost::system::error_code(code, server_error_category::instance(code, text));
}

int ServerCode(const std::string& text) {
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || end == nullptr || *end != '\0' || value == 0 || value > INT32_MAX ||
      value < INT32_MIN)
    return kUnnumberedServerError;
  return static_cast<int>(value);
}

bool IsCredentialField(const pb::FieldDescriptor* field) {
  if (field->full_name() == "zelvo.rc.portal.cm.guest.GuestFetchConnectRequest.relay_ticket")
    return true;
  for (const auto& name : kDeviceSecretFields)
    if (field->full_name() == name) return true;
  return false;
}

}  // namespace

std::string MaskedText(const pb::Message& message) {
  std::unique_ptr<pb::Message> copy(message.New());
  copy->CopyFrom(message);
  const pb::Descriptor* descriptor = copy->GetDescriptor();
  const pb::Reflection* reflection = copy->GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const pb::FieldDescriptor* field = descriptor->field(i);
    if (field->is_repeated() || field->cpp_type() != pb::FieldDescriptor::CPPTYPE_STRING ||
        !IsCredentialField(field))
      continue;
    if (!reflection->GetString(*copy, field).empty())
      reflection->SetString(copy.get(), field, kMask);
  }
  return copy->ShortDebugString();
}

AmtActivationType GetAmtActivationType(const std::string& amt_status_text,
                                       const std::string& ras_network_status) {
  if (amt_status_text != "CLIENT_MODE" && amt_status_text != "ADMIN_MODE") return AAT_UNKOWN;
  if (ras_network_status == "direct") return AAT_LOCAL;
  if (ras_network_status == "outside enterprise") return AAT_PORTAL;
  return AAT_UNKOWN;
}

namespace {

dev::AmtStatus AmtStatusFromText(const std::string& text) {
  if (text == "NOT_AVAILABLE") return dev::NOT_AVAILABLE;
  if (text == "NOT_ACTIVATED") return dev::NOT_ACTIVATED;
  if (text == "CLIENT_MODE") return dev::CLIENT_MODE;
  if (text == "ADMIN_MODE") return dev::ADMIN_MODE;
  return dev::UNKOWN;
}

// An AMT error reply with a new message id.
template <typename Reply>
Reply ErrorReply(const char* type, const std::string& error_code, const std::string& error_message,
                 const std::string& user_id) {
  Reply reply;
  reply.set_zelvo_message_type(type);
  reply.mutable_meta()->set_id(GenerateUUID());
  reply.set_error_code(error_code);
  reply.set_error_message(error_message);
  reply.set_user_id(user_id);
  return reply;
}

const char* ActivationTypeName(int type) {
  if (type == AAT_LOCAL) return "AAT_LOCAL";
  if (type == AAT_PORTAL) return "AAT_PORTAL";
  return "AAT_UNKOWN";
}

}  // namespace

// ---------------------------------------------------------------- lifecycle

WebSocketConnectionImpl::WebSocketConnectionImpl() {
  endpoint_.clear_access_channels(websocketpp::log::alevel::all);
  endpoint_.clear_error_channels(websocketpp::log::elevel::all);
  endpoint_.init_asio();
  endpoint_.start_perpetual();
  endpoint_.set_max_message_size(kMaxMessageSize);
  using std::placeholders::_1;
  using std::placeholders::_2;
  endpoint_.set_tls_init_handler(std::bind(&WebSocketConnectionImpl::on_tls_init, this, _1));
  endpoint_.set_socket_init_handler([](websocketpp::connection_hdl, auto&) {});
  endpoint_.set_open_handler(std::bind(&WebSocketConnectionImpl::on_open, this, _1));
  endpoint_.set_http_handler([](websocketpp::connection_hdl) {});
  endpoint_.set_close_handler(std::bind(&WebSocketConnectionImpl::on_close, this, _1));
  endpoint_.set_fail_handler(std::bind(&WebSocketConnectionImpl::on_fail, this, _1));
  endpoint_.set_message_handler(std::bind(&WebSocketConnectionImpl::on_message, this, _1, _2));
  endpoint_.set_ping_handler([](websocketpp::connection_hdl, std::string) { return true; });
  endpoint_.set_pong_handler(std::bind(&WebSocketConnectionImpl::on_pong, this, _1, _2));
  endpoint_.set_pong_timeout_handler(
      std::bind(&WebSocketConnectionImpl::on_pong_timeout, this, _1, _2));
  ping_timer_ = std::make_unique<boost::asio::steady_timer>(endpoint_.get_io_service());
  io_thread_ = std::thread([this] {
    try {
      endpoint_.run();
    } catch (const std::exception& e) {
      QLOG_ERROR(logger()) << "I/O thread ended: " << e.what();
    }
  });
}

WebSocketConnectionImpl::~WebSocketConnectionImpl() {
  Disconnect();
  endpoint_.stop_perpetual();
  boost::asio::post(endpoint_.get_io_service(), [this] {
    ping_timer_->cancel();
    CancelRetries();
  });
  // A close handshake in progress ends by itself within its time-out; the
  // service is stopped only if something still holds it after that.
  std::promise<void> ended;
  auto done = ended.get_future();
  std::thread waiter([this, &ended] {
    io_thread_.join();
    ended.set_value();
  });
  if (done.wait_for(std::chrono::seconds(15)) != std::future_status::ready) endpoint_.stop();
  waiter.join();
}

void WebSocketConnectionImpl::RegisterObserver(boost::weak_ptr<WebSocketConnectionObserver> o) {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  observer_ = std::move(o);
}

boost::shared_ptr<WebSocketConnectionObserver> WebSocketConnectionImpl::Observer() const {
  std::lock_guard<std::mutex> lock(observer_mutex_);
  return observer_.lock();
}

std::string WebSocketConnectionImpl::Url() const {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return config_.url;
}

std::string WebSocketConnectionImpl::Host() const {
  std::lock_guard<std::mutex> lock(config_mutex_);
  return host_;
}

bool WebSocketConnectionImpl::OnIoThread() const {
  return std::this_thread::get_id() == io_thread_.get_id();
}

void WebSocketConnectionImpl::RunOnIoThread(const std::function<void()>& task) {
  if (OnIoThread()) {
    task();
    return;
  }
  std::promise<void> done;
  boost::asio::post(endpoint_.get_io_service(), [&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

void WebSocketConnectionImpl::Connect(const ConnectionConfig& config) {
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    config_ = config;
  }
  {
    std::lock_guard<std::mutex> lock(report_mutex_);
    report_set_ = false;
    report_retriable_ = false;
    report_retry_after_ = 0;
  }
  const int32_t state = state_;
  if (state == kConnecting || state == kOpen) return;

  websocketpp::lib::error_code ec;
  client::connection_ptr con = endpoint_.get_connection(config.url, ec);
  if (ec) {
    QLOG_ERROR(logger()) << "Could not get underlying connection object: " << ec.value() << " "
                         << ec.message();
    state_ = kFailed;
    return;
  }
  if (!config.proxy.empty()) {
    con->set_proxy(config.proxy, ec);
    if (ec) {
      QLOG_ERROR(logger()) << "Could not get underlying connection object: " << ec.value() << " "
                           << ec.message();
      state_ = kFailed;
      return;
    }
  }
  for (const auto& header : config.headers) con->append_header(header.first, header.second);
  con->set_pong_timeout(static_cast<long>(config.pong_timeout.count()));
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    host_ = con->get_uri()->get_host();
    connection_ = con->get_handle();
  }
  certificate_verified_ = false;
  QLOG_INFO(logger()) << "Websocket connection to " << logged(config.url) << " opening";
  state_ = kConnecting;
  // The connection and its timer are started on the I/O thread, which owns them.
  boost::asio::post(endpoint_.get_io_service(), [this, con] {
    endpoint_.connect(con);
    ArmPingTimer();
  });
}

WebSocketConnectionImpl::context_ptr WebSocketConnectionImpl::on_tls_init(
    websocketpp::connection_hdl) {
  auto context = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::sslv23);
  try {
    context->set_options(boost::asio::ssl::context::default_workarounds |
                         boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
                         boost::asio::ssl::context::single_dh_use);
    context->set_verify_mode(boost::asio::ssl::verify_peer);
    context->set_verify_callback([this](bool preverified, boost::asio::ssl::verify_context& ctx) {
      return verify_certificate(preverified, ctx);
    });
  } catch (const std::exception& e) {
    QLOG_ERROR(logger()) << "TLS set-up failed: " << e.what();
  }
  return context;
}

bool WebSocketConnectionImpl::verify_certificate(bool, boost::asio::ssl::verify_context& ctx) {
  X509_STORE_CTX* store = ctx.native_handle();
  // The chain is judged together with the server's own certificate, through
  // the platform's trust store; the certificate must name the host we asked for.
  if (X509_STORE_CTX_get_error_depth(store) != 0) return true;
  const std::string host = Host();
  bool trusted = SSLVerify(store);
  if (trusted) {
    boost::asio::ssl::rfc2818_verification check(host);
    trusted = check(true, ctx);
  }
  certificate_verified_ = trusted;
  if (trusted) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return true;
  }
  bool ignore = false;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    ignore = config_.ignore_certificate_errors;
  }
  QLOG_WARNING(logger()) << "server certificate of " << logged(host) << " not trusted"
                         << (ignore ? "; accepted as configured" : "; refused");
  if (ignore) X509_STORE_CTX_set_error(store, X509_V_OK);
  return ignore;
}

void WebSocketConnectionImpl::on_open(websocketpp::connection_hdl) {
  QLOG_INFO(logger()) << "Websocket connection to " << logged(Url()) << " opened";
  state_ = kOpen;
  unanswered_pings_ = 0;
  if (auto observer = Observer()) observer->OnConnectionOpened();
  StartSender();
  send_condition_.notify_all();
}

void WebSocketConnectionImpl::on_fail(websocketpp::connection_hdl hdl) {
  websocketpp::lib::error_code ec;
  client::connection_ptr con = endpoint_.get_con_from_hdl(hdl, ec);
  const websocketpp::lib::error_code error = con ? con->get_ec() : ec;
  QLOG_ERROR(logger()) << "Could not create websocket connection to " << logged(Url())
                       << " - error " << error.value() << " " << error.message();
  state_ = kFailed;
  ping_timer_->cancel();
  CancelRetries();
  if (auto observer = Observer())
    observer->OnConnectionClosed(true, 0, ServerError(error.value(), error.message()));
}

void WebSocketConnectionImpl::on_close(websocketpp::connection_hdl hdl) {
  websocketpp::lib::error_code ec;
  client::connection_ptr con = endpoint_.get_con_from_hdl(hdl, ec);
  const websocketpp::lib::error_code error = con ? con->get_ec() : ec;
  QLOG_INFO(logger()) << "Websocket connection to " << logged(Url())
                      << " closed, reason: " << error.message() << " (error code: " << error.value()
                      << ")";
  state_ = kClosing;
  ping_timer_->cancel();
  CancelRetries();
  {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    stop_sender_ = true;
    RequeueAtClose();
  }
  send_condition_.notify_all();
  StopSender();
  // An AMT order still unanswered cannot be answered over a new connection.
  amt_busy_ = false;
  state_ = kClosed;
  bool set = false;
  bool retriable = false;
  uint32_t retry_after = 0;
  boost::system::error_code report;
  {
    std::lock_guard<std::mutex> lock(report_mutex_);
    set = report_set_;
    retriable = report_retriable_;
    retry_after = report_retry_after_;
    report = report_error_;
  }
  auto observer = Observer();
  if (!observer) return;
  if (set)
    observer->OnConnectionClosed(retriable, static_cast<int>(retry_after), report);
  else
    observer->OnConnectionClosed(error.value() != 0, 0,
                                 ServerError(error.value(), error.message()));
}

void WebSocketConnectionImpl::on_message(websocketpp::connection_hdl, client::message_ptr message) {
  // The payload carries tickets, tokens and passwords: only its size is logged.
  QLOG_TRACE(logger()) << "message received (" << message->get_payload().size() << " bytes)";
  ProcessMessages(message->get_payload());
}

void WebSocketConnectionImpl::ArmPingTimer() {
  std::chrono::milliseconds interval;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    interval = config_.ping_interval;
  }
  ping_timer_->expires_after(interval);
  ping_timer_->async_wait(
      [this](const boost::system::error_code& status) { HandleSendPing(status); });
}

void WebSocketConnectionImpl::HandleSendPing(const boost::system::error_code& status) {
  if (status == boost::asio::error::operation_aborted) return;
  if (status) {
    QLOG_ERROR(logger()) << status.message();
    return;
  }
  const int32_t state = state_;
  if (state == kOpen) {
    QLOG_TRACE(logger()) << "sending ping request";
    ++unanswered_pings_;
    websocketpp::connection_hdl hdl;
    {
      std::lock_guard<std::mutex> lock(config_mutex_);
      hdl = connection_;
    }
    websocketpp::lib::error_code ec;
    client::connection_ptr con = endpoint_.get_con_from_hdl(hdl, ec);
    if (con) con->ping("ping request", ec);
    if (ec) QLOG_DEBUG(logger()) << "ping not sent: " << ec.message();
  } else {
    QLOG_DEBUG(logger()) << "connection state " << state << ", not sending ping request";
  }
  ArmPingTimer();
}

void WebSocketConnectionImpl::on_pong(websocketpp::connection_hdl, const std::string&) {
  QLOG_TRACE(logger()) << "pong received";
  unanswered_pings_ = 0;
}

void WebSocketConnectionImpl::on_pong_timeout(websocketpp::connection_hdl, const std::string&) {
  QLOG_INFO(logger()) << "pong timeout";
  if (unanswered_pings_ <= 2) return;
  QLOG_INFO(logger()) << "pong timed out " << unanswered_pings_ << " times - disconnecting...";
  {
    std::lock_guard<std::mutex> lock(report_mutex_);
    report_set_ = true;
    report_retriable_ = true;
    report_retry_after_ = 3;
  }
  Disconnect();
}

void WebSocketConnectionImpl::StartSender() {
  std::lock_guard<std::mutex> lock(sender_mutex_);
  if (sender_.joinable()) return;
  sender_ = std::thread([this] { SendMessages(); });
}

void WebSocketConnectionImpl::StopSender() {
  // on_close and Disconnect may both get here at once: the mutex lets one of
  // them join the thread while the other waits and then finds none.
  std::lock_guard<std::mutex> lock(sender_mutex_);
  if (!sender_.joinable()) return;
  {
    std::lock_guard<std::recursive_mutex> queue(queue_mutex_);
    stop_sender_ = true;
  }
  send_condition_.notify_all();
  sender_.join();
  stop_sender_ = false;
}

void WebSocketConnectionImpl::Disconnect() {
  StopSender();
  // Acknowledgements are read on the I/O thread: waiting there for them would
  // only block their arrival.
  if (!OnIoThread()) {
    std::unique_lock<std::recursive_mutex> lock(queue_mutex_);
    ack_condition_.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::seconds(5),
                              [this] { return waiting_ack_.empty(); });
  }
  const int32_t state = state_;
  if (state != kConnecting && state != kOpen) return;
  const std::string host = Host();
  QLOG_INFO(logger()) << "Websocket connection to " << logged(host) << " closing";
  state_ = kClosing;
  websocketpp::connection_hdl hdl;
  {
    std::lock_guard<std::mutex> lock(config_mutex_);
    hdl = connection_;
  }
  websocketpp::lib::error_code ec;
  client::connection_ptr con = endpoint_.get_con_from_hdl(hdl, ec);
  if (con) {
    con->close(websocketpp::close::status::normal, "", ec);
    // A connection still opening cannot start a close handshake: end it.
    if (ec && state == kConnecting) {
      websocketpp::lib::error_code ignored;
      con->terminate(ignored);
    }
  }
  if (ec)
    QLOG_ERROR(logger()) << "Could not close connection to " << logged(host) << ": " << ec.value()
                         << " " << ec.message();
}

// ---------------------------------------------------------------- delivery

std::string WebSocketConnectionImpl::GenerateID() {
  return GenerateUUID();
}

void WebSocketConnectionImpl::SendBinaryMessage(const std::string& body, bool wait_ack,
                                                bool wait_response, const std::string& message_id) {
  std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
  transport::Message envelope;
  envelope.set_zelvo_message_type(kResponseMessage);
  envelope.mutable_meta()->set_id(GenerateID());
  envelope.set_body(body);
  MessageDetails entry;
  entry.data = envelope.SerializeAsString();
  entry.wait_ack = wait_ack;
  if (wait_ack) entry.transport_id = envelope.meta().id();
  entry.wait_response = wait_response;
  if (wait_response) {
    entry.message_id = message_id;
    entry.retries_left = kRetries;
  }
  send_queue_.push_back(entry);
  send_condition_.notify_all();
  QLOG_TRACE(logger()) << "added message " << envelope.meta().id() << " to send queue";
}

void WebSocketConnectionImpl::SendMessages() {
  while (!stop_sender_) {
    std::unique_lock<std::recursive_mutex> lock(queue_mutex_);
    // Waits while there is nothing to write or the connection is not open.
    send_condition_.wait(
        lock, [this] { return stop_sender_ || (state_ == kOpen && !send_queue_.empty()); });
    if (stop_sender_) break;
    MessageDetails entry = send_queue_.front();
    send_queue_.pop_front();
    if (entry.wait_ack) {
      waiting_ack_.push_back(entry);
      QLOG_TRACE(logger()) << "moved message " << entry.transport_id
                           << " from send queue to waiting ACK";
    }
    if (entry.wait_response) {
      waiting_response_.push_back(entry);
      QLOG_TRACE(logger()) << "moved message " << entry.message_id
                           << " from send queue to waiting response";
    }
    websocketpp::connection_hdl hdl;
    {
      std::lock_guard<std::mutex> config(config_mutex_);
      hdl = connection_;
    }
    websocketpp::lib::error_code ec;
    client::connection_ptr con = endpoint_.get_con_from_hdl(hdl, ec);
    if (con) ec = con->send(entry.data, websocketpp::frame::opcode::binary);
    // The frame holds user tokens and tickets: its size and ids are logged.
    QLOG_DEBUG(logger()) << "sent message (" << entry.data.size() << " bytes) (transport id "
                         << entry.transport_id << ") (message id " << entry.message_id << ")";
  }
}

void WebSocketConnectionImpl::ProcessMessages(const std::string& payload) {
  base::QRCMessageType type;
  type.ParseFromString(payload);
  const std::string& name = type.zelvo_message_type();
  QLOG_TRACE(logger()) << "Process message " << logged(name);
  if (name == kResponseAck)
    ParseAckMessage(payload, false);
  else if (name == kResponseNack)
    ParseAckMessage(payload, true);
  else if (name == kDisconnect)
    ParseDisconnectMessage(payload);
  else if (name == kResponseMessage)
    ParseTransportMessage(payload);
}

void WebSocketConnectionImpl::ParseAckMessage(const std::string& frame, bool nack) {
  QLOG_DEBUG(logger()) << (nack ? "Nack message received" : "Ack message received");
  std::string reply_id;
  std::string text;
  bool parsed = false;
  if (nack) {
    transport::Nack message;
    parsed = message.ParseFromString(frame);
    reply_id = message.meta().reply_id();
    text = message.ShortDebugString();
  } else {
    transport::Ack message;
    parsed = message.ParseFromString(frame);
    reply_id = message.meta().reply_id();
    text = message.ShortDebugString();
  }
  if (!parsed) {
    QLOG_ERROR(logger()) << kNotParsed;
    return;
  }
  QLOG_DEBUG(logger()) << (nack ? "Processing NACK message: " : "Processing ACK message: ") << text;
  std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
  for (auto it = waiting_ack_.begin(); it != waiting_ack_.end();) {
    if (it->transport_id == reply_id) {
      it = waiting_ack_.erase(it);
      ack_condition_.notify_all();
      QLOG_TRACE(logger()) << "erased message " << reply_id << " from waiting ACK queue";
    } else {
      ++it;
    }
  }
}

void WebSocketConnectionImpl::ParseDisconnectMessage(const std::string& frame) {
  QLOG_INFO(logger()) << "Disconnect message received";
  transport::Disconnect message;
  if (!message.ParseFromString(frame)) {
    QLOG_ERROR(logger()) << kNotParsed;
    return;
  }
  QLOG_DEBUG(logger()) << "Processing disconnect message: " << message.ShortDebugString();
  const bool retriable = message.retriable() == transport::ENABLED;
  const auto reason = static_cast<int>(message.reason());
  const boost::system::error_code error = ServerError(reason, message.message());
  {
    std::lock_guard<std::mutex> lock(report_mutex_);
    report_set_ = true;
    report_retriable_ = retriable;
    report_retry_after_ = message.retry_after();
    report_error_ = error;
  }
  QLOG_INFO(logger()) << "Disconnect reason: " << reason << " - " << logged(error.message())
                      << "; Do retry: " << (retriable ? 1 : 0)
                      << "; Retry after: " << message.retry_after();
  Disconnect();
}

void WebSocketConnectionImpl::ParseTransportMessage(const std::string& frame) {
  QLOG_TRACE(logger()) << "parse transport message";
  transport::Message envelope;
  base::QRCMessageType type;
  if (!envelope.ParseFromString(frame) || !type.ParseFromString(envelope.body())) {
    QLOG_ERROR(logger()) << kNotParsed;
    return;
  }
  const std::string& name = type.zelvo_message_type();
  const std::string& body = envelope.body();
  QLOG_DEBUG(logger()) << "message type " << logged(name);
  if (name == response_type::kResponseError) {
    ParseErrorMessage(body);
  } else if (name == response_type::kResponseListDevices) {
    ParseListDevicesResponse(body);
  } else if (name == notification_type::kNotificationListDevicesChange) {
    ParseListDevicesChangeNotification(body);
  } else if (name == response_type::kResponseInitiateConnection) {
    ParseInitiateConnectionResponse(body);
  } else if (name == notification_type::kNotificationConnectionOffer) {
    ParseConnectionOfferNotification(body);
  } else if (name == response_type::kResponseConfirmAccessViaEmail) {
    ParseConfirmAccessViaEmailResponse(body);
  } else if (name == response_type::kResponseCancelConfirmAccessViaEmail) {
    ParseCancelConfirmAccessViaEmailResponse(body);
  } else if (name == request_type::kRequestAmtActivate ||
             name == request_type::kRequestAmtDeactivate ||
             name == request_type::kRequestAmtGetAmtStatus) {
    if (amt_busy_.exchange(true)) {
      QLOG_WARNING(logger()) << "An AMT operation is already in progress. Ignoring message...";
      return;
    }
    if (name == request_type::kRequestAmtActivate)
      ParseAmtActivateRequest(body);
    else if (name == request_type::kRequestAmtDeactivate)
      ParseAmtDeactivateRequest(body);
    else
      ParseAmtGetAmtStatusRequest(body);
  }
}

void WebSocketConnectionImpl::ParseErrorMessage(const std::string& body) {
  QLOG_INFO(logger()) << "Received error message";
  base::QRCErrorResponse response;
  if (!response.ParseFromString(body)) {
    QLOG_ERROR(logger()) << kNotParsed;
    return;
  }
  QLOG_DEBUG(logger()) << "Processing error message: " << response.ShortDebugString();
  const std::string& request_id = response.meta().reply_id();
  const base::QRCError& error = response.error();
  const bool retriable = error.retriable() == base::ENABLED;
  QLOG_INFO(logger()) << "Error message for request: " << logged(request_id)
                      << "; name: " << logged(error.name()) << "; code: " << logged(error.code())
                      << "; message: " << logged(error.message());
  QLOG_INFO(logger()) << "Do retry: " << (retriable ? 1 : 0)
                      << "; Retry after: " << error.retry_after()
                      << "; Reason: " << logged(error.message());
  if (!retriable) return;
  if (!error.retry_meta().empty()) {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    for (auto& entry : waiting_response_) {
      if (entry.message_id == request_id) {
        AddRetryMetaToMessage(error.retry_meta(), entry.data);
        break;
      }
    }
  }
  const int code = ServerCode(error.code());
  const unsigned seconds =
      error.retry_after() > 0 ? static_cast<unsigned>(error.retry_after()) : kDefaultRetryDelay;
  ScheduleRetryRequest(request_id, seconds, ServerError(code, error.message()));
}

void WebSocketConnectionImpl::AddRetryMetaToMessage(const std::string& retry_meta,
                                                    std::string& data) {
  QLOG_INFO(logger()) << "adding retry meta " << logged(retry_meta)
                      << "to message, before resending";
  transport::Message envelope;
  base::QRCMessageType type;
  if (!envelope.ParseFromString(data) || !type.ParseFromString(envelope.body())) {
    QLOG_ERROR(logger()) << kNotParsed;
    return;
  }
  if (type.zelvo_message_type() == request_type::kRequestListDevices) {
    dev::ListRemoteControlDevicesRequest request;
    if (!request.ParseFromString(envelope.body())) return;
    request.mutable_meta()->set_retry_meta(retry_meta);
    envelope.set_body(request.SerializeAsString());
  } else if (type.zelvo_message_type() == request_type::kRequestInitiateConnection) {
    guest::GuestFetchConnectRequest request;
    if (!request.ParseFromString(envelope.body())) return;
    request.mutable_meta()->set_retry_meta(retry_meta);
    envelope.set_body(request.SerializeAsString());
  } else {
    return;
  }
  data = envelope.SerializeAsString();
}

void WebSocketConnectionImpl::ScheduleRetryRequest(const std::string& request_id,
                                                   unsigned int seconds,
                                                   const boost::system::error_code& last_error) {
  QLOG_DEBUG(logger()) << "scheduled retry for message " << logged(request_id) << " in " << seconds
                       << " seconds...";
  std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
  // Each request waits on its own timer; a new error answer for the same
  // request replaces its wait, and a replaced or cancelled wait does nothing.
  RetryWait& wait = retries_[request_id];
  if (wait.timer) wait.timer->cancel();
  wait.timer = std::make_shared<boost::asio::steady_timer>(endpoint_.get_io_service());
  wait.last_error = last_error;
  wait.timer->expires_after(std::chrono::seconds(seconds));
  std::weak_ptr<boost::asio::steady_timer> mine = wait.timer;
  wait.timer->async_wait([this, request_id, mine](const boost::system::error_code& status) {
    if (status == boost::asio::error::operation_aborted) return;
    {
      std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
      auto it = retries_.find(request_id);
      if (it == retries_.end() || it->second.timer != mine.lock()) return;
    }
    HandleRetryRequest(request_id, status);
  });
}

void WebSocketConnectionImpl::CancelRetries() {
  std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
  for (auto& wait : retries_) wait.second.timer->cancel();
  retries_.clear();
}

void WebSocketConnectionImpl::HandleRetryRequest(const std::string& request_id,
                                                 const boost::system::error_code&) {
  std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
  boost::system::error_code last_error;
  auto wait = retries_.find(request_id);
  if (wait != retries_.end()) {
    last_error = wait->second.last_error;
    retries_.erase(wait);
  }
  for (auto it = waiting_response_.begin(); it != waiting_response_.end();) {
    if (it->message_id != request_id) {
      ++it;
      continue;
    }
    if (it->retries_left != 0) {
      --it->retries_left;
      send_queue_.push_back(*it);
      const std::string transport_id = it->transport_id;
      const int32_t attempt = kRetries - it->retries_left;
      it = waiting_response_.erase(it);
      send_condition_.notify_all();
      QLOG_DEBUG(logger()) << "will resend message " << transport_id << " (" << logged(request_id)
                           << "), attempt no." << attempt;
    } else {
      QLOG_INFO(logger()) << "Message " << it->transport_id << " (" << logged(request_id)
                          << ") was sent " << kRetries
                          << " times with no response.. will not retry.";
      it = waiting_response_.erase(it);
      if (auto observer = Observer()) observer->OnConnectionError(last_error);
    }
  }
}

void WebSocketConnectionImpl::RemoveFromWaitingResponseQueue(const std::string& reply_id) {
  std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
  for (auto it = waiting_response_.begin(); it != waiting_response_.end();) {
    if (it->message_id == reply_id) {
      it = waiting_response_.erase(it);
      QLOG_TRACE(logger()) << "reply received, erasing message " << reply_id
                           << " from waiting for response queue";
    } else {
      ++it;
    }
  }
}

void WebSocketConnectionImpl::RequeueAtClose() {
  QLOG_DEBUG(logger()) << "moved " << waiting_ack_.size()
                       << " messages from waiting ACK to send queue";
  while (!waiting_ack_.empty()) {
    send_queue_.push_front(waiting_ack_.back());
    waiting_ack_.pop_back();
  }
  ack_condition_.notify_all();
  size_t dropped = 0;
  size_t kept = 0;
  while (!waiting_response_.empty()) {
    MessageDetails entry = waiting_response_.back();
    waiting_response_.pop_back();
    auto pending = pending_confirm_access_.find(entry.message_id);
    if (pending != pending_confirm_access_.end()) {
      pending_confirm_access_.erase(pending);
      send_queue_.push_front(entry);
      ++kept;
    } else {
      ++dropped;
    }
  }
  QLOG_DEBUG(logger()) << "deleted " << dropped
                       << " messages from waiting response queue, will resend " << kept
                       << " messages";
}

size_t WebSocketConnectionImpl::SendQueueSize() const {
  std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
  return send_queue_.size();
}

size_t WebSocketConnectionImpl::WaitingAckSize() const {
  std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
  return waiting_ack_.size();
}

size_t WebSocketConnectionImpl::WaitingResponseSize() const {
  std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
  return waiting_response_.size();
}

size_t WebSocketConnectionImpl::PendingConfirmAccessCount() const {
  std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
  return pending_confirm_access_.size();
}

size_t WebSocketConnectionImpl::PendingRetryCount() const {
  std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
  return retries_.size();
}

// ---------------------------------------------------------------- device operations

void WebSocketConnectionImpl::ListRemoteControlDevices(const device::ListFilters& filters,
                                                       const std::string& cursor, int32_t limit) {
  QLOG_INFO(logger()) << "Request list of devices for search string: " << logged(filters.search);
  dev::ListRemoteControlDevicesRequest request;
  request.set_zelvo_message_type(request_type::kRequestListDevices);
  const std::string id = GenerateID();
  request.mutable_meta()->set_id(id);
  dev::ListFilters* out = request.mutable_filters();
  out->set_search(filters.search);
  out->set_after(filters.after);
  out->set_before(filters.before);
  out->set_host_name(filters.host_name);
  out->set_host_alias(filters.host_alias);
  out->set_logged_in_user(filters.logged_in_user);
  for (const auto& group : filters.groups) out->add_groups(group);
  request.set_cursor(cursor);
  request.set_limit(limit);
  SendBinaryMessage(request.SerializeAsString(), true, true, id);
}

void WebSocketConnectionImpl::InitiateConnection(const std::string& host_uuid,
                                                 const std::string& relay_name,
                                                 const std::string& relay_ticket,
                                                 const std::string& label) {
  QLOG_INFO(logger()) << "Send initiate connection request for " << logged(host_uuid);
  guest::GuestFetchConnectRequest request;
  request.set_zelvo_message_type(request_type::kRequestInitiateConnection);
  const std::string id = GenerateID();
  request.mutable_meta()->set_id(id);
  request.set_host_uuid(host_uuid);
  request.set_relay_name(relay_name);
  request.set_relay_ticket(relay_ticket);
  request.set_label(label);
  SendBinaryMessage(request.SerializeAsString(), true, true, id);
}

void WebSocketConnectionImpl::RequestConfirmAccessViaEmail(const std::string& session_id,
                                                           const std::string& user_token) {
  QLOG_INFO(logger()) << "Send confirm access via e-mail request for session "
                      << logged(session_id);
  dev::ConfirmAccessViaEmailRequest request;
  request.set_zelvo_message_type(request_type::kRequestConfirmAccessViaEmail);
  const std::string id = GenerateID();
  request.mutable_meta()->set_id(id);
  request.set_session_id(session_id);
  request.set_user_token(user_token);
  {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    pending_confirm_access_[id] = session_id;
  }
  SendBinaryMessage(request.SerializeAsString(), true, true, id);
}

void WebSocketConnectionImpl::CancelConfirmAccessViaEmail(const std::string& session_id,
                                                          int16_t reason) {
  QLOG_INFO(logger()) << "Cancel confirm access via e-mail request for session "
                      << logged(session_id) << ": reason " << reason;
  dev::CancelConfirmAccessViaEmailRequest request;
  request.set_zelvo_message_type(request_type::kRequestCancelConfirmAccessViaEmail);
  const std::string id = GenerateID();
  request.mutable_meta()->set_id(id);
  request.set_session_id(session_id);
  request.set_reason(
      static_cast<dev::CancelConfirmAccessViaEmailReason>(static_cast<int32_t>(reason)));
  SendBinaryMessage(request.SerializeAsString(), true, true, id);
  std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
  for (auto it = pending_confirm_access_.begin(); it != pending_confirm_access_.end();) {
    if (it->second == session_id)
      it = pending_confirm_access_.erase(it);
    else
      ++it;
  }
}

void WebSocketConnectionImpl::UpdateLoggedInUser(const std::string& user) {
  QLOG_DEBUG(logger()) << "Update logged in user name";
  dev::UpdateDeviceDataNotification notification;
  notification.set_zelvo_message_type(request_type::kRequestUpdateLoggedInUser);
  const std::string id = GenerateID();
  notification.mutable_meta()->set_id(id);
  notification.set_user(user);
  SendBinaryMessage(notification.SerializeAsString(), false, false, id);
}

void WebSocketConnectionImpl::ParseListDevicesResponse(const std::string& body) {
  dev::ListRemoteControlDevicesResponse response;
  const bool parsed = response.ParseFromString(body);
  QLOG_TRACE(logger()) << "parse list devices response " << parsed;
  if (!parsed) {
    QLOG_ERROR(logger()) << kNotParsed;
    return;
  }
  QLOG_DEBUG(logger()) << "Processing list devices response: " << response.ShortDebugString();
  RemoveFromWaitingResponseQueue(response.meta().reply_id());
  std::vector<device::Device> devices;
  devices.reserve(response.devices_size());
  for (const auto& in : response.devices()) {
    device::Device out;
    out.id = in.id();
    out.status = in.status();
    out.host_name = in.host_name();
    out.host_alias = in.host_alias();
    out.user = in.user();
    out.favorite = in.favorite();
    out.cursorIdx = in.cursoridx();
    out.os = in.os();
    out.type = in.type();
    out.osDescription = in.osdescription();
    devices.push_back(std::move(out));
  }
  device::ListPagination pagination{response.pagination().previous(), response.pagination().next()};
  if (auto observer = Observer()) observer->OnReceivedDevicesList(devices, pagination);
}

void WebSocketConnectionImpl::ParseListDevicesChangeNotification(const std::string& body) {
  QLOG_INFO(logger()) << "Received device list change notification";
  dev::ListRemoteControlDevicesChangeNotification notification;
  const bool parsed = notification.ParseFromString(body);
  QLOG_TRACE(logger()) << "parse list devices change notification " << parsed;
  if (!parsed) {
    QLOG_ERROR(logger()) << kNotParsed;
    return;
  }
  QLOG_DEBUG(logger()) << "Processing list devices change notification: "
                       << notification.ShortDebugString();
  if (auto observer = Observer()) observer->OnReceivedDevicesListChanged();
}

void WebSocketConnectionImpl::ParseInitiateConnectionResponse(const std::string& body) {
  guest::GuestFetchConnectResponse response;
  const bool parsed = response.ParseFromString(body);
  QLOG_TRACE(logger()) << "parse initiate connection response " << parsed;
  if (!parsed) {
    QLOG_ERROR(logger()) << kNotParsed;
    return;
  }
  QLOG_DEBUG(logger()) << "Processing initiate connection response: "
                       << response.ShortDebugString();
  RemoveFromWaitingResponseQueue(response.meta().reply_id());
  QLOG_TRACE(logger()) << "label " << logged(response.label()) << "  status " << response.status();
  std::map<std::string, std::string> host_info(response.host_info().begin(),
                                               response.host_info().end());
  if (auto observer = Observer()) {
    QLOG_TRACE(logger()) << "calling observer";
    observer->OnInitiateConnectionResponse(response.label(), host_info);
  }
}

void WebSocketConnectionImpl::ParseConnectionOfferNotification(const std::string& body) {
  dev::DeviceFetchConnect offer;
  const bool parsed = offer.ParseFromString(body);
  QLOG_TRACE(logger()) << "parse connection offer notification " << parsed;
  if (!parsed) {
    QLOG_ERROR(logger()) << kNotParsed;
    return;
  }
  QLOG_DEBUG(logger()) << "Processing connection offer notification: " << MaskedText(offer);
  if (auto observer = Observer())
    observer->OnReceivedConnectionOffer(offer.host_uuid(), offer.relay_name(), offer.relay_ticket(),
                                        offer.label(), offer.user(), offer.hash());
}

void WebSocketConnectionImpl::ParseConfirmAccessViaEmailResponse(const std::string& body) {
  dev::ConfirmAccessViaEmailResponse response;
  const bool parsed = response.ParseFromString(body);
  QLOG_TRACE(logger()) << "parse confirm access via e-mail response " << parsed;
  if (!parsed) {
    QLOG_ERROR(logger()) << kNotParsed;
    return;
  }
  QLOG_DEBUG(logger()) << "Processing confirm access via e-mail response: "
                       << response.ShortDebugString();
  const std::string reply_id = response.meta().reply_id();
  RemoveFromWaitingResponseQueue(reply_id);
  QLOG_INFO(logger()) << "Received response for the confirm access via e-mail for session id "
                      << logged(response.session_id()) << ":  result " << response.result();
  {
    std::lock_guard<std::recursive_mutex> lock(queue_mutex_);
    pending_confirm_access_.erase(reply_id);
  }
  if (auto observer = Observer()) {
    QLOG_TRACE(logger()) << "calling observer";
    observer->OnConfirmAccessViaEmailResponse(
        response.session_id(), static_cast<int>(response.result()), response.user_name());
  }
}

void WebSocketConnectionImpl::ParseCancelConfirmAccessViaEmailResponse(const std::string& body) {
  dev::CancelConfirmAccessViaEmailResponse response;
  const bool parsed = response.ParseFromString(body);
  QLOG_TRACE(logger()) << "parse cancel confirm access via e-mail response " << parsed;
  if (!parsed) {
    QLOG_ERROR(logger()) << kNotParsed;
    return;
  }
  QLOG_DEBUG(logger()) << "Processing cancel confirm access via e-mail response: "
                       << response.ShortDebugString();
  RemoveFromWaitingResponseQueue(response.meta().reply_id());
  QLOG_INFO(logger()) << "Successfully cancelled confirm access via e-mail for session id "
                      << logged(response.session_id());
}

// ---------------------------------------------------------------- AMT

void WebSocketConnectionImpl::ParseAmtActivateRequest(const std::string& body) {
  dev::AmtActivateRequest order;
  const bool parsed = order.ParseFromString(body);
  QLOG_TRACE(logger()) << "parse AMT activate request " << parsed;
  auto observer = parsed ? Observer() : nullptr;
  if (!parsed) QLOG_ERROR(logger()) << "could not deserialize AMT activate request message";
  if (!observer) {
    // Nobody can answer this order: the next one must not be refused for it.
    amt_busy_ = false;
    return;
  }
  const std::string profile = order.profile(), url = order.url(), user_id = order.user_id(),
                    tenant_id = order.tenant_id(), password = order.password();
  order.set_password(kMask);
  QLOG_DEBUG(logger()) << "Processing AMT activate request: " << order.ShortDebugString();
  QLOG_INFO(logger()) << "Received AMT activate request with profile " << logged(profile)
                      << " and URL " << logged(url) << " for user id " << logged(user_id)
                      << " and tenant id " << logged(tenant_id);
  QLOG_TRACE(logger()) << "calling observer";
  observer->OnAmtActivateRequest(url, profile, tenant_id, password, user_id);
}

void WebSocketConnectionImpl::ParseAmtDeactivateRequest(const std::string& body) {
  dev::AmtDeactivateRequest order;
  const bool parsed = order.ParseFromString(body);
  QLOG_TRACE(logger()) << "parse AMT deactivate request " << parsed;
  auto observer = parsed ? Observer() : nullptr;
  if (!parsed) QLOG_ERROR(logger()) << "could not deserialize AMT deactivate request message";
  if (!observer) {
    amt_busy_ = false;
    return;
  }
  const std::string url = order.url(), password = order.password(), user_id = order.user_id();
  order.set_password(kMask);
  QLOG_DEBUG(logger()) << "Processing AMT deactivate request: " << order.ShortDebugString();
  QLOG_INFO(logger()) << "Received AMT deactivate request with URL " << logged(url)
                      << " for user id " << logged(user_id);
  QLOG_TRACE(logger()) << "calling observer";
  observer->OnAmtDeactivateRequest(url, password, user_id);
}

void WebSocketConnectionImpl::ParseAmtGetAmtStatusRequest(const std::string& body) {
  dev::AmtGetAmtStatusRequest order;
  const bool parsed = order.ParseFromString(body);
  QLOG_TRACE(logger()) << "parse AMT Get Status request " << parsed;
  auto observer = parsed ? Observer() : nullptr;
  if (!parsed) QLOG_ERROR(logger()) << "could not deserialize AMT Get Status request message";
  if (!observer) {
    amt_busy_ = false;
    return;
  }
  QLOG_DEBUG(logger()) << "Processing AMT Get Status request: " << order.ShortDebugString();
  QLOG_INFO(logger()) << "Received AMT Get Status request with device_id " << logged(order.id())
                      << " and client connection id " << logged(order.client_connection_id());
  QLOG_TRACE(logger()) << "calling observer";
  observer->OnAmtGetAmtStatusRequest(order.id(), order.client_connection_id());
}

void WebSocketConnectionImpl::SendAmtReply(const pb::Message& reply, const std::string& id) {
  SendBinaryMessage(reply.SerializeAsString(), true, true, id);
  amt_busy_.exchange(false);
}

void WebSocketConnectionImpl::SendAmtActivateSuccessResponse(const std::string& guid,
                                                             const std::string& user_id,
                                                             const std::string& amt_status_text,
                                                             const std::string& ras_network_status,
                                                             const std::string& mps_hostname) {
  dev::AmtActivateSuccess reply;
  reply.set_zelvo_message_type(response_type::kResponseAmtActivateSuccess);
  const std::string id = GenerateID();
  reply.mutable_meta()->set_id(id);
  reply.set_guid(guid);
  reply.set_user_id(user_id);
  reply.set_ras_network_status(ras_network_status);
  reply.set_mps_hostname(mps_hostname);
  const AmtActivationType type = GetAmtActivationType(amt_status_text, ras_network_status);
  reply.set_amt_activation_type(static_cast<dev::AmtActivationType>(type));
  QLOG_INFO(logger()) << "AMT activate derived fields: ras_network_status=\""
                      << logged(ras_network_status) << "\", mps_hostname=\"" << logged(mps_hostname)
                      << "\", amt_activation_type=" << ActivationTypeName(type);
  reply.set_amt_status(AmtStatusFromText(amt_status_text));
  QLOG_INFO(logger()) << "Sending AMT activate success response: " << reply.ShortDebugString();
  SendAmtReply(reply, id);
}

void WebSocketConnectionImpl::SendAmtActivateErrorResponse(const std::string& error_code,
                                                           const std::string& error_message,
                                                           const std::string& user_id) {
  const auto reply = ErrorReply<dev::AmtActivateError>(response_type::kResponseAmtActivateError,
                                                       error_code, error_message, user_id);
  QLOG_INFO(logger()) << "Sending AMT activate error response: " << reply.ShortDebugString();
  SendAmtReply(reply, reply.meta().id());
}

void WebSocketConnectionImpl::SendAmtDeactivateSuccessResponse(const std::string& user_id) {
  dev::AmtDeactivateSuccess reply;
  reply.set_zelvo_message_type(response_type::kResponseAmtDeactivateSuccess);
  const std::string id = GenerateID();
  reply.mutable_meta()->set_id(id);
  reply.set_user_id(user_id);
  QLOG_INFO(logger()) << "Sending AMT deactivate success response: " << reply.ShortDebugString();
  SendAmtReply(reply, id);
}

void WebSocketConnectionImpl::SendAmtDeactivateErrorResponse(const std::string& error_code,
                                                             const std::string& error_message,
                                                             const std::string& user_id) {
  const auto reply = ErrorReply<dev::AmtDeactivateError>(response_type::kResponseAmtDeactivateError,
                                                         error_code, error_message, user_id);
  QLOG_INFO(logger()) << "Sending AMT deactivate error response: " << reply.ShortDebugString();
  SendAmtReply(reply, reply.meta().id());
}

void WebSocketConnectionImpl::SendAmtGetAmtStatusSuccessResponse(
    const std::string& id_field, const std::string& client_connection_id, const std::string& guid,
    const std::string& amt_status_text, const std::string& ras_network_status,
    const std::string& mps_hostname) {
  dev::AmtGetAmtStatusResponse reply;
  reply.set_zelvo_message_type(response_type::kResponseAmtGetAmtStatus);
  const std::string id = GenerateID();
  reply.mutable_meta()->set_id(id);
  reply.set_id(id_field);
  reply.set_client_connection_id(client_connection_id);
  reply.set_guid(guid);
  reply.set_ras_network_status(ras_network_status);
  reply.set_mps_hostname(mps_hostname);
  const AmtActivationType type = GetAmtActivationType(amt_status_text, ras_network_status);
  reply.set_amt_activation_type(static_cast<dev::AmtActivationType>(type));
  QLOG_INFO(logger()) << "AMT get-status derived fields: ras_network_status=\""
                      << logged(ras_network_status) << "\", mps_hostname=\"" << logged(mps_hostname)
                      << "\", amt_activation_type=" << ActivationTypeName(type);
  reply.set_amt_status(AmtStatusFromText(amt_status_text));
  QLOG_INFO(logger()) << "Sending AMT Get Status response: " << reply.ShortDebugString();
  SendAmtReply(reply, id);
}

void WebSocketConnectionImpl::SendAmtGetAmtStatusErrorResponse(
    const std::string& error_code, const std::string& error_message, const std::string& id_field,
    const std::string& client_connection_id) {
  dev::AmtGetAmtStatusResponse reply;
  reply.set_zelvo_message_type(response_type::kResponseAmtGetAmtStatus);
  const std::string id = GenerateID();
  reply.mutable_meta()->set_id(id);
  reply.set_error_code(error_code);
  reply.set_error_message(error_message);
  reply.set_id(id_field);
  reply.set_client_connection_id(client_connection_id);
  reply.set_guid("");
  reply.set_amt_status(dev::UNKOWN);
  reply.set_amt_activation_type(dev::AAT_UNKOWN);
  QLOG_INFO(logger()) << "Sending AMT Get Status response: " << reply.ShortDebugString();
  SendAmtReply(reply, id);
}

}  // namespace portal
