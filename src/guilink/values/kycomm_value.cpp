#include "guilink/values/kycomm_value.hpp"

#include <cstring>
#include <type_traits>

// --- KyCommInput -----------------------------------------------------------

KyCommInput::KyCommInput() = default;

KyCommInput::KyCommInput(const void* data, size_t length)
    : m_pPos(static_cast<const unsigned char*>(data)),
      m_nLeft(data != nullptr ? length : 0),
      m_bError(data == nullptr) {}

void KyCommInput::SetError(KyCommInput* reader) {
  for (; reader != nullptr; reader = reader->m_pParent) reader->m_bError = true;
}

bool KyCommInput::ErrorIf(bool condition) {
  if (condition && !m_bError) SetError();
  return m_bError;
}

bool KyCommInput::Fail(bool peek) {
  if (!peek && !m_bError) SetError();
  return false;
}

bool KyCommInput::Get(KyCommInput& sub, size_t length, bool peek) {
  if (m_bError || length > m_nLeft) {
    sub = KyCommInput();
    return Fail(peek);
  }
  sub.m_pParent = this;
  sub.m_pPos = m_pPos;
  sub.m_nLeft = length;
  sub.m_nConsumed = 0;
  sub.m_bError = false;
  if (!peek) {
    m_pPos += length;
    m_nLeft -= length;
    m_nConsumed += length;
  }
  return true;
}

bool KyCommInput::Get(void* destination, size_t length, bool peek) {
  if (m_bError || length > m_nLeft) {
    if (destination != nullptr && length > 0) std::memset(destination, 0, length);
    return Fail(peek);
  }
  if (destination != nullptr && length > 0) std::memcpy(destination, m_pPos, length);
  if (!peek) {
    m_pPos += length;
    m_nLeft -= length;
    m_nConsumed += length;
  }
  return true;
}

template <typename T>
bool KyCommInput::GetInt(T& value, bool peek) {
  using U = std::make_unsigned_t<T>;
  unsigned char bytes[sizeof(T)];
  if (!Get(bytes, sizeof bytes, peek)) {
    value = 0;
    return false;
  }
  U result = 0;
  for (size_t i = 0; i < sizeof(T); ++i) result = static_cast<U>(result | (U(bytes[i]) << (8 * i)));
  value = static_cast<T>(result);
  return true;
}

bool KyCommInput::Get(unsigned char& value, bool peek) { return GetInt(value, peek); }
bool KyCommInput::Get(signed char& value, bool peek) { return GetInt(value, peek); }
bool KyCommInput::Get(unsigned short& value, bool peek) { return GetInt(value, peek); }
bool KyCommInput::Get(short& value, bool peek) { return GetInt(value, peek); }
bool KyCommInput::Get(unsigned int& value, bool peek) { return GetInt(value, peek); }
bool KyCommInput::Get(int& value, bool peek) { return GetInt(value, peek); }

bool KyCommInput::Get(KyCommHeader& header, bool peek) {
  unsigned char bytes[4];
  if (!Get(bytes, sizeof bytes, peek)) {
    header = KyCommHeader();
    return false;
  }
  header.size = size_t(bytes[0]) | (size_t(bytes[1]) << 8);
  header.id = int(bytes[2]) | (int(bytes[3]) << 8);
  return true;
}

bool KyCommInput::GetBool(bool& value, bool peek) {
  unsigned char byte = 0;
  bool ok = Get(byte, peek);
  value = byte != 0;
  return ok;
}

// --- KyCommOutput ----------------------------------------------------------

KyCommOutput::KyCommOutput(void* buffer, size_t capacity)
    : m_pPos(static_cast<unsigned char*>(buffer)),
      m_nLeft(buffer != nullptr ? capacity : 0),
      m_bError(buffer == nullptr) {}

bool KyCommOutput::ErrorIf(bool condition) {
  m_bError = m_bError || condition;
  return m_bError;
}

bool KyCommOutput::Put(const void* source, size_t length) {
  if (m_bError) return false;
  if (length > m_nLeft) {
    m_bError = true;
    return false;
  }
  if (length > 0) {
    if (source != nullptr) {
      std::memcpy(m_pPos, source, length);
    } else {
      std::memset(m_pPos, 0, length);
    }
  }
  m_pPos += length;
  m_nLeft -= length;
  m_nUsed += length;
  return true;
}

