#include "screen/input_player.hpp"

#include <stdio.h>
#include <string.h>
#include <sys/times.h>

#include <initializer_list>
#include <utility>

#include "platform/identity/identity.hpp"
#include "platform/input/input.hpp"

namespace {

using Pairs = std::initializer_list<std::pair<int, int>>;

struct Table {
  uint8_t key[256];
  explicit Table(Pairs pairs) {
    memset(key, 255, sizeof key);
    for (const auto& p : pairs) key[p.first] = uint8_t(p.second);
  }
  uint8_t operator[](uint32_t index) const { return index < 256 ? key[index] : 255; }
};

// Scan code (set 1) to Mac virtual key.
const Table& ScanTable() {
  static const Table t({{0x01, 53}, {0x02, 18}, {0x03, 19}, {0x04, 20}, {0x05, 21}, {0x06, 23},
                        {0x07, 22}, {0x08, 26}, {0x09, 28}, {0x0A, 25}, {0x0B, 29}, {0x0C, 27},
                        {0x0D, 24}, {0x0E, 51}, {0x0F, 48}, {0x10, 12}, {0x11, 13}, {0x12, 14},
                        {0x13, 15}, {0x14, 17}, {0x15, 16}, {0x16, 32}, {0x17, 34}, {0x18, 31},
                        {0x19, 35}, {0x1A, 33}, {0x1B, 30}, {0x1C, 36}, {0x1D, 59}, {0x1E, 0},
                        {0x1F, 1},  {0x20, 2},  {0x21, 3},  {0x22, 5},  {0x23, 4},  {0x24, 38},
                        {0x25, 40}, {0x26, 37}, {0x27, 41}, {0x28, 39}, {0x29, 10}, {0x2A, 56},
                        {0x2B, 42}, {0x2C, 6},  {0x2D, 7},  {0x2E, 8},  {0x2F, 9},  {0x30, 11},
                        {0x31, 45}, {0x32, 46}, {0x33, 43}, {0x34, 47}, {0x35, 44}, {0x36, 60},
                        {0x37, 67}, {0x38, 55}, {0x39, 49}, {0x3A, 57}, {0x3B, 122}, {0x3C, 120},
                        {0x3D, 99}, {0x3E, 118}, {0x3F, 96}, {0x40, 97}, {0x41, 98}, {0x42, 100},
                        {0x43, 101}, {0x44, 109}, {0x45, 71}, {0x46, 107}, {0x47, 89}, {0x48, 91},
                        {0x49, 92}, {0x4A, 78}, {0x4B, 86}, {0x4C, 87}, {0x4D, 88}, {0x4E, 69},
                        {0x4F, 83}, {0x50, 84}, {0x51, 85}, {0x52, 82}, {0x53, 65}, {0x56, 50},
                        {0x57, 103}, {0x58, 111}});
  return t;
}

// Extended scan code (after 0xE0) to Mac virtual key.
const Table& ExtendedTable() {
  static const Table t({{0x1C, 76}, {0x1D, 62}, {0x35, 75}, {0x38, 61}, {0x3A, 57}, {0x45, 71},
                        {0x47, 115}, {0x48, 126}, {0x49, 116}, {0x4B, 123}, {0x4D, 124},
                        {0x4F, 119}, {0x50, 125}, {0x51, 121}, {0x52, 114}, {0x53, 117},
                        {0x5B, 55}, {0x5C, 55}, {0x5D, 61}});
  return t;
}

// Windows virtual-key code to Mac virtual key, for characters.
const Table& MacVirtualKeycode() {
  static const Table t({{8, 51},   {9, 48},   {13, 36},  {16, 56},  {17, 59},  {18, 55},
                        {19, 113}, {20, 57},  {27, 53},  {32, 49},  {33, 116}, {34, 121},
                        {35, 119}, {36, 115}, {37, 123}, {38, 126}, {39, 124}, {40, 125},
                        {45, 114}, {46, 117}, {47, 114}, {48, 29},  {49, 18},  {50, 19},
                        {51, 20},  {52, 21},  {53, 23},  {54, 22},  {55, 26},  {56, 28},
                        {57, 25},  {65, 0},   {66, 11},  {67, 8},   {68, 2},   {69, 14},
                        {70, 3},   {71, 5},   {72, 4},   {73, 34},  {74, 38},  {75, 40},
                        {76, 37},  {77, 46},  {78, 45},  {79, 31},  {80, 35},  {81, 12},
                        {82, 15},  {83, 1},   {84, 17},  {85, 32},  {86, 9},   {87, 13},
                        {88, 7},   {89, 16},  {90, 6},   {91, 55},  {92, 55},  {96, 82},
                        {97, 83},  {98, 84},  {99, 85},  {100, 86}, {101, 87}, {102, 88},
                        {103, 89}, {104, 91}, {105, 92}, {106, 67}, {107, 69}, {109, 78},
                        {110, 65}, {111, 75}, {112, 122}, {113, 120}, {114, 99}, {115, 118},
                        {116, 96}, {117, 97}, {118, 98}, {119, 100}, {120, 101}, {121, 109},
                        {122, 103}, {123, 111}, {124, 105}, {125, 107}, {126, 113}});
  return t;
}

// Windows virtual-key code to Mac virtual key, for virtual-key records.
const Table& WinVKey2MacVKey() {
  static const Table t({{8, 51},    {13, 36},   {17, 59},   {162, 59},  {18, 55},   {20, 57},
                        {27, 53},   {33, 116},  {34, 121},  {35, 119},  {36, 115},  {37, 123},
                        {38, 126},  {39, 124},  {40, 125},  {45, 114},  {46, 117},  {112, 122},
                        {113, 120}, {114, 99},  {115, 118}, {116, 96},  {117, 97},  {118, 98},
                        {119, 100}, {120, 101}, {121, 109}, {122, 103}, {123, 111}, {144, 71},
                        {163, 62},  {165, 61}});
  return t;
}

const uint8_t kPause[8] = {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5};
const uint8_t kPrintScreen[8] = {0xE0, 0x2A, 0xE0, 0x37};
const uint8_t kPrintScreenRelease[8] = {0xE0, 0x46, 0xE0, 0xC6};
const uint8_t kCtrlEsc[4] = {0x1D, 0x01, 0x81, 0x9D};
const uint8_t kCtrlAltDel[6] = {0x1D, 0x38, 0x53, 0xD3, 0xB8, 0x9D};

const uint16_t kAccentChar[5][6] = {{'A', 192, 193, 194, 195, 196},
                                    {'E', 200, 201, 202, 0, 203},
                                    {'I', 204, 205, 206, 0, 207},
                                    {'O', 210, 211, 212, 213, 214},
                                    {'U', 217, 218, 219, 0, 220}};

constexpr uint16_t kControl = 59, kCommand = 55, kOption = 58, kRightOption = 61, kShift = 56,
                   kCapsLock = 57, kKeypadClear = 71, kRightControl = 62, kNoKey = 255;
constexpr int kSlots = 20;

bool IsLetterOrDigit(uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

int TimesClock() {
  struct tms t;
  return int(times(&t));
}

}  // namespace

class iKyInputPlayer {
 public:
  explicit iKyInputPlayer(KyInputPlayer* owner) : owner_(owner) {
    for (int& s : slots_) s = -1;
    uint8_t keys[128];
    GetKeyboardState(keys);
    num_lock_ = GetKeyState(kKeypadClear);
  }

