// A small configuration schema and helpers shared by the KyXml tests.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../../../../tests/temp_root.hpp"
#include "config/kyxml/kyxml_config.hpp"

namespace kyxml_test {

// Tag ids.
enum : unsigned { kSettings = 1, kGeneral, kProfiles, kTcp, kUdp, kUsers, kUser, kExtra };
// Attribute ids.
enum : unsigned { kName = 1, kPort, kEnabled, kMode, kPassword, kProfile, kComment, kLevel };
// Enum ids.
enum : unsigned { kOff = 1, kLow, kHigh };

inline const char kTags0[] = "settings\0general\0profiles\0tcp\0udp\0users\0user\0extra\0";
inline const char kAttrs0[] = "name\0port\0enabled\0mode\0password\0profile\0comment\0level\0";
inline const char kEnums0[] = "off\0low\0high\0";
inline const char kTags1[] = "Settings\0General\0Profiles\0TCP\0UDP\0Users\0User\0Extra\0";
inline const char kAttrs1[] = "Name\0Port\0Enabled\0Mode\0Password\0Profile\0Comment\0Level\0";
inline const char kEnums1[] = "Off\0Low\0High\0";

class TestConfig : public KyXmlConfig {
 public:
  explicit TestConfig(bool withLanguage1 = true) {
    SetNameLists(0, kTags0, kAttrs0, kEnums0);
    if (withLanguage1) SetNameLists(1, kTags1, kAttrs1, kEnums1);
    TestConfig::LoadSyntax();
  }

  unsigned LoadSyntax() override {
    unsigned r = KyXmlConfig::LoadSyntax();
    if (r != 0) return r;
    KyXmlTagSyntax* root = GetTreeSyntax()->AddChild(kSettings, 0x007);
    KyXmlTagSyntax* general = root->AddChild(kGeneral, 0x002);
    general->AddAttributeNumber(kPort, 6502, 0)->SetMinimum(1);
    general->GetNumericAttributeValueOf(kPort)->SetMaximum(65535);
    general->AddAttributeBoolean(kEnabled, 1, 0);
    static const unsigned modes[] = {kLow, kHigh, kOff};
    general->AddAttributeEnum(kMode, modes, 3, 0);
    general->AddAttributeString(kComment, "none", 0);
    general->AddAttributeString(kPassword, nullptr, 0x0006);
    KyXmlTagSyntax* profiles = root->AddChild(kProfiles, 0x006);
    KyXmlTagSyntax* tcp = profiles->AddChild(kTcp, 0x010);
    tcp->AddAttributeNumber(kPort, 0, 0);
    tcp->AddAttributeString(kName, "TCP 1", 0x0021);
    KyXmlTagSyntax* udp = profiles->AddChild(kUdp, 0x010);
    udp->AddAttributeString(kName, "UDP 1", 0x0021);
    KyXmlTagSyntax* users = root->AddChild(kUsers, 0x006);
    KyXmlTagSyntax* user = users->AddChild(kUser, 0x050);
    user->AddAttributeString(kName, nullptr, 0x0021);
    static const unsigned path[] = {kProfiles};
    user->AddAttributeFkey(kProfile, path, 1, kName, 0x0001);
    root->AddChild(kExtra, 0x102)->AddAttributeNumber(kLevel, 0, 0);
    return 0;
  }

  const char* Doctype() override { return "TestDoc"; }
};

class Messages : public KyXmlMessageHandler {
 public:
  void HandleMessage(const char* text) override { lines.push_back(text); }
  bool Contains(const std::string& part) const {
    for (const std::string& l : lines) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
  }
  std::vector<std::string> lines;
};

using testroot::ReadFile;
using testroot::TempRoot;
using testroot::WriteFile;

inline std::string DataPath(const std::string& name) {
  return std::string(ZELVO_TEST_DATA_DIR) + "/" + name;
}

// Renders the configuration in the given mode into a string.
inline std::string StoreToString(KyXmlConfig& config, unsigned mode, bool writeAll = false,
                                 const char* key = nullptr) {
  std::vector<char> buffer(1 << 16, 0);
  unsigned long length = 0;
  unsigned r = config.Store(buffer.data(), buffer.size(), &length, mode, writeAll, key);
  if (r != 0) return "<store failed " + std::to_string(r) + ">";
  return std::string(buffer.data(), length);
}

}  // namespace kyxml_test
