#include "filemanager/qfm_copy_report.hpp"

#include <cstdio>
#include <cstring>

#include "filemanager/qfm_post.hpp"

void CMReport(const CMIo& io, u16 code, const void* body, u16 length) {
  io.report(io.ctx, code, body, length);
  io.report(io.ctx, QFM_ENDBATCH, nullptr, 0);
}

void CMCallBackErr(CMSession* s, u32 error, u32 extended, u32 firstCode) {
  char text[200];
  std::snprintf(text, sizeof text, "%s. %s : %u, %s : %u", "Communication Error", "Error code", error,
                "Extended error code", extended);
  PostUserLog(text, nullptr, CMSessionPeer(s));
  const u32 body[4] = {error, extended, firstCode, CMSessionId(s)};
  CMReport(CMSessionIo(s), QFM_ERRORINFO, body, sizeof body);
}

namespace {

void ErrorText(char* out, size_t size, const char* name, u32 error, u32 extended) {
  std::snprintf(out, size, "%s : %s. %s : %u, %s : %u", "Error", name, "Error code", error,
                "Extended error code", extended);
}

// The host-side log of one event.
void HostLog(CMSession* s, u32 type, u32 error, u32 extended, const char* name) {
  CMLogState* l = CMSessionLog(s);
  const KtlAddr* peer = CMSessionPeer(s);
  const char* current = CMSessionCurrent(s);
  char text[1400];
  switch (type) {
    case 1:
    case 2:
      l->logId = 0xFFFFFFFFu;
      l->logStarted = 0;
      l->logPending = 1;
      l->direction = type == 2 ? 1 : 0;
      std::snprintf(l->logName, sizeof l->logName, "%s", name ? name : "");
      return;
    case 5:
    case 6:
      if (error != 0 && l->logPending) {
        l->logPending = 0;
        PostUserKtlLog(l->direction, error, extended, l->logName, peer);
      }
      if (l->logId == 0xFFFFFFFFu && !l->logStarted) {
        if (error != 0) {
          ErrorText(text, sizeof text, l->logName, error, extended);
          PostUserLog(text, nullptr, peer);
          PostUserLogSchool(8, current, error, 0, peer);
          return;
        }
        std::snprintf(text, sizeof text, "%s : %s", l->direction == 0 ? "Sending" : "Receiving", l->logName);
        PostUserLog(text, &l->logId, peer);
        if (l->logId == 0xFFFFFFFFu) l->logStarted = 1;
        PostUserLogSchool(3, current, CMSessionSizeLow(s), 0, peer);
      }
      PostUserLogSchool(2, current, CMSessionSizeLow(s), CMSessionRemainingLow(s), peer);
      return;
    case 7:
    case 8: {
      if (l->logPending) {
        l->logPending = 0;
        PostUserKtlLog(l->direction, error, extended, l->logName, peer);
      }
      if (l->logId == 0xFFFFFFFFu && !l->logStarted) return;
      const char* verb = l->direction == 0 ? "Sent" : "Received";
      if (error == 0) {
        std::snprintf(text, sizeof text, "%s : %s", verb, l->logName);
        PostUserLogSchool(5, current, CMSessionSizeLow(s), 0, peer);
      } else if (error == 5) {
        std::snprintf(text, sizeof text, "%s (%s) : %s ", verb, "Cancelled", l->logName);
        PostUserLogSchool(7, current, 0, 0, peer);
      } else {
        ErrorText(text, sizeof text, l->logName, error, extended);
        PostUserLogSchool(6, current, error, 0, peer);
      }
      PostUserLog(text, &l->logId, peer);
      l->logId = 0xFFFFFFFFu;
      l->logStarted = 0;
      return;
    }
    case 9:
    case 10:
      if (error == 0) {
        std::snprintf(text, sizeof text, "%s : %s", "Deleted", type == 9 ? l->logName : (name ? name : ""));
        PostUserLog(text, nullptr, peer);
      }
      return;
    default:
      return;
  }
}

}  // namespace

void CMCallBackInfo(CMSession* s, u32 type, u32 error, u32 extended, const char* name, u8 extra) {
  HostLog(s, type, error, extended, name);
  if (type == 5) return;
  u8 body[16 + 600];
  const u32 words[4] = {CMSessionId(s), type, error, extended};
  std::memcpy(body, words, sizeof words);
  char* text = reinterpret_cast<char*>(body + 16);
  if (name != nullptr) {
    std::snprintf(text, 600, "%s\"%s\"", CMSessionManaged(s) ? "Guest:" : "Host:", name);
  } else if (type == 3 && extra != 0) {
    text[0] = static_cast<char>(extra);
    text[1] = '\0';
  } else {
    text[0] = '\0';
  }
  CMReport(CMSessionIo(s), QFM_INFO, body, static_cast<u16>(16 + std::strlen(text) + 1));
}
