// Guest paths through the file manager's path handling: both conversion
// passes, the short-name form, the folder substitution, the canonical form
// and the inventory and message checks. Every output lands in a buffer of
// exactly its size, so a write past one shows.
//
// Input: four bytes of rights flags, then the guest path.
#include <cstdint>
#include <strings.h>

#include <cstring>
#include <string>
#include <vector>

#include "filemanager/qfm_browse.hpp"
#include "filemanager/qfm_checks.hpp"
#include "filemanager/qfm_fs.hpp"
#include "filemanager/qfm_util.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  QfmSetFolders("/tmp/zelvoqfm.fuzz", "/etc/zelvo host/");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 4 + 2000) return 0;
  u32 flags;
  memcpy(&flags, data, 4);
  const std::string path(reinterpret_cast<const char*>(data + 4), size - 4);
  const char* p = path.c_str();

  std::vector<char> once(kQfmPathPass1 + 1), twice(kQfmPathPass2 + 1);
  QfmConvertPathOnce(p, once.data(), once.size(), kQfmPathPass1);
  if (QfmConvertPath(p, twice.data(), twice.size()) && strlen(twice.data()) > kQfmPathPass2)
    __builtin_trap();

  std::vector<char> shortName(path.size() + 1);
  memcpy(shortName.data(), p, path.size() + 1);
  KYConvertToShortName(shortName.data(), shortName.size());

  std::vector<char> text(path.size() + 1), work(512), name(32);
  memcpy(text.data(), p, path.size() + 1);
  KYStrSubstSet(text.data(), text.size(), work.data(), work.size(), name.data(), name.size());

  std::vector<char> canonical(kQfmPathPass1 + 1);
  if (QfmCanonicalPath(p, canonical.data(), canonical.size())) {
    // A canonical path has no "." or ".." part and no empty part.
    const char* c = canonical.data();
    if (c[0] != '/' || strstr(c, "//") || strstr(c, "/./") || strstr(c, "/../")) __builtin_trap();
    const size_t n = strlen(c);
    if (n > 1 && (c[n - 1] == '/' || (n >= 2 && !strcmp(c + n - 2, "/.")) ||
                  (n >= 3 && !strcmp(c + n - 3, "/.."))))
      __builtin_trap();
  }
  const int message = SendMessageValidateCopyToHost(flags, p);
  if (message && strncasecmp(canonical.data(), "/etc/zelvo host/Messages/", 25) != 0)
    __builtin_trap();
  const int inventory = InventoryValidateDelete(flags, p) | InventoryValidateCopyToHost(flags, p) |
                        InventoryValidateCopyFromHost(flags, p);
  if (inventory && strncmp(canonical.data(), "/tmp/zelvoqfm.fuzz/", 19) != 0) __builtin_trap();

  std::vector<char> dir(260), file(300);
  KYParseName(p, dir.data(), dir.size(), file.data(), file.size());
  return 0;
}
