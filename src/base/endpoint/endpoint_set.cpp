#include "base/endpoint/endpoint_set.hpp"

#include <algorithm>

namespace TunnelConfig {

namespace {

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Skips white space, then reads an unsigned decimal number; 0 when there is
// no digit or the number exceeds 65535.
std::uint16_t stringToPortT(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && isWhiteSpace(text[i])) ++i;
  if (i == text.size() || !isDigit(text[i])) return 0;
  unsigned long value = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    value = value * 10 + static_cast<unsigned long>(text[i] - '0');
    if (value > 65535) return 0;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool isWhiteSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

std::string trimWhiteSpace(const std::string& text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && isWhiteSpace(text[begin])) ++begin;
  while (end > begin && isWhiteSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// ---------------------------------------------------------------------------
// PortRange

std::pair<std::uint16_t, std::uint16_t> PortRange::parseRangeString(const std::string& text) {
  for (char c : text) {
    if (!isDigit(c) && c != ' ' && c != '\t' && c != '-') return {0, 0};
  }
  size_t hyphen = text.find('-');
  if (hyphen == std::string::npos) {
    std::uint16_t port = stringToPortT(text);
    return {port, port};
  }
  std::uint16_t first = stringToPortT(text.substr(0, hyphen));
  if (hyphen + 1 == text.size()) return {first, first};
  return {first, stringToPortT(text.substr(hyphen + 1))};
}

bool PortRange::isValidRange(const std::pair<std::uint16_t, std::uint16_t>& range) {
  return range.first != 0 && range.second != 0 && range.first != 65535 && range.second != 65535;
}

bool PortRange::canBeMergedWith(const PortRange& other) const {
  if (type != other.type) return false;
  const long aFirst = first, aLast = last, bFirst = other.first, bLast = other.last;
  if (bFirst >= aFirst && bFirst <= aLast) return true;
  if (bLast >= aFirst && (bFirst <= aFirst || bLast <= aLast)) return true;
  if (bLast + 1 == aFirst) return true;
  if (aLast + 1 == bFirst) return true;
  return false;
}

bool PortRange::mergeWith(const PortRange& other) {
  if (!canBeMergedWith(other)) return false;
  first = std::min(first, other.first);
  last = std::max(last, other.last);
  return true;
}

std::string PortRange::getRangeString() const {
  if (first == last) return std::to_string(first);
  return std::to_string(first) + "-" + std::to_string(last);
}

// ---------------------------------------------------------------------------
// Endpoint

const char* const Endpoint::EndpointDefaultAddress = "127.0.0.1";

Endpoint::Endpoint(const std::string& endpointAddress) : address(trimWhiteSpace(endpointAddress)) {}

void Endpoint::setAddress(const std::string& endpointAddress) {
  address = trimWhiteSpace(endpointAddress);
}

void Endpoint::addPortRange(const PortRange& range) {
  PortRange merged = range;
  bool again = true;
  while (again) {
    again = false;
    for (auto it = ranges.begin(); it != ranges.end(); ++it) {
      if (merged.mergeWith(*it)) {
        ranges.erase(it);
        again = true;
        break;
      }
    }
  }
  ranges.push_back(std::move(merged));
}

void Endpoint::addPortRanges(const std::vector<PortRange>& list) {
  for (const PortRange& range : list) addPortRange(range);
}

bool Endpoint::hasPort(std::uint16_t port) const {
  for (const PortRange& range : ranges) {
    if (range.first <= port && port <= range.last) return true;
  }
  return false;
}

void Endpoint::clear() {
  address.clear();
  ranges.clear();
}

// ---------------------------------------------------------------------------
// EndpointSet

void EndpointSet::addEndpoint(const Endpoint& endpoint) {
  auto it = find(endpoint.address);
  if (it == end()) {
    emplace(endpoint.address, endpoint);
    return;
  }
  for (const PortRange& range : endpoint.ranges) it->second.addPortRange(range);
}

void EndpointSet::addEndpointPort(const std::string& address, std::uint16_t port) {
  auto it = find(address);
  if (it == end()) {
    Endpoint endpoint(address);
    endpoint.addPortRange(PortRange(port, port));
    (*this)[endpoint.address] = endpoint;
    return;
  }
  it->second.addPortRange(PortRange(port, port));
}

bool EndpointSet::haveEndpointPort(const std::string& address, std::uint16_t port) const {
  auto it = find(address);
  return it != end() && it->second.hasPort(port);
}

// ---------------------------------------------------------------------------
// V1 text form

bool EndpointSetSerializerV1::serialize(const EndpointSet& set, std::string& text) {
  text.clear();
  if (set.empty()) return false;
  for (const auto& entry : set) {
    const Endpoint& endpoint = entry.second;
    if (endpoint.ranges.empty()) continue;  // grants no port: nothing to write
    // An endpoint the reader would not get back is an error, never left out
    // of a text that is reported as complete.
    const std::string& address = endpoint.address;
    if (address.empty() || isWhiteSpace(address.front()) ||
        address.find_first_of("] \t") != std::string::npos) {
      text.clear();
      return false;
    }
    text += "[";
    text += address;
    text += "]";
    for (size_t i = 0; i < endpoint.ranges.size(); ++i) {
      if (endpoint.ranges[i].first == 0 || endpoint.ranges[i].last == 0) {
        text.clear();
        return false;
      }
      if (i > 0) text += ",";
      text += endpoint.ranges[i].getRangeString();
    }
  }
  return true;
}

namespace {

// Reader of the V1 form over one text; every step returns false on a syntax
// error with the position left where reading stopped.
class V1Reader {
 public:
  V1Reader(const std::string& text, EndpointSet& set) : text_(text), set_(set) {}

  bool read() {
    skipWhiteSpace();
    if (atEnd()) return true;
    if (isDigit(peek())) {
      current_.setAddress(Endpoint::EndpointDefaultAddress);
      if (!readPortList()) return fail();
    }
    while (!atEnd()) {
      // Only a "[" ends a port list without ending the text.
      if (peek() != '[' || !readGroupHeader()) return fail();
      if (atEnd()) break;  // "[a]" with nothing behind it
      if (!readPortList()) return fail();
    }
    finishGroup();
    return true;
  }

 private:
  bool atEnd() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skipWhiteSpace() {
    while (!atEnd() && isWhiteSpace(peek())) ++pos_;
  }

  bool fail() {
    finishGroup();
    return false;
  }

  void finishGroup() {
    if (!current_.ranges.empty()) set_.addEndpoint(current_);
    current_.clear();
  }

  // "[" white space, address, white space, "]".
  bool readGroupHeader() {
    finishGroup();
    ++pos_;  // "["
    skipWhiteSpace();
    size_t start = pos_;
    while (!atEnd() && peek() != ']' && peek() != ' ' && peek() != '\t') ++pos_;
    std::string address = text_.substr(start, pos_ - start);
    skipWhiteSpace();
    // "[]" names no address: its ports would belong to nobody.
    if (address.empty() || atEnd() || peek() != ']') return false;
    ++pos_;
    current_.setAddress(address);
    return true;
  }

  // A decimal port from 1 to 65535.
  bool readNumber(std::uint16_t& port) {
    if (atEnd() || !isDigit(peek())) return false;
    unsigned long value = 0;
    bool tooLarge = false;
    for (; !atEnd() && isDigit(peek()); ++pos_) {
      if (!tooLarge) value = value * 10 + static_cast<unsigned long>(peek() - '0');
      if (value > 65535) tooLarge = true;
    }
    if (tooLarge || value == 0) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
  }

  // Items separated by ","; ends at the end of the text or before a "[".
  bool readPortList() {
    for (;;) {
      skipWhiteSpace();
      std::uint16_t a = 0;
      if (!readNumber(a)) return false;
      skipWhiteSpace();
      std::uint16_t b = a;
      if (!atEnd() && peek() == '-') {
        ++pos_;
        skipWhiteSpace();
        if (!readNumber(b)) return false;
        skipWhiteSpace();
      }
      // An item counts only once the character behind it fits the form.
      if (!atEnd() && peek() != '[' && peek() != ',') return false;
      current_.addPortRange(PortRange(std::min(a, b), std::max(a, b)));
      if (atEnd() || peek() == '[') return true;
      ++pos_;
      if (atEnd()) return true;  // a trailing ","
    }
  }

  const std::string& text_;
  EndpointSet& set_;
  Endpoint current_;
  size_t pos_ = 0;
};

}  // namespace

bool EndpointSetSerializerV1::deserialize(const std::string& text, EndpointSet& set) {
  set.clear();
  if (text.empty()) return false;
  V1Reader reader(text, set);
  return reader.read();
}

}  // namespace TunnelConfig
