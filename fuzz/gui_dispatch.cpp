// Frames of agent messages through the engine's dispatcher. The input is a
// series of frames, each a 2-byte little-endian length and that many bytes.
// The bridge runs once for the process with its sends going nowhere, its
// host's open and close faked, a protected close (so that no restart ends
// the process) and nothing started; after each input a sign-off ends every
// exchange and host action that the input began.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/kyevent.hpp"
#include "guilink/bridge/kyapphostqt.hpp"
#include "platform/paths.hpp"
#include "platform/privacy/privacy.hpp"

namespace {

class FuzzBridge : public KyAppHostQt {
 public:
  ~FuzzBridge() override { GuiDestroy(); }
  int HostOpen() override {
    SetStatus(kExecuting);
    return 0;
  }
  int HostClose() override {
    SetStatus(kClosed);
    return 0;
  }
  bool CloseIsProtected() override { return true; }
  int PostEvent(KyEvent* event) override {
    delete event;
    return 0;
  }
  std::string AgentProgram() override { return "/nonexistent/zelvohostgui"; }
  std::string EditorProgram() override { return "/nonexistent/cfgpanel"; }
  void DelaySleep(std::chrono::milliseconds) override {}
  bool SendFrame(const void*, size_t) override { return true; }
};

FuzzBridge* g_bridge = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/gui_dispatch.XXXXXX";
  if (mkdtemp(pattern) == nullptr) abort();
  setenv("ZELVO_ROOT", pattern, 1);
  const std::string folder = platform::SystemPath(platform::kConfigFolder);
  if (system(("mkdir -p '" + folder + "'").c_str()) != 0) abort();
  static platform::privacy::MemoryPrivacySystem privacy;
  platform::privacy::SetPrivacySystemForTesting(&privacy);
  g_bridge = new FuzzBridge();
  g_bridge->Open(true);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_bridge == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  while (size >= 2) {
    size_t length = data[0] | data[1] << 8;
    data += 2;
    size -= 2;
    if (length > size) length = size;
    g_bridge->GuiCommDispatch(data, length);
    data += length;
    size -= length;
  }
  g_bridge->GuiStateSignOn(false);
  return 0;
}
