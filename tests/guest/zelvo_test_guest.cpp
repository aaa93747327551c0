// zelvo_test_guest: the guest side of a guest session for end-to-end tests.
// It runs its own transport stack, opens a TCP line to a host on loopback
// (or a null-modem serial line, or a UDP net),
// calls the host's listening session and writes the guest's records (what
// the host parses, with every length filled in), and reports every record
// the host sends. One line per event on standard output:
//   READY                  the line to the host is open
//   OPEN / OPENERR <code>  the call to the host's session
//   STREAM <choice> / STREAMERR  the switch to stream mode after a
//                          dispatch answer of version 6 (encrypted streams;
//                          the key's algorithm choice)
//   RECV <hex>             a record from the host (as it arrived; in stream
//                          mode the body after its two-byte length)
//   ADMITTED / ASKED       after the RECV of an answer that admits a login
//                          (0a00..., 1200...): the guest is in, or the
//                          host's feature flags (of its init record, or of
//                          the system-account answer) say that its local
//                          user confirms access: the host now asks, and the
//                          answer follows as
//   ALLOWED / DENIED       after the RECV of the host's confirm-access
//                          answer (11...): the local user allowed access, or
//                          refused it (or nobody answered)
//   CLOSED <code>          the session ended (receive error)
// Commands on standard input, one per line:
//   DISPATCH <version>                       dispatch record
//   INIT <os> <build> <digits> <flmx> [len] [flmx2]  the 197-byte init
//                         record (len: stated length, default 197; flmx2:
//                         the FLMX2 word, default 0x4000)
//   PASSWORD <text>       host password, long form (scrambled with the challenge)
//   PASSWORD16 <text>     host password, 16-byte form
//   SYSLOGIN <user> <domain>                 system login, first step
//   SYSPASSWORD <validate> <password>        system login, password step
//   ONESTEP <user> <domain> <password>       one-step system login
//   QSSLOGIN <build> <user> <password> <domain>  security-server product
//                         login in the credential layout of that guest build
//   LDAPLOGIN <user> <password> [len]        LDAP login (len: stated length)
//   PASSCODE <text>                          passcode answer
//   WINSTEP <blob>                           Windows exchange step (0x42)
//   PORTAL <len|-> <payload>                 portal login; the payload is the
//                         rest of the line (a token or a JSON object), "-"
//                         states its own length
//   HANGUP                                   hang-up command
//   RAW <hex>                                any record, for example the
//                         chat with the local user (once logged in):
//     RAW 0e0100          opens the chat window at the host ("RECV 1002"
//                         when it opened, "RECV 1004" when this guest may
//                         not chat)
//     RAW 0e<nn><hex>     types the nn (hex) characters of <hex> into it,
//                         0d ends a line, 08 takes one back
//                         ("RAW 0e0568656c6c6f" types "hello")
//     RAW 0e011b          ends the chat (Escape)
//                         What the local user types comes as
//                         "RECV 0f<nn><hex>", nn characters (usually one;
//                         0d a new line, 08 a backspace); "RECV 0f011b":
//                         the chat ended at the host.
//   RCINIT, SCREEN, FRAME                    remote control (rc_guest.hpp)
//   CALL                                     call the host's session (sent
//                         before READY, the call goes as soon as the line is
//                         open, as a guest calls right after its connect)
//   QUIT
// A "-" stands for an empty text argument, "hex:<hex>" for a text of any
// bytes (blanks, line ends, bytes that are not UTF-8; no zero byte).
//
//   zelvo_test_guest --call PORT --host NAME [--name GUESTNAME]
//                    [--encryption LEVEL]   stream encryption level, 0-7
//                    [--serial DEVICE]      call over a null-modem serial
//                                           line on DEVICE (a name under the
//                                           root's "/dev") instead of TCP
//                    [--local ADDRESS]      call over TCP from this local
//                                           address (a loopback one)
//                    [--udp RECVPORT]       call over a UDP net receiving on
//                                           RECVPORT and sending to PORT
//                                           (default 5, "very high")
//                    [--late-line]          the TCP line's connect completes
//                                           only once the host has hung the
//                                           connection up (at most 30 s): a
//                                           host's refusal then reaches the
//                                           guest while its line still
//                                           opens, and the line fails
//                                           (LINEERR), as it may on a busy
//                                           machine
//                    [--slow-key MS]        its key request goes MS
//                                           milliseconds after the dispatch
//                                           answer, as from a slow machine
//                                           that takes that long for its key
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "framework/kyapp.hpp"
#include "framework/kyconnectionline.hpp"
#include "framework/kyhandler.hpp"
#include "framework/kysessionsingle.hpp"
#include "guest_records.hpp"
#include "ktl/drivers/ktl_sock.hpp"
#include "rc_guest.hpp"
#include "security_server_records.hpp"