  // ---- scan codes ----
  void PutScancodes(const uint8_t* codes, uint32_t count) {
    if (!keyboard_playback_) return;
    if (delay_period_ > 0) {
      if (delayed_count_ == 0 && count <= kSlots) {
        // Held back until the next record or the period has passed.
        memcpy(delayed_, codes, count);
        delayed_count_ = uint8_t(count);
        due_ = clock_() + delay_period_;
        GetCursorPos(&delayed_x_, &delayed_y_);
        if (count != 0) return;
      }
      PlayDelayed();
    }
    Play(codes, count);
  }

  void CheckPutScancodes() {
    if (delayed_count_ != 0 && clock_() >= due_ + delay_period_) PlayDelayed();
  }

  // ---- character records ----
  void PutUnicode(const TKbdUnicode& r) {
    const bool up = r.flags < 0;
    if (r.type == 2) return;
    if (r.type == 3 || IsAccent(r.code)) {
      dead_code_ = r.code;
      dead_flags_ = uint32_t(r.flags);
      dead_pending_ = true;
      return;
    }
    if (r.type == 1 || r.type == 4) return PutVirtualKey(r.code, r.type == 4, up);
    if (r.type != 0) return;
    const uint32_t c = r.code;
    if (c == 8 || c == 13 || c == 27) {
      Post(c == 8 ? 51 : c == 13 ? 36 : 53, !up);
      return;
    }
    if (c == 20) {
      if (up) ToggleCapsLock();
      return;
    }
    if (dead_pending_) {
      const uint32_t accent = dead_code_;
      if (up) dead_pending_ = false;
      if (c < 128 && c != 0 && strchr("AOaoEIUeiuNnYy", int(c)) != nullptr) {
        const uint16_t composed = GetAccentUnicode(uint16_t(c), uint16_t(accent));
        if (composed != 0) {
          if (up) PostUnicode(composed, true);
          return;
        }
      } else if (c >= 'A' && c <= 'y') {
        PostUnicode(c, up);
        return;
      }
      if (!up) {
        if (c != ' ') dead_pending_ = false;
        PostUnicode(accent, true);
      }
      if (c != ' ') PostUnicode(c, up);
      return;
    }
    if (c >= 'a' && c <= 'z') {
      Post(MacVirtualKeycode()[c - 32], !up);
    } else if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z')) {
      const bool upper = c >= 'A';
      if (upper && !up && !key_down_[kShift]) {
        Post(kShift, true);
        shift_added_ = true;
      }
      Post(MacVirtualKeycode()[c], !up);
      if (upper && up && shift_added_) {
        Post(kShift, false);
        shift_added_ = false;
      }
    } else {
      PostUnicode(c, up);
    }
  }

