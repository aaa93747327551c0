// KyUser: a local user identity (looked up by login name, as the owner of the
// active display, or as root) that the calling thread can take on and give up.
#pragma once

#include <stdint.h>

#include <thread>

class KyUser {
 public:
  KyUser();
  virtual ~KyUser();
  KyUser(const KyUser&) = delete;
  KyUser& operator=(const KyUser&) = delete;

  // Loads the password entry of `login_name` (looked up with effective uid 0,
  // the previous effective uid restored right after). Fails for a null name,
  // an unknown name, when root rights cannot be taken, or when the object
  // already holds an identity or is impersonating. The trailing arguments are
  // not used.
  bool CreateAsLoginName(const char* login_name, char* domain = nullptr, char* out = nullptr);
  bool CreateAsRoot();
  // The owner of the active display (see platform::identity::DisplayOwner).
  bool CreateAsDisplayOwner();

  // The calling thread takes on the identity's effective group, then user
  // id. Only the calling thread changes; other threads keep their ids.
  // ImpersonateEnd must run on the same thread. Prefer KyImpersonation,
  // which always ends what it started.
  bool Impersonate();
  bool ImpersonateEnd();

  const char* GetLoginName() const { return login_name_; }
  const char* GetLoginNameFull() const { return login_name_; }
  const char* GetDomain() const { return domain_; }
  int32_t GetUid() const { return uid_; }
  int32_t GetGid() const { return gid_; }
  bool IsImpersonating() const { return impersonating_; }

  static bool SetRoot(KyUser*) { return true; }
  static bool SetNobody(KyUser*) { return true; }
  static bool SetConsoleUser(KyUser*) { return true; }

 private:
  bool LoadByName(const char* name);
  bool LoadById(uint32_t uid);
  void Store(const char* name, uint32_t uid, uint32_t gid);

  char* login_name_ = nullptr;
  char* domain_ = nullptr;  // never set on this platform
  int32_t uid_ = -1;
  int32_t gid_ = -1;
  int32_t saved_euid_ = -1;
  int32_t saved_egid_ = -1;
  bool created_ = false;
  bool impersonating_ = false;
  std::thread::id impersonating_thread_;
};

// Scope guard: impersonates on construction and ends the impersonation on
// destruction when it began.
class KyImpersonation {
 public:
  explicit KyImpersonation(KyUser& user) : user_(user), active_(user.Impersonate()) {}
  ~KyImpersonation() {
    if (active_) user_.ImpersonateEnd();
  }
  KyImpersonation(const KyImpersonation&) = delete;
  KyImpersonation& operator=(const KyImpersonation&) = delete;
  bool active() const { return active_; }

 private:
  KyUser& user_;
  bool active_;
};
