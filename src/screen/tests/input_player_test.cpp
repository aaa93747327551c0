// The input player against the in-memory event recorder: the exact events of
// guest records, the shared player under two guests, and the capture
// kernel's helpers and input hooks.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/helpers/memory_helpers.hpp"
#include "platform/input/memory_input.hpp"
#include "platform/paths.hpp"
#include "platform/screen/memory_screen.hpp"
#include "screen/capture_kernel.hpp"
#include "screen/input_player.hpp"

namespace {

using Events = std::vector<std::string>;
using platform::input::MemoryInputSystem;

class Player : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::input::SetInputSystemForTesting(&input_);
    player_.Init();
    player_.InitKeyboard();
  }
  void TearDown() override { platform::input::SetInputSystemForTesting(nullptr); }

  Events Scan(const std::vector<uint8_t>& codes) {
    input_.ClearEvents();
    TKbdScancodes record;
    record.count = uint8_t(codes.size());
    std::copy(codes.begin(), codes.end(), record.codes);
    player_.PutScancodes(&record);
    return input_.Events();
  }

  MemoryInputSystem input_;
  KyInputPlayer player_;
};

TEST_F(Player, ScanCodeRecords) {
  struct Case {
    const char* what;
    std::vector<uint8_t> codes;
    Events events;
  } cases[] = {
      {"Ctrl+C", {0x1D, 0x2E, 0x9D, 0xAE}, {"k59+", "k8+", "k59-", "k8-"}},
      {"Ctrl tapped alone", {0x1D, 0x9D}, {}},
      {"Ctrl+Alt is Option", {0x1D, 0x38, 0xB8, 0x9D}, {"k58+", "k58-"}},
      {"Alt alone is Command", {0x38, 0xB8}, {"k55+", "k55-"}},
      {"AltGr is Option", {0xE0, 0x38, 0xE0, 0xB8}, {"k58+", "k58-"}},
      {"Ctrl+Alt+Del after E0", {0xE0, 0x1D, 0x38, 0x53, 0xD3, 0xB8, 0x9D}, {}},
      {"Ctrl+Esc", {0x1D, 0x01, 0x81, 0x9D}, {}},
      {"keys around Ctrl+Esc", {0x1E, 0x1D, 0x01, 0x81, 0x9D, 0x9E}, {"k0+", "k0-"}},
      {"Caps Lock on", {0x3A, 0xBA}, {"k57+"}},
      {"Shift+a", {0x2A, 0x1E, 0x9E, 0xAA}, {"k56+", "k0+", "k0-", "k56-"}},
      {"right Shift as left", {0x36, 0xB6}, {"k56+", "k56-"}},
      {"Pause", {0xE1, 0x1D, 0x45, 0xE1, 0x9D, 0xC5}, {"k113+"}},
      {"Print Screen", {0xE0, 0x2A, 0xE0, 0x37}, {}},
      {"Num Lock", {0x45, 0xC5}, {"k71+"}},
      {"end code", {0x1E, 0xE5, 0x30}, {"k0+"}},
      {"unmapped", {0x54, 0xD4}, {}},
      {"F1", {0x3B, 0xBB}, {"k122+", "k122-"}},
      {"buttons", {0xF1, 0xF0}, {"m5,6:1", "m5,6:0"}},
      {"release with no button down", {0xF0}, {}},
      {"E0 at the end", {0x1E, 0xE0}, {"k0+"}},
  };
  input_.SetPointer(5, 6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    player_.Reset();
    EXPECT_EQ(Scan(c.codes), c.events);
  }
  // Caps Lock now on: the next keystroke turns it off.
  EXPECT_EQ(Scan({0x3A, 0xBA}), Events{"k57-"});
}

