// The allowed tunnel ports and the whitelist that a security server returns
// with a login: a blob of length-prefixed texts in the more-data block of the
// answer, fetched in further chunks when it is longer than one block.
#pragma once

#include <cstdint>
#include <string>

#include "auth/qss_records.hpp"

class CPortsAccessUtility {
 public:
  // Assembles the blob of a login or passcode answer (fetching further
  // chunks through the login's slot) and decodes it. 0 with the texts set,
  // or the failed more-data request's code, or the decoder's result; on any
  // failure the texts are left as they were.
  static std::uint16_t klGetPortsAndWhitelist(qss::QSS_LOGIN* record, std::string* ports,
                                              std::string* whitelist, bool extraWanted,
                                              std::uint8_t* extraFlag, std::string* extra,
                                              void* reserved);
  // 0 decoded; 1 no blob; 2 a length runs past the blob; 12 empty blob (all
  // three texts emptied). A decoding error leaves the texts decoded so far.
  static std::uint16_t klDecodePortsAndWhitelist(const std::uint8_t* blob, std::uint32_t length,
                                                 std::string* ports, std::string* whitelist,
                                                 bool extraWanted, std::uint8_t* extraFlag,
                                                 std::string* extra);
  // The same without the extra entry; each text kept up to its first zero.
  static std::uint16_t klDecodePorts(const std::uint8_t* blob, std::uint32_t length,
                                     std::string* ports, std::string* whitelist);
};
