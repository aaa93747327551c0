#include "hostmonitor/messages.hpp"

#include <cstdio>
#include <stdexcept>
#include <typeinfo>

namespace hostmonitor {
namespace {

constexpr std::string_view kSignature = "serialization::archive";
constexpr unsigned kLibraryVersion = 14;

// Export keys in the order of the type codes 1..6, then the base class's:
// a plain base object is a message of its own (its type field says which).
constexpr int kBaseClass = 7;
constexpr std::string_view kKeys[] = {
    "hostmonitor::PollThreadMessage",       "hostmonitor::PollLoopMessage",
    "hostmonitor::EventLoopMessage",        "hostmonitor::SettingsMessage",
    "hostmonitor::ActiveConnRequestMessage", "hostmonitor::ActiveConnResponseMessage",
    "hostmonitor::Message",
};

// Which of the classes a message object is; its type field may hold any code.
int ClassOf(const Message& message) {
  if (dynamic_cast<const PollThreadMessage*>(&message)) return PollThreadType;
  if (dynamic_cast<const PollLoopMessage*>(&message)) return PollLoopType;
  if (dynamic_cast<const EventLoopMessage*>(&message)) return EventLoopType;
  if (dynamic_cast<const SettingsMessage*>(&message)) return SettingsType;
  if (dynamic_cast<const ActiveConnRequestMessage*>(&message)) return ActiveConnRequestType;
  if (dynamic_cast<const ActiveConnResponseMessage*>(&message)) return ActiveConnResponseType;
  if (typeid(message) == typeid(Message)) return kBaseClass;
  return 0;
}

class Writer {
 public:
  // Each token is preceded by one blank, except the very first one and
  // object identifiers, which are preceded by a line feed.
  void Number(unsigned long long value) { Separator(); out_ += std::to_string(value); }
  void Signed(long long value) { Separator(); out_ += std::to_string(value); }
  void ObjectId(unsigned value) { out_ += '\n'; out_ += std::to_string(value); }
  void Bool(bool value) { Number(value ? 1 : 0); }
  void Text(std::string_view text) {
    Number(text.size());
    out_ += ' ';
    out_.append(text);
  }
  void Wide(const std::wstring& text) {
    Number(text.size());
    out_ += ' ';
    for (wchar_t c : text) {
      auto unit = static_cast<std::uint32_t>(c);
      for (int i = 0; i < 4; ++i) out_ += static_cast<char>((unit >> (8 * i)) & 0xFF);
    }
  }
  std::string Take() { return std::move(out_); }

 private:
  void Separator() {
    if (!out_.empty()) out_ += ' ';
  }
  std::string out_;
};

[[noreturn]] void Bad(const char* what) { throw std::invalid_argument(what); }

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}

  unsigned long long Number(unsigned long long max) {
    SkipSpace();
    if (pos_ >= in_.size() || in_[pos_] < '0' || in_[pos_] > '9') Bad("number expected");
    unsigned long long value = 0;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
      unsigned digit = in_[pos_++] - '0';
      if (digit > max || value > (max - digit) / 10) Bad("number out of range");
      value = value * 10 + digit;
    }
    return value;
  }
  long long Signed() {
    SkipSpace();
    bool negative = pos_ < in_.size() && in_[pos_] == '-';
    if (negative) ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\n')) Bad("number expected");
    unsigned long long magnitude = Number(negative ? 0x80000000ull : 0x7FFFFFFFull);
    return negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  }
  void Expect(unsigned long long value) {
    if (Number(~0ull) != value) Bad("unexpected archive token");
  }
  bool Bool() {
    unsigned long long value = Number(1);
    return value != 0;
  }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Number(0xFFFFFFFFull)); }
  std::string Text() {
    std::size_t length = Number(in_.size());
    if (pos_ >= in_.size() || in_[pos_] != ' ') Bad("blank expected after a length");
    ++pos_;
    if (length > in_.size() - pos_) Bad("text runs past the end");
    std::string text(in_.substr(pos_, length));
    pos_ += length;
    return text;
  }
  std::wstring Wide() {
    std::size_t length = Number(in_.size());
    if (pos_ >= in_.size() || in_[pos_] != ' ') Bad("blank expected after a length");
    ++pos_;
    if (length > (in_.size() - pos_) / 4) Bad("text runs past the end");
    std::wstring text;
    text.reserve(length);
    for (std::size_t i = 0; i < length; ++i) {
      std::uint32_t unit = 0;
      for (int b = 0; b < 4; ++b) {
        unit |= static_cast<std::uint32_t>(static_cast<unsigned char>(in_[pos_++])) << (8 * b);
      }
      text += static_cast<wchar_t>(unit);
    }
    return text;
  }
  void End() {
    SkipSpace();
    if (pos_ != in_.size()) Bad("data after the message");
  }

 private:
  void SkipSpace() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\n')) ++pos_;
  }
  std::string_view in_;
  std::size_t pos_ = 0;
};

void WriteSettings(Writer& w, const SettingsMessage& s) {
  const LumacastConfiguration& l = s.lumacast;
  w.Number(0);  // class information of the record: not tracked, version 0
  w.Number(0);
  w.Wide(l.url);
  w.Wide(l.username);
  w.Wide(l.pass);
  w.Wide(l.domain);
  w.Wide(l.hostname);
  w.Number(l.prover);
  w.Wide(l.proxyusr);
  w.Wide(l.proxypass);
  w.Bool(l.sslIgnoreCertificateErrors);
  w.Text(l.sslCABundlePath);
  const Configuration& c = s.configuration;
  w.Number(0);
  w.Number(0);
  for (bool flag : {c.logError, c.logWarning, c.logInfo, c.logVerbose, c.pollThreadMonitoring,
                    c.pollLoopMonitoring, c.mainLoopMonitoring, c.hostListMonitoring}) {
    w.Bool(flag);
  }
  for (std::uint32_t n : {c.maxRestartsBeforeCooldown, c.minCooldown, c.maxCooldown,
                          c.reachabilityTimeout, c.pollTimeMultiplier}) {
    w.Number(n);
  }
}

