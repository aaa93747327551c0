#include "portal/channel/websocket_connection.hpp"

#include "portal/channel/websocket_connection_impl.hpp"

namespace portal {

WebSocketConnection::WebSocketConnection() : impl_(std::make_shared<WebSocketConnectionImpl>()) {}

WebSocketConnection::~WebSocketConnection() = default;

bool WebSocketConnection::CertificateVerified() const {
  return impl_->CertificateVerified();
}

void WebSocketConnection::RegisterObserver(boost::weak_ptr<WebSocketConnectionObserver> observer) {
  impl_->RegisterObserver(std::move(observer));
}

void WebSocketConnection::Connect(const ConnectionConfig& config) {
  impl_->Connect(config);
}

void WebSocketConnection::Disconnect() {
  impl_->Disconnect();
}

void WebSocketConnection::SendBinaryMessage(const std::string& body, bool wait_ack,
                                            bool wait_response, const std::string& message_id) {
  impl_->SendBinaryMessage(body, wait_ack, wait_response, message_id);
}

void WebSocketConnection::ListRemoteControlDevices(const device::ListFilters& filters,
                                                   const std::string& cursor, int32_t limit) {
  impl_->ListRemoteControlDevices(filters, cursor, limit);
}

void WebSocketConnection::InitiateConnection(const std::string& host_uuid,
                                             const std::string& relay_name,
                                             const std::string& relay_ticket,
                                             const std::string& label) {
  impl_->InitiateConnection(host_uuid, relay_name, relay_ticket, label);
}

void WebSocketConnection::RequestConfirmAccessViaEmail(const std::string& session_id,
                                                       const std::string& user_token) {
  impl_->RequestConfirmAccessViaEmail(session_id, user_token);
}

void WebSocketConnection::CancelConfirmAccessViaEmail(const std::string& session_id,
                                                      int16_t reason) {
  impl_->CancelConfirmAccessViaEmail(session_id, reason);
}

void WebSocketConnection::UpdateLoggedInUser(const std::string& user) {
  impl_->UpdateLoggedInUser(user);
}

void WebSocketConnection::SendAmtActivateSuccessResponse(const std::string& guid,
                                                         const std::string& user_id,
                                                         const std::string& amt_status_text,
                                                         const std::string& ras_network_status,
                                                         const std::string& mps_hostname) {
  impl_->SendAmtActivateSuccessResponse(guid, user_id, amt_status_text, ras_network_status,
                                        mps_hostname);
}

void WebSocketConnection::SendAmtActivateErrorResponse(const std::string& error_code,
                                                       const std::string& error_message,
                                                       const std::string& user_id) {
  impl_->SendAmtActivateErrorResponse(error_code, error_message, user_id);
}

void WebSocketConnection::SendAmtDeactivateSuccessResponse(const std::string& user_id) {
  impl_->SendAmtDeactivateSuccessResponse(user_id);
}

void WebSocketConnection::SendAmtDeactivateErrorResponse(const std::string& error_code,
                                                         const std::string& error_message,
                                                         const std::string& user_id) {
  impl_->SendAmtDeactivateErrorResponse(error_code, error_message, user_id);
}

void WebSocketConnection::SendAmtGetAmtStatusSuccessResponse(
    const std::string& id, const std::string& client_connection_id, const std::string& guid,
    const std::string& amt_status_text, const std::string& ras_network_status,
    const std::string& mps_hostname) {
  impl_->SendAmtGetAmtStatusSuccessResponse(id, client_connection_id, guid, amt_status_text,
                                            ras_network_status, mps_hostname);
}

void WebSocketConnection::SendAmtGetAmtStatusErrorResponse(
    const std::string& error_code, const std::string& error_message, const std::string& id,
    const std::string& client_connection_id) {
  impl_->SendAmtGetAmtStatusErrorResponse(error_code, error_message, id, client_connection_id);
}

}  // namespace portal
