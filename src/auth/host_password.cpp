#include "auth/host_password.hpp"

#include <cstring>

#include "auth/passwordcrypt.hpp"

namespace passwordcrypt {

bool verifyPassword(const char* password, const char* stored, const LegacyDesParams& legacy,
                    PasswordVerifyOption option) {
  if (!usesNewEncodingFormat(stored)) {
    return compareToDESQrcLegacyEncodedPassword(password, stored, legacy.key.c_str(), legacy.mode,
                                                option == PASSWORD_VERIFY_CASE_INSENSITIVE
                                                    ? COMPARE_CASE_INSENSITIVE
                                                    : COMPARE_CASE_SENSITIVE);
  }
  const char* semicolon = std::strchr(stored, ';');
  std::string part;
  if (!semicolon) {
    part = stored;
  } else if (semicolon == stored) {
    return false;
  } else if (option != PASSWORD_VERIFY_CASE_SENSITIVE) {
    part.assign(stored, semicolon);
  } else {
    part = semicolon + 1;
  }
  // An empty part (a value cut after ";") never matches: it must not accept
  // the empty password.
  if (part.empty()) return false;
  return compareToNonReversibleEncodedPassword(password ? password : "", part);
}

bool isEncodedPasswordEmpty(const char* stored, const LegacyDesParams& legacy) {
  if (!stored || !*stored) return true;
  return verifyPassword("", stored, legacy, PASSWORD_VERIFY_CASE_SENSITIVE);
}

boost::system::error_code encodePasswordNonReversible(const char* password, std::string& out) {
  return encodeNonReversible(password, out, false);
}

boost::system::error_code encodePasswordNonReversibleBothCases(const char* password,
                                                               std::string& out) {
  std::string ci, cs;
  if (auto ec = encodeNonReversibleCaseInsensitive(password, ci, false)) return ec;
  if (auto ec = encodeNonReversible(password, cs, false)) return ec;
  out = ci + ";" + cs;
  return success();
}

boost::system::error_code decodeLegacyDESQrcPassword(const char* stored,
                                                     const LegacyDesParams& legacy,
                                                     std::string& out, unsigned* format) {
  return decodeLegacyDESQrc(stored, legacy.key.c_str(), legacy.mode, out, format);
}

bool encodedPasswordUsesNewFormat(const char* stored) {
  return usesNewEncodingFormat(stored);
}

}  // namespace passwordcrypt
