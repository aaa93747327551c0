// Identification texts of this build; plain C names so every layer can print them.
#pragma once

extern "C" {
const char* git_revision();        // 40 lower-case hexadecimal digits
const char* git_revision_short();  // the first 9 digits of the revision
const char* git_branch();          // "HEAD"
const char* product_version();     // "13.09"
const char* product_release();     // "2026.166"
// "<revision>-<version>-<release>", held in a static buffer rewritten on each call.
const char* build_info();
}
