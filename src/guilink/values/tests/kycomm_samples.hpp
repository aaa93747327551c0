// Helpers of the KyComm tests: hex text, stored bytes and sample messages.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "guilink/values/kycomm_messages.hpp"

namespace kycomm_test {

using Bytes = std::vector<unsigned char>;

inline Bytes FromHex(const std::string& hex) {
  Bytes out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

inline std::string ToHex(const Bytes& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, out.empty() ? "%02X" : " %02X", c);
    out += b;
  }
  return out;
}

inline Bytes Stored(const KyCommValue& value) {
  Bytes buffer(70000);
  KyCommOutput out(buffer.data(), buffer.size());
  value.Store(out);
  buffer.resize(out.Used());
  return buffer;
}

inline KyCommHistoryItem SampleHistory() {
  return KyCommHistoryItem(KyCommDateTime(2024, 5, 6, 7, 8, 9), 3, KyCommString("abc"));
}

// A sample of every message with a body, non-default where it can be.
inline std::unique_ptr<KyCommValue> SampleMessage(int id) {
  switch (id) {
    case 266: {
      auto state = std::make_unique<KyCommWindowState>();
      state->Options().Set(7, true);
      state->General() = KyCommGeneral(2, KyCommString("id"), KyCommString("uuid"),
                                       KyCommString("10.0.0.1"));
      state->History().Add(new KyCommHistoryItem(SampleHistory()));
      state->Services().Add(new KyCommServiceItem(3, KyCommString(""), 0, 6502));
      KyCommProfileDetails_Serial serial(KyCommString("/dev/ttyS0"), KyCommString(""));
      state->Profiles().Add(new KyCommProfileItem(KyCommString("modem"), 4, &serial));
      KyCommProfileDetails_ZelvoPortal portal(KyCommString("https://portal"));
      state->Profiles().Add(new KyCommProfileItem(KyCommString("cloud"), 11, &portal));
      state->Names().Add(new KyCommNameItem(KyCommString("host"), 0, KyCommString("label")));
      state->ModemLines().Add(new KyCommString("ATZ"));
      return state;
    }
    case 771: return std::make_unique<KyCommKG_ConfirmAccessPrompt>(KyCommString("guest"));
    case 777: return std::make_unique<KyCommKG_ChatChars>(KyCommString("h\xC3\xA9"));
    case 781: return std::make_unique<KyCommGK_ChatChars>(KyCommString("x"));
    case 796: return std::make_unique<KyCommKG_AboutShow>(KyCommString("1"), KyCommString("2"));
    case 797: return std::make_unique<KyCommKG_MessageBoxOpen>(KyCommString("msg"));
    case 802: return std::make_unique<KyCommGK_PasswordSubmit>(KyCommString("secret"));
    case 816: return std::make_unique<KyCommKG_DebugTraceSaveDone>(KyCommString("/tmp/t"));
    case 848:
      return std::make_unique<KyCommKG_CloudNotification>(true, true, false, true, true, "m");
    case 854: return std::make_unique<KyCommKG_MacPermissionsRequest>(7);
    case 855: return std::make_unique<KyCommGK_MacPermissionsResponse>(2);
    default: return KyCommNewValue(id);
  }
}

}  // namespace kycomm_test
