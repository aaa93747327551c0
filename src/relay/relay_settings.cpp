#include "relay/relay_settings.hpp"

#include <vector>

#include "ktl/hlp/k3hlp_profile.hpp"

namespace relay {
namespace {

struct TextSetting {
  const char* key;
  const char* value;
};

// The values the relay web service expects unless the installation says otherwise.
constexpr TextSetting kAntiForgery{"AntiForgeryValue", "Zq7vR2kLm9Xw4TbN8cYd"};
constexpr TextSetting kChallengeSalt{"ChallengeSalt", "zelvo-relay-chap-salt-0b5e7c1a9d3f6284e1f"};
constexpr TextSetting kTicketGuid{"TicketChallengeGuid", "{6F2A9C31-5B7E-4D08-9A1C-3E5F7B2D8C46}"};
constexpr const char* kAllowPlainTokenLogin = "AllowPlainTokenLogin";
constexpr int kAllowPlainTokenLoginDefault = 0;

std::string ReadText(const TextSetting& setting) {
  std::vector<char> buffer(1025, '\0');
  K3HlpGetPrivateProfileString(kSettingsSection, setting.key, setting.value, buffer.data(),
                               static_cast<u16>(buffer.size() - 1));
  return buffer.data();
}

}  // namespace

bool AllowPlainTokenLogin() {
  return K3HlpGetPrivateProfileBOOL(kSettingsSection, kAllowPlainTokenLogin,
                                    kAllowPlainTokenLoginDefault) != 0;
}
std::string AntiForgeryValue() { return ReadText(kAntiForgery); }
std::string ChallengeSalt() { return ReadText(kChallengeSalt); }
std::string TicketChallengeGuid() { return ReadText(kTicketGuid); }

}  // namespace relay
