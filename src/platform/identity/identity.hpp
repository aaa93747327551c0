// User identities of this machine: the user database, the effective user and
// group ids of the calling thread, and the owner of the active display.
#pragma once

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace identity {

struct UserRecord {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct GroupRecord {
  std::string name;
  uint32_t gid = 0;
  std::vector<std::string> members;  // listed members (not those by primary group)
};

class IdentitySystem {
 public:
  virtual ~IdentitySystem() = default;

  // The user database.
  virtual std::optional<UserRecord> FindUserByName(const std::string& name) = 0;
  virtual std::optional<UserRecord> FindUserById(uint32_t uid) = 0;
  virtual std::optional<GroupRecord> FindGroupByName(const std::string& name) = 0;
  // True when the user belongs to the group: as its primary group or as a
  // listed member. An unknown user or group belongs nowhere.
  bool IsUserInGroup(const std::string& user, const std::string& group);

  // Effective ids of the calling thread. The switches change the calling
  // thread only: no other thread of the process ever runs with the new ids.
  virtual uint32_t EffectiveUid() = 0;
  virtual uint32_t EffectiveGid() = 0;
  virtual bool SetEffectiveUid(uint32_t uid) = 0;
  virtual bool SetEffectiveGid(uint32_t gid) = 0;
  // Supplementary groups of the calling thread, and their switch (the
  // calling thread only, like the ids).
  virtual std::vector<uint32_t> SupplementaryGroups() = 0;
  virtual bool SetSupplementaryGroups(const std::vector<uint32_t>& groups) = 0;
  // The groups a user belongs to (its primary group among them).
  virtual std::vector<uint32_t> GroupsOfUser(const UserRecord& user) = 0;

  // The user at the console of the engine's display (EngineDisplay()): the
  // owner of that display's X socket; when root owns it or there is none,
  // the active logind seat's user; else root when the socket exists. Other
  // displays' sockets never count.
  virtual std::optional<uint32_t> DisplayOwner() = 0;
};

// The display the engine captures: KY_DISPLAY when given (up to 245
// characters, as the engine takes it), else DISPLAY, else ":0".
std::string EngineDisplay();

// The backend of this machine (Linux: passwd database, per-thread credential
// system calls, X display sockets and the logind seat).
std::unique_ptr<IdentitySystem> MakeLinuxIdentitySystem();

// The backend in use: the Linux one unless a test installed another.
IdentitySystem& Identity();
// Installs `system` for the process (null restores the Linux backend). The
// caller keeps ownership and uninstalls it before destroying it.
void SetIdentitySystemForTesting(IdentitySystem* system);

}  // namespace identity
}  // namespace platform
