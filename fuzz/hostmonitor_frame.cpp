// Byte streams from the host-monitor socket: frames are cut as the session
// reads them (8-byte header, then the announced body) and decoded; every
// decoded message must encode and decode to the same bytes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "hostmonitor/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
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
    std::string again = hostmonitor::EncodeBody(*message);
    if (hostmonitor::EncodeBody(*hostmonitor::DecodeBody(again)) != again) std::abort();
  }
  return 0;
}
