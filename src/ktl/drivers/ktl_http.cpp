// The HTTP tunnel of the TCP line driver: the multi-socket client (connect
// thread with its watchdog, send thread, one receive thread per socket
// slot, proxy authentication per slot) and the server (connect thread,
// six receive threads per tunnel record, send thread, responses).
#include "ktl/drivers/ktl_http.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/util/log_text.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/core/ktl_packet.hpp"
#include "ktl/core/ktl_stack.hpp"
#include "ktl/drivers/ktl_drivers.hpp"
#include "ktl/drivers/ktl_http_auth.hpp"
#include "ktl/drivers/ktl_http_wire.hpp"
#include "ktl/drivers/ktl_listen.hpp"
#include "ktl/drivers/ktl_tcp_net.hpp"
#include "ktl/hlp/k3hlp_art.hpp"
#include "ktl/hlp/k3hlp_callers.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

constexpr int kSlots = 6;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Slot states.
constexpr int ST_NONE = 0, ST_CREATED = 1, ST_CONNECTING = 2, ST_IDLE = 3, ST_RESERVED = 4,
              ST_SENT = 5, ST_SENT_CLOSE = 6;
// Server: 1 is "lost, waiting for a re-open", 4 "reading a closing request".
constexpr int SV_LOST = 1, SV_READING = 3, SV_READING_CLOSE = 4, SV_WAITING = 5,
              SV_WAITING_CLOSE = 6;
// Authentication states.
constexpr u8 AU_NONE = 0, AU_DEMANDED = 1, AU_ACCEPTED = 2, AU_FAILED = 3, AU_READY = 4,
             AU_ASKING = 5, AU_LOGIN_SENT = 6, AU_NTLM_SENT = 7;

struct Slot {
  int fd = -1;
  int state = ST_NONE;
  int ticks = 0;
  u8 authState = AU_NONE;
  u8 authMethod = KTL_HTTP_AUTH_NONE;
  std::string basic;
  HttpDigestState digest;
  u32 authSeq = 0;
  bool answered = false;
  bool threadStarted = false;
  bool accepted = false;  // a 200 came since the last challenge (survives a close)
  // Client: the body of the data request waiting for its answer. A proxy
  // may close an idle connection just as a request goes out on it; a body
  // that got no answer at all is sent again on another connection.
  std::vector<u8> inFlight;
  // Client: bodies the proxy challenged on this slot, sent again once its
  // login is answered (or its connection is gone).
  std::vector<u8> challenged;
  // Client: the slot's receive thread is inside an answer (from the read
  // of its first byte until the whole answer was read): only that thread
  // then closes the connection or marks the slot idle.
  bool reading = false;
};

struct KtlHttpRecordBase {
  K3HlpArtConn head{};  // first: address-table entries link here
};

struct HttpRecord : KtlHttpRecordBase {
  KtlHttpTunnel* tunnel = nullptr;
  std::mutex mu;  // slots, counters, stack
  std::condition_variable cv;
  Slot slot[kSlots];
  bool active = false;
  bool inSession = false;
  bool ended = false;
  u32 clientId = 0;
  u32 peerAddr = 0;
  u32 counter = 0;       // client: requests sent; server: responses counted
  u32 nextExpected = 1;  // client: response sequence; server: request record number
  std::vector<u8> pending;
  std::vector<std::pair<int, u32>> stack;
  int cursor = 0;
  int threads = 0;
  u8 peerStation[6] = {0};
  bool hasPeer = false;
  std::mutex sendMu;  // one request or response written at a time
  std::vector<u8> body;
  std::vector<u8> resend;  // client: bodies to send again (record lock)
  // A packet group being collected (send lock): it travels in one request.
  std::vector<u8> group;
  bool groupOpen = false;
  // Server: responses close the proxy's connections (abandoned stacked ones).
  bool forcedClose = false;
  // The single-socket exchange (one connection, slot 0), record lock.
  std::atomic<bool> single{false};
  u8 handshake = 255;       // server: 255 undecided, 0 proxy, 1 both ways at once, 2 neither
  bool escapeSent = false;  // server: an escape response went out
  bool closeFlag = false;   // the connection closes after the current message
  bool receiving = false;   // server: a request is being read
  u32 sent = 0;             // requests (client) or counted responses (server) sent
  bool tunnelFlag = false;  // client: TUNNEL or TEST received
  int testStatus = 0;       // client: 0 nothing yet, 1 watching, 2 TEST seen, 3 no TEST
  int unanswered = 0;       // client: requests without an answer
  bool sendInProgress = false;
  bool pollWaiting = false;  // client: a poll request is pending
  // Client: the last request sent (its escape name, or the body of a data
  // request), sent again once a login has answered the proxy's challenge.
  std::string lastEscape;
  std::vector<u8> lastBody;
  bool repeat = false;  // the last request was challenged
  // Server, a tunnel whose guest has not logged in (lines that guard their
  // guests): the time (steady clock, ms) by which it must carry an open
  // guest session, 0 while one is open or once a guest logged in; its open
  // guest sessions; whether a guest logged in; ended once (late or its
  // caller ended to make room). The record's caller is head.caller.
  std::atomic<long long> setupDeadlineMs{0};
  std::atomic<int> openSessions{0};
  std::atomic<bool> loggedIn{false};
  std::atomic<bool> shutDown{false};
};

HttpRecord* RecordOf(K3HlpArtConn* c) {
  return static_cast<HttpRecord*>(reinterpret_cast<KtlHttpRecordBase*>(c));
}

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::string AddressText(u32 addrN) {
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, &addrN, text, sizeof text) == nullptr) text[0] = 0;
  return text;
}

// Connections one record may keep stacked: a tunnel whose guest has not
// logged in (a caller before its login) keeps few, so that what such a
// caller holds in descriptors stays small.
u32 StackBound(const HttpRecord* rec) {
  return rec->head.caller.load() != 0 ? KTL_HTTP_STACK_BEFORE_LOGIN : KTL_HTTP_MAX_STACK;
}

}  // namespace

struct KtlHttpTunnel {
  K0Cb* net = nullptr;
  KtlTcpNet* tcp = nullptr;
  bool calling = false;
  std::string sendTo, uriHost, hostValue;
  sockaddr_in server{};
  u32 maxPacket = KTL_TCP_MAX_PACKET;
  std::atomic<u32> peerVersion{0};
  std::atomic<bool> hangup{false};
  std::atomic<bool> connectDone{false};
  bool underProxy = false;
  bool proxyPath = false;   // the Host value differs from the send-to address
  bool forceClose = false;  // server: close proxy connections when stacked ones are abandoned
  u32 callback = 0;
  void* userData = nullptr;
  bool logRequests = false, logResponses = false;
  u32 hibTimeout = 3;
  u32 tunnelWait[2] = {1000, 25000};  // poll waits of the single-socket client
  HttpRecord own;
  HttpRecord* records = nullptr;
  u32 recordCount = 0;
  std::mutex allocMu;  // slot allocation
  std::mutex wakeMu;
  std::condition_variable wakeCv;
  bool wake = false;
  std::atomic<int> recvThreads{0};
};

namespace {

// Process-wide list of tunnel servers (lock 33), searched for known tunnels.
std::vector<KtlHttpTunnel*>& Servers() {
  static auto* v = new std::vector<KtlHttpTunnel*>();
  return *v;
}

std::mutex gCallbackMu;
std::vector<KtlHttpCallbackFn>& Callbacks() {
  static auto* v = new std::vector<KtlHttpCallbackFn>();
  return *v;
}

KtlHttpTunnel* Tunnel(K0Cb* net) {
  KtlDrvPart* part = KtlDrvPartFind(net);
  return part != nullptr && part->tcpNet != nullptr ? part->tcpNet->http : nullptr;
}

void Wake(KtlHttpTunnel* t) {
  std::lock_guard<std::mutex> l(t->wakeMu);
  t->wake = true;
  t->wakeCv.notify_all();
}

bool Failed(K0Cb* net) {
  return net->K0CbHdErr >= 2 || net->K0CbHdErrSend >= 2;
}

// A header as the trace shows it: escaped, whether the peer or a proxy sent
// it or this side sends it (whose Host and URL may carry the host a relay
// named), so that its bytes, its own line breaks too, stay inside the one
// trace text.
void LogHeader(const char* what, const std::string& header) {
  std::string text = HttpHideAuthorization(header);
  size_t body = text.find("\r\n\r\n");
  if (body != std::string::npos) text.resize(body);
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\n%s<%s>", what, LogText(text).c_str());
}

bool WriteAll(int fd, const void* data, size_t n) {
  const u8* p = static_cast<const u8*>(data);
  size_t done = 0;
  while (done < n) {
    ssize_t r = KtlSock()->send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// The receive scan's byte source: the socket fd names when it is called.
HttpReadFn SocketReader(const int& fd) {
  return [&fd](u8* b, size_t n) -> int {
    ssize_t r;
    do {
      r = KtlSock()->recv(fd, b, n, 0);
    } while (r < 0 && errno == EINTR);
    return static_cast<int>(r);
  };
}

void CloseFd(int fd) {
  if (fd < 0) return;
  KtlDrvLog(K3LOG_SEV_DEBUG, "Closing socket %d ", fd);
  KtlSock()->shutdown(fd, SHUT_RDWR);
  KtlSock()->close(fd);
}

void Deliver(KtlHttpCallbackRecord* r, u32 handle) {
  KtlHttpCallbackFn fn = nullptr;
  {
    std::lock_guard<std::mutex> l(gCallbackMu);
    if (handle >= 1 && handle <= Callbacks().size()) fn = Callbacks()[handle - 1];
  }
  if (fn == nullptr) {
    delete r;
    return;
  }
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " HttpPost[");
  fn(r);
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "]HttpPost ");
}

void CallbackTimeout(KtlHttpTunnel* t) {
  if (t->callback == 0) return;
  auto* r = new KtlHttpCallbackRecord();
  r->net = t->net;
  r->status = KTL_HTTPCB_TIMEOUT;
  r->text = "HTTP authentication timeout";
  Deliver(r, t->callback);
}

bool TunnelHungUp(void* arg) {
  return static_cast<KtlHttpTunnel*>(arg)->hangup.load();
}

// Delivers one received packet (wire form in buffer) to the core.
// Returns false when the tunnel ends (no-more-session record).
bool DeliverPacket(K0Cb* net, HttpRecord* rec, u8* buffer, u32 length, u32 room) {
  u32 len = K3HlpConvertKTLPacket(net, buffer, 1, room);
  if (len == KTL_PACKET_BAD || len < 1) return true;
  (void)length;
  bool post = false;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    if (!rec->hasPeer) {
      std::memcpy(rec->peerStation, buffer + 20, 6);
      rec->hasPeer = true;
      post = true;
    }
  }
  if (post) KtlPostUserTCP(1, rec->peerStation, net);
  u16 offset = static_cast<u16>(buffer[5] | buffer[6] << 8);
  if ((buffer[1] & 0x01) != 0 && (buffer[1] & 0x10) == 0 && buffer[7] == 249 && offset == 249) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "\r\nTCP nomoresessionrecord recv.");
    net->K0CbHdErr = 323;
    return false;
  }
  if (!KtlTcpLinkPeer(net, &rec->head, buffer)) return true;
  if (KtlTcpFiltered(net, buffer)) return true;
  // A full ring holds this reader (and through TCP the sender) instead of
  // losing a packet the tunnel delivered.
  K0cRecvPostStream(net, buffer, len, TunnelHungUp, rec->tunnel);
  return true;
}

// ---------------------------------------------------------------------------
// Client

void ResetSlot(Slot& s) {
  s.fd = -1;
  s.state = ST_NONE;
  s.authState = AU_NONE;
}

// The bodies a slot still owes the server (challenged ones first, then the
// one waiting for its answer) go again in the next data request (record
// lock held).
void RequeueLocked(HttpRecord* rec, Slot& s) {
  for (std::vector<u8>* owed : {&s.challenged, &s.inFlight}) {
    if (owed->empty()) continue;
    if (!rec->resend.empty())
      rec->resend.insert(rec->resend.end(), kHttpSeparator, kHttpSeparator + 4);
    rec->resend.insert(rec->resend.end(), owed->begin(), owed->end());
    owed->clear();
  }
}

// Closes a slot's connection (record lock held); the method and the Basic
// text stay, so a re-opened connection presents them at once. What the
// slot still owed goes again on another request.
void CloseSlotLocked(HttpRecord* rec, int i) {
  Slot& s = rec->slot[i];
  if (s.fd >= 0) CloseFd(s.fd);
  RequeueLocked(rec, s);
  ResetSlot(s);
  s.reading = false;
  rec->cv.notify_all();
}

// The Proxy-Authorization value of a request on a slot (record lock held).
std::string SlotAuthValue(KtlHttpTunnel* t, HttpRecord* rec, int i, u32 record) {
  Slot& s = rec->slot[i];
  if (s.authMethod == KTL_HTTP_AUTH_DIGEST) {
    HttpSecret user, password;
    if (!HttpCredGet(&user, &password)) return {};
    return HttpDigestValue(user.str(), password.str(), s.digest, rec->clientId, record);
  }
  (void)t;
  return s.basic;
}

// Creates (when the slot has no socket) and, unless createOnly, connects
// the slot's socket. The caller has marked the slot ST_CONNECTING under the
// record lock (claimed). False on failure (errors set on the net).
bool ConnectSlot(KtlHttpTunnel* t, HttpRecord* rec, int i, bool forSending, bool createOnly) {
  K0Cb* net = t->net;
  const KtlSocketApi* so = KtlSock();
  int fd;
  {
    std::unique_lock<std::mutex> l(rec->mu);
    Slot& s = rec->slot[i];
    if (s.fd < 0) {
      if (s.ticks > 10) {
        rec->inSession = false;
        net->K0CbHdErr = 2114;
        net->K0CbHdErrSend = 2114;
        net->K0CbSndProtErr = 0;
        ResetSlot(s);
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR,
                      "BESTSTATUS=0 closing session allocatesocket> ");
        return false;
      }
      fd = so->socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) {
        KtlDrvLog(K3LOG_SEV_ERROR, "Could not create socket: %d ", fd);
        ResetSlot(s);
        return false;
      }
      KtlDrvLog(K3LOG_SEV_DEBUG, "Created socket: %d ", fd);
      SocketSetRcvBufSize(KTL_PROT_TCP, fd, 100000);
      SocketSetSndBufSize(KTL_PROT_TCP, fd, 100000);
      s.fd = fd;
      if (createOnly) {
        s.state = ST_CREATED;
        return true;
      }
    }
    fd = s.fd;
    s.state = ST_CONNECTING;
  }
  KtlDrvLog(K3LOG_SEV_DEBUG, " HTTP before pConnect to 0x%X (socket %d) ",
            t->server.sin_addr.s_addr, fd);
  int rc;
  do {
    rc = so->connect(fd, reinterpret_cast<const sockaddr*>(&t->server), sizeof t->server);
  } while (rc != 0 && errno == EINTR);
  std::unique_lock<std::mutex> l(rec->mu);
  Slot& s = rec->slot[i];
  if (rc != 0) {
    int err = errno;
    if (net->K0CbHdErrSend == 0) {
      net->K0CbHdErr = 2114;
      net->K0CbHdErrSend = 2114;
      net->K0CbProtErr = static_cast<u16>(err);
      KtlDrvLog(K3LOG_SEV_ERROR, "\r\nConnect failed! Error code=%d ", err);
    }
    so->close(fd);
    ResetSlot(s);
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "Connect error allocatesocket> ");
    return false;
  }
  ++s.ticks;
  KtlDrvLog(K3LOG_SEV_DEBUG, " HTTP after pConnect, socket = %d allocatesocket socketticks[%d]=%d",
            fd, i, s.ticks);
  SocketSetNoDelay(fd);
  s.state = forSending ? ST_RESERVED : ST_IDLE;
  rec->cv.notify_all();
  return true;
}

// An idle connection that the proxy has closed (or that shows bytes nobody
// asked for) is closed here, before a request is lost on it (record lock
// held). Only a slot that its receive thread has marked idle, and whose
// thread is not inside an answer, is closed: no request is outstanding on
// it and nobody reads its descriptor.
bool DropIfDeadLocked(HttpRecord* rec, int i) {
  Slot& s = rec->slot[i];
  if (s.fd < 0 || s.state != ST_IDLE || s.reading) return false;
  pollfd p{s.fd, POLLIN | POLLRDHUP, 0};
  if (KtlSock()->poll(&p, 1, 0) <= 0) return false;
  KtlDrvLog(K3LOG_SEV_DEBUG, "Idle connection closed by the peer: closing socket %d ", s.fd);
  CloseSlotLocked(rec, i);
  return true;
}

// Claims slot i for connecting when it has no connection (record lock held).
bool ClaimLocked(HttpRecord* rec, int i) {
  int st = rec->slot[i].state;
  if (st != ST_NONE && st != ST_CREATED) return false;
  rec->slot[i].state = ST_CONNECTING;
  return true;
}

