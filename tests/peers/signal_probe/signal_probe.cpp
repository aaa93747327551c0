// signal_probe: stands in for a program that the engine or the daemon
// starts. It writes its process id and the SigBlk and SigIgn lines of its
// /proc status to "<argv[0]>.sig" (through a temporary file and a rename, so
// a reader sees the whole file or none) and then waits until a signal ends
// it.
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

int main(int, char** argv) {
  std::string report = "pid: " + std::to_string(getpid()) + "\n";
  FILE* status = fopen("/proc/self/status", "r");
  if (status == nullptr) return 1;
  char line[256];
  while (fgets(line, sizeof line, status) != nullptr) {
    if (strncmp(line, "SigBlk:", 7) == 0 || strncmp(line, "SigIgn:", 7) == 0) report += line;
  }
  fclose(status);
  const std::string path = std::string(argv[0]) + ".sig";
  const std::string temporary = path + ".tmp";
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return 1;
  const bool written = write(fd, report.data(), report.size()) == static_cast<ssize_t>(report.size());
  close(fd);
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) return 1;
  for (;;) pause();
}