  void Reset() {
    last_flags_ = 255;
    CheckPutScancodes();
    for (uint16_t key = 0; key < 128; ++key)
      if (key_down_[key]) Post(key, false);
    ctrl_held_ = false;
  }

  void SetMousePos(int x, int y) {
    if (!mouse_playback_) return;
    PtrAddEvent(x, y, buttons_, true);
  }

  bool GetKbdFlags(uint8_t* flags) {
    if (!keyboard_initialised_) {
      *flags = 0;
      return false;
    }
    *flags = GetKeyboardState(nullptr);
    const bool changed = *flags != last_flags_;
    last_flags_ = *flags;
    return changed;
  }

  static uint16_t GetAccentUnicode(uint16_t letter, uint16_t accent) {
    bool lower = false;
    if (letter > 96) letter = uint16_t(letter - 32), lower = true;
    const int a = AccentIndex(accent), set = AccentSet(letter);
    if (letter == 'N' && accent == 126) return lower ? 241 : 209;
    if (letter == 'U' && lower && accent == 126) return 361;
    if (set != 0 && a != 0 && kAccentChar[set - 1][a] != 0)
      return uint16_t(kAccentChar[set - 1][a] + (lower ? 32 : 0));
    if (letter == 'Y' && accent == 168) return lower ? 255 : 376;
    if (letter == 'Y' && accent == 180) return lower ? 253 : 221;
    return 0;
  }

  KyInputPlayer* owner_;
  std::function<int()> clock_ = TimesClock;
  int delay_period_ = 0;
  int due_ = 0;
  uint8_t delayed_[kSlots] = {};
  uint8_t delayed_count_ = 0;
  int delayed_x_ = 0, delayed_y_ = 0;
  bool keyboard_initialised_ = false;
  bool keyboard_playback_ = true;
  bool keyboard_lock_support_ = true;
  bool keyboard_locked_ = false;
  uint8_t last_flags_ = 0;
  bool mouse_playback_ = true;
  bool mouse_lock_support_ = true;
  bool mouse_locked_ = false;
  uint8_t video_mode_ = 23;
  int video_width_ = 0, video_height_ = 0;
  uint32_t buttons_ = 0;

