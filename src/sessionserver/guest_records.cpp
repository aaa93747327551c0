#include "sessionserver/guest_records.hpp"

#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

#include "base/core/kydebug.hpp"
#include "base/system/kysys.hpp"

namespace sessionserver {

namespace {

void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

bool GuestReader::U8(std::size_t offset, std::uint8_t* out) const {
  if (!Has(offset, 1)) return false;
  *out = p_[offset];
  return true;
}
bool GuestReader::U16(std::size_t offset, std::uint16_t* out) const {
  if (!Has(offset, 2)) return false;
  *out = static_cast<std::uint16_t>(p_[offset] | (p_[offset + 1] << 8));
  return true;
}
bool GuestReader::U32(std::size_t offset, std::uint32_t* out) const {
  if (!Has(offset, 4)) return false;
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p_[offset + static_cast<std::size_t>(i)];
  *out = v;
  return true;
}

void ApplyChallenge(std::uint8_t* data, std::size_t length, const std::uint8_t* challenge,
                    std::size_t start) {
  if (data == nullptr || challenge == nullptr) return;
  for (std::size_t i = 0; i < length; ++i) data[i] ^= challenge[(i + start) % kChallengeLength];
}

bool MakeChallenge(std::uint8_t challenge[kChallengeLength]) {
  if (RAND_bytes(challenge, static_cast<int>(kChallengeLength)) != 1) return false;
  for (std::size_t i = 0; i < kChallengeLength; ++i) challenge[i] &= 0x7F;
  return true;
}

std::uint16_t GuestProtocolVersion(const char digits[3]) {
  const auto d = [&](int i) {
    return static_cast<std::uint8_t>(static_cast<std::uint8_t>(digits[i]) - '0');
  };
  return static_cast<std::uint16_t>(d(0) * 256 + d(1) * 16 + d(2));
}

bool GuestIsExtended(std::uint8_t osType, std::uint32_t build, std::uint16_t version) {
  return !((osType == 2 && build < 1997351) || (version <= 0x5FF && osType == 1));
}

std::uint16_t GetInitInfoCmdLength(std::uint8_t osType, std::uint32_t build,
                                   std::uint16_t version, std::uint16_t extra, bool withExtra) {
  const std::uint16_t base =
      (osType == 2 && build < 1997351) || (osType == 1 && version <= 0x5FF) ? 81 : 85;
  return withExtra ? static_cast<std::uint16_t>(base + 12 + extra) : base;
}

void LogBuf(const char* title, const std::uint8_t* data, int size, int lineWidth) {
  if (data == nullptr || size <= 0) return;
  const char* t = title != nullptr ? title : "";
  std::string out = "\r\n" + std::string(t) + "[";
  int column = static_cast<int>(std::strlen(t)) + 1;
  char hex[3];
  for (int i = 0; i < size; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", data[i]);
    out += hex;
    column += 2;
    if (lineWidth > 0 && column >= lineWidth) {
      out += "\r\n";
      column = 0;
    }
  }
  out += "] " + std::to_string(size) + " bytes\n";
  kyDebug("%s", out.c_str());
}

bool InitRecordTellsRetransmissions(const InitRecordFields& f) {
  const std::uint16_t version = GuestProtocolVersion(f.guestDigits);
  return version >= 0x800 && GuestIsExtended(f.guestOsType, f.guestBuild, version);
}

std::vector<std::uint8_t> BuildInitRecord(const InitRecordFields& f, std::uint32_t* flmxSent) {
  const bool error = f.error.value() != 0;
  const std::uint16_t version = GuestProtocolVersion(f.guestDigits);
  const bool extended = GuestIsExtended(f.guestOsType, f.guestBuild, version);
  std::vector<std::uint8_t> r(82, 0xFE);
  r[0] = 0x0E;
  Put16(&r[1], 0x1000);
  Put16(&r[3], error ? 0 : 5);
  r[5] = 9;
  Put16(&r[10], f.receiveBufferSize);
  Put32(&r[12], extended ? (f.flm | 0x80000000u) : (f.flm & 0x7FFFFFFFu));
  if (f.challenge != nullptr) std::memcpy(&r[43], f.challenge, kChallengeLength);
  r[77] = error ? 60 : 0;
  Put32(&r[78], kHostBuildNumber);
  if (flmxSent != nullptr) *flmxSent = 0;
  if (extended) {
    std::uint32_t flmx = f.flmx;
    if (version >= 0x800) {
      flmx |= 0x80001000u;
      if (f.flmx2 & 0x4000) flmx |= 0x20000000u;
    }
    if (f.securityServerBit80) flmx |= 0x40;
    if (flmxSent != nullptr) *flmxSent = flmx;
    r.resize(86, 0xFE);
    Put32(&r[82], flmx);
    if (version >= 0x800) {
      std::string text;
      if (error) {
        text = f.error.message();
        text.push_back('\0');
        text += std::to_string(f.error.value());
        text.push_back('\0');
      }
      const std::size_t L = text.size();
      const std::size_t E = L == 0 ? 98 : 99 + L;
      r.resize(E + 12, 0);
      Put16(&r[86], static_cast<std::uint16_t>(109 + L));
      Put32(&r[88], static_cast<std::uint32_t>(kysysGetHostOSVersion()));
      Put32(&r[92], static_cast<std::uint32_t>(kysysGetHostOSVersionMask()));
      Put16(&r[96], static_cast<std::uint16_t>(L));
      if (L > 0) std::memcpy(&r[98], text.data(), L);
      Put32(&r[E], f.flmx2 | 0x80000000u);
      Put16(&r[E + 4], 12);
      r[E + 6] = 0;
      r[E + 7] = f.retransmissionsDisabled ? 1 : 0;
      Put32(&r[E + 8], 0);
    }
  }
  const std::size_t T = r.size();
  r.resize(T + 2 + 106 + 1 + 257, 0);
  if (f.noConfirm) r[T + 1] = 0xD9;
  if (f.portalMode) {
    const std::size_t n = f.portalUrl.size() < 256 ? f.portalUrl.size() : 256;
    std::memcpy(&r[T + 109], f.portalUrl.data(), n);
  }
  return r;
}

std::vector<std::uint8_t> BuildDispatchAnswer(std::uint8_t code, std::uint16_t version,
                                              const char* text) {
  std::vector<std::uint8_t> r(34, 0);
  r[0] = code;
  Put16(&r[1], version);
  if (text != nullptr) {
    const std::size_t n = strnlen(text, 32);
    if (n <= 31) std::memcpy(&r[3], text, n);
  }
  return r;
}

std::vector<std::uint8_t> BuildLoginAnswer(std::uint8_t code, std::uint32_t flm,
                                           std::uint32_t flmx) {
  std::vector<std::uint8_t> r(10, 0);
  r[0] = 0x12;
  r[1] = code;
  Put32(&r[2], flm);
  Put32(&r[6], flmx);
  return r;
}

std::vector<std::uint8_t> BuildNtLoginAnswer(std::uint8_t code) {
  std::vector<std::uint8_t> r(code == 255 ? 26 : 16, 0);
  r[0] = 0x40;
  r[13] = code;
  if (code == 255) {
    Put16(&r[14], 10);
    std::memset(&r[16], 0x01, 8);
    r[24] = r[25] = 0xFE;
  }
  return r;
}

std::size_t SetLoginFailedCommand(std::uint8_t* buffer, std::uint8_t code, std::uint32_t a,
                                  std::uint32_t b, std::uint32_t c, std::uint16_t dataLength,
                                  std::uint32_t extra) {
  buffer[0] = 0x40;
  Put32(buffer + 1, a);
  Put32(buffer + 5, b);
  Put32(buffer + 9, c);
  buffer[13] = code;
  if (extra == 0) {
    Put16(buffer + 14, dataLength);
    return 16;
  }
  Put16(buffer + 14, 4);
  Put32(buffer + 16, extra);
  return 20;
}

std::vector<std::uint8_t> BuildQssAnswer(std::uint32_t code, std::uint32_t capabilities,
                                         std::uint32_t flmx) {
  std::vector<std::uint8_t> r(48, 0);
  r[0] = (capabilities & 0x20) ? 0x49 : 0x1C;
  std::uint32_t answer = 73, detail = 0;
  if (!(capabilities & 0x20) && !(capabilities & 0x04)) {
    r[0] = 0x1C;
    answer = 0x49;
    detail = 0x4B;
  } else if (code == 0 || code == 255 || (code >= 60 && code <= 119)) {
    answer = code;
  } else if (code == 0x5040 || code == 0x5041 || code == 0x5043) {
    answer = code & 0xFF;
    detail = code;
  } else if (code == 0x5042) {
    return {};
  }
  r[1] = static_cast<std::uint8_t>(answer);
  Put32(&r[10], detail);
  std::uint32_t methods = 0x140;
  if (!(flmx & 0x10000000u))
    methods = 0x100;
  else if ((capabilities & 0x800) && !(capabilities & 0x1000))
    methods = 0x160;
  else if ((capabilities & 0x800) && (capabilities & 0x1000))
    methods = 0x1E0;
  Put32(&r[14], methods);
  return r;
}

std::vector<std::uint8_t> BuildPasscodeRequest(std::uint32_t code, const std::string& text) {
  std::vector<std::uint8_t> r(209, 0);
  r[0] = 0x5E;
  Put32(&r[1], 208);
  Put32(&r[5], code);
  std::memcpy(&r[9], text.data(), text.size() < 200 ? text.size() : 200);
  return r;
}

std::vector<std::uint8_t> BuildChatLine(const std::uint8_t* text, const std::uint8_t* font48) {
  const char* t = reinterpret_cast<const char*>(text);
  const std::size_t len = strnlen(t, 254);
  std::vector<std::uint8_t> r(54 + len + 1, 0);
  r[0] = 0x4B;
  r[1] = static_cast<std::uint8_t>(len + 1);
  if (font48 != nullptr) {
    std::memcpy(&r[6], font48, 48);
  } else {
    Put16(&r[6], 12);
    Put16(&r[8], 50);
    Put32(&r[18], 0x00FFFFFF);
    std::memcpy(&r[22], "MS Sans Serif", 13);
  }
  std::memcpy(&r[54], t, len);
  return r;
}

}  // namespace sessionserver
