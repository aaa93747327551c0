// Shared set-up of the authentication tests: a private ZELVO_ROOT and
// injected secrets.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <ftw.h>

#include "auth/secrets.hpp"

namespace authtest {

// The pepper and mask that the tests inject (not the built-in ones).
inline auth::Secrets TestSecrets() {
  auth::Secrets s = auth::Secrets::Defaults();
  for (int i = 0; i < 64; ++i) s.pbkdf2_pepper[i] = static_cast<unsigned char>(0x5a ^ (i * 7));
  s.legacy_des_mask = 0x13572468u;
  s.rsa_key_passphrase = "test-pass";
  return s;
}

inline std::string HexOf(const unsigned char* p, std::size_t n) {
  static const char d[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

// Runs a command and gives its standard output (trailing line end dropped).
inline std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buffer[512];
  std::size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

class AuthTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zelvo-auth-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("ZELVO_ROOT", root_.c_str(), 1);
    auth::SetSecrets(TestSecrets());
  }
  void TearDown() override {
    nftw(
        root_.c_str(),
        [](const char* path, const struct stat*, int, struct FTW*) { return remove(path); }, 8,
        FTW_DEPTH | FTW_PHYS);
    unsetenv("ZELVO_ROOT");
  }
  std::string root_;
};

}  // namespace authtest
