// A snapshot of the machine's network state for the daemon's log: address
// configuration, a name lookup of the relay host, the routing tables and the
// network statistics. The tools run with fixed arguments, never through a
// shell, each within a time limit; their output is logged as it comes.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace hostmonitor {

class ShellCommand {
 public:
  static constexpr std::chrono::seconds kTimeLimit{10};

  explicit ShellCommand(std::vector<std::string> command) : command(std::move(command)) {}
  // Runs the command; true when it started and its output was read to the end.
  bool run();

  std::vector<std::string> command;
  int exitStatus = 0;
  std::string output;
  bool started = false;
};

class NetworkStatus {
 public:
  struct Commands {
    static const std::vector<std::string> networkConfig;
    static const std::vector<std::string> routeDump;
    static const std::vector<std::string> networkStats;
  };
  // How long the name lookup may take.
  static constexpr std::chrono::seconds kLookupTimeLimit{10};

  static bool runShellCommand(const std::vector<std::string>& command, std::string& output);

  bool refreshNetworkConfig();
  bool refreshDnsQuery(const std::string& domain);
  bool refreshRouteDump();
  bool refreshNetworkStats();
  // Address configuration, name lookup and routes; all three always run.
  bool refresh();

  const std::string& getNetworkConfig(bool refresh);
  const std::string& getDnsQueryOutput(bool refresh);
  const std::string& getRouteDump(bool refresh);
  const std::string& getNetworkStats(bool refresh);
  const std::string& getDomain() const { return domain; }
  // The URL whose host the name lookup tries.
  void setDomain(const std::string& url) { domain = url; }

 private:
  std::string domain;
  std::string networkConfigOutput;
  std::string dnsQueryOutput;
  std::string routeDumpOutput;
  std::string networkStatsOutput;
};

}  // namespace hostmonitor
