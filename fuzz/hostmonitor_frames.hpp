// Host-monitor frames cut from a byte stream as the socket session reads
// them: an 8-byte header, then the announced body; a bad header or a cut
// body ends the stream, a body that does not decode is skipped.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "hostmonitor/messages.hpp"

template <typename OnMessage>
void ForEachHostMonitorMessage(std::string_view in, OnMessage&& onMessage) {
  while (in.size() >= hostmonitor::kHeaderSize) {
    std::optional<std::size_t> length = hostmonitor::ParseHeader(in.substr(0, hostmonitor::kHeaderSize));
    if (!length) break;
    in.remove_prefix(hostmonitor::kHeaderSize);
    if (*length > in.size()) break;
    std::string_view body = in.substr(0, *length);
    in.remove_prefix(*length);
    hostmonitor::MessageSPtr_t message;
    try {
      message = hostmonitor::DecodeBody(body);
    } catch (const std::invalid_argument&) {
      continue;
    }
    onMessage(message);
  }
}
