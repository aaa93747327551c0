// KyCommIO: the framed transport between the engine and the GUI agent over
// one Unix-domain stream socket.
//
// A frame is a 4-byte payload length (native order, little-endian here) and
// the payload. The engine listens and accepts one agent at a time; the agent
// connects. Sockets are non-blocking and every wait is a select of at most
// 100 ms, so a blocked call notices Close within about 100 ms (a listener
// waiting for its peer sleeps 1 s between accept attempts, a sleep that
// Close cuts short). The caller's thread does all the waiting.
//
// Access: the socket file has mode 0600 and belongs to the user who may
// connect (the peer uid given to a listener). Every accepted peer is checked
// by its credentials against root, our own effective uid and that peer uid;
// any other is closed before a byte is read. A connector accepts a listener
// only when it runs as root or as our own uid.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// The socket part: descriptors, the socket path and the raw frame loops.
class KyCommIOimplVendor {
 public:
  static constexpr unsigned long kPortNumber = 0xC85E;

  // `name`: the last 53 characters are used; null means "Zelvo". For a
  // listener `peerUid` is the owner of the socket file and a uid allowed to
  // connect besides root and our own.
  KyCommIOimplVendor(const char* name, bool listen, uid_t peerUid);
  ~KyCommIOimplVendor();
  KyCommIOimplVendor(const KyCommIOimplVendor&) = delete;
  KyCommIOimplVendor& operator=(const KyCommIOimplVendor&) = delete;

  bool OpenListen();
  void CloseListen();
  // Sets the closed flag, shuts down and closes the connected socket.
  void CloseRaw();
  // One accept attempt (listener) or one step of a non-blocking connect.
  bool TryOpenRaw();
  bool SendRaw(const void* data, size_t length);
  bool ReceiveRaw(void* buffer, size_t length);
  // The full socket path.
  const std::string& Path() const { return m_Path; }
  // One 100 ms select for reading (1), writing (2) or both (3), always also
  // for exceptions: 0 time-out or error, 2 exception, 1 ready.
  static int TryWaitSelect(int socket, int kind);

  bool IsListener() const { return m_bListen; }
  bool Closed() const { return m_bClosed.load(); }
  // Setting the flag wakes a WaitClosed.
  void SetClosed(bool closed);
  // Waits up to `milliseconds` or until the closed flag is set; true when it
  // is set.
  bool WaitClosed(int milliseconds);

 private:
  bool PeerAllowed(int socket) const;
  bool RemoveSocketFile() const;

  int m_nListenSocket = -1;
  int m_nSocket = -1;
  std::string m_Path;
  bool m_bListen;
  uid_t m_nOwnUid;
  uid_t m_nPeerUid;
  std::atomic<bool> m_bClosed{false};
  std::mutex m_CloseLock;
  std::condition_variable m_CloseWake;
};

class KyCommIO {
 public:
  // Connection states.
  enum : uint8_t { kIdle = 0, kWaiting = 1, kConnected = 3 };
  // A uid standing for our own effective uid.
  static constexpr uid_t kOwnUid = static_cast<uid_t>(-1);

  // A listener opens its socket at once. `peerUid` (listener only): the user
  // who owns the socket file and may connect besides root and ourselves.
  explicit KyCommIO(bool listen, uid_t peerUid = kOwnUid);
  virtual ~KyCommIO();
  KyCommIO(const KyCommIO&) = delete;
  KyCommIO& operator=(const KyCommIO&) = delete;

  // Drops any old connection and makes the transport usable again; a
  // connector makes one connect attempt. True when ready.
  bool Open();
  // Closes the connection; the listening socket stays as it is.
  bool Close();
  // Sends one frame.
  bool Send(const void* data, uint64_t length);
  // Receives one frame of at most `maximum` bytes into `buffer`. A longer
  // frame fails after its length only; the caller then closes and reopens.
  bool Receive(void* buffer, uint64_t& length, uint64_t maximum);
  bool PeerAddress(std::string& out) const;

  uint8_t State() const { return m_nState.load(); }

  virtual void SendLock() {}
  virtual void SendUnlock() {}
  virtual void ReceiveLock() {}
  virtual void ReceiveUnlock() {}

 private:
  std::unique_ptr<KyCommIOimplVendor> m_pImpl;
  std::atomic<uint8_t> m_nState{kIdle};
};