 private:
  static bool IsAccent(uint32_t c) {
    return c == 94 || c == 96 || c == 126 || c == 168 || c == 180 || c == 184;
  }
  static int AccentIndex(uint16_t a) {
    return a == 96 ? 1 : a == 180 ? 2 : a == 94 ? 3 : a == 126 ? 4 : a == 168 ? 5 : 0;
  }
  static int AccentSet(uint16_t l) {
    return l == 'A' ? 1 : l == 'E' ? 2 : l == 'I' ? 3 : l == 'O' ? 4 : l == 'U' ? 5 : 0;
  }

  // Caps Lock is a lock, not a held key: a reset must not turn it off.
  void Post(uint16_t key, bool down) {
    KbdAddEvent(key, down, false, 0);
    if (key < 128 && key != kCapsLock) key_down_[key] = down ? 1 : 0;
  }

  void PostMouseButtons() {
    int x = 0, y = 0;
    GetCursorPos(&x, &y);
    PtrAddEvent(x, y, buttons_, false);
  }

  void ToggleCapsLock() { Post(kCapsLock, !GetKeyState(kCapsLock)); }

  // Held-back Control keys: posted (or dropped) before the next key.
  void FlushControl(bool post) {
    for (int i = 0; i < ctrl_count_; ++i)
      if (post && slots_[i] >= 0) Post(uint16_t(slots_[i]), true);
    for (int& s : slots_) s = -1;
    ctrl_count_ = 0;
  }

  // A Control press: held back while there is room; its release drops what
  // is held (Control tapped alone gives nothing).
  void Control(bool press) {
    if (press && ctrl_count_ < kSlots && slots_[ctrl_count_] != kControl) {
      slots_[ctrl_count_++] = kControl;
    } else if (!press && ctrl_count_ > 0) {
      FlushControl(false);
    } else if (press) {
      Post(kControl, true);
    } else if (key_down_[kControl]) {
      Post(kControl, false);
    }
  }

  // Ctrl+Alt is Option: the held Control goes away.
  void ControlBecomesOption() {
    FlushControl(false);
    if (GetKeyState(kControl) && key_down_[kControl]) Post(kControl, false);
    ctrl_held_ = false;
  }

  // One step through a record from `*i`: the Mac key (255 for none) and
  // whether it is a press.
  uint16_t Lookup(const uint8_t* codes, uint32_t n, uint32_t* i, bool* press) {
    bool extended = false;
    if (codes[*i] == 0xE0) {
      extended = true;
      ++*i;
    }
    if (*i >= n) return kNoKey;
    const uint8_t b = codes[*i];
    if ((b >= 0xE1 && b <= 0xEF) || b >= 0xF5) {
      *i = n;
      return kNoKey;
    }
    ++*i;
    if (b >= 0xF0) {
      if (b == 0xF0) {
        const bool was_down = (buttons_ & 7) != 0;
        buttons_ = 0;
        if (was_down) PostMouseButtons();
      } else {
        buttons_ |= uint32_t(b - 0xF0);
        PostMouseButtons();
      }
      return kNoKey;
    }
    *press = b < 0x81;
    uint16_t key = extended ? ExtendedTable()[b & 0x7F] : ScanTable()[b & 0x7F];
    if (key == kControl) ctrl_held_ = *press;
    if (key == kCommand) {
      if (ctrl_held_) {
        alt_as_option_ = *press;
        key = kOption;
        if (*press) ControlBecomesOption();
        ctrl_held_ = false;
      } else if (alt_as_option_) {
        alt_as_option_ = *press;
        key = kOption;
      }
    } else if (key == kRightOption && extended) {
      alt_as_option_ = *press;
      key = kOption;
      if (*press && ctrl_held_) ControlBecomesOption();
    } else if (key == kKeypadClear) {
      num_lock_ = !num_lock_;
      *press = num_lock_;
      if (*i < n && codes[*i] == 0xC5) ++*i;
    }
    return key;
  }

  static bool Matches(const uint8_t* codes, uint32_t n, const uint8_t* sequence) {
    return n <= 8 && memcmp(codes, sequence, n) == 0;
  }