namespace {

// Screen records and the remote-control commands (rc_guest.hpp).
rcguest::RemoteControl gRc;

// --slow-key: how long its key takes the guest's machine.
int gSlowKeyMs = 0;

std::mutex gOut;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> g(gOut);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s.push_back(d[p[i] >> 4]);
    s.push_back(d[p[i] & 15]);
  }
  return s;
}

std::vector<unsigned char> FromHex(const std::string& h) {
  std::vector<unsigned char> v;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2)
    v.push_back(static_cast<unsigned char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return v;
}

// The command loop holds the guest's one session until the program ends, so
// the session must outlive its close: where the application would delete a
// closed session, the guest's own is only taken off the list, and main
// deletes it after the event loop has stopped.
class GuestApp : public KyApp {
 public:
  void Keep(KySession* session) { kept_ = session; }
  bool ProcessEventI(KyEvent* e) override {
    if (e == nullptr) return KyApp::ProcessEventI(e);
    const auto type = e->GetType();
    if (type == 1001) {
      Say("READY");
      LineIs(kOpen);
    }
    // The line could not be opened (the host refused or never answered it).
    if (type == 1016) {
      Say("LINEERR " + std::to_string(e->GetParamMajor()));
      LineIs(kFailed);
    }
    if ((type == 10802 || type == 11011 || type == 12024) && kept_ != nullptr &&
        e->GetSender() == static_cast<Ky*>(kept_.load())) {
      RemoveSession(kept_, false);
      return true;
    }
    return KyApp::ProcessEventI(e);
  }
  // Waits until the line has opened or failed (at most `limit`).
  void WaitForLine(std::chrono::seconds limit) {
    std::unique_lock<std::mutex> lock(lineMutex_);
    lineChanged_.wait_for(lock, limit, [&] { return line_ != kPending; });
  }

 private:
  enum LineState { kPending, kOpen, kFailed };
  void LineIs(LineState state) {
    std::lock_guard<std::mutex> lock(lineMutex_);
    line_ = state;
    lineChanged_.notify_all();
  }
  std::atomic<KySession*> kept_{nullptr};
  std::mutex lineMutex_;
  std::condition_variable lineChanged_;
  LineState line_ = kPending;
};

