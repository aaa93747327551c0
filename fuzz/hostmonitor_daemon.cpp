// Byte streams from the host-monitor socket as the daemon reads them: frames
// are cut (8-byte header, then the announced body), decoded, logged and handed
// to the host-monitor engine through the server's read callback. Settings
// must reach the engine's listeners clamped into their ranges, and every
// monitor thread an input starts must be gone when the input ends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "daemon/hostmonitor_server.hpp"
#include "hostmonitor_frames.hpp"
#include "platform/process/memory_process.hpp"

namespace {

class RangeCheck : public hostmonitor::IListener<hostmonitor::HMConfigurationChangedEvent> {
 public:
  void onEvent(const hostmonitor::HMConfigurationChangedEvent& event) override {
    const hostmonitor::Configuration& c = event.configuration;
    const bool ok = c.maxRestartsBeforeCooldown >= 1 && c.maxRestartsBeforeCooldown <= 10 && c.minCooldown >= 1 &&
                    c.maxCooldown <= 120 && c.minCooldown <= c.maxCooldown && c.reachabilityTimeout >= 1 &&
                    c.reachabilityTimeout <= 60 && c.pollTimeMultiplier >= 3 && c.pollTimeMultiplier <= 10;
    if (!ok) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // No tool is ever run from here, whatever the input.
  static platform::process::MemoryProcessSystem processes;
  platform::process::SetProcessSystemForTesting(&processes);
  static boost::asio::io_context io;
  RangeCheck check;
  {
    hostmonitor::HostMonitorServer server(io, "/nonexistent/fuzz/hmsocket");
    server.setRestartAction([] {});
    static_cast<hostmonitor::IGenerator<hostmonitor::HMConfigurationChangedEvent>&>(server.engine())
        .addListener(&check);
    ForEachHostMonitorMessage(std::string_view(reinterpret_cast<const char*>(data), size),
                              [&](const hostmonitor::MessageSPtr_t& message) {
                                server.onReadCbk(boost::system::error_code(), message);
                              });
  }  // the server uninitializes its engine: the monitor thread ends here
  return 0;
}
