// A guest connection to a host's TCP line that sends its call records
// itself, so that a test can stop it anywhere in the session set-up: after
// the call answer, silent or closing its line.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ktl/core/ktl_packet.hpp"
#include "ktl/core/ktl_types.hpp"

namespace rawcall {

class RawCaller {
 public:
  // Connects to `port` on 127.0.0.1 from `from` (host order), retrying for
  // up to 30 s while the line is still being set up; `id` makes the
  // caller's station.
  RawCaller(std::uint16_t port, std::uint8_t id, std::uint32_t from = INADDR_LOOPBACK) : id_(id) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (fd_ < 0 && std::chrono::steady_clock::now() < end) {
      fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(from);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(port);
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
          connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd_);
        fd_ = -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  ~RawCaller() { Close(); }
  RawCaller(const RawCaller&) = delete;
  RawCaller& operator=(const RawCaller&) = delete;

  bool Connected() const { return fd_ >= 0; }
  // The host closed the line (seen by a read).
  bool Closed() const { return closed_; }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  // Calls `name` (a plain name): the call answer in memory form, empty when
  // none came within `wait`. `port` is the caller's port byte: another one
  // makes another call from the same station.
  std::vector<std::uint8_t> Call(const std::string& name,
                                 std::chrono::milliseconds wait = std::chrono::seconds(30),
                                 std::uint8_t port = 2) {
    if (!Send(CallBytes(id_, name, port))) return {};
    return Next(K2BcCmdCallAnswer, wait);
  }
  // Sends `bytes` as they are, no record of the transport.
  bool SendRaw(const std::string& bytes) {
    return Send(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  // Whether the host closed the line (waits up to `wait`).
  bool ClosedByHost(std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    while (fd_ >= 0 && std::chrono::steady_clock::now() < end) {
      pollfd w{fd_, POLLIN, 0};
      if (poll(&w, 1, 100) <= 0) continue;
      std::uint8_t b[2048];
      const ssize_t r = recv(fd_, b, sizeof b, 0);
      if (r <= 0) return closed_ = true;
      in_.insert(in_.end(), b, b + r);
    }
    return false;
  }
  // Sends a session configuration request from the station that `id` makes
  // (another station than this caller's own when `id` differs) to the
  // host's station of `answer` (as if a call had been answered).
  bool ConfigureAs(std::uint8_t id, const std::vector<std::uint8_t>& answer) {
    return Send(ConfigureBytes(id, answer));
  }
  // Asks the port that answered the call for the session configuration.
  bool Configure(const std::vector<std::uint8_t>& answer) {
    return Send(ConfigureBytes(id_, answer));
  }

  // The same records for callers that drive sockets of their own: the call
  // of `name` and the configuration request after `answer` from the station
  // that `id` makes, each as it goes on the line (empty when it cannot be
  // put in line form).
  static std::vector<std::uint8_t> CallBytes(std::uint8_t id, const std::string& name,
                                             std::uint8_t port = 2) {
    const std::uint8_t zero[6] = {};
    std::vector<std::uint8_t> p = Record(id, zero, K2BcCmdCall);
    p[19] = port;
    Name(&p[KCR_CALLED], name);
    Name(&p[KCR_CALLER], "STRANGER");
    return Wire(std::move(p));
  }
  static std::vector<std::uint8_t> ConfigureBytes(std::uint8_t id,
                                                  const std::vector<std::uint8_t>& answer) {
    std::vector<std::uint8_t> p = Record(id, &answer[20], K2BcCmdSessConfig);
    p[11] = answer[19];
    return Wire(std::move(p));
  }
  // The next packet with `command` among the bytes received so far, in
  // memory form, taken off `in` with every whole packet before it; empty
  // while none is whole.
  static std::vector<std::uint8_t> Take(std::vector<std::uint8_t>& in, std::uint8_t command) {
    for (;;) {
      while (!in.empty() && in[0] != KX_PAC_MAGIC) in.erase(in.begin());
      if (in.size() < KX_PAC_LONG_HDR) return {};
      const std::size_t total = KX_PAC_LONG_HDR + (in[3] | (in[4] << 8));
      if (in.size() < total) return {};
      std::vector<std::uint8_t> p(in.begin(), in.begin() + total);
      in.erase(in.begin(), in.begin() + total);
      p.resize(total + 256);
      const std::uint32_t n =
          K3HlpConvertKTLPacket(nullptr, p.data(), 1, static_cast<std::uint32_t>(p.size()));
      if (n == KTL_PACKET_BAD || p[7] != command) continue;
      p.resize(n);
      return p;
    }
  }

 private:
  // A call record (long header, 86 bytes) from port 2 of the station that
  // `id` makes to port 2 of `to`.
  static std::vector<std::uint8_t> Record(std::uint8_t id, const std::uint8_t to[6],
                                          std::uint8_t command) {
    const std::uint8_t station[6] = {10, 0, 0, id, 0, id};
    std::vector<std::uint8_t> p(KX_PAC_LONG_HDR + KTL_CALL_DATA_LEN, 0);
    p[0] = KX_PAC_MAGIC;
    p[1] = p[2] = 0x01;
    p[3] = KTL_CALL_DATA_LEN;
    p[7] = command;
    p[10] = 1;
    p[11] = 2;
    std::memcpy(&p[12], to, 6);
    p[18] = 1;
    p[19] = 2;
    std::memcpy(&p[20], station, 6);
    return p;
  }
  static void Name(std::uint8_t* field, const std::string& text) {
    std::memset(field, ' ', KTL_NAME_LEN);
    std::memcpy(field, text.data(), text.size() < KTL_NAME_LEN ? text.size() : KTL_NAME_LEN);
  }
  // A record in line form.
  static std::vector<std::uint8_t> Wire(std::vector<std::uint8_t> p) {
    p.resize(p.size() + 64);
    const std::uint32_t n =
        K3HlpConvertKTLPacket(nullptr, p.data(), 0, static_cast<std::uint32_t>(p.size()));
    if (n == KTL_PACKET_BAD) return {};
    p.resize(n);
    return p;
  }
  bool Send(const std::vector<std::uint8_t>& p) {
    if (fd_ < 0 || p.empty()) return false;
    return send(fd_, p.data(), p.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(p.size());
  }
  // The next packet with `command` from the line, in memory form; empty when
  // none came within `wait` or the line closed.
  std::vector<std::uint8_t> Next(std::uint8_t command, std::chrono::milliseconds wait) {
    const auto end = std::chrono::steady_clock::now() + wait;
    for (;;) {
      std::vector<std::uint8_t> p = Take(in_, command);
      if (!p.empty()) return p;
      if (fd_ < 0 || std::chrono::steady_clock::now() > end) return {};
      pollfd w{fd_, POLLIN, 0};
      if (poll(&w, 1, 100) <= 0) continue;
      std::uint8_t b[2048];
      const ssize_t r = recv(fd_, b, sizeof b, 0);
      if (r <= 0) {
        closed_ = true;
        return {};
      }
      in_.insert(in_.end(), b, b + r);
    }
  }

  int fd_ = -1;
  bool closed_ = false;
  std::uint8_t id_;
  std::vector<std::uint8_t> in_;
};

}  // namespace rawcall
