// A transport address record: name, name type, net, port, 6-byte station
// and the attributes a station reported about itself.
#pragma once

#include <cstdint>

#include "framework/ky.hpp"

class KyStation : public Ky {
 public:
  // Name types of the transport's names (the first byte of a KTL name);
  // 0 is a plain text name, 2 a dotted IPv4 address, 14 a 16-byte binary name.
  typedef unsigned Nametype;

  KyStation();
  explicit KyStation(const KyStation* copy);
  KyStation(const std::uint8_t station[6], unsigned net, unsigned port, unsigned attributes,
            Nametype type, const char* name);
  KyStation(const KyStation& other);
  KyStation& operator=(const KyStation& other);
  ~KyStation() override = default;

  const char* GetRuntimeClass() override { return "KyStation"; }

  // The name as text: type 2 as a dotted address of name bytes 3..0, type 14
  // as 32 hexadecimal digits of name bytes 1..16, other types the name.
  const char* GetName() const;
  // Takes the text (at most 32 bytes); trailing blanks are cut.
  void SetName(const char* name);
  // Takes a 32-byte transport name as it stands (binary names hold zeros);
  // trailing blanks are cut.
  void SetNameBytes(const std::uint8_t name[32]);
  Nametype GetNametype() const { return m_Nametype; }
  void SetNametype(Nametype type) { m_Nametype = type; }
  unsigned GetNet() const { return m_Net; }
  void SetNet(unsigned net) { m_Net = net; }
  unsigned GetPort() const { return m_Port; }
  void SetPort(unsigned port) { m_Port = port; }
  const std::uint8_t* GetStation() const { return m_Station; }
  void SetStation(const std::uint8_t station[6]);
  unsigned GetAttributes() const { return m_Attributes; }
  void SetAttributes(unsigned attributes) { m_Attributes = attributes; }

 private:
  char m_Name[33] = {};
  mutable char m_Text[64] = {};
  Nametype m_Nametype = 0;
  unsigned m_Net = 0;
  unsigned m_Port = 0;
  std::uint8_t m_Station[6] = {};
  unsigned m_Attributes = 0;
};
