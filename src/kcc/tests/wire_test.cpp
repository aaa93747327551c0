// Byte encoding of the control-centre messages and records.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "kcc/client.hpp"
#include "kcc/connection.hpp"
#include "kcc/messages.hpp"
#include "client_fixture.hpp"

namespace {

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : bytes) {
    if (!s.empty()) s += ' ';
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

std::string unhex(const std::string& text) {
  std::string out;
  for (size_t i = 0; i + 1 < text.size();) {
    if (text[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// A whole message as the framing carries it: chunk count 1, header, type, body.
template <class T>
std::string encode(const T& message, unsigned typeIndex, uint16_t minor = 1) {
  std::string out;
  kcc::OArchive ar(out);
  ar.fixed32(1);
  ar.integer(message.header);
  ar.integer(typeIndex);
  kcc::Protocol_Version v{2, minor};
  kcc::ProtocolVersionScope scope(v);
  kcc::storeMessage<T>(&message, &ar);
  return out;
}

template <class T>
std::unique_ptr<T> decode(const std::string& body, uint16_t minor = 1) {
  kcc::IArchive ar(body.data(), body.size());
  kcc::Protocol_Version v{2, minor};
  kcc::ProtocolVersionScope scope(v);
  kcc::Message* raw = nullptr;
  try {
    kcc::parseMessage<T>(raw, &ar);
  } catch (...) {
    delete raw;
    throw;
  }
  EXPECT_EQ(ar.left(), 0u);
  return std::unique_ptr<T>(static_cast<T*>(raw));
}

TEST(KccWire, WorkedExamplesAreExact) {
  kcc::ServerInitMessage init;
  init.value = 7;
  kcc::ClientInitMessage client;
  client.magic = {'k', 'c', 'c', 'p'};
  client.major = 2;
  client.minor = 1;
  client.value = 0;
  kcc::BasicMessage noop;
  noop.code = 5;
  noop.value = 0;
  kcc::HostsFetchMessage fetch;
  fetch.text = "abc";
  fetch.flag = true;

  const struct {
    std::string bytes, expected;
  } cases[] = {
      {encode(init, 0), "01 00 00 00 00 00 00 00 01 07"},
      {encode(client, 1), "01 00 00 00 00 01 01 00 01 02 6b 63 63 70 01 02 01 01 00"},
      {encode(noop, 5), "01 00 00 00 00 01 05 00 00 05 00"},
      {encode(fetch, 10), "01 00 00 00 00 01 0a 00 00 01 03 61 62 63 01 01"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(c.bytes), c.expected);
}

TEST(KccWire, IntegersAndStrings) {
  const struct {
    uint64_t value;
    const char* bytes;
  } cases[] = {{0, "00"}, {255, "01 ff"}, {256, "02 00 01"}, {0xFFFFFFFF, "04 ff ff ff ff"}};
  for (const auto& c : cases) {
    std::string out;
    kcc::OArchive(out).integer(c.value);
    EXPECT_EQ(hex(out), c.bytes);
    const std::string in = unhex(c.bytes);
    kcc::IArchive ar(in.data(), in.size());
    EXPECT_EQ(ar.integer(8), c.value);
  }
  std::string empty;
  kcc::OArchive(empty).string("");
  EXPECT_EQ(hex(empty), "00");
}

TEST(KccWire, ReaderRefusesBadInput) {
  const struct {
    const char* bytes;
    unsigned width;
  } wide[] = {
      {"02 00 01", 1},           // bool or tracking flag wider than a byte
      {"03 00 00 01", 2},        // 16-bit field
      {"05 00 00 00 00 01", 4},  // 32-bit field
      {"ff 01", 4},              // negative count
      {"02 01", 4},              // too few bytes
  };
  for (const auto& c : wide) {
    const std::string in = unhex(c.bytes);
    kcc::IArchive ar(in.data(), in.size());
    EXPECT_THROW(ar.integer(c.width), kcc::ArchiveError) << c.bytes;
  }
  // A string or list longer than the bytes that are left is refused before
  // anything is allocated for it.
  const std::string longString = unhex("08 ff ff ff ff ff ff ff 7f 61");
  kcc::IArchive s(longString.data(), longString.size());
  EXPECT_THROW(s.string(), kcc::ArchiveError);
  kcc::IArchive l(longString.data(), longString.size());
  EXPECT_THROW(l.count(), kcc::ArchiveError);
  // Object tracking is never used: a preamble asking for it is refused.
  const std::string tracked = unhex("01 01 00 01 07");
  EXPECT_THROW(decode<kcc::ServerInitMessage>(tracked), kcc::ArchiveError);
}

TEST(KccWire, PreambleOnlyAtFirstOccurrence) {
  kcc::RemHostMessage rem;
  rem.firstUid = {1, 2};
  rem.text = "t";
  rem.secondUid = {3, 4};
  rem.uids = {{5, 6}};
  rem.texts = {"x"};
  // message preamble; uid preamble once; list of uids and list of strings each have one.
  EXPECT_EQ(hex(encode(rem, 8)),
            "01 00 00 00 00 01 08 00 00 00 00 01 01 01 02 01 01 74 01 03 01 04 "
            "00 00 01 01 00 01 05 01 06 00 00 01 01 00 01 01 78");
  auto back = decode<kcc::RemHostMessage>(encode(rem, 8).substr(7));
  EXPECT_EQ(back->uids.at(0), (kcc::Uid{5, 6}));
  EXPECT_EQ(back->texts.at(0), "x");
}

TEST(KccWire, HostDescriptionFollowsProtocolMinor) {
  kcc::HostRegisterMessage reg;
  reg.host = kcctest::sampleHost();
  const std::string withKv = encode(reg, 4, 1);
  const std::string withoutKv = encode(reg, 4, 0);
  EXPECT_LT(withoutKv.size(), withKv.size());
  // Minor 0 ends with the uuid; minor 1 adds the key-value list behind it.
  const std::string uuid = reg.host.uuid;
  EXPECT_EQ(withoutKv.substr(withoutKv.size() - uuid.size()), uuid);

  auto one = decode<kcc::HostRegisterMessage>(withKv.substr(7), 1);
  EXPECT_EQ(one->host.keyValues.size(), 2u);
  EXPECT_EQ(one->host.keyValues[1].value, "x86_64");
  EXPECT_EQ(one->host.ipv4Addresses.at(0)[3], 5);
  EXPECT_EQ(one->host.uuid, uuid);
  auto zero = decode<kcc::HostRegisterMessage>(withoutKv.substr(7), 0);
  EXPECT_TRUE(zero->host.keyValues.empty());
  // A description written with key values does not read as one without.
  EXPECT_ANY_THROW(decode<kcc::HostRegisterMessage>(withoutKv.substr(7), 1));
}

TEST(KccWire, AddHostWithTwoDescriptions) {
  kcc::AddHostMessage add;
  add.firstUid = {1, 0};
  add.hosts = {kcctest::sampleHost(), kcctest::sampleHost()};
  add.hosts[1].hostName = "second";
  const std::string bytes = encode(add, 7);
  auto back = decode<kcc::AddHostMessage>(bytes.substr(7));
  ASSERT_EQ(back->hosts.size(), 2u);
  EXPECT_EQ(back->hosts[1].hostName, "second");
  EXPECT_EQ(back->hosts[1].keyValues.size(), 2u);
  // The list of descriptions carries item version 2 and the description its preamble 00 01 02.
  EXPECT_NE(hex(bytes).find("00 00 01 02 01 02 00 01 02"), std::string::npos) << hex(bytes);
}

TEST(KccWire, FetchConnectSixthStringByVersion) {
  // Written by an older sender (versions 0 and 1): five strings, the sixth is the ticket.
  for (unsigned version : {0u, 1u, 2u}) {
    std::string body;
    kcc::OArchive ar(body);
    ar.integer(0);
    ar.integer(version);
    ar.integer(2);
    for (const char* s : {"id", "relay", "ticket", "hash", "user"}) ar.string(s);
    if (version >= 2) ar.string("six");
    auto m = decode<kcc::FetchConnectMessage>(body);
    EXPECT_EQ(m->text6, version >= 2 ? "six" : "ticket") << version;
    EXPECT_EQ(m->user, "user");
  }
}

TEST(KccWire, HostPrintForms) {
  kcc::HostInfo h = kcctest::sampleHost();
  h.runUid = {3, 1};
  h.flags = kcc::HostInfo::NoBBSCFlag | kcc::HostInfo::IsGatewayFlag;
  std::ostringstream full, brief;
  full << h;
  brief << kcc::BriefHostInfo{h};
  EXPECT_EQ(brief.str(),
            "[host_name: mac-mini][uuid: 0b5f7a2e-55aa-4d3e-9c61-7f1e2d3c4b5a][user: anna]"
            "[runuid: 3,1][flags: 0|NoBBSCFlag|IsGatewayFlag]");
  EXPECT_EQ(full.str(), brief.str() + "[version: 1.0.0][os-machine: x86_64]");
}

TEST(KccWire, ChunkHeaderAndCapacity) {
  char out[4];
  kcc::BufferHeader h;
  h.flags = 1;
  h.size = 0x0401;
  h.store(out);
  EXPECT_EQ(hex(std::string(out, 4)), "01 01 04 01");
  kcc::BufferHeader back;
  back.parse(out);
  EXPECT_EQ(back.size, 1025);
  EXPECT_EQ(kcc::Buffer::dataCapacity(), 847u);
}

struct Other : kcc::Message {
  static constexpr unsigned kVersion = 0;
  void save(kcc::OArchive&) const {}
  void load(kcc::IArchive&, unsigned) {}
};

TEST(KccRegistry, ClientTypesAndIndexes) {
  boost::asio::io_context io;
  kcc::client::Controller controller(0);
  kcc::client::Manager manager(io, controller);
  kcc::client::FetchConnectMessage fc;
  kcc::client::ServerInitMessage si;
  kcc::HostsFetchMessage hf;
  unsigned index = 99;
  ASSERT_NE(manager.doGetStoreFunction(&fc, index), nullptr);
  EXPECT_EQ(index, 12u);
  manager.doGetStoreFunction(&si, index);
  EXPECT_EQ(index, 0u);
  manager.doGetStoreFunction(&hf, index);
  EXPECT_EQ(index, 10u);
  EXPECT_EQ(manager.doGetParserFunction(14), nullptr);
  // Registering a class again keeps its index; an explicit index in use throws.
  EXPECT_EQ(manager.registerMessageType<kcc::client::ServerInitMessage>(), 0u);
  EXPECT_THROW(manager.registerMessageType<Other>(3), kcc::TypeIndexException);
  EXPECT_EQ(manager.registerMessageType<Other>(), 14u);
}

TEST(KccRegistry, ErrorTexts) {
  boost::asio::io_context io;
  kcc::client::Controller controller(0);
  kcc::client::Manager manager(io, controller);
  EXPECT_STREQ(manager.errorString(0), "No Error");
  EXPECT_STREQ(manager.errorString(9), "Backend Error");
  EXPECT_STREQ(manager.errorString(10), "Unknown error");
  EXPECT_EQ(kcc::error_category().message(3), "Certificate revoked");
  EXPECT_EQ(kcc::error_category().message(0), "Unknown error code");
  EXPECT_STREQ(kcc::error_category().name(), "kcc");
}

}  // namespace

namespace {

TEST(KccBuffers, MissingBufferAtThreadEndIsReportedNotFatal) {
  char* kept = nullptr;
  // The thread ends with a buffer still out: its cache reports it and the
  // process goes on.
  std::thread([&] {
    kcc::Buffer::prepareThread();
    kept = kcc::Buffer::allocate();
    kcc::Buffer::free(kcc::Buffer::allocate());
  }).join();
  ASSERT_NE(kept, nullptr);
  ::operator delete(kept);
}

TEST(KccRegistry, StartOnStoppedManagerLeavesControllerUnregistered) {
  boost::asio::io_context io;
  kcc::client::ProxyController proxy(0);
  kcc::client::Manager manager(io, proxy);
  kcc::client::ConnectionController controller(manager, 2);
  // Not running: the manager hands back the invalid uid and the controller
  // must not index its tables with it.
  controller.startHost({boost::asio::ip::make_address("127.0.0.1"), 1}, kcc::HostInfo(), 30, 10);
  EXPECT_FALSE(controller.registered());
  EXPECT_FALSE(controller.stop());
  EXPECT_FALSE(controller.requestHostsStop());
}

}  // namespace
