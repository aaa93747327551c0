// Fields of the device-management package whose text is a credential: the
// relay token halves of a connection offer, the AMT passwords and the user
// token of an e-mail confirmation. Whatever prints these messages (log lines,
// the one-line text form) masks the values of these fields.
#pragma once

#include <array>
#include <string_view>

namespace portal {

// Full field names, package and message included.
inline constexpr std::array<std::string_view, 5> kDeviceSecretFields = {
    "zelvo.rc.portal.cm.device.DeviceFetchConnect.relay_ticket",
    "zelvo.rc.portal.cm.device.DeviceFetchConnect.hash",
    "zelvo.rc.portal.cm.device.ConfirmAccessViaEmailRequest.user_token",
    "zelvo.rc.portal.cm.device.AmtActivateRequest.password",
    "zelvo.rc.portal.cm.device.AmtDeactivateRequest.password",
};

}  // namespace portal
