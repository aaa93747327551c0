// Two transport stacks joined by an HTTP tunnel: the tunnel server on one
// stack, the tunnel client on the other, directly or through a proxy; used
// by the tunnel tests and the benchmark.
#pragma once

#include <poll.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ktl/drivers/ktl_http.hpp"
#include "ktl/drivers/ktl_http_wire.hpp"
#include "ktl/drivers/ktl_listen.hpp"
#include "ktl/drivers/tests/drv_harness.hpp"
#include "ktl/drivers/tests/l2_node.hpp"

namespace drvtest {

// Answers the tunnel's proxy challenges with fixed credentials from a
// thread of its own, as an application does, and keeps what it was told.
class ProxyLogin {
 public:
  ProxyLogin(std::string user, std::string password)
      : user_(std::move(user)), password_(std::move(password)) {
    Current() = this;
    handle_ = KtlHttpRegisterCallback(&ProxyLogin::Callback);
    worker_ = std::thread([this] { Run(); });
  }
  ~ProxyLogin() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    worker_.join();
    KtlHttpUnregisterCallback(handle_);
    Current() = nullptr;
    for (auto* r : queue_) KtlHttpFreeCallbackRecord(r);
  }
  u32 Handle() const { return handle_; }
  // Statuses of the records received, in order.
  std::vector<i32> Statuses() {
    std::lock_guard<std::mutex> l(mu_);
    return statuses_;
  }
  std::vector<std::string> Realms() {
    std::lock_guard<std::mutex> l(mu_);
    return realms_;
  }
  // Headers of the records received.
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> l(mu_);
    return texts_;
  }

 private:
  static ProxyLogin*& Current() {
    static ProxyLogin* p = nullptr;
    return p;
  }
  static void Callback(KtlHttpCallbackRecord* r) {
    ProxyLogin* self = Current();
    if (self == nullptr) {
      KtlHttpFreeCallbackRecord(r);
      return;
    }
    std::lock_guard<std::mutex> l(self->mu_);
    self->statuses_.push_back(r->status);
    self->realms_.push_back(r->realm);
    self->texts_.push_back(r->text);
    self->queue_.push_back(r);
    self->cv_.notify_all();
  }
  void Run() {
    std::unique_lock<std::mutex> l(mu_);
    while (true) {
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      KtlHttpCallbackRecord* r = queue_.front();
      queue_.pop_front();
      l.unlock();
      if (r->status >= KTL_HTTPCB_BASIC && r->status <= KTL_HTTPCB_NTLM)
        TCPHttpLogin(r->net, user_.c_str(), password_.c_str());
      KtlHttpFreeCallbackRecord(r);
      l.lock();
    }
  }
  std::string user_, password_;
  u32 handle_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<KtlHttpCallbackRecord*> queue_;
  std::vector<i32> statuses_;
  std::vector<std::string> realms_, texts_;
  bool stop_ = false;
  std::thread worker_;
};