void ReadSettings(Reader& r, SettingsMessage& s) {
  LumacastConfiguration& l = s.lumacast;
  r.Expect(0);
  r.Expect(0);
  l.url = r.Wide();
  l.username = r.Wide();
  l.pass = r.Wide();
  l.domain = r.Wide();
  l.hostname = r.Wide();
  l.prover = r.Number(~0ull);
  l.proxyusr = r.Wide();
  l.proxypass = r.Wide();
  l.sslIgnoreCertificateErrors = r.Bool();
  l.sslCABundlePath = r.Text();
  Configuration& c = s.configuration;
  r.Expect(0);
  r.Expect(0);
  for (bool* flag : {&c.logError, &c.logWarning, &c.logInfo, &c.logVerbose,
                     &c.pollThreadMonitoring, &c.pollLoopMonitoring, &c.mainLoopMonitoring,
                     &c.hostListMonitoring}) {
    *flag = r.Bool();
  }
  for (std::uint32_t* n : {&c.maxRestartsBeforeCooldown, &c.minCooldown, &c.maxCooldown,
                           &c.reachabilityTimeout, &c.pollTimeMultiplier}) {
    *n = r.U32();
  }
}

MessageSPtr_t MakeMessage(int cls) {
  switch (cls) {
    case PollThreadType: return std::make_shared<PollThreadMessage>();
    case PollLoopType: return std::make_shared<PollLoopMessage>();
    case EventLoopType: return std::make_shared<EventLoopMessage>();
    case SettingsType: return std::make_shared<SettingsMessage>();
    case ActiveConnRequestType: return std::make_shared<ActiveConnRequestMessage>();
    case ActiveConnResponseType: return std::make_shared<ActiveConnResponseMessage>();
    case kBaseClass: return std::make_shared<Message>();
    default: return nullptr;
  }
}

}  // namespace

std::string EncodeBody(const Message& message) {
  int cls = ClassOf(message);
  if (cls == 0) throw std::invalid_argument("not a host-monitor message class");
  Writer w;
  w.Text(kSignature);
  w.Number(kLibraryVersion);
  w.Number(0);  // shared pointer: not tracked, class version 1
  w.Number(1);
  w.Number(2);  // class identifier of the concrete class
  w.Text(kKeys[cls - 1]);
  w.Number(1);  // tracked, class version 0
  w.Number(0);
  w.ObjectId(0);
  w.Number(1);  // base class: tracked, version 0
  w.Number(0);
  w.ObjectId(1);
  w.Signed(message.type);
  if (cls == PollLoopType) w.Number(static_cast<const PollLoopMessage&>(message).number);
  if (cls == ActiveConnResponseType) {
    w.Bool(static_cast<const ActiveConnResponseMessage&>(message).flag);
  }
  if (cls == SettingsType) WriteSettings(w, static_cast<const SettingsMessage&>(message));
  return w.Take();
}

MessageSPtr_t DecodeBody(std::string_view body) {
  Reader r(body);
  if (r.Text() != kSignature) Bad("not an archive");
  r.Number(~0ull);  // library version: the layout read here is the same for all
  r.Expect(0);
  r.Expect(1);
  r.Expect(2);
  std::string key = r.Text();
  int cls = 0;
  for (int i = 0; i < kBaseClass; ++i) {
    if (key == kKeys[i]) cls = i + 1;
  }
  if (cls == 0) Bad("unknown message class");
  r.Expect(1);
  r.Expect(0);
  r.Expect(0);
  r.Expect(1);
  r.Expect(0);
  r.Expect(1);
  MessageSPtr_t message = MakeMessage(cls);
  message->type = static_cast<int>(r.Signed());
  if (cls == PollLoopType) static_cast<PollLoopMessage&>(*message).number = r.U32();
  if (cls == ActiveConnResponseType) {
    static_cast<ActiveConnResponseMessage&>(*message).flag = r.Bool();
  }
  if (cls == SettingsType) ReadSettings(r, static_cast<SettingsMessage&>(*message));
  r.End();
  return message;
}

std::string FormatHeader(std::size_t length) {
  if (length > 0xFFFFFFFFull) return {};
  char header[16];
  std::snprintf(header, sizeof header, "%8zx", length);
  return header;
}

std::optional<std::size_t> ParseHeader(std::string_view header) {
  if (header.size() != kHeaderSize) return std::nullopt;
  std::size_t pos = 0;
  while (pos < header.size() && header[pos] == ' ') ++pos;
  std::size_t length = 0;
  std::size_t digits = 0;
  for (; pos < header.size(); ++pos, ++digits) {
    char c = header[pos];
    int value;
    if (c >= '0' && c <= '9') value = c - '0';
    else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
    else break;
    length = length * 16 + value;
  }
  if (digits == 0) return std::nullopt;
  for (; pos < header.size(); ++pos) {
    if (header[pos] != ' ') return std::nullopt;
  }
  if (length > kMaxBodySize) return std::nullopt;
  return length;
}

std::string EncodeFrame(const Message& message) {
  std::string body = EncodeBody(message);
  if (body.size() > kMaxBodySize) throw std::length_error("host-monitor message too long");
  return FormatHeader(body.size()) + body;
}

}  // namespace hostmonitor
