// Small text functions shared by the engine's components: Base64, comparison
// wrappers, trimming, log-safe wrappers for long or secret values, path
// expansion, single-letter placeholder formatting and the first output line of
// a shell command.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>

namespace qlog {
class logger;
}

// The logger of these utilities (channel "utility"), made on first use.
qlog::logger& utility_logger();

// Base64 of RFC 4648 (alphabet A-Z a-z 0-9 + /, "=" padding, no line breaks).
class CBase64 {
 public:
  CBase64() {}
  ~CBase64() {}
  // out = the encoding of the bytes; always true.
  static bool Encode(const char* data, size_t length, std::string& out);
  // out = the decoded bytes; false (out empty) when length is not a multiple
  // of 4. Characters outside the alphabet count as '/'; there is no check.
  static bool Decode(const char* text, size_t length, std::string& out);
};

namespace cstr {
int cmp(const char* a, const char* b);
int ncmp(const char* a, const char* b, unsigned n);
int casecmp(const char* a, const char* b);
int ncasecmp(const char* a, const char* b, unsigned n);
}  // namespace cstr

namespace cstring {
using cstr::casecmp;
using cstr::cmp;
using cstr::ncasecmp;
using cstr::ncmp;
}  // namespace cstring

// A copy of s without leading and trailing blanks and tabs (line ends are kept).
std::string trim_spaces(const std::string& s);

// Written to a stream, shows the first head characters, "..." and the last
// tail characters of the text, each part escaped as LogText escapes it; a
// count larger than the text becomes half its length. Holds a reference: use
// it within the expression that writes it.
struct RestrictedString {
  const std::string& text;
  std::uint64_t head;
  std::uint64_t tail;
};
RestrictedString restrict(const std::string& s, size_t head, size_t tail);
std::ostream& operator<<(std::ostream& os, const RestrictedString& r);

// Written to a stream, shows a 32-digit lower-case hexadecimal digest of the
// text, never the text itself. The digest is keyed with a random key made once
// per process, so equal texts show equal digests within one process only.
struct HiddenString {
  const std::string& text;
};
HiddenString hide(const std::string& s);
std::ostream& operator<<(std::ostream& os, const HiddenString& h);

// Expands a leading "~" or "~user" to the home folder and "$NAME" / "${NAME}"
// to the environment variable's value. Nothing else is interpreted: no command
// substitution, no field splitting, no pattern matching, no quote removal.
// An empty path gives the empty text.
std::string expand_path(const std::string& p);

// One entry of a placeholder table: an upper-case letter and its text (may be null).
struct FormatPair {
  char key;
  const char* value;
};

// The value of the first pair whose key is the upper-case form of key; null when none.
const char* get_string_item(char key, const FormatPair* pairs, size_t count);

// Appends format to out with each marker+letter replaced by the letter's value
// (letters compared in upper case); an unknown letter or a null value leaves
// the marker and the letter as they are; a doubled marker gives one marker.
// A null or empty format clears out.
void format_string(std::string& out, const char* format, char marker, const FormatPair* pairs,
                   size_t count);

// The first line that the shell command prints, without its final line-end
// character; empty when there is no output or the command cannot be started.
std::string system_response_line(const char* command);
