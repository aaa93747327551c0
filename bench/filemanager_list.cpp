// Listing a directory of 10,000 files through the file manager: a test
// client station asks a host station (a session working as "nobody") for
// the file list over a TCP line on loopback, one entry per record. Next to
// it, in the same run and on the same directory, sftp's "ls -l" through an
// sshd on loopback (on an ssh connection already open, as ours is), and the
// plain local walk (readdir and lstat of every
// entry). Prints entries per second and the ratios.
//
// Runs as root (the host's session works as "nobody"); --entries N and
// --rounds N change the size and the number of rounds (the best counts).
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "loopback_sshd.hpp"

namespace {

using Clock = std::chrono::steady_clock;

using benchsshd::Run;
using testports::FreeLoopbackPort;

double Since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A station process in a root of its own.
std::unique_ptr<testpeers::ChildProcess> StartStation(std::vector<std::string> args, const std::string& root) {
  mkdir(root.c_str(), 0755);
  mkdir((root + "/dev").c_str(), 0755);
  symlink("/dev/random", (root + "/dev/random").c_str());
  symlink("/dev/urandom", (root + "/dev/urandom").c_str());
  args.insert(args.begin(), QFM_STATION_PATH);
  return std::make_unique<testpeers::ChildProcess>(args, std::vector<std::string>{"ZELVO_ROOT=" + root});
}

// The local walk: every entry's status without following links.
size_t LocalList(const std::string& dir) {
  size_t n = 0;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    struct stat st;
    if (lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) ++n;
  }
  closedir(d);
  return n;
}

// The loopback sshd; sftp runs a batch through it.
struct Sshd : benchsshd::Sshd {
  // Seconds of "ls -l dir"; the lines it printed in `lines`.
  double List(const std::string& listed, size_t* lines) {
    std::ofstream(dir + "/batch") << "ls -l " << listed << "\n";
    const auto t0 = Clock::now();
    FILE* out = popen((Client("sftp -q -P") + " -b " + dir + "/batch root@127.0.0.1 2>/dev/null").c_str(), "r");
    if (out == nullptr) return -1;
    char line[4096];
    *lines = 0;
    while (fgets(line, sizeof line, out)) ++*lines;
    const int rc = pclose(out);
    return rc == 0 ? Since(t0) : -1;
  }
};

}  // namespace

int main(int argc, char** argv) {
  size_t entries = 10000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--entries") entries = std::strtoul(argv[++i], nullptr, 10);
    if (std::string(argv[i]) == "--rounds") rounds = std::atoi(argv[++i]);
  }
  if (geteuid() != 0) {
    std::printf("bench_filemanager_list needs root (the host's session works as nobody)\n");
    return 0;
  }
  char tmpl[] = "/tmp/benchfmlistXXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string base = tmpl, listed = base + "/list";
  chmod(base.c_str(), 0755);
  mkdir(listed.c_str(), 0755);
  for (size_t i = 0; i < entries; ++i) {
    const std::string name = listed + "/file" + std::to_string(i) + ".dat";
    std::ofstream(name) << std::string(i % 512, 'x');
  }
  std::string guest = "C:" + listed + "/";
  for (char& c : guest)
    if (c == '/') c = '\\';

  const uint16_t port = FreeLoopbackPort();
  auto host = StartStation({"--host", std::to_string(port), "--user"}, base + "/hostroot");
  if (!host->WaitForOutput("READY", std::chrono::seconds(600))) return 1;
  auto client = StartStation({"--client", std::to_string(port), "--peer", "QFMHOST"}, base + "/clientroot");
  if (!client->WaitForOutput("READY", std::chrono::seconds(600))) return 1;
  client->Send("OPEN 0 1");
  client->Send("INIT 0 1");
  if (!client->WaitForOutput("RECORD 0 #2 4\n", std::chrono::seconds(600))) {
    std::printf("the file-manager session did not start\n%s", client->output().c_str());
    return 1;
  }
  Sshd sshd;
  const bool haveSsh = sshd.Start(base);
  if (!haveSsh) std::printf("sshd did not start: no sftp figures\n");

  double ours = 1e9, sftp = 1e9, local = 1e9;
  size_t sftpLines = 0, localCount = 0;
  int record = 2;  // records the session received so far
  for (int round = 0; round < rounds; ++round) {
    // Every entry is one record, then an empty list and the end of batch.
    record += static_cast<int>(entries) + 2;
    const std::string end = "RECORD 0 #" + std::to_string(record - 1) + " 19\n";
    const auto t0 = Clock::now();
    client->Send("FILELIST 0 " + guest);
    if (!client->WaitForOutput(end, std::chrono::seconds(1200))) {
      std::printf("the listing did not end\n");
      return 1;
    }
    ours = std::min(ours, Since(t0));
    if (haveSsh) {
      const double s = sshd.List(listed, &sftpLines);
      if (s > 0) sftp = std::min(sftp, s);
    }
    const auto t1 = Clock::now();
    localCount = LocalList(listed);
    local = std::min(local, Since(t1));
  }
  client->Send("QUIT");
  host->Send("QUIT");
  client->Wait(std::chrono::seconds(60));
  host->Wait(std::chrono::seconds(60));

  std::printf("directory listing of %zu files on loopback, best of %d rounds\n", entries, rounds);
  std::printf("  filemanager FileList   %10.0f entries/s (%.3f s)\n", entries / ours, ours);
  if (haveSsh)
    std::printf("  (sftp runs on an open ssh connection, as ours on an open session; a new one costs %.3f s)\n",
                sshd.setup_seconds);
  if (haveSsh && sftp < 1e9)
    std::printf("  sftp ls -l             %10.0f entries/s (%.3f s, %zu lines)   speed ratio fm/sftp %.2f\n",
                entries / sftp, sftp, sftpLines, sftp / ours);
  std::printf("  local readdir+lstat    %10.0f entries/s (%.3f s, %zu files)   speed ratio fm/local %.4f\n",
              entries / local, local, localCount, local / ours);
  Run("rm -rf " + base);
  return 0;
}
