// Stored password texts from a configuration or a peer, through every reader
// of the password library: the header and digest parsers, the PBKDF2 header
// reader, the reversible and legacy DES decoders, the MD5 and DES
// comparisons, the legacy host password decoder and the hexadecimal and
// Base64 helpers. A password that is encoded reversibly decodes back to
// itself. Checks against PBKDF2 texts are left out: each costs 25,000
// iterations by design and would take nearly all the executions; their
// texts go through the same header and digest parsers as here.
//
// Input: a flag byte (bits 0-1 the DES mode), the key piece, the password
// piece, then the stored text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "auth/encoders.hpp"
#include "auth/host_password.hpp"
#include "auth/passwordcrypt.hpp"
#include "input_reader.hpp"

namespace pc = passwordcrypt;

namespace {

void Parse(const char* stored) {
  std::string header, digest;
  pc::parseEncodedPassword(stored, header, digest);
  pc::getEncodedPasswordHeader(stored, header);
  pc::getCryptedPassword(stored, digest);
  pc::usesNewEncodingFormat(stored);
  pc::usesCurrentNonReversibleEncoder(stored);
  pc::isDecodable(stored);
  std::string name;
  pc::PBKDF2EncoderVersion version;
  pc::EncodingType type;
  std::vector<uint8_t> salt;
  pc::PBKDF2PasswordEncoder::parseEncoderParams(stored, name, version, type, salt);
  delete pc::PBKDF2PasswordEncoder::createFromEncodedPasswordHeader(stored);
  std::vector<unsigned char> bytes;
  pc::unhexlify(stored, bytes);
  pc::base64Decode(stored, bytes);
}

void Decode(const char* stored, const char* key, unsigned mode) {
  std::string out;
  unsigned format = 0;
  pc::decode(stored, key, mode, out, &format);
  pc::decodeLegacyDESQrc(stored, key, mode, out, &format);
  for (unsigned long size : {0ul, 1ul, 9ul, 64ul, 512ul}) {
    fuzzin::ExactBlock area(std::string(), size);
    pc::legacy::decrypt(size ? area.chars() : nullptr, size, stored, mode, key, &format);
  }
  const pc::LegacyDesParams legacy{key, mode};
  pc::decodeLegacyDESQrcPassword(stored, legacy, out, &format);
  pc::encodedPasswordUsesNewFormat(stored);
}

void Compare(const char* password, const char* stored, const char* key, unsigned mode) {
  pc::compareToMD5QrcLegacyEncodedPassword(password, stored);
  pc::compareToMD5QssLegacyEncodedPassword(password, stored);
  pc::compareToMD5LM19LegacyEncodedPassword(password, stored);
  pc::compareToReversibleEncodedPassword(password, stored, key, mode, pc::COMPARE_CASE_SENSITIVE);
  pc::compareToDESQrcLegacyEncodedPassword(password, stored, key, mode,
                                           pc::COMPARE_CASE_INSENSITIVE);
}

// A reversible encoding of the password decodes back to it.
void RoundTrip(const std::string& password, const char* key, unsigned mode) {
  if (mode == 0 || password.find('\0') != std::string::npos) return;
  std::string encoded;
  if (pc::encodeWithDESQrc(password.c_str(), key, mode, encoded)) return;
  std::string back;
  unsigned format = 0;
  if (pc::decode(encoded.c_str(), key, mode, back, &format) || back != password) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // No secrets file: the built-in pepper and mask apply, whatever the machine holds.
  setenv("ZELVO_ROOT", "/nonexistent/zelvo-fuzz-root", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::InputReader in(data, size);
  const uint8_t flags = in.U8();
  const unsigned mode = flags & 3;
  fuzzin::ExactBlock key = fuzzin::CText(in.Piece());
  const std::string password = in.Piece();
  fuzzin::ExactBlock clear = fuzzin::CText(password);
  fuzzin::ExactBlock stored = fuzzin::CText(in.Rest());
  Parse(stored.chars());
  Decode(stored.chars(), key.chars(), mode);
  Compare(clear.chars(), stored.chars(), key.chars(), mode);
  RoundTrip(password, key.chars(), mode);
  return 0;
}
