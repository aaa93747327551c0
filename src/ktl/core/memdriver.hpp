// The in-memory driver (protocol 8, MEMORY) and the fabric that carries its
// packets between nets, in one process, possibly between several transport
// stacks.
//
// The driver keeps the driver contract of the transport core: its entry
// points are filled into the K0Cb by its creator (KtlMemFabric::CreateNet);
// OpenCb reports the net's own station; Listen and Call put the net into
// session (status 6) and report it through K0cListenPost; Send converts the
// packet to wire form, hands it to the fabric and reports completion through
// K0cSendPost on the fabric's thread; every packet that arrives is validated
// and converted to memory form and given to K0cRecvPost on the fabric's
// thread.
//
// The fabric delivers a packet with a long header and a non-zero destination
// station to the net owning that station, any other packet to every other
// net of the fabric. Under a seed it can drop, duplicate, reorder, delay and
// corrupt packets.
#pragma once

#include <memory>

#include "ktl/core/ktl_types.hpp"
#include "ktl/hlp/k3hlp_stream.hpp"
#include "ktl/kyu/kyu.hpp"

class KtlMemFabric;

// One net of the fabric. The K0Cb comes first: the driver entries receive it
// and find the rest through it.
struct KtlMemNet {
  K0Cb cb;
  KtlMemFabric* fabric;
  K3HlpCirBuf sendRing;
  K3HlpCirBuf recvRing;
  u8 station[6];
  bool down;  // hung up: packets to it are dropped
};

// Fault rates in parts per thousand of the packets handed to the fabric.
struct KtlMemFaults {
  u32 dropPerMille = 0;
  u32 duplicatePerMille = 0;
  u32 reorderPerMille = 0;  // held back so that later packets overtake it
  u32 corruptPerMille = 0;  // one byte of the wire form changed
  u32 delayMinMs = 0;       // every packet is delayed by a value in [min, max]
  u32 delayMaxMs = 0;
};

struct KtlMemStats {
  u32 sent = 0;       // packets handed to the fabric by a driver
  u32 delivered = 0;  // packets given to K0cRecvPost
  u32 rejected = 0;   // packets the receiving converter refused
  u32 dropped = 0;
  u32 duplicated = 0;
  u32 reordered = 0;
  u32 corrupted = 0;
};

class KtlMemFabric {
 public:
  explicit KtlMemFabric(u32 seed);
  ~KtlMemFabric();
  KtlMemFabric(const KtlMemFabric&) = delete;
  KtlMemFabric& operator=(const KtlMemFabric&) = delete;

  // A new net (status 0, protocol 8) with the driver entries filled in and
  // its rings allocated. netNumber 0 gives the local net (1) at open. The
  // caller opens it with KtlNetListen or KtlNetCall on the stack it belongs
  // to, and destroys it after KtlNetHangUp once the hang-up cleaning has run
  // (its send and receive buffers are null again), or when it was never
  // opened, or after its stack was closed.
  KtlMemNet* CreateNet(const u8 station[6], u16 netNumber = 0, u16 maxPacketLen = 4096);
  void DestroyNet(KtlMemNet* net);

  void SetFaults(const KtlMemFaults& faults);
  KtlMemStats Stats() const;

  // Hands wire bytes to a net as if they had come from the line (no faults).
  void InjectWire(KtlMemNet* to, const u8* wire, u32 length);
  // Converts a memory-form packet to wire form and injects it.
  void InjectMemory(KtlMemNet* to, const u8* packet, u32 length);

  // Waits until no packet or completion is in flight; false on time-out.
  bool WaitIdle(u32 milliseconds);

  // Driver entry points (protocol 8).
  static u16 OpenCb(K0Cb* cb);
  static u16 CloseCb(K0Cb* cb);
  static u16 Call(K0Cb* cb);
  static u16 Listen(K0Cb* cb);
  static u16 HangUp(K0Cb* cb);
  static u16 Send(K0Cb* cb, void* buffer, u16 length);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