TEST_F(Player, CharacterRecords) {
  struct Record {
    uint8_t type;
    uint32_t code;
    int32_t flags;
  };
  struct Case {
    const char* what;
    std::vector<Record> records;
    Events events;
  } cases[] = {
      {"upper-case A", {{0, 'A', 0}, {0, 'A', INT32_MIN}}, {"k56+", "k0+", "k0-", "k56-"}},
      {"lower-case a", {{0, 'a', 0}, {0, 'a', INT32_MIN}}, {"k0+", "k0-"}},
      {"digit", {{0, '7', 0}}, {"k26+"}},
      {"Return", {{0, 13, 0}}, {"k36+"}},
      {"dead key then e", {{3, 94, 0}, {0, 'e', 0}, {0, 'e', INT32_MIN}}, {}},
      {"accent then e", {{0, 180, 0}, {0, 'e', 0}, {0, 'e', INT32_MIN}}, {}},
      {"punctuation is not typed", {{0, '!', 0}}, {}},
      {"right Alt virtual key", {{1, 165, 0}}, {}},
      {"ignored type", {{2, 'a', 0}}, {}},
      {"virtual key F1", {{1, 112, 0}, {1, 112, INT32_MIN}}, {"k122+", "k122-"}},
      {"with Shift", {{4, 37, 0}}, {"k56+", "k123+", "k56-"}},
      {"arrow fallback", {{1, 65, 0}}, {"k56+", "k123+", "k56-"}},
      {"unknown virtual key", {{1, 200, 0}}, {}},
      {"Control held then tapped", {{1, 17, 0}, {1, 17, INT32_MIN}}, {}},
      {"Control as shortcut", {{1, 17, 0}, {1, 112, 0}}, {"k59+", "k122+"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    player_.Reset();
    input_.ClearEvents();
    for (const auto& r : c.records) player_.PutUnicode(r.code, r.type, r.flags);
    EXPECT_EQ(input_.Events(), c.events);
  }
}

TEST_F(Player, ResetReleasesHeldKeysAndFlagsReportChangesOnce) {
  Scan({0x2A, 0x1E});
  input_.ClearEvents();
  player_.Reset();
  Events released = input_.Events();
  std::sort(released.begin(), released.end());
  EXPECT_EQ(released, (Events{"k0-", "k56-"}));
  uint8_t flags = 0xFF;
  EXPECT_TRUE(player_.GetKbdFlags(&flags));
  EXPECT_EQ(flags, 0);
  EXPECT_FALSE(player_.GetKbdFlags(&flags));
  input_.SetKeyDown(57, true);
  EXPECT_TRUE(player_.GetKbdFlags(&flags));
  EXPECT_EQ(flags, kKbdFlagCapsLock);
  KyInputPlayer bare;
  bare.Init();
  EXPECT_FALSE(bare.GetKbdFlags(&flags));
  EXPECT_EQ(flags, 0);
}

TEST_F(Player, MouseFollowsPlaybackSetting) {
  player_.SetMousePos(10, 20, false);
  EXPECT_EQ(input_.Events(), Events{"m10,20:0 move"});
  input_.ClearEvents();
  player_.SetMousePlaybackSupport(false);
  player_.SetMousePos(30, 40, false);
  EXPECT_TRUE(input_.Events().empty());
}

// More Control presses than there are slots, and a record longer than the
// delayed record can hold, are played without writing past either.
TEST_F(Player, ControlSlotsAndDelayedRecordNeverOverflow) {
  std::vector<uint8_t> controls(25, 0x1D);
  controls.push_back(0x2E);
  const Events events = Scan(controls);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "k8+");
  player_.Reset();

  int now = 100;
  player_.SetClockForTesting([&now] { return now; });
  player_.SetScancodeDelayPeriode(5);
  std::vector<uint8_t> long_record;
  for (int i = 0; i < 15; ++i) long_record.insert(long_record.end(), {0x1E, 0x9E});
  EXPECT_EQ(Scan(long_record).size(), 30u);  // played at once
  input_.SetPointer(1, 2);
  EXPECT_TRUE(Scan({0x1E, 0x9E}).empty());  // held back
  input_.SetPointer(7, 8);
  now = 109;
  player_.CheckPutScancodes();
  EXPECT_TRUE(input_.Events().empty());
  now = 110;
  player_.CheckPutScancodes();
  EXPECT_EQ(input_.Events(), (Events{"m1,2:0 move", "k0+", "k0-", "m7,8:0 move"}));
}

// Two guests on the one player: every record is played whole.
TEST_F(Player, TwoThreadsKeepRecordsWhole) {
  const std::vector<uint8_t> shift_a = {0x2A, 0x1E, 0x9E, 0xAA};
  const std::vector<uint8_t> ctrl_c = {0x1D, 0x2E, 0x9D, 0xAE};
  input_.ClearEvents();
  auto play = [this](const std::vector<uint8_t>& codes) {
    TKbdScancodes record;
    record.count = uint8_t(codes.size());
    std::copy(codes.begin(), codes.end(), record.codes);
    for (int i = 0; i < 300; ++i) player_.PutScancodes(&record);
  };
  std::thread a(play, shift_a), b(play, ctrl_c);
  a.join();
  b.join();
  const Events events = input_.Events();
  ASSERT_EQ(events.size(), 600u * 4);
  const Events one = {"k56+", "k0+", "k0-", "k56-"}, other = {"k59+", "k8+", "k59-", "k8-"};
  for (size_t i = 0; i < events.size(); i += 4) {
    const Events group(events.begin() + long(i), events.begin() + long(i) + 4);
    ASSERT_TRUE(group == one || group == other) << "at event " << i;
  }
}

TEST(KeyPositions, ScanCodesGiveTheirAt102Position) {
  constexpr uint32_t kExt = 1u << 24;
  struct Case {
    uint8_t code;
    uint32_t key_data;
    int position;
  };
  const Case cases[] = {
      // Ends of the rows that run in step with the positions.
      {0x0E, 0, 15}, {0x1B, 0, 28}, {0x1E, 0, 31}, {0x1F, 0, 32}, {0x21, 0, 34}, {0x28, 0, 41},
      {0x2C, 0, 46}, {0x34, 0, 54}, {0x3B, 0, 112}, {0x44, 0, 121},
      // Keys whose extended form is another key.
      {0x1C, 0, 43}, {0x1C, kExt, 108}, {0x1D, 0, 58}, {0x1D, kExt, 64}, {0x20, 0, 33},
      {0x20, kExt, 62}, {0x35, 0, 55}, {0x35, kExt, 95}, {0x38, 0, 60}, {0x38, kExt, 62},
      {0x45, 0, 126}, {0x45, kExt, 90}, {0x46, 0, 125}, {0x46, kExt, 127}, {0x47, 0, 91},
      {0x47, kExt, 80}, {0x48, 0, 96}, {0x48, kExt, 83}, {0x49, 0, 101}, {0x49, kExt, 85},
      {0x4B, 0, 92}, {0x4B, kExt, 79}, {0x4D, 0, 102}, {0x4D, kExt, 89}, {0x4F, 0, 93},
      {0x4F, kExt, 81}, {0x50, 0, 98}, {0x50, kExt, 84}, {0x51, 0, 103}, {0x51, kExt, 86},
      {0x52, 0, 99}, {0x52, kExt, 75}, {0x53, 0, 104}, {0x53, kExt, 76},
      // One position either way.
      {0x01, 0, 110}, {0x29, kExt, 1}, {0x2A, 0, 44}, {0x2B, 0, 42}, {0x36, kExt, 57},
      {0x37, kExt, 100}, {0x39, 0, 61}, {0x3A, 0, 30}, {0x4A, 0, 105}, {0x4C, 0, 97},
      {0x4E, 0, 106}, {0x56, 0, 45}, {0x57, 0, 122}, {0x58, 0, 123}, {0x5B, kExt, 59},
      {0x5C, kExt, 63}, {0x5D, kExt, 67}, {0x70, 0, 66}, {0x73, 0, 56}, {0x79, 0, 65},
      {0x7B, 0, 69}, {0x7D, 0, 14}, {0xF1, 0, 179}, {0xF2, 0, 178},
      // Codes without a position of their own.
      {0x00, 0, 0}, {0x54, 0, 0x54}, {0x5A, kExt, 0x5A}, {0x80, 0, 0x80}, {0xFF, kExt, 0xFF},
      // Only bit 24 marks a code as extended.
      {0x1C, 0x00800000, 43}, {0x1C, 0x02000000, 43}, {0x1C, 0xFFFFFFFF, 108}};
  for (const Case& c : cases)
    EXPECT_EQ(KyInput::Convert_AT102_Key(c.code, c.key_data), c.position)
        << std::hex << "code 0x" << int(c.code) << " data 0x" << c.key_data;
}

TEST(CaptureKernelHooks, ScanCodesAndUnicodeGoStraightToKeys) {
  MemoryInputSystem input;
  platform::input::SetInputSystemForTesting(&input);
  ck_ReactOnScancode(nullptr, 0x9E);
  ck_ReactOnScancode(nullptr, 0x54);
  ck_ReactOnUnicode(nullptr, 1, 0x1E, 0);
  ck_ReactOnUnicode(nullptr, 0, 0x1E, 0);
  ck_ReactOnMouseMove(nullptr, 3, 4);
  ck_ReactOnScancode(nullptr, 241);
  ck_ReactOnScancode(nullptr, 240);
  EXPECT_EQ(input.Events(), (Events{"k0-", "k0+", "m3,4:0 move", "m3,4:1", "m3,4:0"}));
  platform::input::SetInputSystemForTesting(nullptr);
}

class KernelHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::helpers::SetHelperSystemForTesting(&helpers_);
    platform::screen::SetScreenSystemForTesting(&screen_);
  }
  void TearDown() override {
    if (ck_BlankerPid() != 0) ck_BlankDisplay(false);
    if (ck_LockerPid() != 0) ck_LockKeyboardAndMouse();
    helpers_.WaitIdle();
    platform::helpers::SetHelperSystemForTesting(nullptr);
    platform::screen::SetScreenSystemForTesting(nullptr);
  }
  static void WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(done());
  }
  platform::helpers::MemoryHelperSystem helpers_;
  platform::screen::MemoryScreenSystem screen_{640, 480};
};

