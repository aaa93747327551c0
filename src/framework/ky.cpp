#include "framework/ky.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include "framework/kyapp.hpp"
#include "framework/kyevent.hpp"

namespace {

// Live framework objects and their serials. Never destroyed, so objects that
// outlive static destruction can still leave it.
struct Registry {
  std::mutex lock;
  std::unordered_map<const Ky*, std::uint64_t> live;
  std::uint64_t next = 1;
};
Registry& TheRegistry() {
  static Registry* r = new Registry;
  return *r;
}

std::uint64_t Enter(const Ky* object) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  std::uint64_t serial = r.next++;
  r.live[object] = serial;
  return serial;
}

char* CopyText(const char* text) {
  return text ? strdup(text) : nullptr;
}

// Length of the conversion that follows a '%' at format[0] (the '%' included).
std::size_t PlaceholderLength(const char* p) {
  std::size_t n = 1;
  while (p[n] && std::strchr("-+ #0123456789.*hlLqjzt'", p[n])) ++n;
  if (p[n]) ++n;  // the conversion character
  return n;
}

}  // namespace

Ky::Ky() : m_Serial(Enter(this)) {}
Ky::Ky(const Ky&) : m_Serial(Enter(this)) {}

Ky::~Ky() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  r.live.erase(this);
}

int Ky::KyExceptionI(Severity, KyMessage*) {
  return 0;
}
bool Ky::ProcessEventI(KyEvent*) {
  return false;
}
const char* Ky::GetMessageFormatI(unsigned) {
  return nullptr;
}
const char* Ky::GetRuntimeClass() {
  return "Ky";
}

int Ky::KyExceptionP(Severity severity, KyMessage* message) {
  return KyExceptionI(severity, message);
}
const char* Ky::GetMessageFormatP(unsigned id) {
  return GetMessageFormatI(id);
}

bool Ky::ProcessEvent(KyEvent* event) {
  if (event == nullptr || !event->IsKyEvent()) return false;
  return ProcessEventI(event);
}

bool Ky::IsKy() {
  const char* c = GetRuntimeClass();
  return c == nullptr || (c[0] == 'K' && c[1] == 'y');
}

bool Ky::IsLive(const Ky* object, std::uint64_t serial) {
  if (object == nullptr) return false;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.live.find(object);
  return it != r.live.end() && (serial == 0 || it->second == serial);
}

bool Ky::IsLiveAddress(const void* address) {
  if (address == nullptr) return false;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  // Only looked up, never used as an object.
  return r.live.count(reinterpret_cast<const Ky*>(address)) != 0;
}

std::uint64_t Ky::SerialOf(const Ky* object) {
  if (object == nullptr) return 0;
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> g(r.lock);
  auto it = r.live.find(object);
  return it == r.live.end() ? 0 : it->second;
}

int Ky::TcharToChar(const char* source, char* destination, int size) {
  if (size <= 0 || destination == nullptr) return 0;
  if (source == nullptr) {
    destination[0] = 0;
    return 0;
  }
  int n = 0;
  while (n < size - 1 && source[n]) {
    destination[n] = source[n];
    ++n;
  }
  destination[n] = 0;
  return n;
}

int Ky::CharToTchar(const char* source, char* destination, int size) {
  return TcharToChar(source, destination, size);
}

int Ky::TcharToWchar_t(const char* source, wchar_t* destination, int size) {
  if (destination == nullptr || size <= 0) return 0;
  if (size <= 1 || source == nullptr || source[0] == 0) {
    destination[0] = 0;
    return 0;
  }
  int n = 0;
  while (n < size - 1 && source[n]) {
    destination[n] = static_cast<wchar_t>(static_cast<unsigned char>(source[n]));
    ++n;
  }
  destination[n] = 0;
  return n;
}

int Ky::Wchar_tToTchar(const wchar_t* source, char* destination, int size) {
  if (destination == nullptr || size <= 0) return 0;
  if (size <= 1 || source == nullptr || source[0] == 0) {
    destination[0] = 0;
    return 0;
  }
  int n = 0;
  while (n < size - 1 && source[n]) {
    destination[n] = static_cast<char>(source[n] & 0xFF);
    ++n;
  }
  destination[n] = 0;
  return n;
}

int Ky::WcharToChar(const unsigned short*, char*, int) {
  return 0;
}
int Ky::CharToWchar(const char*, unsigned short*, int) {
  return 0;
}

