// The calling side of a copy session: a command-list session asks for one,
// this host calls the named file manager as a copy session of its own and
// runs the copy session on that line. Completions only note what finished
// and wake the session's thread; the thread does all record work. Reports
// go to the command-list session through its callback.
#include <strings.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <new>

#include "filemanager/qfm_commobj.hpp"
#include "filemanager/qfm_copy.hpp"
#include "filemanager/qfm_copy_report.hpp"
#include "filemanager/qfm_module.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"

struct CMManager {
  CMSession* s = nullptr;
  QfmCommObj* comm = nullptr;
  QfmExecObj* exec = nullptr;
  CMReportFn callback = nullptr;
  void* argument = nullptr;
  QfmInitInfo local{};
  KtlAddr guest{};  // the guest of the command-list session that made it
  u8 level = 1;
  std::atomic<u8> endCode{0};

  struct Done {
    const DCB* dcb;
    u8 cmd, rc;
  };
  std::mutex lock;
  std::deque<Done> done;          // completions not yet handled
  std::deque<QfmRecord> posted;   // records of the guest, in order
  QfmRecord rec{};                // where a received record is unpacked
};

namespace {

bool ToLine(void* ctx, u16 code, const void* body, u16 length) {
  return CommObjAddSndBuffer(static_cast<CMManager*>(ctx)->comm, code, body, length);
}
void ToGuest(void* ctx, u16 code, const void* body, u16 length) {
  auto* m = static_cast<CMManager*>(ctx);
  m->callback(m->argument, code, body, length);
}
u16 LineFill(void* ctx) { return CommObjBatchFill(static_cast<CMManager*>(ctx)->comm); }
u32 LineSpeed(void* ctx) { return K3HlpGetLineSpeed(static_cast<CMManager*>(ctx)->comm->block[0].dcb.DCbPort); }

void Post(QfmCommObj* obj, DCB* dcb) {
  auto* m = static_cast<CMManager*>(obj->owner);
  {
    std::lock_guard<std::mutex> g(m->lock);
    m->done.push_back({dcb, dcb->DCbCmd, dcb->DCbRetCode});
  }
  ExecObjPost(m->exec);
}

// A failed block ends the session: reported once, open files cleaned up
// (a partial file kept only when its transfer asked so), and the owner
// hangs the session up when it next looks.
// `rc` is a transport return code, or the key exchange's error (reported
// whole; the end code then only says that the session failed).
void Fail(CMManager* m, u16 rc, bool receiving) {
  if (m->endCode.load() != 0) return;
  QfmLogU32(receiving ? "\r\n*** Qfm:CMExecuteFunction - Receive error DCbRetCode : 0x%X\r\n"
                      : "\r\n*** Qfm:CMExecuteFunction - Send error DCbRetCode : 0x%X\r\n",
            rc, 16);
  CMCallBackErr(m->s, 81, rc, 0);
  CMAbort(m->s);
  m->endCode = rc <= 0xFF ? static_cast<u8>(rc) : 0xFE;
}

void Handle(CMManager* m, const CMManager::Done& d) {
  QfmCommObj* c = m->comm;
  if (d.rc != 0 && d.rc != 0xFF) return Fail(m, d.rc, d.cmd == DCB_CMD_RECEIVE);
  switch (d.cmd) {
    case DCB_CMD_CALL_REMOTE_PROC: {
      if (d.dcb != &c->block[0].dcb) break;
      // The peer agreed to encryption: the key comes before the call.
      const u16 rc = CommObjTakeKey(c);
      if (rc != 0) return Fail(m, rc, false);
      CommObjCall(c);
      break;
    }
    case DCB_CMD_CALL: {
      // The host's own file manager, called on the own net, finds the guest
      // this session works for by its port: noted before the session start
      // goes out.
      u8 port = 0;
      if (c->callAddr.KtlNet == KTL_NET_LOCAL && CommObjOwnPort(c, &port))
        QfmLocalCallerAdd(port, m->guest, m);
      const u16 rc = CommObjMakeStream(c, 1);
      if (rc != 0) Fail(m, static_cast<u8>(rc), false);
      break;
    }
    case DCB_CMD_STREAM_ALLOC:
      if (d.dcb == &c->compAlloc[0].dcb) CommObjSetReceive(c);
      if (d.dcb == &c->compAlloc[1].dcb) CommObjQueryVersion(c, 3, m->level);
      break;
    case DCB_CMD_RECEIVE:
      if (d.dcb != &c->block[1].dcb) break;
      if (!CommObjAlignRecv(c, d.dcb, &m->rec)) return Fail(m, 0xFE, true);
      CMExecuteRecord(m->s, &m->rec);
      CommObjSetReceive(c);
      break;
    default:
      break;
  }
}

void Work(void* argument) {
  auto* m = static_cast<CMManager*>(argument);
  bool received = false;
  for (;;) {
    CMManager::Done d{};
    bool any = false;
    {
      std::lock_guard<std::mutex> g(m->lock);
      if (!m->done.empty()) {
        d = m->done.front();
        m->done.pop_front();
        any = true;
      }
    }
    if (!any || m->endCode.load() != 0) break;
    received |= d.cmd == DCB_CMD_RECEIVE;
    Handle(m, d);
  }
  if (m->endCode.load() != 0) return;
  for (;;) {
    QfmRecord r;
    {
      std::lock_guard<std::mutex> g(m->lock);
      if (m->posted.empty()) break;
      r = m->posted.front();
      m->posted.pop_front();
    }
    CMExecuteRecord(m->s, &r);
    received = true;
  }
  // A busy copy goes on whenever its line is idle with nothing waiting to be
  // sent: the records taken in this pass may have left nothing to send while
  // the pass also took the completion of the copy's last send, and then
  // nothing else would wake the thread.
  QfmCommObj* c = m->comm;
  if (c->block[0].dcb.DCbRetCode == 0 && (!received || CommObjBatchFill(c) == 0) && CMBusy(m->s))
    CMExecuteState(m->s, nullptr);
  if (c->timedOut) CommObjSendTimeout(c);
  CommObjSendBuffer(c);
}

}  // namespace

