#include "base/util/build_info.hpp"

#include <cstdio>

#ifndef ZELVO_GIT_REVISION
#define ZELVO_GIT_REVISION "0000000000000000000000000000000000000000"
#endif

namespace {
constexpr char kRevision[] = ZELVO_GIT_REVISION;
static_assert(sizeof(kRevision) == 41, "the revision is 40 hexadecimal digits");
char g_short[10];
char g_info[256];
}  // namespace

extern "C" {

const char* git_revision() { return kRevision; }

const char* git_revision_short() {
  for (int i = 0; i < 9; ++i) g_short[i] = kRevision[i];
  g_short[9] = '\0';
  return g_short;
}

const char* git_branch() { return "HEAD"; }
const char* product_version() { return "13.09"; }
const char* product_release() { return "2026.166"; }

const char* build_info() {
  std::snprintf(g_info, sizeof g_info, "%s-%s-%s", git_revision(), product_version(),
                product_release());
  return g_info;
}

}  // extern "C"
