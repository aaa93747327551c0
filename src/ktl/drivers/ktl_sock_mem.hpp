// The in-memory backend of the socket layer: datagram sockets that deliver
// between each other inside the process by their bound IPv4 address and
// port (the wildcard address and the broadcast address included), a table
// of host names, a list of local addresses and a record of every datagram
// sent. Stream sockets are the operating system's (loopback).
#pragma once

#include <string>
#include <vector>

#include "ktl/drivers/ktl_sock.hpp"

struct KtlSockMemSend {
  u32 addr;  // network order
  u16 port;  // network order
  std::vector<u8> data;
};

const KtlSocketApi* KtlSocketMemoryApi();
// Host names the backend resolves (address in network order); a delay makes
// every resolution take that long.
void KtlSockMemSetHost(const std::string& name, u32 addr);
void KtlSockMemSetResolveDelay(u32 milliseconds);
u32 KtlSockMemResolveCalls();
// The host's interface addresses (network order) and name.
void KtlSockMemSetLocal(const std::vector<u32>& addrs);
// Every datagram sent through the backend, in order.
std::vector<KtlSockMemSend> KtlSockMemSent();
// Injects a datagram as if sent from (fromAddr, fromPort) to (addr, port).
bool KtlSockMemInject(u32 fromAddr, u16 fromPort, u32 addr, u16 port, const void* data,
                      size_t length);
void KtlSockMemReset();
