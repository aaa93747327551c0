// File-manager posts of codes 6 (transfer logged) and 15 (user command) to
// the host application: the first input byte picks the code, the rest is
// the body. The guest session is a fixed one without a user, so no command
// opens a file.
#include <cstddef>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <memory>

#include "base/system/kyuser.hpp"
#include "filemanager/qfm_post.hpp"
#include "host/kyapphost.hpp"
#include "sessionserver/kyhandlersessionserver.hpp"
#include "sessionserver/kysessionsingleserver.hpp"

namespace {

class FuzzHost : public KyAppHost {
 public:
  KySessionSingleServer* FindSessionForStation(const unsigned char*) override { return session; }
  bool MakePostUser(KySessionSingleServer*, KyUser&) override { return false; }
  int LogZelvoEvent(unsigned, const char*) override { return 0; }
  int PostEvent(KyEvent* event) override {
    delete event;
    return 0;
  }
  KySessionSingleServer* session = nullptr;
};

FuzzHost* g_host = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_host = new FuzzHost;
  static KyHandlerSessionServer handler;
  static KySessionSingleServer session(&handler);
  session.SetFeatureFlagsEx(0x70000);
  g_host->session = &session;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  _QFM_POST post{};
  post.version = 0x100;
  post.code = (data[0] & 1) != 0 ? QFM_POST_USERCMD : QFM_POST_KTLLOG;
  std::memcpy(post.data, data + 1, std::min(size - 1, sizeof post.data));
  g_host->QfmServerPost(&post);
  return 0;
}
