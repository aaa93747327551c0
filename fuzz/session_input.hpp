// Hands bytes to a guest session as one received record, as the transport's
// receive completion does, for the fuzz targets of the guest session server.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sessionserver/kysessionsingleserver.hpp"

namespace fuzzinput {

inline void Receive(KySessionSingleServer& session, const std::uint8_t* bytes, std::size_t n) {
  std::memcpy(session.GetReceiveBuffer(), bytes, n);
  KySessionSingle::Block b{};
  b.dcb.DCbCmd = DCB_CMD_RECEIVE;
  b.dcb.DCbBufLen = static_cast<std::uint16_t>(n);
  b.owner = &session;
  KySessionSingle::ktlSessionPostFunction(&b.dcb);
}

}  // namespace fuzzinput