template <typename T>
bool KyCommOutput::PutInt(T value) {
  using U = std::make_unsigned_t<T>;
  const U bits = static_cast<U>(value);
  unsigned char bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<unsigned char>(bits >> (8 * i));
  return Put(bytes, sizeof bytes);
}

bool KyCommOutput::Put(unsigned char value) { return PutInt(value); }
bool KyCommOutput::Put(signed char value) { return PutInt(value); }
bool KyCommOutput::Put(unsigned short value) { return PutInt(value); }
bool KyCommOutput::Put(short value) { return PutInt(value); }
bool KyCommOutput::Put(unsigned int value) { return PutInt(value); }
bool KyCommOutput::Put(int value) { return PutInt(value); }

bool KyCommOutput::Put(const KyCommHeader& header) {
  // Two items: with 2 or 3 bytes left only the size is written.
  if (!Put(static_cast<unsigned short>(header.size & 0xFFFF))) return false;
  return Put(static_cast<unsigned short>(header.id & 0xFFFF));
}

bool KyCommOutput::PutBool(bool value) { return Put(static_cast<unsigned char>(value ? 1 : 0)); }

// --- KyCommValueRoot -------------------------------------------------------

void KyCommValueRoot::Load(KyCommInput&) { m_bError = false; }

void KyCommValueRoot::Store(KyCommOutput& output) const { output.ErrorIf(m_bError); }

// --- KyCommValue -----------------------------------------------------------

void KyCommValue::Load(KyCommInput& input) {
  SetErrorFlag(false);
  if (input.Error()) {
    SetErrorFlag(true);
    return;
  }
  if (input.Avail() < 4) {
    input.SetError();
    SetErrorFlag(true);
    return;
  }
  KyCommHeader header;
  input.Get(header);
  KyCommInput body;
  if (!input.Get(body, header.size)) {
    SetErrorFlag(true);
    return;
  }
  if (header.id != CommClassID()) {
    SetErrorFlag(true);
    return;
  }
  CommInput(body);
  ErrorIf(input.Error());
}

void KyCommValue::PutHeader(KyCommOutput& output, size_t size) const {
  output.ErrorIf(Error());
  // The header keeps 16 bits of the size; a larger body would be announced
  // with a wrong size and the peer would cut the stream in the wrong places.
  output.ErrorIf(size > kKyCommMaxBody);
  if (!output.Error()) output.Put(KyCommHeader{size, CommClassID()});
}

void KyCommValue::Store(KyCommOutput& output) const {
  PutHeader(output, CommBodySize());
  CommOutput(output);
}

void KyCommValue::Store(KyCommOutput& output) {
  static_cast<const KyCommValue&>(*this).Store(output);
  CommChangedClear();
}

void KyCommValue::StoreChanges(KyCommOutput& output) {
  if (!CommChanged()) return;
  PutHeader(output, CommChangedSize() + 4 * CommChangedClasses());
  CommOutputChanges(output);
  CommChangedClear();
}

void KyCommValue::Skip(KyCommInput& input) {
  if (input.Error()) return;
  if (input.Avail() < 4) {
    input.SetError();
    return;
  }
  KyCommHeader header;
  input.Get(header);
  input.Get(nullptr, header.size);
}

bool KyCommValue::Peek(KyCommInput& input, KyCommHeader& header) {
  if (input.Error() || input.Avail() < 4) {
    header = KyCommHeader();
    return false;
  }
  return input.Get(header, true);
}

bool KyCommValue::operator==(const KyCommValue& other) const {
  if (this == &other) return true;
  if (CommClassID() != other.CommClassID()) return false;
  return CommEqual(other);
}

bool KyCommValue::operator!=(const KyCommValue& other) const {
  if (this == &other) return false;
  return !CommEqual(other);
}

KyCommValue& KyCommValue::operator=(const KyCommValue& other) {
  if (this != &other && CommClassID() == other.CommClassID()) CommAssign(other);
  return *this;
}
