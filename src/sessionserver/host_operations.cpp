#include "sessionserver/host_operations.hpp"

#include <atomic>

namespace sessionserver {

namespace {
std::atomic<HostOperations*> gOperations{nullptr};
}

HostOperations* GetHostOperations() {
  return gOperations.load();
}

void SetHostOperations(HostOperations* operations) {
  gOperations = operations;
}

}  // namespace sessionserver
