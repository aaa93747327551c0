#include "platform/socket_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <set>

namespace platform {
namespace socketfiles {
namespace {

struct Registry {
  std::mutex mutex;
  std::set<std::string> paths;
  bool ending = false;
};

// Never destroyed: the exit path may run while static objects go away.
Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

}  // namespace

bool Make(const std::string& path, const std::function<bool()>& bind) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.ending || !bind()) return false;
  r.paths.insert(path);
  return true;
}

void Forget(const std::string& path) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.paths.erase(path);
}

void RemoveAll() {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.ending = true;
  for (const std::string& path : r.paths) {
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path.c_str());
  }
  r.paths.clear();
}

}  // namespace socketfiles
}  // namespace platform
