// The guest's security-server login records: the product login (0x17, the
// 255-byte credential record scrambled), the LDAP login (0x51, the record's
// 705-byte wire form scrambled with a two-byte length) and the passcode
// answer (0x5C). Used by the test guest and by tests that feed records
// straight to the host's handler.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "auth/qss_scramble.hpp"
#include "guest_records.hpp"
#include "ktl/core/ktl3_qss.hpp"

namespace guest {

// The credential record of a product login in the layout of the guest's
// build: later builds keep user, password and domain at 0, 117 and 182;
// builds up to 2016113 at 0, 33 and 51 with a domain flag at 50.
inline std::vector<std::uint8_t> ProductCredentials(const std::string& user,
                                                    const std::string& password,
                                                    const std::string& domain,
                                                    std::uint32_t build) {
  std::vector<std::uint8_t> r(255, 0);
  const bool later = build > 2016113;
  const auto put = [&](std::size_t at, const std::string& text, std::size_t room) {
    std::memcpy(&r[at], text.data(), text.size() < room ? text.size() : room - 1);
  };
  put(0, user, later ? 117 : 33);
  put(later ? 117 : 33, password, later ? 65 : 17);
  put(later ? 182 : 51, domain, later ? 73 : 204);
  if (!later && !domain.empty()) r[50] = 1;
  return r;
}

// Product login 0x17: the credential record, scrambled.
inline std::vector<unsigned char> ProductLogin(const std::vector<std::uint8_t>& record) {
  std::vector<std::uint8_t> out(600);
  std::uint16_t n = 0;
  if (KyScramble(out.data(), &n, static_cast<std::uint16_t>(out.size()), record.data(),
                 static_cast<std::uint16_t>(record.size())) != 1 ||
      n > 255)
    return {};
  std::vector<unsigned char> r{0x17, static_cast<unsigned char>(n)};
  r.insert(r.end(), out.begin(), out.begin() + n);
  return r;
}

// LDAP login 0x51: user and password in the record's wire form; `stated`
// (when not 0) replaces the length the record claims.
inline std::vector<unsigned char> LdapLogin(const std::string& user, const std::string& password,
                                            std::uint16_t stated = 0) {
  std::vector<std::uint8_t> field(705, 0);
  std::memcpy(&field[0], user.data(), user.size() < 32 ? user.size() : 32);
  std::memcpy(&field[33], password.data(), password.size() < 16 ? password.size() : 16);
  AcBaseChangePass3_16(field.data(), static_cast<std::uint16_t>(field.size()), 1);
  const std::size_t n = 2u + (field[0] | field[1] << 8);
  std::vector<unsigned char> r{0x51, 0, 0, 0, 0};
  Put16(r, 1, stated != 0 ? stated : static_cast<std::uint16_t>(n));
  r.insert(r.end(), field.begin(), field.begin() + (n < field.size() ? n : field.size()));
  return r;
}

// One step of the Windows credential exchange through the security server
// (0x42 in that mode): the guest's blob as it stands.
inline std::vector<unsigned char> WindowsStep(const std::string& blob) {
  std::vector<unsigned char> r(11, 0);
  r[0] = 0x42;
  Put32(r, 1, 1);
  Put16(r, 9, static_cast<std::uint16_t>(blob.size()));
  r.insert(r.end(), blob.begin(), blob.end());
  return r;
}

// Passcode answer 0x5C.
inline std::vector<unsigned char> Passcode(const std::string& text) {
  std::vector<unsigned char> r{0x5C, 0, 0, 0, 0};
  Put16(r, 1, static_cast<std::uint16_t>(text.size()));
  r.insert(r.end(), text.begin(), text.end());
  return r;
}

}  // namespace guest
