// Request bytes through the tunnel server's receive scan: every header's
// request line gives its path, client ID and record number.
#include <cstdint>
#include <vector>

#include "http_stream_input.hpp"
#include "ktl/core/ktl_packet.hpp"
#include "ktl/drivers/ktl_http_wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t at = 0;
  HttpScanner scan;
  scan.acceptRequests = true;
  scan.read = httpfuzz::Source(data, size, &at);
  const u32 maxPacket = 4096;
  std::vector<u8> buffer(maxPacket + 65636);
  for (int items = 0; items < 10000; ++items) {
    HttpScanResult r = scan.Next(buffer.data(), maxPacket);
    if (r.kind == HttpItem::Closed) break;
    if (r.kind == HttpItem::Header) {
      HttpRequestPath p = HttpParseRequestPath(r.header.text);
      if (p.idResult == 1 && !(p.proxyForm || p.directForm)) __builtin_trap();
    }
    if (r.kind == HttpItem::Packet)
      K3HlpConvertKTLPacket(nullptr, buffer.data(), 1, static_cast<u32>(buffer.size()));
  }
  return 0;
}