// Picks a slot: for sending an idle one (reserved for the caller), else a
// slot without a connection that is then connected (createOnly: created).
int allocatesocket(KtlHttpTunnel* t, bool forSending, bool createOnly) {
  HttpRecord* rec = &t->own;
  for (int attempt = 0; attempt <= 5; ++attempt) {
    if (t->hangup.load() || Failed(t->net)) return -1;
    int best = -1;
    {
      std::lock_guard<std::mutex> al(t->allocMu);
      std::lock_guard<std::mutex> l(rec->mu);
      const int wanted = createOnly ? ST_NONE : forSending ? ST_IDLE : ST_CREATED;
      int start = 0;
      if (rec->slot[0].authState != AU_NONE && t->peerVersion.load() >= KTL_HTTP_MULTI_SOCKET_MIN)
        start = static_cast<int>(rec->nextExpected % kSlots) + 1;
      int bestState = -1;
      for (int k = 0; k < kSlots; ++k) {
        int i = (start + k) % kSlots;
        // Slots without a receive thread cannot be read yet.
        if (!rec->slot[i].threadStarted) continue;
        DropIfDeadLocked(rec, i);
        int st = rec->slot[i].state;
        if (st <= wanted && st > bestState && st != ST_CONNECTING) {
          best = i;
          bestState = st;
          if (st == wanted) break;
        }
      }
      if (best >= 0 && bestState == ST_IDLE) {
        rec->slot[best].state = ST_RESERVED;
        return best;
      }
      if (best >= 0 && !ClaimLocked(rec, best)) best = -1;
    }
    if (best >= 0) {
      if (!ConnectSlot(t, rec, best, forSending, createOnly)) return -1;
      return best;
    }
    if (!forSending) return -1;
    if (attempt < 5) K3HlpSleep(100);
  }
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " -1 allocatesocket!> ");
  return -1;
}

bool SendOnSlot(KtlHttpTunnel* t, HttpRecord* rec, int i, const std::string& header,
                const std::vector<u8>* body) {
  int fd;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    fd = rec->slot[i].fd;
  }
  bool ok = fd >= 0 && WriteAll(fd, header.data(), header.size());
  if (ok && body != nullptr && !body->empty()) ok = WriteAll(fd, body->data(), body->size());
  const int error = ok ? 0 : errno;
  std::lock_guard<std::mutex> l(rec->mu);
  if (!ok && fd >= 0 && rec->slot[i].fd == fd && t->net->K0CbStatus == K0ST_SESSION &&
      !t->hangup.load()) {
    // The proxy closed the connection as the request went out (a proxy
    // closes idle connections when it likes): the connection is dropped,
    // its body goes again on another one and the tunnel goes on (a server
    // that is gone fails the next connect).
    KtlDrvLog(K3LOG_SEV_DEBUG,
              "Socket %d closed under a request (error %d): dropped, the request goes again ", fd,
              error);
    CloseSlotLocked(rec, i);
    Wake(t);
    return false;
  }
  if (!ok) {
    rec->inSession = false;
    t->net->K0CbHdErr = 2118;
    t->net->K0CbHdErrSend = 2118;
    t->net->K0CbSndProtErr = getlasterror();
    KtlDrvLog(K3LOG_SEV_ERROR, "HTTPSendRequest pSend failed %d\r\n", errno);
    return false;
  }
  if (rec->slot[i].state != ST_SENT_CLOSE) rec->slot[i].state = ST_SENT;
  rec->cv.notify_all();
  return true;
}

HttpRequestSpec BaseRequest(KtlHttpTunnel* t, HttpRecord* rec) {
  HttpRequestSpec r;
  r.uriHost = t->uriHost;
  r.clientId = rec->clientId;
  r.host = t->hostValue;
  return r;
}

// HTTPSendRequest's answer when the slot it was to use has a request
// outstanding (nothing was sent).
constexpr int kSlotBusy = -2;

// One escape request (CONNECT, LOGIN, DUMMY, CLOSE); the slot used or -1.
// A given slot that the caller has reserved is used as it is; one the
// caller has not (a LOGIN) is taken here only when no request is
// outstanding on it (else kSlotBusy): a request behind another on one
// connection would have its answer taken for the other's.
int HTTPSendRequest(KtlHttpTunnel* t, const char* name, bool newClientId, int slot,
                    bool reserved = true) {
  HttpRecord* rec = &t->own;
  std::lock_guard<std::mutex> sl(rec->sendMu);
  KtlDrvLog(K3LOG_SEV_DEBUG, "SendRequest:%s", name);
  if (newClientId) {
    std::lock_guard<std::mutex> l(rec->mu);
    rec->clientId = HttpNewClientId();
  }
  int i = -1;
  if (slot >= 0) {
    bool claimed;
    {
      std::lock_guard<std::mutex> l(rec->mu);
      Slot& s = rec->slot[slot];
      DropIfDeadLocked(rec, slot);
      if (!reserved && s.fd >= 0 && s.state == ST_IDLE) s.state = ST_RESERVED;
      if (!reserved && s.fd >= 0 && s.state != ST_RESERVED && s.state != ST_CREATED) {
        KtlDrvLog(K3LOG_SEV_DEBUG, "SendRequest:%s waits: a request is outstanding on socket %d",
                  name, s.fd);
        return kSlotBusy;
      }
      if (s.state != ST_NONE && s.state != ST_CREATED && s.fd >= 0) i = slot;
      // A proxy that closes its connections after each answer: the slot's
      // own request goes on a new connection of the same slot.
      claimed = i < 0 && s.threadStarted && ClaimLocked(rec, slot);
      if (!reserved && i < 0 && !claimed) return kSlotBusy;
    }
    if (claimed && ConnectSlot(t, rec, slot, true, false)) i = slot;
    if (!reserved && i < 0) return -1;
  }
  if (i < 0) i = allocatesocket(t, true, false);
  if (i < 0) return -1;
  std::string header;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    Slot& s = rec->slot[i];
    // A LOGIN takes the number of the request the proxy challenged (the
    // slot's last), so that the server finds no gap in its numbers.
    u32 record;
    if (std::strcmp(name, "LOGIN") == 0 && s.authState != AU_ACCEPTED) {
      record = s.authSeq;
    } else {
      record = ++rec->counter;
      s.authSeq = record;
    }
    HttpRequestSpec r = BaseRequest(t, rec);
    r.auth = SlotAuthValue(t, rec, i, record);
    r.record = record;
    r.escape = name;
    r.contentLength = static_cast<u32>(std::strlen(name) + 2);
    header = buildHTTPrequest(r);
  }
  if (t->logRequests)
    LogHeader("HTTPPOST", header);
  else
    KtlDrvLog(K3LOG_SEV_DEBUG, "HTTPPOST(%u)<%s>", rec->counter, name);
  return SendOnSlot(t, rec, i, header, nullptr) ? i : -1;
}

// Sends the queued body in a data request (send lock held); false when no
// slot was free (the body stays queued).
bool FlushBody(KtlHttpTunnel* t) {
  HttpRecord* rec = &t->own;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    if (!rec->resend.empty()) {
      if (!rec->body.empty())
        rec->resend.insert(rec->resend.end(), kHttpSeparator, kHttpSeparator + 4);
      rec->resend.insert(rec->resend.end(), rec->body.begin(), rec->body.end());
      rec->body.swap(rec->resend);
      rec->resend.clear();
    }
  }
  if (rec->body.empty()) return true;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    if (rec->clientId == 0) rec->clientId = HttpNewClientId();
  }
  int i = allocatesocket(t, true, false);
  if (i < 0) return false;
  std::string header;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    Slot& s = rec->slot[i];
    u32 record = ++rec->counter;
    s.authSeq = record;
    HttpRequestSpec r = BaseRequest(t, rec);
    r.auth = SlotAuthValue(t, rec, i, record);
    r.record = record;
    r.contentLength = static_cast<u32>(rec->body.size());
    header = buildHTTPrequest(r);
  }
  if (t->logRequests)
    LogHeader("HTTPPOST", header);
  else
    KtlDrvLog(K3LOG_SEV_DEBUG, "HTTPPOST(%u) DATA(%u)", rec->counter,
              static_cast<u32>(rec->body.size()));
  if (Failed(t->net)) return false;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    rec->slot[i].inFlight = rec->body;
  }
  bool ok = SendOnSlot(t, rec, i, header, &rec->body);
  rec->body.clear();
  return ok;
}

// Packet groups (send lock held): a packet with flags 0x11 and offset 0
// opens a group, one with flags 0x91 closes it, and the packets between
// travel together in one request. True with the data to queue (the packet,
// or the closed group with separators between its packets); false while
// the group is still open. Level 2 may give a record up before its last
// packet went (it sends it again, marked as a retransmission, after a NAK
// or a time-out): a retransmitted packet or the start of another group
// ends the open group early, so that its packets go as they are instead of
// waiting for an end that never comes.
bool GroupPacket(HttpRecord* rec, const u8* packet, u32 length, std::vector<u8>* data) {
  const u8 flags = packet[1];
  const bool opens = flags == 0x11 && packet[5] == 0 && packet[6] == 0;
  std::vector<u8> cut;
  if (rec->groupOpen && (opens || (flags & KxPacTyRetrans) != 0)) {
    KtlDrvLog(K3LOG_SEV_DEBUG, "KTLPACKET cut ");
    cut.swap(rec->group);
    rec->groupOpen = false;
  }
  if (!rec->groupOpen && !opens) {
    data->swap(cut);
    if (!data->empty()) data->insert(data->end(), kHttpSeparator, kHttpSeparator + 4);
    data->insert(data->end(), packet, packet + length);
    return true;
  }
  KtlDrvLog(K3LOG_SEV_DEBUG, rec->groupOpen ? "KTLP collect " : "\r\nKTLP new ");
  rec->groupOpen = true;
  if (!rec->group.empty()) rec->group.insert(rec->group.end(), kHttpSeparator, kHttpSeparator + 4);
  rec->group.insert(rec->group.end(), packet, packet + length);
  if (flags != 0x91) {
    if (cut.empty()) return false;
    data->swap(cut);
    return true;
  }
  KtlDrvLog(K3LOG_SEV_DEBUG, "KTLPACKET end ");
  data->swap(rec->group);
  rec->group.clear();
  rec->groupOpen = false;
  return true;
}

// Appends data to the request body (send lock held).
void QueueBody(HttpRecord* rec, const std::vector<u8>& data) {
  if (!rec->body.empty()) rec->body.insert(rec->body.end(), kHttpSeparator, kHttpSeparator + 4);
  rec->body.insert(rec->body.end(), data.begin(), data.end());
}

// Queues a wire-form packet and sends what is queued.
void HTTPSend(KtlHttpTunnel* t, const u8* packet, u32 length) {
  HttpRecord* rec = &t->own;
  std::lock_guard<std::mutex> sl(rec->sendMu);
  if (packet != nullptr && length != 0) {
    std::vector<u8> data;
    if (!GroupPacket(rec, packet, length, &data)) return;
    QueueBody(rec, data);
  }
  FlushBody(t);
}

// Sends the NTLM negotiate request on a slot (record lock not held).
void HTTPNtlmSendChallengeRequest(KtlHttpTunnel* t, int i) {
  HttpRecord* rec = &t->own;
  char host[256] = {0};
  gethostname(host, sizeof host - 1);
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\ngethostname() returns <%s>", host);
  std::lock_guard<std::mutex> sl(rec->sendMu);
  bool claimed;
  {
    // The negotiation needs a connection of its own (the challenge that
    // asked for it may have closed the old one).
    std::lock_guard<std::mutex> l(rec->mu);
    claimed = rec->slot[i].fd < 0 && ClaimLocked(rec, i);
    // Reserved, so that no idle check closes it under the request.
    if (rec->slot[i].fd >= 0 && rec->slot[i].state == ST_IDLE) rec->slot[i].state = ST_RESERVED;
  }
  if (claimed && !ConnectSlot(t, rec, i, true, false)) return;
  std::string header;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    HttpRequestSpec r = BaseRequest(t, rec);
    r.auth = HttpNtlmNegotiate(host);
    r.record = rec->slot[i].authSeq;
    r.contentLength = 0;
    header = buildHTTPrequest(r);
  }
  if (!SendOnSlot(t, rec, i, header, nullptr))
    KtlDrvLog(K3LOG_SEV_ERROR, "\r\nSend NTLM challenge request failed\r\n");
}

u16 TCPHttpLoginInternal(KtlHttpTunnel* t, const char* user, const char* password, int i) {
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nHTTPLogin pK0Cb 0x%lx ",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(t->net)));
  HttpRecord* rec = &t->own;
  std::lock_guard<std::mutex> l(rec->mu);
  Slot& s = rec->slot[i];
  if (user == nullptr && password == nullptr) {
    s.authState = AU_FAILED;
    KtlDrvLog(K3LOG_SEV_DEBUG, "authstat cancel <%u> ", s.authState);
    rec->cv.notify_all();
    return 0;
  }
  if (user == nullptr || password == nullptr || std::strlen(user) >= 256 ||
      std::strlen(password) >= 256)
    return 1;
  KtlDrvLog(K3LOG_SEV_DEBUG, "authmeth %u ", s.authMethod);
  if (s.authMethod == KTL_HTTP_AUTH_BASIC) {
    s.basic = HttpBasicValue(user, password);
    if (s.basic.empty()) {
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "authstat <err> ");
      return 1;
    }
  } else if (s.authMethod != KTL_HTTP_AUTH_DIGEST) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, "Unsupported authorization method ");
    s.authState = AU_FAILED;
    rec->cv.notify_all();
    return 1;
  }
  s.authState = AU_READY;
  KtlDrvLog(K3LOG_SEV_DEBUG, "authstat <%u> ", s.authState);
  rec->cv.notify_all();
  Wake(t);
  return 0;
}

// A 401 or 407 answer on a slot. False: give up the header (close the slot).
bool HandleChallenge(KtlHttpTunnel* t, int i, const HttpHeader& h) {
  HttpRecord* rec = &t->own;
  K0Cb* net = t->net;
  t->underProxy = true;
  u8 state;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    rec->slot[i].accepted = false;
    if (rec->slot[i].authState != AU_NTLM_SENT) rec->slot[i].authState = AU_DEMANDED;
    state = rec->slot[i].authState;
  }
  // A challenge that cannot be met fails the slot at once, so the tunnel
  // ends with the authentication error instead of waiting out its limit.
  if (t->callback == 0) {
    std::lock_guard<std::mutex> l(rec->mu);
    rec->slot[i].authState = AU_FAILED;
    rec->cv.notify_all();
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING,
                  "\r\nNo HTTP callback. Receive thread will terminate ");
    return true;
  }
  HttpChallenge c = HttpChooseChallenge(h.text, h.lower);
  if (c.method == KTL_HTTP_AUTH_NONE) {
    std::lock_guard<std::mutex> l(rec->mu);
    rec->slot[i].authState = AU_FAILED;
    rec->cv.notify_all();
    return true;
  }
  auto* r = new KtlHttpCallbackRecord();
  r->user = t->userData;
  r->net = net;
  r->text = h.text;
  r->method = c.word;
  bool deliver = true;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    Slot& s = rec->slot[i];
    s.authMethod = c.method;
    if (c.method == KTL_HTTP_AUTH_BASIC) {
      r->status = KTL_HTTPCB_BASIC;
      r->realm = c.realm;
    } else if (c.method == KTL_HTTP_AUTH_DIGEST) {
      r->status = KTL_HTTPCB_DIGEST;
      HttpDigestNewNonce(&s.digest, c.realm, c.nonce, c.opaque);
      r->realm = c.realm;
    } else if (state == AU_DEMANDED) {
      s.authState = AU_NTLM_SENT;
      deliver = false;
    } else if (state == AU_NTLM_SENT) {
      s.authState = AU_DEMANDED;
      r->status = KTL_HTTPCB_NTLM;
      r->realm = "Proxy Server";
      HttpNtlmChallenge ch;
      if (HttpNtlmParseChallenge(HttpBase64Decode(c.ntlmToken), &ch)) {
        s.digest.nonce.assign(reinterpret_cast<const char*>(ch.challenge), 8);
        s.digest.realm.assign(ch.rawName.begin(), ch.rawName.end());
        if (!ch.targetName.empty()) r->realm = ch.targetName;
      }
    } else {
      KtlDrvLog(K3LOG_SEV_ERROR, "\r\nInternal error. Status %d ", state);
      delete r;
      return false;
    }
  }
  if (!deliver) {
    delete r;
    HTTPNtlmSendChallengeRequest(t, i);
    return true;
  }
  bool ask;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    Slot& s = rec->slot[i];
    if (s.authState != AU_ACCEPTED && s.authState != AU_NTLM_SENT) s.authState = AU_ASKING;
    // The single connection is asked for on every challenge: the login
    // then goes out on it in a LOGIN request.
    ask = i == 0 && (net->K0CbStatus == K0ST_CALLING || rec->single.load());
  }
  if (ask) {
    if (t->hangup.load()) r->user = nullptr;
    Deliver(r, t->callback);
    return true;
  }
  delete r;
  HttpSecret user, password;
  if (HttpCredGet(&user, &password) &&
      TCPHttpLoginInternal(t, user.str().c_str(), password.str().c_str(), i) == 0)
    return true;
  // No login follows on this slot: what it challenged goes on another.
  {
    std::lock_guard<std::mutex> l(rec->mu);
    RequeueLocked(rec, rec->slot[i]);
  }
  Wake(t);
  return true;
}

void CallbackFailure(KtlHttpTunnel* t, const HttpHeader& h) {
  auto* r = new KtlHttpCallbackRecord();
  r->net = t->net;
  r->status = KTL_HTTPCB_FAILURE;
  r->text = h.text;
  Deliver(r, t->callback);
}

// ---------------------------------------------------------------------------
// Client, single-socket exchange: one connection (slot 0) on which requests
// and responses alternate unless the path passes data both ways at once.

// Re-opens slot 0's connection when the proxy closed it; false on failure.
bool ReconnectOld(KtlHttpTunnel* t, HttpRecord* rec) {
  bool claimed;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    if (rec->slot[0].fd >= 0) return true;
    KtlDrvLog(K3LOG_SEV_DEBUG, "Reconnecting... ");
    claimed = ClaimLocked(rec, 0);
  }
  if (!claimed || !ConnectSlot(t, rec, 0, true, false)) return false;
  std::lock_guard<std::mutex> l(rec->mu);
  KtlDrvLog(K3LOG_SEV_DEBUG, "Reconnected socket %d ", rec->slot[0].fd);
  rec->cv.notify_all();
  return true;
}

