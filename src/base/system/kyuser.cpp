#include "base/system/kyuser.hpp"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "base/system/system_log.hpp"
#include "platform/identity/identity.hpp"

namespace {

constexpr unsigned kTraceLevel = 256;

void Trace(const char* format, int value) {
  char text[64];
  snprintf(text, sizeof text, format, value);
  system_log::Trace(kTraceLevel, 0, text);
}

void Trace(const char* text) {
  system_log::Trace(kTraceLevel, 0, text);
}

char* CopyText(const char* text) {
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(malloc(n));
  if (copy != nullptr) memcpy(copy, text, n);
  return copy;
}

// Runs `lookup` with effective uid 0 on the calling thread, then restores the
// previous effective uid. False when root rights cannot be taken.
template <typename Lookup>
bool AsRoot(Lookup lookup) {
  platform::identity::IdentitySystem& ids = platform::identity::Identity();
  const uint32_t previous = ids.EffectiveUid();
  if (!ids.SetEffectiveUid(0)) return false;
  bool found = lookup(ids);
  ids.SetEffectiveUid(previous);
  return found;
}

}  // namespace

KyUser::KyUser() = default;

KyUser::~KyUser() {
  free(login_name_);
  free(domain_);
}

void KyUser::Store(const char* name, uint32_t uid, uint32_t gid) {
  char* copy = CopyText(name);
  free(login_name_);
  login_name_ = copy;
  uid_ = int32_t(uid);
  gid_ = int32_t(gid);
  created_ = true;
}

bool KyUser::LoadByName(const char* name) {
  return AsRoot([&](platform::identity::IdentitySystem& ids) {
    auto user = ids.FindUserByName(name);
    if (!user) return false;
    Store(name, user->uid, user->gid);
    return true;
  });
}

bool KyUser::LoadById(uint32_t uid) {
  return AsRoot([&](platform::identity::IdentitySystem& ids) {
    auto user = ids.FindUserById(uid);
    if (!user) return false;
    Store(user->name.c_str(), user->uid, user->gid);
    return true;
  });
}

bool KyUser::CreateAsLoginName(const char* login_name, char*, char*) {
  if (login_name == nullptr || created_ || impersonating_) return false;
  return LoadByName(login_name);
}

bool KyUser::CreateAsRoot() {
  return CreateAsLoginName("root");
}

bool KyUser::CreateAsDisplayOwner() {
  auto owner = platform::identity::Identity().DisplayOwner();
  if (!owner) return false;
  return LoadById(*owner);
}

bool KyUser::Impersonate() {
  Trace("Impersonate user %d ", uid_);
  Trace("group %d ", gid_);
  if (!created_ || impersonating_) {
    Trace("Impersonate error 1\n");
    return false;
  }
  platform::identity::IdentitySystem& ids = platform::identity::Identity();
  const uint32_t egid = ids.EffectiveGid();
  if (!ids.SetEffectiveGid(uint32_t(gid_))) {
    Trace("Impersonate error 3\n");
    // The user id has not been touched; make sure it still is the one the
    // thread had, so that a false result always leaves the thread as it was.
    const uint32_t euid = ids.EffectiveUid();
    if (!ids.SetEffectiveUid(euid)) Trace("Impersonate recovery error 4\n");
    return false;
  }
  const uint32_t euid = ids.EffectiveUid();
  if (!ids.SetEffectiveUid(uint32_t(uid_))) {
    Trace("Impersonate error 2\n");
    // Give the group back: a failed impersonation leaves no trace on the thread.
    if (!ids.SetEffectiveGid(egid)) Trace("Impersonate recovery error 4\n");
    return false;
  }
  saved_egid_ = int32_t(egid);
  saved_euid_ = int32_t(euid);
  impersonating_ = true;
  impersonating_thread_ = std::this_thread::get_id();
  return true;
}

bool KyUser::ImpersonateEnd() {
  platform::identity::IdentitySystem& ids = platform::identity::Identity();
  Trace("Revert to user %d ", saved_euid_);
  Trace("from user %d=", uid_);
  Trace("%d ", int(ids.EffectiveUid()));
  if (!created_ || !impersonating_) return false;
  // The ids belong to the thread that impersonated; another thread cannot
  // give them back.
  if (impersonating_thread_ != std::this_thread::get_id()) return false;
  bool user_back = ids.SetEffectiveUid(uint32_t(saved_euid_));
  if (!user_back) Trace("Revert error 1\n");
  if (!ids.SetEffectiveGid(uint32_t(saved_egid_))) {
    Trace("Revert error 2\n");
    return false;
  }
  if (!user_back) return false;
  impersonating_ = false;
  return true;
}
