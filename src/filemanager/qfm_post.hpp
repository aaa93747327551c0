// Posts to the host application: the post record, the post codes and their
// senders. The file manager knows the host's sessions, users and event log
// only through the post entry of its init record.
#pragma once

#include <cstddef>

#include "ktl/core/ktl_types.hpp"
#include "ktl/kyu/kyu.hpp"

constexpr size_t QFM_POST_DATA = 1600;

// The post record (zeroed by the sender before it fills anything).
struct _QFM_POST {
  u16 version;  // 0x100
  u64 context;  // the sender's value, else the init record's
  u16 code;
  KtlAddr peer;  // the file-manager peer the post concerns
  u8 data[QFM_POST_DATA];
};

using QfmPostEntry = u32 (*)(_QFM_POST* post);

// Post codes.
enum : u16 {
  QFM_POST_CALL = 1,
  QFM_POST_RIGHTS = 2,
  QFM_POST_LOG = 3,
  QFM_POST_SCRIPT = 4,
  QFM_POST_HANGUP = 5,
  QFM_POST_KTLLOG = 6,
  QFM_POST_SCHOOL = 7,
  QFM_POST_LOGOFF = 8,
  QFM_POST_RESTART = 9,
  QFM_POST_POWEROFF = 10,
  QFM_POST_LOCK = 11,
  QFM_POST_CONNECTION = 12,
  QFM_POST_EXECUTE = 13,
  QFM_POST_MAINTPASSWORD = 14,
  QFM_POST_USERCMD = 15,
  QFM_POST_THREADRIGHTS = 16,
  QFM_POST_INVENTORY = 17,
  QFM_POST_PROFILES = 18,
  QFM_POST_CALLPROFILE = 19,
  QFM_POST_BROWSEEND = 20,
};

// Post-mask bits of the optional posts.
enum : u32 {
  QFM_MASK_CALL = 0x01,
  QFM_MASK_LOG = 0x02,
  QFM_MASK_RIGHTS = 0x04,
  QFM_MASK_SCRIPT = 0x08,
  QFM_MASK_KTLLOG = 0x10,
  QFM_MASK_SCHOOL = 0x20,
};

// The caller's call-profile record: the seven fields that code 19 carries.
struct QfmCallProfile {
  char name[31];
  char text2[33];
  char text3[33];
  char text4[32];
  char text5[17];
  char text6[129];
  u8 flag;
};

// The common post: logs, applies the lost-session rule, fills version,
// context (the given one, else the init record's) and code and calls the
// post entry. The entry's answer, or 0 when the post was dropped.
u32 PostUser(_QFM_POST* post, u16 code, const u64* context);

void PostUserRights(u32 result[4], const KtlAddr* peer);
void PostUserLog(const char* text, u32* inOut, const KtlAddr* peer);
void PostUserKtlLog(u8 flag, u32 error, u32 extended, const char* text, const KtlAddr* peer);
void PostUserLogSchool(u8 type, const char* text, u32 first, u32 second, const KtlAddr* peer);
void PostUserExecute(const char* text, u32 first, u32 second, const KtlAddr* peer);
// Asks the host to give the calling thread the identity of the user of the
// remote-control session of `peer`'s station. 0 when it did; any other
// answer (also: no post entry) leaves the thread without a user's rights.
u32 PostUserThreadRights(const KtlAddr* peer);
u32 PostUserCall(const char* text, u64 value, u32 word);
u32 PostUserCallProfile(const QfmCallProfile* profile, u64 value, u32 word);
u32 PostUserHangup(const KtlAddr* peer);
u32 PostUserInventory(const char* first, const char* second, const char* third,
                      const char* fourth);
u32 PostUserGetProfiles(u8 list[QFM_POST_DATA]);
u32 PostUserScript(const u8 block[312]);
u32 PostUserMaintPassword(u64 value);
u32 PostUserBrowseEnd(u32 context, const char* first, const char* second);
void* RPCGetSharedMem();
void RPCFreeSharedMem();
