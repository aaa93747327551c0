// fake_host in a child process for tests: its output lines collected and
// waited for by prefix, and the records it received.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "../../peer_process.hpp"
#include "framework/tests/host_records.hpp"

namespace fakehost {

using hostrec::Bytes;
constexpr auto kWait = std::chrono::seconds(60);

// Lines collected from another thread, waited for by prefix.
using Lines = testpeers::Journal;

inline std::string Hex(const Bytes& b) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

inline Bytes Unhex(const std::string& s) {
  Bytes b;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// A fake_host process listening on `port` with `script` (an HTTP tunnel
// server with http, a routing station with routing).
class FakeHost {
 public:
  FakeHost(std::uint16_t port, const std::string& script, int stream = -1, bool http = false,
           bool routing = false)
      : process_(Argv(port, script, stream, http, routing), "/tmp/fakehostXXXXXX") {}
  // The bytes of the record that began with `command`, as the host got them.
  Bytes Received(std::uint8_t command) {
    const std::string line = lines.Wait("RECV " + Hex(Bytes{command}));
    return line.empty() ? Bytes() : Unhex(line.substr(5));
  }

 private:
  static std::vector<std::string> Argv(std::uint16_t port, const std::string& script, int stream,
                                       bool http, bool routing) {
    std::vector<std::string> argv{FAKE_HOST_PATH, "--name",   "FAKEHOST",
                                  "--listen",     std::to_string(port),
                                  "--stream",     std::to_string(stream),
                                  "--script",     script};
    if (http) argv.push_back("--http");
    if (routing) argv.push_back("--routing");
    return argv;
  }
  testpeers::PeerProcess process_;

 public:
  Lines& lines = process_.journal;
};

}  // namespace fakehost
