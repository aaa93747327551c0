// Secret settings of the authentication subsystem: the PBKDF2 pepper, the
// mask of the legacy DES password format and the passphrase of exported RSA
// private keys.
//
// They are read once from the root-only file "/etc/zelvo/secrets.ini"
// (through platform::SystemPath). A missing file means the built-in values,
// which every program that reads or writes the same data shares. A file that
// is not owned by root or by the running user, or that its group or others
// can read or write, is refused: no secrets are available then and the
// operations that need them fail.
//
// File format (all keys optional; a missing key keeps its built-in value):
//   [auth]
//   pbkdf2_pepper = <128 hexadecimal digits, 64 bytes>
//   legacy_des_mask = <8 hexadecimal digits>
//   rsa_key_passphrase = <text>
#pragma once

#include "platform/paths.hpp"
#include <array>
#include <cstdint>
#include <memory>
#include <string>

namespace auth {

struct Secrets {
  std::array<unsigned char, 64> pbkdf2_pepper;
  std::uint32_t legacy_des_mask;
  std::string rsa_key_passphrase;

  // The built-in values.
  static Secrets Defaults();
};

// Path of the settings file, before platform::SystemPath.
constexpr const char* kSecretsFile = platform::kSecretsFile;

// The secrets in force, loaded on first use; null when the settings file was
// refused or unreadable.
std::shared_ptr<const Secrets> CurrentSecrets();

// Reads the settings file now (defaults when it is absent); false when it was
// refused or malformed, and then no secrets are in force. `error` names why.
bool ReloadSecrets(std::string* error = nullptr);

// Puts the given secrets in force (tests inject their own this way).
void SetSecrets(const Secrets& secrets);

}  // namespace auth
