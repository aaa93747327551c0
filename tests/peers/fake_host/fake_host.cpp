// fake_host: the called side of the guest session protocol for tests of
// the engine's client sessions. It opens the transport with the TCP line
// protocol, listens on a TCP line on 127.0.0.1 with one listening session,
// and plays a script against the caller: it waits for records by their
// command byte and answers with the records the script gives.
//
//   fake_host --name NAME --listen PORT [--stream LEVEL] [--http] [--routing]
//             --script "STEP;..."
//
// With --http the line listens as an HTTP tunnel server. With --routing the
// station routes for others, as a help-request gateway does: a station
// that browses it finds it marked so.
//
// Steps, run in order:
//   expect XX      wait for a record whose first byte is XX (hex)
//   send HEX       send these bytes as one record
//   hangup         end the session
//   switch         the next record goes out as a record and the session
//                  then runs in stream mode both ways (two-byte length
//                  records, encryption LEVEL of --stream, which also starts
//                  the encryption layer)
// Standard output, one line each:
//   READY                  the line listens (reported by the line)
//   SESSION OPEN <name>    a caller connected
//   RECV <hex>             a record arrived (as received, with the zero
//                          bytes the sender appended)
//   UNEXPECTED <hex>       a record arrived that the script did not expect
//   CLOSED                 the session ended
//   DONE                   the script has run to its end
// Standard input: "QUIT" closes the application.
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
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
#include "ktl/core/ktl_core.hpp"

