// The session object of an accepted file-manager session: its listen, its
// streams, its execution thread and the session start. Completions only set
// flags and wake the thread; the thread does all record work and ends the
// session.
#include <atomic>
#include <cstring>
#include <new>

#include "filemanager/qfm_module.hpp"
#include "filemanager/qfm_post.hpp"
#include "filemanager/qfm_records.hpp"
#include "filemanager/qfm_texts.hpp"
#include "ktl/core/ktl_types.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

namespace {

struct FTrans {
  QfmCommObj* comm;
  QfmExecObj* exec;
  u8 peerNet;
  u8 peerStation[6];
  std::atomic<u8> received;
  std::atomic<u8> ending;
  QfmRecord* record;
};

void FreeSession(FTrans* ft) {
  if (ft->record != nullptr) kyuFree(&ft->record);
  ft->~FTrans();
  kyuFree(&ft);
}

// Ends the session on its own thread: the streams are hung up, the
// communication object is let go (it goes once its hang-ups completed) and
// the thread releases itself when this pass returns.
void EndSession(FTrans* ft) {
  QfmCommObj* c = ft->comm;
  CommObjTimeoutRemove(c);
  CommObjHangup(c);
  CommObjDetach(c);
  CommObjFree(c);
  ft->exec->hangupAtEnd = 1;
  ft->exec->stop = 1;
  FreeSession(ft);
}

void AddRecord(QfmCommObj* c, u16 code, const void* body, u16 length) {
  CommObjAddSndBuffer(c, code, body, length);
}

// The host's answer to the guest's session start.
void AnswerInitInfo(FTrans* ft, const QfmInitInfo* request) {
  u32 rights[4];
  PostUserRights(rights, &ft->comm->peerAddr);
  QfmInitInfo a;
  std::memset(&a, 0, sizeof a);
  a.version = 0x100;
  a.sessionKind = request->sessionKind;
  a.flag = request->sessionKind == 2 ? 1 : 0;
  a.rights = 0x1401 | rights[0];
  a.rights2 = rights[1];
  a.rights3 = rights[2];
  a.extensions = 3;
  AddRecord(ft->comm, QFM_INITINFO, &a, sizeof a);
}

void Work(void* argument) {
  auto* ft = static_cast<FTrans*>(argument);
  QfmCommObj* c = ft->comm;
  if (ft->ending) {
    EndSession(ft);
    return;
  }
  if (c->timedOut) CommObjSendTimeout(c);
  if (ft->received.exchange(0)) {
    QfmRecord* rec = ft->record;
    if (!CommObjAlignRecv(c, &c->block[1].dcb, rec)) {
      QfmLog(" QFM: malformed record, session ends ", 16);
      EndSession(ft);
      return;
    }
    switch (rec->code) {
      case QFM_ENDBATCH:
        break;
      case QFM_INITINFO:
        AnswerInitInfo(ft, reinterpret_cast<const QfmInitInfo*>(rec->body));
        AddRecord(c, QFM_ENDBATCH, nullptr, 0);
        break;
      case QFM_STAMP:
        AddRecord(c, QFM_STAMP, rec->body, 2);
        AddRecord(c, QFM_ENDBATCH, nullptr, 0);
        break;
      default: {
        QfmErrorInfo e{17, 0, rec->code, 0};
        AddRecord(c, QFM_ERRORINFO, &e, sizeof e);
        AddRecord(c, QFM_ENDBATCH, nullptr, 0);
        break;
      }
    }
    CommObjSetReceive(c);
  }
  CommObjSendBuffer(c);
}

void Ending(FTrans* ft) {
  ft->ending = 1;
  ExecObjPost(ft->exec);
}

}  // namespace

bool FTSessionCreate(QfmCommObj** comm, const u8* peerNet, const u8* peerStation) {
  void* mem = K3HlpMemoryAlloc(sizeof(FTrans), 5);
  if (mem == nullptr) return false;
  auto* ft = new (mem) FTrans();
  ft->peerNet = *peerNet;
  std::memcpy(ft->peerStation, peerStation, 6);
  ft->comm = CommObjCreate(FTSessionPost, 1, 0, ft);
  if (ft->comm == nullptr) {
    FreeSession(ft);
    return false;
  }
  *comm = ft->comm;
  return true;
}

namespace {
// The session whose listen this thread is submitting, and whether its
// completion was posted during the submit.
thread_local QfmCommObj* tSubmitting = nullptr;
thread_local bool tPosted = false;
}  // namespace

bool FTSessionListen(QfmCommObj* comm) {
  auto* ft = static_cast<FTrans*>(comm->owner);
  tSubmitting = comm;
  tPosted = false;
  const u8 rc = CommObjListen(comm);
  tSubmitting = nullptr;
  if (rc == KTLRC_PENDING || rc == KTLRC_OK) return true;
  if (tPosted) return false;  // the failure's post ended the session
  // Refused without a post: no listen exists, nothing else lowers the
  // pending count or frees the session.
  QfmListenDone(ft->peerNet, ft->peerStation);
  CommObjFree(comm);
  FreeSession(ft);
  return false;
}

void FTSessionPost(QfmCommObj* obj, DCB* dcb) {
  auto* ft = static_cast<FTrans*>(obj->owner);
  if (dcb == &obj->block[0].dcb && dcb->DCbCmd == DCB_CMD_LISTEN_SPECIFIC) {
    if (obj == tSubmitting) tPosted = true;
    QfmListenDone(ft->peerNet, ft->peerStation);
    if (dcb->DCbRetCode == 0) {
      CommObjTakePeer(obj);
      ft->record = static_cast<QfmRecord*>(K3HlpMemoryAlloc(sizeof(QfmRecord), 3));
      if (ft->record != nullptr) ft->exec = ExecObjInit(Work, ft, &obj->peerAddr);
    }
    if (ft->exec == nullptr) {
      // No session: the object goes with its (failed or unused) listen.
      CommObjHangup(obj);
      CommObjFree(obj);
      FreeSession(ft);
      return;
    }
    CommObjMakeStream(obj, 1);
    CommObjTimeoutAdd(obj, ft->exec);
    return;
  }
  if (ft->exec == nullptr) return;
  if (dcb->DCbRetCode != 0) {
    Ending(ft);
    return;
  }
  switch (dcb->DCbCmd) {
    case DCB_CMD_STREAM_ALLOC:
      if (dcb == &obj->compAlloc[0].dcb) CommObjSetReceive(obj);
      break;
    case DCB_CMD_RECEIVE:
      ft->received = 1;
      ExecObjPost(ft->exec);
      break;
    default:
      ExecObjPost(ft->exec);
      break;
  }
}
