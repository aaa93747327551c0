#include "filemanager/qfm_checks.hpp"

#include <strings.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "base/util/log_text.hpp"
#include "filemanager/qfm_fs.hpp"
#include "filemanager/qfm_module.hpp"
#include "filemanager/qfm_util.hpp"
#include "platform/paths.hpp"

namespace {

constexpr u32 kRightInventory = 0x40000;
constexpr u32 kRightMessages = 0x30000;

std::mutex gFolderLock;
std::string gTemp, gRootConfig;

// The part of a canonical path after its last '/', and the part before it.
const char* LastPart(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// True when `path` lies directly inside the folder `folder` (both
// canonical): everything up to the folder's own name is the same, the
// folder's name and the file name `name` (when given) compare without
// regard to case, as the guest's file system does.
bool DirectlyInside(const char* path, const char* folder, const char* name) {
  const char* file = LastPart(path);
  if (*file == '\0' || file == path) return false;
  const size_t parentLen = size_t(file - path) - 1;  // without the '/'
  const char* folderName = LastPart(folder);
  const size_t folderDirLen = size_t(folderName - folder);
  if (parentLen < folderDirLen || strncmp(path, folder, folderDirLen) != 0) return false;
  const size_t nameLen = parentLen - folderDirLen;
  if (nameLen != strlen(folderName) || strncasecmp(path + folderDirLen, folderName, nameLen) != 0)
    return false;
  return name == nullptr || strcasecmp(file, name) == 0;
}

bool InsideFolder(const char* name, const char* folderGuest, const char* fileName) {
  char path[kQfmPathPass1 + 1], folder[kQfmPathPass1 + 1];
  return name != nullptr && QfmCanonicalPath(name, path, sizeof path) &&
         QfmCanonicalPath(folderGuest, folder, sizeof folder) &&
         DirectlyInside(path, folder, fileName);
}

int Traced(const char* check, const char* name, int result) {
  QfmLog((std::string("\r\n") + check + "(").c_str());
  QfmLog(LogText(name ? name : "").c_str());
  QfmLog(")");
  return result;
}

}  // namespace

const char* QfmFolder(const char* name) {
  std::lock_guard<std::mutex> guard(gFolderLock);
  if (strcasecmp(name, "RootConfig") == 0) {
    if (gRootConfig.empty())
      gRootConfig = platform::SystemPath(platform::kConfigFolder) + "/";
    return gRootConfig.c_str();
  }
  if (strcasecmp(name, "TEMP") == 0) {
    if (gTemp.empty()) {
      std::string pattern = platform::SystemPath("/tmp") + "/zelvoqfm.XXXXXX";
      if (mkdtemp(pattern.data()) == nullptr) return nullptr;
      gTemp = pattern;
    }
    return gTemp.c_str();
  }
  return nullptr;
}

void QfmSetFolders(const char* temp, const char* rootConfig) {
  std::lock_guard<std::mutex> guard(gFolderLock);
  if (temp) gTemp = temp;
  if (rootConfig) gRootConfig = rootConfig;
}

bool QfmCanonicalPath(const char* guest, char* out, size_t outSize) {
  char text[kQfmPathPass1 + 1], work[kQfmPathPass1 + 1], name[64];
  char host[kQfmPathPass2 + 1];
  if (outSize == 0) return false;
  out[0] = '\0';
  if (strnlen(guest, sizeof text) >= sizeof text) return false;
  strcpy(text, guest);
  if (!KYStrSubstSet(text, sizeof text, work, sizeof work, name, sizeof name) ||
      !QfmConvertPath(text, host, sizeof host) || host[0] != '/')
    return false;
  // Resolve the parts one by one; ".." at the top stays at the top.
  size_t o = 0;
  const char* p = host;
  while (*p) {
    while (*p == '/') ++p;
    const char* end = p;
    while (*end && *end != '/') ++end;
    const size_t n = size_t(end - p);
    if (n == 0 || (n == 1 && p[0] == '.')) {
    } else if (n == 2 && p[0] == '.' && p[1] == '.') {
      while (o > 0 && out[o - 1] != '/') --o;
      if (o > 0) --o;
    } else {
      if (o + 1 + n + 1 > outSize) {
        out[0] = '\0';
        return false;
      }
      out[o++] = '/';
      memcpy(out + o, p, n);
      o += n;
    }
    p = end;
  }
  if (o == 0) out[o++] = '/';
  out[o] = '\0';
  return true;
}

int InventoryValidateDelete(u32 flags, const char* name) {
  return (flags & kRightInventory) && InsideFolder(name, "%TEMP%", "InvCuItm.xml") ? 1 : 0;
}

int InventoryValidateCopyToHost(u32 flags, const char* name) {
  return Traced("InventoryValidateCopyToHost", name,
                (flags & kRightInventory) && InsideFolder(name, "%TEMP%", "InvCuItm.xml"));
}

int InventoryValidateCopyFromHost(u32 flags, const char* name) {
  return Traced("InventoryValidateCopyFromHost", name,
                (flags & kRightInventory) && InsideFolder(name, "%TEMP%", "SI_OUT.XML"));
}

int SendMessageValidateCopyToHost(u32 flags, const char* name) {
  // Any file name directly inside the Messages folder.
  return Traced("SendMessageValidateCopyToHost", name,
                (flags & kRightMessages) && InsideFolder(name, "%RootConfig%Messages", nullptr));
}
