// What the tests of the zelvohost process share: a free port for its
// profile and the name its guests call it by.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "child_process.hpp"
#include "free_port.hpp"
#include "auth/host_password.hpp"
#include "base/core/kystring.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"

namespace enginetest {

// A loopback port (TCP, or UDP with SOCK_DGRAM) that was free a moment ago.
inline int FreePort(int type = SOCK_STREAM) { return testports::FreeLoopbackPort(type); }

// The name guests call the host by: the computer name, at most 31 characters.
inline std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return std::string(name).substr(0, 31);
}

// Waits for the test guest's first line: true when its line opened
// ("READY"). False as soon as the line did not open, in whichever form the
// guest tells it ("FAILED line", "LINEERR <n>", a guest that ended), or
// when nothing came within `limit`. A guest that crashed or was killed
// before its first line fails the test as well.
inline bool LineOpens(testpeers::ChildProcess& guest,
                      std::chrono::seconds limit = std::chrono::seconds(180)) {
  guest.WaitForOutput("\n", limit);
  if (guest.output().empty() && guest.OutputEnded()) {
    const std::string crash = guest.AbnormalEnd();
    if (!crash.empty()) ADD_FAILURE() << "the test guest ended before its first line: " << crash;
  }
  return guest.output().rfind("READY\n", 0) == 0;
}

// Stores the default configuration at `path` with the host password
// "Secret1" and the access mode that asks for it (and, with
// `confirmAccess`, the default role asking the local user to confirm every
// guest's access); true when it was written.
inline bool StoreWithHostPassword(const std::string& path, bool confirmAccess = false) {
  KyXmlConfigZelvoHost config(false);
  if (config.LoadDefault() != 0u) return false;
  if (confirmAccess) {
    using H = KyXmlConfigZelvoHost;
    KyXmlTagInstance* roles = config.JumpLocal({H::TAG_guest_users, H::TAG_guest_security, H::TAG_roles});
    if (roles == nullptr || roles->GetNumChildren() == 0) return false;
    roles->GetChild(0)->GetNumericAttributeValueOf(H::confirm_access)->SetEnumValue(H::ENUM_always);
  }
  std::string stored;
  passwordcrypt::encodePasswordNonReversibleBothCases("Secret1", stored);
  KyString value(stored.c_str(), false);
  config.SetDefaultPassword(value);
  config.SetAccessMode(KyXmlConfigZelvoHost::ENUM_zelvo_authentication);
  config.SetTagFormat(2);
  return config.StoreFile(path.c_str(), 2, false, nullptr) == 0u;
}

}  // namespace enginetest
