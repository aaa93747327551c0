// Posts to the host application. Texts go into their fixed fields cut to
// the field's width (terminator included); nothing is written past a field.
#include "filemanager/qfm_post.hpp"

#include <cstdio>
#include <cstring>

#include "filemanager/qfm_module.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

// Copies `text` into a field of `width` bytes, cut so that its terminator fits.
void PutText(u8* field, size_t width, const char* text) {
  if (text == nullptr || width == 0) return;
  const size_t n = strnlen(text, width - 1);
  std::memcpy(field, text, n);
  field[n] = 0;
}
void Put32(u8* p, u32 v) { std::memcpy(p, &v, 4); }
u32 Get32(const u8* p) {
  u32 v;
  std::memcpy(&v, p, 4);
  return v;
}

bool HasEntry() { return gQfm.init.post != nullptr; }
bool Masked(u32 bit) { return HasEntry() && (gQfm.init.mask & bit) != 0; }

void LogPost(const _QFM_POST* post, u16 code) {
  K3HlpWriteLogStrPU8Hex(K3LOG_MOD_QFMNT, 1, "\r\nPostUser from KtlAddr: ", &post->peer, 8);
  QfmLogU32("\r\nQFM posting application with command : %i ", code);
}

// Calls the entry; a non-zero answer marks the session as lost.
u32 Deliver(_QFM_POST* post, u16 code, const u64* context) {
  post->version = 0x100;
  post->context = context != nullptr ? *context : gQfm.init.context;
  post->code = code;
  const u32 rc = gQfm.init.post(post);
  if (rc != 0) {
    char line[64];
    std::snprintf(line, sizeof line, "**** Session not found, error=0x%08X ****", rc);
    QfmLog(line);
    gQfm.lostStatus = rc;
  }
  QfmLog(" QFM post returned ok.<");
  return rc;
}

// Posts that clear the lost-session status first (codes 2, 4, 18 and up).
u32 PostDirect(_QFM_POST* post, u16 code, const u64* context) {
  LogPost(post, code);
  gQfm.lostStatus = 0;
  return Deliver(post, code, context);
}

}  // namespace

u32 PostUser(_QFM_POST* post, u16 code, const u64* context) {
  if (!HasEntry()) return 0;
  LogPost(post, code);
  if (code == 2 || code == 4 || code >= 18) {
    gQfm.lostStatus = 0;
  } else if (gQfm.lostStatus != 0) {
    QfmLog("**** Session was lost! ****");
    return 0;
  }
  return Deliver(post, code, context);
}

void PostUserRights(u32 result[4], const KtlAddr* peer) {
  K3HlpWriteLogStrPU8Hex(K3LOG_MOD_QFMNT, 1, "Getting rights for : ", peer, 8);
  _QFM_POST post;
  std::memset(&post, 0, sizeof post);
  std::memset(result, 0, 16);
  if (peer != nullptr) post.peer = *peer;
  if (!Masked(QFM_MASK_RIGHTS)) {
    result[0] = 0x300;
    result[1] = 0x800;
    return;
  }
  PostDirect(&post, QFM_POST_RIGHTS, nullptr);
  for (int i = 0; i < 4; ++i) result[i] = Get32(post.data + 4 * i);
}

void PostUserLog(const char* text, u32* inOut, const KtlAddr* peer) {
  if (!Masked(QFM_MASK_LOG)) {
    if (inOut != nullptr) *inOut = 0;
    return;
  }
  _QFM_POST post;
  std::memset(&post, 0, sizeof post);
  if (peer != nullptr) post.peer = *peer;
  post.data[0] = 20;
  Put32(post.data + 4, inOut != nullptr ? *inOut : 0xFFFFFFFFu);
  PutText(post.data + 8, 572, text);
  PostUser(&post, QFM_POST_LOG, nullptr);
  if (inOut != nullptr) *inOut = Get32(post.data + 4);
}

