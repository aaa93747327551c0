// The engine's system accounts for engine tests: its PAM service "login"
// becomes a stack of the test's own through pam_wrapper, like Debian's
// "login" holding a failed check for 3 s (the system's pam_faildelay), with
// pam_matrix checking the accounts of a password file the test writes.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace systemaccount {

// The account a real guest logs in with.
constexpr char kUser[] = "zhguest";
constexpr char kPassword[] = "Sys3cret";

// The stack and password file under `dir`; the entries of the engine's
// environment that put them in place.
inline std::vector<std::string> PamStack(const std::string& dir) {
  const std::string services = dir + "/pam.services";
  std::system(("mkdir -p '" + services + "'").c_str());
  const std::string matrix = ZELVO_PAM_MATRIX_MODULE;
  std::ofstream(services + "/login") << "auth optional " << ZELVO_PAM_FAILDELAY_MODULE
                                     << " delay=3000000\nauth required " << matrix
                                     << "\naccount required " << matrix << "\n";
  std::ofstream(dir + "/pam.passdb") << kUser << ":" << kPassword << ":login\n";
  // pam_wrapper loads libpam without RTLD_DEEPBIND, which the sanitizer
  // runtime refuses, and is preloaded ahead of that runtime.
  return {"LD_PRELOAD=" ZELVO_PAM_WRAPPER_LIB,
          "PAM_WRAPPER=1",
          "PAM_WRAPPER_SERVICE_DIR=" + services,
          "PAM_MATRIX_PASSWD=" + dir + "/pam.passdb",
          "UID_WRAPPER_DISABLE_DEEPBIND=1",
          "ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0"};
}

// host.xml's edit for logins with system accounts.
inline std::pair<std::string, std::string> SystemAccountMode() {
  return {"guest_security_mode=\"zelvo_authentication\"",
          "guest_security_mode=\"system_authentication\""};
}

}  // namespace systemaccount