CMManager* CMManagerCreate(CMReportFn callback, void* argument) {
  auto* m = new (std::nothrow) CMManager;
  if (m == nullptr) return nullptr;
  m->callback = callback;
  m->argument = argument;
  return m;
}

bool CMManagerConnect(CMManager* m, const QfmInitInfo* local, const KtlAddr* guest, const QfmRecord* session) {
  char name[38] = {};
  std::memcpy(name, session->body, std::min<size_t>(session->length, 37));
  // The line to another host is always encrypted, under a key this host
  // agrees with that host (the u32 at 38 is the guest's number and names no
  // key of this host); the host's own file manager is called on the own net,
  // which never leaves the process.
  const u32 cryptValue = strcasecmp(name, "QFM-LOCAL") == 0 ? 0 : 1;
  m->level = session->length > 37 ? session->body[37] : 1;
  m->local = *local;
  if (guest != nullptr) m->guest = *guest;
  CMIo io;
  io.ctx = m;
  io.peer = ToLine;
  io.report = ToGuest;
  io.pending = LineFill;
  io.lineSpeed = LineSpeed;
  m->s = CMCreate(true, io, guest);
  if (m->s == nullptr) return false;
  CMSetInitInfo(m->s, local, nullptr);
  // The thread works as the user of the command-list session's guest.
  m->exec = ExecObjInit(Work, m, guest);
  if (m->exec == nullptr) return false;
  CMSetThread(m->s, m->exec);
  // The object is stored before its first block is submitted: that
  // block's completion may reach the thread at once.
  CommObjInit(&m->comm, Post, name, m->level, cryptValue, m);
  if (m->comm == nullptr) return false;
  CommObjTimeoutAdd(m->comm, m->exec);
  return true;
}

u32 CMManagerId(const CMManager* m) { return m->s != nullptr ? CMSessionId(m->s) : 0; }
u8 CMManagerEndCode(const CMManager* m) { return m->endCode.load(); }

void CMManagerPost(CMManager* m, const QfmRecord* rec) {
  {
    std::lock_guard<std::mutex> g(m->lock);
    m->posted.push_back(*rec);
  }
  ExecObjPost(m->exec);
}

void CMManagerHangup(CMManager* m) {
  if (m == nullptr) return;
  QfmLog(" QFM:FCMD_HANGUP ");
  QfmCommObj* c = m->comm;
  if (c != nullptr) {
    CommObjTimeoutRemove(c);
    CommObjHangup(c);
    CommObjDetach(c);  // no completion reaches the session any more
  }
  QfmLocalCallerRemove(m);
  if (m->exec != nullptr) ExecObjHangup(m->exec);
  // The session's files go before its line: cleaning up may still write.
  if (m->s != nullptr) CMDestroy(m->s, m->endCode.load() != 0);
  if (c != nullptr) CommObjFree(c);
  delete m;
}
