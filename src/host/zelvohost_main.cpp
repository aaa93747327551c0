// Entry point of zelvohost, the host engine.
#include <memory>

#include "cloud/engine_cloud.hpp"
#include "host/engine.hpp"
#include "host/engine_process.hpp"

int main(int argc, char** argv) {
  host::BlockTerminatingSignals();
  SetCloudStartup(std::make_unique<EngineCloud>());
  return KyRegionMain(mac_main, argc, argv);
}
