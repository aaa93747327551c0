#include "platform/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

std::string SystemRoot() {
  const char* root = std::getenv("ZELVO_ROOT");
  if (root == nullptr) return {};
  std::string value(root);
  while (!value.empty() && value.back() == '/') value.pop_back();
  return value;
}

std::string SystemPath(std::string_view absolute) {
  if (absolute.empty() || absolute.front() != '/') return std::string(absolute);
  std::string root = SystemRoot();
  // A path already under the root is not prefixed twice.
  if (!root.empty() && absolute.substr(0, root.size()) == root &&
      (absolute.size() == root.size() || absolute[root.size()] == '/')) {
    return std::string(absolute);
  }
  return root + std::string(absolute);
}

bool MakeFolders(const std::string& path, unsigned mode) {
  for (std::size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (!folder.empty() && mkdir(folder.c_str(), mode) == 0) {
      // Made now: the mode is set whatever the umask took from it.
      chmod(folder.c_str(), mode);
    }
    if (slash == std::string::npos) break;
  }
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::FILE* OpenLogFile(const std::string& path, const char* how) {
  const std::string mode(how == nullptr ? "" : how);
  std::string plain;
  for (char c : mode)
    if (c != 'b') plain += c;
  int flags = O_CLOEXEC | O_CREAT;
  if (plain == "a") flags |= O_WRONLY | O_APPEND;
  else if (plain == "a+") flags |= O_RDWR | O_APPEND;
  else if (plain == "w") flags |= O_WRONLY | O_TRUNC;
  else if (plain == "w+") flags |= O_RDWR | O_TRUNC;
  else return nullptr;
  const int fd = open(path.c_str(), flags, 0640);
  if (fd < 0) return nullptr;
  std::FILE* file = fdopen(fd, how);
  if (file == nullptr) close(fd);
  return file;
}

int OpenLogForAppend(const std::string& path) {
  // O_NONBLOCK: a FIFO put at the path fails at once instead of holding the
  // log until a reader comes; it changes nothing for a regular file.
  const int fd =
      open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0640);
  if (fd < 0) return -1;
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  fchmod(fd, 0640);
  return fd;
}

bool AppendWhole(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = write(fd, line.data() + done, line.size() - done);
    if (n > 0)
      done += static_cast<std::size_t>(n);
    else if (n != 0 && errno == EINTR)
      continue;
    else
      break;
  }
  if (done == line.size()) return true;
  const int error = errno;
  struct stat st {};
  if (done != 0 && fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= done) {
    const int cut = ftruncate(fd, st.st_size - static_cast<off_t>(done));
    static_cast<void>(cut);  // a piece that cannot be cut away stays
  }
  errno = error;
  return false;
}

}  // namespace platform