// Receives the host's records and keeps the challenge of its init record.
// A dispatch answer of version 6 switches the session to stream mode: both
// directions then carry records as a two-byte length and the record's body
// through the encryption streams.
class GuestHandler : public KyHandlerSession {
 public:
  explicit GuestHandler(unsigned encryption) : encryption_(encryption) {}
  ~GuestHandler() override {
    if (switcher_.joinable()) switcher_.join();
  }
  int OnOpenOk(KySession* s) override {
    Say("OPEN");
    s->Receive(0, nullptr);
    return 0;
  }
  int OnOpenError(KySession*, unsigned e) override {
    Say("OPENERR " + std::to_string(e));
    return 0;
  }
  int OnReceiveOk(KySession* s) override {
    auto* single = static_cast<KySessionSingle*>(s);
    const unsigned char* d = single->GetReceiveBuffer();
    const unsigned n = single->GetNumBytesReceived();
    if (single->GetModeRecv() == 1) {
      if (wantLength_) {
        std::uint16_t len = 0;
        if (n != 2) return Fail(s, "length of " + std::to_string(n) + " bytes");
        std::memcpy(&len, d, 2);
        if (len == 0 || len > kReceiveBuffer)
          return Fail(s, "record length " + std::to_string(len));
        wantLength_ = false;
        s->Receive(len, nullptr);
        return 0;
      }
      wantLength_ = true;
    }
    if (n >= 77 && d[0] == 0x0E) {
      std::lock_guard<std::mutex> g(m);
      challenge.assign(d + 43, d + 77);
    }
    if (gRc.Take(d, n, Say)) {
      s->Receive(single->GetModeRecv() == 1 ? 2 : 0, nullptr);
      return 0;
    }
    Say("RECV " + Hex(d, n));
    Confirmation(d, n);
    if (single->GetModeRecv() == 0 && n >= 3 && d[0] == 0x01 && d[1] == 6 && d[2] == 0) {
      // The key request and the stream allocations wait on the transport:
      // they run on a thread of their own.
      switching_ = true;
      switcher_ = std::thread([this, single] {
        struct Done {
          std::atomic<bool>& flag;
          ~Done() { flag = false; }
        } done{switching_};
        if (gSlowKeyMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gSlowKeyMs));
        single->SetStreamRecordLengthSize(2);
        single->SetEncryption(encryption_);
        single->SetModeSend(1);
        bool ok = single->AllocEncryptKeys(nullptr) == 0 && single->AllocStreamEncryptSend();
        if (ok) single->AllocStreamCompressSend();
        single->SetModeRecv(1);
        ok = ok && single->AllocStreamEncryptReceive();
        if (ok) single->AllocStreamCompressReceive();
        if (!ok) {
          Say("STREAMERR");
          failed_ = true;
          return;
        }
        wantLength_ = true;
        Say("STREAM " + std::to_string(single->GetActualEncryption()));
        single->Receive(2, nullptr);
      });
      return 0;
    }
    s->Receive(single->GetModeRecv() == 1 ? 2 : 0, nullptr);
    return 0;
  }
  // Reports an admitted login and the local user's confirmation of access:
  // the host's feature flags come with its init record (0x0E) and again
  // with the answer to a system-account login (0x12), which carries those
  // of the user's role; bit 0x400 says that an admitted login waits for the
  // local user, whose answer comes as record 0x11 (0 allowed).
  void Confirmation(const unsigned char* d, unsigned n) {
    const auto flags = [d](unsigned at) {
      return std::uint32_t(d[at]) | std::uint32_t(d[at + 1]) << 8 | std::uint32_t(d[at + 2]) << 16 |
             std::uint32_t(d[at + 3]) << 24;
    };
    if (n >= 82 && d[0] == 0x0E) flm_ = flags(12);
    if (n >= 6 && d[0] == 0x12) flm_ = flags(2);
    if (n >= 2 && (d[0] == 0x0A || d[0] == 0x12) && d[1] == 0)
      Say((flm_ & 0x400) != 0 ? "ASKED" : "ADMITTED");
    if (n >= 2 && d[0] == 0x11) Say(d[1] == 0 ? "ALLOWED" : "DENIED");
  }
  static constexpr unsigned kReceiveBuffer = 32768;
  // Whether the switch to stream mode still waits (on the key request), or
  // failed.
  bool Switching() const { return switching_; }
  bool Failed() const { return failed_; }
  int OnReceiveError(KySession*, unsigned e) override {
    Say("CLOSED " + std::to_string(e));
    return 0;
  }
  std::atomic<bool> switching_{false}, failed_{false};
  int Fail(KySession* s, const std::string& what) {
    Say("BADSTREAM " + what);
    s->CloseThread(true);
    return 0;
  }
  std::vector<unsigned char> Challenge() {
    std::lock_guard<std::mutex> g(m);
    return challenge.empty() ? std::vector<unsigned char>(34, 0) : challenge;
  }

 private:
  std::mutex m;
  std::vector<unsigned char> challenge;
  const unsigned encryption_;
  bool wantLength_ = true;
  std::uint32_t flm_ = 0;
  std::thread switcher_;
};

// --late-line: the sockets of the POSIX table, but a TCP connect returns
// only once the host has hung the connection up, failing as a connection
// reset; one the host keeps is connected after 30 s.
KtlSocketApi gLateLine;
int ConnectOnceHungUp(int fd, const sockaddr* to, socklen_t length) {
  if (KtlSocketPosixApi()->connect(fd, to, length) != 0 && errno != EINPROGRESS) return -1;
  pollfd connected{fd, POLLOUT, 0};
  if (poll(&connected, 1, 30000) <= 0) {
    errno = ETIMEDOUT;
    return -1;
  }
  int error = 0;
  socklen_t size = sizeof error;
  getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size);
  if (error != 0) {
    errno = error;
    return -1;
  }
  // Only the host's end of the stream wakes this, not the bytes before it.
  pollfd end{fd, POLLRDHUP, 0};
  if (poll(&end, 1, 30000) > 0) {
    errno = ECONNRESET;
    return -1;
  }
  return 0;
}