  void Play(const uint8_t* codes, uint32_t n) {
    if (n > 3) {
      if (Matches(codes, n, kPause)) {
        Post(113, true);
        return;
      }
      if (Matches(codes, n, kPrintScreen) || Matches(codes, n, kPrintScreenRelease)) return;
      for (uint32_t k = 0; k < n; ++k) {
        const bool esc = n - k >= 4 && memcmp(codes + k, kCtrlEsc, 4) == 0;
        const bool cad = !esc && n - k >= 6 && memcmp(codes + k, kCtrlAltDel, 6) == 0;
        if (!esc && !cad) continue;
        // The combination never reaches the display; what stands before and
        // after it is played as records of their own.
        Play(codes, k);
        if (esc)
          owner_->OnCtrlEscape();
        else
          owner_->OnCtrlAltDel();
        const uint32_t after = k + (esc ? 4 : 6);
        Play(codes + after, n - after);
        return;
      }
    }
    uint32_t i = 0;
    while (i < n) {
      bool press = true;
      const uint16_t key = Lookup(codes, n, &i, &press);
      if (key == kControl) {
        Control(press);
        continue;
      }
      FlushControl(key != kRightOption);
      if (key == kRightOption || key == kNoKey) continue;
      if (key == kCapsLock) {
        if (!press) ToggleCapsLock();
        continue;
      }
      Post(key, press);
    }
  }

  void PlayDelayed() {
    if (delayed_count_ == 0) return;
    uint8_t codes[kSlots];
    const uint8_t n = delayed_count_;
    memcpy(codes, delayed_, n);
    delayed_count_ = 0;
    int x = 0, y = 0;
    GetCursorPos(&x, &y);
    PtrAddEvent(delayed_x_, delayed_y_, buttons_, true);
    Play(codes, n);
    PtrAddEvent(x, y, buttons_, true);
  }

  void PutVirtualKey(uint32_t code, bool shift, bool up) {
    uint16_t key = WinVKey2MacVKey()[code];
    if (key == kControl) return Control(!up);
    if (key == kNoKey) {
      if (code < 65 || code > 68) return;
      static const uint16_t arrows[4] = {123, 124, 126, 125};
      key = arrows[code - 65];
      shift = true;
      FlushControl(true);
    } else {
      FlushControl(key != kRightOption);
      if (key == kRightOption) return;
    }
    const bool with_shift = shift && code != 20;
    if (with_shift) Post(kShift, true);
    Post(key, !up);
    if (with_shift) Post(kShift, false);
  }

  // Posts letters and digits only as shortcuts (with Control or Command).
  void PostUnicode(uint32_t code, bool up) {
    if (ctrl_count_ == 0 && !key_down_[kControl] && !key_down_[kRightControl] &&
        !key_down_[kCommand])
      return;
    if (!IsLetterOrDigit(code)) return;
    FlushControl(true);
    const uint32_t upper = code >= 'a' ? code - 32 : code;
    const uint16_t key = MacVirtualKeycode()[upper];
    if (key != kNoKey) Post(key, !up);
  }

  uint8_t key_down_[128] = {};
  int slots_[kSlots];
  int ctrl_count_ = 0;
  bool ctrl_held_ = false;
  bool alt_as_option_ = false;
  bool shift_added_ = false;
  uint32_t dead_code_ = 0, dead_flags_ = 0;
  bool dead_pending_ = false;
  bool num_lock_ = false;
};

// ---- KyInput, KyInputPlayer ----

KyInput::KyInput(KyDebug* trace) : trace_(trace) {
  const uint8_t flags = GetKeyboardState(nullptr);
  caps_lock_ = (flags & kKbdFlagCapsLock) != 0;
  num_lock_ = (flags & kKbdFlagNumLock) != 0;
}

KyInput::~KyInput() = default;

