// Linux backend of the identity facility.
//
// The effective ids are switched with the raw setresuid/setresgid system
// calls: the kernel keeps credentials per thread, whereas the C library's
// seteuid/setegid broadcast the change to every thread of the process.
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "platform/identity/identity.hpp"
#include "platform/paths.hpp"

namespace platform {
namespace identity {
namespace {

std::optional<UserRecord> FromPasswd(bool by_name, const std::string& name, uid_t uid) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? size_t(hint) : 16384);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    int rc = by_name ? getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found)
                     : getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return UserRecord{found->pw_name, uint32_t(found->pw_uid), uint32_t(found->pw_gid)};
  }
}

std::optional<GroupRecord> FromGroup(const std::string& name) {
  long hint = sysconf(_SC_GETGR_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? size_t(hint) : 16384);
  for (;;) {
    struct group entry;
    struct group* found = nullptr;
    int rc = getgrnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 22)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    GroupRecord record{found->gr_name, uint32_t(found->gr_gid), {}};
    for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member)
      record.members.emplace_back(*member);
    return record;
  }
}

// Owner of an existing file, when it can be examined.
std::optional<uint32_t> OwnerOf(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return uint32_t(st.st_uid);
}

// The display number of a local DISPLAY value (":0", ":1.0", "unix:2").
std::optional<unsigned> LocalDisplayNumber(const char* display) {
  if (display == nullptr) return std::nullopt;
  std::string value(display);
  size_t colon = value.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = value.substr(0, colon);
  if (!host.empty() && host != "unix") return std::nullopt;
  size_t i = colon + 1;
  if (i >= value.size() || !std::isdigit(static_cast<unsigned char>(value[i]))) return std::nullopt;
  unsigned n = 0;
  while (i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])) && n < 100000)
    n = n * 10 + unsigned(value[i++] - '0');
  return n;
}

// ACTIVE_UID of the logind seat, when there is an active session.
std::optional<uint32_t> ActiveSeatUser() {
  std::ifstream seat(SystemPath("/run/systemd/seats/seat0"));
  std::string line;
  while (std::getline(seat, line)) {
    if (line.rfind("ACTIVE_UID=", 0) == 0) {
      char* end = nullptr;
      unsigned long uid = strtoul(line.c_str() + 11, &end, 10);
      if (end != line.c_str() + 11 && *end == '\0') return uint32_t(uid);
    }
  }
  return std::nullopt;
}

class LinuxIdentitySystem : public IdentitySystem {
 public:
  std::optional<UserRecord> FindUserByName(const std::string& name) override {
    return FromPasswd(true, name, 0);
  }
  std::optional<UserRecord> FindUserById(uint32_t uid) override {
    return FromPasswd(false, std::string(), uid_t(uid));
  }
  std::optional<GroupRecord> FindGroupByName(const std::string& name) override {
    return FromGroup(name);
  }
  uint32_t EffectiveUid() override { return uint32_t(syscall(SYS_geteuid)); }
  uint32_t EffectiveGid() override { return uint32_t(syscall(SYS_getegid)); }
  bool SetEffectiveUid(uint32_t uid) override {
    return syscall(SYS_setresuid, -1, uid_t(uid), -1) == 0;
  }
  bool SetEffectiveGid(uint32_t gid) override {
    return syscall(SYS_setresgid, -1, gid_t(gid), -1) == 0;
  }
  std::vector<uint32_t> SupplementaryGroups() override {
    int n = int(syscall(SYS_getgroups, 0, nullptr));
    if (n <= 0) return {};
    std::vector<gid_t> groups(static_cast<size_t>(n));
    n = int(syscall(SYS_getgroups, n, groups.data()));
    if (n < 0) return {};
    return std::vector<uint32_t>(groups.begin(), groups.begin() + n);
  }
  // The raw system call: the C library's setgroups changes every thread.
  bool SetSupplementaryGroups(const std::vector<uint32_t>& groups) override {
    std::vector<gid_t> list(groups.begin(), groups.end());
    return syscall(SYS_setgroups, list.size(), list.data()) == 0;
  }
  std::vector<uint32_t> GroupsOfUser(const UserRecord& user) override {
    int n = 32;
    std::vector<gid_t> groups(static_cast<size_t>(n));
    while (getgrouplist(user.name.c_str(), gid_t(user.gid), groups.data(), &n) < 0) {
      if (n <= int(groups.size()) || n > 65536) return {uint32_t(user.gid)};
      groups.resize(size_t(n));
    }
    return std::vector<uint32_t>(groups.begin(), groups.begin() + n);
  }

  // The console of this engine: the user who owns the X socket of the
  // display the engine works on; when root owns it (a display manager's
  // server) or there is none, the active logind seat's user; else root when
  // the display's socket exists. Sockets of other displays do not count:
  // /tmp/.X11-unix is world-writable, so any local user can make one.
  std::optional<uint32_t> DisplayOwner() override {
    std::optional<uint32_t> root_display;
    if (auto n = LocalDisplayNumber(EngineDisplay().c_str())) {
      auto owner = OwnerOf(SystemPath("/tmp/.X11-unix") + "/X" + std::to_string(*n));
      if (owner && *owner != 0) return owner;
      if (owner) root_display = owner;
    }
    if (auto seat = ActiveSeatUser()) return seat;
    return root_display;
  }
};

std::atomic<IdentitySystem*> installed{nullptr};

}  // namespace

std::string EngineDisplay() {
  const char* wanted = getenv("KY_DISPLAY");
  if (wanted != nullptr && std::strlen(wanted) <= 245) return wanted;
  const char* display = getenv("DISPLAY");
  return display != nullptr ? display : ":0";
}

std::unique_ptr<IdentitySystem> MakeLinuxIdentitySystem() {
  return std::make_unique<LinuxIdentitySystem>();
}

bool IdentitySystem::IsUserInGroup(const std::string& user, const std::string& group) {
  std::optional<UserRecord> account = FindUserByName(user);
  std::optional<GroupRecord> entry = FindGroupByName(group);
  if (!account || !entry) return false;
  if (account->gid == entry->gid) return true;
  for (const std::string& member : entry->members)
    if (member == user) return true;
  return false;
}

IdentitySystem& Identity() {
  if (IdentitySystem* test = installed.load()) return *test;
  static LinuxIdentitySystem linux_system;
  return linux_system;
}

void SetIdentitySystemForTesting(IdentitySystem* system) {
  installed.store(system);
}

}  // namespace identity
}  // namespace platform
