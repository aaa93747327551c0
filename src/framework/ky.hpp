// The root of the engine's class framework (Ky), user-visible messages
// (KyMessage) and the framework's qlog channel.
//
// Every framework object is entered in a registry of live objects while it
// exists; events and lists hold raw pointers, and the registry lets them tell
// a live object from one that was destroyed (Ky::IsLive).
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/qlog/qlog.hpp"

class KyEvent;
class KyMessage;

class Ky {
 public:
  // Severity of a reported message: 1 to 4.
  typedef unsigned Severity;

  Ky();
  Ky(const Ky& other);
  Ky& operator=(const Ky&) { return *this; }
  virtual ~Ky();

  virtual int KyExceptionI(Severity severity, KyMessage* message);
  virtual bool ProcessEventI(KyEvent* event);
  virtual const char* GetMessageFormatI(unsigned id);
  virtual const char* GetRuntimeClass();

  int KyExceptionP(Severity severity, KyMessage* message);
  const char* GetMessageFormatP(unsigned id);
  // False for a null event or one that is not an event; otherwise
  // ProcessEventI.
  bool ProcessEvent(KyEvent* event);
  // True when the run-time class text is null or begins with "Ky".
  bool IsKy();

  // The serial number this object got at construction (unique in the
  // process, never reused).
  std::uint64_t GetSerial() const { return m_Serial; }
  // Whether `object` is a framework object that still exists and, with a
  // serial other than 0, is the one that had that serial.
  static bool IsLive(const Ky* object, std::uint64_t serial = 0);
  // The same for an address that may no longer hold an object: no
  // conversion of the pointer is needed. Every framework class derives from
  // Ky alone, so an object's address is that of its Ky part.
  static bool IsLiveAddress(const void* address);
  // The serial of a live object, 0 when it does not exist.
  static std::uint64_t SerialOf(const Ky* object);

  // Character conversions; the narrow texts are copied byte for byte.
  static int TcharToChar(const char* source, char* destination, int size);
  static int CharToTchar(const char* source, char* destination, int size);
  static int TcharToWchar_t(const char* source, wchar_t* destination, int size);
  static int Wchar_tToTchar(const wchar_t* source, char* destination, int size);
  static int WcharToChar(const unsigned short* source, char* destination, int size);
  static int CharToWchar(const char* source, unsigned short* destination, int size);

 private:
  std::uint64_t m_Serial;
};

// A message for the user: an id in the sender's format table, text
// parameters and a confirm flag. The text is produced only when formatted.
class KyMessage : public Ky {
 public:
  KyMessage(Ky* sender, unsigned id, const char* text, bool confirm);
  KyMessage(Ky* sender, unsigned id, bool confirm);
  ~KyMessage() override;
  KyMessage(const KyMessage&) = delete;
  KyMessage& operator=(const KyMessage&) = delete;

  // Sets the sender and clears the rest without freeing (fresh objects only).
  void Init(Ky* sender);
  bool AddParam(const char* text);
  const char* GetParam(unsigned i) const;
  unsigned GetMessageId() const { return m_Id; }
  bool isConfirmMsg() const { return m_Confirm; }
  unsigned GetParamCount() const { return m_Count; }
  // The formatted text in a new heap block (free) owned by the caller.
  char* AllocBuffer();
  // The formatted text, kept in the message until the next call.
  const char* GetBuffer();

 private:
  Ky* m_Sender;
  unsigned m_Id;
  char* m_Text;
  unsigned m_Count;
  char** m_Params;
  char* m_Buffer;
  bool m_Confirm;
};

// Substitutes the parameters into a format text: every '%' with the
// conversion that follows it is one placeholder; placeholder i shows
// params[i] for i < count (only the first four are shown, later ones show
// "<?>"). The texts are never interpreted as printf formats. The result is
// cut at `room` - 1 bytes and always terminated.
std::size_t KyFormatMessage(const char* format, const char* const* params, unsigned count,
                            char* out, std::size_t room);

// The framework's qlog channel "kkit-base".
qlog::logger& base_logger();
