// Safe-session messages as the receive thread reads them: a 32-bit length
// (host byte order) and that many bytes, into a block of a given capacity;
// a length beyond the capacity ends the session without reading on.
//
// Input: a u16 capacity, then the stream. The block holds exactly that
// capacity.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl_fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ktlfuzz::Reader in(data, size);
  const u32 capacity = in.U16();
  std::vector<uint8_t> stream = in.Rest();
  // More than a socket buffer would block the writer.
  if (stream.size() > 100000) stream.resize(100000);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  int sndbuf = 1 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  while (written < stream.size()) {
    ssize_t w = write(fds[0], stream.data() + written, stream.size() - written);
    if (w <= 0) break;
    written += static_cast<size_t>(w);
  }
  shutdown(fds[0], SHUT_WR);

  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(capacity == 0 ? 1 : capacity));
  for (;;) {
    u32 length = 0xFFFFFFFFu;
    int rc = KTLTCPIPSafeSessReadMessage(fds[1], buffer, capacity, &length);
    if (rc != 0) {
      if (length != 0) std::abort();  // a failed read reports no message
      break;
    }
    if (length > capacity) std::abort();
  }
  std::free(buffer);
  close(fds[0]);
  close(fds[1]);
  return 0;
}