TEST_F(KernelHelpers, BlankingStartsOneHelperAndKillsItWhenSwitchedOff) {
  EXPECT_EQ(ck_BlankDisplay(false), 0);  // nothing running: nothing happens
  EXPECT_EQ(ck_BlankDisplay(true), 0);
  EXPECT_EQ(ck_BlankDisplay(true), 0);
  ASSERT_EQ(helpers_.Spawned(), std::vector<std::string>{platform::SystemPath("/usr/sbin/rc_blscr")});
  const pid_t pid = ck_BlankerPid();
  ASSERT_NE(pid, 0);
  ck_BlankDisplay(false);
  ASSERT_EQ(helpers_.Signals().size(), 1u);
  EXPECT_EQ(helpers_.Signals()[0].pid, pid);
  EXPECT_EQ(helpers_.Signals()[0].signal, SIGKILL);
  EXPECT_EQ(screen_.screen_saver_ends(), 1);
  EXPECT_EQ(ck_BlankerPid(), 0);
}

TEST_F(KernelHelpers, AHelperThatEndedByItselfIsNeverSignalled) {
  ck_BlankDisplay(true);
  const pid_t pid = ck_BlankerPid();
  helpers_.End(pid);
  WaitUntil([] { return ck_BlankerPid() == 0; });
  ck_BlankDisplay(false);
  EXPECT_TRUE(helpers_.Signals().empty());
  // Switching on again starts a new one.
  ck_BlankDisplay(true);
  EXPECT_EQ(helpers_.Spawned().size(), 2u);
}

TEST_F(KernelHelpers, KeyboardLockToggles) {
  ck_LockKeyboardAndMouse();
  ASSERT_NE(ck_LockerPid(), 0);
  EXPECT_EQ(helpers_.Spawned(),
            std::vector<std::string>{platform::SystemPath(
                "/usr/sbin/zelvolockkeyboard.app/Contents/MacOS/zelvolockkeyboard")});
  ck_LockKeyboardAndMouse();
  EXPECT_EQ(ck_LockerPid(), 0);
  EXPECT_EQ(helpers_.Signals().size(), 1u);
}

}  // namespace
