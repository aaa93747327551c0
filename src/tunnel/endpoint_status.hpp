// Reachability probing of the allowed tunnel destinations.
//
// While at least one guest uses port forwarding, the host application keeps
// a KyEndpointStatus running. Its scan thread walks every allowed and not
// blocked address and port of the tunnel configuration, pass after pass,
// tries a TCP connection to each with a deadline, and keeps the pairs that
// could not be reached as the offline report: a u32 little-endian length and
// the V1 text of those pairs ("[127.0.0.1]8080,9000-9002").
//
// When the report changes, the prober calls its change callback (the host
// application posts an event from it, so that the remote-control sessions
// send the report to their guests). Once every port is reachable again the
// report becomes the empty one (four zero bytes), so guests learn about the
// recovery too.
//
// Probes of a pass run on a private I/O service of the scan thread, at most
// maxProbesInFlight at a time. A probe's deadline covers the name look-up
// and the connect: a name not resolved in time counts as unreachable. Each
// name is looked up once per pass. Stop cancels the probes of the pass in
// progress and joins the thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/endpoint/endpoint_set.hpp"
#include "tunnel/manager.hpp"

namespace boost {
namespace asio {
class io_context;
}
}  // namespace boost

namespace TunnelConfig {
class TunnelConfig;
}

namespace tunnel {

struct EndpointStatusSettings {
  // Deadline of each probe in the first pass after Start, and in later passes.
  std::chrono::milliseconds firstDeadline{1000};
  std::chrono::milliseconds deadline{10000};
  // Pause between the end of one pass and the start of the next.
  std::chrono::milliseconds interval{30000};
  // Probes (sockets) open at once; the pass works through the list with a
  // window of this size.
  std::size_t maxProbesInFlight = 256;
  // Look-up of names that are not address literals (null: systemResolver()).
  std::shared_ptr<Resolver> resolver;
};

}  // namespace tunnel

// The stop flag of the scan thread and the wait between passes. Its mutex
// also guards the owning KyEndpointStatus's offline set and report.
class EndpointEvent {
 public:
  // True at once when a stop was requested; otherwise waits up to `time` and
  // returns whether a stop was requested meanwhile.
  bool Wait(std::chrono::milliseconds time);
  void Set();
  void Reset();

  std::mutex mutex;

 private:
  friend class KyEndpointStatus;
  std::thread thread;
  bool flag = false;
  std::condition_variable cond;
  // The I/O service of the pass in progress (null between passes), so that
  // Set can cut the pass short.
  boost::asio::io_context* activeService = nullptr;
};

class KyEndpointStatus {
 public:
  explicit KyEndpointStatus(const tunnel::EndpointStatusSettings& settings = {});
  ~KyEndpointStatus();
  KyEndpointStatus(const KyEndpointStatus&) = delete;
  KyEndpointStatus& operator=(const KyEndpointStatus&) = delete;

  // The configuration to probe (read without a lock: it must not change
  // while the prober runs). Without one the scan thread ends at once.
  void SetTunnelConfig(const TunnelConfig::TunnelConfig* config) { config_ = config; }
  // Called on the scan thread each time the stored report changes.
  void SetChangeCallback(std::function<void()> callback);

  // Starts the scan thread unless it runs; a thread that cannot be created
  // throws std::system_error and the prober stays stopped. With tunnelling
  // not allowed or scanning switched off the thread ends at once (the prober
  // still counts as running until Stop).
  void Start();
  // Stops the scan thread (cancelling the probes of a pass in progress) and
  // joins it. Nothing happens when not running.
  void Stop();
  bool IsRunning() const { return running_; }

  // The stored report; empty until a pass found an unreachable port.
  std::string GetOfflinePorts() const;
  // Stores the report and calls the change callback, unless it equals the
  // stored one.
  void SetOfflinePorts(const std::string& report);
  // Records an unreachable pair of the pass in progress.
  void AddEndpointPort(const std::string& address, std::uint16_t port);

  // Passes that ran to their end since construction (counted once their
  // report is stored and announced).
  unsigned CompletedPasses() const { return completedPasses_; }

  // The report of a set: u32 little-endian length, then the V1 text.
  static std::string MakeReport(const TunnelConfig::EndpointSet& offline);

 private:
  void ParseTheEndpoints();
  // One pass with the given probe deadline; true when it ran to its end.
  bool RunPass(const TunnelConfig::TunnelConfig& config, std::chrono::milliseconds deadline);

  tunnel::EndpointStatusSettings settings_;
  const TunnelConfig::TunnelConfig* config_ = nullptr;
  TunnelConfig::EndpointSet offline;
  std::string offlinePorts;
  std::unique_ptr<EndpointEvent> event;
  std::atomic<bool> running_{false};
  std::atomic<unsigned> completedPasses_{0};
  std::function<void()> changed_;
};