int KyInput::Convert_AT102_Key(uint8_t code, uint32_t key_data) {
  const bool extended = (key_data >> 24 & 1) != 0;
  // The letter and digit rows run in step with the positions.
  if ((code >= 0x0E && code <= 0x1B) || code == 0x1E || code == 0x1F ||
      (code >= 0x21 && code <= 0x28))
    return code + 1;
  if (code >= 0x2C && code <= 0x34) return code + 2;
  if (code >= 0x3B && code <= 0x44) return code + 53;  // F1-F10
  struct Position {
    uint8_t code, plain, extended;
  };
  static const Position kPositions[] = {
      {0x01, 110, 110}, {0x1C, 43, 108},  {0x1D, 58, 64},   {0x20, 33, 62},   {0x29, 1, 1},
      {0x2A, 44, 44},   {0x2B, 42, 42},   {0x35, 55, 95},   {0x36, 57, 57},   {0x37, 100, 100},
      {0x38, 60, 62},   {0x39, 61, 61},   {0x3A, 30, 30},   {0x45, 126, 90},  {0x46, 125, 127},
      {0x47, 91, 80},   {0x48, 96, 83},   {0x49, 101, 85},  {0x4A, 105, 105}, {0x4B, 92, 79},
      {0x4C, 97, 97},   {0x4D, 102, 89},  {0x4E, 106, 106}, {0x4F, 93, 81},   {0x50, 98, 84},
      {0x51, 103, 86},  {0x52, 99, 75},   {0x53, 104, 76},  {0x56, 45, 45},   {0x57, 122, 122},
      {0x58, 123, 123}, {0x5B, 59, 59},   {0x5C, 63, 63},   {0x5D, 67, 67},   {0x70, 66, 66},
      {0x73, 56, 56},   {0x79, 65, 65},   {0x7B, 69, 69},   {0x7D, 14, 14},   {0xF1, 179, 179},
      {0xF2, 178, 178}};
  for (const Position& p : kPositions)
    if (p.code == code) return extended ? p.extended : p.plain;
  return code;
}

KyInputPlayer::KyInputPlayer(KyDebug* trace) : KyInput(trace) {}
KyInputPlayer::~KyInputPlayer() = default;

void KyInputPlayer::Init() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!player_) player_ = std::make_unique<iKyInputPlayer>(this);
}

void KyInputPlayer::Init(void*) { Init(); }

#define WITH_PLAYER(fallback)                  \
  std::lock_guard<std::mutex> lock(mutex_);    \
  if (!player_) return fallback;               \
  iKyInputPlayer& p = *player_

void KyInputPlayer::InitKeyboard() {
  WITH_PLAYER();
  p.keyboard_initialised_ = true;
}

void KyInputPlayer::Reset() {
  WITH_PLAYER();
  p.Reset();
}

void KyInputPlayer::PutScancodes(const TKbdScancodes* record) {
  if (record == nullptr) return;
  WITH_PLAYER();
  p.PutScancodes(record->codes, record->count);
}

void KyInputPlayer::PutScancodes(uint32_t count, const uint8_t* codes) {
  if (codes == nullptr) return;
  WITH_PLAYER();
  for (uint32_t at = 0; at < count; at += kSlots)
    p.PutScancodes(codes + at, count - at < uint32_t(kSlots) ? count - at : kSlots);
}

void KyInputPlayer::PutUnicode(const TKbdUnicode* record) {
  if (record == nullptr) return;
  WITH_PLAYER();
  p.PutUnicode(*record);
}

void KyInputPlayer::PutUnicode(uint32_t code, uint8_t type, int32_t flags) {
  TKbdUnicode r;
  r.type = type;
  r.code = code;
  r.flags = flags;
  PutUnicode(&r);
}

void KyInputPlayer::CheckPutScancodes() {
  WITH_PLAYER();
  p.CheckPutScancodes();
}

void KyInputPlayer::SetScancodeDelayPeriode(int period) {
  WITH_PLAYER();
  if (period > 0) p.delay_period_ = period;
}

int KyInputPlayer::GetScancodeDelayPeriode() {
  WITH_PLAYER(0);
  return p.delay_period_;
}

