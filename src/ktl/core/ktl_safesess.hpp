// Safe sessions: a level-2 port carried by a TCP connection of its own on
// which each message travels as a 32-bit length (host byte order) followed
// by that many bytes. A TCP/IP net opens the connection (its SafeSessInit
// entry) and runs a send and a receive thread per session; level 2 hands
// it one SEND and one RECEIVE block at a time and completes them when the
// threads report.
#pragma once

#include <netinet/in.h>

#include <atomic>

#include "ktl/core/ktl_types.hpp"
#include "ktl/kyu/kyu.hpp"

// The driver's record of one safe session.
struct KtlSafeSess {
  void* owner = nullptr;         // the level-2 side (K2SafeSess)
  std::atomic<u32> state{0};     // 0 connecting, 1 in session, 2 ended
  u16 socketPort = 0;            // the locally bound port, network order
  std::atomic<int> socket{-1};   // the bound socket (listens when accepting)
  std::atomic<int> dataSocket{-1};
  u16 closeSem = 0, sendSem = 0, recvSem = 0;
  std::atomic<u32> sendThreadState{0};  // 1 running, 2 ended
  DCB* sendDcb = nullptr;  // current SEND block
  DCB* recvDcb = nullptr;  // current RECEIVE block
  u16 recvCapacity = 0;    // its buffer's size
  u16 recvLen = 0;         // length of the message read into it
  u8 connect = 0;          // 1 connect to the peer, 0 accept one connection
  sockaddr_in addr{};      // the peer
  // The driver's socket shutdown, with which a close wakes its threads.
  int (*shutdownFd)(int fd, int how) = nullptr;
};

constexpr u32 KTL_SAFESESS_MAX_MESSAGE = 65535;

// Level 0: opens the safe session of owner through the net that serves
// peer, connecting to address (or accepting when it is null); the record,
// or null when no net serves the address or the net cannot open one.
KtlSafeSess* K0SafeSessInit(void* owner, const KtlAddr* peer, const sockaddr_in* address);
// Hands the record its next SEND or RECEIVE block.
void K0SafeSessSend(KtlSafeSess* record, DCB* dcb);
void K0SafeSessRecv(KtlSafeSess* record, DCB* dcb);
// Ends the session from this side; the record frees itself afterwards and
// is not touched again by the caller.
void K0SafeSessClose(KtlSafeSess* record);

// Level 2, called by the driver's threads: the connection is up (1) or
// ended (2); the current SEND block went out; a message was read into the
// current RECEIVE block (recvLen bytes).
void K2SafeSessNewState(KtlSafeSess* record, u32 state);
void K2SafeSessSendPost(KtlSafeSess* record);
void K2SafeSessRecv(KtlSafeSess* record);
// The driver's last word on the owner (its threads have ended).
void K2SafeSessRelease(void* owner);

// The application's entry: a CALL block (address given: connects to it) or
// a LISTEN block (address null: accepts one connection; *boundPort gets the
// port, host order, for the peer to connect to) opens a new port carried by
// a safe session through the net that serves peer. The block is posted with
// the port when the connection is up, or with an error. SEND, RECEIVE and
// HANGUP on the port then go through the session. Returns the block's
// return code (0xFF while pending).
u8 KtlSafeSessSubmit(DCB* dcb, const KtlAddr* peer, const sockaddr_in* address, u16* boundPort);
