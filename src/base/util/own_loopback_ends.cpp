#include "base/util/own_loopback_ends.hpp"

#include <mutex>
#include <set>
#include <utility>

namespace own_ends {
namespace {

std::mutex gMutex;
std::multiset<std::pair<std::uint32_t, std::uint16_t>>& Ends() {
  static auto* ends = new std::multiset<std::pair<std::uint32_t, std::uint16_t>>();
  return *ends;
}

}  // namespace

void Add(std::uint32_t address, std::uint16_t port) {
  std::lock_guard<std::mutex> lock(gMutex);
  Ends().emplace(address, port);
}

void Remove(std::uint32_t address, std::uint16_t port) {
  std::lock_guard<std::mutex> lock(gMutex);
  auto it = Ends().find({address, port});
  if (it != Ends().end()) Ends().erase(it);
}

bool Known(std::uint32_t address, std::uint16_t port) {
  std::lock_guard<std::mutex> lock(gMutex);
  return Ends().count({address, port}) != 0;
}

}  // namespace own_ends
