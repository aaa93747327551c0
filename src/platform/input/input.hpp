// Keyboard and mouse events posted into the local display, and the state of
// its keys and pointer. Keys are Mac virtual key codes (0..127).
#pragma once

#include <stdint.h>

#include <memory>

namespace platform {
namespace input {

class InputSystem {
 public:
  virtual ~InputSystem() = default;

  // A key press or release. Caps Lock (57) is a lock: "down" turns it on and
  // "up" turns it off, and nothing is played when it already is so.
  virtual bool PostKey(uint16_t key, bool down) = 0;
  // Moves the pointer to (x, y) when `move` is set, then brings the buttons to
  // `buttons` (bit 0 left, bit 1 right, bit 2 middle).
  virtual bool PostMouse(int x, int y, uint32_t buttons, bool move) = 0;
  virtual bool GetPointer(int* x, int* y) = 0;
  // The key map: bit (k mod 8) of byte (k / 8) is set while key k is down;
  // Caps Lock (57) and Num Lock (71) are set while their lock is on.
  virtual bool KeyMap(uint8_t map[16]) = 0;
};

// XTest on the display named by DISPLAY.
std::unique_ptr<InputSystem> MakeX11InputSystem();

InputSystem& Input();
// Installs `system` (null restores the X11 backend); the caller keeps it.
void SetInputSystemForTesting(InputSystem* system);

}  // namespace input
}  // namespace platform