bool KyInputPlayer::SetKeyboardPlaybackSupport(bool on) {
  WITH_PLAYER(false);
  return p.keyboard_playback_ = on;
}
bool KyInputPlayer::IsKeyboardPlaybackSupport() {
  WITH_PLAYER(false);
  return p.keyboard_playback_;
}
bool KyInputPlayer::SetLockKeyboardSupport(bool on) {
  WITH_PLAYER(false);
  return p.keyboard_lock_support_ = on;
}
bool KyInputPlayer::IsLockKeyboardSupport() {
  WITH_PLAYER(false);
  return p.keyboard_lock_support_;
}
bool KyInputPlayer::IsKeyboardLocked() {
  WITH_PLAYER(false);
  return p.keyboard_locked_;
}
bool KyInputPlayer::SetMousePlaybackSupport(bool on) {
  WITH_PLAYER(false);
  return p.mouse_playback_ = on;
}
bool KyInputPlayer::IsMousePlaybackSupport() {
  WITH_PLAYER(false);
  return p.mouse_playback_;
}
bool KyInputPlayer::SetLockMouseSupport(bool on) {
  WITH_PLAYER(false);
  return p.mouse_lock_support_ = on;
}
bool KyInputPlayer::IsLockMouseSupport() {
  WITH_PLAYER(false);
  return p.mouse_lock_support_;
}
bool KyInputPlayer::IsMouseLocked() {
  WITH_PLAYER(false);
  return p.mouse_locked_;
}

void KyInputPlayer::LockMouse(bool, bool* supported, bool* locked) {
  if (supported != nullptr) *supported = true;
  if (locked != nullptr) *locked = true;
}

void KyInputPlayer::SetVideoMode(uint8_t mode, int width, int height) {
  WITH_PLAYER();
  p.video_mode_ = mode;
  p.video_width_ = width;
  p.video_height_ = height;
}

void KyInputPlayer::SetMousePos(int x, int y, bool) {
  WITH_PLAYER();
  p.SetMousePos(x, y);
}

bool KyInputPlayer::GetKbdFlags(uint8_t* flags) {
  uint8_t ignored = 0;
  if (flags == nullptr) flags = &ignored;
  *flags = 0;
  WITH_PLAYER(false);
  return p.GetKbdFlags(flags);
}

void KyInputPlayer::SetClockForTesting(std::function<int()> clock) {
  WITH_PLAYER();
  p.clock_ = std::move(clock);
}

#undef WITH_PLAYER

// ---- plain functions ----

bool KbdAddEvent(uint16_t key, bool down, bool quiet, uint16_t character) {
  if (key > 254) return false;
  if (key == 60 || key == 61 || key == 62) key = uint16_t(key - 4);
  return platform::input::Input().PostKey(key, down);
}

bool PtrAddEvent(int x, int y, uint32_t buttons, bool move) {
  return platform::input::Input().PostMouse(x, y, buttons, move);
}

bool GetCursorPos(int* x, int* y) {
  *x = *y = 0;
  return platform::input::Input().GetPointer(x, y);
}

int GetCurrentTime() { return TimesClock(); }

bool GetKeyState(uint16_t key) {
  uint8_t map[16] = {};
  if (key >= 128 || !platform::input::Input().KeyMap(map)) return false;
  return (map[key / 8] >> (key % 8) & 1) != 0;
}

uint8_t GetKeyboardState(uint8_t* array) {
  uint8_t map[16] = {};
  platform::input::Input().KeyMap(map);
  uint8_t keys[128] = {};
  for (int byte = 0; byte < 16; ++byte) {
    const uint8_t v = map[byte];
    if (v == 0 || (v & (v - 1)) != 0) continue;  // none, or two or more down
    for (int bit = 0; bit < 8; ++bit)
      if (v >> bit & 1) keys[byte * 8 + bit] = 1;
  }
  if (array != nullptr) memcpy(array, keys, sizeof keys);
  uint8_t flags = 0;
  if (map[57 / 8] >> (57 % 8) & 1) flags |= kKbdFlagCapsLock;
  if (map[71 / 8] >> (71 % 8) & 1) flags |= kKbdFlagNumLock;
  return flags;
}

bool ToggleKeyState(uint8_t flag) {
  if (flag == kKbdFlagNumLock) {
    KbdAddEvent(kKeypadClear, true, false, 0);
    KbdAddEvent(kKeypadClear, false, false, 0);
    return true;
  }
  if (flag == kKbdFlagCapsLock) {
    // Caps Lock events set the lock: turn it to the other state.
    KbdAddEvent(kCapsLock, !GetKeyState(kCapsLock), false, 0);
    return true;
  }
  return false;
}

