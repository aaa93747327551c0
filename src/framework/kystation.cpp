#include "framework/kystation.hpp"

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