// Writes one single-socket request (send lock held): an escape request when
// escape is given, else a data request with body.
bool SendOld(KtlHttpTunnel* t, HttpRecord* rec, const char* escape, const std::vector<u8>* body,
             bool newClientId) {
  {
    std::lock_guard<std::mutex> l(rec->mu);
    rec->sendInProgress = true;
    if (newClientId || rec->clientId == 0) rec->clientId = HttpNewClientId();
  }
  bool ok = ReconnectOld(t, rec);
  std::string header;
  int fd = -1;
  if (ok) {
    std::lock_guard<std::mutex> l(rec->mu);
    u32 record = ++rec->sent;
    const bool login = escape != nullptr && std::strcmp(escape, "LOGIN") == 0;
    // A LOGIN with a Basic text names the tunnel's first record.
    if (login && rec->slot[0].authMethod == KTL_HTTP_AUTH_BASIC && !rec->slot[0].basic.empty())
      record = 1;
    HttpRequestSpec r = BaseRequest(t, rec);
    r.absolute = t->proxyPath;
    if (t->proxyPath)
      r.auth = SlotAuthValue(t, rec, 0, record);
    else
      r.host = t->sendTo;
    r.record = record;
    if (!login && (escape == nullptr || std::strcmp(escape, "CLOSE") != 0)) {
      rec->lastEscape = escape != nullptr ? escape : "";
      if (escape == nullptr)
        rec->lastBody = *body;
      else
        rec->lastBody.clear();
      rec->repeat = false;
    }
    r.escape = escape != nullptr ? escape : "";
    r.contentLength = escape != nullptr ? static_cast<u32>(std::strlen(escape) + 2)
                                        : static_cast<u32>(body->size());
    header = buildHTTPrequestOld(r);
    fd = rec->slot[0].fd;
    // Counted before its bytes go: the receive thread may read the answer
    // before this thread runs again, and counts it off then.
    if (fd >= 0) ++rec->unanswered;
  }
  if (ok) {
    if (t->logRequests)
      LogHeader("HTTPPOST", header);
    else if (escape != nullptr)
      KtlDrvLog(K3LOG_SEV_DEBUG, "HTTPPOST(%u)<%s>", rec->sent, escape);
    else
      KtlDrvLog(K3LOG_SEV_DEBUG, "HTTPPOST(%u) DATA(%u)", rec->sent,
                static_cast<u32>(body->size()));
    ok = fd >= 0 && WriteAll(fd, header.data(), header.size());
    if (ok && body != nullptr && !body->empty()) ok = WriteAll(fd, body->data(), body->size());
  }
  std::lock_guard<std::mutex> l(rec->mu);
  rec->sendInProgress = false;
  if (!ok) {
    // No answer comes to a request that did not go.
    if (fd >= 0 && rec->unanswered > 0) --rec->unanswered;
    rec->inSession = false;
    t->net->K0CbHdErr = 2118;
    t->net->K0CbHdErrSend = 2118;
    t->net->K0CbSndProtErr = getlasterror();
    KtlDrvLog(K3LOG_SEV_ERROR, "HTTPSendRequest pSend failed\r\n");
  } else {
    KtlDrvLog(K3LOG_SEV_DEBUG, "ok excess (%d)\r\n", rec->unanswered);
  }
  rec->cv.notify_all();
  return ok;
}

// Slot 0 waits for the proxy to take a login (record lock held): nothing
// but the LOGIN request goes out meanwhile, or the proxy challenges it too.
bool LoginPendingLocked(HttpRecord* rec) {
  const u8 st = rec->slot[0].authState;
  return st == AU_DEMANDED || st == AU_READY || st == AU_ASKING || st == AU_LOGIN_SENT;
}

// What PutBackChallenged did with the request the proxy had challenged.
enum class Challenged { kNone, kSent, kQueued };

// The proxy took the login: the request it had challenged goes again
// before anything else (send lock held). An escape request is sent now (a
// poll needs no repeat: the next turn polls anyway); the data of a data
// request is queued ahead of what was queued meanwhile.
Challenged PutBackChallenged(KtlHttpTunnel* t) {
  HttpRecord* rec = &t->own;
  std::string escape;
  std::vector<u8> body;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    if (!rec->repeat || rec->slot[0].authState != AU_ACCEPTED) return Challenged::kNone;
    rec->repeat = false;
    escape = rec->lastEscape;
    body = rec->lastBody;
  }
  KtlDrvLog(K3LOG_SEV_DEBUG, "Challenged request sent again ");
  if (!escape.empty()) {
    if (escape == "DUMMY") return Challenged::kNone;
    SendOld(t, rec, escape.c_str(), nullptr, false);
    return Challenged::kSent;
  }
  if (!rec->body.empty()) body.insert(body.end(), kHttpSeparator, kHttpSeparator + 4);
  body.insert(body.end(), rec->body.begin(), rec->body.end());
  rec->body.swap(body);
  return Challenged::kQueued;
}

// Queues a packet (or, without one, polls) and sends when it is this
// side's turn (send lock held).
void HTTPSendOld(KtlHttpTunnel* t, const u8* packet, u32 length) {
  HttpRecord* rec = &t->own;
  if (packet != nullptr && length != 0) {
    std::vector<u8> data;
    if (!GroupPacket(rec, packet, length, &data)) return;
    QueueBody(rec, data);
  }
  {
    std::lock_guard<std::mutex> l(rec->mu);
    if (LoginPendingLocked(rec)) {
      KtlDrvLog(K3LOG_SEV_DEBUG, "awaiting login ");
      return;
    }
  }
  // Whoever sends first after the login, the challenged request goes first.
  if (PutBackChallenged(t) == Challenged::kSent) return;
  if (packet != nullptr && length != 0) {
  } else if (rec->groupOpen) {
    KtlDrvLog(K3LOG_SEV_DEBUG, "No dummy, awaiting last packet");
    return;
  } else if (rec->body.empty()) {
    SendOld(t, rec, "DUMMY", nullptr, false);
    return;
  }
  {
    std::lock_guard<std::mutex> l(rec->mu);
    KtlDrvLog(K3LOG_SEV_DEBUG, "excess (%d) test status (%d) ", rec->unanswered, rec->testStatus);
    if (!rec->tunnelFlag && (rec->testStatus <= 1 || rec->unanswered > 0 || rec->closeFlag)) {
      KtlDrvLog(K3LOG_SEV_DEBUG, "awaiting ball ");
      return;
    }
  }
  std::vector<u8> body;
  body.swap(rec->body);
  SendOld(t, rec, nullptr, &body, false);
}

bool RunningClient(KtlHttpTunnel* t) {
  u8 st = t->net->K0CbStatus;
  return !t->hangup.load() && (st == K0ST_CALLING || st == K0ST_SESSION) && !Failed(t->net);
}

// Sends LOGIN once the application has given credentials for a challenge
// on the single connection, when it is this side's turn.
void SendLoginOld(KtlHttpTunnel* t) {
  HttpRecord* rec = &t->own;
  std::lock_guard<std::mutex> sl(rec->sendMu);
  {
    std::lock_guard<std::mutex> l(rec->mu);
    if (rec->slot[0].authState != AU_READY || rec->sendInProgress || rec->closeFlag ||
        (!rec->tunnelFlag && rec->unanswered > 0))
      return;
    rec->slot[0].authState = AU_LOGIN_SENT;
  }
  if (RunningClient(t)) SendOld(t, rec, "LOGIN", nullptr, false);
}

// The proxy took the login: the request it had challenged goes again,
// ahead of what was queued meanwhile (send lock not held).
void RepeatChallenged(KtlHttpTunnel* t) {
  HttpRecord* rec = &t->own;
  std::lock_guard<std::mutex> sl(rec->sendMu);
  if (RunningClient(t) && PutBackChallenged(t) == Challenged::kQueued) HTTPSendOld(t, nullptr, 0);
}

// This side's turn after a complete response: send what is queued, or
// poll with DUMMY so that the server can answer.
void TakeBall(KtlHttpTunnel* t) {
  HttpRecord* rec = &t->own;
  std::lock_guard<std::mutex> sl(rec->sendMu);
  {
    std::lock_guard<std::mutex> l(rec->mu);
    if (!rec->inSession || rec->tunnelFlag || rec->testStatus <= 1 || rec->unanswered > 0 ||
        rec->sendInProgress)
      return;
  }
  if (RunningClient(t)) HTTPSendOld(t, nullptr, 0);
}

// Test watch: without TEST within six checks of 400 ms requests and
// responses alternate.
void WaitingForTestThread(void* argument) {
  KtlHttpTunnel* t = static_cast<KtlHttpTunnel*>(argument);
  HttpRecord* rec = &t->own;
  bool expired = false;
  {
    std::unique_lock<std::mutex> l(rec->mu);
    for (int k = 0; k < 6 && rec->testStatus != 2 && !t->hangup.load(); ++k)
      rec->cv.wait_for(l, milliseconds(400),
                       [&] { return rec->testStatus == 2 || t->hangup.load(); });
    if (rec->testStatus == 2) {
      KtlDrvLog(K3LOG_SEV_DEBUG, "[TEST detected]");
    } else {
      KtlDrvLog(K3LOG_SEV_DEBUG, "[TEST timeout]");
      rec->testStatus = 3;
      expired = true;
    }
  }
  // What was queued while the watch ran goes out now.
  if (expired) TakeBall(t);
  KtlDrvThreadLeave(t->net);
}

// Poll request through a proxy in tunnel behaviour: keeps a request
// waiting at the proxy.
void HTTPClientRequestThread(void* argument) {
  KtlHttpTunnel* t = static_cast<KtlHttpTunnel*>(argument);
  HttpRecord* rec = &t->own;
  bool send;
  {
    std::unique_lock<std::mutex> l(rec->mu);
    const u32 sent = rec->sent;
    const u32 wait = rec->tunnelFlag ? t->tunnelWait[1] : t->tunnelWait[0];
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nRequestThread wait %u ", wait);
    rec->cv.wait_for(l, milliseconds(wait), [&] { return rec->sent != sent || t->hangup.load(); });
    rec->pollWaiting = false;
    send = !rec->sendInProgress && !t->hangup.load();
  }
  if (send) {
    std::lock_guard<std::mutex> sl(rec->sendMu);
    if (RunningClient(t)) HTTPSendOld(t, nullptr, 0);
  }
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nRequestThread end ");
  KtlDrvThreadLeave(t->net);
}

void StartHelper(KtlHttpTunnel* t, void (*body)(void*), const char* failure) {
  KtlDrvThreadEnter(t->net);
  if (K3HlpBeginThread(body, 8192, t) == 0xFFFFFFFFu) {
    KtlDrvThreadLeave(t->net);
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, failure);
  }
}

// Reads the single-socket responses on slot 0 until the tunnel ends;
// false when a no-more-session record ended it.
bool ClientOldLoop(KtlHttpTunnel* t, HttpScanner& scan, int& fd, u8* buffer, u32 room) {
  HttpRecord* rec = &t->own;
  K0Cb* net = t->net;
  u32 contentLength = 0, contentRead = 0;
  bool inMessage = false;
  // Taking turns, each answer has its request, but for the server's TEST
  // and TUNNEL, which may come on their own: an answer that came with no
  // request outstanding (its status), told as the peer's fault once its
  // first record shows it is neither.
  int unasked = 0;
  auto tellUnasked = [&unasked] {
    if (unasked != 0)
      KtlDrvLog(K3LOG_SEV_WARNING,
                "HTTP answer (%d) to no request: the peer answered more than it was asked ",
                unasked);
    unasked = 0;
  };
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nSingle-socket exchange ");
  {
    std::lock_guard<std::mutex> l(rec->mu);
    rec->sent = rec->counter;
    // The answer to CONNECT was the first record: the test watch starts.
    if (rec->testStatus == 0) rec->testStatus = 1;
  }
  StartHelper(t, WaitingForTestThread, "\r\nTest watch cannot be started ");
  auto closeSlot = [&] {
    std::lock_guard<std::mutex> l(rec->mu);
    if (rec->slot[0].fd == fd && fd >= 0) {
      KtlDrvLog(K3LOG_SEV_DEBUG, "Proxy request: Closing socket %d ", fd);
      CloseSlotLocked(rec, 0);
    }
    rec->closeFlag = false;
    fd = -1;
  };
  // A complete response: the other side's turn is over.
  auto complete = [&] {
    inMessage = false;
    bool closing, tunnel, poll = false;
    {
      std::lock_guard<std::mutex> l(rec->mu);
      closing = rec->closeFlag;
      tunnel = rec->tunnelFlag;
      if (tunnel && t->proxyPath && !rec->pollWaiting) poll = rec->pollWaiting = true;
    }
    if (closing) closeSlot();
    SendLoginOld(t);
    RepeatChallenged(t);
    if (poll)
      StartHelper(t, HTTPClientRequestThread, "\r\nHTTP keep alive thread cannot be started ");
    if (!tunnel) TakeBall(t);
  };
  // The connection ended: through a proxy the next request re-opens it;
  // a direct connection was the tunnel.
  auto lost = [&]() -> bool {
    inMessage = false;
    closeSlot();
    {
      std::lock_guard<std::mutex> l(rec->mu);
      if (rec->unanswered > 0) --rec->unanswered;
    }
    if (t->hangup.load()) return false;
    if (!t->proxyPath) {
      if (net->K0CbHdErr == 0) net->K0CbHdErr = 2117;
      Wake(t);
      return false;
    }
    TakeBall(t);
    return true;
  };
  while (RunningClient(t)) {
    if (!inMessage) {
      std::unique_lock<std::mutex> l(rec->mu);
      rec->cv.wait_for(l, milliseconds(200),
                       [&] { return t->hangup.load() || rec->slot[0].fd >= 0; });
      if (rec->slot[0].fd < 0) continue;
      fd = rec->slot[0].fd;
    }
    HttpScanResult item = scan.Next(buffer, t->maxPacket);
    switch (item.kind) {
      case HttpItem::Closed:
        KtlDrvLog(K3LOG_SEV_DEBUG, "Sign scan: socket %d closed. ", fd);
        if (!lost()) return true;
        break;
      case HttpItem::BadHeader:
        KtlDrvLog(K3LOG_SEV_DEBUG, "GiveUpOnHttpHeader: Closing socket %d ", fd);
        if (!lost()) return true;
        break;
      case HttpItem::TooLarge:
        ++net->K0CbCrcErrors;
        break;
      case HttpItem::Header: {
        const HttpHeader& h = item.header;
        ++net->K0CbPacketsReceived;
        if (t->logResponses) LogHeader("HTTP response", h.text);
        KtlDrvLog(K3LOG_SEV_DEBUG, "answer (%d)\r\n", h.status);
        contentLength = h.hasLength ? h.contentLength : 0;
        contentRead = 0;
        inMessage = contentLength > 0;
        bool loginRefused = false;
        {
          std::lock_guard<std::mutex> l(rec->mu);
          if (rec->unanswered > 0)
            --rec->unanswered;
          else if (!rec->tunnelFlag)
            unasked = h.status;
          KtlDrvLog(K3LOG_SEV_DEBUG, "excess requests (%d) ", rec->unanswered);
          if (h.close) rec->closeFlag = true;
          if (h.status == 200) {
            rec->slot[0].authState = AU_ACCEPTED;
            if (rec->slot[0].authMethod == KTL_HTTP_AUTH_DIGEST) ++rec->slot[0].digest.nonceCount;
          } else if (rec->slot[0].authState == AU_LOGIN_SENT && t->callback != 0) {
            loginRefused = true;
          } else if (h.status == 401 || h.status == 407) {
            rec->repeat = true;
          }
        }
        if (h.status == 200) {
          if (!inMessage) {
            tellUnasked();
            complete();
          }
          break;
        }
        tellUnasked();
        // Any other answer: its body is read and dropped.
        u8 sink[512];
        bool ok = true;
        for (u32 left = contentLength; left > 0 && ok;) {
          int n = scan.read(sink, left < sizeof sink ? left : sizeof sink);
          if (n <= 0)
            ok = false;
          else
            left -= static_cast<u32>(n);
        }
        inMessage = false;
        bool giveUp = !ok || h.status == 502;
        if (loginRefused) {
          // The proxy refused the credentials: the application is told and
          // the tunnel ends (as a refused login while connecting does).
          {
            std::lock_guard<std::mutex> l(rec->mu);
            rec->slot[0].authState = AU_FAILED;
          }
          CallbackFailure(t, h);
          net->K0CbHdErr = 304;
          Wake(t);
          return true;
        } else if (h.status == 401 || h.status == 407) {
          giveUp = !HandleChallenge(t, 0, h) || giveUp;
        } else if (h.status != 100 && h.status != 502) {
          {
            std::lock_guard<std::mutex> l(rec->mu);
            rec->slot[0].authState = AU_FAILED;
          }
          if (t->callback != 0)
            CallbackFailure(t, h);
          else
            giveUp = true;
        }
        if (giveUp) {
          KtlDrvLog(K3LOG_SEV_DEBUG, "GiveUpOnHttpHeader: Closing socket %d ", fd);
          if (!lost()) return true;
        } else {
          complete();
        }
        break;
      }
      case HttpItem::Packet: {
        contentRead += item.consumed;
        const bool done = contentRead >= contentLength;
        tellUnasked();
        if (!DeliverPacket(net, rec, buffer, item.packetLength, room)) {
          Wake(t);
          return false;
        }
        if (done) complete();
        break;
      }
      case HttpItem::Escape: {
        contentRead += item.consumed;
        KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nRead esc<%s> ", LogText(item.escape.c_str()).c_str());
        if (item.escape == "TEST" || item.escape == "TUNNEL") unasked = 0;
        tellUnasked();
        bool test = false;
        {
          std::lock_guard<std::mutex> l(rec->mu);
          if (item.escape == "TUNNEL") rec->tunnelFlag = true;
          if (item.escape == "TEST") {
            rec->tunnelFlag = true;
            rec->testStatus = 2;
            test = true;
          }
          rec->cv.notify_all();
        }
        if (test) {
          // The path passes data both ways: announce it under a new client ID.
          std::lock_guard<std::mutex> sl(rec->sendMu);
          SendOld(t, rec, "TUNNEL", nullptr, true);
        }
        if (contentRead >= contentLength) complete();
        break;
      }
    }
  }
  return true;
}

