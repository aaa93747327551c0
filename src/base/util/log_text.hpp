// Text that came from outside (a guest's records, a peer's request, a
// server's answer, a path) as the logs quote it: escaped so that it can end
// neither its line nor its quoted field, whatever bytes it holds.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>

// `text` with the backslash, the quotes (double, and single for the fields
// quoted so), the control characters (below 0x20, and DEL) and every byte
// that is not part of valid UTF-8 escaped: "\\", "\"", "\'", "\n", "\r",
// "\t", the others as "\xNN" (two upper-case hexadecimal digits). The C1
// controls (U+0080 to U+009F) and the line and paragraph separators
// (U+2028, U+2029) are escaped as "\uNNNN" (four lower-case hexadecimal
// digits); the other valid UTF-8 characters at or above 0x80 stay as they
// are. With `most` > 0 and an escaped text longer than `most`
// bytes: the longest start of it that fits in `most` bytes without
// splitting an escape or a character, then "...".
std::string LogText(std::string_view text, std::size_t most = 0);

// Written to a stream, LogText of the text. Holds a reference: use it within
// the expression that writes it.
struct LoggedText {
  std::string_view text;
  std::size_t most;
};
inline LoggedText logged(std::string_view text, std::size_t most = 0) {
  return LoggedText{text, most};
}
std::ostream& operator<<(std::ostream& os, const LoggedText& t);
