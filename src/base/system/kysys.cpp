#include "base/system/kysys.hpp"

#include <locale.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>

#include "platform/paths.hpp"

namespace {

std::atomic<bool> cur_sys_initialised{false};
// The process-wide buffers are written under this lock.
std::mutex buffers_lock;

}  // namespace

char gKyLocaleLanguage[128] = {};
char m_GlobalConfigPathName[4096] = {};

void KySys::Init() {
  cur_sys_initialised.store(true);
}
bool KySys::IsInitialised() {
  return cur_sys_initialised.load();
}

extern "C" {

int32_t kysysGetHostOSVersion(void) {
  return 0;
}

int32_t kysysGetHostOSVersionMask(void) {
  return 0x40000;
}

const char* kysysGetHostConfigPathName(void) {
  const std::string path = platform::SystemPath(platform::kGlobalConfigFolder);
  std::lock_guard<std::mutex> hold(buffers_lock);
  size_t n = std::min(path.size(), sizeof m_GlobalConfigPathName - 1);
  memcpy(m_GlobalConfigPathName, path.data(), n);
  m_GlobalConfigPathName[n] = '\0';
  return m_GlobalConfigPathName;
}

void kysysSetHostLoadAtBoot(int) {}

char* kySetLocaleLanguage(const char* language) {
  if (language == nullptr) return gKyLocaleLanguage;
  std::lock_guard<std::mutex> hold(buffers_lock);
  memset(gKyLocaleLanguage, 0, sizeof gKyLocaleLanguage);
  strncpy(gKyLocaleLanguage, language, sizeof gKyLocaleLanguage - 1);
  if (gKyLocaleLanguage[0] != '\0') setlocale(LC_ALL, gKyLocaleLanguage);
  return gKyLocaleLanguage;
}

void kyInitCurSys(void) {
  KySys::Init();
}

}  // extern "C"
