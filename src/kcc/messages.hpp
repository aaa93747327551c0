// Control-centre messages and the records they carry, with their byte encoding.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "kcc/wire.hpp"

namespace kcc {

class Connection;
class Message;
using MessageAutoPtrT = std::unique_ptr<Message>;

// Names one connection: its slot in the manager's table and the slot's generation.
struct Uid {
  uint32_t index = 0xFFFFFFFF;
  uint32_t generation = 0;

  bool operator==(const Uid& o) const { return index == o.index && generation == o.generation; }
  bool operator!=(const Uid& o) const { return !(*this == o); }
  void save(OArchive& ar) const;
  void load(IArchive& ar);
};
using ConnectionUid = Uid;
std::ostream& operator<<(std::ostream& os, const Uid& uid);

struct KeyValue {
  std::string key;
  std::string value;
};

struct HostRuntimeId {
  uint32_t first = 0, second = 0, third = 0;
};
std::ostream& operator<<(std::ostream& os, const HostRuntimeId& id);

// The host description registered with the control centre.
struct HostInfo {
  static constexpr unsigned kVersion = 2;
  static constexpr uint32_t NoBBSCFlag = 1;
  static constexpr uint32_t IsGatewayFlag = 2;

  Uid runUid;
  uint32_t flags = 0;
  uint8_t addressCount = 0;
  uint8_t secondCount = 0;
  uint16_t port = 0;
  uint64_t reserved = 0;  // kept with the record, never sent
  std::string hostName;
  std::string user;
  std::string thirdString;
  std::string fourthString;
  std::array<uint8_t, 4> primaryAddress{};
  std::vector<std::array<uint8_t, 4>> ipv4Addresses;
  std::vector<std::array<uint8_t, 16>> ipv6Addresses;
  std::string uuid;
  std::vector<KeyValue> keyValues;

  // The key values travel only while the thread's protocol minor version is not 0.
  void save(OArchive& ar) const;
  void load(IArchive& ar);
};
std::ostream& operator<<(std::ostream& os, const HostInfo& host);

// Prints a host description without its key values.
struct BriefHostInfo {
  const HostInfo& host;
};
std::ostream& operator<<(std::ostream& os, const BriefHostInfo& brief);

class Message {
 public:
  virtual ~Message() = default;
  // Runs on the receiving connection's thread; may take the message over.
  virtual void kccExecute(MessageAutoPtrT& self, Connection& connection) {}

  uint32_t header = 0;
};

struct ServerInitMessage : Message {
  static constexpr unsigned kVersion = 0;
  uint32_t value = 0xFFFFFFFF;
  void save(OArchive& ar) const { ar.integer(value); }
  void load(IArchive& ar, unsigned) { value = static_cast<uint32_t>(ar.integer(4)); }
};

struct ClientInitMessage : Message {
  static constexpr unsigned kVersion = 2;
  std::array<char, 4> magic{};
  uint16_t major = 0xFFFF;
  uint16_t minor = 0xFFFF;
  uint32_t value = 0xFFFFFFFF;
  void save(OArchive& ar) const;
  void load(IArchive& ar, unsigned);
};

struct LoginMessage : Message {
  static constexpr unsigned kVersion = 0;
  std::string user;
  std::string password;
  void save(OArchive& ar) const { ar.string(user); ar.string(password); }
  void load(IArchive& ar, unsigned) { user = ar.string(); password = ar.string(); }
};

struct GuestRegisterMessage : Message {
  static constexpr unsigned kVersion = 0;
  uint32_t value = 0xFFFFFFFF;
  void save(OArchive& ar) const { ar.integer(value); }
  void load(IArchive& ar, unsigned) { value = static_cast<uint32_t>(ar.integer(4)); }
};

struct HostRegisterMessage : Message {
  static constexpr unsigned kVersion = 0;
  HostInfo host;
  void save(OArchive& ar) const { host.save(ar); }
  void load(IArchive& ar, unsigned) { host.load(ar); }
};

struct BasicMessage : Message {
  static constexpr unsigned kVersion = 0;
  uint8_t code = 255;
  uint32_t value = 0xFFFFFFFF;
  void save(OArchive& ar) const { ar.raw(code); ar.integer(value); }
  void load(IArchive& ar, unsigned) { code = ar.raw(); value = static_cast<uint32_t>(ar.integer(4)); }
};

struct LoginResponseMessage : Message {
  static constexpr unsigned kVersion = 0;
  uint32_t code = 0;
  void save(OArchive& ar) const { ar.integer(code); }
  void load(IArchive& ar, unsigned) { code = static_cast<uint32_t>(ar.integer(4)); }
};

struct AddHostMessage : Message {
  static constexpr unsigned kVersion = 0;
  Uid firstUid;
  std::string text;
  Uid secondUid;
  std::vector<HostInfo> hosts;
  void save(OArchive& ar) const;
  void load(IArchive& ar, unsigned);
};

struct RemHostMessage : Message {
  static constexpr unsigned kVersion = 0;
  Uid firstUid;
  std::string text;
  Uid secondUid;
  std::vector<Uid> uids;
  std::vector<std::string> texts;
  void save(OArchive& ar) const;
  void load(IArchive& ar, unsigned);
};

struct RemServerMessage : Message {
  static constexpr unsigned kVersion = 0;
  Uid uid;
  void save(OArchive& ar) const { uid.save(ar); }
  void load(IArchive& ar, unsigned) { uid.load(ar); }
};

struct HostsFetchMessage : Message {
  static constexpr unsigned kVersion = 0;
  std::string text;
  bool flag = false;
  void save(OArchive& ar) const { ar.string(text); ar.integer(flag ? 1 : 0); }
  void load(IArchive& ar, unsigned) { text = ar.string(); flag = ar.integer(1) != 0; }
};

struct RegisterHostMessage : Message {
  static constexpr unsigned kVersion = 0;
  std::string firstText;
  std::string secondText;
  void save(OArchive& ar) const { ar.string(firstText); ar.string(secondText); }
  void load(IArchive& ar, unsigned) { firstText = ar.string(); secondText = ar.string(); }
};

struct FetchConnectMessage : Message {
  static constexpr unsigned kVersion = 2;
  using HostIdType = uint32_t;
  HostIdType hostIdType = 2;
  std::string hostId;        // string 1
  std::string relayAddress;  // string 2
  std::string ticket;        // string 3
  std::string hash;          // string 4
  std::string user;          // string 5
  std::string text6;         // string 6; a sender older than version 2 has none: the ticket
  void save(OArchive& ar) const;
  void load(IArchive& ar, unsigned version);
};

struct FetchConnectResponseMessage : Message {
  static constexpr unsigned kVersion = 0;
  std::vector<HostInfo> hosts;
  bool flag = false;
  std::string text;
  void save(OArchive& ar) const;
  void load(IArchive& ar, unsigned);
};

// Store and parse functions of the type registry: the message as one record
// of its class (preamble, then body). The parse function stores the new
// message in `out` before reading so that the caller can destroy it on failure.
using StoreFunction = void (*)(const Message*, void* archive);
using ParseFunction = void (*)(Message*& out, void* archive);

template <class T>
void storeMessage(const Message* message, void* archive) {
  auto& ar = *static_cast<OArchive*>(archive);
  ar.preamble(RecordKind::Message, T::kVersion);
  static_cast<const T*>(message)->save(ar);
}

template <class T>
void parseMessage(Message*& out, void* archive) {
  auto& ar = *static_cast<IArchive*>(archive);
  T* message = new T;
  out = message;
  const unsigned version = ar.preamble(RecordKind::Message);
  message->load(ar, version);
}

}  // namespace kcc
