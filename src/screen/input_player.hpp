// The input player: turns a guest's keyboard records (PC scan codes of set 1,
// or character records) and mouse positions into key and pointer events on
// the local display. The host makes one player for all guests; every record
// is played whole under the player's lock, so two guests never interleave
// within one record.
#pragma once

#include <stdint.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

class KyDebug;

// A scan-code record: count, then count codes. Bit 7 marks a release; 0xE0
// marks the next code as extended; 0xE1-0xEF end the record; 0xF0-0xF4 are
// mouse buttons.
struct TKbdScancodes {
  uint8_t count = 0;
  uint8_t codes[255] = {};
};

// A character record. Types: 0 character (Unicode), 1 Windows virtual key,
// 2 ignored, 3 dead key, 4 virtual key played with Shift. Flags below 0 mean
// key up.
struct TKbdUnicode {
  uint8_t type = 0;
  uint8_t pad[3] = {};
  uint32_t code = 0;
  int32_t flags = 0;
};

// Keyboard flags.
constexpr uint8_t kKbdFlagCapsLock = 0x40;
constexpr uint8_t kKbdFlagNumLock = 0x20;

class iKyInputPlayer;

class KyInput {
 public:
  explicit KyInput(KyDebug* trace = nullptr);
  virtual ~KyInput();
  virtual void Init() {}
  virtual void Init(void* buffer) {}
  void InitMouse() {}
  void NormalizeMouseToScreen(int* x, int* y, bool normalise) {}
  // The AT-102 key position of a set-1 scan code; bit 24 of `key_data` marks
  // the code as extended (it came after 0xE0). Codes without a position of
  // their own give themselves.
  static int Convert_AT102_Key(uint8_t code, uint32_t key_data);

 protected:
  KyDebug* trace_;
  uint8_t num_lock_ = 0;
  uint8_t caps_lock_ = 0;
};

class KyInputPlayer : public KyInput {
 public:
  explicit KyInputPlayer(KyDebug* trace = nullptr);
  ~KyInputPlayer() override;

  void Init() override;
  void Init(void* buffer) override;
  void InitKeyboard();
  void Reset();
  void PutScancodes(const TKbdScancodes* record);
  // Plays the codes as consecutive records of at most 20 codes.
  void PutScancodes(uint32_t count, const uint8_t* codes);
  void PutUnicode(const TKbdUnicode* record);
  void PutUnicode(uint32_t code, uint8_t type, int32_t flags);
  void CheckPutScancodes();
  void SetScancodeDelayPeriode(int period);
  int GetScancodeDelayPeriode();
  void LockKeyboard(bool lock, bool other) {}
  bool SetKeyboardPlaybackSupport(bool on);
  bool IsKeyboardPlaybackSupport();
  bool SetLockKeyboardSupport(bool on);
  bool IsLockKeyboardSupport();
  bool IsKeyboardLocked();
  bool SetMousePlaybackSupport(bool on);
  bool IsMousePlaybackSupport();
  bool SetLockMouseSupport(bool on);
  bool IsLockMouseSupport();
  bool IsMouseLocked();
  // Changes nothing; mouse-lock support and mouse locked are both reported on.
  void LockMouse(bool lock, bool* supported, bool* locked);
  void SetVideoMode(uint8_t mode, int width, int height);
  void SetMousePos(int x, int y, bool normalise);
  bool GetMsPosition(int* x, int* y) { return false; }
  // The keyboard flags, and whether they changed since the last call.
  bool GetKbdFlags(uint8_t* flags);
  virtual void OnCtrlEscape() {}
  virtual void OnCtrlAltDel() {}
  virtual int PutUserDefinedInput(uint32_t, uint8_t, uint32_t) { return 0; }

  // The tick clock of the scan-code delay (times() by default).
  void SetClockForTesting(std::function<int()> clock);

 private:
  std::mutex mutex_;
  std::unique_ptr<iKyInputPlayer> player_;
};

// Plain functions through which all input reaches the display.
// Keys above 254 are ignored; right Shift, Option and Control (60, 61, 62) are
// posted as the left ones.
bool KbdAddEvent(uint16_t key, bool down, bool quiet, uint16_t character);
bool PtrAddEvent(int x, int y, uint32_t buttons, bool move);
bool GetCursorPos(int* x, int* y);
int GetCurrentTime();
bool GetKeyState(uint16_t key);
// Keys alone in their byte of the key map are marked down in `array` (128
// entries, may be null); returns the keyboard flags.
uint8_t GetKeyboardState(uint8_t* array);
bool ToggleKeyState(uint8_t flag);
const char* GetKeyName(uint16_t key, char* buffer, bool right);

namespace platform_specific {
// The name of the display owner; empty when there is none.
std::string GetLoggedInUser();
}  // namespace platform_specific
