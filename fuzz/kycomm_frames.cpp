// The frame stream of the GUI link's socket, cut by the agent's side of the
// transport against a maximum. The first two input bytes give the maximum
// (little-endian), the rest is what the engine's side sends. Every frame the
// transport hands out must be the next frame of the stream, and none longer
// than the maximum; the first longer one ends the cutting.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "guilink/io/kycomm_io.hpp"
#include "platform/paths.hpp"

namespace {

int g_listener = -1;
KyCommIO* g_agent = nullptr;
std::string g_root;

void Teardown() {
  delete g_agent;
  close(g_listener);
  if (system(("rm -rf '" + g_root + "'").c_str()) != 0) {
  }
}

void Setup() {
  char root[] = "/tmp/kycomm_frames.XXXXXX";
  if (mkdtemp(root) == nullptr) std::abort();
  g_root = root;
  setenv("ZELVO_ROOT", root, 1);
  std::string folder = platform::SystemPath(platform::kAgentSocketFolder);
  if (system(("mkdir -p -m 755 '" + folder + "'").c_str()) != 0) std::abort();
  std::string path = folder + "/ZelvoHostGui_0.0C85E";
  g_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (bind(g_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(g_listener, 1) != 0) {
    std::abort();
  }
  g_agent = new KyCommIO(false);
  std::atexit(Teardown);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_agent == nullptr) Setup();
  if (size < 2) return 0;
  const uint64_t maximum = uint64_t(data[0]) | uint64_t(data[1]) << 8;
  const uint8_t* stream = data + 2;
  size_t length = size - 2;

  if (!g_agent->Open()) std::abort();
  int peer = accept(g_listener, nullptr, nullptr);
  if (peer < 0) std::abort();
  // What fits in the socket buffer is sent; the end of the stream follows.
  fcntl(peer, F_SETFL, O_NONBLOCK);
  ssize_t sent = length > 0 ? send(peer, stream, length, MSG_NOSIGNAL) : 0;
  length = sent > 0 ? static_cast<size_t>(sent) : 0;
  close(peer);

  std::vector<unsigned char> buffer(maximum + 1);
  size_t offset = 0;
  for (;;) {
    uint64_t got = 0;
    const bool ok = g_agent->Receive(buffer.data(), got, maximum);
    // The next frame as the stream holds it.
    bool whole = length - offset >= 4;
    uint32_t announced = 0;
    if (whole) {
      std::memcpy(&announced, stream + offset, 4);
      whole = announced <= maximum && length - offset - 4 >= announced;
    }
    if (ok != whole) std::abort();
    if (!ok) break;
    if (got != announced || std::memcmp(buffer.data(), stream + offset + 4, got) != 0) {
      std::abort();
    }
    offset += 4 + announced;
  }
  g_agent->Close();
  return 0;
}