namespace {

std::mutex g_out;

void Say(const std::string& line) {
  std::lock_guard<std::mutex> g(g_out);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string Hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789ABCDEF";
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

std::vector<unsigned char> Unhex(const std::string& text) {
  std::vector<unsigned char> out;
  std::string digits;
  for (char c : text)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

struct Step {
  enum Kind { kExpect, kSend, kHangup, kSwitch } kind;
  std::vector<unsigned char> bytes;
};

std::vector<Step> ParseScript(const std::string& script) {
  std::vector<Step> steps;
  std::stringstream in(script);
  std::string item;
  while (std::getline(in, item, ';')) {
    std::stringstream words(item);
    std::string verb;
    words >> verb;
    std::string rest;
    std::getline(words, rest);
    if (verb == "expect")
      steps.push_back({Step::kExpect, Unhex(rest)});
    else if (verb == "send")
      steps.push_back({Step::kSend, Unhex(rest)});
    else if (verb == "hangup")
      steps.push_back({Step::kHangup, {}});
    else if (verb == "switch")
      steps.push_back({Step::kSwitch, {}});
  }
  return steps;
}

// The listening session: in stream mode every receive is a length word
// followed by the body it announces.
class ScriptSession : public KySessionSingle {
 public:
  using KySessionSingle::KySessionSingle;
  int Receive(std::uint32_t, unsigned char*) override {
    if (GetModeRecv() != 1) return KySessionSingle::Receive(0, nullptr);
    bodyNext = !bodyNext;
    if (bodyNext) return KySessionSingle::Receive(2, reinterpret_cast<unsigned char*>(&length_));
    return KySessionSingle::Receive(length_, nullptr);
  }
  // Set while the length word of the next record is being received.
  bool bodyNext = false;
  unsigned encryption = 5;

 private:
  std::uint16_t length_ = 0;
};

// Plays the script on the listening session. Records are sent from a worker
// thread, so that a transport thread never waits for a send buffer.
class ScriptHandler : public KyHandlerSession {
 public:
  explicit ScriptHandler(std::vector<Step> steps)
      : steps_(std::move(steps)), worker_([this] { Run(); }) {}
  ~ScriptHandler() override {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
  }
  int OnOpenOk(KySession* s) override {
    auto* single = static_cast<KySessionSingle*>(s);
    Say(std::string("SESSION OPEN ") + single->GetCallName());
    {
      std::lock_guard<std::mutex> g(m_);
      session_ = static_cast<ScriptSession*>(single);
    }
    s->Receive(0, nullptr);
    Wake();
    return 0;
  }
  int OnReceiveOk(KySession* s) override {
    auto* single = static_cast<ScriptSession*>(s);
    if (single->GetModeRecv() == 1 && single->bodyNext) {
      s->Receive(0, nullptr);  // the body behind the length word
      return 0;
    }
    const unsigned n = single->GetNumBytesReceived();
    const unsigned char* d = single->GetReceiveBuffer();
    bool switching = false;
    {
      std::lock_guard<std::mutex> g(m_);
      if (pos_ < steps_.size() && steps_[pos_].kind == Step::kExpect &&
          !steps_[pos_].bytes.empty() && n > 0 && d[0] == steps_[pos_].bytes[0]) {
        Say("RECV " + Hex(d, n));
        ++pos_;
      } else {
        Say("UNEXPECTED " + Hex(d, n));
      }
      switching = pos_ < steps_.size() && steps_[pos_].kind == Step::kSwitch;
    }
    // A switching session arms its first stream receive itself.
    if (!switching) s->Receive(0, nullptr);
    Wake();
    return 0;
  }
  int OnReceiveError(KySession* s, unsigned error) override {
    Say("CLOSED " + std::to_string(error));
    s->CloseThread(true);
    return 0;
  }

 private:
  void Wake() { cv_.notify_all(); }
  void Run() {
    std::unique_lock<std::mutex> g(m_);
    for (;;) {
      cv_.wait(g, [this] {
        return stop_ ||
               (session_ != nullptr && pos_ < steps_.size() && steps_[pos_].kind != Step::kExpect);
      });
      if (stop_) return;
      Step step = steps_[pos_++];
      ScriptSession* s = session_;
      const bool last = pos_ == steps_.size();
      g.unlock();
      if (step.kind == Step::kSend) {
        unsigned char* block = nullptr;
        unsigned char* buffer =
            s->GetNextSendBuffer(&block, static_cast<unsigned>(step.bytes.size() + 2));
        if (buffer != nullptr) {
          std::copy(step.bytes.begin(), step.bytes.end(), buffer);
          s->Send(buffer, static_cast<unsigned>(step.bytes.size()), block, true);
        }
      } else if (step.kind == Step::kSwitch) {
        s->SetStreamRecordLengthSize(-2);
        s->SetEncryption(s->encryption);
      } else {
        s->CloseThread(true);
      }
      if (last) Say("DONE");
      g.lock();
    }
  }

  std::vector<Step> steps_;
  std::size_t pos_ = 0;
  std::mutex m_;
  std::condition_variable cv_;
  ScriptSession* session_ = nullptr;
  bool stop_ = false;
  std::thread worker_;
};

// Says READY once the listening line is open, so that a caller never
// comes before the listener.
class ReadyLine : public KyHandlerConnection {
 public:
  void OnOpenOk(KyConnection* c) override {
    KyHandlerConnection::OnOpenOk(c);
    Say("READY");
  }
  void OnOpenError(KyConnection* c, unsigned error) override {
    KyHandlerConnection::OnOpenError(c, error);
    Say("FAILED listen " + std::to_string(error));
  }
};

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  std::string name = "FAKEHOST";
  int listenPort = 0;
  std::string script;
  int stream = -1;
  bool http = false;
  bool routing = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--name" && i + 1 < argc)
      name = argv[++i];
    else if (a == "--listen" && i + 1 < argc)
      listenPort = std::atoi(argv[++i]);
    else if (a == "--script" && i + 1 < argc)
      script = argv[++i];
    else if (a == "--stream" && i + 1 < argc)
      stream = std::atoi(argv[++i]);
    else if (a == "--http")
      http = true;
    else if (a == "--routing")
      routing = true;
  }
  if (listenPort == 0) {
    Say("FAILED arguments");
    return 1;
  }
  auto app = std::make_unique<KyApp>();
  app->SetName(name.c_str());
  KyKtl& ktl = app->GetKtl();
  if (ktl.Initialize(KTL_GLOP_LOCAL_ADDR_STATION, false, 50, 20, 15, 25, true, nullptr) != 0 ||
      ktl.OpenProtocol(KyKtl::kTcpLine) != 0) {
    Say("FAILED transport");
    return 2;
  }
  if (routing) ktl.GetGlop()->Routing = 1;
  app->Open();
  if (stream >= 0) {
    bool allowed[8] = {true, true, true, true, true, true, true, true};
    if (!app->InitializeEncryption(3, true, allowed, 0)) {
      Say("FAILED encryption");
      return 2;
    }
  }
  auto* tcp = new KyConnectionLineTcp(new ReadyLine, nullptr);
  tcp->SetName("FAKEHOSTLINE");
  tcp->SetReceivePort(static_cast<unsigned>(listenPort));
  tcp->SetSendPort(static_cast<unsigned>(listenPort));
  tcp->SetUseHttp(http);
  if (tcp->Open() != 0) {
    Say("FAILED open");
    return 3;
  }
  app->AddConnection(tcp);
  auto handler = std::make_unique<ScriptHandler>(ParseScript(script));
  auto listener = std::make_unique<ScriptSession>(tcp, handler.get());
  if (stream >= 0) listener->encryption = static_cast<unsigned>(stream);
  if (listener->AllocSendBuffers(32768) != 0 || listener->AllocReceiveBuffers(32768) != 0 ||
      listener->Listen(nullptr) != 0) {
    Say("FAILED listen");
    return 3;
  }
  std::thread input([&] {
    std::string cmd;
    while (std::getline(std::cin, cmd))
      if (cmd == "QUIT") break;
    app->Close(false);
  });
  app->Exec();
  input.join();
  listener.reset();
  handler.reset();
  KyPointerList<KyConnection>* list = app->GetConnectionList();
  while (list->GetCount() > 0) app->RemoveConnection(list->GetAt(0), true);
  app.reset();
  return 0;
}
