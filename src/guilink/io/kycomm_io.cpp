#include "guilink/io/kycomm_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/qlog/qlog.hpp"
#include "platform/paths.hpp"
#include "platform/socket_files.hpp"

namespace {

qlog::logger& logger() {
  static qlog::logger instance("kycomm");
  return instance;
}

constexpr const char* kTransportName = "ZelvoHostGui";
constexpr int kWaitMs = 100;
constexpr int kMaxIdlePasses = 50;

bool SetLingerOff(int socket) {
  struct linger off {};
  return setsockopt(socket, SOL_SOCKET, SO_LINGER, &off, sizeof off) == 0;
}

// Prints one of the listener's failure lines to standard output.
void ReportListenError(const char* what, int error) {
  std::printf("%s error %s\n", what, std::strerror(error));
  std::fflush(stdout);
}

// The socket's folder is missing or unsafe: the line names it, so that the
// administrator knows what to make or fix.
void ReportFolderError(const std::string& folder, int error) {
  std::printf("folder error %s: %s\n", std::strerror(error), folder.c_str());
  std::fflush(stdout);
}

// -1 on error, 0 on time-out, 2 when out-of-band data is pending, else 1.
int WaitReady(int socket, int kind) {
  pollfd p{socket, static_cast<short>(POLLPRI | ((kind & 1) ? POLLIN : 0) |
                                      ((kind & 2) ? POLLOUT : 0)),
           0};
  int r = poll(&p, 1, kWaitMs);
  if (r < 0) return -1;
  if (r == 0) return 0;
  if (p.revents & POLLNVAL) return -1;
  return (p.revents & POLLPRI) ? 2 : 1;
}

// Runs `f` with effective uid 0 when it can be had, restoring the uid after.
template <typename F>
auto AsRoot(F f) {
  const uid_t saved = geteuid();
  const bool switched = saved != 0 && seteuid(0) == 0;
  auto result = f();
  if (switched && seteuid(saved) != 0) {
    QLOG_ERROR(logger()) << "could not return to effective uid " << saved;
  }
  return result;
}

}  // namespace

// --- KyCommIOimplVendor ----------------------------------------------------

KyCommIOimplVendor::KyCommIOimplVendor(const char* name, bool listen, uid_t peerUid)
    : m_bListen(listen),
      m_nOwnUid(geteuid()),
      m_nPeerUid(peerUid == KyCommIO::kOwnUid ? m_nOwnUid : peerUid) {
  std::string text = name != nullptr ? name : "Zelvo";
  if (text.size() > 53) text = text.substr(text.size() - 53);
  std::string path = platform::SystemPath(platform::kAgentSocketFolder) + "/" + text;
  // As much of the display part as keeps the path at most 99 characters.
  const std::string display = "_0.0";
  if (path.size() < 99) path += display.substr(0, 99 - path.size());
  char number[16];
  std::snprintf(number, sizeof number, "%04lX", kPortNumber);
  m_Path = path + number;
}

KyCommIOimplVendor::~KyCommIOimplVendor() {
  CloseRaw();
  CloseListen();
}

bool KyCommIOimplVendor::RemoveSocketFile() const {
  struct stat st {};
  if (lstat(m_Path.c_str(), &st) != 0) return errno == ENOENT;
  // Only a socket is ours to remove; a file or link planted there stays.
  if (!S_ISSOCK(st.st_mode)) {
    errno = EEXIST;
    return false;
  }
  return unlink(m_Path.c_str()) == 0 || errno == ENOENT;
}

bool KyCommIOimplVendor::OpenListen() {
  if (Closed()) return false;
  std::printf("KyCommIO: begin listen\n");
  std::fflush(stdout);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (m_Path.size() >= sizeof address.sun_path) {
    ReportListenError("bind", ENAMETOOLONG);
    return false;
  }
  std::memcpy(address.sun_path, m_Path.c_str(), m_Path.size() + 1);
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  if (!SetLingerOff(s)) {
    close(s);
    return false;
  }
  auto bindListen = [&] {
    // The folder must be one that only its owner (root or we) can change, or
    // someone else could swap the socket for their own.
    const std::string folder = m_Path.substr(0, m_Path.rfind('/') + 1);
    // Under /run the folder goes at every restart of the machine: made
    // again, open to every user for the way in and changed by its owner alone.
    platform::MakeFolders(folder, 0755);
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0) {
      ReportFolderError(folder, errno);
      return false;
    }
    if (!S_ISDIR(st.st_mode) || (st.st_uid != 0 && st.st_uid != m_nOwnUid) ||
        (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      ReportFolderError(folder, EPERM);
      return false;
    }
    if (!RemoveSocketFile()) {
      ReportListenError("bind", errno);
      return false;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ReportListenError("bind", errno);
      return false;
    }
    // Mode and owner are set before listen: nobody can connect in between.
    const char* step = nullptr;
    if (chmod(m_Path.c_str(), 0600) != 0) {
      step = "chmod";
    } else if (chown(m_Path.c_str(), m_nPeerUid, -1) != 0) {
      step = "chown";
    } else if (listen(s, 1) != 0) {
      step = "listen";
    } else if (fcntl(s, F_SETFL, fcntl(s, F_GETFL) | O_NONBLOCK) != 0) {
      step = "fcntl";
    }
    if (step != nullptr) {
      ReportListenError(step, errno);
      RemoveSocketFile();
      return false;
    }
    return true;
  };
  // The file is remembered, so that an end that skips this object's
  // destructor still removes it.
  bool ok = platform::socketfiles::Make(m_Path, [&] { return AsRoot(bindListen); });
  if (!ok) {
    close(s);
    return false;
  }
  m_nListenSocket = s;
  return true;
}

