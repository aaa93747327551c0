// The path layer: every absolute path the system uses goes through here.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// Maps one of the system's own absolute paths ("/etc/zelvo.ini",
// "/Library/Application Support/Zelvo/host/host.xml", "/tmp/hmsocket", ...)
// to the path used on this machine. When the environment variable ZELVO_ROOT
// is set and not empty, it is prefixed to the path, so that several
// installations (and tests) can run side by side without privileges.
// Relative paths are returned unchanged.
std::string SystemPath(std::string_view absolute);

// The current value of ZELVO_ROOT without a trailing slash ("" when unset).
std::string SystemRoot();

}  // namespace platform
