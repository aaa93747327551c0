// Texts from outside through the runtime base's parsers: a service address
// (URI), Base64, a V1 port list, placeholder formats and the small text
// helpers. Round trips that must hold are checked: Base64 and a port list
// that was read and written read back the same.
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
  const boost::function<std::string(const std::string&)> lookup =
      [](const std::string& name) { return name.size() % 2 ? name + name : std::string(); };
  cstring_impl::do_format_string(c_text.chars(), marker, lookup, error);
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
  return 0;
}
