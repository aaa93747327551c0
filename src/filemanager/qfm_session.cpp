// The session object of an accepted file-manager session: its listen, its
// streams, its execution thread and the session start. Completions only set
// flags and wake the thread; the thread does all record work and ends the
// session.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "filemanager/qfm_browse.hpp"
#include "filemanager/qfm_copy.hpp"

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
  u8 kind;          // 0 until the first session start
  bool counted;     // the station is counted in the connection table
  bool continuing;  // the buffered request goes on at the next pass
  QfmBrowse* browse;  // allocated apart: the session object stays small
  CMSession* copy;    // the copy session of a session of kind 3
  CMManager* slot[10];  // copy sessions a session of kind 2 made
  QfmInitInfo answer;   // this host's answer to the session start
  KtlAddr user;         // whose user and rights the session takes
  bool userKnown;       // `user` was settled at the first session start
};

// Open file-manager sessions per station, changed by every session's thread.
struct ConnectionTable {
  std::mutex lock;
  KtlAddr addr[50];
  u8 count[50];
};
ConnectionTable gConnections;

KtlAddr StationOf(const KtlAddr& peer) {
  KtlAddr a = peer;
  reinterpret_cast<u8*>(&a)[1] = 0;
  return a;
}

// Counts the station; the host application hears of its first session.
void CountStation(const KtlAddr& peer) {
  KtlAddr station = StationOf(peer);
  bool first = false;
  {
    std::lock_guard<std::mutex> guard(gConnections.lock);
    int freeSlot = -1;
    for (int i = 0; i < 50; ++i) {
      const u8* entry = reinterpret_cast<const u8*>(&gConnections.addr[i]);
      if (entry[0] == 0) {
        if (freeSlot < 0) freeSlot = i;
      } else if (std::memcmp(entry, &station, sizeof station) == 0) {
        ++gConnections.count[i];
        return;
      }
    }
    if (freeSlot < 0) return;
    gConnections.addr[freeSlot] = station;
    gConnections.count[freeSlot] = 1;
    first = true;
  }
  if (first) {
    _QFM_POST post;
    std::memset(&post, 0, sizeof post);
    post.peer = peer;
    post.data[0] = 1;
    PostUser(&post, QFM_POST_CONNECTION, nullptr);
  }
}

void UncountStation(const KtlAddr& peer) {
  KtlAddr station = StationOf(peer);
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(gConnections.lock);
    for (int i = 0; i < 50; ++i) {
      u8* entry = reinterpret_cast<u8*>(&gConnections.addr[i]);
      if (entry[0] != 0 && std::memcmp(entry, &station, sizeof station) == 0) {
        if (--gConnections.count[i] == 0) {
          std::memset(entry, 0, sizeof station);
          last = true;
        }
        break;
      }
    }
  }
  if (last) {
    _QFM_POST post;
    std::memset(&post, 0, sizeof post);
    post.peer = peer;
    PostUser(&post, QFM_POST_CONNECTION, nullptr);
  }
}

// Ends the copy sessions a command-list session made (only those whose line
// failed, with `failedOnly`).
void HangUpSlots(FTrans* ft, bool failedOnly) {
  for (CMManager*& m : ft->slot)
    if (m != nullptr && (!failedOnly || CMManagerEndCode(m) != 0)) {
      CMManagerHangup(m);
      m = nullptr;
    }
}

void FreeSession(FTrans* ft) {
  HangUpSlots(ft, false);
  if (ft->copy) CMDestroy(ft->copy, true);
  if (ft->browse) {
    QfmBrowseRelease(ft->browse);
    free(ft->browse);
  }
  if (ft->counted && ft->comm != nullptr) UncountStation(ft->comm->peerAddr);
  if (ft->record != nullptr) kyuFree(&ft->record);
  ft->~FTrans();
  kyuFree(&ft);
}

