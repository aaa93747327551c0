// Encoding and reading the link's messages in the agent's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "guilink/values/kycomm_messages.hpp"

namespace agent_test {

inline std::vector<uint8_t> Encoded(const KyCommValue& value) {
  std::vector<uint8_t> out(70000);
  KyCommOutput output(out.data(), out.size());
  value.Store(output);
  out.resize(output.Used());
  return out;
}

// A snapshot whose encoding has at least `size` bytes (history entries of
// 200 characters carry it).
inline KyCommWindowState Snapshot(size_t size, const char* hostId) {
  KyCommWindowState state;
  state.General() = KyCommGeneral(1, hostId, "uuid", "10.0.0.1");
  const std::string text(200, 'h');
  while (Encoded(state).size() < size)
    state.History().Add(
        new KyCommHistoryItem(KyCommDateTime(2024, 1, 2, 3, 4, 5), 1, text.c_str()));
  return state;
}

// A message from the agent as "id", or "id text" for those with a text.
inline std::string Describe(const void* data, size_t size) {
  KyCommHeader header;
  KyCommInput input(data, size);
  if (!KyCommValue::Peek(input, header)) return "?";
  std::string entry = std::to_string(header.id);
  if (header.id == kKyCommMsgChatCharsToEngine || header.id == kKyCommMsgPasswordSubmit) {
    KyCommGK_ChatChars text;  // the password's body is the same text value
    input.Get(header);
    text.CommInput(input);
    entry += " " + std::string(text.Text().str());
  }
  return entry;
}

}  // namespace agent_test
