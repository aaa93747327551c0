// Input player: a guest's scan-code and character records, mouse positions,
// delayed records and resets, played into the in-memory input backend.
//
// Input: one settings byte (bit 0: a scan-code delay period of bits 1-3 + 1
// ticks; bit 4: keyboard playback off; bit 5: mouse playback off), then steps.
// Each step is a kind byte: 0 a scan-code record (count byte, codes), 1 a
// character record (type byte, u32 code, u32 flags), 2 a mouse position (two
// u16), 3 a clock advance (byte) and a check of the delayed record, 4 a reset,
// 5 a run of codes played as records of at most 20 (u16 count, codes), 6 the
// keyboard flags.
#include <cstdint>
#include <cstring>
#include <string>

#include "input_reader.hpp"
#include "platform/input/memory_input.hpp"
#include "screen/input_player.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::InputReader in(data, size);
  platform::input::MemoryInputSystem input;
  platform::input::SetInputSystemForTesting(&input);
  {
    KyInputPlayer player;
    player.Init();
    player.InitKeyboard();
    int now = 0;
    player.SetClockForTesting([&now] { return now; });
    const uint8_t settings = in.U8();
    if (settings & 1) player.SetScancodeDelayPeriode(((settings >> 1) & 7) + 1);
    if (settings & 0x10) player.SetKeyboardPlaybackSupport(false);
    if (settings & 0x20) player.SetMousePlaybackSupport(false);
    for (int steps = 0; !in.Empty() && steps < 256; ++steps) {
      switch (in.U8() % 7) {
        case 0: {
          TKbdScancodes record;
          record.count = in.U8();
          const std::string codes = in.Bytes(record.count);
          memcpy(record.codes, codes.data(), codes.size());
          player.PutScancodes(&record);
          break;
        }
        case 1: {
          TKbdUnicode record;
          record.type = in.U8();
          record.code = uint32_t(in.U16()) | uint32_t(in.U16()) << 16;
          record.flags = int32_t(uint32_t(in.U16()) | uint32_t(in.U16()) << 16);
          player.PutUnicode(&record);
          break;
        }
        case 2: {
          const int x = in.U16(), y = in.U16();
          player.SetMousePos(x, y, false);
          break;
        }
        case 3:
          now += in.U8();
          player.CheckPutScancodes();
          break;
        case 4:
          player.Reset();
          break;
        case 5: {
          const std::string codes = in.Bytes(in.U16());
          player.PutScancodes(uint32_t(codes.size()),
                              reinterpret_cast<const uint8_t*>(codes.data()));
          break;
        }
        case 6: {
          uint8_t flags = 0;
          player.GetKbdFlags(&flags);
          break;
        }
      }
    }
  }
  platform::input::SetInputSystemForTesting(nullptr);
  return 0;
}
