// Reading KTL packets off a byte stream (the TCP line and the TCP/IP
// driver's TCP sessions): packets back to back, a carriage return between
// them as heartbeat, anything else a stray byte skipped until the next 0xD6.
//
// The framer holds what the socket gave and cuts packets out of it; the
// reader fills it with one recv for whatever the socket has, so a packet
// costs no read of its own when it came with others, and a read is never
// split along the packet's header and data.
#pragma once

#include <cstddef>
#include <memory>

#include "ktl/core/ktl_types.hpp"
#include "ktl/kyu/kyu.hpp"

struct K0Cb;

class KtlPacketFramer {
 public:
  // capacity: bytes held at most; at least the largest packet taken.
  explicit KtlPacketFramer(size_t capacity);

  // Room for the next read (the bytes of an unfinished packet are moved to
  // the front first).
  u8* Space();
  size_t SpaceSize() const;
  // n bytes were read into Space().
  void Filled(size_t n);

  // The next packet out of the bytes held: copied to out, its length
  // returned; 0 when they hold no whole packet (yet). Skips heartbeats and
  // stray bytes; a header announcing more than maxSize bytes in all is
  // refused (counted as a CRC error on net, when given) and the scan goes on
  // behind its 26 bytes. maxSize must not exceed the capacity.
  u32 Take(K0Cb* net, u8* out, u32 maxSize);

  // Bytes held that no packet has taken yet.
  size_t Held() const { return end_ - start_; }
  size_t Capacity() const { return capacity_; }

 private:
  std::unique_ptr<u8[]> data_;
  size_t capacity_;
  size_t start_ = 0;
  size_t end_ = 0;
};

class KtlPacketReader {
 public:
  // maxSize: the largest packet the line takes.
  explicit KtlPacketReader(u32 maxSize);
  // Reads the next packet from fd into out (room maxSize): its length, or 0
  // or less when the connection ended or failed.
  int Next(K0Cb* net, int fd, u8* out, u32 maxSize);
  // Whether the end of the connection (a failed or empty read) is logged.
  void LogEnd(bool on) { logEnd_ = on; }

 private:
  KtlPacketFramer framer_;
  bool logEnd_ = true;
};