// The tunnel server on stack b and the client on stack a.
class TunnelPair {
 public:
  // http false: the same pair over plain TCP line nets, for comparison.
  explicit TunnelPair(bool http = true)
      : http_(http), a_("ALPHA", {KTL_PROT_TCP}), b_("BRAVO", {KTL_PROT_TCP}) {}
  // The hang-up block is a member declared before the stacks: a peer that
  // does not answer it keeps it queued until the nets go, and a block the
  // stacks never post outlives them.
  ~TunnelPair() {
    if (session_) {
      hangUp_.dcb.DCbCmd = DCB_CMD_HANGUP;
      hangUp_.dcb.DCbPort = call_.dcb.DCbPort;
      a_.Submit(&hangUp_);
      WaitFor([&] { return hangUp_.posts.load() != 0; }, 10000);
    }
    client_.reset();
    server_.reset();
  }
  // Starts the server listening on a free port.
  bool StartServer(u8 maxIn = 200) {
    port_ = FreePort();
    server_ = std::make_unique<Net>(b_.stack, KTL_PROT_TCP);
    KtlTcpConfig& s = server_->Part()->tcp;
    SetText(s.localText, "127.0.0.1");
    s.recvPort = port_;
    s.maxInCount = maxIn;
    s.useHttp = http_;
    const u32 listeners = KtlHttpListenerCount();
    server_->Listen();
    if (!http_) {
      // The listen follows the bind: a taken port is not yet listening.
      return WaitFor([&] { return server_->Cb()->K0CbStatus == K0ST_SESSION; }) &&
             WaitFor([&] { return Listening(port_); }, 60000);
    }
    return WaitFor([&] {
      return KtlHttpListenerCount() > listeners && server_->Cb()->K0CbStatus == K0ST_SESSION;
    });
  }
  u16 ServerPort() const { return port_; }
  // Opens the client: directly (proxyPort 0) or through the proxy on
  // proxyPort with the server's URL (asProxy false: proxyPort is a
  // transparent relay that the client takes for the server); urlPort
  // replaces the server's port in the URL (a relay in front of it);
  // listenPost, when given, is the client net's open report.
  void StartClient(u16 proxyPort, u32 callback = 0, bool asProxy = true, u16 urlPort = 0,
                   void (*listenPost)(K0Cb*) = nullptr) {
    client_ = std::make_unique<Net>(a_.stack, KTL_PROT_TCP);
    if (listenPost != nullptr) client_->Cb()->K0CbListenPost = listenPost;
    KtlTcpConfig& c = client_->Part()->tcp;
    SetText(c.localText, "127.0.0.1");
    u16 to = proxyPort != 0 ? proxyPort : port_;
    SetText(c.remoteText, ("127.0.0.1:" + std::to_string(to)).c_str());
    c.sendPort = to;
    c.maxInCount = 1;
    c.useHttp = http_;
    url_ = "http://127.0.0.1:" + std::to_string(urlPort != 0 ? urlPort : port_) + "/";
    c.httpUrl = proxyPort != 0 && asProxy ? url_.c_str() : nullptr;
    c.httpCallback = callback;
    client_->Call();
  }
  Net& Client() { return *client_; }
  Net& Server() { return *server_; }
  // The calling stack a and the listening stack b, and the level-2 session
  // ports of a Connect()ed pair (a's calling port, b's listening port).
  KtlStack* StackA() { return a_.stack; }
  KtlStack* StackB() { return b_.stack; }
  void* CallPort() { return call_.dcb.DCbPort; }
  // Submits a block on the calling stack.
  void SubmitA(L2Block* block) { a_.Submit(block); }
  void* ListenPort() { return listen_.dcb.DCbPort; }
  // Level-2 session from a to b; "" when it is up.
  std::string Connect(int ms = 30000) {
    listen_.dcb.DCbCmd = DCB_CMD_LISTEN;
    b_.Submit(&listen_);
    call_.dcb.DCbCmd = DCB_CMD_CALL;
    call_.dcb.DCbLocalName = Name("ALPHA");
    call_.dcb.DCbRemoteName = Name("BRAVO");
    call_.dcb.DCbBufLen = 1;
    a_.Submit(&call_);
    // A call that failed leaves the listen waiting: it is told at once.
    if (!WaitFor([&] { return call_.posts && (listen_.posts || call_.dcb.DCbRetCode != 0); }, ms))
      return "no session";
    if (call_.dcb.DCbRetCode != 0 || listen_.dcb.DCbRetCode != 0)
      return "session failed " + std::to_string(call_.dcb.DCbRetCode) + "/" +
             std::to_string(listen_.dcb.DCbRetCode);
    session_ = true;
    return "";
  }
  // Sends one record from a to b and waits for it; false when it was lost.
  bool OneRecord(std::vector<u8>& data, std::vector<u8>& got) {
    bool sent = false;
    std::thread sender([&] { sent = L2Transfer(a_, call_.dcb.DCbPort, DCB_CMD_SEND, data); });
    bool ok = L2Transfer(b_, listen_.dcb.DCbPort, DCB_CMD_RECEIVE, got);
    sender.join();
    return ok && sent && got.size() == data.size();
  }
  // Records of the given sizes each way, checked intact and in order; ""
  // when all arrived.
  std::string Exchange(const std::vector<size_t>& sizes) {
    for (int dir = 0; dir < 2; ++dir) {
      L2Node& from = dir == 0 ? a_ : b_;
      L2Node& to = dir == 0 ? b_ : a_;
      void* fromPort = dir == 0 ? call_.dcb.DCbPort : listen_.dcb.DCbPort;
      void* toPort = dir == 0 ? listen_.dcb.DCbPort : call_.dcb.DCbPort;
      for (size_t k = 0; k < sizes.size(); ++k) {
        std::vector<u8> data = L2Pattern(sizes[k], static_cast<u8>(k + dir * 50));
        std::string err;
        std::thread sender([&] {
          if (!L2Transfer(from, fromPort, DCB_CMD_SEND, data)) err = "send";
        });
        std::vector<u8> got;
        bool ok = L2Transfer(to, toPort, DCB_CMD_RECEIVE, got);
        sender.join();
        if (!ok || !err.empty())
          return "record " + std::to_string(k) + (dir == 0 ? " a->b " : " b->a ") + err;
        if (got != data) return "record " + std::to_string(k) + " differs";
      }
    }
    return "";
  }

 private:
  bool http_;
  // Blocks first: they are freed after the stacks that may hold them.
  L2Block listen_, call_, hangUp_;
  L2Node a_, b_;
  u16 port_ = 0;
  std::string url_;
  std::unique_ptr<Net> server_, client_;
  bool session_ = false;
};

// A raw tunnel client connection to the server.
class RawTunnelConn {
 public:
  // `from`: the loopback address (host order) the connection comes from.
  explicit RawTunnelConn(u16 port, u32 from = INADDR_LOOPBACK) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    if (from != INADDR_LOOPBACK) bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      close(fd_);
      fd_ = -1;
    }
    timeval tv{30, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawTunnelConn() {
    if (fd_ >= 0) close(fd_);
  }
  bool Send(const std::string& bytes) {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // An escape request of the multi-socket exchange.
  bool Request(u32 id, u32 record, const char* escape) {
    HttpRequestSpec r;
    r.uriHost = r.host = "127.0.0.1";
    r.clientId = id;
    r.record = record;
    r.escape = escape;
    r.contentLength = static_cast<u32>(std::strlen(escape) + 2);
    return Send(buildHTTPrequest(r));
  }
  // One response header and its body; "" when the connection was closed.
  std::string Response() {
    std::string text;
    char c;
    while (text.size() < 4 || text.compare(text.size() - 4, 4, "\r\n\r\n") != 0) {
      if (recv(fd_, &c, 1, 0) != 1) return "";
      text.push_back(c);
    }
    HttpHeader h = HttpParseHeader(text);
    for (u32 i = 0; i < h.contentLength; ++i) {
      if (recv(fd_, &c, 1, 0) != 1) return "";
      text.push_back(c);
    }
    return text;
  }
  // Whether bytes (or the end) arrived within ms.
  bool Readable(int ms) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) > 0;
  }
  // Whether the server closed the connection (without answering).
  bool Closed() {
    char c;
    return recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace drvtest
