#include "framework/kystation.hpp"

#include <cstdio>
#include <cstring>

KyStation::KyStation() = default;

KyStation::KyStation(const KyStation* copy) {
  if (copy != nullptr) *this = *copy;
}

KyStation::KyStation(const std::uint8_t station[6], unsigned net, unsigned port,
                     unsigned attributes, Nametype type, const char* name)
    : m_Nametype(type), m_Net(net), m_Port(port), m_Attributes(attributes) {
  if (station != nullptr) std::memcpy(m_Station, station, 6);
  if (name != nullptr) {
    std::strncpy(m_Name, name, sizeof m_Name - 1);
    m_Name[sizeof m_Name - 1] = 0;
  }
}

KyStation::KyStation(const KyStation& other) : Ky(other) {
  *this = other;
}

KyStation& KyStation::operator=(const KyStation& other) {
  if (this == &other) return *this;
  std::memcpy(m_Name, other.m_Name, sizeof m_Name);
  m_Nametype = other.m_Nametype;
  m_Net = other.m_Net;
  m_Port = other.m_Port;
  std::memcpy(m_Station, other.m_Station, 6);
  m_Attributes = other.m_Attributes;
  return *this;
}

void KyStation::SetName(const char* name) {
  std::memset(m_Name, 0, sizeof m_Name);
  if (name == nullptr) return;
  const std::size_t n = strnlen(name, 32);
  std::memcpy(m_Name, name, n);
  for (std::size_t i = n; i > 0 && m_Name[i - 1] == ' '; --i) m_Name[i - 1] = 0;
}

void KyStation::SetNameBytes(const std::uint8_t name[32]) {
  std::memset(m_Name, 0, sizeof m_Name);
  if (name == nullptr) return;
  std::memcpy(m_Name, name, 32);
  for (int i = 31; i >= 0 && m_Name[i] == ' '; --i) m_Name[i] = 0;
}

const char* KyStation::GetName() const {
  const auto* b = reinterpret_cast<const unsigned char*>(m_Name);
  if (m_Nametype == 2) {
    std::snprintf(m_Text, sizeof m_Text, "%u.%u.%u.%u", b[3], b[2], b[1], b[0]);
    return m_Text;
  }
  if (m_Nametype == 14) {
    for (int i = 0; i < 16; ++i) std::snprintf(m_Text + 2 * i, 3, "%2.2X", b[1 + i]);
    return m_Text;
  }
  return m_Name;
}

void KyStation::SetStation(const std::uint8_t station[6]) {
  if (station != nullptr) std::memcpy(m_Station, station, 6);
}
