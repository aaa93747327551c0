#include "base/util/log_text.hpp"

#include <cstdint>

namespace {

// The length of the valid UTF-8 character at text[i] (2 to 4), 0 when the
// bytes there are none (a lone continuation byte, an overlong form, a
// surrogate, a code point beyond U+10FFFF, a cut sequence).
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(text[i + k]); };
  const std::uint8_t lead = at(0);
  std::size_t n;
  std::uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - i < n) return 0;
  if (at(1) < low || at(1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if ((at(k) & 0xC0) != 0x80) return 0;
  return n;
}

}  // namespace

std::string LogText(std::string_view text, std::size_t most) {
  static const char kHex[] = "0123456789ABCDEF";
  static const char kLowerHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  std::size_t cut = std::string::npos;  // where "..." goes once the text passes `most`
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<std::uint8_t>(text[i]);
    const std::size_t before = out.size();
    std::size_t taken = 1;
    if (c == '\\' || c == '"' || c == '\'') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if ((taken = Utf8Length(text, i)) != 0) {
      // The C1 controls (U+0080 to U+009F) and the line and paragraph
      // separators (U+2028, U+2029) are valid UTF-8 but end a line for many
      // readers: written as their code point.
      const auto second = static_cast<std::uint8_t>(text[i + 1]);
      const bool c1 = c == 0xC2 && second <= 0x9F;
      const bool separator = c == 0xE2 && second == 0x80 &&
                             (static_cast<std::uint8_t>(text[i + 2]) == 0xA8 ||
                              static_cast<std::uint8_t>(text[i + 2]) == 0xA9);
      if (c1 || separator) {
        const std::uint32_t code =
            c1 ? second : 0x2000u | (static_cast<std::uint8_t>(text[i + 2]) & 0x3Fu);
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(code >> shift) & 0xF];
      } else {
        out.append(text.data() + i, taken);
      }
    } else {
      taken = 1;
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
    i += taken;
    if (most > 0 && out.size() > most) {
      cut = before;
      break;
    }
  }
  if (cut != std::string::npos) {
    out.resize(cut);
    out += "...";
  }
  return out;
}

std::ostream& operator<<(std::ostream& os, const LoggedText& t) {
  return os << LogText(t.text, t.most);
}
