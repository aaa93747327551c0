// Helpers of the configuration fuzz targets: a private, empty ZELVO_ROOT (no
// key settings file, no logging output) and the store/load round trips that
// every loaded document must pass.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/qlog/qlog.hpp"
#include "config/kyxml/kyxml_config.hpp"

namespace kyxmlfuzz {

// A load that dropped elements or attributes.
constexpr unsigned kLoadDropped = 65540;

inline void QuietSetUp() {
  setenv("ZELVO_ROOT", "/nonexistent/zelvo-fuzz-root", 1);
  qlog::configure(qlog::config(), false);  // every output off
}

// Takes the parser's messages, so they are neither shown nor kept.
class Silence : public KyXmlMessageHandler {
 public:
  explicit Silence(KyXmlConfig& config) { config.SetMessageHandler(this); }
  void HandleMessage(const char*) override {}
};

// The document stored in `mode`; empty when the store fails.
inline std::string StoreText(KyXmlConfig& config, unsigned mode, const char* key) {
  std::vector<char> buffer(1 << 18, 0);
  unsigned long length = 0;
  if (config.Store(buffer.data(), buffer.size(), &length, mode, false, key) != 0) return "";
  return std::string(buffer.data(), length);
}

// The document stored in the clear and announcing no protected values
// ("(RAW)"). A plain store keeps the loaded document's string format in its
// first line while it writes every value in the clear, so with "(ENC)" or
// "(ALL)" a reader would try to decipher them.
inline std::string PlainText(KyXmlConfig& config) {
  const KyXmlStringFormat format = config.GetStringFormat();
  config.SetStringFormat(0);
  const std::string text = StoreText(config, 0, nullptr);
  config.SetStringFormat(format);
  return text;
}

// The plain store of a loaded document loads without loss and stores again
// to the same text.
template <class Config, class... Args>
void CheckPlainRoundTrip(KyXmlConfig& config, Args... args) {
  const std::string first = PlainText(config);
  if (first.empty()) return;
  Config again(args...);
  Silence silence(again);
  again.SetTagFormat(config.GetTagFormat());
  if (again.Load(first.c_str()) != 0) std::abort();
  if (PlainText(again) != first) std::abort();
}

// A protected store loads back to the same plain document.
template <class Config, class... Args>
void CheckProtectedRoundTrip(KyXmlConfig& config, const char* key, Args... args) {
  const std::string plain = PlainText(config);
  const std::string protectedText = StoreText(config, 2, key);
  if (plain.empty() || protectedText.empty()) return;
  Config again(args...);
  Silence silence(again);
  again.SetTagFormat(config.GetTagFormat());
  if (again.Load(protectedText.c_str(), false, key) != 0) std::abort();
  if (PlainText(again) != plain) std::abort();
}

}  // namespace kyxmlfuzz
