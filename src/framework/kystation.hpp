// A transport address record: name, name type, net, port, 6-byte station
// and the attributes a station reported about itself.
#pragma once

#include <cstdint>

#include "framework/ky.hpp"

class KyStation : public Ky {
 public:
  // Name types of the transport's names (the first byte of a KTL name);
  // 0 is a plain text name.
  typedef unsigned Nametype;

  KyStation();
  explicit KyStation(const KyStation* copy);
  KyStation(const std::uint8_t station[6], unsigned net, unsigned port, unsigned attributes,
            Nametype type, const char* name);
  KyStation(const KyStation& other);
  KyStation& operator=(const KyStation& other);
  ~KyStation() override = default;

  const char* GetRuntimeClass() override { return "KyStation"; }

  const char* GetName() const { return m_Name; }
  Nametype GetNametype() const { return m_Nametype; }
  unsigned GetNet() const { return m_Net; }
  unsigned GetPort() const { return m_Port; }
  const std::uint8_t* GetStation() const { return m_Station; }
  unsigned GetAttributes() const { return m_Attributes; }

 private:
  char m_Name[33] = {};
  Nametype m_Nametype = 0;
  unsigned m_Net = 0;
  unsigned m_Port = 0;
  std::uint8_t m_Station[6] = {};
  unsigned m_Attributes = 0;
};
