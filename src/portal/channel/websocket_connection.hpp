// The portal channel: one long-lived TLS websocket to the portal's connection
// manager. Requests are wrapped in transport envelopes, queued, acknowledged,
// answered or resent; incoming offers, answers and AMT orders reach the
// registered observer on the channel's I/O thread. The channel never
// reconnects by itself: its user decides after OnConnectionClosed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/system/error_code.hpp>
#include <boost/weak_ptr.hpp>

namespace portal {

namespace device {

// Filters of a device-list request.
struct ListFilters {
  std::string search;
  std::string after;
  std::string before;
  std::string host_name;
  std::string host_alias;
  std::string logged_in_user;
  std::vector<std::string> groups;
};

// One device of a device-list answer.
struct Device {
  std::string id;
  bool status = false;
  std::string host_name;
  std::string host_alias;
  std::string user;
  bool favorite = false;
  std::string cursorIdx;
  std::string os;
  std::string type;
  std::string osDescription;
};

struct ListPagination {
  std::string previous;
  std::string next;
};

}  // namespace device

// Arguments of Connect, copied whole into the channel.
struct ConnectionConfig {
  std::string url;                             // wss:// URL of the connection manager
  std::map<std::string, std::string> headers;  // extra fields of the opening handshake
  std::string proxy;                           // HTTP proxy URI; empty: direct
  bool flag = false;                           // kept, not used by the channel
  // Let a server certificate through that fails the trust or name check; the
  // channel then reports the connection as unverified.
  bool ignore_certificate_errors = false;
  // Keep-alive: a ping every ping_interval while open; a pong not seen within
  // pong_timeout counts as missed, and the third miss in a row disconnects.
  std::chrono::milliseconds ping_interval{15000};
  std::chrono::milliseconds pong_timeout{5000};
};

// Receives the channel's events, always on the channel's I/O thread. Held only
// through a weak reference.
class WebSocketConnectionObserver {
 public:
  virtual void OnConnectionClosed(bool retriable, int retry_after,
                                  const boost::system::error_code& error) = 0;
  virtual void OnConnectionOpened() = 0;
  virtual void OnConnectionError(const boost::system::error_code& error) = 0;
  virtual void OnReceivedDevicesList(const std::vector<device::Device>& /*devices*/,
                                     const device::ListPagination& /*pagination*/) {}
  virtual void OnReceivedDevicesListChanged() {}
  virtual void OnReceivedConnectionOffer(const std::string& host_uuid,
                                         const std::string& relay_name,
                                         const std::string& relay_ticket, const std::string& label,
                                         const std::string& user, const std::string& hash) = 0;
  virtual void OnInitiateConnectionResponse(const std::string& /*label*/,
                                            std::map<std::string, std::string>& /*host_info*/) {}
  virtual void OnConfirmAccessViaEmailResponse(const std::string& session_id, int result,
                                               const std::string& user_name) = 0;
  virtual void OnAmtActivateRequest(const std::string& /*url*/, const std::string& /*profile*/,
                                    const std::string& /*tenant_id*/,
                                    const std::string& /*password*/,
                                    const std::string& /*user_id*/) {}
  virtual void OnAmtDeactivateRequest(const std::string& /*url*/, const std::string& /*password*/,
                                      const std::string& /*user_id*/) {}
  virtual void OnAmtGetAmtStatusRequest(const std::string& /*id*/,
                                        const std::string& /*client_connection_id*/) {}

 protected:
  ~WebSocketConnectionObserver() = default;
};

// Activation type sent in the AMT success replies (values of the device
// package's AmtActivationType).
enum AmtActivationType : int { AAT_UNKOWN = 0, AAT_LOCAL = 1, AAT_PORTAL = 2 };
AmtActivationType GetAmtActivationType(const std::string& amt_status_text,
                                       const std::string& ras_network_status);

class WebSocketConnectionImpl;

// The public handle; the only owner of its implementation.
class WebSocketConnection {
 public:
  WebSocketConnection();
  ~WebSocketConnection();
  WebSocketConnection(const WebSocketConnection&) = delete;
  WebSocketConnection& operator=(const WebSocketConnection&) = delete;

  void RegisterObserver(boost::weak_ptr<WebSocketConnectionObserver> observer);
  void Connect(const ConnectionConfig& config);
  void Disconnect();
  // True when the current (or last) connection's server certificate passed
  // the trust and name checks.
  bool CertificateVerified() const;
  void SendBinaryMessage(const std::string& body, bool wait_ack, bool wait_response,
                         const std::string& message_id);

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

 private:
  std::shared_ptr<WebSocketConnectionImpl> impl_;
};

}  // namespace portal
