// File copies through the file manager between two station processes over
// a TCP line on loopback (a 64 MiB file and a tree of 2,000 small files,
// both directions), next to scp and rsync through an sshd on loopback on
// the same data in the same run (on an ssh connection already open, as ours
// is; the cost of a new one is printed apart); bytes on the wire for an appended and an
// inserted 1 MiB edit of the 64 MiB file by delta transfer next to rsync's
// "Total bytes sent". Prints the figures and their ratios.
//
// Runs as root (the host's session works as "nobody"); sizes can be made
// smaller with --mib N and --files N.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "filemanager/station_process.hpp"
#include "loopback_sshd.hpp"

namespace {

using qfmtest::FreePort;
using qfmtest::Station;
using Clock = std::chrono::steady_clock;

std::string Random(size_t n, unsigned seed) {
  std::mt19937_64 g(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = g();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
  chmod(path.c_str(), 0666);
}
std::string Guest(const std::string& host) {
  std::string g = "C:" + host;
  for (char& c : g)
    if (c == '/') c = '\\';
  return g;
}
using benchsshd::Run;
std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

struct Stations {
  std::unique_ptr<Station> host, client;
  int copies = 0;
  bool Start() {
    const uint16_t port = FreePort();
    host = std::make_unique<Station>(std::vector<std::string>{"--host", std::to_string(port), "--user"});
    if (!host->Wait("READY")) return false;
    client = std::make_unique<Station>(
        std::vector<std::string>{"--client", std::to_string(port), "--peer", "QFMHOST"});
    if (!client->Wait("READY")) return false;
    client->Send("OPEN 0 1");
    if (!client->Wait("STREAMS 0 1")) return false;
    client->Send("INIT 0 3");
    if (!client->Wait("kind=3")) return false;
    client->Send("COPYINIT 0");
    return client->Wait("COPYREADY 0");
  }
  // Seconds of one copy and the bytes the client sent; -1 on failure.
  double Copy(const std::string& verb, const std::string& flags, const std::string& from, const std::string& to,
              unsigned long long* sent = nullptr) {
    const std::string mark = " #" + std::to_string(++copies) + "\n";
    const auto t0 = Clock::now();
    client->Send(verb + " 0 " + flags + " " + Guest(from) + " " + Guest(to));
    if (!client->Wait(mark, 1800)) return -1;
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    const std::string& out = client->Output();
    const size_t end = out.find(mark), at = out.rfind("COPYEND 0 ", end);
    unsigned err = 1, ext = 0;
    unsigned long long bytes = 0;
    if (std::sscanf(out.c_str() + at + 10, "%u %u %llu", &err, &ext, &bytes) != 3 || err != 0) {
      std::printf("%s failed: %s\n", verb.c_str(), out.substr(at, end - at).c_str());
      return -1;
    }
    if (sent) *sent = bytes;
    return s;
  }
  ~Stations() {
    if (client) client->Quit();
    if (host) host->Quit();
  }
};

double Seconds(const std::string& command) {
  const auto t0 = Clock::now();
  if (Run(command + " >/dev/null 2>&1") != 0) return -1;
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

unsigned long long RsyncSent(const std::string& command) {
  const std::string out = Capture(command + " 2>/dev/null");
  const size_t at = out.find("Total bytes sent: ");
  if (at == std::string::npos) return 0;
  std::string digits;
  for (size_t i = at + 18; i < out.size() && out[i] != '\n'; ++i)
    if (out[i] != ',') digits.push_back(out[i]);
  return std::strtoull(digits.c_str(), nullptr, 10);
}

void Line(const char* what, double mib, double ours, double scp, double rsync) {
  auto rate = [&](double s) { return s > 0 ? mib / s : 0.0; };
  std::printf("%-34s filemanager %8.1f MB/s   scp %8.1f MB/s   rsync %8.1f MB/s   ratio fm/scp %.2f fm/rsync %.2f\n",
              what, rate(ours), rate(scp), rate(rsync), scp > 0 && ours > 0 ? scp / ours : 0.0,
              rsync > 0 && ours > 0 ? rsync / ours : 0.0);
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 64, files = 2000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--mib") mib = std::strtoul(argv[++i], nullptr, 10);
    if (std::string(argv[i]) == "--files") files = std::strtoul(argv[++i], nullptr, 10);
  }
  if (geteuid() != 0) {
    std::printf("bench_filecopy needs root (the host's session works as nobody)\n");
    return 0;
  }
  char tmpl[] = "/tmp/benchfilecopyXXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::string base = tmpl;
  for (const char* d : {"", "/a", "/b", "/c", "/d", "/tree", "/e", "/f"}) {
    mkdir((base + d).c_str(), 0777);
    chmod((base + d).c_str(), 0777);
  }
  const std::string big = Random(mib << 20, 1);
  WriteFile(base + "/a/big.bin", big);
  size_t treeBytes = 0;
  for (size_t i = 0; i < files; ++i) {
    const std::string sub = base + "/tree/d" + std::to_string(i % 20);
    mkdir(sub.c_str(), 0777);
    chmod(sub.c_str(), 0777);
    const std::string data = Random(512 + (i * 37) % 4096, static_cast<unsigned>(i + 7));
    treeBytes += data.size();
    WriteFile(sub + "/f" + std::to_string(i), data);
  }
  const double treeMib = static_cast<double>(treeBytes) / (1 << 20);

  Stations st;
  if (!st.Start()) {
    std::printf("the stations did not start\n");
    return 1;
  }
  benchsshd::Sshd sshd;
  const bool haveSsh = sshd.Start(base);
  if (!haveSsh) std::printf("sshd did not start: no scp or rsync figures\n");
  const std::string rsyncSsh = "rsync -e '" + sshd.Client("ssh -p") + "'";

  std::printf("file copy on loopback: %zu MiB file, %zu files (%.1f MiB)\n", mib, files, treeMib);
  if (haveSsh)
    std::printf("scp and rsync run on an open ssh connection; a new one costs %.3f s, not in their figures\n",
                sshd.setup_seconds);
  // Guest to host and host to guest through the file manager; the same
  // directions through scp and rsync (pushing and pulling).
  const double put = st.Copy("PUT", "0", base + "/a/big.bin", base + "/b/");
  const double get = st.Copy("GET", "0", base + "/b/big.bin", base + "/c/");
  const double scpPut = haveSsh ? Seconds(sshd.Client("scp -q -P") + " " + base + "/a/big.bin root@127.0.0.1:" + base + "/d/s1") : -1;
  const double scpGet = haveSsh ? Seconds(sshd.Client("scp -q -P") + " root@127.0.0.1:" + base + "/a/big.bin " + base + "/d/s2") : -1;
  const double rsPut = haveSsh ? Seconds(rsyncSsh + " " + base + "/a/big.bin root@127.0.0.1:" + base + "/d/r1") : -1;
  const double rsGet = haveSsh ? Seconds(rsyncSsh + " root@127.0.0.1:" + base + "/a/big.bin " + base + "/d/r2") : -1;
  Line("large file, guest to host", static_cast<double>(mib), put, scpPut, rsPut);
  Line("large file, host to guest", static_cast<double>(mib), get, scpGet, rsGet);

  const double tput = st.Copy("PUT", "0x200", base + "/tree/*.*", base + "/e/");
  const double tget = st.Copy("GET", "0x200", base + "/e/*.*", base + "/f/");
  // scp and rsync push the tree for the guest-to-host line and pull it for
  // the host-to-guest line, as for the large file.
  const double scpTreePut = haveSsh ? Seconds(sshd.Client("scp -q -P") + " -r " + base + "/tree root@127.0.0.1:" + base + "/d/st") : -1;
  const double scpTreeGet = haveSsh ? Seconds(sshd.Client("scp -q -P") + " -r root@127.0.0.1:" + base + "/tree " + base + "/d/sg") : -1;
  const double rsTreePut = haveSsh ? Seconds(rsyncSsh + " -a " + base + "/tree/ root@127.0.0.1:" + base + "/d/rt/") : -1;
  const double rsTreeGet = haveSsh ? Seconds(rsyncSsh + " -a root@127.0.0.1:" + base + "/tree/ " + base + "/d/rg/") : -1;
  Line("small-file tree, guest to host", treeMib, tput, scpTreePut, rsTreePut);
  Line("small-file tree, host to guest", treeMib, tget, scpTreeGet, rsTreeGet);

  // Delta: the host holds the old file; the guest's copy has 1 MiB appended
  // or inserted in the middle.
  const std::string edit = Random(1 << 20, 9);
  struct Edit {
    const char* name;
    std::string data;
  } edits[] = {{"appended 1 MiB", big + edit},
               {"inserted 1 MiB", big.substr(0, big.size() / 2) + edit + big.substr(big.size() / 2)}};
  for (const Edit& e : edits) {
    WriteFile(base + "/b/big.bin", big);
    WriteFile(base + "/d/r1", big);
    WriteFile(base + "/a/big.bin", e.data);
    unsigned long long ours = 0;
    const double s = st.Copy("PUT", "0x300080", base + "/a/big.bin", base + "/b/", &ours);
    const unsigned long long theirs =
        haveSsh ? RsyncSent(rsyncSsh + " --stats --no-whole-file " + base + "/a/big.bin root@127.0.0.1:" + base + "/d/r1")
                : 0;
    std::printf("%-34s filemanager %llu bytes (%.1f s)   rsync %llu bytes   ratio fm/rsync %.2f\n", e.name, ours, s,
                theirs, theirs > 0 ? static_cast<double>(ours) / static_cast<double>(theirs) : 0.0);
  }
  std::system(("rm -rf " + base).c_str());
  return 0;
}
