// A TCP line connection for tests, until the line connection classes exist:
// a listening or calling TCP line of the transport on loopback, described
// by the protocol arguments of its request block.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "../../free_port.hpp"
#include "framework/kyconnection.hpp"
#include "ktl/drivers/ktl_snm_args.hpp"

namespace kystation {

using testports::FreeLoopbackPort;

// Whether a socket listens on the TCP port now (read from the
// kernel's table, so that no connection is made to find out).
inline bool LoopbackPortListening(std::uint16_t port) {
  FILE* f = std::fopen("/proc/net/tcp", "r");
  if (f == nullptr) return false;
  char want[16];
  std::snprintf(want, sizeof want, ":%04X", port);
  char line[512];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    char local[64] = {0}, remote[64] = {0}, state[8] = {0};
    if (std::sscanf(line, "%*s %63s %63s %7s", local, remote, state) != 3) continue;
    const char* colon = std::strchr(local, ':');
    found = colon != nullptr && std::strcmp(colon, want) == 0 && std::strcmp(state, "0A") == 0;
  }
  std::fclose(f);
  return found;
}

class TestTcpLine : public KyConnection {
 public:
  // local: the address to listen on or call from; remote: "host:port" to
  // call (empty for a listener).
  TestTcpLine(KyHandlerConnection* handler, const std::string& local, std::uint16_t recvPort,
              const std::string& remote, std::uint16_t sendPort)
      : KyConnection(handler) {
    DeviceBlock* b = GetDeviceBlock();
    if (b == nullptr) return;
    b->request.protocol = KTL_PROT_TCP;
    std::uint8_t* a = b->request.protArgs;
    std::memcpy(a + KTL_SNMARG_TCP_LOCAL, local.data(), local.size() < 31 ? local.size() : 31);
    std::memcpy(a + KTL_SNMARG_TCP_REMOTE, remote.data(), remote.size() < 31 ? remote.size() : 31);
    Put16(a + KTL_SNMARG_TCP_RECV_PORT, recvPort);
    Put16(a + KTL_SNMARG_TCP_SEND_PORT, sendPort);
    a[KTL_SNMARG_TCP_CONNECT_TIMEOUT] = 10;
    a[KTL_SNMARG_TCP_MAX_IN] = 1;
  }
  ~TestTcpLine() override = default;

  const char* GetRuntimeClass() override { return "KyConnectionLineTest"; }
  bool IsNet() override { return false; }
  bool IsLine() override { return true; }

 private:
  static void Put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
  }
};

}  // namespace kystation