void StartClientRecv(KtlHttpTunnel* t, int i);

struct SlotArg {
  KtlHttpTunnel* t;
  HttpRecord* rec;
  int slot;
};

// The receive thread of one client slot.
void ClientRecvThread(void* argument) {
  SlotArg a = *static_cast<SlotArg*>(argument);
  delete static_cast<SlotArg*>(argument);
  KtlHttpTunnel* t = a.t;
  HttpRecord* rec = a.rec;
  const int i = a.slot;
  K0Cb* net = t->net;
  KtlStackScope scope(KtlStackOf(net));
  K3HlpSetHighPrty();
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nReceiveThread start ");
  const u32 room = t->maxPacket + 65636;
  std::vector<u8> buffer(room);
  int fd = -1;
  HttpScanner scan;
  scan.read = [&](u8* b, size_t n) -> int {
    ssize_t r;
    do {
      r = KtlSock()->recv(fd, b, n, 0);
    } while (r < 0 && errno == EINTR);
    if (r > 0) {
      std::lock_guard<std::mutex> l(rec->mu);
      rec->slot[i].ticks = 0;
    }
    return static_cast<int>(r);
  };
  bool inResponse = false;
  u32 contentLength = 0, contentRead = 0, seqNo = 0;
  auto running = [&] {
    u8 st = net->K0CbStatus;
    return !t->hangup.load() && (st == K0ST_CALLING || st == K0ST_SESSION) && !Failed(net);
  };
  // A complete response: a closing slot is closed, others become idle.
  auto complete = [&] {
    inResponse = false;
    std::lock_guard<std::mutex> l(rec->mu);
    Slot& s = rec->slot[i];
    s.reading = false;
    if (s.state == ST_SENT_CLOSE) {
      CloseSlotLocked(rec, i);
      fd = -1;
    } else if (s.state == ST_SENT) {
      s.state = ST_IDLE;
    }
    rec->cv.notify_all();
    Wake(t);
  };
  auto lost = [&] {
    inResponse = false;
    std::lock_guard<std::mutex> l(rec->mu);
    Slot& s = rec->slot[i];
    s.reading = false;
    if (!s.inFlight.empty() || !s.challenged.empty())
      KtlDrvLog(K3LOG_SEV_DEBUG, "Request lost with socket %d: sent again ", fd);
    RequeueLocked(rec, s);
    if (s.fd == fd && fd >= 0) CloseSlotLocked(rec, i);
    fd = -1;
    Wake(t);
  };
  while (running()) {
    if (!inResponse && i == 0) {
      bool single;
      {
        std::lock_guard<std::mutex> l(rec->mu);
        single = rec->single;
      }
      // A peer of the older generation: the rest of the tunnel is the
      // single-socket exchange on this slot.
      if (single) {
        if (!ClientOldLoop(t, scan, fd, buffer.data(), room)) goto end;
        break;
      }
    }
    if (!inResponse) {
      std::unique_lock<std::mutex> l(rec->mu);
      // Read only while a request is outstanding on the slot.
      rec->cv.wait_for(l, milliseconds(200),
                       [&] { return t->hangup.load() || rec->slot[i].state >= ST_SENT; });
      if (rec->slot[i].state < ST_SENT || rec->slot[i].fd < 0) continue;
      fd = rec->slot[i].fd;
      rec->slot[i].reading = true;
    }
    HttpScanResult item = scan.Next(buffer.data(), t->maxPacket);
    switch (item.kind) {
      case HttpItem::Closed:
        KtlDrvLog(K3LOG_SEV_DEBUG, "Sign scan: socket %d closed. ", fd);
        lost();
        break;
      case HttpItem::BadHeader:
        KtlDrvLog(K3LOG_SEV_DEBUG, "GiveUpOnHttpHeader: Closing socket %d ", fd);
        lost();
        break;
      case HttpItem::TooLarge:
        ++net->K0CbCrcErrors;
        break;
      case HttpItem::Header: {
        const HttpHeader& h = item.header;
        ++net->K0CbPacketsReceived;
        if (t->logResponses) LogHeader("HTTP response", h.text);
        KtlDrvLog(K3LOG_SEV_DEBUG, "answer (%d)\r\n", h.status);
        if (t->peerVersion.load() == 0 && h.peerVersion != 0) {
          t->peerVersion = h.peerVersion;
          KtlDrvLog(K3LOG_SEV_DEBUG, "Server version (%u)", h.peerVersion);
          if (h.peerVersion >= KTL_HTTP_MULTI_SOCKET_MIN) {
            for (int k = 1; k < kSlots; ++k) StartClientRecv(t, k);
          } else if (i == 0) {
            std::lock_guard<std::mutex> l(rec->mu);
            rec->single = true;
          }
        }
        contentLength = h.hasLength ? h.contentLength : 0;
        contentRead = 0;
        seqNo = h.hasSeqNo ? h.seqNo : 0;
        inResponse = true;
        const bool closes =
            h.close || h.versionMajor == 0 || (h.versionMajor == 1 && h.versionMinor == 0);
        bool drop = h.status != 200;
        {
          std::lock_guard<std::mutex> l(rec->mu);
          Slot& s = rec->slot[i];
          if (closes && s.state >= ST_SENT) s.state = ST_SENT_CLOSE;
          if (h.status == 200) {
            s.accepted = true;
            if (s.authState == AU_LOGIN_SENT) {
              s.authState = AU_ACCEPTED;
            } else if (s.fd >= 0) {
              s.authState = AU_ACCEPTED;
            }
            if (s.authMethod == KTL_HTTP_AUTH_DIGEST) ++s.digest.nonceCount;
            s.inFlight.clear();  // answered
            // The proxy takes the slot's requests again (its LOGIN, or a
            // request that carried the new credentials before it): what it
            // had challenged goes again.
            RequeueLocked(rec, s);
          } else if (h.status == 401 || h.status == 407) {
            // Challenged: the body goes again once the slot has logged in.
            if (!s.inFlight.empty()) {
              if (!s.challenged.empty())
                s.challenged.insert(s.challenged.end(), kHttpSeparator, kHttpSeparator + 4);
              s.challenged.insert(s.challenged.end(), s.inFlight.begin(), s.inFlight.end());
              s.inFlight.clear();
            }
          }
          // A 100 answer leaves the request open; any other answer leaves
          // the body for the connection's end to send again.
        }
        if (h.status == 100) {
          inResponse = false;  // the request stays open
          break;
        }
        if (drop) {
          // The body of any answer other than 200 is read and dropped, and
          // the answer is complete before anything is sent on the slot again.
          u8 sink[512];
          u32 left = contentLength;
          bool ok = true;
          while (left > 0 && ok) {
            int n = scan.read(sink, left < sizeof sink ? left : sizeof sink);
            if (n <= 0)
              ok = false;
            else
              left -= static_cast<u32>(n);
          }
          if (!ok) {
            KtlDrvLog(K3LOG_SEV_DEBUG, "Socket %d closed. ", fd);
            lost();
          } else {
            complete();
          }
        }
        bool failure = false, giveUp = false;
        u8 authState;
        {
          std::lock_guard<std::mutex> l(rec->mu);
          authState = rec->slot[i].authState;
        }
        if (h.status == 200) {
        } else if (authState == AU_LOGIN_SENT && t->callback != 0) {
          failure = true;
        } else if (h.status == 401 || h.status == 407) {
          giveUp = !HandleChallenge(t, i, h);
        } else if (h.status == 502) {
          giveUp = true;
        } else {
          failure = true;
        }
        if (failure) {
          {
            std::lock_guard<std::mutex> l(rec->mu);
            rec->slot[i].authState = AU_FAILED;
            rec->cv.notify_all();
          }
          if (t->callback != 0)
            CallbackFailure(t, h);
          else
            giveUp = true;
        }
        if (giveUp && fd >= 0) {
          KtlDrvLog(K3LOG_SEV_DEBUG, "GiveUpOnHttpHeader: Closing socket %d ", fd);
          lost();
        }
        if (drop) break;
        if (contentLength == 0) complete();
        break;
      }
      case HttpItem::Packet: {
        contentRead += item.consumed;
        bool done = inResponse && contentRead >= contentLength;
        u32 expected;
        {
          std::unique_lock<std::mutex> l(rec->mu);
          expected = rec->nextExpected;
          if (seqNo > expected) {
            // Wait a little for the earlier responses of the other slots.
            rec->cv.wait_for(l, milliseconds(20 * 50),
                             [&] { return rec->nextExpected >= seqNo || t->hangup.load(); });
          }
          if (seqNo >= rec->nextExpected) rec->nextExpected = seqNo + 1;
          rec->cv.notify_all();
        }
        if (!DeliverPacket(net, rec, buffer.data(), item.packetLength, room)) {
          Wake(t);
          goto end;
        }
        if (done) complete();
        break;
      }
      case HttpItem::Escape:
        contentRead += item.consumed;
        KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nRead esc<%s> ", LogText(item.escape.c_str()).c_str());
        if (!inResponse || contentRead >= contentLength) complete();
        if (item.escape == "CLOSE") lost();
        break;
    }
  }
end:
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nReceivethread ended @0x%lx ",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(rec)));
  Wake(t);
  --t->recvThreads;
  KtlDrvThreadLeave(net);
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nReceiveThread exit ");
}

void StartClientRecv(KtlHttpTunnel* t, int i) {
  HttpRecord* rec = &t->own;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    if (rec->slot[i].threadStarted) return;
    rec->slot[i].threadStarted = true;
  }
  ++t->recvThreads;
  KtlDrvThreadEnter(t->net);
  if (K3HlpBeginThread(ClientRecvThread, 8192, new SlotArg{t, rec, i}) == 0xFFFFFFFFu) {
    --t->recvThreads;
    KtlDrvThreadLeave(t->net);
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "_beginthread failed");
    t->net->K0CbHdErr = 2104;
    t->net->K0CbStatus = K0ST_FAILED;
  }
}

int CountSlots(HttpRecord* rec, int minState) {
  std::lock_guard<std::mutex> l(rec->mu);
  int n = 0;
  for (auto& s : rec->slot)
    if (s.state >= minState) ++n;
  return n;
}

// Sends LOGIN on slot i once its credentials are ready and no request is
// outstanding on it (the login stays ready until then).
void SendLogin(KtlHttpTunnel* t, int i) {
  HttpRecord* rec = &t->own;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    if (rec->slot[i].authState != AU_READY) return;
    rec->slot[i].authState = AU_LOGIN_SENT;
  }
  if (HTTPSendRequest(t, "LOGIN", false, i, false) != kSlotBusy) return;
  std::lock_guard<std::mutex> l(rec->mu);
  if (rec->slot[i].authState == AU_LOGIN_SENT) rec->slot[i].authState = AU_READY;
}

// Sends LOGIN on every slot whose credentials are ready.
void SendLogins(KtlHttpTunnel* t) {
  for (int i = 0; i < kSlots; ++i) SendLogin(t, i);
}

// Waits while the net's status is the given one until the slot is
// accepted or fails.
void WaitForSocketAuthentication(KtlHttpTunnel* t, int i, u8 status, u32 limit) {
  K0Cb* net = t->net;
  HttpRecord* rec = &t->own;
  u32 step = 0;
  while (net->K0CbStatus == status && !t->hangup.load()) {
    if (net->K0CbHdErrSend != 0) net->K0CbStatus = K0ST_FAILED;
    if (net->K0CbStatus != status) break;
    u8 st;
    {
      std::lock_guard<std::mutex> l(rec->mu);
      st = rec->slot[i].authState;
      // A connection that closes after its answer was accepted all the same.
      if (rec->slot[i].accepted) st = AU_ACCEPTED;
    }
    KtlDrvLog(K3LOG_SEV_TRACE, "<CTS %u %u %u>", st, step, limit);
    if (++step > limit) {
      {
        std::lock_guard<std::mutex> l(rec->mu);
        rec->slot[i].authState = AU_FAILED;
      }
      CallbackTimeout(t);
      net->K0CbHdErr = 304;
      net->K0CbStatus = K0ST_FAILED;
      return;
    }
    if (st == AU_ACCEPTED) {
      // The slot's receive thread marks it idle once it has read the whole
      // answer.
      std::lock_guard<std::mutex> l(rec->mu);
      Slot& s = rec->slot[i];
      if (s.authMethod == KTL_HTTP_AUTH_NTLM) s.basic.clear();
      return;
    }
    if (st == AU_FAILED || st > AU_NTLM_SENT) {
      net->K0CbHdErr = 304;
      net->K0CbStatus = K0ST_FAILED;
      return;
    }
    if (st == AU_READY) {
      SendLogin(t, i);
      bool sent;
      {
        std::lock_guard<std::mutex> l(rec->mu);
        sent = rec->slot[i].authState != AU_READY;
      }
      if (sent) {
        step = 1;
        continue;
      }
    }
    if (st == AU_ASKING) limit = 1500;
    std::unique_lock<std::mutex> l(rec->mu);
    rec->cv.wait_for(l, milliseconds(200));
  }
}

// A hang-up of the net has begun (the stop of a report sent aside).
bool HttpNetHungUp(void* tcp) {
  return static_cast<KtlTcpNet*>(tcp)->hangup.load() != 0;
}

