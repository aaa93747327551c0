#include "auth/qss_ports.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "auth/qss_rpc.hpp"

using namespace qss;

namespace {

// The longest ports and whitelist blob the client assembles.
constexpr u32 kMaxBlob = 1u << 20;

bool TokenSet(const u8* token) {
  return std::any_of(token, token + 16, [](u8 b) { return b != 0; });
}

std::string Text(const u8* p, u32 n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

}  // namespace

std::uint16_t CPortsAccessUtility::klDecodePortsAndWhitelist(
    const std::uint8_t* blob, std::uint32_t length, std::string* ports, std::string* whitelist,
    bool extraWanted, std::uint8_t* extraFlag, std::string* extra) {
  if (blob == nullptr) return 1;
  if (length == 0) {
    ports->clear();
    whitelist->clear();
    if (extra) extra->clear();
    return 12;
  }
  if (length < 4) return 2;
  const u32 l1 = Get32(blob);
  if (l1 > length - 4) return 2;
  *ports = Text(blob + 4, l1);
  if (length - l1 - 4 < 4) return 2;
  const u32 l2 = Get32(blob + 4 + l1);
  if (l2 > length - l1 - 8) return 2;
  *whitelist = Text(blob + 8 + l1, l2);
  const u32 used = 8 + l1 + l2;
  if (used == length || !extraWanted) return 0;
  const u32 remaining = length - used;
  if (remaining < 5) return 2;
  if (extraFlag) *extraFlag = blob[used];
  const u32 l3 = Get32(blob + used + 1);
  if (l3 > remaining - 5) return 2;
  if (extra) *extra = Text(blob + used + 5, l3);
  return 0;
}

std::uint16_t CPortsAccessUtility::klDecodePorts(const std::uint8_t* blob, std::uint32_t length,
                                                 std::string* ports, std::string* whitelist) {
  std::uint16_t rc =
      klDecodePortsAndWhitelist(blob, length, ports, whitelist, false, nullptr, nullptr);
  if (rc == 12) rc = 0;
  ports->resize(std::strlen(ports->c_str()));
  whitelist->resize(std::strlen(whitelist->c_str()));
  return rc;
}

std::uint16_t CPortsAccessUtility::klGetPortsAndWhitelist(QSS_LOGIN* record, std::string* ports,
                                                          std::string* whitelist, bool extraWanted,
                                                          std::uint8_t* extraFlag,
                                                          std::string* extra, void*) {
  auto lock = QssLock();
  // A passcode answer's block comes back in the login part.
  const QSS_MORE_DATA& block = record->Command == kCmdMoreData && record->x.More.Kind != 2
                                   ? record->x.More.More
                                   : record->x.Login.More;
  std::vector<u8> blob;
  if (!TokenSet(block.Token)) {
    const u32 chunk = block.ChunkLength;
    blob.assign(block.Data, block.Data + std::min<u32>(chunk, kMoreDataChunk));
  } else {
    const u32 total = block.TotalLength;
    const u32 chunk = block.ChunkLength;
    // The total comes from the server: a blob beyond any sensible size is
    // refused rather than allocated.
    if (total > kMaxBlob) return QSS_NO_SLOT;
    blob.assign(total, 0);
    u32 first = std::min<u32>({chunk, static_cast<u32>(kMoreDataChunk), total});
    if (first) std::memcpy(blob.data(), block.Data, first);
    u8 token[16];
    std::memcpy(token, block.Token, 16);
    u32 offset = kMoreDataChunk;
    while (offset < total) {
      QSS_LOGIN req;
      std::memset(static_cast<void*>(&req), 0, sizeof req);
      req.Version = kVersion;
      req.Command = kCmdMoreData;
      req.SessionId = record->SessionId;
      req.x.More.Kind = 1;
      std::memcpy(req.x.More.Token, token, 16);
      req.x.More.Offset = offset;
      if (u16 rc = QssLogin(&req, -1)) return rc;
      const QSS_MORE_DATA& got = req.x.More.More;
      const u32 gotChunk = got.ChunkLength;
      const u32 n = std::min<u32>(gotChunk, kMoreDataChunk);
      if (n == 0) break;
      std::memcpy(blob.data() + offset, got.Data, std::min<u32>(n, total - offset));
      offset += n;
      if (!TokenSet(got.Token)) break;
      std::memcpy(token, got.Token, 16);
    }
  }
  // Decode into copies: the caller's texts change only when all of it decodes.
  std::string p, w, e;
  u8 flag = 0;
  const u8 none = 0;
  std::uint16_t rc =
      klDecodePortsAndWhitelist(blob.empty() ? &none : blob.data(), static_cast<u32>(blob.size()),
                                &p, &w, extraWanted, &flag, &e);
  if (rc == 12) rc = 0;  // an empty blob: no ports, no whitelist
  if (rc) return rc;
  *ports = p;
  *whitelist = w;
  if (extraFlag) *extraFlag = flag;
  if (extra) *extra = e;
  return 0;
}
