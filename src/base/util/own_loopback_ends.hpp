// The local ends (address and port, host byte order) of the connections
// this process opens to its own loopback listeners: the relay tunnels that
// join a guest to the portal line. A listener that takes only this
// process's own connections refuses every caller whose end is not here; a
// tunnel adds its end before it connects and removes it when its
// connection is closed. Thread-safe.
#pragma once

#include <cstdint>

namespace own_ends {

void Add(std::uint32_t address, std::uint16_t port);
void Remove(std::uint32_t address, std::uint16_t port);
bool Known(std::uint32_t address, std::uint16_t port);

}  // namespace own_ends