// The open reports go out from a thread out of the net: the owner may hang
// the net up from them, and the hang-up waits for this thread.
void ClientConnectThread(void* argument) {
  K0Cb* net = static_cast<K0Cb*>(argument);
  KtlStackScope scope(KtlStackOf(net));
  KtlHttpTunnel* t = Tunnel(net);
  KtlTcpNet* tcp = t->tcp;
  K3HlpSetHighPrty();
  KtlDrvThreadEnter(net);
  K3HlpGiveUpSerialization(net->K0CbStartSem);
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nConnectThread start ");
  HttpRecord* rec = &t->own;
  t->underProxy = false;
  KtlIpPort remote{};
  GetIPAddrFromName(reinterpret_cast<const u8*>(t->sendTo.c_str()), &remote, tcp->sendPortN, 1);
  if (remote.addr == 0) {
    net->K0CbStatus = K0ST_FAILED;
    net->K0CbHdErr = 2113;
    net->K0CbHdErrSend = 2113;
    K0cReportAside(net, K0cListenPost, HttpNetHungUp, tcp);
  } else {
    t->server.sin_family = AF_INET;
    t->server.sin_port = remote.port;
    t->server.sin_addr.s_addr = htonl(remote.addr);
    rec->head.ipv4 = t->server.sin_addr.s_addr;
    rec->head.port = remote.port;
    net->K0CbPeerIpv4 = rec->head.ipv4;
    net->K0CbPeerPort = rec->head.port;
    // Own station: random address bytes, last two random and not both 0.
    HttpRandomBytes(net->K0CbOwnStation, 6);
    while (net->K0CbOwnStation[4] == 0 && net->K0CbOwnStation[5] == 0)
      HttpRandomBytes(net->K0CbOwnStation + 4, 2);
    std::memcpy(net->K0CbSecondStation, net->K0CbOwnStation, 6);
    {
      std::lock_guard<std::mutex> l(rec->mu);
      for (auto& s : rec->slot) s = Slot();
      rec->inSession = true;
      rec->nextExpected = 1;
      rec->counter = 0;
      rec->single = rec->tunnelFlag = rec->closeFlag = rec->sendInProgress = false;
      rec->testStatus = rec->unanswered = 0;
    }
    if (!t->hangup.load()) StartClientRecv(t, 0);
    if (!Failed(net)) {
      int first = HTTPSendRequest(t, "CONNECT", true, -1);
      if (first >= 0) WaitForSocketAuthentication(t, first, K0ST_CALLING, 200);
      if (net->K0CbHdErr == 0 && net->K0CbHdErrSend == 0 && !t->hangup.load()) {
        u32 version = t->peerVersion.load();
        if (version != 0 && version < KTL_HTTP_MULTI_SOCKET_MIN) {
          // A peer of the older generation: slot 0's receive thread runs
          // the single-socket exchange.
          KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nSingle-socket peer (%u) ", version);
          if (net->K0CbStatus == K0ST_CALLING) net->K0CbStatus = K0ST_SESSION;
        } else if (!t->underProxy) {
          if (net->K0CbStatus == K0ST_CALLING) net->K0CbStatus = K0ST_SESSION;
        } else {
          // Every further connection is authorised by the proxy on its own.
          for (int k = kSlots - 1; k >= 0; --k)
            if (k != first) {
              bool claimed;
              {
                std::lock_guard<std::mutex> l(rec->mu);
                claimed = ClaimLocked(rec, k);
              }
              if (claimed && ConnectSlot(t, rec, k, true, false))
                HTTPSendRequest(t, "CONNECT", false, k);
            }
          bool all = false;
          for (int pass = 0; pass < 102 && net->K0CbStatus == K0ST_CALLING && !t->hangup.load();
               ++pass) {
            SendLogins(t);
            int accepted = 0;
            {
              std::lock_guard<std::mutex> l(rec->mu);
              for (int k = 0; k < kSlots; ++k)
                if (k != first && rec->slot[k].authState == AU_ACCEPTED) ++accepted;
            }
            if (accepted == kSlots - 1) {
              all = true;
              net->K0CbStatus = K0ST_SESSION;
              break;
            }
            std::unique_lock<std::mutex> l(rec->mu);
            rec->cv.wait_for(l, milliseconds(100));
          }
          if (!all && !t->hangup.load() && net->K0CbStatus == K0ST_CALLING) {
            CallbackTimeout(t);
            net->K0CbHdErr = 304;
            net->K0CbStatus = K0ST_FAILED;
          }
        }
      }
    }
    if (!t->hangup.load()) K0cReportAside(net, K0cListenPost, HttpNetHungUp, tcp);
    // Watchdog: at least two requests waiting at the server and three
    // connections open.
    while (!Failed(net) && !t->hangup.load() && net->K0CbStatus == K0ST_SESSION) {
      if (t->peerVersion.load() >= KTL_HTTP_MULTI_SOCKET_MIN) {
        if (t->underProxy) SendLogins(t);
        int waiting = CountSlots(rec, ST_RESERVED);
        KtlDrvLog(K3LOG_SEV_TRACE, "Watchdog: state4 = %d ", waiting);
        for (; waiting < 2 && !Failed(net); ++waiting) {
          if (!t->underProxy) {
            if (HTTPSendRequest(t, "DUMMY", false, -1) < 0) break;
            continue;
          }
          int s = allocatesocket(t, true, false);
          if (s < 0) break;
          u8 au;
          {
            std::lock_guard<std::mutex> l(rec->mu);
            au = rec->slot[s].authState;
            if (au == AU_NONE) rec->slot[s].authState = AU_ASKING;
            if (au != AU_ACCEPTED && au != AU_NONE && rec->slot[s].state == ST_RESERVED)
              rec->slot[s].state = ST_IDLE;
          }
          if (au == AU_ACCEPTED)
            HTTPSendRequest(t, "DUMMY", false, s);
          else if (au == AU_NONE)
            HTTPSendRequest(t, "CONNECT", false, s);
        }
        int open = CountSlots(rec, ST_IDLE);
        KtlDrvLog(K3LOG_SEV_TRACE, "Watchdog: state3 = %d ", open);
        for (; open < 3 && !Failed(net); ++open)
          if (allocatesocket(t, false, false) < 0) break;
      }
      if (!rec->single) {
        std::lock_guard<std::mutex> sl(rec->sendMu);
        FlushBody(t);
      } else {
        u8 au;
        bool challenged;
        {
          std::lock_guard<std::mutex> l(rec->mu);
          au = rec->slot[0].authState;
          challenged = rec->repeat;
        }
        // A challenge the application cancelled ends the tunnel: nothing
        // passes the proxy without a login.
        if (au == AU_FAILED && challenged && net->K0CbHdErr == 0) net->K0CbHdErr = 304;
        if (au == AU_READY) SendLoginOld(t);
      }
      std::unique_lock<std::mutex> l(t->wakeMu);
      t->wakeCv.wait_for(l, milliseconds(500), [&] { return t->wake || t->hangup.load(); });
      t->wake = false;
    }
  }
  // End of the tunnel: CLOSE on every accepted connection, then close them
  // once their receive threads are out.
  K3HlpGiveUpSerialization(tcp->sendSem);
  if (rec->single && net->K0CbHdErrSend == 0 && !Failed(net)) {
    // The server ends a single-socket tunnel on CLOSE at once.
    std::lock_guard<std::mutex> sl(rec->sendMu);
    bool connected;
    {
      std::lock_guard<std::mutex> l(rec->mu);
      connected = rec->slot[0].fd >= 0;
    }
    if (connected) SendOld(t, rec, "CLOSE", nullptr, false);
  }
  const int last = rec->single                                          ? 0
                   : t->peerVersion.load() >= KTL_HTTP_MULTI_SOCKET_MIN ? kSlots
                                                                        : 1;
  for (int i = 0; i < last; ++i) {
    bool accepted;
    {
      std::lock_guard<std::mutex> l(rec->mu);
      accepted = rec->slot[i].fd >= 0 && rec->slot[i].authState == AU_ACCEPTED &&
                 rec->slot[i].state >= ST_IDLE && rec->slot[i].state != ST_CONNECTING;
    }
    if (accepted && net->K0CbHdErrSend == 0) {
      std::lock_guard<std::mutex> sl(rec->sendMu);
      std::string header;
      {
        std::lock_guard<std::mutex> l(rec->mu);
        HttpRequestSpec r = BaseRequest(t, rec);
        u32 record = ++rec->counter;
        r.auth = SlotAuthValue(t, rec, i, record);
        r.record = record;
        r.escape = "CLOSE";
        r.contentLength = 7;
        header = buildHTTPrequest(r);
      }
      // Written on a copy of the descriptor: the slot's receive thread may
      // close its connection meanwhile, and the number soon names another.
      int fd;
      {
        std::lock_guard<std::mutex> l(rec->mu);
        fd = rec->slot[i].fd >= 0 ? KtlSock()->dup(rec->slot[i].fd) : -1;
      }
      if (fd >= 0) {
        WriteAll(fd, header.data(), header.size());
        KtlSock()->close(fd);
      }
    }
  }
  t->hangup = true;
  K0cWakeRecvRoom(t->net);
  {
    std::lock_guard<std::mutex> l(rec->mu);
    for (auto& s : rec->slot)
      if (s.fd >= 0) KtlSock()->shutdown(s.fd, SHUT_RDWR);
    rec->cv.notify_all();
  }
  for (int k = 0; k < 999 && t->recvThreads.load() > 0; ++k) {
    {
      std::lock_guard<std::mutex> l(rec->mu);
      rec->cv.notify_all();
    }
    K3HlpSleep(10);
  }
  while (t->recvThreads.load() > 0) {
    {
      std::lock_guard<std::mutex> l(rec->mu);
      rec->cv.notify_all();
    }
    K3HlpSleep(10);
  }
  {
    std::lock_guard<std::mutex> l(rec->mu);
    for (int i = 0; i < kSlots; ++i) {
      if (rec->slot[i].fd >= 0) {
        KtlDrvLog(K3LOG_SEV_DEBUG, "Closing socket %d ", rec->slot[i].fd);
        KtlSock()->close(rec->slot[i].fd);
      }
      ResetSlot(rec->slot[i]);
    }
    rec->inSession = false;
    rec->body.clear();
    rec->resend.clear();  // bodies of this tunnel, never of the next
  }
  const bool endNet = Failed(net) && net->K0CbStatus == K0ST_SESSION;
  if (rec->hasPeer) {
    // A tunnel whose server went (it closed, or the line broke) has nobody
    // left to answer: as on a calling TCP line, the sessions and calls of
    // the server's station end now rather than after their own time-outs.
    // A hang-up of this side ends them itself.
    if (endNet) KTL1ConnLostPost(net, rec->peerStation, 0);
    KtlPostUserTCP(2, rec->peerStation, net);
    rec->hasPeer = false;
    std::memset(rec->peerStation, 0, 6);
  }
  t->connectDone = true;
  tcp->connectThreadDone = 1;
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nConnectThread exit ");
  // Reported once this thread is out of the net: the report may hang the net
  // up on this thread, which waits for every driver thread of the net and
  // frees the tunnel (so nothing of it is touched after this).
  K0cLeaveAndReport(net, KtlDrvThreadLeave, endNet ? KTL0NoMoreSessionPost : nullptr);
}

// Takes the packet the driver's send operation left in the packet slot
// (a copy); false when the slot was empty.
bool TakePacket(KtlTcpNet* tcp, std::vector<u8>* packet) {
  K3HlpSerializeAccess(tcp->packetSem);
  if (tcp->packet != nullptr && tcp->packetLen != 0)
    packet->assign(tcp->packet, tcp->packet + tcp->packetLen);
  bool had = tcp->packet != nullptr;
  tcp->packet = nullptr;
  tcp->packetLen = 0;
  K3HlpGiveUpSerialization(tcp->packetSem);
  return had;
}

void ClientSendThread(void* argument) {
  K0Cb* net = static_cast<K0Cb*>(argument);
  KtlStackScope scope(KtlStackOf(net));
  KtlHttpTunnel* t = Tunnel(net);
  KtlTcpNet* tcp = t->tcp;
  K3HlpSetHighPrty();
  KtlDrvThreadEnter(net);
  K3HlpGiveUpSerialization(net->K0CbStartSem);
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nSendThread start ");
  while (true) {
    bool got = K3HlpSerializeAccessTimo(tcp->sendSem, 200) != 0;
    if (t->hangup.load() || tcp->hangup.load() || Failed(net)) break;
    if (!got) continue;
    std::vector<u8> packet;
    bool had = TakePacket(tcp, &packet);
    if (!packet.empty() && t->own.inSession) {
      if (t->own.single) {
        std::lock_guard<std::mutex> sl(t->own.sendMu);
        HTTPSendOld(t, packet.data(), static_cast<u32>(packet.size()));
      } else {
        HTTPSend(t, packet.data(), static_cast<u32>(packet.size()));
      }
    }
    if (had && net->K0CbHdErrSend == 0) K0cSendPost(net);
  }
  if (net->K0CbHdErrSend > 1 && net->K0CbHdErrSend != 2100) Wake(t);
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nSendThread exit ");
  KtlDrvThreadLeave(net);
}

// ---------------------------------------------------------------------------
// Server

// Writes one response on a slot (send lock held); updates the slot.
bool sendit(HttpRecord* rec, int i, const std::string& data, bool counting) {
  int fd;
  bool closing, waiting;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    Slot& s = rec->slot[i];
    fd = s.fd;
    closing = s.state == SV_WAITING_CLOSE;
    waiting = s.state == SV_WAITING;
    // The request is answered from now on: the next one on the connection
    // may be read as soon as these bytes are out, before this thread runs
    // again, and must find the slot reading. Not yet answered for the
    // closing of idle connections, which would cut the answer short.
    if (waiting) {
      s.state = SV_READING;
      s.answered = false;
    }
  }
  bool ok = fd >= 0 && WriteAll(fd, data.data(), data.size());
  std::lock_guard<std::mutex> l(rec->mu);
  Slot& s = rec->slot[i];
  if (!ok) {
    if (waiting && s.state == SV_READING && s.fd == fd) s.state = SV_WAITING;
    KtlDrvLog(K3LOG_SEV_WARNING, "sending %u bytes failed on socket %u with error = %d.\r\n",
              static_cast<u32>(data.size()), static_cast<u32>(fd), errno);
    return false;
  }
  if (counting) ++rec->counter;
  KtlDrvLog(K3LOG_SEV_DEBUG, "sending %u bytes ok seq (%d) ", static_cast<u32>(data.size()),
            static_cast<int>(rec->counter));
  s.ticks = 0;
  if (closing && s.state == SV_WAITING_CLOSE) {
    // The slot's receive thread closes the connection when it sees it end.
    KtlDrvLog(K3LOG_SEV_DEBUG, "Proxy request: Closing socket %d ", fd);
    if (fd >= 0) KtlSock()->shutdown(fd, SHUT_RDWR);
    s.state = SV_LOST;
    s.answered = false;
  } else if (s.fd == fd) {
    // The slot may already wait on the next request.
    s.answered = true;
  }
  rec->cv.notify_all();
  return true;
}

bool Waiting(const Slot& s) {
  return s.state == SV_WAITING || s.state == SV_WAITING_CLOSE;
}

// Sends what can be sent now: the answer to LOGIN, pending data on a
// waiting request, DUMMY on surplus requests, "100 Continue" on requests
// that have waited long (keepAlive).
void HTTPSendResponse(KtlHttpTunnel* t, HttpRecord* rec, bool keepAlive, int slot, bool login) {
  std::lock_guard<std::mutex> sl(rec->sendMu);
  bool pendingData;
  bool forced;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    pendingData = !rec->pending.empty();
    forced = rec->forcedClose;
    if (forced) KtlDrvLog(K3LOG_SEV_DEBUG, "Change header on seqno %d \n", rec->counter);
  }
  if (keepAlive || !pendingData) {
    if (slot >= 0) {
      // Unless another answer has already taken the request.
      std::string dummy;
      {
        std::lock_guard<std::mutex> l(rec->mu);
        if (Waiting(rec->slot[slot]))
          dummy = buildHTTPresponse(7, rec->counter, true, forced, login);
      }
      if (!dummy.empty()) sendit(rec, slot, dummy, true);
    }
  } else {
    int chosen = -1;
    std::string header;
    std::vector<u8> data;
    {
      std::lock_guard<std::mutex> l(rec->mu);
      if (slot >= 0 && Waiting(rec->slot[slot])) {
        chosen = slot;
      } else {
        int start = static_cast<int>(rec->nextExpected % kSlots) + 1;
        for (int k = 0; k < kSlots && chosen < 0; ++k) {
          int i = (start + k) % kSlots;
          if (Waiting(rec->slot[i])) chosen = i;
        }
      }
      if (chosen >= 0) {
        KtlDrvLog(K3LOG_SEV_DEBUG, "Choosing socketindex %d ", chosen);
        header = buildHTTPresponse(static_cast<u32>(rec->pending.size()), rec->counter, false,
                                   forced, false);
        data.swap(rec->pending);
      } else {
        KtlDrvLog(K3LOG_SEV_DEBUG, "socketstatus='%d%d%d%d%d%d'", rec->slot[0].state,
                  rec->slot[1].state, rec->slot[2].state, rec->slot[3].state, rec->slot[4].state,
                  rec->slot[5].state);
      }
    }
    if (chosen >= 0) {
      if (t->logResponses) LogHeader("HTTP response", header);
      header.append(reinterpret_cast<const char*>(data.data()), data.size());
      sendit(rec, chosen, header, true);
    }
  }
  // Surplus waiting requests are answered so that proxies do not time them out.
  bool sentDummy = false;
  while (true) {
    int chosen = -1;
    std::string dummy;
    {
      std::lock_guard<std::mutex> l(rec->mu);
      int waiting = 0;
      for (auto& s : rec->slot)
        if (Waiting(s)) ++waiting;
      KtlDrvLog(K3LOG_SEV_TRACE, "state5 = %d ", waiting);
      if (waiting == 0 || (waiting <= 3 && (rec->counter != 0 || sentDummy))) break;
      if (sentDummy && waiting <= 3) break;
      int start = static_cast<int>(rec->nextExpected % kSlots);
      for (int k = 0; k < kSlots && chosen < 0; ++k) {
        int i = (start + k) % kSlots;
        if (Waiting(rec->slot[i])) chosen = i;
      }
      dummy = buildHTTPresponse(7, rec->counter, true, forced, login);
    }
    bool counted;
    {
      std::lock_guard<std::mutex> l(rec->mu);
      counted = rec->counter == 0;
    }
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nDummy response Choosing socketindex %d ", chosen);
    if (!sendit(rec, chosen, dummy, counted)) break;
    sentDummy = true;
  }
  if (sentDummy || !keepAlive) return;
  std::lock_guard<std::mutex> l(rec->mu);
  int last = -1;
  for (int k = 1; k <= kSlots; ++k) {
    int i = (rec->cursor + k) % kSlots;
    Slot& s = rec->slot[i];
    last = i;
    if (s.ticks >= 2 && Waiting(s)) {
      KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nContinue response Choosing socketindex %d ", i);
      std::string c = HttpContinueResponse();
      if (s.fd >= 0 && WriteAll(s.fd, c.data(), c.size())) s.ticks = 0;
      rec->cursor = i;
      return;
    }
  }
  for (int k = 1; k <= kSlots; ++k) {
    int i = (rec->cursor + k) % kSlots;
    Slot& s = rec->slot[i];
    if (s.ticks > 2 && !Waiting(s) && s.fd >= 0) {
      KtlSock()->shutdown(s.fd, SHUT_RDWR);
      last = i;
    }
  }
  if (last >= 0) rec->cursor = last;
}

bool AnyConnection(HttpRecord* rec, int except) {
  for (int k = 0; k < kSlots; ++k)
    if (k != except && rec->slot[k].state > SV_LOST) return true;
  return false;
}

void EndRecordLocked(HttpRecord* rec) {
  rec->ended = true;
  for (auto& s : rec->slot)
    if (s.fd >= 0) KtlSock()->shutdown(s.fd, SHUT_RDWR);
  rec->cv.notify_all();
}

void EndRecord(HttpRecord* rec) {
  std::lock_guard<std::mutex> l(rec->mu);
  EndRecordLocked(rec);
}

// Frees a server record once all six threads are out (slot 0's thread).
void FreeRecord(KtlHttpTunnel* t, HttpRecord* rec) {
  K0Cb* net = t->net;
  KtlTcpPostConnectionLost(net, &rec->head);
  // The tunnel no longer counts; what its calls hold goes with them.
  const std::uint64_t counted = rec->head.caller.exchange(0);
  if (counted != 0) KtlCallers().Close(counted);
  u8 station[6];
  bool hadPeer;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    for (auto& s : rec->slot) {
      if (s.fd >= 0) CloseFd(s.fd);
      s = Slot();
    }
    for (auto& st : rec->stack) CloseFd(st.first);
    rec->stack.clear();
    rec->pending.clear();
    rec->inSession = false;
    rec->single = false;
    rec->handshake = 255;
    rec->escapeSent = rec->closeFlag = rec->receiving = rec->forcedClose = false;
    rec->sent = 0;
    hadPeer = rec->hasPeer;
    std::memcpy(station, rec->peerStation, 6);
    rec->hasPeer = false;
    std::memset(rec->peerStation, 0, 6);
  }
  if (hadPeer) KtlPostUserTCP(2, station, net);
  K3HlpSerializeAccess(K3SEM_TCPCONN);
  {
    std::lock_guard<std::mutex> l(rec->mu);
    rec->clientId = 0;
    rec->peerAddr = 0;
    rec->counter = 0;
    rec->nextExpected = 1;
    rec->ended = false;
    rec->active = false;
  }
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
}

