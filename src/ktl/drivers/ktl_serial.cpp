#include "ktl/drivers/ktl_serial.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace {

// ---------------------------------------------------------------------------
// termios backend

speed_t SpeedOf(u32 rate) {
  switch (rate) {
    case 2400:
      return B2400;
    case 4800:
      return B4800;
    case 9600:
      return B9600;
    case 19200:
      return B19200;
    case 38400:
      return B38400;
    case 57600:
      return B57600;
    case 115200:
      return B115200;
    default:
      return B1200;
  }
}

int PosixOpen(const char* path) {
  int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

int PosixSetRaw(int fd, u32 rate) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return -1;
  t.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE);
  t.c_cflag |= CS8 | CREAD | CLOCAL | CRTSCTS;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP |
                                      BRKINT | PARMRK | INPCK);
  t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 10;
  cfsetispeed(&t, SpeedOf(rate));
  cfsetospeed(&t, SpeedOf(rate));
  return tcsetattr(fd, TCSANOW, &t);
}

int PosixSetSpeed(int fd, u32 rate) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return -1;
  cfsetispeed(&t, SpeedOf(rate));
  cfsetospeed(&t, SpeedOf(rate));
  return tcsetattr(fd, TCSANOW, &t);
}

int PosixAvailable(int fd) {
  int n = 0;
  return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

int WaitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  int n = ::poll(&p, 1, ms);
  if (n < 0) return -1;
  return n > 0 ? 1 : 0;
}

void PosixFlush(int fd) {
  tcflush(fd, TCIOFLUSH);
}

int PosixCarrier(int fd) {
  int bits = 0;
  if (ioctl(fd, TIOCMGET, &bits) != 0) return 0;
  return (bits & TIOCM_CAR) != 0;
}

void PosixDropDtr(int fd) {
  int bits = 0;
  if (ioctl(fd, TIOCMGET, &bits) != 0) return;
  bits &= ~TIOCM_DTR;
  ioctl(fd, TIOCMSET, &bits);
}

void PosixFlowOff(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
  tcsetattr(fd, TCSANOW, &t);
}

ssize_t PosixRead(int fd, void* b, size_t n) {
  return ::read(fd, b, n);
}
ssize_t PosixWrite(int fd, const void* b, size_t n) {
  return ::write(fd, b, n);
}
int PosixClose(int fd) {
  return ::close(fd);
}

const KtlSerialApi kPosix = {PosixOpen,    PosixSetRaw,  PosixSetSpeed, PosixAvailable,
                             PosixRead,    PosixWrite,   WaitReadable,  PosixFlush,
                             PosixCarrier, PosixDropDtr, PosixFlowOff,  PosixClose};

// ---------------------------------------------------------------------------
// In-memory backend

struct Modem {
  int fd = -1;  // the modem's end
  std::vector<std::pair<std::string, std::string>> rules;
  std::vector<std::string> log;
  std::thread thread;
};

struct MemState {
  std::mutex mutex;
  std::map<std::string, int> ports;  // path -> the user's end
  std::map<std::string, std::unique_ptr<Modem>> modems;
};
MemState& Mem() {
  static auto* s = new MemState();
  return *s;
}

void ModemLoop(Modem* m) {
  std::string line;
  char c;
  while (::read(m->fd, &c, 1) == 1) {
    if (c == '\n') continue;
    if (c != '\r') {
      line += c;
      continue;
    }
    std::string answer = "OK";
    {
      std::lock_guard<std::mutex> lock(Mem().mutex);
      m->log.push_back(line);
      for (auto& r : m->rules)
        if (line.compare(0, r.first.size(), r.first) == 0) {
          answer = r.second;
          break;
        }
    }
    if (line.compare(0, 3, "+++") != 0) {
      std::string out = "\r\n" + answer + "\r\n";
      (void)!::write(m->fd, out.data(), out.size());
    }
    line.clear();
  }
}

int MemOpen(const char* path) {
  std::lock_guard<std::mutex> lock(Mem().mutex);
  auto it = Mem().ports.find(path);
  if (it == Mem().ports.end()) {
    errno = ENOENT;
    return -1;
  }
  return ::dup(it->second);
}
int MemNoop(int, u32) {
  return 0;
}
void MemFlush(int fd) {
  char b[256];
  while (WaitReadable(fd, 0) == 1 && ::read(fd, b, sizeof b) > 0) {
  }
}
int MemCarrier(int) {
  return 1;
}
void MemVoid(int) {}

const KtlSerialApi kMemory = {MemOpen,    MemNoop,    MemNoop,      PosixAvailable,
                              PosixRead,  PosixWrite, WaitReadable, MemFlush,
                              MemCarrier, MemVoid,    MemVoid,      PosixClose};

std::atomic<const KtlSerialApi*> gSerial{&kPosix};

}  // namespace

const KtlSerialApi* KtlSerialPosixApi() {
  return &kPosix;
}
const KtlSerialApi* KtlSerialMemoryApi() {
  return &kMemory;
}
void KtlSerialSetBackend(const KtlSerialApi* api) {
  gSerial = api != nullptr ? api : &kPosix;
}
const KtlSerialApi* KtlSerial() {
  return gSerial.load();
}

u32 KtlSerialRoundRate(u32 rate) {
  static const u32 kRates[] = {115200, 57600, 38400, 19200, 9600, 4800, 2400};
  for (u32 r : kRates)
    if (rate >= r) return r;
  return 1200;
}

bool KtlSerialNameValid(const char* name) {
  if (name == nullptr) return false;
  size_t n = std::strlen(name);
  if (n == 0 || n > 8) return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  if (std::strstr(name, "..") != nullptr) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

void KtlSerialMemAddPair(const std::string& pathA, const std::string& pathB) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  std::lock_guard<std::mutex> lock(Mem().mutex);
  Mem().ports[pathA] = sv[0];
  Mem().ports[pathB] = sv[1];
}

void KtlSerialMemAddModem(const std::string& path,
                          const std::vector<std::pair<std::string, std::string>>& rules) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return;
  auto m = std::make_unique<Modem>();
  m->fd = sv[1];
  m->rules = rules;
  Modem* raw = m.get();
  {
    std::lock_guard<std::mutex> lock(Mem().mutex);
    Mem().ports[path] = sv[0];
    Mem().modems[path] = std::move(m);
  }
  raw->thread = std::thread(ModemLoop, raw);
}

std::vector<std::string> KtlSerialMemModemLog(const std::string& path) {
  std::lock_guard<std::mutex> lock(Mem().mutex);
  auto it = Mem().modems.find(path);
  return it == Mem().modems.end() ? std::vector<std::string>{} : it->second->log;
}

void KtlSerialMemReset() {
  std::map<std::string, std::unique_ptr<Modem>> modems;
  std::map<std::string, int> ports;
  {
    std::lock_guard<std::mutex> lock(Mem().mutex);
    modems.swap(Mem().modems);
    ports.swap(Mem().ports);
  }
  for (auto& p : ports) ::shutdown(p.second, SHUT_RDWR);
  for (auto& m : modems) {
    ::shutdown(m.second->fd, SHUT_RDWR);
    if (m.second->thread.joinable()) m.second->thread.join();
    ::close(m.second->fd);
  }
  for (auto& p : ports) ::close(p.second);
}
