// A guest's browse session of the file manager: received records unpacked
// as the session unpacks them and run as its thread runs them, each request
// pass after pass until it ends (a new record closes an open listing first),
// on a small tree: drive lists, directory and file listings, properties,
// make directory, rename, size queries and deletes. Every answer is packed
// as the session sends it.
//
// Guest paths name host paths, so the commands run in a sandbox: at start
// the process enters a private user and mount namespace, mounts a tmpfs and
// makes it its root. The paths the fuzzer itself needs (its corpus
// directories, its artifact paths) are bound into the sandbox at the same
// places, the seed directories read-only. Without namespaces nothing runs:
// no command may reach the machine's own files. Before each input the tmpfs
// is emptied and the tree made again.
//
// Input: byte 0 the session's rights (bit 0 read, bit 1 write), byte 1 the
// guest's extension flags; then records, each a two-byte little-endian
// length and that many bytes of wire form (the last one cut at the end).
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "filemanager/qfm_browse.hpp"
#include "filemanager/qfm_records.hpp"

namespace {

// The replay program renames the entry points; it only reads its inputs.
#ifdef LLVMFuzzerInitialize
constexpr bool kReplay = true;
#else
constexpr bool kReplay = false;
#endif

bool gReady = false;
bool gTried = false;
std::string gCwd;  // inside the sandbox

bool WriteFile(const char* path, const std::string& text) {
  const int fd = open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok;
}

void MakeDirs(const std::string& path) {
  for (std::size_t i = 1; i <= path.size(); ++i)
    if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return path;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return std::string();
  return std::string(cwd) + "/" + path;
}

// Binds `path` (a directory, or the directory of a file or prefix) at the
// same place under `root`.
bool Mirror(const std::string& root, std::string path, bool readOnly, bool recursive = true) {
  path = Absolute(path);
  if (path.empty()) return false;
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    const std::size_t slash = path.rfind('/');
    path = slash == 0 ? "/" : path.substr(0, slash);
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  }
  if (path == "/") return false;
  const std::string target = root + path;
  MakeDirs(target);
  if (mount(path.c_str(), target.c_str(), nullptr, MS_BIND | (recursive ? MS_REC : 0), nullptr) != 0)
    return false;
  if (readOnly &&
      mount(nullptr, target.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV,
            nullptr) != 0)
    return false;
  return true;
}

// Enters the sandbox; false (and nothing changed outside the process's
// namespaces) when it cannot be made.
bool EnterSandbox(int argc, char** argv) {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0) {
    WriteFile("/proc/self/setgroups", "deny");
    if (!WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
      return false;
  } else if (unshare(CLONE_NEWNS) != 0) {
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  // The tmpfs covers /mnt in this namespace only, so nothing is left behind
  // on the machine; a system without /mnt gets a temporary directory.
  char root[] = "/tmp/zelvo-fuzz-fm-XXXXXX";
  struct stat mnt {};
  if (stat("/mnt", &mnt) == 0 && S_ISDIR(mnt.st_mode))
    std::strcpy(root, "/mnt");
  else if (mkdtemp(root) == nullptr)
    return false;
  if (mount("zelvo-fuzz-fm", root, "tmpfs", MS_NOSUID | MS_NODEV, "size=16m,mode=0755") != 0)
    return false;
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return false;
  bool first = true;
  for (int i = 1; argv != nullptr && i < argc && argv[i] != nullptr; ++i) {
    const std::string a = argv[i];
    static const char* const kWritable[] = {"-artifact_prefix=", "-exact_artifact_path=",
                                            "-minimize_crash_internal_step="};
    bool done = false;
    for (const char* flag : kWritable) {
      if (a.rfind(flag, 0) == 0) {
        Mirror(root, a.substr(std::strlen(flag)), false);
        done = true;
      }
    }
    if (done || a.empty() || a[0] == '-') continue;
    // A corpus directory: under libFuzzer the first is its working corpus,
    // which it writes; the others, and every one the replay reads, are only
    // read.
    Mirror(root, a, !first || kReplay);
    first = false;
  }
  // The leak checker reads the process's threads there; nothing writes.
  if (!Mirror(root, "/proc", true, false)) return false;
  MakeDirs(std::string(root) + cwd);
  if (chroot(root) != 0 || chdir(cwd) != 0) return false;
  gCwd = cwd;
  return true;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  // Mount points and the directories leading to them stay.
  remove(path);
  return 0;
}

void MakeTree() {
  nftw("/", RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
  MakeDirs(gCwd);
  MakeDirs("/data/a/b");
  MakeDirs("/data/empty");
  const char* const files[] = {"/data/one.txt", "/data/a/two.bin", "/data/a/b/three",
                               "/data/Mixed Case.TXT"};
  std::size_t size = 1;
  for (const char* f : files) {
    FILE* out = std::fopen(f, "w");
    if (out == nullptr) continue;
    std::fputs(std::string(size, 'x').c_str(), out);
    std::fclose(out);
    size *= 37;
  }
  chmod("/data/a/b", 0555);
}

void Pack(void*, u16 code, const void* body, u16 length) {
  static QfmRecord answer;
  static u8 wire[QFM_RECORD_SIZE];
  answer.code = code;
  answer.length = length < QFM_BODY_MAX ? length : QFM_BODY_MAX;
  if (body != nullptr && answer.length > 0) std::memcpy(answer.body, body, answer.length);
  QfmPackRecord(&answer, wire, sizeof wire, 0);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  gTried = true;
  gReady = EnterSandbox(argc != nullptr ? *argc : 0, argv != nullptr ? *argv : nullptr);
  if (!gReady)
    std::fprintf(stderr, "qfm_browse_session: no private namespace for a sandbox; "
                         "the file-manager commands are not run\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (!gTried) LLVMFuzzerInitialize(nullptr, nullptr);
  if (!gReady || size < 2) return 0;
  MakeTree();
  QfmBrowse browse{};
  browse.rights = ((data[0] & 1) ? kQfmRightRead : 0) | ((data[0] & 2) ? kQfmRightWrite : 0);
  browse.extensions = data[1];
  browse.sink = Pack;
  static QfmRecord rec;
  std::size_t at = 2;
  while (at < size) {
    std::size_t n = data[at];
    if (at + 1 < size) n |= static_cast<std::size_t>(data[at + 1]) << 8;
    at += 2;
    const std::size_t have = at < size ? size - at : 0;
    if (n > have) n = have;
    if (n > QFM_RECORD_SIZE) n = QFM_RECORD_SIZE;
    // The message in a buffer of exactly its size, so a read past it shows.
    const std::vector<u8> message(data + at, data + at + n);
    at += n;
    QfmBrowseCloseListing(&browse);
    // A record that does not unpack ends the session.
    if (QfmUnpackRecord(&rec, message.data(), static_cast<u16>(message.size()), 1) < 0) break;
    // A request runs to its end; a listing of this small tree takes a few
    // passes, a runaway one stops here.
    for (int pass = 0; pass < 2000 && QfmBrowseCommand(&browse, &rec); ++pass) {
    }
  }
  QfmBrowseRelease(&browse);
  return 0;
}
