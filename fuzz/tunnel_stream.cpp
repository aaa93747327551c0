// The guest's tunnel frame stream, cut at arbitrary points, into a running
// tunnel manager. Connection events are on and every connection is refused
// before it connects, and destinations resolve to 127.0.0.1 without a
// look-up, so nothing leaves the process.
//
// Input: a byte that seeds the split points, then the frame stream.
#include <arpa/inet.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "input_reader.hpp"
#include "tunnel/manager.hpp"

namespace {

class LoopbackResolver : public tunnel::Resolver {
 public:
  void resolve(const std::string& host, const std::string&, Done done) override {
    if (host.size() % 2 == 0) {
      done(true, htonl(0x7F000001), htons(9));
    } else {
      done(false, 0, 0);
    }
  }
};

class RefusingAcceptor : public tunnel::NotificationAcceptorBase {
 public:
  explicit RefusingAcceptor(tunnel::Manager& manager) : manager_(manager) {}
  void createConnection(std::pair<std::uint16_t, std::uint16_t> const& id, int, int,
                        const char*) override {
    manager_.eraseSocket(id);
  }

 private:
  tunnel::Manager& manager_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::InputReader in(data, size);
  std::uint32_t seed = in.U8() * 2654435761u + 1;
  const std::string stream = in.Rest();

  tunnel::ManagerSettings settings;
  settings.resolver = std::make_shared<LoopbackResolver>();
  settings.maxConnections = 16;
  tunnel::Manager manager(nullptr, true, true, settings);
  manager.start();
  RefusingAcceptor acceptor(manager);
  std::thread reader([&] {
    std::vector<char> buffer(1 + seed % 20000);
    for (;;) {
      const int r = manager.read(buffer.data(), static_cast<unsigned int>(buffer.size()), 0, 0,
                                 nullptr);
      if (r == -3) continue;
      if (r < 0) return;
      manager.popNotifications(acceptor);
    }
  });
  size_t at = 0;
  while (at < stream.size()) {
    seed = seed * 1103515245u + 12345u;
    const size_t n = std::min<size_t>(stream.size() - at, 1 + (seed >> 16) % 4096);
    // Copied, so that a piece read after write returned shows under ASan.
    std::vector<char> piece(stream.begin() + static_cast<long>(at),
                            stream.begin() + static_cast<long>(at + n));
    if (manager.write(piece.data(), static_cast<unsigned int>(n), 0) == 0) break;
    at += n;
  }
  manager.stop(true);
  reader.join();
  return 0;
}
