#include "editor/editor_file.hpp"

#include <sys/stat.h>

#include <ostream>

#include "ktl/hlp/k3hlp_profile.hpp"
#include "platform/identity/identity.hpp"

namespace editor {

namespace {

// Size of the file, or -1 when it does not exist or cannot be examined.
long long FileSize(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

FileState LoadOrDefault(KyXmlConfigZelvoHost& config, const std::string& path) {
  if (FileSize(path) <= 0) {
    config.LoadDefault();
    return FileState::Missing;
  }
  if (config.LoadFile(path.c_str()) != 0) return FileState::Damaged;
  return FileState::Loaded;
}

unsigned StoreHostFile(KyXmlConfigZelvoHost& config, const std::string& path) {
  const KyXmlLanguage language = config.GetLanguage();
  config.SetLanguage(0);
  config.SetTagFormat(2);
  const unsigned result = config.StoreFile(path.c_str(), 2);
  config.SetLanguage(language);
  return result;
}

std::string AdminGroup() {
  char value[256] = {};
  K3HlpGetPrivateProfileString("Editor", "AdminGroup", "sudo", value, sizeof(value) - 1);
  return value[0] != '\0' ? std::string(value) : std::string("sudo");
}

bool AccountMayWriteFile(std::uint32_t uid, const std::string& path,
                         const std::string& adminGroup) {
  if (uid == 0) return true;
  struct stat st;
  const bool exists = stat(path.c_str(), &st) == 0;
  if (!exists && stat(FolderOf(path).c_str(), &st) != 0) return false;
  if (st.st_uid == uid) return true;
  auto account = platform::identity::Identity().FindUserById(uid);
  return account && platform::identity::Identity().IsUserInGroup(account->name, adminGroup);
}

bool AccountMayWriteFile(const std::string& user, const std::string& path,
                         const std::string& adminGroup) {
  auto account = platform::identity::Identity().FindUserByName(user);
  return account && AccountMayWriteFile(account->uid, path, adminGroup);
}

bool HasPortalAccount(const std::string& path, KyString& key, KyString& url) {
  KyXmlConfigZelvoHost config;
  if (path.empty() || config.LoadFile(path.c_str()) != 0) return false;
  // A file from an older host gets its portal profile in memory only.
  config.upgradeXML();
  if (!config.GetPortalEnrollmentKey(key) || !config.GetPortalURL(url)) return false;
  return !key.IsEmpty() && !url.IsEmpty();
}

int RunTestMode(const EditorParams& params) {
  if (params.inifile.empty()) return 1;
  KyString key, url;
  return HasPortalAccount(params.inifile, key, url) ? 0 : 1;
}

int RunEnrolmentMode(const EditorParams& params, std::uint32_t uid, std::ostream& err) {
  KyXmlConfigZelvoHost config;
  if (LoadOrDefault(config, params.inifile) == FileState::Damaged) {
    err << "Invalid configuration file: " << params.inifile << " (left unchanged)\n";
    return 1;
  }
  if (!AccountMayWriteFile(uid, params.inifile, AdminGroup())) {
    err << "Insufficient rights to file: " << params.inifile << "\n";
    return 1;
  }
  config.upgradeXML();
  config.upgradeXMLPortal();
  config.SetPortalEnrollmentKey(KyString(params.portal_enrollment_key.c_str(), false));
  config.SetPortalURL(KyString(params.portal_url.c_str(), false));
  if (StoreHostFile(config, params.inifile) != 0) {
    err << "Error storing the configuration file: " << params.inifile << "\n";
    return 1;
  }
  return 0;
}

}  // namespace editor
