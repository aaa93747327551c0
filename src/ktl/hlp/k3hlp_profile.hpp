// Private-profile files: typed readers of an INI-style settings file.
//
// There is one current file per process (platform::kPrivateProfile until
// K3HlpSetUnixIniFile names another). Every lookup opens, parses and closes
// the file again, so an edit takes effect at the next lookup. Sections and
// keys are compared exactly (case-sensitive); when a key occurs several times
// in a section the last occurrence wins.
#pragma once

#include "ktl/kyu/kyu.hpp"

enum : u32 {
  K3HLP_INI_PATH_MAX = 1024,  // characters of the current file path
};

// Copies at most 1024 characters of path into the current file path.
void K3HlpSetUnixIniFile(const char* path);
// The current file path, as given (not yet mapped to this machine's root).
const char* K3HlpGetUnixIniFile();

// The value converted like atoi and truncated to 16 bits, or the default
// truncated to 16 bits when the file, the section or the key is missing.
u16 K3HlpGetPrivateProfileInt(const char* section, const char* key, int defaultValue);
// Leaves the value (or the default) in buffer, which holds length + 1 bytes:
// at most length characters are kept and terminated. Returns the text length.
u16 K3HlpGetPrivateProfileString(const char* section, const char* key, const char* defaultValue,
                                 char* buffer, u16 length);
// 1 for "TRUE", 0 for "FALSE" (any case); otherwise the low byte of the default.
u8 K3HlpGetPrivateProfileBOOL(const char* section, const char* key, u16 defaultValue);

// A heap copy (malloc) of the value of section/key in the file at path, or
// null; the caller frees it with free().
char* ini_get_value(const char* path, const char* section, const char* key);
// The parser callback: remembers the value of the wanted section and key.
int filter_ini_handler(void* user, const char* section, const char* name, const char* value);
