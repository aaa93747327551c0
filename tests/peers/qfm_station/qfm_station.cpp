// qfm_station: a station running the file-manager service, or a test
// file-manager client, over a TCP line on 127.0.0.1. Each process has its
// own transport and encryption layer. It prints one line per fact on
// standard output and takes commands on standard input.
//
//   qfm_station --host PORT [--rights W1 W2 W3] [--user] [--plain]
//               [--name NAME] [--udp RECVPORT SENDPORT] [--watch DIR]
//     Listens on PORT and runs the service under the station name NAME
//     (default QFMHOST). --udp also opens a TCP/IP net on those ports whose
//     broadcast list names 127.0.0.1 at the send port (and nothing else), as
//     a host's UDP profile does: other hosts on it are found by name. Its post entry answers rights
//     posts with the three words and thread-rights posts by switching the
//     calling thread to "nobody" with the groups 4242 and 4343 when --user
//     is given (else it answers 1: no logged-in session). --guest-rights:
//     as the engine, which finds them by a guest's session, it grants
//     neither to a caller on the own net (it answers rights posts with
//     zeros and thread-rights posts with 1). --plain: the host allows
//     unencrypted sessions. --watch DIR: at each connection post, before
//     its line, "WATCH <entries of DIR, sorted, space-separated>" as the
//     post finds them.
//     Prints READY, then "POST <code> <answer>" per post, and for log posts
//     "LOG <text>", for connection posts "CONNECTION <0|1>".
//     Commands: "TICK <n>" (once no session's send is pending, n keep-alive
//     ticks, then "TICKED <total>").
//
//   qfm_station --client PORT --peer NAME
//     Calls the host's TCP line and names the file manager by station name.
//     Commands, each answered by lines:
//       PROBE                  "PROBE <u16 at 31 of the answer>"
//       OPEN <i> <enc>         announce and call: "OPEN <i> <rc>",
//                              "STREAMS <i> <encrypted>" once streams exist
//       ANNOUNCE <i> <enc>     announce only: "ANNOUNCE <i> <rc>"
//       CALL <i>               call an announced session: "OPEN <i> <rc>" ...
//       INIT <i> <kind>        send InitInfo; each record is printed as
//                              "RECORD <i> <code> ..." (InitInfo with its
//                              rights words)
//       STAMP <i> <v>          send a Stamp record
//       DIRLIST|FILELIST|MKDIR <i> <guest path>
//                              send the request; entries print as
//                              "RECORD <i> #n <code> <name>", an error
//                              as "... 3 <error> <extended>"
//       DELETE <i> <flags> [<guest path>]
//                              send DeleteFiles; its answers print as
//                              "... 23 <state> <error> <extended> <path>"
//                              (state in hex), reports as "... 27 ..."
//       RAW <i> <code> <w,...> [text]
//                              send a record of u32 words and a text; the
//                              answers of remote commands print as
//                              "RECORD <i> #n <code> <error> <result>"
//                              (BrowseEnd with the entry's name)
//       SESSION <i> <peer> [<u32>]
//                              ask a command-list session for a copy session
//                              to the named file manager (the u32 is the
//                              request's crypt value): its start prints
//                              "RECORD <i> #n 33 <id> kind=<k>"
//       MCOPY <i> <id> <flags> <guest source> <guest destination>
//                              a copy in that copy session: its reports
//                              print as "RECORD <i> #n 38 <type> <error>
//                              <extended> <text>", its end as
//                              "RECORD <i> #n 40 <error> <extended>"
//       HANGUP2 <i>            hang up twice and let go: "HUNG <i>"
//       COPYINIT, PUT, GET     copy sessions (qfm_station_copy.hpp)
//   Both: "QUIT".
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filemanager/qfm_commobj.hpp"
#include "filemanager/qfm_records.hpp"
#include "filemanager/qfm_service.hpp"
#include "filemanager/qfm_module.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyconnectionline.hpp"
#include "framework/kyhandler.hpp"
#include "ktl/core/ktl2.hpp"
#include "ktl/core/ktl_core.hpp"
#include "platform/identity/identity.hpp"
#include "qfm_station_copy.hpp"

