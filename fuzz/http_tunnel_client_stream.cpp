// Response bytes through the tunnel client's receive scan: headers are read
// for status, version, content length and sequence number, challenges go
// through the authentication choice, packets through the converter.
#include <cstdint>
#include <vector>

#include "http_stream_input.hpp"
#include "ktl/core/ktl_packet.hpp"
#include "ktl/drivers/ktl_http_auth.hpp"
#include "ktl/drivers/ktl_http_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  HttpScanner scan;
  scan.read = httpfuzz::Source(data, size, &at);
  const u32 maxPacket = 4096;
  std::vector<u8> buffer(maxPacket + 65636);
  for (int items = 0; items < 10000; ++items) {
    HttpScanResult r = scan.Next(buffer.data(), maxPacket);
    if (r.kind == HttpItem::Closed) break;
    if (r.kind == HttpItem::Packet) {
      if (r.packetLength > maxPacket) __builtin_trap();
      K3HlpConvertKTLPacket(nullptr, buffer.data(), 1, static_cast<u32>(buffer.size()));
    }
    if (r.kind == HttpItem::Header && (r.header.status == 401 || r.header.status == 407)) {
      HttpChallenge c = HttpChooseChallenge(r.header.text, r.header.lower);
      if (c.method == KTL_HTTP_AUTH_NTLM) {
        HttpNtlmChallenge ch;
        HttpNtlmParseChallenge(HttpBase64Decode(c.ntlmToken), &ch);
      }
    }
  }
  return 0;
}