void KyCommIOimplVendor::CloseListen() {
  if (m_nListenSocket < 0) return;
  close(m_nListenSocket);
  m_nListenSocket = -1;
  AsRoot([&] { return RemoveSocketFile(); });
  platform::socketfiles::Forget(m_Path);
}

void KyCommIOimplVendor::CloseRaw() {
  SetClosed(true);
  if (m_nSocket >= 0) {
    shutdown(m_nSocket, SHUT_RDWR);
    close(m_nSocket);
    m_nSocket = -1;
  }
}

bool KyCommIOimplVendor::PeerAllowed(int socket) const {
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || size != sizeof cred) {
    QLOG_WARNING(logger()) << "no credentials of the peer on " << m_Path << ": closed";
    return false;
  }
  bool allowed = cred.uid == 0 || cred.uid == m_nOwnUid || (m_bListen && cred.uid == m_nPeerUid);
  if (!allowed) {
    QLOG_WARNING(logger()) << (m_bListen ? "agent" : "listener") << " of uid " << cred.uid
                           << " (pid " << cred.pid << ") refused on " << m_Path;
  }
  return allowed;
}

int KyCommIOimplVendor::TryWaitSelect(int socket, int kind) {
  int r = WaitReady(socket, kind);
  return r < 0 ? 0 : r;
}

bool KyCommIOimplVendor::TryOpenRaw() {
  if (Closed()) return false;
  if (m_bListen) {
    if (m_nListenSocket < 0 && !OpenListen()) return false;
    int c = accept4(m_nListenSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOENT) && !Closed()) {
      WaitReady(m_nListenSocket, 1);
      c = accept4(m_nListenSocket, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    }
    if (c < 0) return false;
    if (Closed() || !SetLingerOff(c) || !PeerAllowed(c)) {
      close(c);
      return false;
    }
    if (m_nSocket >= 0) close(m_nSocket);
    m_nSocket = c;
    // While an agent is connected no second one can connect.
    CloseListen();
    return true;
  }

  if (m_nSocket < 0) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (m_Path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, m_Path.c_str(), m_Path.size() + 1);
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return false;
    if (!SetLingerOff(s) || Closed()) {
      close(s);
      return false;
    }
    if (connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      if (!PeerAllowed(s)) {
        close(s);
        return false;
      }
      m_nSocket = s;
      return true;
    }
    if (errno != EINPROGRESS) {
      close(s);
      return false;
    }
    m_nSocket = s;
  }
  // A connect in progress: continued by the next call unless it failed.
  if (WaitReady(m_nSocket, 2) == 0) return false;
  int error = 0;
  socklen_t size = sizeof error;
  bool failed = getsockopt(m_nSocket, SOL_SOCKET, SO_ERROR, &error, &size) != 0 || Closed();
  if (!failed && (error == EAGAIN || error == EINPROGRESS)) return false;
  if (!failed && error == 0 && PeerAllowed(m_nSocket)) return true;
  close(m_nSocket);
  m_nSocket = -1;
  return false;
}

bool KyCommIOimplVendor::SendRaw(const void* data, size_t length) {
  if (length == 0) return true;
  auto* next = static_cast<const unsigned char*>(data);
  int idle = 0;
  while (!Closed()) {
    errno = 0;
    ssize_t n = send(m_nSocket, next, length, MSG_NOSIGNAL);
    if (n > 0) {
      next += n;
      length -= static_cast<size_t>(n);
      idle = 0;
      if (length == 0) return true;
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != 0) {
      SetClosed(true);
      break;
    }
    if (WaitReady(m_nSocket, 2) == 0) {
      idle = 0;
    } else if (++idle >= kMaxIdlePasses) {
      SetClosed(true);
    }
  }
  return false;
}

