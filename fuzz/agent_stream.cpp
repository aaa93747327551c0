// Frames received by the GUI agent, cut into values and walked by the
// controller's receiver, without widgets. The input is a series of frames,
// each a 2-byte little-endian length (taken modulo the largest frame plus
// one) and that many bytes. Every value handed out must be whole (its
// header's size plus four bytes); a refused stream starts afresh, as a new
// connection does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "agent/agent_stream.hpp"

namespace {

struct Receiver : agent::Actions {
  KyCommWindowState state;
  bool exit = false;
  size_t acted = 0;
  bool ExitRequested() const override { return exit; }
  KyCommWindowState& RetainedState() override { return state; }
  void Act(int id, const KyCommValue& message) override {
    ++acted;
    if (id == kKyCommMsgChatCharsToAgent) {
      size_t parts = 0;
      agent::SplitChat(
          static_cast<const KyCommKG_ChatChars&>(message).Text().str(),
          [&](const std::string& run) {
            if (run.empty()) std::abort();
            ++parts;
          },
          [&] { ++parts; }, [&] { ++parts; });
    }
    // The main window being hidden with nothing open ends the agent.
    if (id == kKyCommMsgMainWindowHide) exit = true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static agent::StreamBuffer* stream = new agent::StreamBuffer();
  stream->Clear();
  Receiver receiver;
  while (size >= 2 && !receiver.exit) {
    size_t length = (data[0] | data[1] << 8) % (agent::kMaxFrame + 1);
    data += 2;
    size -= 2;
    if (length > size) length = size;
    if (stream->RoomSize() < agent::kMaxFrame) std::abort();
    std::memcpy(stream->Room(), data, length);
    data += length;
    size -= length;
    const bool kept = stream->Commit(length, [&](const uint8_t* value, size_t bytes) {
      if (bytes < 4 || bytes != 4 + static_cast<size_t>(value[0] | value[1] << 8)) std::abort();
      if (!agent::Walk(value, bytes, receiver)) receiver.exit = true;
    });
    if (!kept) stream->Clear();
  }
  return 0;
}