namespace {

std::mutex gSayLock;
void Say(const std::string& line) {
  std::lock_guard<std::mutex> g(gSayLock);
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// Lines and nets that reported themselves open.
std::atomic<int> gLinesOpen{0};

class StationApp : public KyApp {
 public:
  bool ProcessEventI(KyEvent* e) override {
    if (e != nullptr && e->GetType() == 1001) ++gLinesOpen;
    return KyApp::ProcessEventI(e);
  }
};

// ---------------------------------------------------------------------------
// Host side.

u32 gRights[3] = {0x300, 0x800, 1};
bool gUser = false;
bool gGuestRights = false;
std::string gWatch;

// The entries of the watched directory, sorted.
std::string WatchedEntries() {
  std::vector<std::string> names;
  if (DIR* d = opendir(gWatch.c_str())) {
    while (const dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  std::string line;
  for (const std::string& n : names) line += " " + n;
  return line;
}

bool SendsPending() {
  for (const QfmTimeoutEntry& e : gQfm.timeouts)
    if (e.comm != nullptr && e.comm->block[0].dcb.DCbRetCode == KTLRC_PENDING) return true;
  return false;
}

u32 HostPost(_QFM_POST* post) {
  u32 answer = 0;
  const bool noGuest = gGuestRights && post->peer.KtlNet == KTL_NET_LOCAL;
  if (post->code == QFM_POST_RIGHTS) {
    if (!noGuest) std::memcpy(post->data, gRights, sizeof gRights);
  } else if (post->code == QFM_POST_THREADRIGHTS) {
    if (!gUser || noGuest) {
      answer = 1;
    } else {
      auto& id = platform::identity::Identity();
      const std::vector<uint32_t> groups = {4242, 4343, 65534};
      if (!id.SetSupplementaryGroups(groups) || !id.SetEffectiveGid(65534) ||
          !id.SetEffectiveUid(65534))
        answer = 2;
    }
  }
  Say("POST " + std::to_string(post->code) + " " + std::to_string(answer));
  if (post->code == QFM_POST_LOG)
    Say(std::string("LOG ") + reinterpret_cast<const char*>(post->data + 8));
  else if (post->code == QFM_POST_CONNECTION) {
    if (!gWatch.empty()) Say("WATCH" + WatchedEntries());
    Say("CONNECTION " + std::to_string(post->data[0]));
  }
  return answer;
}

// ---------------------------------------------------------------------------
// Client side: completions are queued per session and handled on the
// command thread.

struct Event {
  u8 cmd;
  u8 rc;
  DCB* dcb;
};

struct Session {
  QfmCommObj* obj = nullptr;
  int records = 0;  // records received, numbered in the RECORD lines
  std::mutex m;
  std::condition_variable cv;
  std::deque<Event> events;
  bool enc = false;
  bool announced = false;
  int index = 0;
};
std::map<int, std::unique_ptr<Session>> gSessions;
std::string gPeerName;

// Submits the next receive. A receive that completes at once reports
// from inside the submit; its re-arm is left to the outermost call, so a
// long run of queued records does not nest one call per record.
thread_local bool tRearming = false;
thread_local QfmCommObj* tRearmNext = nullptr;
void Rearm(QfmCommObj* obj) {
  tRearmNext = obj;
  if (tRearming) return;
  tRearming = true;
  while (QfmCommObj* next = tRearmNext) {
    tRearmNext = nullptr;
    CommObjSetReceive(next);
  }
  tRearming = false;
}

void ClientPost(QfmCommObj* obj, DCB* dcb) {
  auto* s = static_cast<Session*>(obj->owner);
  if (dcb->DCbCmd == DCB_CMD_RECEIVE && dcb->DCbRetCode == 0) {
    const std::string head =
        "RECORD " + std::to_string(s->index) + " #" + std::to_string(++s->records) + " ";
    QfmRecord rec{};
    // The delete answers have request and answer layouts of their own.
    const u8* wire = static_cast<const u8*>(dcb->DCbBuffer);
    const u16 code = dcb->DCbBufLen >= 2 ? static_cast<u16>(wire[0] | (wire[1] << 8)) : 0;
    const bool answerForm = code == QFM_DELETEFILES || code == QFM_DELETEREPORT;
    if (answerForm ? QfmUnpackRecord(&rec, wire, dcb->DCbBufLen, 0) < 0
                   : !CommObjAlignRecv(obj, dcb, &rec)) {
      Say(head + "BAD");
    } else if (CopyClientTake(obj, rec)) {
      // Handled by the client's copy session.
    } else if (rec.code == QFM_INITINFO) {
      const auto* i = reinterpret_cast<const QfmInitInfo*>(rec.body);
      char line[128];
      std::snprintf(line, sizeof line, "%s1 kind=%u flag=%u rights=0x%x r2=0x%x r3=0x%x ext=%u",
                    head.c_str(), i->sessionKind, i->flag, i->rights, i->rights2, i->rights3,
                    i->extensions);
      Say(line);
    } else if ((rec.code == QFM_DIRLIST || rec.code == QFM_FILELIST) && rec.length > 0) {
      const size_t name = rec.code == QFM_DIRLIST ? 9 : 17;  // a file entry has its size first
      Say(head + std::to_string(rec.code) + " " + reinterpret_cast<const char*>(rec.body + name));
    } else if (rec.code == QFM_ERRORINFO) {
      u32 w[2];
      std::memcpy(w, rec.body, sizeof w);
      Say(head + "3 " + std::to_string(w[0]) + " " + std::to_string(w[1]));
    } else if (rec.code == QFM_DELETEFILES || rec.code == QFM_DELETEREPORT) {
      u32 w[3];
      std::memcpy(w, rec.body, sizeof w);
      const size_t text = rec.code == QFM_DELETEFILES ? 12 : 12 + 3 * 8 + 1 + 8;
      char line[1200];
      std::snprintf(line, sizeof line, "%s%u %x %u %u %s", head.c_str(), rec.code, w[0], w[1], w[2],
                    rec.length > text ? reinterpret_cast<const char*>(rec.body + text) : "");
      Say(line);
    } else if (rec.code == QFM_SESSION && rec.length >= 4 + sizeof(QfmInitInfo)) {
      // A copy session's start: its identifier and the peer's session kind.
      u32 id;
      std::memcpy(&id, rec.body, 4);
      const auto* i = reinterpret_cast<const QfmInitInfo*>(rec.body + 4);
      Say(head + "33 " + std::to_string(id) + " kind=" + std::to_string(i->sessionKind));
    } else if (rec.code == 0x28 || rec.code == 0x2C || rec.code == 0x2E || rec.code == 0x34 || rec.code == 0x37 ||
               rec.code == 0x39 || rec.code == 0x3B || rec.code == 0x3D || rec.code == 0x61) {
      // Answers of remote commands: session id, then error and result
      // (BrowseEnd: its third and fourth word, then the entry's name).
      u32 w[4] = {};
      std::memcpy(w, rec.body, std::min<size_t>(rec.length, sizeof w));
      std::string line = head + std::to_string(rec.code) + " " +
                         std::to_string(rec.code == 0x2E ? w[2] : w[1]) + " " +
                         std::to_string(rec.code == 0x2E ? w[3] : w[2]);
      if (rec.code == 0x2E && rec.length == 917) line += std::string(" ") + reinterpret_cast<const char*>(rec.body + 16 + 25 + 16);
      Say(line);
    } else if (rec.code == QFM_INFO && rec.length >= 16) {
      // A copy session's report: its type, error and extended value, then
      // its text.
      u32 w[4];
      std::memcpy(w, rec.body, sizeof w);
      std::string text(reinterpret_cast<const char*>(rec.body + 16), rec.length - 16);
      text.resize(std::strlen(text.c_str()));
      Say(head + "38 " + std::to_string(w[1]) + " " + std::to_string(w[2]) + " " +
          std::to_string(w[3]) + " " + text);
    } else if (rec.code == QFM_STAMP) {
      u16 v;
      std::memcpy(&v, rec.body, 2);
      Say(head + "16 " + std::to_string(v));
    } else {
      Say(head + std::to_string(rec.code));
    }
    Rearm(obj);
    return;
  }
  // Read before the event is queued: once it is, the command thread may
  // submit the block again and the block then reads as pending.
  const u8 cmd = dcb->DCbCmd, rc = dcb->DCbRetCode;
  if (rc != 0 && rc != KTLRC_PENDING) CopyClientFailed(obj, rc);
  {
    std::lock_guard<std::mutex> g(s->m);
    s->events.push_back(Event{cmd, rc, dcb});
  }
  s->cv.notify_all();
  if (rc != 0 && cmd != DCB_CMD_CALL_REMOTE_PROC && cmd != DCB_CMD_CALL)
    Say("FAILED " + std::to_string(s->index) + " " + std::to_string(cmd) + " " + std::to_string(rc));
}

bool WaitEvent(Session* s, u8 cmd, Event* out) {
  std::unique_lock<std::mutex> g(s->m);
  const bool got = s->cv.wait_for(g, std::chrono::seconds(120), [&] {
    for (auto it = s->events.begin(); it != s->events.end(); ++it)
      if (it->cmd == cmd) return true;
    return false;
  });
  if (!got) return false;
  for (auto it = s->events.begin(); it != s->events.end(); ++it)
    if (it->cmd == cmd) {
      *out = *it;
      s->events.erase(it);
      return true;
    }
  return false;
}

void Announce(int index, bool enc) {
  auto s = std::make_unique<Session>();
  s->enc = enc;
  s->index = index;
  Session* raw = s.get();
  gSessions[index] = std::move(s);
  if (CommObjInit(&raw->obj, ClientPost, gPeerName.c_str(), 1, enc ? 1 : 0, raw) != 0) {
    Say("ANNOUNCE " + std::to_string(index) + " 3");
    return;
  }
  Event e{};
  if (!WaitEvent(raw, DCB_CMD_CALL_REMOTE_PROC, &e)) e.rc = 0xEE;
  raw->announced = e.rc == 0;
  Say("ANNOUNCE " + std::to_string(index) + " " + std::to_string(e.rc));
}

void Call(int index) {
  Session* s = gSessions[index].get();
  QfmCommObj* obj = s->obj;
  if (s->enc) CommObjTakeKey(obj);
  CommObjCall(obj);
  Event e{};
  if (!WaitEvent(s, DCB_CMD_CALL, &e)) e.rc = 0xEE;
  Say("OPEN " + std::to_string(index) + " " + std::to_string(e.rc));
  if (e.rc != 0) return;
  CommObjMakeStream(obj, 1);
  const bool encrypted = (obj->peerCrypt[2] & 1) && (obj->ownCrypt[2] & 1) &&
                         obj->cryptAlloc[0].dcb.DCbRetCode == 0 &&
                         obj->cryptAlloc[1].dcb.DCbRetCode == 0;
  CommObjSetReceive(obj);
  Say("STREAMS " + std::to_string(index) + " " + std::to_string(encrypted ? 1 : 0));
}

void SendRecord(Session* s, u16 code, const void* body, u16 length) {
  std::memcpy(s->obj->sendBuf, &code, 2);
  std::memcpy(s->obj->sendBuf + 2, &length, 2);
  std::memcpy(s->obj->sendBuf + 4, body, length);
  CommObjSend(s->obj, 1);
  Event e{};
  WaitEvent(s, DCB_CMD_SEND, &e);
}

// Finds the host's transport address by its station name and sends it a
// probe; prints the u16 at 31 of the answer.
void Probe() {
  // A session object resolves the name; the probe goes to its address.
  Announce(999, false);
  Session* s = gSessions[999].get();
  u8 buffer[2565] = {};
  buffer[3] = 35;
  std::memcpy(buffer + 10, &s->obj->callAddr, 8);
  buffer[26] = QFM_RPC_ID;
  buffer[27] = QFM_RPC_PROBE;
  DCB d{};
  DcbSetU8(&d, 8, 1);
  DcbSetU16(&d, DCB_POS_RPC_TIMEOUT, 36);
  DcbSetU8(&d, DCB_POS_RPC_TRIES, 2);
  DcbSetU16(&d, DCB_POS_RPC_CAPACITY, sizeof buffer);
  d.DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  d.DCbBuffer = buffer;
  d.DCbBufLen = 61;
  KtlSubmit(&d);
  const u8 rc = KtlWait(&d);
  const u16 answer = static_cast<u16>(buffer[61 + 31] | (buffer[61 + 32] << 8));
  Say("PROBE " + std::to_string(rc) + " " + std::to_string(DcbGetU16(&d, DCB_POS_ANSWERS_RECEIVED)) +
      " " + std::to_string(answer));
}

void ClientCommand(const std::string& line) {
  std::istringstream in(line);
  std::string cmd;
  int index = 0, value = 0;
  in >> cmd >> index >> value;
  if (cmd == "PROBE") {
    Probe();
  } else if (cmd == "ANNOUNCE") {
    Announce(index, value != 0);
  } else if (cmd == "OPEN") {
    Announce(index, value != 0);
    if (gSessions[index]->announced) Call(index);
  } else if (cmd == "CALL") {
    Call(index);
  } else if (cmd == "INIT") {
    QfmRecord rec{};
    CommObjFillInitInfo(&rec, static_cast<u8>(value), 1);
    SendRecord(gSessions[index].get(), rec.code, rec.body, rec.length);
  } else if (cmd == "STAMP") {
    const u16 v = static_cast<u16>(value);
    SendRecord(gSessions[index].get(), QFM_STAMP, &v, 2);
  } else if (cmd == "DIRLIST" || cmd == "FILELIST" || cmd == "MKDIR") {
    std::istringstream again(line);
    std::string path;
    again >> cmd >> index >> path;
    const u16 code = cmd == "DIRLIST" ? QFM_DIRLIST : cmd == "FILELIST" ? QFM_FILELIST : QFM_MAKEDIR;
    SendRecord(gSessions[index].get(), code, path.c_str(), static_cast<u16>(path.size() + 1));
  } else if (cmd == "RAW") {
    // RAW <i> <code> <w,w,...> [text]: the words, then the text (a run
    // request's program field is 560 bytes, an empty parameter follows).
    std::istringstream again(line);
    std::string code, words, text;
    again >> cmd >> index >> code >> words;
    std::getline(again, text);
    if (!text.empty() && text[0] == ' ') text.erase(0, 1);
    std::vector<u8> body;
    std::stringstream ws(words);
    for (std::string w; std::getline(ws, w, ',');) {
      const u32 v = static_cast<u32>(std::strtoul(w.c_str(), nullptr, 0));
      body.insert(body.end(), reinterpret_cast<const u8*>(&v), reinterpret_cast<const u8*>(&v) + 4);
    }
    const u16 c = static_cast<u16>(std::strtoul(code.c_str(), nullptr, 0));
    if (!text.empty() || c == 0x2B) {
      body.insert(body.end(), text.begin(), text.end());
      body.push_back(0);
      if (c == 0x2B) body.resize(body.size() - text.size() - 1 + 560 + 1, 0);
    }
    SendRecord(gSessions[index].get(), c, body.data(), static_cast<u16>(body.size()));
  } else if (cmd == "SESSION") {
    std::istringstream again(line);
    std::string peer;
    u32 crypt = 0;
    again >> cmd >> index >> peer >> crypt;
    u8 body[42] = {};
    std::snprintf(reinterpret_cast<char*>(body), 37, "%s", peer.c_str());
    body[37] = 1;
    std::memcpy(body + 38, &crypt, 4);
    SendRecord(gSessions[index].get(), QFM_SESSION, body, sizeof body);
  } else if (cmd == "MCOPY") {
    std::istringstream again(line);
    std::string id, flags, source, destination;
    again >> cmd >> index >> id >> flags >> source >> destination;
    u8 body[620] = {};
    const u32 w[2] = {static_cast<u32>(std::strtoul(id.c_str(), nullptr, 0)),
                      static_cast<u32>(std::strtoul(flags.c_str(), nullptr, 0))};
    std::memcpy(body, w, sizeof w);
    std::snprintf(reinterpret_cast<char*>(body + 20), 300, "%s", source.c_str());
    std::snprintf(reinterpret_cast<char*>(body + 320), 300, "%s", destination.c_str());
    SendRecord(gSessions[index].get(), QFM_COPY, body, sizeof body);
  } else if (cmd == "DELETE") {
    std::istringstream again(line);
    std::string flags, path;
    again >> cmd >> index >> flags >> path;
    u8 body[600] = {};
    const u32 f = static_cast<u32>(std::strtoul(flags.c_str(), nullptr, 0));
    std::memcpy(body, &f, 4);
    std::snprintf(reinterpret_cast<char*>(body + 4), sizeof body - 4, "%s", path.c_str());
    SendRecord(gSessions[index].get(), QFM_DELETEFILES, body, static_cast<u16>(4 + path.size() + 1));
  } else if (gSessions.count(index) != 0 &&
             CopyClientCommand(line, index, gSessions[index]->obj, [&](u16 code, const void* body, u16 length) {
               SendRecord(gSessions[index].get(), code, body, length);
             })) {
  } else if (cmd == "HANGUP2") {
    Session* s = gSessions[index].get();
    CommObjHangup(s->obj);
    CommObjHangup(s->obj);
    CommObjDetach(s->obj);
    CommObjFree(s->obj);
    s->obj = nullptr;
    Say("HUNG " + std::to_string(index));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int hostPort = 0, clientPort = 0, udpRecv = 0, udpSend = 0;
  bool plain = false;
  std::string name;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host" && i + 1 < argc) {
      hostPort = std::atoi(argv[++i]);
    } else if (a == "--client" && i + 1 < argc) {
      clientPort = std::atoi(argv[++i]);
    } else if (a == "--peer" && i + 1 < argc) {
      gPeerName = argv[++i];
    } else if (a == "--rights" && i + 3 < argc) {
      for (u32& w : gRights) w = static_cast<u32>(std::strtoul(argv[++i], nullptr, 0));
    } else if (a == "--user") {
      gUser = true;
    } else if (a == "--guest-rights") {
      gGuestRights = true;
    } else if (a == "--watch" && i + 1 < argc) {
      gWatch = argv[++i];
    } else if (a == "--plain") {
      plain = true;
    } else if (a == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (a == "--udp" && i + 2 < argc) {
      udpRecv = std::atoi(argv[++i]);
      udpSend = std::atoi(argv[++i]);
    }
  }
  signal(SIGPIPE, SIG_IGN);
  auto app = std::make_unique<StationApp>();
  if (name.empty()) name = hostPort != 0 ? "QFMHOST" : "QFMCLIENT";
  app->SetName(name.c_str());
  KyKtl& ktl = app->GetKtl();
  if (ktl.Initialize(KTL_GLOP_LOCAL_ADDR_STATION, false, 50, 20, 15, 25, true, nullptr) != 0 ||
      ktl.OpenProtocol(KyKtl::kTcpLine) != 0 || (udpRecv != 0 && ktl.OpenProtocol(KyKtl::kTcpIp) != 0)) {
    Say("FAILED transport");
    return 2;
  }
  app->Open();
  bool allowed[8] = {true, true, true, true, true, true, true, true};
  if (!app->InitializeEncryption(3, true, allowed, 0)) {
    Say("FAILED encryption");
    return 2;
  }
  auto* tcp = new KyConnectionLineTcp(new KyHandlerConnection, nullptr);
  if (hostPort != 0) {
    tcp->SetName("QFMLISTEN");
    tcp->SetReceivePort(static_cast<unsigned>(hostPort));
    tcp->SetSendPort(static_cast<unsigned>(hostPort));
    if (tcp->Open() != 0) {
      Say("FAILED open");
      return 3;
    }
  } else {
    tcp->SetName("QFMCALL");
    tcp->SetSendPort(static_cast<unsigned>(clientPort));
    tcp->SetTimeOut(20);
    if (tcp->Open(("127.0.0.1:" + std::to_string(clientPort)).c_str(), false) != 0) {
      Say("FAILED open");
      return 3;
    }
  }
  app->AddConnection(tcp);
  if (udpRecv != 0) {
    auto* udp = new KyConnectionNetUdp(new KyHandlerConnection);
    udp->SetName("QFMUDP");
    udp->SetReceivePort(static_cast<unsigned>(udpRecv));
    udp->SetSendPort(static_cast<unsigned>(udpSend));
    KyList<KyBroadcastAddress> list;
    list.Add(KyBroadcastAddress(("127.0.0.1:" + std::to_string(udpSend)).c_str()));
    // Searches go to the list only, not to the subnet's broadcast address.
    if (udp->Open(true, false, &list) != 0) {
      Say("FAILED udp");
      return 3;
    }
    app->AddConnection(udp);
  }
  QfmInitRecord init{};
  init.version = 0x100;
  init.post = HostPost;
  init.mask = 0x1F;
  init.plainSessions = plain ? 1 : 0;
  if (hostPort != 0) {
    if (QfmInit(&init) != 0) {
      Say("FAILED service");
      return 4;
    }
  } else {
    // The calling side calls from the service's name too.
    DCB name{};
    name.DCbCmd = DCB_CMD_ADD_NAME;
    QfmServiceName(&name.DCbLocalName);
    name.DCbBufLen = 1;
    KtlSubmit(&name);
  }
  std::thread input([&] {
    // Every line and net is open (a host's TCP line listens) before the
    // station says so: a caller that comes at once is not refused.
    const int lines = 1 + (udpRecv != 0 ? 1 : 0);
    for (int i = 0; i < 6000 && gLinesOpen.load() < lines; ++i) usleep(10000);
    Say(gLinesOpen.load() >= lines ? "READY" : "FAILED line");
    std::string cmd;
    u32 ticks = 0;
    while (std::getline(std::cin, cmd)) {
      if (cmd == "QUIT") break;
      if (cmd.rfind("TICK ", 0) == 0) {
        const int n = std::atoi(cmd.c_str() + 5);
        // Ticks count as idle only once the sessions' sends have completed.
        for (int i = 0; i < 6000 && SendsPending(); ++i) usleep(10000);
        for (int i = 0; i < n; ++i) QfmKeepAlive();
        ticks += static_cast<u32>(n);
        Say("TICKED " + std::to_string(ticks));
      } else if (clientPort != 0) {
        ClientCommand(cmd);
      }
    }
    app->Close(false);
  });
  app->Exec();
  input.join();
  // The process ends here: sessions, service and transport end with it.
  _exit(0);
}
