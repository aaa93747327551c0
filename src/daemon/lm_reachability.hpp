// Whether the relay service can be reached at all: resolves the host of the
// relay URL and opens a TCP connection to it. One deadline bounds the whole
// probe, name resolution included.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <boost/core/noncopyable.hpp>

namespace hostmonitor {

struct Endpoint {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Resolves host and service (a port number or a service name such as
// "https") for stream sockets; 0 or a getaddrinfo error code.
using Resolver = std::function<int(const std::string& host, const std::string& service,
                                   std::vector<Endpoint>& endpoints)>;

int SystemResolve(const std::string& host, const std::string& service, std::vector<Endpoint>& endpoints);

struct Resolution {
  bool finished = false;  // false: the deadline came first
  int error = 0;
  std::vector<Endpoint> endpoints;
};

// Runs the resolver on a thread of its own and waits for it until the
// deadline; a lookup still running then is abandoned, not waited for.
Resolution ResolveWithin(const Resolver& resolver, const std::string& host, const std::string& service,
                         std::chrono::steady_clock::time_point deadline);

// The numeric text of an address.
std::string EndpointText(const Endpoint& endpoint);

class LmReachability : boost::noncopyable {
 public:
  LmReachability();
  virtual ~LmReachability();

  void setLmUrl(const std::wstring& url);
  void setTimeout(int seconds) { timeout = seconds; }
  int getTimeout() const { return timeout; }
  // One probe; returns when it has settled, at the latest at the deadline.
  void run();
  bool isUrlReachable() const { return reachable; }

  void setResolver(Resolver resolver) { resolve = std::move(resolver); }

 private:
  std::string url;
  bool reachable = false;
  int timeout = 10;
  Resolver resolve = SystemResolve;
};

}  // namespace hostmonitor
