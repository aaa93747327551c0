#include "agent/agent_stream.hpp"

#include <cstring>
#include <memory>

namespace agent {

namespace {

constexpr size_t kHeader = 4;

size_t ValueLength(const uint8_t* bytes) {
  return kHeader + (static_cast<size_t>(bytes[0]) | static_cast<size_t>(bytes[1]) << 8);
}

}  // namespace

bool StreamBuffer::Commit(size_t length, const ValueSink& sink) {
  if (length > RoomSize()) {
    m_nHeld = 0;
    return false;
  }
  m_nHeld += length;
  size_t start = 0;
  while (m_nHeld - start >= kHeader) {
    const size_t value = ValueLength(m_Bytes + start);
    if (value > kMaxFrame) {
      m_nHeld = 0;
      return false;
    }
    if (m_nHeld - start < value) break;
    sink(m_Bytes + start, value);
    start += value;
  }
  if (start > 0) {
    std::memmove(m_Bytes, m_Bytes + start, m_nHeld - start);
    m_nHeld -= start;
  }
  return true;
}

bool Handles(int id) {
  switch (id) {
    case kKyCommMsgWindowState:
    case kKyCommMsgConfirmAccessPrompt:
    case kKyCommMsgConfirmAccessClose:
    case kKyCommMsgChatOpen:
    case kKyCommMsgChatClose:
    case kKyCommMsgChatCharsToAgent:
    case kKyCommMsgChatBackspaceToAgent:
    case kKyCommMsgChatEnterToAgent:
    case kKyCommMsgAboutShow:
    case kKyCommMsgMessageBoxOpen:
    case kKyCommMsgMessageBoxClose:
    case kKyCommMsgPasswordOpen:
    case kKyCommMsgMainWindowClose:
    case kKyCommMsgPasswordRight:
    case kKyCommMsgPasswordWrong:
    case kKyCommMsgMainWindowShow:
    case kKyCommMsgMainWindowHide:
    case kKyCommMsgCloseConfirmOpen:
    case kKyCommMsgCloseConfirmClose:
    case kKyCommMsgDebugTraceSaveFailed:
    case kKyCommMsgDebugTraceSaveDone:
    case kKyCommMsgCloudNotification:
    case kKyCommMsgUuidConflict:
    case kKyCommMsgPortalEnabled:
    case kKyCommMsgPortalDisabled:
    case kKyCommMsgMacPermissionsRequest:
      return true;
    default:
      return false;
  }
}

bool Walk(const void* data, size_t size, Actions& actions) {
  KyCommInput input(data, size);
  KyCommHeader header;
  while (!actions.ExitRequested() && KyCommValue::Peek(input, header)) {
    if (header.id == kKyCommMsgWindowState) {
      KyCommWindowState& state = actions.RetainedState();
      state.Load(input);
      if (input.Error()) break;
      actions.Act(header.id, state);
      continue;
    }
    std::unique_ptr<KyCommValue> message = Handles(header.id) ? KyCommNewValue(header.id) : nullptr;
    if (!message) {
      KyCommValue::Skip(input);
      continue;
    }
    message->Load(input);
    if (input.Error()) break;
    actions.Act(header.id, *message);
  }
  return !input.Error();
}

void SplitChat(const std::string& text, const std::function<void(const std::string&)>& chars,
               const std::function<void()>& enter, const std::function<void()>& backspace) {
  std::string run;
  for (const char c : text) {
    if (c != 8 && c != 13 && c != 27) {
      run += c;
      continue;
    }
    if (!run.empty()) chars(run);
    run.clear();
    if (c == 13) enter();
    if (c == 8) backspace();
  }
  if (!run.empty()) chars(run);
}

size_t Encode(const KyCommValue& message, uint8_t* buffer) {
  KyCommOutput output(buffer, kMaxMessage);
  message.Store(output);
  return output.Used();
}

}  // namespace agent
