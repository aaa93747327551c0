// Entry point of zelvohost, the host engine.
#include <memory>

#include "cloud/engine_cloud.hpp"
#include "guilink/bridge/kyapphostqt.hpp"
#include "host/engine.hpp"
#include "host/engine_process.hpp"
#include "host/kyapphost.hpp"
#include "relay/lumacast.hpp"

int main(int argc, char** argv) {
  host::BoundMallocArenas();
  host::BlockTerminatingSignals();
  SetCloudStartup(std::make_unique<EngineCloud>());
  // The engine's application is the host application with the GUI bridge.
  SetApplicationFactory([](boost::asio::io_context& io) -> std::unique_ptr<KyAppHost> {
    return std::make_unique<KyAppHostQt>(&io);
  });
  // With the bridge, relay clients are the variant that reconnects.
  KyAppHostQt::SetRelayClientQtFactory(
      [] { return static_cast<KyLumacast*>(new relay::KyLumacastQt); });
  // The host application's relay clients are the relay service's.
  KyAppHost::SetRelayClientFactory([] { return static_cast<KyLumacast*>(new relay::KyLumacast); },
                                   [](const std::string& path) {
                                     relay::KyLumacast::setCABundlePath(path);
                                   });
  return KyRegionMain(mac_main, argc, argv);
}
