#include "platform/input/memory_input.hpp"

namespace platform {
namespace input {

std::vector<std::string> MemoryInputSystem::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

void MemoryInputSystem::ClearEvents() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

void MemoryInputSystem::SetKeyDown(uint16_t key, bool down) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (key >= 128) return;
  if (down)
    map_[key / 8] |= uint8_t(1 << (key % 8));
  else
    map_[key / 8] &= uint8_t(~(1 << (key % 8)));
}

void MemoryInputSystem::SetPointer(int x, int y) {
  std::lock_guard<std::mutex> lock(mutex_);
  x_ = x;
  y_ = y;
}

bool MemoryInputSystem::PostKey(uint16_t key, bool down) {
  if (key >= 128) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back("k" + std::to_string(key) + (down ? "+" : "-"));
  }
  SetKeyDown(key, down);
  return true;
}

bool MemoryInputSystem::PostMouse(int x, int y, uint32_t buttons, bool move) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back("m" + std::to_string(x) + "," + std::to_string(y) + ":" +
                    std::to_string(buttons) + (move ? " move" : ""));
  if (move) {
    x_ = x;
    y_ = y;
  }
  return true;
}

bool MemoryInputSystem::GetPointer(int* x, int* y) {
  std::lock_guard<std::mutex> lock(mutex_);
  *x = x_;
  *y = y_;
  return true;
}

bool MemoryInputSystem::KeyMap(uint8_t map[16]) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < 16; ++i) map[i] = map_[i];
  return true;
}

}  // namespace input
}  // namespace platform
