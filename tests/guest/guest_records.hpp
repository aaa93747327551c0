// The guest's side of the records of a guest session: what the host parses,
// written here with every length and offset filled in, and the secret
// fields scrambled with the host's challenge. Used by the test guest and by
// tests that feed records straight to the host's handler.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace guest {

inline void Put16(std::vector<unsigned char>& r, std::size_t at, std::uint16_t v) {
  r[at] = static_cast<unsigned char>(v);
  r[at + 1] = static_cast<unsigned char>(v >> 8);
}
inline void Put32(std::vector<unsigned char>& r, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) r[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(v >> (8 * i));
}
inline void Scramble(unsigned char* p, std::size_t n, const unsigned char* challenge) {
  for (std::size_t i = 0; i < n; ++i) p[i] ^= challenge[i % 34];
}

inline std::vector<unsigned char> DispatchRecord(std::uint16_t version) {
  std::vector<unsigned char> r(3);
  r[0] = 1;
  Put16(r, 1, version);
  return r;
}

// The guest's init record (0x02): OS type, build number, three version
// digits, FLMX word; `stated` is the length the record claims (197 for the
// full record), the record itself always carries 197 bytes.
inline std::vector<unsigned char> InitRecord(std::uint8_t os, std::uint32_t build,
                                             const char* digits, std::uint32_t flmx,
                                             unsigned stated = 197,
                                             const char* first = "Guest One",
                                             const char* second = "second",
                                             const char* third = "third",
                                             std::uint32_t flmx2 = 0x4000) {
  std::vector<unsigned char> r(197, 0);
  r[0] = 0x02;
  r[1] = os;
  Put16(r, 2, 1024);
  Put16(r, 4, 0x0001);
  std::memcpy(&r[12], digits, std::strlen(digits) < 3 ? std::strlen(digits) : 3);
  Put32(r, 35, flmx);
  for (int i = 0; i < 30; ++i) r[39 + static_cast<std::size_t>(i)] = static_cast<unsigned char>(i + 1);
  Put32(r, 69, build);
  r[74] = static_cast<unsigned char>(stated == 0 ? 0 : stated - 1);
  std::strncpy(reinterpret_cast<char*>(&r[94]), first, 32);
  std::strncpy(reinterpret_cast<char*>(&r[127]), second, 32);
  std::strncpy(reinterpret_cast<char*>(&r[160]), third, 32);
  Put32(r, 193, flmx2);
  return r;
}

// Host password, long form: the password and its zero byte, scrambled.
inline std::vector<unsigned char> PasswordLong(const std::string& password,
                                               const unsigned char* challenge) {
  std::vector<unsigned char> r(1, 0x07);
  r.insert(r.end(), password.begin(), password.end());
  r.push_back(0);
  Scramble(&r[1], r.size() - 1, challenge);
  return r;
}

// Host password, 16-byte form padded with blanks.
inline std::vector<unsigned char> Password16(const std::string& password,
                                             const unsigned char* challenge) {
  std::vector<unsigned char> r(17, ' ');
  r[0] = 0x07;
  std::memcpy(&r[1], password.data(), password.size() < 16 ? password.size() : 16);
  Scramble(&r[1], 16, challenge);
  return r;
}

// System login, first step: user and domain in the data area.
inline std::vector<unsigned char> SystemLogin(const std::string& user, const std::string& domain) {
  std::vector<unsigned char> data(user.begin(), user.end());
  data.push_back(0);
  const std::size_t d = data.size();
  data.insert(data.end(), domain.begin(), domain.end());
  data.push_back(0);
  std::vector<unsigned char> r(13, 0);
  r[0] = 0x41;
  Put16(r, 5, 0);
  Put16(r, 7, static_cast<std::uint16_t>(d));
  Put16(r, 9, 0xFFFF);
  Put16(r, 11, static_cast<std::uint16_t>(data.size()));
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

// System login, password step: validate flag and the scrambled password.
inline std::vector<unsigned char> SystemPassword(std::uint32_t validate,
                                                 const std::string& password,
                                                 const unsigned char* challenge) {
  std::vector<unsigned char> r(11, 0);
  r[0] = 0x42;
  Put32(r, 1, validate);
  std::vector<unsigned char> p(password.begin(), password.end());
  p.push_back(0);
  Scramble(p.data(), p.size(), challenge);
  Put16(r, 9, static_cast<std::uint16_t>(p.size()));
  r.insert(r.end(), p.begin(), p.end());
  return r;
}

// One-step system login: user, domain and password in one scrambled data area.
inline std::vector<unsigned char> OneStepLogin(const std::string& user, const std::string& domain,
                                               const std::string& password,
                                               const unsigned char* challenge) {
  std::vector<unsigned char> data;
  const auto add = [&](const std::string& t) {
    const std::size_t at = data.size();
    data.insert(data.end(), t.begin(), t.end());
    data.push_back(0);
    return static_cast<std::uint16_t>(at);
  };
  const std::uint16_t a = add(user), b = add(domain), c = add(password);
  Scramble(data.data(), data.size(), challenge);
  std::vector<unsigned char> r(13, 0);
  r[0] = 0x43;
  Put16(r, 5, a);
  Put16(r, 7, b);
  Put16(r, 9, c);
  Put16(r, 11, static_cast<std::uint16_t>(data.size()));
  r.insert(r.end(), data.begin(), data.end());
  return r;
}

// Portal login (0x5D): the token, or the JSON object of guests that
// announce it, scrambled with the challenge.
inline std::vector<unsigned char> PortalLogin(const std::string& payload,
                                              const unsigned char* challenge) {
  std::vector<unsigned char> r(3, 0);
  r[0] = 0x5D;
  Put16(r, 1, static_cast<std::uint16_t>(payload.size()));
  r.insert(r.end(), payload.begin(), payload.end());
  Scramble(&r[3], payload.size(), challenge);
  return r;
}

}  // namespace guest
