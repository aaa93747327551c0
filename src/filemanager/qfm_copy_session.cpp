// A copy session on a file-manager session's own communication object.
#include "filemanager/qfm_commobj.hpp"
#include "filemanager/qfm_copy.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"

namespace {

bool ToBatch(void* ctx, u16 code, const void* body, u16 length) {
  return CommObjAddSndBuffer(static_cast<QfmCommObj*>(ctx), code, body, length);
}
void ReportToBatch(void* ctx, u16 code, const void* body, u16 length) {
  CommObjAddSndBuffer(static_cast<QfmCommObj*>(ctx), code, body, length);
}
u16 BatchFill(void* ctx) {
  auto* c = static_cast<QfmCommObj*>(ctx);
  K3HlpSerializeAccess(c->lock);
  const u16 fill = c->batchFill;
  K3HlpGiveUpSerialization(c->lock);
  return fill;
}

}  // namespace

CMSession* CMCreateDirect(QfmCommObj* comm, const QfmInitInfo* local, const QfmInitInfo* peer,
                          const KtlAddr* user) {
  CMIo io;
  io.ctx = comm;
  io.peer = ToBatch;
  io.report = ReportToBatch;
  io.pending = BatchFill;
  CMSession* s = CMCreate(false, io, user);
  if (s != nullptr) CMSetInitInfo(s, local, peer);
  return s;
}

bool CMIsRemoteCommand(u16 code) {
  switch (code) {
    case QFM_RUN:
    case QFM_RUNNEW:
    case QFM_CANCELRUN:
    case QFM_DELETE:
    case QFM_CANCELDELETE:
    case QFM_LOGOFF:
    case QFM_RESTART:
    case QFM_POWEROFF:
    case QFM_LOCK:
    case QFM_USERCMD:
      return true;
    default:
      return false;
  }
}

bool CMIsCopyRecord(u16 code) {
  switch (code) {
    case QFM_SESSIONID:
    case QFM_COPY:
    case QFM_OPENCONT:
    case QFM_CANCEL:
    case QFM_BROWSE:
      return true;
    default:
      return CMIsRemoteCommand(code) || (code >= QFM_TRANSOPEN && code <= QFM_TRANSOPENANSNEW);
  }
}
