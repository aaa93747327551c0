#include "daemon/network_status.hpp"

#include <netdb.h>

#include "base/qlog/qlog.hpp"
#include "base/util/log_text.hpp"
#include "daemon/lm_reachability.hpp"
#include "platform/process/process.hpp"
#include "relay/service_client.hpp"

namespace hostmonitor {

namespace {

qlog::logger& logger() {
  static qlog::logger instance("Network Info");
  return instance;
}

}  // namespace

const std::vector<std::string> NetworkStatus::Commands::networkConfig{"ip", "-s", "addr"};
const std::vector<std::string> NetworkStatus::Commands::routeDump{"ip", "route", "show", "table", "all"};
const std::vector<std::string> NetworkStatus::Commands::networkStats{"nstat", "-az"};

bool ShellCommand::run() {
  output.clear();
  exitStatus = 0;
  started = false;
  if (command.empty() || command[0].empty()) return false;
  started = true;
  platform::process::RunResult r =
      platform::process::Processes().Run(command, std::chrono::duration_cast<std::chrono::milliseconds>(kTimeLimit));
  output = std::move(r.output);
  exitStatus = r.status;
  if (r.timedOut) QLOG_WARNING(logger()) << "Command " << command[0] << " stopped at its time limit";
  return r.started && !r.timedOut;
}

bool NetworkStatus::runShellCommand(const std::vector<std::string>& command, std::string& output) {
  ShellCommand shell(command);
  bool ok = shell.run();
  output = std::move(shell.output);
  return ok;
}

bool NetworkStatus::refreshNetworkConfig() { return runShellCommand(Commands::networkConfig, networkConfigOutput); }
bool NetworkStatus::refreshRouteDump() { return runShellCommand(Commands::routeDump, routeDumpOutput); }
bool NetworkStatus::refreshNetworkStats() { return runShellCommand(Commands::networkStats, networkStatsOutput); }

bool NetworkStatus::refreshDnsQuery(const std::string& text) {
  dnsQueryOutput.clear();
  if (!text.empty()) domain = text;
  if (domain.empty()) {
    QLOG_WARNING(logger()) << "Empty DNS test domain";
    return false;
  }
  std::string scheme, host, path;
  short port = 0;
  if (!KyServiceClient::parseURI(domain, scheme, host, port, path)) {
    QLOG_WARNING(logger()) << "Invalid DNS test domain [" << logged(domain) << "]";
    return false;
  }
  // The host is looked up by the resolver library: the text never reaches a
  // command line.
  Resolution r = ResolveWithin(SystemResolve, host, std::string(),
                               std::chrono::steady_clock::now() + kLookupTimeLimit);
  dnsQueryOutput = "Name: " + LogText(host) + "\n";
  if (!r.finished) {
    dnsQueryOutput += "lookup timed out\n";
    return false;
  }
  if (r.error != 0) {
    dnsQueryOutput += std::string("lookup failed: ") + gai_strerror(r.error) + "\n";
    return true;
  }
  for (const Endpoint& e : r.endpoints) dnsQueryOutput += "Address: " + EndpointText(e) + "\n";
  return true;
}

bool NetworkStatus::refresh() {
  bool config = refreshNetworkConfig();
  bool dns = refreshDnsQuery(std::string());
  bool routes = refreshRouteDump();
  return config && dns && routes;
}

const std::string& NetworkStatus::getNetworkConfig(bool r) {
  if (r) refreshNetworkConfig();
  return networkConfigOutput;
}
const std::string& NetworkStatus::getDnsQueryOutput(bool r) {
  if (r) refreshDnsQuery(std::string());
  return dnsQueryOutput;
}
const std::string& NetworkStatus::getRouteDump(bool r) {
  if (r) refreshRouteDump();
  return routeDumpOutput;
}
const std::string& NetworkStatus::getNetworkStats(bool r) {
  if (r) refreshNetworkStats();
  return networkStatsOutput;
}

}  // namespace hostmonitor