// ---------------------------------------------------------------------------
// Messages

KyMessage::KyMessage(Ky* sender, unsigned id, const char* text, bool confirm)
    : m_Sender(sender),
      m_Id(id),
      m_Text(nullptr),
      m_Count(0),
      m_Params(nullptr),
      m_Buffer(nullptr),
      m_Confirm(confirm) {
  if (text != nullptr) AddParam(text);
}

KyMessage::KyMessage(Ky* sender, unsigned id, bool confirm)
    : m_Sender(sender),
      m_Id(id),
      m_Text(nullptr),
      m_Count(0),
      m_Params(nullptr),
      m_Buffer(nullptr),
      m_Confirm(confirm) {}

KyMessage::~KyMessage() {
  for (unsigned i = 0; i < m_Count; ++i) free(m_Params[i]);
  free(m_Params);
  free(m_Buffer);
  free(m_Text);
}

void KyMessage::Init(Ky* sender) {
  m_Sender = sender;
  m_Id = 0;
  m_Text = nullptr;
  m_Count = 0;
  m_Params = nullptr;
  m_Buffer = nullptr;
  m_Confirm = false;
}

bool KyMessage::AddParam(const char* text) {
  char* copy = CopyText(text ? text : "?");
  if (copy == nullptr) return false;
  auto** grown = static_cast<char**>(realloc(m_Params, sizeof(char*) * (m_Count + 1)));
  if (grown == nullptr) {
    free(copy);
    return false;
  }
  m_Params = grown;
  m_Params[m_Count++] = copy;
  return true;
}

const char* KyMessage::GetParam(unsigned i) const {
  return i < m_Count ? m_Params[i] : "<?>";
}

char* KyMessage::AllocBuffer() {
  if (m_Text == nullptr) {
    KyApp* app = kyApp();
    const char* format = app ? app->GetMessageFormat(m_Sender, m_Id) : nullptr;
    if (format != nullptr) m_Text = CopyText(format);
    if (m_Text == nullptr) {
      // No table text: the sender's class, " error ", the id and a blank.
      const char* cls = nullptr;
      if (m_Sender != nullptr && Ky::IsLive(m_Sender)) cls = m_Sender->GetRuntimeClass();
      std::string t = std::string(cls ? cls : "(null)") + " error " + std::to_string(m_Id) + " ";
      if (t.size() > 255) t.resize(255);
      m_Text = CopyText(t.c_str());
    }
  }
  char out[256];
  if (m_Text == nullptr) {
    const char* p[4] = {GetParam(0), GetParam(1), GetParam(2), GetParam(3)};
    KyFormatMessage("#! %s %s %s %s", p, 4, out, sizeof out);
    return CopyText(out);
  }
  unsigned percents = 0;
  for (const char* c = m_Text; *c; ++c)
    if (*c == '%') ++percents;
  while (m_Count < percents)
    if (!AddParam("<?>")) break;
  while (percents < m_Count) {
    std::size_t len = std::strlen(m_Text);
    char* grown = static_cast<char*>(realloc(m_Text, len + 4));
    if (grown == nullptr) break;
    std::memcpy(grown + len, " %s", 4);
    m_Text = grown;
    ++percents;
  }
  KyFormatMessage(m_Text, m_Params, m_Count, out, sizeof out);
  return CopyText(out);
}

const char* KyMessage::GetBuffer() {
  free(m_Buffer);
  m_Buffer = AllocBuffer();
  return m_Buffer;
}

std::size_t KyFormatMessage(const char* format, const char* const* params, unsigned count,
                            char* out, std::size_t room) {
  if (out == nullptr || room == 0) return 0;
  std::size_t n = 0;
  auto put = [&](const char* s, std::size_t len) {
    for (std::size_t i = 0; i < len && n + 1 < room; ++i) out[n++] = s[i];
  };
  unsigned index = 0;
  for (const char* p = format ? format : ""; *p;) {
    if (*p != '%') {
      put(p, 1);
      ++p;
      continue;
    }
    std::size_t len = PlaceholderLength(p);
    const char* value = (index < count && index < 4 && params[index]) ? params[index] : "<?>";
    put(value, std::strlen(value));
    ++index;
    p += len;
  }
  out[n] = 0;
  return n;
}

qlog::logger& base_logger() {
  static qlog::logger* l = new qlog::logger("kkit-base");
  return *l;
}