// Whether a server receive thread goes on: the tunnel is neither hung up
// nor out of its calling or session states.
bool ServerAlive(KtlHttpTunnel* t) {
  const u8 st = t->net->K0CbStatus;
  return !t->hangup.load() && (st == K0ST_CALLING || st == K0ST_SESSION || st == 4);
}

// The end of a server receive thread: the record ends, and the thread of
// slot 0 (the only one of a single-socket record) frees it once the others
// are out. A tunnel the peer ended (`endNet`) is reported only after the
// thread is out of the net, as the client's connect thread does.
void LeaveServerRecvThread(KtlHttpTunnel* t, HttpRecord* rec, int slot, bool endNet) {
  K0Cb* net = t->net;
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nReceivethread ended @0x%lx ",
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(rec)));
  {
    std::lock_guard<std::mutex> l(rec->mu);
    EndRecordLocked(rec);
    --rec->threads;
    rec->cv.notify_all();
  }
  if (slot == 0) {
    std::unique_lock<std::mutex> l(rec->mu);
    while (rec->threads > 0) {
      rec->cv.notify_all();
      rec->cv.wait_for(l, milliseconds(10));
    }
    l.unlock();
    FreeRecord(t, rec);
  }
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nReceiveThread exit(count=%u) ", KtlDrvThreadCount(net) - 1);
  K0cLeaveAndReport(net, KtlDrvThreadLeave, endNet ? KTL0NoMoreSessionPost : nullptr);
}

// What both server receive threads share: the thread's tunnel, record and
// slot, its receive buffer and the scanner reading the slot's connection,
// and the handling of the items that do not depend on the exchange.
struct ServerRecv {
  explicit ServerRecv(void* argument, bool multi) : ServerRecv(TakeSlotArg(argument), multi) {}

  // The next item on the connection. A closed connection or an unreadable
  // header is given to `lost` and an oversized packet is counted: false then,
  // with `keep` set; true for an item the exchange handles.
  template <class Lost>
  bool Next(HttpScanResult& item, bool& keep, Lost&& lost) {
    item = scan.Next(buffer.data(), t->maxPacket);
    switch (item.kind) {
      case HttpItem::Closed:
        if (multi)
          KtlDrvLog(K3LOG_SEV_DEBUG, "Sign scan (%d): socket %d closed. ", slot, fd);
        else
          KtlDrvLog(K3LOG_SEV_DEBUG, "Sign scan: socket %d closed. ", fd);
        keep = lost();
        return false;
      case HttpItem::BadHeader:
        KtlDrvLog(K3LOG_SEV_DEBUG, "GiveUpOnHttpHeader: Closing socket %d ", fd);
        keep = lost();
        return false;
      case HttpItem::TooLarge:
        ++net->K0CbCrcErrors;
        return false;
      default:
        return true;
    }
  }

  // The request path of a request header, which is logged when asked for.
  HttpRequestPath Request(const HttpHeader& h) const {
    if (t->logRequests) LogHeader("HTTP request", h.text);
    return HttpParseRequestPath(h.text);
  }

  // Hands a received packet to the net; false when that ends the tunnel
  // (the record is ended and `endNet` set).
  bool Deliver(const HttpScanResult& item, bool& endNet) {
    if (DeliverPacket(net, rec, buffer.data(), item.packetLength, room)) return true;
    endNet = true;
    EndRecord(rec);
    return false;
  }

  // Logs a received escape; false for CLOSE, which ends the record.
  bool Escape(const HttpScanResult& item) {
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nRead esc<%s> ", LogText(item.escape.c_str()).c_str());
    if (item.escape != "CLOSE") return true;
    EndRecord(rec);
    return false;
  }

  KtlHttpTunnel* const t;
  HttpRecord* const rec;
  const int slot;
  const bool multi;
  K0Cb* const net;
  KtlStackScope scope;
  const u32 room;
  std::vector<u8> buffer;
  int fd = -1;
  HttpScanner scan;

 private:
  static SlotArg TakeSlotArg(void* argument) {
    SlotArg a = *static_cast<SlotArg*>(argument);
    delete static_cast<SlotArg*>(argument);
    return a;
  }
  ServerRecv(const SlotArg& a, bool multiSlot)
      : t(a.t),
        rec(a.rec),
        slot(a.slot),
        multi(multiSlot),
        net(a.t->net),
        scope(KtlStackOf(net)),
        room(a.t->maxPacket + 65636) {
    K3HlpSetHighPrty();
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nReceiveThread start(count=%u) ", KtlDrvThreadCount(net));
    buffer.resize(room);
    scan.acceptRequests = true;
    scan.read = SocketReader(fd);
  }
};

void ServerRecvThread(void* argument) {
  ServerRecv r(argument, true);
  KtlHttpTunnel* t = r.t;
  HttpRecord* rec = r.rec;
  const int i = r.slot;
  K0Cb* net = r.net;
  int& fd = r.fd;
  bool inBody = false, hasLength = false, login = false;
  u32 contentLength = 0, contentRead = 0;
  std::string escape;
  // The connection of the slot is gone: take a stacked one or wait for a
  // re-open; false when the tunnel ends.
  auto lost = [&]() -> bool {
    inBody = false;
    std::unique_lock<std::mutex> l(rec->mu);
    Slot& s = rec->slot[i];
    if (s.fd == fd && fd >= 0) {
      KtlDrvLog(K3LOG_SEV_DEBUG, "Closing socket %d ", fd);
      KtlSock()->close(fd);
      s.fd = -1;
    }
    fd = -1;
    if (rec->ended) return false;
    if (!rec->stack.empty()) {
      s.fd = rec->stack.front().first;
      rec->stack.erase(rec->stack.begin());
      s.state = SV_READING;
      KtlDrvLog(K3LOG_SEV_DEBUG, "Changing to socket %d ", s.fd);
      return true;
    }
    s.state = SV_LOST;
    s.answered = false;
    auto reopened = [&] { return s.fd >= 0 || rec->ended || t->hangup.load(); };
    if (!AnyConnection(rec, i)) {
      rec->cv.wait_for(l, std::chrono::seconds(t->hibTimeout), reopened);
      if (s.fd >= 0) return true;
      if (rec->ended || t->hangup.load()) return false;
      if (!AnyConnection(rec, i)) {
        EndRecordLocked(rec);
        return false;
      }
    }
    KtlDrvLog(K3LOG_SEV_DEBUG, "Hibernating sem %d ", i);
    rec->cv.wait_for(l, std::chrono::seconds(60), reopened);
    if (s.fd >= 0) return true;
    if (rec->ended || t->hangup.load()) return false;
    KtlDrvLog(K3LOG_SEV_DEBUG, "Hibernating timeout (sem=%d) ", i);
    s.state = ST_NONE;
    bool any = false;
    for (auto& o : rec->slot)
      if (o.state > SV_LOST) any = true;
    if (!any) EndRecordLocked(rec);
    return false;
  };
  // A request is complete: it waits for its response.
  auto complete = [&](int answerSlot, bool isLogin) {
    inBody = false;
    {
      std::lock_guard<std::mutex> l(rec->mu);
      Slot& s = rec->slot[i];
      if (s.state == SV_READING || s.state == SV_READING_CLOSE) s.state += 2;
    }
    HTTPSendResponse(t, rec, false, answerSlot, isLogin);
    contentLength = contentRead = 0;
  };
  auto refuse = [&] {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, "Unexpected signature! ");
    int f = -1;
    {
      std::lock_guard<std::mutex> l(rec->mu);
      if (rec->slot[i].fd == fd) {
        f = fd;
        rec->slot[i].fd = -1;
      }
    }
    if (f >= 0) SocketTCPSendHangupAndClose(f);
    fd = -1;
    return lost();
  };
  bool keep = true;
  bool endNet = false;  // the peer ended the tunnel: reported on the way out
  while (keep && ServerAlive(t)) {
    {
      std::unique_lock<std::mutex> l(rec->mu);
      if (rec->ended || !rec->inSession) break;
      if (fd < 0) {
        rec->cv.wait_for(l, milliseconds(200),
                         [&] { return rec->slot[i].fd >= 0 || rec->ended || t->hangup.load(); });
        if (rec->slot[i].fd < 0) continue;
        fd = rec->slot[i].fd;
        if (rec->slot[i].state < SV_READING) rec->slot[i].state = SV_READING;
      }
    }
    HttpScanResult item;
    if (!r.Next(item, keep, lost)) continue;
    switch (item.kind) {
      case HttpItem::Header: {
        const HttpHeader& h = item.header;
        HttpRequestPath path = r.Request(h);
        u32 record = path.hasRecord ? path.record : 0;
        {
          std::unique_lock<std::mutex> l(rec->mu);
          ++net->K0CbPacketsReceived;
          if (record > rec->nextExpected) {
            // A request numbered ahead waits a little for the earlier ones;
            // the wait is bounded and ends with the tunnel.
            KtlDrvLog(K3LOG_SEV_DEBUG, "Seqno %d is waiting for seqno %d ", record,
                      rec->nextExpected);
            // A stacked connection of an earlier request waiting meanwhile
            // gets a slot: one slot's connection is closed for it.
            const int forceAt = static_cast<int>(record % kSlots) + 2;
            for (int step = 1; step <= 20; ++step) {
              if (rec->cv.wait_for(l, milliseconds(50), [&] {
                    return rec->nextExpected >= record || rec->ended || t->hangup.load();
                  }))
                break;
              if (step != forceAt) continue;
              for (auto& st : rec->stack) {
                if (st.second > rec->nextExpected) continue;
                for (int k = 1; k <= kSlots; ++k) {
                  Slot& o = rec->slot[(st.second + k) % kSlots];
                  if ((o.state == SV_READING || o.state == SV_WAITING) && o.fd >= 0) {
                    KtlDrvLog(K3LOG_SEV_DEBUG, "Forcing socket %d to close! ", o.fd);
                    KtlSock()->shutdown(o.fd, SHUT_RDWR);
                    o.answered = false;
                    break;
                  }
                }
                break;
              }
            }
          }
          if (record >= rec->nextExpected) rec->nextExpected = record + 1;
          rec->cv.notify_all();
          if (rec->clientId == 0) {
            if (path.idResult < 0) {
              l.unlock();
              keep = lost();
              break;
            }
            rec->clientId = path.clientId;
            KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nReading client ID %8.8X ", rec->clientId);
          }
          if (h.close) rec->slot[i].state = SV_READING_CLOSE;
        }
        hasLength = h.hasLength;
        contentLength = h.contentLength;
        contentRead = 0;
        inBody = true;
        if (hasLength && contentLength == 0) complete(-1, false);
        break;
      }
      case HttpItem::Packet: {
        if (!inBody) {
          keep = refuse();
          break;
        }
        contentRead += item.consumed;
        if (!r.Deliver(item, endNet)) {
          keep = false;
          break;
        }
        if (!hasLength || contentRead >= contentLength) complete(-1, false);
        break;
      }
      case HttpItem::Escape: {
        if (!inBody) {
          K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, "Unexpected escape command! ");
          keep = refuse();
          break;
        }
        contentRead += item.consumed;
        if (!r.Escape(item)) {
          keep = false;
          break;
        }
        if (!hasLength || contentRead >= contentLength) {
          login = item.escape == "LOGIN" || item.escape == "CONNECT";
          complete(item.escape == "LOGIN" ? i : -1, login);
        }
        break;
      }
      default:  // handled by ServerRecv::Next
        break;
    }
  }
  LeaveServerRecvThread(t, rec, i, endNet);
}

// ---------------------------------------------------------------------------
// Server, single-socket exchange: one receive thread per record on slot 0.

// Sends the pending data or, without any, the named escape response; an
// empty name sends only data.
void HTTPSendResponseOld(KtlHttpTunnel* t, HttpRecord* rec, const char* name) {
  std::lock_guard<std::mutex> sl(rec->sendMu);
  std::string out;
  std::vector<u8> data;
  bool counted = true;
  int fd;
  {
    std::lock_guard<std::mutex> l(rec->mu);
    if (rec->handshake == 255) {
      KtlDrvLog(K3LOG_SEV_TRACE, "HTTPSR4 ");
      return;
    }
    fd = rec->slot[0].fd;
    if (fd < 0) return;  // the data waits for the re-opened connection
    if (!rec->pending.empty()) {
      // The separator after the last packet is not sent.
      const u32 length = static_cast<u32>(rec->pending.size() - 4);
      KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nData response CL %u ", length);
      out = buildHTTPresponseOld(length, rec->sent == 0, "");
      out.append(reinterpret_cast<const char*>(rec->pending.data()), length);
      data.swap(rec->pending);
    } else if (name[0] != 0) {
      KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nEsc response %s", name);
      out = buildHTTPresponseOld(0, rec->sent == 0, name);
      rec->escapeSent = true;
      counted = std::strcmp(name, "TEST") != 0;
    } else {
      return;
    }
  }
  if (t->logResponses) LogHeader("HTTP response", out);
  const bool ok = WriteAll(fd, out.data(), out.size());
  std::lock_guard<std::mutex> l(rec->mu);
  if (!ok) {
    KtlDrvLog(K3LOG_SEV_WARNING, "sending %u bytes failed on socket %u with error = %d.\r\n",
              static_cast<u32>(out.size()), static_cast<u32>(fd), errno);
    // The data stays queued for the connection that replaces this one.
    data.insert(data.end(), rec->pending.begin(), rec->pending.end());
    rec->pending.swap(data);
    if (rec->slot[0].fd == fd) KtlSock()->shutdown(fd, SHUT_RDWR);
    return;
  }
  if (counted) ++rec->sent;
  KtlDrvLog(K3LOG_SEV_DEBUG, "sending %u bytes ok seq (%d) ", static_cast<u32>(out.size()),
            static_cast<int>(rec->sent));
  if (rec->closeFlag && rec->slot[0].fd == fd) {
    // The receive thread closes it and waits for the re-opened one.
    KtlDrvLog(K3LOG_SEV_DEBUG, "Proxy request: Closing socket %d ", fd);
    KtlSock()->shutdown(fd, SHUT_RDWR);
    rec->closeFlag = false;
  }
}

// Queues a packet for a single-socket record; sent at once unless the
// path alternates (then with the answer to the next request).
void ServerQueueOld(KtlHttpTunnel* t, HttpRecord* rec, const u8* packet, u32 length) {
  u8 mode;
  {
    std::lock_guard<std::mutex> sl(rec->sendMu);
    std::lock_guard<std::mutex> l(rec->mu);
    if (!rec->active || !rec->inSession) return;
    if (rec->handshake == 255) {
      KtlDrvLog(K3LOG_SEV_DEBUG, "\r\n!Sending application data before deciding handshake!");
      rec->handshake = 0;
    }
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nHTTP server try send %u bytes ", length);
    rec->pending.insert(rec->pending.end(), packet, packet + length);
    rec->pending.insert(rec->pending.end(), kHttpSeparator, kHttpSeparator + 4);
    mode = rec->handshake;
    rec->cv.notify_all();
  }
  if (mode != 0) HTTPSendResponseOld(t, rec, "");
}

void FreeRecord(KtlHttpTunnel* t, HttpRecord* rec);

