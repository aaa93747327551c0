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
#include "hostmonitor_frames.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ForEachHostMonitorMessage(std::string_view(reinterpret_cast<const char*>(data), size),
                            [](const hostmonitor::MessageSPtr_t& message) {
                              std::string again = hostmonitor::EncodeBody(*message);
                              if (hostmonitor::EncodeBody(*hostmonitor::DecodeBody(again)) != again) std::abort();
                            });
  return 0;
}
