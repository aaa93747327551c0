// Keys of the protected values (see kyxml_constants.hpp for the defaults).
//
// The three built-in keys are settings: a root-only file at
// platform::SystemPath("/etc/zelvo/kyxml-keys.conf") may replace each of them
// with a line "name=hex digits":
//   value_key_pad=<16 hex digits>       pad pattern of the value key
//   default_value_key=<16 hex digits>   guard word and fallback DES key
//   doctype_key=<8 hex digits>          the four byte constants of the doctype key
// Lines starting with '#' and blank lines are ignored. The file is taken only
// when it is a regular file owned by root (or by the running user) that no
// one else may read or write (mode 0600 or 0400); otherwise, and when it is
// absent, the built-in defaults apply. Unknown names and malformed values are
// ignored one line at a time.
#pragma once

namespace kyxml {

struct ProtectionKeys {
  unsigned char valueKeyPad[8];
  unsigned char defaultValueKey[8];
  char doctypeKey[9];  // 8 lower-case hexadecimal characters
};

// Reads the settings file again (loads and stores do so on entry).
void RefreshProtectionKeys();
// A copy of the keys in force (built-in until RefreshProtectionKeys found a
// file). Both take the engine's global lock.
ProtectionKeys CurrentProtectionKeys();

}  // namespace kyxml
