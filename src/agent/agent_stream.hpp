// The agent's side of the link without Qt: received frames cut into whole
// values, the walk of the controller over received values, the guest's chat
// text cut at its control characters, and outgoing messages encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "guilink/values/kycomm_messages.hpp"

namespace agent {

// The largest frame the engine sends, and so the largest the agent accepts.
constexpr size_t kMaxFrame = 16384;
// Room for one encoded outgoing message.
constexpr size_t kMaxMessage = 16384;

// Received bytes of one connection. A value may be spread over several
// frames and a frame may hold several values; every complete value is handed
// on at once. A value longer than one frame can hold is refused, so what
// waits for completion is always shorter than kMaxFrame and the next frame
// always has room.
class StreamBuffer {
 public:
  using ValueSink = std::function<void(const uint8_t* data, size_t size)>;

  // Where the next frame of at most kMaxFrame bytes is received.
  uint8_t* Room() { return m_Bytes + m_nHeld; }
  size_t RoomSize() const { return sizeof(m_Bytes) - m_nHeld; }
  size_t Held() const { return m_nHeld; }

  // Takes `length` bytes received into Room() and hands on each complete
  // value. False (and nothing held any more) when a value announces more
  // than kMaxFrame bytes or the frame overran the room: the link is to be
  // dropped.
  bool Commit(size_t length, const ValueSink& sink);
  // Forgets what is held (a new connection starts afresh).
  void Clear() { m_nHeld = 0; }

 private:
  uint8_t m_Bytes[2 * kMaxFrame];
  size_t m_nHeld = 0;
};

// What the controller does with the messages it carries out.
class Actions {
 public:
  virtual ~Actions() = default;
  // Once set, the rest of the received bytes is not carried out.
  virtual bool ExitRequested() const = 0;
  // The retained snapshot that message 266 is loaded into.
  virtual KyCommWindowState& RetainedState() = 0;
  // One message the agent handles, loaded (266: into RetainedState()).
  virtual void Act(int id, const KyCommValue& message) = 0;
};

// True for the ids the agent carries out.
bool Handles(int id);

// Walks the values in the bytes: handled ids are loaded and acted on, others
// skipped. False when a value runs past the end of the bytes (the controller
// then ends the agent).
bool Walk(const void* data, size_t size, Actions& actions);

// The guest's chat text cut at 8 (backspace), 13 (enter) and 27 (dropped);
// runs of other characters go to `chars` in the order of the text.
void SplitChat(const std::string& text, const std::function<void(const std::string&)>& chars,
               const std::function<void()>& enter, const std::function<void()>& backspace);

// Encodes one message into `buffer` (kMaxMessage bytes); 0 when it does not
// fit, and such a message is not sent at all.
size_t Encode(const KyCommValue& message, uint8_t* buffer);

}  // namespace agent
