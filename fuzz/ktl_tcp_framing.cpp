// The TCP line driver's framing: a byte stream from a peer is cut into
// packets (resynchronising on the packet magic, refusing what is larger than
// the line's maximum) and each packet goes through the converter, as the
// driver's receive thread does.
//
// Input: a u16 that sets the line's maximum packet size (26 and up), then
// the stream. The read buffer holds exactly that maximum.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl_fuzz_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ktlfuzz::Reader in(data, size);
  const u32 maxSize = KX_PAC_LONG_HDR + in.U16();
  std::vector<uint8_t> stream = in.Rest();
  // More than a socket buffer would block the writer.
  if (stream.size() > 100000) stream.resize(100000);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) std::abort();
  int sndbuf = 1 << 20;
  setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);  // a full socket buffer cuts the stream, never blocks
  size_t written = 0;
  while (written < stream.size()) {
    ssize_t w = write(fds[0], stream.data() + written, stream.size() - written);
    if (w <= 0) break;
    written += static_cast<size_t>(w);
  }
  shutdown(fds[0], SHUT_WR);

  uint8_t* buffer = static_cast<uint8_t*>(std::malloc(maxSize));
  for (;;) {
    int n = TCPGetKtlPacket(nullptr, fds[1], buffer, maxSize);
    if (n <= 0) break;
    if (static_cast<u32>(n) > maxSize) std::abort();  // a packet larger than the buffer
    K3HlpConvertKTLPacket(nullptr, buffer, 1, maxSize);
  }
  std::free(buffer);
  close(fds[0]);
  close(fds[1]);
  return 0;
}