const char* GetKeyName(uint16_t key, char* buffer, bool right) {
  static thread_local char name[32];
  static const std::pair<int, const char*> kNames[] = {
      {0, "MVK_A"}, {1, "MVK_S"}, {2, "MVK_D"}, {3, "MVK_F"}, {4, "MVK_H"}, {5, "MVK_G"},
      {6, "MVK_Z"}, {7, "MVK_X"}, {8, "MVK_C"}, {9, "MVK_V"}, {10, "MVK_DOLLAR"}, {11, "MVK_B"},
      {12, "MVK_Q"}, {13, "MVK_W"}, {14, "MVK_E"}, {15, "MVK_R"}, {16, "MVK_Y"}, {17, "MVK_T"},
      {18, "MVK_1"}, {19, "MVK_2"}, {20, "MVK_3"}, {21, "MVK_4"}, {22, "MVK_6"}, {23, "MVK_5"},
      {24, "MVK_EQUAL"}, {25, "MVK_9"}, {26, "MVK_7"}, {27, "MVK_MINUS"}, {28, "MVK_8"},
      {29, "MVK_0"}, {30, "MVK_BRACKETRIGHT"}, {31, "MVK_O"}, {32, "MVK_U"},
      {33, "MVK_BRACKETLEFT"}, {34, "MVK_I"}, {35, "MVK_P"}, {36, "Enter"}, {37, "MVK_L"},
      {38, "MVK_J"}, {39, "MVK_APOSTROPHE"}, {40, "MVK_K"}, {41, "MVK_COLON"},
      {42, "MVK_BACKSLASH"}, {43, "MVK_COMMA"}, {44, "MVK_SLASH"}, {45, "MVK_N"}, {46, "MVK_M"},
      {47, "MVK_PERIOD"}, {48, "Tab"}, {49, "Space"}, {50, "MVK_LESS"}, {51, "Bachspace"},
      {53, "Escape"}, {56, "Shift"}, {57, "Capslock"}, {58, "Alt"}, {59, "Control"},
      {60, "Shift Right"}, {61, "Alt Right"}, {62, "Control Right"}, {65, ".(Decimal)"},
      {67, "*(Multiply)"}, {69, "+(Add)"}, {71, "Numlock"}, {75, "/(divide)"}, {76, "KP_Enter"},
      {78, "-(Subtract)"}, {82, "NUMPAD0"}, {83, "NUMPAD1"}, {84, "NUMPAD2"}, {85, "NUMPAD3"},
      {86, "NUMPAD4"}, {87, "NUMPAD5"}, {88, "NUMPAD6"}, {89, "NUMPAD7"}, {91, "NUMPAD8"},
      {92, "NUMPAD9"}, {96, "F5"}, {97, "F6"}, {98, "F7"}, {99, "F3"}, {100, "F8"}, {101, "F9"},
      {103, "F11"}, {107, "Srcoll"}, {109, "F10"}, {111, "F12"}, {113, "Pause"}, {114, "Insert"},
      {115, "Home"}, {116, "PageUp"}, {117, "Delete"}, {118, "F4"}, {119, "End"}, {120, "F2"},
      {121, "PageDn"}, {122, "F1"}, {123, "ArrowLeft"}, {124, "ArrowRight"}, {125, "ArrowDown"},
      {126, "ArrowUp"}};
  const char* found = nullptr;
  if (key == 55) found = right ? "Logo Right" : "Logo";
  for (const auto& n : kNames)
    if (n.first == key) found = n.second;
  if (found != nullptr && strncmp(found, "MVK_", 4) == 0)
    snprintf(name, sizeof name, "%-16s", found);  // letter, digit and punctuation names
  else if (found != nullptr)
    snprintf(name, sizeof name, "%s", found);
  else
    snprintf(name, sizeof name, "VKey<0x%02X>", key);
  if (buffer != nullptr) strcpy(buffer, name);
  return name;
}

namespace platform_specific {

std::string GetLoggedInUser() {
  auto& ids = platform::identity::Identity();
  const auto owner = ids.DisplayOwner();
  if (!owner) return "";
  const auto user = ids.FindUserById(*owner);
  if (!user) return "";
  return user->name.substr(0, 255);
}

}  // namespace platform_specific
