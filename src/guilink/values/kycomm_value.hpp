// KyComm values: the self-describing records that the engine and the GUI
// agent exchange.
//
// A value is a 4-byte header (u16 body size, u16 class id, little-endian) and
// a body of fixed-width fields and nested values. The body size counts the
// headers of nested values. A value is always read through a sub-reader that
// is bounded to its own body, so receivers skip what they do not know and
// ignore bytes that a newer sender appends.
//
// Failures are sticky flags on readers, writers and values, never exceptions:
// a reader error climbs to every enclosing reader unless the sub-reader was
// detached; a writer that runs out of room (or is handed a value in error)
// reports Used() == 0.
#pragma once

#include <cstddef>
#include <cstdint>

struct KyCommHeader {
  size_t size = 0;
  int id = 0;
};

// A bounded reader over bytes it does not own.
class KyCommInput {
 public:
  // Nothing to read, in error.
  KyCommInput();
  // A top-level reader; a null `data` is an error at once.
  KyCommInput(const void* data, size_t length);

  bool Error() const { return m_bError; }
  // Bytes left, 0 once in error.
  size_t Avail() const { return m_bError ? 0 : m_nLeft; }
  size_t Consumed() const { return m_nConsumed; }

  // Marks this reader and every parent up the chain.
  void SetError() { SetError(this); }
  static void SetError(KyCommInput* reader);
  // Marks the reader (and parents) when the condition holds; returns Error().
  bool ErrorIf(bool condition);
  // From now on errors of this reader stay here.
  void Detach() { m_pParent = nullptr; }

  // Every read returns true on success; on failure the destination is zeroed
  // and, unless peeking, this reader and its parents go into error.
  // A sub-reader over the next `length` bytes (parent: this reader).
  bool Get(KyCommInput& sub, size_t length, bool peek = false);
  // Copies `length` bytes; a null destination steps over them.
  bool Get(void* destination, size_t length, bool peek = false);
  bool Get(unsigned char& value, bool peek = false);
  bool Get(signed char& value, bool peek = false);
  bool Get(unsigned short& value, bool peek = false);
  bool Get(short& value, bool peek = false);
  bool Get(unsigned int& value, bool peek = false);
  bool Get(int& value, bool peek = false);
  bool Get(KyCommHeader& header, bool peek = false);
  // One byte; any non-zero byte is true.
  bool GetBool(bool& value, bool peek = false);

 private:
  bool Fail(bool peek);
  template <typename T>
  bool GetInt(T& value, bool peek);

  KyCommInput* m_pParent = nullptr;
  const unsigned char* m_pPos = nullptr;
  size_t m_nLeft = 0;
  size_t m_nConsumed = 0;
  bool m_bError = true;
};

// A bounded writer into a buffer it does not own.
class KyCommOutput {
 public:
  // A null buffer is an error at once.
  KyCommOutput(void* buffer, size_t capacity);

  bool Error() const { return m_bError; }
  bool ErrorIf(bool condition);
  // Bytes written, 0 once in error.
  size_t Used() const { return m_bError ? 0 : m_nUsed; }

  // Each write stores nothing of an item that does not fit and puts the
  // writer in error. A null source writes `length` zero bytes.
  bool Put(const void* source, size_t length);
  bool Put(unsigned char value);
  bool Put(signed char value);
  bool Put(unsigned short value);
  bool Put(short value);
  bool Put(unsigned int value);
  bool Put(int value);
  // The low 16 bits of the size, then of the class id.
  bool Put(const KyCommHeader& header);
  bool PutBool(bool value);

 private:
  template <typename T>
  bool PutInt(T value);

  unsigned char* m_pPos;
  size_t m_nLeft;
  size_t m_nUsed = 0;
  bool m_bError;
};

class KyCommValueRoot {
 public:
  KyCommValueRoot() = default;
  KyCommValueRoot(const KyCommValueRoot&) = default;
  KyCommValueRoot& operator=(const KyCommValueRoot&) = default;
  virtual ~KyCommValueRoot() = default;
  // Clears the error flag.
  virtual void Load(KyCommInput& input);
  // ORs the value's error flag into the writer's.
  virtual void Store(KyCommOutput& output) const;

  bool Error() const { return m_bError; }
  bool ErrorIf(bool condition) {
    m_bError = m_bError || condition;
    return m_bError;
  }
  // Returns the old flag and clears it.
  bool ErrorClear() {
    bool old = m_bError;
    m_bError = false;
    return old;
  }

 protected:
  void SetErrorFlag(bool error) { m_bError = error; }

 private:
  bool m_bError = false;
};

// The largest body a header can announce.
constexpr size_t kKyCommMaxBody = 0xFFFF;

class KyCommValue : public KyCommValueRoot {
 public:
  KyCommValue() = default;
  KyCommValue(const KyCommValue&) = default;
  ~KyCommValue() override = default;

  // Reads one value: header, then the body through a bounded sub-reader. A
  // different class id is an error of the value only; its body is consumed.
  void Load(KyCommInput& input) override;
  // Writes header and body. A body above 65535 bytes cannot be described by
  // the header and puts the writer in error.
  void Store(KyCommOutput& output) const override;
  // The same, then clears the value's change flags.
  void Store(KyCommOutput& output);
  // Writes only what changed since the flags were last cleared (nothing at
  // all when nothing changed), then clears the flags.
  void StoreChanges(KyCommOutput& output);

  // Steps over the next value (puts the reader in error when it is cut short).
  static void Skip(KyCommInput& input);
  // The next value's header without consuming it; false (header {0, 0}) on
  // fewer than 4 bytes or a reader in error. Never marks the reader.
  static bool Peek(KyCommInput& input, KyCommHeader& header);

  // Same object, or same class id and CommEqual.
  bool operator==(const KyCommValue& other) const;
  // For values of one class.
  bool operator!=(const KyCommValue& other) const;
  // CommAssign between different objects of the same class id; does nothing
  // between different class ids.
  KyCommValue& operator=(const KyCommValue& other);

  virtual void CommInput(KyCommInput& input) = 0;
  virtual void CommOutput(KyCommOutput& output) const = 0;
  virtual void CommOutputChanges(KyCommOutput& output) { CommOutput(output); }
  virtual bool CommEqual(const KyCommValue& other) const = 0;
  virtual void CommAssign(const KyCommValue& other) = 0;
  // Own body bytes plus the CommSize of nested values, without their headers.
  virtual size_t CommSize() const { return 0; }
  // Nested values at every depth.
  virtual size_t CommClasses() const { return 0; }
  virtual int CommClassID() const = 0;
  virtual bool CommChanged() { return true; }
  virtual void CommChangedClear() {}
  virtual size_t CommChangedSize() { return CommSize(); }
  virtual size_t CommChangedClasses() { return CommClasses(); }

  // Header size of the full and of the change-only form.
  size_t CommBodySize() const { return CommSize() + 4 * CommClasses(); }

 private:
  void PutHeader(KyCommOutput& output, size_t size) const;
};

// A value without fields whose class id is N: profile details of kinds without
// data and the body-less messages.
template <int N>
class KyCommNothing : public KyCommValue {
 public:
  static constexpr int kClassID = N;
  void CommInput(KyCommInput&) override {}
  void CommOutput(KyCommOutput&) const override {}
  bool CommEqual(const KyCommValue&) const override { return true; }
  void CommAssign(const KyCommValue&) override {}
  int CommClassID() const override { return N; }
};
