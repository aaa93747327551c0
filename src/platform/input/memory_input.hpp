// An in-memory input backend for tests: records every event and keeps the
// key map and pointer that those events produce.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "platform/input/input.hpp"

namespace platform {
namespace input {

class MemoryInputSystem : public InputSystem {
 public:
  // "k<key>+" / "k<key>-" for keys, "m<x>,<y>:<buttons>" (with " move" when
  // moved) for the mouse.
  std::vector<std::string> Events();
  void ClearEvents();
  void SetKeyDown(uint16_t key, bool down);
  void SetPointer(int x, int y);

  bool PostKey(uint16_t key, bool down) override;
  bool PostMouse(int x, int y, uint32_t buttons, bool move) override;
  bool GetPointer(int* x, int* y) override;
  bool KeyMap(uint8_t map[16]) override;

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
  uint8_t map_[16] = {};
  int x_ = 0, y_ = 0;
};

}  // namespace input
}  // namespace platform
