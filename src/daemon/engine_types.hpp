// Events of the host-monitor engine and the generator that delivers them.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "hostmonitor/host_monitor_client.hpp"
#include "hostmonitor/messages.hpp"

namespace hostmonitor {

// A source of events of type T: every listener is called in turn, on the
// notifying thread. Listeners are added by the owner and never removed.
template <typename T>
class IGenerator {
 public:
  virtual ~IGenerator() = default;
  void addListener(IListener<T>* listener) {
    std::lock_guard<std::mutex> lock(listenersMutex_);
    listeners_.insert(listener);
  }
  void notify(const T& event) {
    std::set<IListener<T>*> copy;
    {
      std::lock_guard<std::mutex> lock(listenersMutex_);
      copy = listeners_;
    }
    for (IListener<T>* l : copy) l->onEvent(event);
  }

 private:
  std::mutex listenersMutex_;
  std::set<IListener<T>*> listeners_;
};

class EngineEvent {
 public:
  enum Type : std::uint32_t { ConfigurationChanged = 0, RestartHost = 1, AskActiveConnections = 2 };
  explicit EngineEvent(std::uint32_t type) : type(type) {}
  virtual ~EngineEvent() = default;
  std::uint32_t type;
};

class HMConfigurationChangedEvent : public EngineEvent {
 public:
  explicit HMConfigurationChangedEvent(const Configuration& configuration)
      : EngineEvent(ConfigurationChanged), configuration(configuration) {}
  Configuration configuration;
};

// The engine's wide texts as 8-bit text: each character's low 8 bits.
inline std::string NarrowLow8(const std::wstring& wide) {
  std::string out;
  for (wchar_t c : wide) out.push_back(static_cast<char>(static_cast<unsigned char>(c & 0xff)));
  return out;
}

struct EngineInitParams_t {
  LumacastConfiguration lumacast;
  Configuration configuration;
};

}  // namespace hostmonitor
