// Records of a remote-control session that do not need a live session: the
// pieces of a tunnel port text, the monitor layout, the room for screen
// commands in one send, and the walk over a guest's chat text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sessionserver {

// Texts longer than this travel in several 0x56 pieces.
constexpr std::uint32_t kTunnelPiece = 2048;

// The next 0x56 piece of `text` from `offset` (0 for the first); list
// pieces use sub-codes 3, 4, 5, status pieces 6, 7, 8. `offset` advances by
// the text bytes written; `last` tells whether this was the last piece.
std::vector<std::uint8_t> BuildTunnelTextPiece(const std::string& text, std::uint32_t& offset,
                                               bool status, bool* last);

// A monitor as the layout record names it.
struct MonitorPlace {
  std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// The monitor layout 0x60: count, primary index (0xFFFF for none), the
// primary monitor's place, then the monitor numbers 1..count.
std::vector<std::uint8_t> BuildMonitorLayout(std::uint16_t count, long primaryIndex,
                                             const MonitorPlace& primary);

// Bytes of screen commands one send may carry: the send buffer less the
// zero byte the transport appends, and no more than the guest takes (its
// buffer parameter less 2). 0 when the guest's parameter leaves no room.
std::uint32_t ScreenSendCapacity(std::uint32_t sendBufferSize, std::uint32_t guestBufferParam);
// The least room a screen transmission starts with (the geometry, level
// and start commands of a reset fit in it). A later command that does not
// fit the room fails the capture, which ends the session.
constexpr std::uint32_t kMinScreenCapacity = 256;

// Length of the well-formed UTF-8 sequence that starts at `p` (lead byte
// 0xC0 and up, continuation bytes 0x80-0xBF, all within `n` bytes), or 0.
std::size_t Utf8SequenceLength(const std::uint8_t* p, std::size_t n);

// The remote-control commands of the guest.
enum RcCode : std::uint8_t {
  kRcEnd = 0x00,
  kRcLockKeyboard = 0x04,
  kRcBlankScreen = 0x05,
  kRcBootHost = 0x06,
  kRcExInfo = 0x08,
  kRcScancodes = 0x09,
  kRcLockKeyboard2 = 0x0B,
  kRcMouseMove = 0x0D,
  kRcChat = 0x0E,
  kRcExInfoLong = 0x15,
  kRcScrambledScancodes = 0x3F,
  kRcClipboard = 0x40,
  kRcUnicode = 0x45,
  kRcScrambledUnicode = 0x46,
  kRcRemoteManagement = 0x49,
  kRcChatLine = 0x4A,
  kRcTunnelData = 0x54,
};

}  // namespace sessionserver
