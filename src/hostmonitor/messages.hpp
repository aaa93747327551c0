// Messages of the host-monitor link between the engine and the daemon, and
// their frames on the socket: an 8-character header with the body length in
// lower-case hexadecimal (right-aligned, blank-padded) and a body that is a
// boost text archive (library version 14 layout) of one polymorphic message.
// The archive is written and read by hand so that the bytes stay the same
// whatever boost version the peer was built with.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hostmonitor {

enum MessageType : int {
  PollThreadType = 1,
  PollLoopType = 2,
  EventLoopType = 3,
  SettingsType = 4,
  ActiveConnRequestType = 5,
  ActiveConnResponseType = 6,
};

class Message {
 public:
  explicit Message(int type = 0) : type(type) {}
  virtual ~Message() = default;
  int type;
};

using MessageSPtr_t = std::shared_ptr<Message>;

class PollThreadMessage : public Message {
 public:
  PollThreadMessage() : Message(PollThreadType) {}
};

class PollLoopMessage : public Message {
 public:
  explicit PollLoopMessage(std::uint32_t number = 10) : Message(PollLoopType), number(number) {}
  std::uint32_t number;
};

class EventLoopMessage : public Message {
 public:
  EventLoopMessage() : Message(EventLoopType) {}
};

struct LumacastConfiguration {
  std::wstring url;
  std::wstring username;
  std::wstring pass;
  std::wstring domain;
  std::wstring hostname;
  std::uint64_t prover = 0;
  std::wstring proxyusr;
  std::wstring proxypass;
  bool sslIgnoreCertificateErrors = false;
  std::string sslCABundlePath;
};

struct Configuration {
  bool logError = false;
  bool logWarning = false;
  bool logInfo = false;
  bool logVerbose = false;
  bool pollThreadMonitoring = false;
  bool pollLoopMonitoring = false;
  bool mainLoopMonitoring = false;
  bool hostListMonitoring = false;
  std::uint32_t maxRestartsBeforeCooldown = 0;
  std::uint32_t minCooldown = 0;
  std::uint32_t maxCooldown = 0;
  std::uint32_t reachabilityTimeout = 0;
  std::uint32_t pollTimeMultiplier = 0;
};

class SettingsMessage : public Message {
 public:
  SettingsMessage() : Message(SettingsType) {}
  LumacastConfiguration lumacast;
  Configuration configuration;
};

class ActiveConnRequestMessage : public Message {
 public:
  ActiveConnRequestMessage() : Message(ActiveConnRequestType) {}
};

class ActiveConnResponseMessage : public Message {
 public:
  explicit ActiveConnResponseMessage(bool flag = false)
      : Message(ActiveConnResponseType), flag(flag) {}
  bool flag;
};

// Frame limits. A header is always 8 bytes; a body longer than kMaxBodySize
// is a bad frame (the messages are a few hundred bytes at most, and a reader
// must not allocate whatever a header announces).
constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kMaxBodySize = 64 * 1024;

// The archive text of one message (no trailing line end). Throws
// std::invalid_argument for a message of none of the seven classes.
std::string EncodeBody(const Message& message);
// The message of an archive text; throws std::invalid_argument when the text
// is not a complete archive of one of the seven classes.
MessageSPtr_t DecodeBody(std::string_view body);

// The 8-character header of a body length; empty when the length does not
// fit in 8 hexadecimal digits.
std::string FormatHeader(std::size_t length);
// The body length announced by a header: hexadecimal digits with blanks
// before or after them. Nothing for anything else, and for lengths above
// kMaxBodySize.
std::optional<std::size_t> ParseHeader(std::string_view header);

// Header and body of a message; throws like EncodeBody, and
// std::length_error for a body above kMaxBodySize.
std::string EncodeFrame(const Message& message);

}  // namespace hostmonitor