void PostUserKtlLog(u8 flag, u32 error, u32 extended, const char* text, const KtlAddr* peer) {
  if (!Masked(QFM_MASK_KTLLOG)) return;
  _QFM_POST post;
  std::memset(&post, 0, sizeof post);
  if (peer != nullptr) post.peer = *peer;
  Put32(post.data, flag == 0 ? 0x61 : 0x60);
  char line[261];
  if (error != 0) {
    std::snprintf(line, sizeof line, "%s : %s. %s : %u, %s : %u", "Error", text ? text : "",
                  "Error code", error, "Extended error code", extended);
    PutText(post.data + 4, 261, line);
  } else {
    PutText(post.data + 4, 261, text);
  }
  PostUser(&post, QFM_POST_KTLLOG, nullptr);
}

void PostUserLogSchool(u8 type, const char* text, u32 first, u32 second, const KtlAddr* peer) {
  if (!Masked(QFM_MASK_SCHOOL)) return;
  _QFM_POST post;
  std::memset(&post, 0, sizeof post);
  if (peer != nullptr) post.peer = *peer;
  u8* d = post.data;
  d[0] = type;
  switch (type) {
    case 2:
      Put32(d + 4, first - second);
      Put32(d + 8, first);
      Put32(d + 12, second);
      PutText(d + 16, 261, text);
      break;
    case 3:
    case 5:
      Put32(d + 4, first);
      PutText(d + 8, 261, text);
      break;
    case 6:
    case 8: {
      const u16 v = static_cast<u16>(first);
      std::memcpy(d + 4, &v, 2);
      PutText(d + 6, 261, text);
      break;
    }
    case 7:
      d[4] = 1;
      break;
    case 9:
      PutText(d + 4, 261, text);
      break;
    default:
      break;
  }
  PostUser(&post, QFM_POST_SCHOOL, nullptr);
}

void PostUserExecute(const char* text, u32 first, u32 second, const KtlAddr* peer) {
  _QFM_POST post;
  std::memset(&post, 0, sizeof post);
  if (peer != nullptr) post.peer = *peer;
  post.data[0] = 21;
  Put32(post.data + 4, first);
  Put32(post.data + 8, second);
  PutText(post.data + 16, 261, text);
  PostUser(&post, QFM_POST_EXECUTE, nullptr);
}

u32 PostUserThreadRights(const KtlAddr* peer) {
  // Without an entry nobody can give the thread a user: it stays without one.
  if (!HasEntry() || peer == nullptr) return 0xFFFFFFFFu;
  _QFM_POST post;
  std::memset(&post, 0, sizeof post);
  post.peer = *peer;
  // A dropped post (lost session) is no grant either.
  if (gQfm.lostStatus != 0) {
    LogPost(&post, QFM_POST_THREADRIGHTS);
    QfmLog("**** Session was lost! ****");
    return 0xFFFFFFFFu;
  }
  const u32 rc = PostUser(&post, QFM_POST_THREADRIGHTS, nullptr);
  if (rc != 0) return rc;
  return Get32(post.data);
}

u32 PostUserCall(const char* text, u64 value, u32 word) {
  if (!Masked(QFM_MASK_CALL)) return 0;
  _QFM_POST post;
  std::memset(&post, 0, sizeof post);
  PutText(post.data, 261, text);
  std::memcpy(post.data + 264, &value, 8);
  Put32(post.data + 272, word);
  PostUser(&post, QFM_POST_CALL, nullptr);
  return 1;
}

