#include "daemon/lm_reachability.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "base/qlog/qlog.hpp"
#include "base/util/log_text.hpp"
#include "daemon/engine_types.hpp"
#include "relay/service_client.hpp"

namespace hostmonitor {

namespace {

using Clock = std::chrono::steady_clock;

qlog::logger& logger() {
  static qlog::logger instance("Reachability");
  return instance;
}

int MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Connects to one endpoint before the deadline; 0 or the errno.
int ConnectWithin(const Endpoint& endpoint, Clock::time_point deadline) {
  int fd = socket(endpoint.address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int error = 0;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&endpoint.address), endpoint.length) != 0) {
    error = errno;
    if (error == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int r;
      do {
        r = poll(&p, 1, MillisecondsLeft(deadline));
      } while (r < 0 && errno == EINTR);
      if (r == 0) {
        error = ECANCELED;
      } else {
        socklen_t size = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
      }
    }
  }
  shutdown(fd, SHUT_RDWR);
  close(fd);
  return error;
}

}  // namespace

int SystemResolve(const std::string& host, const std::string& service, std::vector<Endpoint>& endpoints) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_ADDRCONFIG;
  // No host is no address (getaddrinfo would answer with this machine's).
  if (host.empty()) return EAI_NONAME;
  addrinfo* list = nullptr;
  int error = getaddrinfo(host.c_str(), service.empty() ? nullptr : service.c_str(),
                          &hints, &list);
  if (error != 0) return error;
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.address, a->ai_addr, a->ai_addrlen);
    e.length = a->ai_addrlen;
    endpoints.push_back(e);
  }
  freeaddrinfo(list);
  return 0;
}

Resolution ResolveWithin(const Resolver& resolver, const std::string& host, const std::string& service,
                         Clock::time_point deadline) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    Resolution resolution;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, resolver, host, service] {
      std::vector<Endpoint> endpoints;
      int error = resolver(host, service, endpoints);
      std::lock_guard<std::mutex> lock(shared->mutex);
      shared->resolution.finished = true;
      shared->resolution.error = error;
      shared->resolution.endpoints = std::move(endpoints);
      shared->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return {};
  }
  std::unique_lock<std::mutex> lock(shared->mutex);
  shared->done.wait_until(lock, deadline, [&] { return shared->resolution.finished; });
  return shared->resolution;
}

std::string EndpointText(const Endpoint& endpoint) {
  char text[INET6_ADDRSTRLEN] = "";
  if (endpoint.address.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&endpoint.address)->sin_addr, text, sizeof text);
  } else if (endpoint.address.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&endpoint.address)->sin6_addr, text,
              sizeof text);
  }
  return text;
}

LmReachability::LmReachability() = default;
LmReachability::~LmReachability() = default;

void LmReachability::setLmUrl(const std::wstring& wide) { url = NarrowLow8(wide); }

void LmReachability::run() {
  reachable = false;
  if (url.empty()) {
    QLOG_WARNING(logger()) << "URL not set";
    return;
  }
  std::string scheme, host, path;
  short port = 0;
  if (!KyServiceClient::parseURI(url, scheme, host, port, path)) {
    QLOG_ERROR(logger()) << "Could not parse URL [" << logged(url) << "]";
    return;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(timeout);
  // The scheme names the port ("https" 443, "http" 80); a port in the URL is not used.
  Resolution r = ResolveWithin(resolve, host, scheme, deadline);
  if (!r.finished || r.error != 0) {
    QLOG_ERROR(logger()) << "Resolve failed for URL [" << logged(url) << "]: --- "
                         << (r.finished ? gai_strerror(r.error) : "Operation canceled");
  } else {
    int error = r.endpoints.empty() ? EHOSTUNREACH : 0;
    for (const Endpoint& e : r.endpoints) {
      error = ConnectWithin(e, deadline);
      if (error == 0 || Clock::now() >= deadline) break;
    }
    if (error == 0) {
      QLOG_INFO(logger()) << "URL [" << logged(url) << "] is reachable";
      reachable = true;
      return;
    }
    QLOG_ERROR(logger()) << "Failed to connect to URL [" << logged(url) << "]: --- "
                         << std::strerror(error);
  }
  // A failed probe settles at its deadline.
  std::this_thread::sleep_until(deadline);
}

}  // namespace hostmonitor