// Ends the session on its own thread: the streams are hung up, the
// communication object is let go (it goes once its hang-ups completed) and
// the thread releases itself when this pass returns.
void EndSession(FTrans* ft) {
  // Copy sessions report into this session's line: they end first.
  HangUpSlots(ft, false);
  QfmCommObj* c = ft->comm;
  CommObjTimeoutRemove(c);
  CommObjHangup(c);
  CommObjDetach(c);
  // The copy session cleans up (an unfinished file is discarded) before
  // the host application hears that the station's session is gone.
  if (ft->copy) {
    CMDestroy(ft->copy, true);
    ft->copy = nullptr;
  }
  // The station is let go while the communication object still exists:
  // letting the object go may free it at once (its hang-ups may already
  // have completed), and the session no longer refers to it after that.
  if (ft->counted) {
    UncountStation(c->peerAddr);
    ft->counted = false;
  }
  ft->comm = nullptr;
  ft->exec->hangupAtEnd = 1;
  ft->exec->stop = 1;
  CommObjFree(c);
  FreeSession(ft);
}

void AddRecord(QfmCommObj* c, u16 code, const void* body, u16 length) {
  CommObjAddSndBuffer(c, code, body, length);
}

// The host's answer to the guest's session start.
void SinkToBatch(void* ctx, u16 code, const void* body, u16 length) {
  CommObjAddSndBuffer(static_cast<QfmCommObj*>(ctx), code, body, length);
}

// The host's answer to the guest's session start. A thread that could not
// take the session user's identity works with no rights at all, so nothing
// runs as the engine. A repeated start keeps the session's kind.
void AnswerInitInfo(FTrans* ft, const QfmInitInfo* request) {
  if (ft->kind != 0 && request->sessionKind != ft->kind) {
    QfmErrorInfo e{17, 0, QFM_INITINFO, 0};
    AddRecord(ft->comm, QFM_ERRORINFO, &e, sizeof e);
    return;
  }
  if (!ft->browse) ft->browse = static_cast<QfmBrowse*>(calloc(1, sizeof(QfmBrowse)));
  if (!ft->browse) {
    QfmErrorInfo e{3, 0, QFM_INITINFO, 0};
    AddRecord(ft->comm, QFM_ERRORINFO, &e, sizeof e);
    return;
  }
  if (!ft->userKnown) {
    ft->userKnown = true;
    ft->user = ft->comm->peerAddr;
    // A caller on the own net is one of this host's copy sessions: it works
    // for the guest whose command-list session made it, with that guest's
    // user and rights. Without one it gets neither.
    KtlAddr guest{};
    if (ft->user.KtlNet == KTL_NET_LOCAL && QfmLocalCallerGuest(ft->user.KtlPort, &guest) &&
        ExecObjTakeUser(ft->exec, &guest))
      ft->user = guest;
  }
  u32 rights[4] = {};
  if (ft->exec->state == 3)
    QfmLog("\r\n***QFM FTGetInitInfo()>User Has No \"root\"'s Right***>");
  else
    PostUserRights(rights, &ft->user);
  ft->kind = request->sessionKind;
  ft->browse->rights = rights[0];
  ft->browse->rights2 = rights[1];
  ft->browse->peer = ft->user;
  ft->browse->extensions = request->extensions;
  ft->browse->sink = SinkToBatch;
  ft->browse->sinkCtx = ft->comm;
  if (!ft->counted) {
    ft->counted = true;
    CountStation(ft->comm->peerAddr);
  }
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
  ft->answer = a;
  if (a.sessionKind == 3 && ft->copy == nullptr) {
    ft->copy = CMCreateDirect(ft->comm, &a, request, &ft->user);
    if (ft->copy != nullptr) CMSetThread(ft->copy, ft->exec);
  }
}

// A report of a copy session this command-list session made: queued on its
// line, which its thread sends.
void CopySessionReport(void* argument, u16 code, const void* body, u16 length) {
  auto* ft = static_cast<FTrans*>(argument);
  CommObjAddSndBuffer(ft->comm, code, body, length);
  ExecObjPost(ft->exec);
}

