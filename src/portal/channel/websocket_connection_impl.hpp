// The portal channel's implementation: the websocket client endpoint with its
// own I/O thread, the sender thread, the three queues and the retry waits.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include "portal/channel/websocket_connection.hpp"

namespace google::protobuf {
class Message;
}

namespace portal {

// One queued outgoing frame.
struct MessageDetails {
  std::string data;  // the serialized envelope
  bool wait_ack = false;
  std::string transport_id;  // the envelope's id, when wait_ack
  bool wait_response = false;
  int32_t retries_left = 0;  // resends still allowed after error answers
  std::string message_id;    // the inner message's id, when wait_response
};

// The one-line text of a message with every credential field (relay tickets,
// offer hashes, user tokens, AMT passwords) shown as "******".
std::string MaskedText(const google::protobuf::Message& message);

class WebSocketConnectionImpl {
 public:
  // Largest incoming frame; the connection manager's frames are small.
  static constexpr size_t kMaxMessageSize = 1024 * 1024;
  static constexpr int32_t kRetries = 3;
  static constexpr unsigned kDefaultRetryDelay = 3;  // seconds, when the answer gives none

  enum State : int32_t {
    kIdle = 0,
    kConnecting = 1,
    kOpen = 2,
    kFailed = 3,
    kClosing = 4,
    kClosed = 5
  };

  WebSocketConnectionImpl();
  ~WebSocketConnectionImpl();
  WebSocketConnectionImpl(const WebSocketConnectionImpl&) = delete;
  WebSocketConnectionImpl& operator=(const WebSocketConnectionImpl&) = delete;

  void RegisterObserver(boost::weak_ptr<WebSocketConnectionObserver> observer);
  void Connect(const ConnectionConfig& config);
  void Disconnect();
  bool CertificateVerified() const { return certificate_verified_; }
  int32_t GetState() const { return state_; }

  void SendBinaryMessage(const std::string& body, bool wait_ack, bool wait_response,
                         const std::string& message_id);
  static std::string GenerateID();

  // Every incoming frame (I/O thread; tests and the fuzz target call it directly).
  void ProcessMessages(const std::string& payload);
  // Writes retry_meta into the Meta of a queued device-list or guest
  // fetch-connect request; other frames stay as they are.
  void AddRetryMetaToMessage(const std::string& retry_meta, std::string& data);

  void ListRemoteControlDevices(const device::ListFilters& filters, const std::string& cursor,
                                int32_t limit);
  void InitiateConnection(const std::string& host_uuid, const std::string& relay_name,
                          const std::string& relay_ticket, const std::string& label);
  void RequestConfirmAccessViaEmail(const std::string& session_id, const std::string& user_token);
  void CancelConfirmAccessViaEmail(const std::string& session_id, int16_t reason);
  void UpdateLoggedInUser(const std::string& user);

  void SendAmtActivateSuccessResponse(const std::string& guid, const std::string& user_id,
                                      const std::string& amt_status_text,
                                      const std::string& ras_network_status,
                                      const std::string& mps_hostname);
  void SendAmtActivateErrorResponse(const std::string& error_code, const std::string& error_message,
                                    const std::string& user_id);
  void SendAmtDeactivateSuccessResponse(const std::string& user_id);
  void SendAmtDeactivateErrorResponse(const std::string& error_code,
                                      const std::string& error_message, const std::string& user_id);
  void SendAmtGetAmtStatusSuccessResponse(const std::string& id,
                                          const std::string& client_connection_id,
                                          const std::string& guid,
                                          const std::string& amt_status_text,
                                          const std::string& ras_network_status,
                                          const std::string& mps_hostname);
  void SendAmtGetAmtStatusErrorResponse(const std::string& error_code,
                                        const std::string& error_message, const std::string& id,
                                        const std::string& client_connection_id);

  // Queue sizes and the pending confirm-access count, for diagnostics and tests.
  size_t SendQueueSize() const;
  size_t WaitingAckSize() const;
  size_t WaitingResponseSize() const;
  size_t PendingConfirmAccessCount() const;
  size_t PendingRetryCount() const;
  bool AmtBusy() const { return amt_busy_; }
  // Runs `task` on the I/O thread and waits for it (not from the I/O thread).
  void RunOnIoThread(const std::function<void()>& task);

