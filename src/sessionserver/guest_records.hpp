// The records of a guest session that do not depend on a live session: a
// bounds-checked reader for the guest's commands, the challenge scrambling,
// and the builders of the records the host sends before remote control.
// Multi-byte fields are little-endian throughout.
#pragma once

#include <boost/system/error_code.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sessionserver {

// Length of the login challenge sent in the host's init record.
constexpr std::size_t kChallengeLength = 34;
// The host's build number announced in its init record.
constexpr std::uint32_t kHostBuildNumber = 2026166;
// Guests above this build send the host password in the long form.
constexpr std::uint32_t kPassword64Build = 2016113;

// Reads fields of one command inside a run of commands. Every read is
// checked against the end of the whole run (not against what one field
// claims), so a length or offset that reaches past the run fails the read.
class GuestReader {
 public:
  GuestReader(const std::uint8_t* command, std::size_t bytesLeft)
      : p_(command), n_(command != nullptr ? bytesLeft : 0) {}

  std::size_t Size() const { return n_; }
  bool Has(std::size_t offset, std::size_t length) const {
    return offset <= n_ && length <= n_ - offset;
  }
  bool U8(std::size_t offset, std::uint8_t* out) const;
  bool U16(std::size_t offset, std::uint16_t* out) const;
  bool U32(std::size_t offset, std::uint32_t* out) const;
  // A pointer to `length` bytes at `offset`, null when they are not all inside.
  const std::uint8_t* Bytes(std::size_t offset, std::size_t length) const {
    return Has(offset, length) ? p_ + offset : nullptr;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// XORs byte i of `data` with challenge byte (i + start) mod 34; applying it
// twice gives the original bytes.
void ApplyChallenge(std::uint8_t* data, std::size_t length, const std::uint8_t* challenge,
                    std::size_t start = 0);

// Fills the challenge with random bytes below 128 from the cryptographic
// generator; false when the generator failed (the challenge is then unusable).
bool MakeChallenge(std::uint8_t challenge[kChallengeLength]);

// The guest's protocol version from its three version digits.
std::uint16_t GuestProtocolVersion(const char digits[3]);
// Whether the guest reads the extended init record.
bool GuestIsExtended(std::uint8_t osType, std::uint32_t build, std::uint16_t version);

// The length of a guest's init-info command for its kind: 81 for Windows
// guests below build 1997351 and for OS type 1 guests of version 0x5FF or
// below, 85 otherwise; with `withExtra`, that length + 12 + `extra`.
std::uint16_t GetInitInfoCmdLength(std::uint8_t osType, std::uint32_t build,
                                   std::uint16_t version, std::uint16_t extra, bool withExtra);

// Debug dump of a record: the title, the bytes in hexadecimal with a line
// break whenever the column reaches `lineWidth`, and the byte count.
void LogBuf(const char* title, const std::uint8_t* data, int size, int lineWidth);

// What the host's init record carries.
struct InitRecordFields {
  std::uint8_t guestOsType = 0;
  std::uint32_t guestBuild = 0;
  char guestDigits[3] = {'0', '0', '0'};
  std::uint16_t receiveBufferSize = 0;
  std::uint32_t flm = 0;   // after removing the unsupported flags
  std::uint32_t flmx = 0;  // the session's FLMX before the additions for the guest
  std::uint32_t flmx2 = 0;
  const std::uint8_t* challenge = nullptr;  // 34 bytes
  boost::system::error_condition error;     // value 0: no error reported
  bool retransmissionsDisabled = false;
  bool securityServerBit80 = false;  // the security server takes Windows logins
  bool noConfirm = false;
  bool portalMode = false;  // access mode 3: the portal URL follows
  std::string portalUrl;
};

// Whether the init record for these fields carries the extension block that
// tells the guest whether retransmissions are off (an extended guest of
// protocol version 0x800 or later).
bool InitRecordTellsRetransmissions(const InitRecordFields& f);

// The host's init record (code 0x0E); `flmxSent` receives the FLMX word as
// written (0 when the guest is not extended).
std::vector<std::uint8_t> BuildInitRecord(const InitRecordFields& f, std::uint32_t* flmxSent);

// The dispatch answer (34 bytes): code, interface version, text of at most
// 31 characters (longer texts are left out).
std::vector<std::uint8_t> BuildDispatchAnswer(std::uint8_t code, std::uint16_t version,
                                              const char* text);

// Login answer 0x12: code and the two feature words.
std::vector<std::uint8_t> BuildLoginAnswer(std::uint8_t code, std::uint32_t flm,
                                           std::uint32_t flmx);

// Windows credential login answer 0x40 (16 bytes, 26 for code 255).
std::vector<std::uint8_t> BuildNtLoginAnswer(std::uint8_t code);

// The failed-login header 0x40 written into `buffer` (20 bytes of room);
// returns the bytes written, 16 or 20.
std::size_t SetLoginFailedCommand(std::uint8_t* buffer, std::uint8_t code, std::uint32_t a,
                                  std::uint32_t b, std::uint32_t c, std::uint16_t dataLength,
                                  std::uint32_t extra);

// Security-server login answer (0x1C or 0x49, 48 bytes) for a result code,
// from the security server's capability bits and the session's FLMX word.
// A code that asks for a passcode gives an empty record: the passcode
// request is sent instead.
std::vector<std::uint8_t> BuildQssAnswer(std::uint32_t code, std::uint32_t capabilities,
                                         std::uint32_t flmx);

// Security-server passcode request 0x5E (209 bytes): the code and at most
// 200 bytes of the server's message text.
std::vector<std::uint8_t> BuildPasscodeRequest(std::uint32_t code, const std::string& text);

// Chat line with font 0x4B; the text is cut to 254 bytes so that its length
// with the terminating zero fits the one-byte length field. A null font
// selects the default font.
std::vector<std::uint8_t> BuildChatLine(const std::uint8_t* text, const std::uint8_t* font48);

}  // namespace sessionserver
