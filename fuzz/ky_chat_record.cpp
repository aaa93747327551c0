// Chat records as a peer sends them, through the application's chat
// handling: the text at byte 56 is read only within the record and handed
// on terminated; plain text is cut at 255 bytes.
//
// Input: u8 selecting the event (even: chat line of a client session, odd:
// of a guest session), then the record.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/kyapp.hpp"
#include "input_reader.hpp"

namespace {

class ChatApp : public KyApp {
 public:
  int OnChatMessage(const char* text, void*) override {
    if (std::strlen(text) > 255) abort();
    return 0;
  }
  int OnChatMessageUtf8(unsigned char* text, void* record) override {
    if (record == nullptr) abort();
    last = reinterpret_cast<char*>(text);
    return 0;
  }
  std::string last;
};

ChatApp* g_app = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_app = new ChatApp;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (g_app == nullptr) LLVMFuzzerInitialize(nullptr, nullptr);
  fuzzin::InputReader in(data, size);
  const unsigned type = (in.U8() & 1) ? 12041 : 11108;
  const std::string record = in.Rest();
  // The record in a block of its own size, released with the event.
  auto* block = static_cast<uint8_t*>(malloc(record.size() ? record.size() : 1));
  std::memcpy(block, record.data(), record.size());
  bool utf8 = false;
  const std::string text = KyApp::ChatText(block, record.size(), &utf8);
  if (text.find('\0') != std::string::npos) abort();
  if (!g_app->ProcessEventI(
          new KyEvent(g_app, type, static_cast<unsigned>(record.size()), 0, block, 1, nullptr)))
    abort();
  return 0;
}
