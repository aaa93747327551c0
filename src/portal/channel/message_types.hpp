// Full type names of the messages the portal channel sends and dispatches on.
#pragma once

namespace portal {

namespace response_type {
inline constexpr const char* kResponseAck = "zelvo.rc.transport.Ack";
inline constexpr const char* kResponseNack = "zelvo.rc.transport.Nack";
inline constexpr const char* kDisconnect = "zelvo.rc.transport.Disconnect";
inline constexpr const char* kResponseMessage = "zelvo.rc.transport.Message";
inline constexpr const char* kResponseError = "zelvo.rc.base.QRCErrorResponse";
inline constexpr const char* kResponseListDevices =
    "zelvo.rc.portal.cm.device.ListRemoteControlDevicesResponse";
inline constexpr const char* kResponseInitiateConnection =
    "zelvo.rc.portal.cm.guest.GuestFetchConnectResponse";
inline constexpr const char* kResponseConfirmAccessViaEmail =
    "zelvo.rc.portal.cm.device.ConfirmAccessViaEmailResponse";
inline constexpr const char* kResponseCancelConfirmAccessViaEmail =
    "zelvo.rc.portal.cm.device.CancelConfirmAccessViaEmailResponse";
inline constexpr const char* kResponseAmtActivateSuccess =
    "zelvo.rc.portal.cm.device.AmtActivateSuccess";
inline constexpr const char* kResponseAmtActivateError =
    "zelvo.rc.portal.cm.device.AmtActivateError";
inline constexpr const char* kResponseAmtDeactivateSuccess =
    "zelvo.rc.portal.cm.device.AmtDeactivateSuccess";
inline constexpr const char* kResponseAmtDeactivateError =
    "zelvo.rc.portal.cm.device.AmtDeactivateError";
inline constexpr const char* kResponseAmtGetAmtStatus =
    "zelvo.rc.portal.cm.device.AmtGetAmtStatusResponse";
}  // namespace response_type

namespace notification_type {
inline constexpr const char* kNotificationListDevicesChange =
    "zelvo.rc.portal.cm.device.ListRemoteControlDevicesChangeNotification";
inline constexpr const char* kNotificationConnectionOffer =
    "zelvo.rc.portal.cm.device.DeviceFetchConnect";
}  // namespace notification_type

namespace request_type {
inline constexpr const char* kRequestListDevices =
    "zelvo.rc.portal.cm.device.ListRemoteControlDevicesRequest";
inline constexpr const char* kRequestInitiateConnection =
    "zelvo.rc.portal.cm.guest.GuestFetchConnectRequest";
inline constexpr const char* kRequestConfirmAccessViaEmail =
    "zelvo.rc.portal.cm.device.ConfirmAccessViaEmailRequest";
inline constexpr const char* kRequestCancelConfirmAccessViaEmail =
    "zelvo.rc.portal.cm.device.CancelConfirmAccessViaEmailRequest";
inline constexpr const char* kRequestUpdateLoggedInUser =
    "zelvo.rc.portal.cm.device.UpdateDeviceDataNotification";
inline constexpr const char* kRequestAmtActivate = "zelvo.rc.portal.cm.device.AmtActivateRequest";
inline constexpr const char* kRequestAmtDeactivate =
    "zelvo.rc.portal.cm.device.AmtDeactivateRequest";
inline constexpr const char* kRequestAmtGetAmtStatus =
    "zelvo.rc.portal.cm.device.AmtGetAmtStatusRequest";
}  // namespace request_type

inline constexpr const char* kResponseAck = response_type::kResponseAck;
inline constexpr const char* kResponseNack = response_type::kResponseNack;
inline constexpr const char* kDisconnect = response_type::kDisconnect;
inline constexpr const char* kResponseMessage = response_type::kResponseMessage;
inline constexpr const char* kResponseError = response_type::kResponseError;

}  // namespace portal
