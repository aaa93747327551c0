// Endpoint-set texts from outside (host configuration, guests) through the
// V1 and V2 readers. What a reader read and a writer wrote must read back
// equal.
//
// Input: a marker byte (even: V1, odd: V2), then the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "input_reader.hpp"
#include "tunnel/tunnel_config.hpp"

namespace {

void roundTrip(TunnelConfig::EndpointSetSerializer& serializer, const std::string& text) {
  TunnelConfig::EndpointSet set;
  serializer.deserialize(text, set);
  std::string written;
  if (!serializer.serialize(set, written)) return;
  TunnelConfig::EndpointSet back;
  serializer.deserialize(written, back);
  // Endpoints without ranges are written as nothing and do not come back.
  TunnelConfig::EndpointSet expected;
  for (const auto& entry : set)
    if (!entry.second.ranges.empty() && !entry.second.address.empty()) expected.insert(entry);
  if (expected != back) std::abort();

  TunnelConfig::TunnelConfig config;
  config.allowed = set;
  config.blocked = back;
  std::string blob;
  config.serializeConfiguration(blob, serializer);
  int steps = 0;
  for (auto it = config.begin(); it != config.end() && steps < 1000; ++it, ++steps) {
    if (!it.isAllowedPort()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzin::InputReader in(data, size);
  const bool v2 = (in.U8() & 1) != 0;
  const std::string text = in.Rest();
  if (v2) {
    TunnelConfig::EndpointSetSerializerV2 serializer;
    roundTrip(serializer, text);
  } else {
    TunnelConfig::EndpointSetSerializerV1 serializer;
    roundTrip(serializer, text);
  }
  return 0;
}
