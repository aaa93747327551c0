// An in-memory identity backend for tests: a user table, per-thread effective
// ids with the kernel's switching rules, injectable failures and a display owner.
#pragma once

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/identity/identity.hpp"

namespace platform {
namespace identity {

class MemoryIdentitySystem : public IdentitySystem {
 public:
  // Every thread starts with real, effective and saved ids uid/gid.
  explicit MemoryIdentitySystem(uint32_t uid = 0, uint32_t gid = 0);

  void AddUser(const std::string& name, uint32_t uid, uint32_t gid,
               std::vector<uint32_t> groups = {});
  void AddGroup(const std::string& name, uint32_t gid, std::vector<std::string> members);
  void SetDisplayOwner(std::optional<uint32_t> uid);
  // Switches to these ids fail as if the kernel refused them.
  void FailUidSwitchTo(uint32_t uid);
  void FailGidSwitchTo(uint32_t gid);

  std::optional<UserRecord> FindUserByName(const std::string& name) override;
  std::optional<UserRecord> FindUserById(uint32_t uid) override;
  std::optional<GroupRecord> FindGroupByName(const std::string& name) override;
  uint32_t EffectiveUid() override;
  uint32_t EffectiveGid() override;
  bool SetEffectiveUid(uint32_t uid) override;
  bool SetEffectiveGid(uint32_t gid) override;
  std::vector<uint32_t> SupplementaryGroups() override;
  bool SetSupplementaryGroups(const std::vector<uint32_t>& groups) override;
  std::vector<uint32_t> GroupsOfUser(const UserRecord& user) override;
  std::optional<uint32_t> DisplayOwner() override;

 private:
  struct Ids {
    uint32_t real_uid, effective_uid, saved_uid;
    uint32_t real_gid, effective_gid, saved_gid;
    std::vector<uint32_t> groups;
  };
  Ids& ThreadIds();  // with mutex_ held

  std::mutex mutex_;
  const uint32_t initial_uid_, initial_gid_;
  std::map<std::string, UserRecord> users_;
  std::map<uint32_t, std::vector<uint32_t>> user_groups_;
  std::map<std::string, GroupRecord> groups_;
  std::map<std::thread::id, Ids> threads_;
  std::set<uint32_t> failing_uids_, failing_gids_;
  std::optional<uint32_t> display_owner_;
};

}  // namespace identity
}  // namespace platform
