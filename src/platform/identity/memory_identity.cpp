#include "platform/identity/memory_identity.hpp"

namespace platform {
namespace identity {

MemoryIdentitySystem::MemoryIdentitySystem(uint32_t uid, uint32_t gid)
    : initial_uid_(uid), initial_gid_(gid) {}

void MemoryIdentitySystem::AddUser(const std::string& name, uint32_t uid, uint32_t gid,
                                   std::vector<uint32_t> groups) {
  std::lock_guard<std::mutex> hold(mutex_);
  users_[name] = UserRecord{name, uid, gid};
  groups.insert(groups.begin(), gid);
  user_groups_[uid] = std::move(groups);
}

void MemoryIdentitySystem::AddGroup(const std::string& name, uint32_t gid,
                                    std::vector<std::string> members) {
  std::lock_guard<std::mutex> hold(mutex_);
  groups_[name] = GroupRecord{name, gid, std::move(members)};
}

std::optional<GroupRecord> MemoryIdentitySystem::FindGroupByName(const std::string& name) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = groups_.find(name);
  if (it == groups_.end()) return std::nullopt;
  return it->second;
}

void MemoryIdentitySystem::SetDisplayOwner(std::optional<uint32_t> uid) {
  std::lock_guard<std::mutex> hold(mutex_);
  display_owner_ = uid;
}

void MemoryIdentitySystem::FailUidSwitchTo(uint32_t uid) {
  std::lock_guard<std::mutex> hold(mutex_);
  failing_uids_.insert(uid);
}

void MemoryIdentitySystem::FailGidSwitchTo(uint32_t gid) {
  std::lock_guard<std::mutex> hold(mutex_);
  failing_gids_.insert(gid);
}

std::optional<UserRecord> MemoryIdentitySystem::FindUserByName(const std::string& name) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = users_.find(name);
  if (it == users_.end()) return std::nullopt;
  return it->second;
}

std::optional<UserRecord> MemoryIdentitySystem::FindUserById(uint32_t uid) {
  std::lock_guard<std::mutex> hold(mutex_);
  for (const auto& entry : users_)
    if (entry.second.uid == uid) return entry.second;
  return std::nullopt;
}

MemoryIdentitySystem::Ids& MemoryIdentitySystem::ThreadIds() {
  auto it = threads_.find(std::this_thread::get_id());
  if (it == threads_.end()) {
    Ids ids{initial_uid_, initial_uid_, initial_uid_, initial_gid_, initial_gid_, initial_gid_, {}};
    it = threads_.emplace(std::this_thread::get_id(), ids).first;
  }
  return it->second;
}

uint32_t MemoryIdentitySystem::EffectiveUid() {
  std::lock_guard<std::mutex> hold(mutex_);
  return ThreadIds().effective_uid;
}

uint32_t MemoryIdentitySystem::EffectiveGid() {
  std::lock_guard<std::mutex> hold(mutex_);
  return ThreadIds().effective_gid;
}

// As the kernel: a thread with effective uid 0 may take any id; others only
// their real, effective or saved id.
bool MemoryIdentitySystem::SetEffectiveUid(uint32_t uid) {
  std::lock_guard<std::mutex> hold(mutex_);
  Ids& ids = ThreadIds();
  if (failing_uids_.count(uid)) return false;
  if (ids.effective_uid != 0 && uid != ids.real_uid && uid != ids.effective_uid &&
      uid != ids.saved_uid)
    return false;
  ids.effective_uid = uid;
  return true;
}

bool MemoryIdentitySystem::SetEffectiveGid(uint32_t gid) {
  std::lock_guard<std::mutex> hold(mutex_);
  Ids& ids = ThreadIds();
  if (failing_gids_.count(gid)) return false;
  if (ids.effective_uid != 0 && gid != ids.real_gid && gid != ids.effective_gid &&
      gid != ids.saved_gid)
    return false;
  ids.effective_gid = gid;
  return true;
}

std::optional<uint32_t> MemoryIdentitySystem::DisplayOwner() {
  std::lock_guard<std::mutex> hold(mutex_);
  return display_owner_;
}

std::vector<uint32_t> MemoryIdentitySystem::SupplementaryGroups() {
  std::lock_guard<std::mutex> hold(mutex_);
  return ThreadIds().groups;
}

// As the kernel: only a thread with effective uid 0 may set its groups.
bool MemoryIdentitySystem::SetSupplementaryGroups(const std::vector<uint32_t>& groups) {
  std::lock_guard<std::mutex> hold(mutex_);
  Ids& ids = ThreadIds();
  if (ids.effective_uid != 0) return false;
  ids.groups = groups;
  return true;
}

std::vector<uint32_t> MemoryIdentitySystem::GroupsOfUser(const UserRecord& user) {
  std::lock_guard<std::mutex> hold(mutex_);
  auto it = user_groups_.find(user.uid);
  if (it != user_groups_.end()) return it->second;
  return {user.gid};
}

}  // namespace identity
}  // namespace platform
