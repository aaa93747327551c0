#include "auth/authenticator.hpp"

#include <cstdlib>
#include <cstring>

#include <security/pam_appl.h>

#include "base/qlog/qlog.hpp"
#ifdef ZELVO_AUTH_KTL_TRACE
#include "ktl/hlp/k3hlp_trace.hpp"
#endif

namespace {

qlog::logger& PamLog() {
  static qlog::logger instance("pam");
  return instance;
}

// Transport trace, module 256, level mask 0.
void Trace(const char* format, int code) {
#ifdef ZELVO_AUTH_KTL_TRACE
  K3HlpWriteLogU32(0x100, 0, format, static_cast<unsigned>(code));
#else
  (void)format;
  (void)code;
#endif
}

void TraceText(const char* text) {
#ifdef ZELVO_AUTH_KTL_TRACE
  K3HlpWriteLog(0x100, 0, text);
#else
  (void)text;
#endif
}

struct Credentials {
  const char* user;
  const char* password;
  // Set when the conversation refused a message: a module that carries on
  // after a failed conversation must not make the check succeed.
  bool conversationFailed = false;
  // The delay libpam asks for after a failed step (microseconds).
  unsigned failDelay = 0;
};

// libpam calls this instead of sleeping its fail delay; the conversation's
// data is the check's credentials.
void TakeFailDelay(int status, unsigned microseconds, void* data) {
  if (data == nullptr) return;
  auto* credentials = static_cast<Credentials*>(data);
  credentials->failDelay = status == PAM_SUCCESS ? 0 : microseconds;
}

void FreeResponses(pam_response* responses, int count) {
  for (int i = 0; i < count; ++i) {
    if (responses[i].resp) {
      std::memset(responses[i].resp, 0, std::strlen(responses[i].resp));
      std::free(responses[i].resp);
    }
  }
  std::free(responses);
}

}  // namespace

KyAuthenticator::KyAuthenticator() : service_(kDefaultService) {}
KyAuthenticator::KyAuthenticator(std::string service) : service_(std::move(service)) {}
KyAuthenticator::~KyAuthenticator() = default;

int KyAuthenticator::pamResponseCb(int count, const pam_message** messages,
                                   pam_response** responses, void* data) {
  QLOG_TRACE(PamLog()) << "PamResponseCb";
  if (count <= 0 || !messages || !responses || !data) return PAM_CONV_ERR;
  auto* credentials = static_cast<Credentials*>(data);
  auto* answers =
      static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (!answers) return PAM_CONV_ERR;
  for (int i = 0; i < count; ++i) {
    const char* text = nullptr;
    switch (messages[i]->msg_style) {
      case PAM_TEXT_INFO:
        continue;
      case PAM_PROMPT_ECHO_ON:
        text = credentials->user;
        break;
      case PAM_PROMPT_ECHO_OFF:
        text = credentials->password;
        break;
      default:
        credentials->conversationFailed = true;
        FreeResponses(answers, count);
        return PAM_CONV_ERR;
    }
    answers[i].resp = strdup(text ? text : "");
    if (!answers[i].resp) {
      credentials->conversationFailed = true;
      FreeResponses(answers, count);
      return PAM_CONV_ERR;
    }
  }
  *responses = answers;
  return PAM_SUCCESS;
}

std::uint32_t KyAuthenticator::Validate(const char* user, const char* password) {
  // libpam sleeps its own fail delay in this thread.
  return Validate(user, password, static_cast<std::chrono::microseconds*>(nullptr));
}

std::uint32_t KyAuthenticator::Validate(const char* user, const char* password,
                                        std::chrono::microseconds* failDelay) {
  Credentials credentials{user, password, false, 0};
  const pam_conv conversation{&KyAuthenticator::pamResponseCb, &credentials};
  pam_handle_t* handle = nullptr;
  std::uint32_t result;
  int status = pam_start(service_.c_str(), user, &conversation, &handle);
  if (status != PAM_SUCCESS) {
    Trace("PAM start error %d\n", status);
    QLOG_TRACE(PamLog()) << "PAM start error " << status;
    result = kFailed;
  } else if (failDelay != nullptr &&
             (status = pam_set_item(handle, PAM_FAIL_DELAY,
                                    reinterpret_cast<const void*>(&TakeFailDelay))) !=
                 PAM_SUCCESS) {
    // Without it libpam would sleep its delay in this thread: no check.
    Trace("PAM fail delay error %d\n", status);
    QLOG_TRACE(PamLog()) << "PAM fail delay error " << status;
    result = kFailed;
  } else if ((status = pam_authenticate(handle, 0)) != PAM_SUCCESS ||
             (credentials.conversationFailed && (status = PAM_CONV_ERR) != PAM_SUCCESS)) {
    Trace("PAM authenticate error %d\n", status);
    QLOG_TRACE(PamLog()) << "PAM authenticate error " << status;
    result = kFailed;
  } else if ((status = pam_acct_mgmt(handle, 0)) != PAM_SUCCESS) {
    Trace("PAM error. Need root priv. %d\n", status);
    QLOG_TRACE(PamLog()) << "PAM error. Need root priv. " << status;
    result = kAccountRefused;
  } else {
    result = kValid;
  }
  // Without a handle (pam_start failed) there is nothing to release.
  if (!handle || pam_end(handle, status) != PAM_SUCCESS) {
    TraceText("PAM failed to release authenticator\n");
    QLOG_TRACE(PamLog()) << "PAM failed to release authenticator";
  }
  if (failDelay != nullptr)
    *failDelay = std::chrono::microseconds(result == kFailed ? credentials.failDelay : 0);
  return result;
}

std::uint32_t KyAuthenticator::Validate(const char* user, const char* password,
                                        const char* domain) {
  (void)domain;
  return Validate(user, password);
}
