// The engine's system accounts for engine tests: its PAM service "login"
// becomes a stack of the test's own through pam_wrapper, like Debian's
// "login" holding a failed check for 3 s (the system's pam_faildelay), with
// pam_matrix checking the accounts of a password file the test writes (and,
// where asked, a module that takes its time over each check before them).
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace systemaccount {

// The account a real guest logs in with.
constexpr char kUser[] = "zhguest";
constexpr char kPassword[] = "Sys3cret";

// The system's pam_exec, which comes with its pam_faildelay.
inline std::string PamExecModule() {
  const std::string faildelay = ZELVO_PAM_FAILDELAY_MODULE;
  return faildelay.substr(0, faildelay.rfind('/') + 1) + "pam_exec.so";
}

// The file in which a stack that takes its time writes down each user name
// it checked.
inline std::string CheckedNames(const std::string& dir) {
  return dir + "/pam.checked";
}

// The stack and password file under `dir`; the entries of the engine's
// environment that put them in place. With `seconds`, every check first
// runs a program that sleeps that long (pam_exec), as a directory service
// over the network can take that long; `unknownSeconds` (when set) for
// names other than the real account's, as such a service can take longer
// to find that it has no such name. Once it has slept, it writes the user
// name it ran for on a line of CheckedNames(dir): the checks that ran.
inline std::vector<std::string> PamStack(const std::string& dir, int seconds = 0,
                                         int unknownSeconds = -1) {
  const std::string services = dir + "/pam.services";
  std::system(("mkdir -p '" + services + "'").c_str());
  const std::string matrix = ZELVO_PAM_MATRIX_MODULE;
  std::ofstream stack(services + "/login");
  if (seconds > 0 || unknownSeconds > 0) {
    if (unknownSeconds < 0) unknownSeconds = seconds;
    const std::string sleeper = dir + "/pam.sleep";
    std::ofstream(sleeper) << "#!/bin/sh\nif [ \"$PAM_USER\" = " << kUser << " ]; then sleep "
                           << seconds << "; else sleep " << unknownSeconds
                           << "; fi\nprintf '%s\\n' \"$PAM_USER\" >> '" << CheckedNames(dir)
                           << "'\n";
    std::system(("chmod 755 '" + sleeper + "'").c_str());
    stack << "auth optional " << PamExecModule() << " quiet " << sleeper << "\n";
  }
  stack << "auth optional " << ZELVO_PAM_FAILDELAY_MODULE << " delay=3000000\nauth required "
        << matrix << "\naccount required " << matrix << "\n";
  stack.close();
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