// A record of a command-list session: a new copy session, the end of all,
// or a record for the copy session its first word names.
void CopyCommand(FTrans* ft, const QfmRecord* rec) {
  QfmCommObj* c = ft->comm;
  if (rec->code == QFM_ENDCOPYSESSIONS) return HangUpSlots(ft, false);
  if (rec->code == QFM_SESSION) {
    for (CMManager*& m : ft->slot) {
      if (m != nullptr) continue;
      CMManager* made = CMManagerCreate(CopySessionReport, ft);
      if (made != nullptr && CMManagerConnect(made, &ft->answer, &c->peerAddr, rec)) {
        m = made;
        return;
      }
      CMManagerHangup(made);
      break;
    }
    QfmErrorInfo e{3, 0, QFM_SESSION, 0};
    AddRecord(c, QFM_ERRORINFO, &e, sizeof e);
    AddRecord(c, QFM_ENDBATCH, nullptr, 0);
    return;
  }
  u32 id = 0;
  if (rec->length >= 4) std::memcpy(&id, rec->body, 4);
  for (CMManager* m : ft->slot)
    if (m != nullptr && CMManagerId(m) == id) return CMManagerPost(m, rec);
  QfmErrorInfo e{32, 0, QFM_SESSION, id};
  AddRecord(c, QFM_ERRORINFO, &e, sizeof e);
  AddRecord(c, QFM_ENDBATCH, nullptr, 0);
}

void Work(void* argument) {
  auto* ft = static_cast<FTrans*>(argument);
  QfmCommObj* c = ft->comm;
  if (ft->ending) {
    EndSession(ft);
    return;
  }
  if (c->timedOut) CommObjSendTimeout(c);
  if (ft->continuing && !ft->received) {
    // A listing or size query goes on once its last answer was sent.
    if (c->block[0].dcb.DCbRetCode == 0) {
      ft->continuing = QfmBrowseCommand(ft->browse, ft->record);
      if (!ft->continuing) AddRecord(c, QFM_ENDBATCH, nullptr, 0);
    }
  } else if (ft->received.exchange(0)) {
    HangUpSlots(ft, true);
    QfmRecord* rec = ft->record;
    if (ft->browse) QfmBrowseCloseListing(ft->browse);
    ft->continuing = false;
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
      case QFM_DRIVEINFOLIST:
      case QFM_DIRLIST:
      case QFM_FILELIST:
      case QFM_PROPERTYLIST:
      case QFM_MAKEDIR:
      case QFM_RENAME:
      case QFM_QUERYSIZE:
      case QFM_DRIVEINFLIST:
      case QFM_DELETEFILES:
        if (ft->kind == 1) {
          ft->continuing = QfmBrowseCommand(ft->browse, rec);
          if (!ft->continuing) AddRecord(c, QFM_ENDBATCH, nullptr, 0);
          break;
        }
        [[fallthrough]];
      default: {
        if (ft->kind == 2) {
          CopyCommand(ft, rec);
          break;
        }
        if (ft->copy != nullptr && CMIsCopyRecord(rec->code)) {
          CMExecuteState(ft->copy, rec);
          break;
        }
        QfmErrorInfo e{17, 0, rec->code, 0};
        AddRecord(c, QFM_ERRORINFO, &e, sizeof e);
        AddRecord(c, QFM_ENDBATCH, nullptr, 0);
        break;
      }
    }
    CommObjSetReceive(c);
    // The pass that took this record may also have taken the completion of
    // the copy's last send: with nothing left to send, the copy goes on now,
    // as nothing else would wake the thread.
    if (ft->copy != nullptr && c->block[0].dcb.DCbRetCode == 0 && CommObjBatchFill(c) == 0 &&
        CMBusy(ft->copy))
      CMExecuteState(ft->copy, nullptr);
  } else if (ft->copy != nullptr && c->block[0].dcb.DCbRetCode == 0 && CMBusy(ft->copy)) {
    // A copy goes on once the last batch was sent.
    CMExecuteState(ft->copy, nullptr);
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
  // The transport sets a block's return code before it calls this post; in
  // between, the session thread may already have seen the block done and
  // submitted it again, so that it now reads as pending. It is resubmitted
  // only after a completion without error: that is no failure.
  const u8 rc = dcb->DCbRetCode;
  if (rc != 0 && rc != KTLRC_PENDING) {
    QfmLogU32(" QFM: a block failed, session ends : 0x%X ", (u32{dcb->DCbCmd} << 8) | rc, 16);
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
