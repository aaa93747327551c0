// Entry point of zelvohost, the host engine.
#include "host/engine.hpp"
#include "host/engine_process.hpp"

int main(int argc, char** argv) {
  host::BlockTerminatingSignals();
  return KyRegionMain(mac_main, argc, argv);
}
