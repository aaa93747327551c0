// The host's end of the port-forwarding tunnel of one remote-control session.
//
// The guest session server feeds the guest's frame stream to write() from its
// record-receiving thread and pumps the host's frame stream out of read() on
// a thread of its own. Every forwarded TCP connection (Session) and every
// action on one runs on the manager's private service thread; other threads
// only post commands to it.
//
// Flow control is end to end: each direction of a connection has a window of
// 4 buffers of 19,900 bytes, and every Data frame is answered with a Complete
// frame once its bytes have been written out (towards the guest: once the
// guest acknowledges it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace tunnel {

// Settings of the private-profile file, section [Tunnel].
constexpr const char* kIniSection = "Tunnel";
// Most forwarded connections one tunnel keeps open at once; more Connects are
// answered with Close.
constexpr const char* kIniMaxConnections = "MaxConnections";
constexpr unsigned int kDefaultMaxConnections = 256;

// Buffers of each direction of every forwarded connection.
extern const std::uint16_t iniReadBufferCount;
extern const std::uint16_t iniWriteBufferCount;

class LogStub {
 public:
  virtual ~LogStub() = default;
  virtual void line(const char* text, unsigned int length);
  // True when the manager is to delete the stub at its end.
  virtual bool release();
};

// Receiver of connection events (created / destroyed), see popNotifications.
class NotificationAcceptorBase {
 public:
  virtual ~NotificationAcceptorBase() = default;
  virtual void createConnection(std::pair<std::uint16_t, std::uint16_t> const& id, int port,
                                int port2, const char* address);
  virtual void destroyConnection(std::pair<std::uint16_t, std::uint16_t> const& id, int port,
                                 int port2, const char* address);
};

// Looks up the destination of a Connect frame. resolve() must return at once
// and call done exactly once, later, from any thread (or never: the manager
// gives up at its deadline). done(true, address, port) gives an IPv4 address
// and a port in network byte order; done(false, 0, 0) a failure.
class Resolver {
 public:
  using Done = std::function<void(bool ok, std::uint32_t address, std::uint16_t port)>;
  virtual ~Resolver() = default;
  virtual void resolve(const std::string& host, const std::string& port, Done done) = 0;
};

// The system resolver, one look-up thread per name.
std::shared_ptr<Resolver> systemResolver();

struct ManagerSettings {
  unsigned int maxConnections = kDefaultMaxConnections;
  // How long a Connect's destination may take to resolve.
  std::chrono::milliseconds resolveTimeout{10000};
  std::shared_ptr<Resolver> resolver;  // null: systemResolver()
};

class Manager {
 public:
  class Data;

  Manager(LogStub* stub, bool waitAccept, bool notify);
  Manager(LogStub* stub, bool waitAccept, bool notify, const ManagerSettings& settings);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the service thread (after a full stop of a running manager); 0.
  int start();
  // Stops the service; with wait also joins the service thread and waits
  // until every user has called release().
  void stop(bool wait);
  void use();
  void release();

  // Hands out the next bytes of the host's frame stream: > 0 bytes placed in
  // buffer (*more: frames remain queued), 0 only connection events were due,
  // -2 stopping or stopped, -3 timeoutMs (when not 0) passed. Nothing is
  // written into buffer after read returned.
  int read(char* buffer, unsigned int size, unsigned int, unsigned int timeoutMs, bool* more);
  // Takes the next bytes of the guest's frame stream, in pieces of any size.
  // Returns size once every Data piece among them has been taken over by its
  // connection, 0 when the manager is stopping or stopped (a bad header
  // stops it). Nothing is read from data after write returned.
  int write(const char* data, unsigned int size, unsigned int);

  // Hands the connection events of the last completed read to acceptor; the
  // number of events. Called by the reading thread between reads.
  unsigned int popNotifications(NotificationAcceptorBase& acceptor);
  // With waitAccept: lets a connection that waits for acceptance connect,
  // or closes it (the guest gets Close).
  void acceptSocket(std::pair<std::uint16_t, std::uint16_t> const& id);
  void eraseSocket(std::pair<std::uint16_t, std::uint16_t> const& id);

  // The cap of live connections this manager was made with.
  unsigned int maxConnections() const;

  Data& data() { return *d_; }

 private:
  std::unique_ptr<Data> d_;
};

}  // namespace tunnel
