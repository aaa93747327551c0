// A hostile host.xml: loaded into the host configuration, checked, upgraded
// from every older layout, read by the tunnel-configuration reader and by
// every accessor, then stored and loaded again. A tunnel section that was
// read must read the same after the round trip.
//
// Input: a flag byte (bit 0 strict load, bit 1 a file key, bit 2 the
// portal-only schema, bit 3 the protected round trip), then the document.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config/host/kyxml_config_zelvo_host.hpp"
#include "config/host/tunnel_config_parser_host.hpp"
#include "input_reader.hpp"
#include "kyxml_fuzz_support.hpp"

namespace {

using Host = KyXmlConfigZelvoHost;

void ReadEverything(Host& c) {
  KyString s;
  std::string text;
  int n = 0;
  bool b = false;
  c.GetLoadAtBoot(), c.GetStartAtLoad(), c.GetStandbyOnExitIdle(), c.GetHideExitMenuitem();
  c.GetDaemonUseTray(), c.GetExitIdleWait(), c.GetPublicHostname(), c.GetPublicUsername();
  c.GetPublicIP(), c.GetAccessMode(), c.GetLogLocally(), c.GetLogQssUse(), c.GetLogWinUse();
  c.GetLogWinMessageNumber(), c.GetQnsUse(), c.GetQnsUseOverridePort(), c.GetQnsOverridePort();
  c.HasMaintenancePassword(), c.GetMaintenancePassword(), c.GetMaintenancePasswordAuth();
  c.GetDefaultPassword(), c.GetQnsNamespace(), c.GetQnsPrimaryServer(), c.GetQnsSecondaryServer();
  c.GetLogQssHostname(), c.GetLogWinName(), c.GetLogWinClass(), c.GetLogWinIdIn();
  c.GetLogWinIdOut(), c.GetLogFilename(), c.GetHostname(), c.GetSecurityServerPublicKey();
  c.GetDisplay(s), c.GetLumacastURL(s), c.GetLumacastUsr(s), c.GetLumacastPas(s);
  c.GetLumacastDom(s), c.GetLumacastPol(n), c.GetLumacastTimeout(n), c.GetPortalURL(s);
  c.GetPortalUser(s), c.GetPortalPassword(s), c.GetPortalEnrollmentKey(s), c.GetPortalEnabled(b);
  c.GetListenPort(n), c.GetPortalCertificateShowWarning(b), c.GetPortalCertificateIgnoreError(b);
  c.GetHMLogError(b), c.GetHMLogWarning(b), c.GetHMLogInfo(b), c.GetHMLogVerbose(b);
  c.GetHMPollThreadMonitoring(b), c.GetHMPollLoopMonitoring(b), c.GetHMEventLoopMonitoring(b);
  c.GetHMHostListMonitoring(b), c.GetHMMaxRestarts(n), c.GetHMMinCooldown(n);
  c.GetHMMaxCooldown(n), c.GetHMReachabilityTimout(n), c.GetHMPollTimeMultiplier(n);
  c.getAllowedPorts(text), c.getBlockedPorts(text), c.getLogCustomHostName(text);
  c.getLogCustomGuestName(text);
  int a = 0, t = 0;
  c.GetGpsInventory(&t), c.GetGpsLumacast(&t), c.GetGpsTracking(&a, &t, &s);
  for (unsigned i = 0; i < c.GetNumConnections() && i < 64; ++i) c.GetConnection(i);
  for (unsigned i = 0; i < c.GetNumHelpRequests() && i < 64; ++i) c.GetHelpRequest(i);
  c.GetNumAddressList();
  c.GetFirstUdpProfile();
}

// The allowed and blocked sets as one comparable text.
std::string Tunnels(Host& config) {
  TunnelConfig::TunnelConfigParserHost parser(&config);
  if (!parser.parseConfiguration()) return "unreadable";
  std::string out;
  for (const auto* set : {&parser.getAllowedSet(), &parser.getBlockedSet()}) {
    for (const auto& entry : *set) {
      out += entry.first + ":";
      for (const auto& range : entry.second.ranges) {
        out += std::to_string(range.first) + "-" + std::to_string(range.last) + ",";
      }
      out += ";";
    }
    out += "|";
  }
  return out + (parser.getScanTunneledPorts() ? "scan" : "");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kyxmlfuzz::QuietSetUp();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::InputReader in(data, size);
  const uint8_t flags = in.U8();
  const std::string text = in.Rest();
  const char* key = (flags & 2) ? "k3y" : nullptr;

  Host config(flags & 4);
  kyxmlfuzz::Silence silence(config);
  config.SetTagFormat(2);
  fuzzin::ExactBlock document = fuzzin::CText(text);
  const unsigned loaded = config.Load(document.chars(), flags & 1, key);
  if (loaded != 0 && loaded != kyxmlfuzz::kLoadDropped) return 0;
  config.validateContent();
  ReadEverything(config);
  config.upgradeXML();
  ReadEverything(config);
  Tunnels(config);

  const bool portalOnly = flags & 4;
  kyxmlfuzz::CheckPlainRoundTrip<Host>(config, portalOnly);
  if (flags & 8) kyxmlfuzz::CheckProtectedRoundTrip<Host>(config, key, portalOnly);
  // The tunnel sections read the same from every stored generation. (The
  // first store may differ from the loaded document: an empty unique value
  // is stored as the synthetic value the loader gave it, which the tunnel
  // reader ignores while it is synthetic but takes once it is read back.)
  std::string stored = kyxmlfuzz::PlainText(config);
  std::string previous;
  for (int generation = 0; generation < 2 && !stored.empty(); ++generation) {
    Host again(portalOnly);
    kyxmlfuzz::Silence quiet(again);
    again.SetTagFormat(2);
    if (again.Load(stored.c_str()) != 0) std::abort();
    const std::string read = Tunnels(again);
    if (generation > 0 && read != previous) std::abort();
    previous = read;
    stored = kyxmlfuzz::PlainText(again);
  }
  return 0;
}
