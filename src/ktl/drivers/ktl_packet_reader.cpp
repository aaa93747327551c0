#include "ktl/drivers/ktl_packet_reader.hpp"

#include <cerrno>
#include <cstring>

#include "ktl/core/ktl_core.hpp"
#include "ktl/drivers/ktl_sock.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

// Room kept beyond the largest packet, so that a read takes several small
// packets at once even behind an unfinished large one.
constexpr size_t kExtraRoom = 65536;

}  // namespace

KtlPacketFramer::KtlPacketFramer(size_t capacity)
    : data_(new u8[capacity < KX_PAC_LONG_HDR ? KX_PAC_LONG_HDR : capacity]),
      capacity_(capacity < KX_PAC_LONG_HDR ? KX_PAC_LONG_HDR : capacity) {}

u8* KtlPacketFramer::Space() {
  if (start_ != 0) {
    std::memmove(data_.get(), data_.get() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  return data_.get() + end_;
}

size_t KtlPacketFramer::SpaceSize() const {
  return capacity_ - (end_ - start_);
}

void KtlPacketFramer::Filled(size_t n) {
  end_ += n;
}

u32 KtlPacketFramer::Take(K0Cb* net, u8* out, u32 maxSize) {
  const u8* d = data_.get();
  while (start_ < end_) {
    const u8 byte = d[start_];
    if (byte != KX_PAC_MAGIC) {
      ++start_;
      if (byte == 13) continue;
      if (byte >= 66 && byte <= 121)
        KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nOut of sync %c ", byte);
      else
        KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nOut of sync %x ", byte);
      continue;
    }
    if (end_ - start_ < KX_PAC_LONG_HDR) return 0;
    const u8* p = d + start_;
    const u32 dataLen = static_cast<u32>(p[3]) | (static_cast<u32>(p[4]) << 8);
    // The whole 26-byte header goes to out with the data behind it, so the
    // data length + 26 is what must fit.
    const u32 total = dataLen + KX_PAC_LONG_HDR;
    if (total > maxSize) {
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, "\r\nPacket rejected. Packet size too large");
      KtlDrvLog(K3LOG_SEV_WARNING, " TotLen : %i  MaxPacSize : %i ", total, maxSize);
      if (net != nullptr) ++net->K0CbCrcErrors;
      start_ += KX_PAC_LONG_HDR;
      continue;
    }
    if (end_ - start_ < total) return 0;
    std::memcpy(out, p, total);
    start_ += total;
    if (start_ == end_) start_ = end_ = 0;
    return total;
  }
  start_ = end_ = 0;
  return 0;
}

KtlPacketReader::KtlPacketReader(u32 maxSize) : framer_(static_cast<size_t>(maxSize) + kExtraRoom) {}

int KtlPacketReader::Next(K0Cb* net, int fd, u8* out, u32 maxSize) {
  if (maxSize > framer_.Capacity()) maxSize = static_cast<u32>(framer_.Capacity());
  while (true) {
    const u32 n = framer_.Take(net, out, maxSize);
    if (n != 0) return static_cast<int>(n);
    u8* space = framer_.Space();
    const size_t room = framer_.SpaceSize();
    ssize_t r;
    do {
      r = KtlSock()->recv(fd, space, room, 0);
    } while (r < 0 && errno == EINTR);
    if (r <= 0) {
      if (logEnd_)
        KtlDrvQlog(3, "Socket read(%d, %zu)=%d error %d (%zu bytes of a packet held)", fd, room,
                   static_cast<int>(r), errno, framer_.Held());
      return static_cast<int>(r);
    }
    framer_.Filled(static_cast<size_t>(r));
  }
}
