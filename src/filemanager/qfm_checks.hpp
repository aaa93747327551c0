// The two folders a guest may name in a path ("%TEMP%", the file manager's
// private temporary folder, and "%RootConfig%", the host's configuration
// folder with a final separator), and the checks that let the inventory
// and message files through without the read or write right. The checks
// compare canonical host paths, so a name cannot climb out of its folder.
#pragma once

#include <cstddef>

#include "ktl/kyu/kyu.hpp"

// The value of a folder name ("TEMP" or "RootConfig", without regard to
// case); null for every other name and while the folder cannot be had.
// The temporary folder is made (mode 0700) on first use unless the engine
// set one.
const char* QfmFolder(const char* name);
// Sets the folders (either may be null to keep the current one).
void QfmSetFolders(const char* temp, const char* rootConfig);

// The canonical host path of a guest path after folder substitution and
// conversion ("." and ".." resolved, repeated separators folded, without
// looking at the file system); false when it does not fit or is not an
// absolute path.
bool QfmCanonicalPath(const char* guest, char* out, size_t outSize);

int InventoryValidateDelete(u32 flags, const char* name);
int InventoryValidateCopyToHost(u32 flags, const char* name);
int InventoryValidateCopyFromHost(u32 flags, const char* name);
int SendMessageValidateCopyToHost(u32 flags, const char* name);
