// The protocol version, with a per-thread current value that is set while a
// connection writes or reads one message.
#pragma once

#include <cstdint>

namespace kcc {

struct Protocol_Version {
  uint16_t major = 2;
  uint16_t minor = 1;

  // Makes `version` the calling thread's current version (null clears it); not owned.
  static void specific(const Protocol_Version* version);
  // The thread's current version, or the default 2.1 when none is set.
  static const Protocol_Version& specific();
};

// Sets the thread's current version for one scope and clears it at the end,
// also when writing or reading throws.
class ProtocolVersionScope {
 public:
  explicit ProtocolVersionScope(const Protocol_Version& v) { Protocol_Version::specific(&v); }
  ~ProtocolVersionScope() { Protocol_Version::specific(nullptr); }
  ProtocolVersionScope(const ProtocolVersionScope&) = delete;
  ProtocolVersionScope& operator=(const ProtocolVersionScope&) = delete;
};

}  // namespace kcc
