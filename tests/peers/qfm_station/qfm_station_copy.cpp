#include "qfm_station_copy.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>

#include "filemanager/qfm_copy.hpp"

namespace {

struct CopyClient {
  CMSession* session = nullptr;
  std::mutex m;
  std::condition_variable cv;
  std::deque<QfmRecord> in;
  CopySend send;
  bool ended = false;
  u32 error = 0, extended = 0;
  u32 failed = 0;  // the transport's return code once the session broke
  unsigned long long bytes = 0;
};

std::mutex gClientsLock;
std::map<QfmCommObj*, CopyClient*> gClients;

bool ToHost(void* ctx, u16 code, const void* body, u16 length) {
  auto* c = static_cast<CopyClient*>(ctx);
  if (code == QFM_ENDBATCH) return true;  // every record goes alone
  c->bytes += 4u + length;
  c->send(code, body, length);
  return true;
}

void Report(void* ctx, u16 code, const void* body, u16) {
  auto* c = static_cast<CopyClient*>(ctx);
  if (code == QFM_COPYEND) {
    const u32* w = static_cast<const u32*>(body);
    c->ended = true;
    c->error = w[1];
    c->extended = w[2];
  }
}

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Runs the client's copy session until a copy end arrives (from its own
// walk or from the host).
void Run(CopyClient* c, int index) {
  // The copy may take long; 120 s without a record from the host end it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (!c->ended && std::chrono::steady_clock::now() < deadline) {
    QfmRecord rec;
    bool have = false;
    {
      std::unique_lock<std::mutex> g(c->m);
      if (c->in.empty() && !CMBusy(c->session))
        c->cv.wait_for(g, std::chrono::milliseconds(200), [&] { return !c->in.empty() || c->failed; });
      if (c->failed != 0 && c->in.empty()) {
        c->ended = true;
        c->error = 81;
        c->extended = c->failed;
        break;
      }
      if (!c->in.empty()) {
        rec = c->in.front();
        c->in.pop_front();
        have = true;
      }
    }
    if (have) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    if (have && rec.code == QFM_COPYEND) {
      u32 w[3];
      std::memcpy(w, rec.body, sizeof w);
      c->ended = true;
      c->error = w[1];
      c->extended = w[2];
      break;
    }
    if (have || CMBusy(c->session)) CMExecuteState(c->session, have ? &rec : nullptr);
  }
  static int copies = 0;
  const std::string tail = " #" + std::to_string(++copies);
  Say(c->ended ? "COPYEND " + std::to_string(index) + " " + std::to_string(c->error) + " " +
                     std::to_string(c->extended) + " " + std::to_string(c->bytes) + tail
               : "COPYEND " + std::to_string(index) + " timeout" + tail);
}

}  // namespace

namespace {
CopyClient* Find(QfmCommObj* obj) {
  std::lock_guard<std::mutex> g(gClientsLock);
  auto it = gClients.find(obj);
  return it == gClients.end() ? nullptr : it->second;
}
}  // namespace

void CopyClientFailed(QfmCommObj* obj, u8 rc) {
  CopyClient* c = Find(obj);
  if (c == nullptr) return;
  {
    std::lock_guard<std::mutex> g(c->m);
    c->failed = rc;
  }
  c->cv.notify_all();
}

bool CopyClientTake(QfmCommObj* obj, const QfmRecord& rec) {
  CopyClient* c = Find(obj);
  if (c == nullptr) return false;
  if (rec.code == QFM_ENDBATCH) return true;
  {
    std::lock_guard<std::mutex> g(c->m);
    c->in.push_back(rec);
  }
  c->cv.notify_all();
  return true;
}

bool CopyClientCommand(const std::string& line, int index, QfmCommObj* obj, const CopySend& send) {
  std::istringstream in(line);
  std::string cmd;
  in >> cmd;
  if (cmd == "COPYINIT") {
    auto* c = new CopyClient;
    c->send = send;
    CMIo io;
    io.ctx = c;
    io.peer = ToHost;
    io.report = Report;
    c->session = CMCreate(false, io, nullptr);
    QfmInitInfo mine{}, host{};
    mine.sessionKind = host.sessionKind = 3;
    mine.rights = host.rights = 0x301;
    host.extensions = 1;
    CMSetInitInfo(c->session, &mine, &host);
    std::lock_guard<std::mutex> g(gClientsLock);
    gClients[obj] = c;
    Say("COPYREADY " + std::to_string(index));
    return true;
  }
  if (cmd != "PUT" && cmd != "GET") return false;
  int i = 0;
  std::string flags, source, target;
  in >> i >> flags >> source >> target;
  CopyClient* c = Find(obj);
  if (c == nullptr) {
    Say("COPYEND " + std::to_string(index) + " none");
    return true;
  }
  c->ended = false;
  c->bytes = 0;
  QfmCopyRequest r{};
  r.sessionId = CMSessionId(c->session);
  r.flags = static_cast<u32>(std::strtoul(flags.c_str(), nullptr, 0));
  std::snprintf(r.source, sizeof r.source, "%s", source.c_str());
  std::snprintf(r.destination, sizeof r.destination, "%s", target.c_str());
  if (cmd == "PUT") {
    QfmRecord rec{};
    rec.code = QFM_COPY;
    rec.length = sizeof r;
    std::memcpy(rec.body, &r, sizeof r);
    CMExecuteState(c->session, &rec);
  } else {
    send(QFM_COPY, &r, sizeof r);
  }
  Run(c, index);
  return true;
}