 private:
  using client = websocketpp::client<websocketpp::config::asio_tls_client>;
  using context_ptr = std::shared_ptr<boost::asio::ssl::context>;

  context_ptr on_tls_init(websocketpp::connection_hdl hdl);
  bool verify_certificate(bool preverified, boost::asio::ssl::verify_context& context);
  void on_open(websocketpp::connection_hdl hdl);
  void on_fail(websocketpp::connection_hdl hdl);
  void on_close(websocketpp::connection_hdl hdl);
  void on_message(websocketpp::connection_hdl hdl, client::message_ptr message);
  void on_pong(websocketpp::connection_hdl hdl, const std::string& payload);
  void on_pong_timeout(websocketpp::connection_hdl hdl, const std::string& payload);
  void HandleSendPing(const boost::system::error_code& status);
  void ArmPingTimer();

  void SendMessages();
  void StartSender();
  void StopSender();
  bool OnIoThread() const;
  std::string Url() const;
  std::string Host() const;

  void ParseAckMessage(const std::string& frame, bool nack);
  void ParseDisconnectMessage(const std::string& frame);
  void ParseTransportMessage(const std::string& frame);
  void ParseErrorMessage(const std::string& body);
  void ScheduleRetryRequest(const std::string& request_id, unsigned int seconds,
                            const boost::system::error_code& last_error);
  void HandleRetryRequest(const std::string& request_id, const boost::system::error_code& status);
  void CancelRetries();
  void RemoveFromWaitingResponseQueue(const std::string& reply_id);
  void RequeueAtClose();

  void ParseListDevicesResponse(const std::string& body);
  void ParseListDevicesChangeNotification(const std::string& body);
  void ParseInitiateConnectionResponse(const std::string& body);
  void ParseConnectionOfferNotification(const std::string& body);
  void ParseConfirmAccessViaEmailResponse(const std::string& body);
  void ParseCancelConfirmAccessViaEmailResponse(const std::string& body);
  void ParseAmtActivateRequest(const std::string& body);
  void ParseAmtDeactivateRequest(const std::string& body);
  void ParseAmtGetAmtStatusRequest(const std::string& body);
  // Serializes a reply, queues it with both flags and frees the AMT slot.
  void SendAmtReply(const google::protobuf::Message& reply, const std::string& id);

  boost::shared_ptr<WebSocketConnectionObserver> Observer() const;

  mutable std::mutex config_mutex_;  // config_ and host_
  ConnectionConfig config_;
  std::string host_;
  mutable std::mutex observer_mutex_;
  boost::weak_ptr<WebSocketConnectionObserver> observer_;

  client endpoint_;
  websocketpp::connection_hdl connection_;
  std::thread io_thread_;
  std::mutex sender_mutex_;  // the sender thread object; stopping joins it once
  std::thread sender_;
  std::atomic<int32_t> state_{kIdle};
  std::atomic<bool> stop_sender_{false};
  std::atomic<bool> amt_busy_{false};
  std::atomic<bool> certificate_verified_{false};

  // Close report: written on the I/O thread, cleared by Connect.
  std::mutex report_mutex_;
  bool report_set_ = false;
  bool report_retriable_ = false;
  uint32_t report_retry_after_ = 0;
  boost::system::error_code report_error_;

  std::unique_ptr<boost::asio::steady_timer> ping_timer_;
  int32_t unanswered_pings_ = 0;

  mutable std::recursive_mutex queue_mutex_;
  std::condition_variable_any send_condition_;
  std::condition_variable_any ack_condition_;
  std::deque<MessageDetails> send_queue_;
  std::deque<MessageDetails> waiting_ack_;
  std::deque<MessageDetails> waiting_response_;
  std::map<std::string, std::string> pending_confirm_access_;  // message id -> session id
  // One wait per request being retried (I/O thread only), with the error that
  // is reported when the request is given up.
  struct RetryWait {
    std::shared_ptr<boost::asio::steady_timer> timer;
    boost::system::error_code last_error;
  };
  std::map<std::string, RetryWait> retries_;
};

}  // namespace portal