std::string Arg(std::istringstream& in) {
  std::string a;
  in >> a;
  if (a.rfind("hex:", 0) == 0) {
    const std::vector<unsigned char> bytes = FromHex(a.substr(4));
    return std::string(bytes.begin(), bytes.end());
  }
  return a == "-" ? std::string() : a;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string host = "ZELVOHOST", name = "GUESTPC";
  unsigned encryption = 5;
  std::string serial;
  int udpReceive = 0;
  std::string local;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--call")
      port = std::atoi(argv[++i]);
    else if (a == "--host")
      host = argv[++i];
    else if (a == "--name")
      name = argv[++i];
    else if (a == "--encryption")
      encryption = static_cast<unsigned>(std::atoi(argv[++i]));
    else if (a == "--serial")
      serial = argv[++i];
    else if (a == "--udp")
      udpReceive = std::atoi(argv[++i]);
    else if (a == "--local")
      local = argv[++i];
    else if (a == "--slow-key")
      gSlowKeyMs = std::atoi(argv[++i]);
  }
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--late-line") == 0) {
      gLateLine = *KtlSocketPosixApi();
      gLateLine.connect = ConnectOnceHungUp;
      KtlSocketSetBackend(&gLateLine);
    }
  signal(SIGPIPE, SIG_IGN);
  auto app = std::make_unique<GuestApp>();
  app->SetName(name.c_str());
  if (app->GetKtl().Initialize(KTL_GLOP_LOCAL_ADDR_STATION, false, 50, 20, 15, 25, true, nullptr) !=
          0 ||
      app->GetKtl().OpenProtocol(udpReceive != 0  ? KyKtl::kTcpIp
                                 : serial.empty() ? KyKtl::kTcpLine
                                                  : KyKtl::kSerial) != 0) {
    Say("FAILED transport");
    return 2;
  }
  app->Open();
  bool allowed[8] = {true, true, true, true, true, true, true, true};
  if (!app->InitializeEncryption(3, true, allowed, 0)) {
    Say("FAILED encryption");
    return 2;
  }
  KyConnection* line = nullptr;
  int opened = 0;
  if (udpReceive != 0) {
    auto* udp = new KyConnectionNetUdp(new KyHandlerConnection);
    udp->SetName("GUESTUDP");
    udp->SetReceivePort(static_cast<unsigned>(udpReceive));
    udp->SetSendPort(static_cast<unsigned>(port));
    KyList<KyBroadcastAddress> list;
    list.Add(KyBroadcastAddress(("127.0.0.1:" + std::to_string(port)).c_str()));
    opened = udp->Open(true, true, &list);
    line = udp;
  } else if (serial.empty()) {
    auto* tcp = new KyConnectionLineTcp(new KyHandlerConnection, nullptr);
    tcp->SetName("GUESTLINE");
    tcp->SetSendPort(static_cast<unsigned>(port));
    tcp->SetTimeOut(20);
    if (!local.empty()) tcp->SetLocalAddress(local.c_str());
    opened = tcp->Open(("127.0.0.1:" + std::to_string(port)).c_str(), false);
    line = tcp;
  } else {
    auto* cable = new KyConnectionLineSerial(new KyHandlerConnection, nullptr);
    cable->SetName("GUESTSERIAL");
    cable->SetNullModem(true);
    cable->SetDataRate(115200);
    opened = cable->Open(serial.c_str(), nullptr, false);
    line = cable;
  }
  if (opened != 0) {
    Say("FAILED line");
    return 3;
  }
  app->AddConnection(line);
  std::thread loop([&] { app->Exec(); });

  auto* handler = new GuestHandler(encryption);
  auto* session = new KySessionSingle(line, handler);
  app->Keep(session);
  app->AddSession(session);
  session->AllocSendBuffers(32768);
  session->AllocReceiveBuffers(GuestHandler::kReceiveBuffer);

  const auto send = [&](const std::vector<unsigned char>& record) {
    unsigned char* block = nullptr;
    unsigned char* buffer =
        session->GetNextSendBuffer(&block, static_cast<unsigned>(record.size() + 2));
    if (buffer == nullptr) {
      Say("ERR no send buffer");
      return;
    }
    std::memcpy(buffer, record.data(), record.size());
    if (session->Send(buffer, static_cast<unsigned>(record.size()), block, true) != 0)
      Say("ERR send");
  };

  std::string cmdline;
  while (std::getline(std::cin, cmdline)) {
    std::istringstream in(cmdline);
    std::string cmd;
    in >> cmd;
    if (cmd == "QUIT") break;
    if (gRc.Command(cmd, in, Say, send)) continue;
    if (cmd == "CALL") {
      app->WaitForLine(std::chrono::seconds(60));
      const int rc = session->Open(host.c_str(), 0, 0);
      if (rc != 0) Say("OPENERR " + std::to_string(rc));
    } else if (cmd == "DISPATCH") {
      unsigned version = 5;
      in >> version;
      send(guest::DispatchRecord(static_cast<std::uint16_t>(version)));
    } else if (cmd == "INIT") {
      unsigned os = 2, build = 0, len = 197;
      std::string digits, flmx, flmx2 = "0x4000";
      in >> os >> build >> digits >> flmx >> len >> flmx2;
      send(guest::InitRecord(static_cast<std::uint8_t>(os), build, digits.c_str(),
                             static_cast<std::uint32_t>(std::stoul(flmx, nullptr, 0)), len,
                             "Guest One", "second", "third",
                             static_cast<std::uint32_t>(std::stoul(flmx2, nullptr, 0))));
    } else if (cmd == "PASSWORD") {
      send(guest::PasswordLong(Arg(in), handler->Challenge().data()));
    } else if (cmd == "PASSWORD16") {
      send(guest::Password16(Arg(in), handler->Challenge().data()));
    } else if (cmd == "SYSLOGIN") {
      const std::string user = Arg(in), domain = Arg(in);
      send(guest::SystemLogin(user, domain));
    } else if (cmd == "SYSPASSWORD") {
      unsigned validate = 1;
      in >> validate;
      send(guest::SystemPassword(validate, Arg(in), handler->Challenge().data()));
    } else if (cmd == "ONESTEP") {
      const std::string user = Arg(in), domain = Arg(in), password = Arg(in);
      send(guest::OneStepLogin(user, domain, password, handler->Challenge().data()));
    } else if (cmd == "QSSLOGIN") {
      unsigned build = 0;
      in >> build;
      const std::string user = Arg(in), password = Arg(in), domain = Arg(in);
      send(guest::ProductLogin(guest::ProductCredentials(user, password, domain, build)));
    } else if (cmd == "LDAPLOGIN") {
      const std::string user = Arg(in), password = Arg(in);
      unsigned stated = 0;
      in >> stated;
      send(guest::LdapLogin(user, password, static_cast<std::uint16_t>(stated)));
    } else if (cmd == "PASSCODE") {
      send(guest::Passcode(Arg(in)));
    } else if (cmd == "WINSTEP") {
      send(guest::WindowsStep(Arg(in)));
    } else if (cmd == "PORTAL") {
      std::string stated, payload;
      in >> stated;
      std::getline(in >> std::ws, payload);
      std::vector<unsigned char> r = guest::PortalLogin(payload, handler->Challenge().data());
      if (stated != "-") guest::Put16(r, 1, static_cast<std::uint16_t>(std::stoul(stated)));
      send(r);
    } else if (cmd == "HANGUP") {
      send({0x0C});
    } else if (cmd == "RAW") {
      std::string hex;
      in >> hex;
      send(FromHex(hex));
    }
  }
  // A key request the host never answers cannot be withdrawn, and its wait
  // (minutes, with its retries) would hold the guest's end; after a failed
  // switch the close waits for transport blocks that never complete. The
  // process then ends at once, with its output written. Any other end goes
  // through the close, which tells the host over the line.
  if (handler->Switching() || handler->Failed()) {
    std::fflush(stdout);
    _exit(0);
  }
  session->Close(true);
  app->Close(false);
  loop.join();
  // Off the list unless its close took it off already; the session goes
  // before its handler, which it may still call while it closes.
  app->RemoveSession(session, false);
  delete session;
  delete handler;
  KyPointerList<KyConnection>* list = app->GetConnectionList();
  while (list->GetCount() > 0) app->RemoveConnection(list->GetAt(0), true);
  app.reset();
  return 0;
}