void ServerOldRecvThread(void* argument) {
  ServerRecv r(argument, false);
  KtlHttpTunnel* t = r.t;
  HttpRecord* rec = r.rec;
  K0Cb* net = r.net;
  int& fd = r.fd;
  const bool sendTest = K3HlpGetPrivateProfileBOOL("HTTP", "SendTestResponse", 0) == 1;
  bool inBody = false;
  u32 contentLength = 0, contentRead = 0;
  auto mode = [&] {
    std::lock_guard<std::mutex> l(rec->mu);
    return rec->handshake;
  };
  // Waits up to ms for response data to answer a request with.
  auto waitForData = [&](int ms) {
    std::unique_lock<std::mutex> l(rec->mu);
    rec->cv.wait_for(l, milliseconds(ms),
                     [&] { return !rec->pending.empty() || rec->ended || t->hangup.load(); });
  };
  // The connection is gone: behind a proxy a stacked or re-opened one
  // continues the tunnel; otherwise the tunnel ends.
  auto lost = [&]() -> bool {
    inBody = false;
    std::unique_lock<std::mutex> l(rec->mu);
    rec->receiving = false;
    if (rec->slot[0].fd == fd && fd >= 0) {
      KtlDrvLog(K3LOG_SEV_DEBUG, "Closing socket %d ", fd);
      KtlSock()->close(fd);
      rec->slot[0].fd = -1;
    }
    fd = -1;
    if (rec->ended || t->hangup.load()) return false;
    if (rec->handshake != 0) {
      EndRecordLocked(rec);
      return false;
    }
    if (!rec->stack.empty()) {
      rec->slot[0].fd = rec->stack.front().first;
      rec->stack.erase(rec->stack.begin());
      KtlDrvLog(K3LOG_SEV_DEBUG, "Changing to socket %d ", rec->slot[0].fd);
      return true;
    }
    KtlDrvLog(K3LOG_SEV_DEBUG, "Hibernating sem %d ", 0);
    rec->cv.wait_for(l, std::chrono::seconds(60),
                     [&] { return rec->slot[0].fd >= 0 || rec->ended || t->hangup.load(); });
    if (rec->slot[0].fd >= 0) {
      KtlDrvLog(K3LOG_SEV_DEBUG, "Hibernating done socket %d ", rec->slot[0].fd);
      return true;
    }
    if (!rec->ended && !t->hangup.load()) KtlDrvLog(K3LOG_SEV_DEBUG, "Hibernating timeout ");
    EndRecordLocked(rec);
    return false;
  };
  auto refuse = [&](const char* what) {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_WARNING, what);
    {
      std::lock_guard<std::mutex> l(rec->mu);
      if (rec->slot[0].fd == fd) rec->slot[0].fd = -1;
    }
    if (fd >= 0) SocketTCPSendHangupAndClose(fd);
    fd = -1;
    return lost();
  };
  // A request carrying packets is complete: answer it.
  auto answerData = [&] {
    inBody = false;
    contentLength = contentRead = 0;
    if (mode() == 0) {
      waitForData(500);
      HTTPSendResponseOld(t, rec, "DUMMY");
      return;
    }
    bool escapeSent;
    {
      std::lock_guard<std::mutex> l(rec->mu);
      escapeSent = rec->escapeSent;
    }
    if (!escapeSent) HTTPSendResponseOld(t, rec, "TUNNEL");
  };
  bool keep = true;
  bool endNet = false;  // the peer ended the tunnel: reported on the way out
  while (keep && ServerAlive(t)) {
    if (!inBody) {
      std::unique_lock<std::mutex> l(rec->mu);
      rec->receiving = false;
      if (rec->ended || !rec->inSession) break;
      if (rec->slot[0].fd < 0) {
        rec->cv.wait_for(l, milliseconds(200),
                         [&] { return rec->slot[0].fd >= 0 || rec->ended || t->hangup.load(); });
        continue;
      }
      fd = rec->slot[0].fd;
      // Between messages: a connection the proxy opened since replaces this
      // one, unless a message has already begun on it (never mid-message).
      pollfd p{fd, POLLIN, 0};
      const bool started = KtlSock()->poll(&p, 1, 0) > 0;
      if (!started && !rec->stack.empty()) {
        KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nActively closing socket %d ", fd);
        KtlSock()->shutdown(fd, SHUT_RDWR);
        KtlSock()->close(fd);
        fd = rec->slot[0].fd = rec->stack.front().first;
        rec->stack.erase(rec->stack.begin());
        KtlDrvLog(K3LOG_SEV_DEBUG, "Changing to socket %d ", fd);
        continue;
      }
      if (!started) {
        l.unlock();
        pollfd w{fd, POLLIN, 0};
        if (KtlSock()->poll(&w, 1, 200) == 0) continue;
      }
    }
    HttpScanResult item;
    if (!r.Next(item, keep, lost)) continue;
    switch (item.kind) {
      case HttpItem::Header: {
        const HttpHeader& h = item.header;
        HttpRequestPath path = r.Request(h);
        {
          std::lock_guard<std::mutex> l(rec->mu);
          ++net->K0CbPacketsReceived;
          if (rec->clientId == 0 && path.idResult > 0) {
            rec->clientId = path.clientId;
            KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nReading client ID %8.8X ", rec->clientId);
          }
          if (rec->handshake == 255) {
            rec->handshake = path.proxyForm ? 0 : path.directForm ? 1 : 2;
            KtlDrvLog(K3LOG_SEV_DEBUG, "HandshakeIgnore (%u) ", rec->handshake);
          }
          if (h.close) rec->closeFlag = true;
          rec->receiving = true;
        }
        contentLength = h.hasLength ? h.contentLength : 0;
        contentRead = 0;
        inBody = true;
        if (contentLength == 0) answerData();
        break;
      }
      case HttpItem::Packet:
        if (!inBody) {
          keep = refuse("Unexpected signature! ");
          break;
        }
        contentRead += item.consumed;
        if (!r.Deliver(item, endNet)) {
          keep = false;
          break;
        }
        if (contentRead >= contentLength) answerData();
        break;
      case HttpItem::Escape: {
        if (!inBody) {
          keep = refuse("Unexpected escape command! ");
          break;
        }
        contentRead += item.consumed;
        if (!r.Escape(item)) {
          keep = false;
          break;
        }
        if (item.escape == "TUNNEL") {
          std::lock_guard<std::mutex> l(rec->mu);
          rec->handshake = 1;
        }
        const u8 m = mode();
        if (item.escape == "DUMMY" && m == 0) waitForData(120);
        if (contentRead < contentLength) break;
        inBody = false;
        contentLength = contentRead = 0;
        bool first, busy;
        {
          std::lock_guard<std::mutex> l(rec->mu);
          first = rec->sent == 0;
          busy = rec->sendInProgress;
        }
        if (m == 0) {
          if (!busy) HTTPSendResponseOld(t, rec, "DUMMY");
          if (first && sendTest)
            HTTPSendResponseOld(t, rec, "TEST");
          else if (first)
            KtlDrvLog(K3LOG_SEV_DEBUG, "TEST response suppressed ");
        } else if (m == 1 && first) {
          HTTPSendResponseOld(t, rec, "TUNNEL");
        }
        break;
      }
      default:  // handled by ServerRecv::Next
        break;
    }
  }
  LeaveServerRecvThread(t, rec, 0, endNet);
}

// Ends the tunnels whose guest has not opened its session in time ("100
// Continue" answers to waiting requests do not count), and those whose
// caller was ended to make room for another caller.
void CloseLateRecords(KtlHttpTunnel* t) {
  const long long now = NowMs();
  const std::uint64_t ended = KtlCallers().EndedSoFar();
  const bool lookForEnded = ended != t->tcp->endedSeen;
  t->tcp->endedSeen = ended;
  const std::string seconds = std::to_string(t->tcp->setupTimeoutMs / 1000);
  for (u32 k = 0; k < t->recordCount; ++k) {
    HttpRecord* rec = &t->records[k];
    std::lock_guard<std::mutex> l(rec->mu);
    if (!rec->active || rec->ended || rec->shutDown.load()) continue;
    const std::string from = AddressText(rec->peerAddr);
    const std::uint64_t caller = rec->head.caller.load();
    if (lookForEnded && caller != 0 && KtlCallers().Ending(caller)) {
      rec->shutDown = true;
      KtlLogSummarised(
          3, "HTTP tunnels closed (their callers ended to make room)", from,
          "HTTP tunnel from " + from + " closed: its caller was ended to make room for another");
      EndRecordLocked(rec);
      continue;
    }
    const long long deadline = rec->setupDeadlineMs.load();
    if (deadline == 0 || now < deadline || rec->loggedIn.load()) continue;
    rec->shutDown = true;
    rec->setupDeadlineMs = 0;
    KtlLogSummarised(
        4, "HTTP tunnels closed (no guest session set up within " + seconds + " seconds)", from,
        "HTTP tunnel from " + from + " closed: no guest session set up within " + seconds +
            " seconds");
    EndRecordLocked(rec);
  }
}

void ServerConnectThread(void* argument) {
  K0Cb* net = static_cast<K0Cb*>(argument);
  KtlStackScope scope(KtlStackOf(net));
  KtlDrvPart* part = KtlDrvPartOf(net);
  KtlHttpTunnel* t = Tunnel(net);
  KtlTcpNet* tcp = t->tcp;
  K3HlpSetHighPrty();
  KtlDrvThreadEnter(net);
  K3HlpGiveUpSerialization(net->K0CbStartSem);
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nConnectThread start ");
  KtlListenParam& lp = tcp->listen;
  do {
    KtlIpPort local{};
    u32 localN = 0;
    u8 configured = TCPGetAddr(net, part->tcp.localText, tcp->recvPortN, &local, &localN);
    if (net->K0CbHdErr != 0) break;
    HttpRandomBytes(net->K0CbOwnStation, 6);
    while (net->K0CbOwnStation[4] == 0 && net->K0CbOwnStation[5] == 0)
      HttpRandomBytes(net->K0CbOwnStation + 4, 2);
    std::memcpy(net->K0CbSecondStation, net->K0CbOwnStation, 6);
    tcp->listenFd = KtlListenSocketAcquire(net, tcp->recvPortN, local.addr, configured);
    if (tcp->listenFd < 0) {
      if (net->K0CbHdErr == 0) net->K0CbHdErr = 2110;
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "Socket failed");
      net->K0CbStatus = K0ST_FAILED;
      K0cListenPost(net);
      break;
    }
    if (!KtlTcpListenPrepare(net, tcp)) break;
    K3HlpSerializeAccess(K3SEM_TCPCONN);
    Servers().push_back(t);
    K3HlpGiveUpSerialization(K3SEM_TCPCONN);
    K3HlpSerializeAccess(lp.connectSem);
    if (KtlListenThreadBegin(&lp) == 0xFFFFFFFFu) {
      K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "_beginthread failed");
      net->K0CbHdErr = 2104;
      net->K0CbStatus = K0ST_FAILED;
    } else {
      while (true) {
        tcp->connectThreadDone = 1;
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, " HTTP Waiting for connect sem ");
        // A guarded net looks at its tunnels' set-up times between callers.
        bool signalled = true;
        if (tcp->setupTimeoutMs != 0)
          signalled = K3HlpSerializeAccessTimo(lp.connectSem, 250) != 0;
        else
          K3HlpSerializeAccess(lp.connectSem);
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "\r\nHTTP Connect sem cleared ");
        if (net->K0CbHdErr != 0 || t->hangup.load() || tcp->hangup.load() || lp.state.load() == 3)
          break;
        if (tcp->setupTimeoutMs != 0) {
          CloseLateRecords(t);
          KtlLogRefusalsEnded();
        }
        if (!signalled || lp.checkParams.load() == 0) continue;
        int fd = lp.acceptedFd.exchange(-1);
        u32 caller = lp.callerAddr;
        u8 kind = lp.httpConnection.load();
        // A counted tunnel is a caller from its first connection's accept.
        const std::uint64_t counted = lp.acceptedCaller.exchange(0);
        KtlListenHandOverTaken(&lp);
        // A caller of the older generation gets a single-socket record.
        const bool single = kind != 2;
        HttpRecord* rec = nullptr;
        K3HlpSerializeAccess(K3SEM_TCPCONN);
        for (u32 k = 0; k < t->recordCount && rec == nullptr; ++k) {
          std::lock_guard<std::mutex> l(t->records[k].mu);
          if (!t->records[k].active && t->records[k].threads == 0) {
            rec = &t->records[k];
            rec->active = true;
            rec->inSession = true;
            rec->ended = false;
            rec->peerAddr = caller;
            rec->clientId = 0;
            rec->counter = 0;
            rec->nextExpected = 1;
            rec->cursor = 0;
            rec->head.ipv4 = caller;
            rec->head.caller = counted;
            rec->head.callers = counted != 0 ? K3ART_CALLERS_BY_LINE : K3ART_CALLERS_BY_SESSION;
            rec->openSessions = 0;
            rec->loggedIn = false;
            rec->shutDown = false;
            rec->setupDeadlineMs = tcp->setupTimeoutMs != 0 ? NowMs() + tcp->setupTimeoutMs : 0;
            for (auto& s : rec->slot) s = Slot();
            rec->slot[0].fd = fd;
            rec->slot[0].state = SV_READING;
            rec->single = single;
            rec->threads = single ? 1 : kSlots;
          }
        }
        K3HlpGiveUpSerialization(K3SEM_TCPCONN);
        if (rec == nullptr) {
          char reason[64];
          std::snprintf(reason, sizeof reason, "all %u HTTP tunnels are in use", t->recordCount);
          KtlLogRefusal(reason, caller);
          KtlRefuseConnectionNow(fd);
          if (counted != 0) KtlCallers().Close(counted);
          continue;
        }
        if (counted != 0)
          KtlDrvQlog(3,
                     "HTTP tunnel from %s accepted (%u callers from that address before "
                     "their login)",
                     AddressText(caller).c_str(), KtlCallers().CallersFrom(AddressText(caller)));
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " HTTP Connect running ");
        if (tcp->maxInCount <= 10 && net->K0CbStatus != K0ST_SESSION) {
          net->K0CbStatus = K0ST_SESSION;
          net->K0CbPeerIpv4 = caller;
          K0cListenPost(net);
        }
        for (int k = 0; k < (single ? 1 : kSlots); ++k) {
          KtlDrvThreadEnter(net);
          if (K3HlpBeginThread(single ? ServerOldRecvThread : ServerRecvThread, 8192,
                               new SlotArg{t, rec, k}) == 0xFFFFFFFFu) {
            KtlDrvThreadLeave(net);
            std::lock_guard<std::mutex> l(rec->mu);
            --rec->threads;
            EndRecordLocked(rec);
            net->K0CbHdErr = 2104;
            net->K0CbStatus = K0ST_FAILED;
          }
        }
        KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nKTLHTTPRecvThreads started. socket %d ", fd);
      }
    }
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " HTTP Asking connect thread to stop ");
    KtlListenParamStop(&lp);
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " HTTP connect thread stopped ");
    int pending = lp.acceptedFd.exchange(-1);
    if (pending >= 0) KtlSock()->close(pending);
    const std::uint64_t counted = lp.acceptedCaller.exchange(0);
    if (counted != 0) KtlCallers().Close(counted);
    K3HlpSemFreeZero(&lp.connectSem);
  } while (false);
  K3HlpSerializeAccess(K3SEM_TCPCONN);
  auto& v = Servers();
  for (auto it = v.begin(); it != v.end(); ++it)
    if (*it == t) {
      v.erase(it);
      break;
    }
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
  tcp->connectThreadDone = 1;
  t->connectDone = true;
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nConnectThread exit(count=%u) ", KtlDrvThreadCount(net) - 1);
  KtlDrvThreadLeave(net);
}

// Queues a packet for one record and sends it if a request waits.
void ServerQueue(KtlHttpTunnel* t, HttpRecord* rec, const u8* packet, u32 length) {
  {
    std::lock_guard<std::mutex> sl(rec->sendMu);
    std::lock_guard<std::mutex> l(rec->mu);
    if (!rec->active || !rec->inSession) return;
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nHTTP server try send %u bytes ", length);
    rec->pending.insert(rec->pending.end(), packet, packet + length);
  }
  HTTPSendResponse(t, rec, false, -1, false);
}

void ServerSendThread(void* argument) {
  K0Cb* net = static_cast<K0Cb*>(argument);
  KtlStackScope scope(KtlStackOf(net));
  KtlHttpTunnel* t = Tunnel(net);
  KtlTcpNet* tcp = t->tcp;
  K3HlpSetHighPrty();
  KtlDrvThreadEnter(net);
  K3HlpGiveUpSerialization(net->K0CbStartSem);
  auto lastPass = Clock::now();
  while (!t->hangup.load() && !tcp->hangup.load()) {
    bool got = K3HlpSerializeAccessTimo(tcp->sendSem, 1000) != 0;
    if (t->hangup.load() || tcp->hangup.load()) break;
    if (Clock::now() - lastPass >= std::chrono::seconds(60)) {
      for (u32 k = 0; k < t->recordCount; ++k) {
        HttpRecord* rec = &t->records[k];
        bool any = false;
        {
          std::lock_guard<std::mutex> l(rec->mu);
          if (!rec->active || !rec->inSession || rec->single) continue;
          for (auto& s : rec->slot) {
            if (s.ticks > 0) any = true;
            ++s.ticks;
          }
        }
        if (any) {
          KtlDrvLog(K3LOG_SEV_DEBUG, "Send Continue for %08X ", rec->clientId);
          HTTPSendResponse(t, rec, true, -1, false);
        }
      }
      lastPass = Clock::now();
    }
    if (!got) continue;
    std::vector<u8> packet;
    bool had = TakePacket(tcp, &packet);
    if (!packet.empty()) {
      KtlPacketHeader h;
      std::memcpy(&h, packet.data(), sizeof h);
      static const u8 kZero[6] = {0};
      HttpRecord* target = nullptr;
      bool toAll = std::memcmp(h.KxPacDst.KtlStation, kZero, 6) == 0;
      if (!toAll) {
        ARTENTRY* e = nullptr;
        if (K3HlpARTFind(net, &h.KxPacDst, &e, 1, 0) && e != nullptr &&
            e->addr.tcp.connection != nullptr)
          target = RecordOf(e->addr.tcp.connection);
        // A session packet for a station this net does not know reaches
        // nobody rather than every tunnel.
        if (target == nullptr && (packet[1] & KxPacTySession) == 0) toAll = true;
      }
      auto queue = [&](HttpRecord* rec) {
        if (rec->single)
          ServerQueueOld(t, rec, packet.data(), static_cast<u32>(packet.size()));
        else
          ServerQueue(t, rec, packet.data(), static_cast<u32>(packet.size()));
      };
      if (target != nullptr) {
        queue(target);
      } else if (toAll) {
        for (u32 k = 0; k < t->recordCount; ++k) queue(&t->records[k]);
      }
    }
    if (had && net->K0CbHdErrSend == 0) K0cSendPost(net);
  }
  KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nSendThread exit(count=%u) ", KtlDrvThreadCount(net) - 1);
  KtlDrvThreadLeave(net);
}

struct AbandonArg {
  KtlHttpTunnel* t;
  HttpRecord* rec;
  u32 record;
  u32 clientId;
};

// A stacked connection still waiting after a second: the proxy has given
// up the tunnel's idle connections. From now on every response closes its
// proxy connection, and the idle answered slots are closed so that their
// threads take the stacked connections.
void KTLHTTPCloseAbandonedConnectedSocketsThread(void* argument) {
  AbandonArg a = *static_cast<AbandonArg*>(argument);
  delete static_cast<AbandonArg*>(argument);
  HttpRecord* rec = a.rec;
  std::unique_lock<std::mutex> l(rec->mu);
  rec->cv.wait_for(l, std::chrono::seconds(1), [&] { return rec->ended || a.t->hangup.load(); });
  if (!rec->ended && !a.t->hangup.load() && rec->clientId == a.clientId && !rec->forcedClose) {
    bool waiting = false;
    for (auto& st : rec->stack)
      if (st.second == a.record) waiting = true;
    if (waiting) {
      rec->forcedClose = true;
      for (auto& s : rec->slot)
        if (s.state == SV_READING && s.answered && s.fd >= 0) {
          // The slot's thread closes it when it sees it end.
          KtlDrvLog(K3LOG_SEV_DEBUG, "Stacking Thread Forcing socket %d to close! ", s.fd);
          KtlSock()->shutdown(s.fd, SHUT_RDWR);
          s.answered = false;
        }
    }
  }
  l.unlock();
  KtlDrvThreadLeave(a.t->net);
}

