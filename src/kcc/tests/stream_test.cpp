// Hostile and awkward chunk streams from a raw loopback server into a client
// connection: each is refused (the connection ends on an error) or parsed.
#include <gtest/gtest.h>
#include <snappy.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <future>

#include "client_fixture.hpp"

namespace {

using boost::asio::ip::tcp;
using kcctest::Event;

std::string bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

std::string chunk(const std::string& payload, int flags = 0, int type = 1) {
  return bytes({type, flags, static_cast<int>(payload.size() >> 8),
                static_cast<int>(payload.size() & 0xFF)}) +
         payload;
}

// ServerInit with value 7, one message: count 1, header 0, type 0, preamble, value.
const std::string kServerInit = bytes({1, 0, 0, 0, 0, 0, 0, 0, 1, 7});

std::string compressed(const std::string& payload) {
  std::string out;
  snappy::Compress(payload.data(), payload.size(), &out);
  return chunk(out, 1);
}

struct Case {
  const char* name;
  std::vector<std::string> pieces;  // written one after the other
  bool parses;                      // true: the ServerInit arrives; false: refused
};

std::vector<Case> cases() {
  std::string big(1025, 'x');
  std::string bomb;
  // A snappy stream declaring 64 KiB of output (varint 0x80 0x80 0x04) and a
  // copy that would expand a literal over and over.
  bomb = bytes({0x80, 0x80, 0x04, 0x00, 'a'});
  for (int i = 0; i < 300; ++i) bomb += bytes({0xFE, 0x01, 0x00});
  std::string count1001 = kServerInit;
  count1001.replace(0, 4, bytes({0xE9, 0x03, 0, 0}));
  std::string count0 = kServerInit;
  count0.replace(0, 4, bytes({0, 0, 0, 0}));
  std::string unknownType = bytes({1, 0, 0, 0, 0, 1, 14, 0, 0, 1, 7});
  // The same ServerInit spread over two chunks, the head split after 2 bytes.
  std::string twoChunkInit = kServerInit;
  twoChunkInit.replace(0, 4, bytes({2, 0, 0, 0}));
  return {
      {"size 1025", {chunk(big)}, false},
      {"type 2", {chunk(kServerInit, 0, 2)}, false},
      {"count 0", {chunk(count0)}, false},
      {"count 1001", {chunk(count1001)}, false},
      {"compressed claiming 64 KiB", {chunk(bomb, 1)}, false},
      {"compressed garbage", {chunk(bytes({5, 0xFF, 0xFF}), 1)}, false},
      {"unregistered type index", {chunk(unknownType)}, false},
      {"count below chunks held", {chunk(kServerInit.substr(0, 2)), chunk(kServerInit.substr(2))},
       false},
      {"plain", {chunk(kServerInit)}, true},
      {"compressed", {compressed(kServerInit)}, true},
      {"header split over reads",
       {chunk(kServerInit).substr(0, 2), chunk(kServerInit).substr(2)},
       true},
      {"message head split over chunks",
       {chunk(twoChunkInit.substr(0, 2)), chunk(twoChunkInit.substr(2))},
       true},
  };
}

TEST(KccStream, HostileAndSplitChunks) {
  kcctest::ClientRig rig("", 0);
  ASSERT_EQ(rig.start(), 0);
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    kcctest::RecordingController controller(rig.manager, "u", "p", 2);
    controller.startHost(acceptor.local_endpoint(), kcctest::sampleHost(), 0, 0);
    tcp::socket peer(io);
    acceptor.accept(peer);
    peer.set_option(tcp::no_delay(true));
    // The client's ClientInit: one 23-byte chunk.
    char init[23];
    boost::asio::read(peer, boost::asio::buffer(init));
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      boost::asio::write(peer, boost::asio::buffer(c.pieces[i]));
      // A pause makes separate reads likely; the outcome must not depend on it.
      if (i + 1 < c.pieces.size()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (c.parses) {
      Event e;
      EXPECT_TRUE(controller.waitFor("init", &e));
      EXPECT_EQ(e.value, 7u);
      // The client answers with its Login: the stream is still in step.
      char login[4];
      boost::system::error_code ec;
      boost::asio::read(peer, boost::asio::buffer(login), ec);
      EXPECT_FALSE(ec);
      EXPECT_EQ(login[0], 1);
      controller.stop();
    } else {
      Event e;
      EXPECT_TRUE(controller.waitFor("disconnect", &e));
      EXPECT_EQ(e.value, 0u) << "ended on an error";
      for (const Event& ev : controller.events()) EXPECT_NE(ev.name, "init");
      controller.stop();
    }
  }
}

// A message larger than one chunk goes out as several chunks whose count
// heads the message; small messages share a chunk.
TEST(KccStream, LargeMessageSpansChunksAndCompresses) {
  kcctest::ClientRig rig("", kcc::Controller::kUseCompression);
  ASSERT_EQ(rig.start(), 0);
  boost::asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  kcctest::RecordingController controller(rig.manager, "u", "p", 2);
  controller.startHost(acceptor.local_endpoint(), kcctest::sampleHost(), 0, 0);
  tcp::socket peer(io);
  acceptor.accept(peer);
  auto readChunk = [&](int* flags) {
    char head[4];
    boost::asio::read(peer, boost::asio::buffer(head));
    *flags = head[1];
    std::string payload((static_cast<uint8_t>(head[2]) << 8) | static_cast<uint8_t>(head[3]), 0);
    boost::asio::read(peer, boost::asio::buffer(payload));
    if (*flags & 1) {
      std::string plain;
      EXPECT_TRUE(snappy::Uncompress(payload.data(), payload.size(), &plain));
      return plain;
    }
    return payload;
  };
  int flags = 0;
  EXPECT_EQ(readChunk(&flags).size(), 19u);
  EXPECT_EQ(flags, 0) << "ClientInit goes out uncompressed";
  boost::asio::write(peer, boost::asio::buffer(chunk(kServerInit)));
  std::string login = readChunk(&flags);
  EXPECT_EQ(flags, 1) << "later chunks are compressed";
  ASSERT_GE(login.size(), 4u);
  EXPECT_EQ(login.substr(0, 4), bytes({1, 0, 0, 0}));

  // 2,000 bytes of text: three chunks of 847, 847 and the rest.
  ASSERT_TRUE(controller.waitFor("init"));
  controller.requestHostsStart(true, std::string(1990, 'h'));
  std::string first = readChunk(&flags);
  EXPECT_EQ(first.size(), 847u);
  EXPECT_EQ(first.substr(0, 4), bytes({3, 0, 0, 0}));
  EXPECT_EQ(readChunk(&flags).size(), 847u);
  std::string last = readChunk(&flags);
  EXPECT_EQ(first.size() + 847 + last.size(), 4 + 1 + 2 + 2 + 3 + 1990 + 2u);
  controller.stop();
}

// Messages queued together share a chunk while at least 17 bytes of the
// whole 851-byte chunk (header included) are left.
TEST(KccStream, MessagesArePackedWhileTheChunkHasRoom) {
  struct PackCase {
    const char* name;
    std::vector<size_t> texts;  // text lengths of the messages queued together
    size_t firstChunk;          // payload bytes of the first chunk sent
  } packCases[] = {
      // The first message leaves 832 bytes used: 19 left, the next one follows.
      {"room 19 after one", {818, 300}, 847},
      {"room 16 after one", {821, 300}, 835},
      // Two messages fill 832 bytes, the third still follows.
      {"room 19 after two", {386, 418, 300}, 847},
  };
  kcctest::ClientRig rig("", 0);
  ASSERT_EQ(rig.start(), 0);
  for (const PackCase& c : packCases) {
    SCOPED_TRACE(c.name);
    boost::asio::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    kcctest::RecordingController controller(rig.manager, "u", "p", 2);
    controller.startHost(acceptor.local_endpoint(), kcctest::sampleHost(), 0, 0);
    tcp::socket peer(io);
    acceptor.accept(peer);
    auto readChunk = [&] {
      char head[4];
      boost::asio::read(peer, boost::asio::buffer(head));
      std::string payload((static_cast<uint8_t>(head[2]) << 8) | static_cast<uint8_t>(head[3]), 0);
      boost::asio::read(peer, boost::asio::buffer(payload));
      return payload;
    };
    readChunk();  // ClientInit
    boost::asio::write(peer, boost::asio::buffer(chunk(kServerInit)));
    readChunk();  // Login
    ASSERT_TRUE(controller.waitFor("init"));
    // The io thread waits until every message is queued behind it.
    std::promise<void> release;
    std::shared_future<void> queued = release.get_future().share();
    boost::asio::post(rig.io, [queued] { queued.wait(); });
    size_t total = 0;
    for (size_t n : c.texts) {
      controller.requestHostsStart(true, std::string(n, 'h'));
      total += n + 14;  // count, header, type index, flag and the text's length
    }
    release.set_value();
    const std::string first = readChunk();
    EXPECT_EQ(first.size(), c.firstChunk);
    size_t seen = first.size();
    while (seen < total) seen += readChunk().size();
    EXPECT_EQ(seen, total);
    controller.stop();
  }
}

}  // namespace