bool KyCommIOimplVendor::ReceiveRaw(void* buffer, size_t length) {
  if (length == 0) return true;
  auto* next = static_cast<unsigned char*>(buffer);
  int idle = 0;
  while (!Closed()) {
    errno = 0;
    ssize_t n = recv(m_nSocket, next, length, 0);
    if (n > 0) {
      next += n;
      length -= static_cast<size_t>(n);
      idle = 0;
      if (length == 0) return true;
      continue;
    }
    // End of stream: the peer has closed its end.
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != 0)) {
      SetClosed(true);
      break;
    }
    if (WaitReady(m_nSocket, 1) == 0) {
      idle = 0;
    } else if (++idle >= kMaxIdlePasses) {
      SetClosed(true);
    }
  }
  return false;
}

void KyCommIOimplVendor::SetClosed(bool closed) {
  m_bClosed.store(closed);
  if (!closed) return;
  // Taken between the flag and the wake-up, so that a waiter either sees the
  // flag or is waiting when the wake-up comes.
  { std::lock_guard<std::mutex> lock(m_CloseLock); }
  m_CloseWake.notify_all();
}

bool KyCommIOimplVendor::WaitClosed(int milliseconds) {
  std::unique_lock<std::mutex> lock(m_CloseLock);
  return m_CloseWake.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [this] { return m_bClosed.load(); });
}

// --- KyCommIO --------------------------------------------------------------

KyCommIO::KyCommIO(bool listen, uid_t peerUid)
    : m_pImpl(std::make_unique<KyCommIOimplVendor>(kTransportName, listen, peerUid)) {
  if (listen) m_pImpl->OpenListen();
}

KyCommIO::~KyCommIO() {
  m_pImpl->SetClosed(true);
  m_pImpl->CloseRaw();
  m_pImpl->CloseListen();
}

bool KyCommIO::Open() {
  if (!m_pImpl) return false;
  m_pImpl->SetClosed(true);
  ReceiveLock();
  SendLock();
  m_pImpl->CloseRaw();
  m_pImpl->SetClosed(false);
  m_nState = kIdle;
  if (!m_pImpl->IsListener() && m_pImpl->TryOpenRaw()) m_nState = kConnected;
  const bool ready = !m_pImpl->Closed() && (m_pImpl->IsListener() || m_nState == kConnected);
  SendUnlock();
  ReceiveUnlock();
  return ready;
}

bool KyCommIO::Close() {
  if (!m_pImpl) return true;
  m_pImpl->SetClosed(true);
  ReceiveLock();
  SendLock();
  m_pImpl->CloseRaw();
  SendUnlock();
  ReceiveUnlock();
  return true;
}

bool KyCommIO::Send(const void* data, uint64_t length) {
  if (!m_pImpl || m_pImpl->Closed()) return false;
  // The length field has 32 bits; a longer payload is not cut silently.
  if (length > UINT32_MAX) return false;
  SendLock();
  if (m_pImpl->IsListener() && m_nState == kIdle && m_pImpl->TryOpenRaw()) m_nState = kConnected;
  bool ok = false;
  if (!m_pImpl->Closed() && m_nState == kConnected) {
    const uint32_t header = static_cast<uint32_t>(length);
    ok = m_pImpl->SendRaw(&header, sizeof header) && !m_pImpl->Closed() &&
         m_pImpl->SendRaw(data, static_cast<size_t>(length));
  }
  SendUnlock();
  return ok;
}

bool KyCommIO::Receive(void* buffer, uint64_t& length, uint64_t maximum) {
  if (!m_pImpl || m_pImpl->Closed()) return false;
  ReceiveLock();
  if (m_pImpl->IsListener() && m_nState == kIdle) {
    SendLock();
    const bool wait = m_nState == kIdle;
    if (wait) m_nState = kWaiting;
    SendUnlock();
    while (wait && !m_pImpl->Closed()) {
      if (m_pImpl->TryOpenRaw()) {
        SendLock();
        m_nState = kConnected;
        SendUnlock();
        break;
      }
      // A second between attempts; Close ends the wait.
      m_pImpl->WaitClosed(10 * kWaitMs);
    }
  }
  bool ok = false;
  if (!m_pImpl->Closed() && m_nState == kConnected) {
    uint32_t header = 0;
    if (m_pImpl->ReceiveRaw(&header, sizeof header) && header <= maximum &&
        m_pImpl->ReceiveRaw(buffer, header)) {
      length = header;
      ok = true;
    }
  }
  ReceiveUnlock();
  return ok;
}

bool KyCommIO::PeerAddress(std::string& out) const {
  if (!m_pImpl) return false;
  out = m_pImpl->Path();
  return true;
}
