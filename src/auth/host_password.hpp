// The host's stored passwords: which encoding a stored value has, which half
// of a two-part value a check uses, and how a host password is written.
//
// A stored host password is a legacy DES text (no leading "$"), a single
// encoding ("$...", no ";"), or a two-part encoding: the case-insensitive
// encoding, ";", the case-sensitive encoding of the same password.
#pragma once

#include <string>

#include <boost/system/error_code.hpp>

namespace passwordcrypt {

enum PasswordVerifyOption : unsigned {
  // The part after ";" (case-sensitive); legacy texts compared case-sensitively.
  PASSWORD_VERIFY_CASE_SENSITIVE = 0,
  // The part before ";" (case-insensitive); legacy texts compared case-insensitively.
  PASSWORD_VERIFY_CASE_INSENSITIVE = 1,
};

// The key and encryption mode of the configuration document, for legacy texts.
struct LegacyDesParams {
  std::string key;    // the document's 8-character private key
  unsigned mode = 0;  // 0, 1 or 2
};

// The legacy parameters of a loaded host configuration (a KyXmlConfigZelvoHost
// or any configuration whose GetTreeInstance() gives a tree with GetPrivKey()
// and GetEncryptionMode()).
template <class Config>
LegacyDesParams legacyDesParamsOf(Config* config) {
  LegacyDesParams params;
  if (!config) return params;
  auto* tree = config->GetTreeInstance();
  if (!tree) return params;
  const char* key = tree->GetPrivKey();
  params.key = key ? key : "";
  params.mode = static_cast<unsigned>(tree->GetEncryptionMode());
  return params;
}

bool verifyPassword(const char* password, const char* stored, const LegacyDesParams& legacy,
                    PasswordVerifyOption option);
bool isEncodedPasswordEmpty(const char* stored, const LegacyDesParams& legacy);
boost::system::error_code encodePasswordNonReversible(const char* password, std::string& out);
boost::system::error_code encodePasswordNonReversibleBothCases(const char* password,
                                                               std::string& out);
boost::system::error_code decodeLegacyDESQrcPassword(const char* stored,
                                                     const LegacyDesParams& legacy,
                                                     std::string& out, unsigned* format);
bool encodedPasswordUsesNewFormat(const char* stored);

// The same with the configuration whose document key and mode apply.
template <class Config>
bool verifyPassword(const char* password, const char* stored, Config* config,
                    PasswordVerifyOption option) {
  return verifyPassword(password, stored, legacyDesParamsOf(config), option);
}

template <class Config>
bool isEncodedPasswordEmpty(const char* stored, Config* config) {
  return isEncodedPasswordEmpty(stored, legacyDesParamsOf(config));
}

template <class Config>
boost::system::error_code decodeLegacyDESQrcPassword(const char* stored, Config* config,
                                                     std::string& out, unsigned* format) {
  return decodeLegacyDESQrcPassword(stored, legacyDesParamsOf(config), out, format);
}

}  // namespace passwordcrypt
