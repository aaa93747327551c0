// Bytes from a control-centre server into a client connection's chunk parser
// and message dispatch, cut into reads of varying sizes, with the client's own
// chunks going out plain or snappy-compressed. The transport is simulated:
// reads are handed in by the target and writes complete at once.
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstring>

#include "kcc/client.hpp"
#include "kcc/connection.hpp"

namespace {

bool g_alive = false;

class FuzzConnection : public kcc::Connection {
 public:
  FuzzConnection(kcc::Manager& m)
      : Connection(m, {boost::asio::ip::make_address("127.0.0.1"), 1}), socket_(m.ioService()) {
    g_alive = true;
  }
  ~FuzzConnection() override { g_alive = false; }

  // Hands one read's bytes to the connection; false when it wants no more.
  bool feed(const uint8_t* data, size_t size) {
    if (!readWanted_) return false;
    readWanted_ = false;
    size = std::min(size, recvFreeSize());
    std::memcpy(readEnd(), data, size);
    handleRead({}, size);
    return true;
  }
  // Ends an outstanding read as a closed socket would.
  void abortRead() {
    if (!readWanted_) return;
    readWanted_ = false;
    handleRead(boost::asio::error::operation_aborted, 0);
  }
  bool readWanted() const { return readWanted_; }

 protected:
  boost::asio::ip::tcp::socket::lowest_layer_type& socket() override { return socket_; }
  void doStartAccepted() override { readWanted_ = true; }
  void doStartConnecting() override {
    boost::asio::post(manager().ioService(), [this] { handleConnect({}); });
  }
  void doReadSome() override { readWanted_ = true; }
  void doWrite(const char*, uint16_t) override {
    boost::asio::post(manager().ioService(), [this] { handleWrite({}); });
  }

 private:
  boost::asio::ip::tcp::socket socket_;
  bool readWanted_ = false;
};

struct Rig {
  explicit Rig(unsigned flags) : controller(flags), manager(io, controller) {
    boost::system::error_code ec;
    manager.start(false, ec);
    io.poll();
    io.restart();
  }
  boost::asio::io_context io;
  kcc::client::ProxyController controller;
  kcc::client::Manager manager;
};

Rig* g_rigs[2];

void drain(boost::asio::io_context& io) {
  io.poll();
  io.restart();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kcc::Manager::prepareThread();
  g_rigs[0] = new Rig(0);
  g_rigs[1] = new Rig(kcc::Controller::kUseCompression);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Rig& rig = *g_rigs[data[0] & 1];
  const unsigned step = 1 + (data[0] >> 1);  // bytes per read: 1..128
  ++data;
  --size;
  auto* connection = new FuzzConnection(rig.manager);
  const kcc::Uid uid = rig.manager.doAddConnection(connection);
  drain(rig.io);
  while (size > 0 && g_alive && connection->readWanted()) {
    const size_t n = std::min<size_t>(step, size);
    connection->feed(data, n);
    data += n;
    size -= n;
    drain(rig.io);
  }
  if (g_alive) {
    rig.manager.stopConnection(uid);
    drain(rig.io);
    if (g_alive) connection->abortRead();
    drain(rig.io);
  }
  if (g_alive || rig.manager.currentConnectionCount() != 0) abort();
  return 0;
}