// Gives a connection of a known tunnel to its record (lock 33 held).
// true when the connection was taken (attached, stacked or closed).
bool AttachKnown(int fd, u32 caller, u32 clientId, u32 record) {
  for (KtlHttpTunnel* t : Servers()) {
    for (u32 k = 0; k < t->recordCount; ++k) {
      HttpRecord* rec = &t->records[k];
      std::lock_guard<std::mutex> l(rec->mu);
      if (!rec->active || rec->peerAddr != caller || rec->clientId != clientId) continue;
      if (!rec->inSession || rec->ended) {
        KtlDrvLog(K3LOG_SEV_DEBUG, "Closing socket %d ", fd);
        KtlSock()->close(fd);
        return true;
      }
      if (rec->single && rec->slot[0].fd < 0) {
        KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nReleasing index %u waiting for reopen new socket %d ", k,
                  fd);
        rec->slot[0].fd = fd;
        rec->cv.notify_all();
        return true;
      }
      for (int i = 0; i < kSlots && !rec->single; ++i) {
        Slot& s = rec->slot[i];
        if (s.fd < 0 && s.state <= SV_LOST) {
          KtlDrvLog(K3LOG_SEV_DEBUG, "socketindex = %d ", i);
          s.fd = fd;
          s.state = SV_READING;
          rec->cv.notify_all();
          return true;
        }
      }
      KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nStacking for index %u new socket %d ", k, fd);
      if (rec->stack.size() >= StackBound(rec)) {
        KtlDrvLog(K3LOG_SEV_WARNING, "\r\nLoosing input from port %d ", fd);
        KtlSock()->close(fd);
        return true;
      }
      rec->stack.emplace_back(fd, record);
      // A single-socket record moves to it at its next message boundary.
      rec->cv.notify_all();
      if (t->forceClose && !rec->single && !rec->forcedClose) {
        KtlDrvThreadEnter(t->net);
        if (K3HlpBeginThread(KTLHTTPCloseAbandonedConnectedSocketsThread, 8192,
                             new AbandonArg{t, rec, record, clientId}) == 0xFFFFFFFFu) {
          KtlDrvThreadLeave(t->net);
          KtlDrvLog(K3LOG_SEV_ERROR,
                    "\r\n KTLHTTPCloseAbandonedConnectedSocketsThread could not be started");
        }
      }
      return true;
    }
  }
  return false;
}

}  // namespace

u32 KtlHttpRegisterCallback(KtlHttpCallbackFn fn) {
  if (fn == nullptr) return 0;
  std::lock_guard<std::mutex> l(gCallbackMu);
  auto& v = Callbacks();
  for (size_t i = 0; i < v.size(); ++i)
    if (v[i] == nullptr) {
      v[i] = fn;
      return static_cast<u32>(i + 1);
    }
  v.push_back(fn);
  return static_cast<u32>(v.size());
}

void KtlHttpUnregisterCallback(u32 handle) {
  std::lock_guard<std::mutex> l(gCallbackMu);
  if (handle >= 1 && handle <= Callbacks().size()) Callbacks()[handle - 1] = nullptr;
}

void KtlHttpFreeCallbackRecord(KtlHttpCallbackRecord* record) {
  delete record;
}

u16 TCPHttpLogin(K0Cb* net, const char* user, const char* password) {
  if (user != nullptr && password != nullptr)
    HttpCredStore(user, password);
  else
    HttpCredStore(nullptr, nullptr);
  KtlHttpTunnel* t = Tunnel(net);
  if (t == nullptr || !t->calling) return 1;
  return TCPHttpLoginInternal(t, user, password, 0);
}

namespace {

// host[:port] of an HTTP URL ("http://host:port/path" or "host:port").
std::string UrlHost(const char* url) {
  std::string s = url != nullptr ? url : "";
  size_t scheme = s.find("://");
  if (scheme != std::string::npos) s = s.substr(scheme + 3);
  size_t slash = s.find('/');
  if (slash != std::string::npos) s.resize(slash);
  return s;
}

std::string FieldText(const u8* field) {
  size_t n = 0;
  while (n < 32 && field[n] > 0x20) ++n;
  return std::string(reinterpret_cast<const char*>(field), n);
}

}  // namespace

void KtlHttpStart(K0Cb* net, u8 calling) {
  KtlDrvPart* part = KtlDrvPartOf(net);
  KtlTcpNet* tcp = part->tcpNet;
  auto* t = new KtlHttpTunnel();
  t->net = net;
  t->tcp = tcp;
  t->calling = calling != 0;
  t->maxPacket = tcp->maxPacket;
  t->callback = part->tcp.httpCallback;
  t->userData = part->tcp.httpUserData;
  t->logRequests = K3HlpGetPrivateProfileBOOL("HTTP", "LogRequests", 0) == 1;
  t->logResponses = K3HlpGetPrivateProfileBOOL("HTTP", "LogResponses", 0) == 1;
  t->hibTimeout = K3HlpGetPrivateProfileInt("HTTP", "HibTimeOut", 3);
  t->forceClose = K3HlpGetPrivateProfileInt("KTL", "ForceProxyConnectionClose", 0) != 0;
  t->own.tunnel = t;
  tcp->http = t;
  if (calling) {
    t->sendTo = FieldText(part->tcp.remoteText);
    std::string configured = t->sendTo;
    if (configured.find(':') == std::string::npos && part->tcp.sendPort != 80)
      configured += ":" + std::to_string(part->tcp.sendPort);
    t->hostValue = UrlHost(part->tcp.httpUrl);
    char overrule[33] = {0};
    K3HlpGetPrivateProfileString("HTTP", "ProxyOverrule", "", overrule, sizeof overrule - 1);
    if (overrule[0] != 0) {
      t->uriHost = configured;
      if (t->hostValue.empty()) t->hostValue = configured;
      t->sendTo = overrule;
    } else {
      if (t->hostValue.empty()) t->hostValue = configured;
      t->uriHost = t->hostValue;
    }
    // A Host value other than the send-to address: a proxy is in the path.
    t->proxyPath = overrule[0] != 0 || t->hostValue != configured;
    // The addresses may be a relay's, as a relay server named it.
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nProxy settings: Send to<%s> URI<%s> Host<%s>",
              LogText(t->sendTo).c_str(), LogText(t->uriHost).c_str(),
              LogText(t->hostValue).c_str());
    K3HlpBeginK0CbThreadWithSem(ClientConnectThread, 8192, net);
    if (net->K0CbHdErr == 0) K3HlpBeginK0CbThreadWithSem(ClientSendThread, 8192, net);
  } else {
    t->recordCount = tcp->maxInCount;
    // A line that counts its callers needs a record for each caller it
    // admits (those ended to make room included) and for the guests that
    // logged in on a tunnel; no more, since each record may run six
    // threads with a receive buffer each.
    if (tcp->setupTimeoutMs != 0 && KtlCallersOn()) {
      const CallerAccount::Bounds b = KtlCallers().GetBounds();
      t->recordCount = std::min<u32>(t->recordCount, b.total + b.ending + KTL_HTTP_GUEST_RECORDS);
    }
    t->records = new HttpRecord[t->recordCount];
    for (u32 k = 0; k < t->recordCount; ++k) t->records[k].tunnel = t;
    K3HlpBeginK0CbThreadWithSem(ServerConnectThread, 8192, net);
    if (net->K0CbHdErr == 0) K3HlpBeginK0CbThreadWithSem(ServerSendThread, 8192, net);
  }
}

void KTLHTTPHangUp(K0Cb* net) {
  KtlHttpTunnel* t = Tunnel(net);
  if (t == nullptr) return;
  if (t->calling) {
    // The connect thread sends CLOSE and closes the connections.
    Wake(t);
    {
      std::lock_guard<std::mutex> l(t->own.mu);
      t->own.cv.notify_all();
    }
    for (int k = 0; k < 500 && !t->connectDone.load() && KtlDrvThreadCount(net) > 0; ++k)
      K3HlpSleep(10);
    t->hangup = true;
    K0cWakeRecvRoom(net);
    Wake(t);
    {
      std::lock_guard<std::mutex> l(t->own.mu);
      for (auto& s : t->own.slot)
        if (s.fd >= 0) KtlSock()->shutdown(s.fd, SHUT_RDWR);
      t->own.cv.notify_all();
    }
    return;
  }
  t->hangup = true;
  K0cWakeRecvRoom(net);
  K3HlpSerializeAccess(K3SEM_TCPCONN);
  for (u32 k = 0; k < t->recordCount; ++k) {
    std::lock_guard<std::mutex> l(t->records[k].mu);
    if (t->records[k].active) {
      KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nKTLHTTPCloseConnection index %u ", k);
      EndRecordLocked(&t->records[k]);
    }
  }
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
  if (t->tcp->listen.connectSem) K3HlpGiveUpSerialization(t->tcp->listen.connectSem);
}

void KtlHttpFree(K0Cb* net) {
  KtlDrvPart* part = KtlDrvPartFind(net);
  if (part == nullptr || part->tcpNet == nullptr || part->tcpNet->http == nullptr) return;
  KtlHttpTunnel* t = part->tcpNet->http;
  delete[] t->records;
  delete t;
  part->tcpNet->http = nullptr;
}

HttpAnalysis HttpAnalyzeBytes(const u8* data, size_t length, bool final) {
  HttpAnalysis a;
  std::string s(reinterpret_cast<const char*>(data), length);
  // A transport packet is known by its first byte: a short first packet of
  // a plain connection is not held back waiting for more.
  bool ready = (length > 0 && data[0] == KX_PAC_MAGIC) || length > 127 ||
               s.find("User-Agent:") != std::string::npos ||
               s.find("Content-Length") != std::string::npos ||
               s.find("\r\n\r\n") != std::string::npos || final;
  if (!ready) return a;
  if (length == 0) {
    a.result = -1;
    return a;
  }
  u8 first = data[0];
  if (first == KX_PAC_MAGIC) {
    a.result = 0;
    return a;
  }
  if (first != 'P') {
    a.result = 4;  // consume the byte and look again
    return a;
  }
  if (s.compare(0, 5, "POST ") != 0) {
    a.result = -1;
    return a;
  }
  // The caller's generation.
  int generation = 1;
  size_t ua = s.find("User-Agent:");
  if (ua != std::string::npos) {
    size_t p = ua + 11;
    if (s.compare(p, 4, " KTL") != 0 || p + 4 >= s.size() ||
        !std::isdigit(static_cast<unsigned char>(s[p + 4]))) {
      a.result = -1;
      return a;
    }
    u32 v = static_cast<u32>(std::strtoul(s.c_str() + p + 4, nullptr, 10));
    generation = v < KTL_HTTP_MULTI_SOCKET_MIN ? 1 : 2;
  }
  size_t eol = s.find("\r\n");
  if (eol == std::string::npos && length < 128 && !final) return a;
  std::string line = s.substr(5, eol == std::string::npos ? 123 : eol - 5);
  size_t idAt = std::string::npos;
  if (line.compare(0, 4, "/ktl") == 0 || line.compare(0, 3, "ktl") == 0) {
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nDirect HTTP, no proxy ");
    size_t sl = line.find('/', line[0] == '/' ? 1 : 0);
    if (sl != std::string::npos) idAt = sl + 1;
  } else if (line.compare(0, 5, "/ktp/") == 0) {
    idAt = 5;
  } else if (line[0] == 'H' || line[0] == 'h') {
    size_t k = line.find("/ktp/");
    if (k == std::string::npos || k + 5 > 128) {
      a.result = -1;
      return a;
    }
    idAt = k + 5;
  } else {
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, "Error peeking in stream! ");
    a.result = -1;
    return a;
  }
  unsigned int id = 0;
  int record = 0;
  if (idAt == std::string::npos || std::sscanf(line.c_str() + idAt, "%x/%d", &id, &record) != 2) {
    a.result = -1;
    return a;
  }
  a.knownForm = true;
  a.clientId = id;
  a.record = record;
  a.result = generation;
  return a;
}

int HTTPanalyze(int fd, u32 callerAddr) {
  return HTTPanalyze(fd, callerAddr, nullptr);
}

int HTTPanalyze(int fd, u32 callerAddr, const std::function<bool()>& givenUp) {
  if (KtlHttpListenerCount() == 0) return 0;
  const KtlSocketApi* so = KtlSock();
  u8 buffer[256];
  HttpAnalysis a;
  auto end = Clock::now() + std::chrono::seconds(2);
  for (int peek = 0; peek < 200 && Clock::now() < end; ++peek) {
    pollfd p{fd, POLLIN, 0};
    int left =
        static_cast<int>(std::chrono::duration_cast<milliseconds>(end - Clock::now()).count());
    // The wait for the first bytes looks every 100 ms whether the
    // connection was given up meanwhile (its caller ended to make room):
    // such a connection is not held for the rest of its classification.
    const int polled = so->poll(&p, 1, std::min(left > 0 ? left : 0, 100));
    if (polled == 0 && Clock::now() < end) {
      if (givenUp && givenUp()) return 0;
      --peek;
      continue;
    }
    if (polled <= 0) break;
    ssize_t n = so->recv(fd, buffer, sizeof buffer, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0) break;
    a = HttpAnalyzeBytes(buffer, static_cast<size_t>(n), n == sizeof buffer);
    if (a.result == 4) {
      u8 b;
      if (buffer[0] == '\r') {
      } else if (std::isprint(buffer[0])) {
        KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nOut of sync '%c' ", buffer[0]);
      } else {
        KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nOut of sync 0x%02x ", buffer[0]);
      }
      so->recv(fd, &b, 1, 0);
      a.result = 3;
      continue;
    }
    if (a.result != 3) break;
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "-");
    K3HlpSleep(10);
  }
  if (a.result == 0) return 0;
  if (a.result == 3 || a.result == -1) {
    KtlDrvLog(K3LOG_SEV_DEBUG, "Error peeking in stream, closing socket %d ", fd);
    so->close(fd);
    return -1;
  }
  if (a.clientId != 0) {
    K3HlpSerializeAccess(K3SEM_TCPCONN);
    bool taken = AttachKnown(fd, callerAddr, a.clientId, static_cast<u32>(a.record));
    K3HlpGiveUpSerialization(K3SEM_TCPCONN);
    if (taken) return -1;
  } else {
    KtlDrvLog(K3LOG_SEV_DEBUG, "\r\nDirect HTTP, no proxy ");
  }
  if (a.record == 1) return a.result;
  // A continuation of a tunnel this server does not know.
  KtlDrvLog(K3LOG_SEV_DEBUG, "Closing socket %d ", fd);
  so->close(fd);
  return -1;
}

void KtlHttpGuestEvent(K0Cb* net, K3HlpArtConn* conn, KtlGuestEvent event) {
  KtlHttpTunnel* t = Tunnel(net);
  if (t == nullptr || t->calling || conn == nullptr || t->tcp->setupTimeoutMs == 0) return;
  HttpRecord* rec = RecordOf(conn);
  if (rec < t->records || rec >= t->records + t->recordCount) return;
  switch (event) {
    case KtlGuestEvent::kOpened:
      ++rec->openSessions;
      rec->setupDeadlineMs = 0;
      break;
    case KtlGuestEvent::kLoggedIn: {
      rec->loggedIn = true;
      rec->setupDeadlineMs = 0;
      // What the tunnel carries from now on is a guest's.
      rec->head.callers = K3ART_CALLERS_NONE;
      const std::uint64_t caller = rec->head.caller.exchange(0);
      if (caller != 0) KtlCallers().LoggedIn(caller);
      break;
    }
    case KtlGuestEvent::kClosed:
      // The last session of a guest that did not log in: the tunnel has the
      // set-up time again for its next session.
      if (rec->openSessions.load() > 0 && --rec->openSessions == 0 && !rec->loggedIn.load())
        rec->setupDeadlineMs = NowMs() + t->tcp->setupTimeoutMs;
      break;
  }
}

KtlHttpInfo KtlHttpGetInfo(K0Cb* net) {
  KtlHttpInfo info;
  KtlHttpTunnel* t = Tunnel(net);
  if (t == nullptr) return info;
  info.peerVersion = t->peerVersion.load();
  if (t->calling) {
    std::lock_guard<std::mutex> l(t->own.mu);
    info.clientId = t->own.clientId;
    info.single = t->own.single;
    info.testStatus = t->own.testStatus;
    info.tunnelFlag = t->own.tunnelFlag;
    for (int i = 0; i < kSlots; ++i) {
      info.slotState[i] = t->own.slot[i].state;
      info.authState[i] = t->own.slot[i].authState;
    }
    return info;
  }
  info.records = t->recordCount;
  K3HlpSerializeAccess(K3SEM_TCPCONN);
  for (u32 k = 0; k < t->recordCount; ++k) {
    std::lock_guard<std::mutex> l(t->records[k].mu);
    if (!t->records[k].active) continue;
    if (info.activeRecords++ == 0) {
      info.clientId = t->records[k].clientId;
      info.single = t->records[k].single;
      info.handshake = t->records[k].handshake;
      for (int i = 0; i < kSlots; ++i) info.slotState[i] = t->records[k].slot[i].state;
    }
    info.stacked += static_cast<u32>(t->records[k].stack.size());
  }
  K3HlpGiveUpSerialization(K3SEM_TCPCONN);
  return info;
}
