// Texts from outside through the runtime base's parsers: a service address
// (URI), Base64, a V1 port list, placeholder formats and the small text
// helpers. Round trips that must hold are checked: Base64 and a port list
// that was read and written read back the same, and a text as the logs
// quote it holds no control character, line separator nor byte outside
// UTF-8, and reads back as the text.
//
// Input: a marker character, then the text.
#include <boost/function.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>

#include "base/endpoint/endpoint_set.hpp"
#include "base/util/cstring_format.hpp"
#include "base/util/log_text.hpp"
#include "base/util/string_utils.hpp"
#include "base/util/uri.hpp"
#include "input_reader.hpp"

namespace {

bool SameSet(const TunnelConfig::EndpointSet& a, const TunnelConfig::EndpointSet& b) {
  if (a.size() != b.size()) return false;
  for (const auto& entry : a) {
    const auto it = b.find(entry.first);
    if (it == b.end() || it->second.ranges.size() != entry.second.ranges.size()) return false;
    for (size_t i = 0; i < entry.second.ranges.size(); ++i) {
      if (it->second.ranges[i].first != entry.second.ranges[i].first ||
          it->second.ranges[i].last != entry.second.ranges[i].last) {
        return false;
      }
    }
  }
  return true;
}

void PortList(const std::string& text) {
  TunnelConfig::EndpointSetSerializerV1 serializer;
  TunnelConfig::EndpointSet set;
  if (!serializer.deserialize(text, set)) return;
  std::string written;
  if (!serializer.serialize(set, written)) {
    if (!set.empty()) {
      // Only an endpoint without ports may be left out, and only such a set fails.
      for (const auto& entry : set) {
        if (!entry.second.ranges.empty()) std::abort();
      }
    }
    return;
  }
  TunnelConfig::EndpointSet back;
  if (!serializer.deserialize(written, back) || !SameSet(set, back)) std::abort();
}

void Base64(const std::string& text) {
  std::string decoded;
  if (CBase64::Decode(text.data(), text.size(), decoded)) {
    std::string encoded;
    CBase64::Encode(decoded.data(), decoded.size(), encoded);
    std::string again;
    if (!CBase64::Decode(encoded.data(), encoded.size(), again) || again != decoded) std::abort();
  }
  std::string encoded;
  CBase64::Encode(text.data(), text.size(), encoded);
  std::string back;
  if (!CBase64::Decode(encoded.data(), encoded.size(), back) || back != text) std::abort();
}

void Formats(const std::string& text, char marker) {
  fuzzin::ExactBlock c_text = fuzzin::CText(text);
  const FormatPair pairs[] = {{'A', "alpha"}, {'B', nullptr}, {'Z', "%z%"}};
  std::string out;
  format_string(out, c_text.chars(), marker, pairs, 3);
  get_string_item(text.empty() ? 'a' : text[0], pairs, 3);

  boost::system::error_condition error;
  std::string token;
  cstring_impl::parse_token(token, c_text.chars(), marker, error);
  const boost::function<std::string(const std::string&)> lookup = [](const std::string& name) {
    return name.size() % 2 ? name + name : std::string();
  };
  cstring_impl::do_format_string(c_text.chars(), marker, lookup, error);
}

// Whether `text` is valid UTF-8 without control characters (C0, DEL, C1)
// nor line or paragraph separators (U+2028, U+2029).
bool Clean(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return false;
    std::size_t more = c < 0x80                 ? 0
                       : c >= 0xC2 && c <= 0xDF ? 1
                       : c >= 0xE0 && c <= 0xEF ? 2
                       : c >= 0xF0 && c <= 0xF4 ? 3
                                                : 4;
    if (more == 4 || text.size() - i <= more) return false;
    std::uint32_t code = c & (0x3F >> more);
    for (std::size_t k = 1; k <= more; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      code = code << 6 | (b & 0x3F);
    }
    const std::uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    if (code < least[more] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    if ((code >= 0x80 && code <= 0x9F) || code == 0x2028 || code == 0x2029) return false;
    i += more + 1;
  }
  return true;
}

// The text a log quotes as `logged`, read back.
std::string Unescaped(const std::string& logged) {
  std::string out;
  for (std::size_t i = 0; i < logged.size(); ++i) {
    if (logged[i] != '\\') {
      out += logged[i];
      continue;
    }
    if (++i == logged.size()) std::abort();  // a lone backslash at the end
    switch (logged[i]) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case '\\':
      case '"':
      case '\'':
        out += logged[i];
        break;
      case 'x':
        if (logged.size() - i < 3) std::abort();
        out += static_cast<char>(std::stoi(logged.substr(i + 1, 2), nullptr, 16));
        i += 2;
        break;
      case 'u': {
        // Four lower-case hexadecimal digits, only for the characters that
        // are written so.
        if (logged.size() - i < 5) std::abort();
        const std::string digits = logged.substr(i + 1, 4);
        if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) std::abort();
        const unsigned long code = std::stoul(digits, nullptr, 16);
        if (code >= 0x80 && code <= 0x9F) {
          out += static_cast<char>(0xC2);
          out += static_cast<char>(code);
        } else if (code == 0x2028 || code == 0x2029) {
          out += "\xE2\x80";
          out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          std::abort();
        }
        i += 4;
        break;
      }
      default:
        std::abort();
    }
  }
  return out;
}

void Logged(const std::string& text, char marker) {
  const std::string logged = LogText(text);
  if (!Clean(logged) || Unescaped(logged) != text) std::abort();
  // Cut: no more than `most` bytes of the escaped text, then "...", never
  // inside an escape or a character.
  const std::size_t most = static_cast<unsigned char>(marker) % 80 + 1;
  const std::string cut = LogText(text, most);
  if (logged.size() <= most) {
    if (cut != logged) std::abort();
  } else if (cut.size() > most + 3 || cut.compare(cut.size() - 3, 3, "...") != 0 ||
             logged.compare(0, cut.size() - 3, cut, 0, cut.size() - 3) != 0 || !Clean(cut) ||
             Unescaped(cut.substr(0, cut.size() - 3)).size() > text.size()) {
    std::abort();
  }
}

void Helpers(const std::string& text) {
  trim_spaces(text);
  std::ostringstream shown;
  shown << restrict(text, text.size() % 7, text.size() % 5) << hide(text);
  fuzzin::ExactBlock a = fuzzin::CText(text);
  const std::string half = text.substr(0, text.size() / 2);
  fuzzin::ExactBlock b = fuzzin::CText(half);
  cstr::cmp(a.chars(), b.chars());
  cstr::casecmp(a.chars(), b.chars());
  cstr::ncmp(a.chars(), b.chars(), static_cast<unsigned>(text.size()));
  cstr::ncasecmp(a.chars(), b.chars(), static_cast<unsigned>(text.size() + 3));
  // Only variables: a leading "~user" would ask the user database each time.
  if (text.empty() || text[0] != '~') expand_path(text);

  std::string protocol, host, port, path;
  parse_uri(text, protocol, host, port, path);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::InputReader in(data, size);
  const char marker = static_cast<char>(in.U8());
  const std::string text = in.Rest();
  PortList(text);
  Base64(text);
  Formats(text, marker);
  Helpers(text);
  Logged(text, marker);
  return 0;
}