u32 PostUserCallProfile(const QfmCallProfile* profile, u64 value, u32 word) {
  if (!Masked(QFM_MASK_CALL)) return 0;
  _QFM_POST post;
  std::memset(&post, 0, sizeof post);
  u8* d = post.data;
  PutText(d, 31, profile->name);
  PutText(d + 31, 33, profile->text2);
  PutText(d + 64, 33, profile->text3);
  std::memcpy(d + 104, &value, 8);
  Put32(d + 112, word);
  PutText(d + 116, 32, profile->text4);
  PutText(d + 148, 17, profile->text5);
  PutText(d + 165, 129, profile->text6);
  d[294] = profile->flag;
  PostDirect(&post, QFM_POST_CALLPROFILE, nullptr);
  return 1;
}

u32 PostUserHangup(const KtlAddr* peer) {
  if (!HasEntry()) return 0;
  K0Cb* net = nullptr;
  KtlFindK0CbFromKtlAddr(peer, &net);
  if (net == nullptr) return 1;
  switch (net->K0CbProtocol) {
    case 3: case 4: case 5: case 6: case 7: case 11: case 12:
      break;
    default:
      return 1;
  }
  _QFM_POST post;
  std::memset(&post, 0, sizeof post);
  post.peer = *peer;
  std::memcpy(post.data, &net, sizeof net);
  PostUser(&post, QFM_POST_HANGUP, nullptr);
  return 1;
}

u32 PostUserInventory(const char* first, const char* second, const char* third,
                      const char* fourth) {
  if (!HasEntry()) return 0;
  _QFM_POST post;
  std::memset(&post, 0, sizeof post);
  u8* d = post.data;
  if (third != nullptr && third[0] != 0) {
    PutText(d + 522, 33, first);
    PutText(d + 555, 33, second);
    PutText(d + 588, 31, third);
  } else {
    PutText(d, 261, first);
  }
  PutText(d + 261, 261, fourth);
  PostUser(&post, QFM_POST_INVENTORY, nullptr);
  return 1;
}

u32 PostUserGetProfiles(u8 list[QFM_POST_DATA]) {
  static const struct {
    const char* text;
    u8 number;
  } kDefaults[] = {{"NetBios", 1}, {"IPX", 2},    {"Uart", 3},   {"Capi", 4},
                   {"Capi 1", 6},  {"APPC", 5},   {"TApi", 7},   {"memory", 8},
                   {"UDP", 9},     {"COM", 10},   {"TCP", 11},   {"irda", 12}};
  if (!HasEntry()) return 0;
  _QFM_POST post;
  std::memset(&post, 0, sizeof post);
  PostDirect(&post, QFM_POST_PROFILES, nullptr);
  std::memcpy(list, post.data, QFM_POST_DATA);
  if (list[0] == 0) {
    size_t at = 0;
    for (const auto& d : kDefaults) {
      std::memcpy(list + at, d.text, std::strlen(d.text) + 1);
      list[at + 31] = d.number;
      at += 32;
    }
  }
  return 1;
}

u32 PostUserScript(const u8 block[312]) {
  if (!Masked(QFM_MASK_SCRIPT)) return 0;
  _QFM_POST post;
  std::memset(&post, 0, sizeof post);
  std::memcpy(post.data, block, 312);
  PostDirect(&post, QFM_POST_SCRIPT, nullptr);
  return 1;
}

u32 PostUserMaintPassword(u64 value) {
  _QFM_POST post;
  std::memset(&post, 0, sizeof post);
  std::memcpy(post.data, &value, 8);
  PostUser(&post, QFM_POST_MAINTPASSWORD, nullptr);
  return Get32(post.data);
}

u32 PostUserBrowseEnd(u32 context, const char* first, const char* second) {
  _QFM_POST post;
  std::memset(&post, 0, sizeof post);
  PutText(post.data, 256, first);
  PutText(post.data + 256, 256, second);
  if (Options.browseEndSuppress == 0 && HasEntry()) {
    const u64 ctx = context;
    PostDirect(&post, QFM_POST_BROWSEEND, context != 0 ? &ctx : nullptr);
  }
  return Get32(post.data);
}

void* RPCGetSharedMem() { return nullptr; }
void RPCFreeSharedMem() {}
