// Start-up of the file-manager service and its remote procedure: a peer
// announces itself (function 11) before it calls the service's name; the
// service answers with its crypt block and posts one listen for it.
#include "filemanager/qfm_service.hpp"

#include <cstdio>
#include <cstring>

#include "filemanager/qfm_module.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"

QfmModuleState gQfm;
QfmOptions Options;

namespace {
// Byte positions in a remote-procedure packet.
constexpr size_t kPosNet = 18;
constexpr size_t kPosStation = 20;
constexpr size_t kPosFunction = 27;
constexpr size_t kPosCrypt = 31;
constexpr size_t kPosFlagByte = 35;
constexpr size_t kPacketNeed = kPosCrypt + QFM_CRYPT_BLOCK;  // 61

void Put16(u8* p, u16 v) {
  p[0] = static_cast<u8>(v);
  p[1] = static_cast<u8>(v >> 8);
}
}  // namespace

void QfmLog(const char* text, u32 level) { K3HlpWriteLog(K3LOG_MOD_QFMNT, level, text); }
void QfmLogU32(const char* format, u32 value, u32 level) {
  K3HlpWriteLogU32(K3LOG_MOD_QFMNT, level, format, value);
}

void QfmServiceName(KtlName* name) {
  std::memset(name->KtlNameBytes, ' ', KTL_NAME_LEN);
  name->KtlNameBytes[0] = 0x10;
  std::memcpy(name->KtlNameBytes + 1, "qfmqfmqfmqfmqfm", 15);
}

void OptionsDefault(QfmOptions* o, u32 group) {
  auto set4 = [](u8* f, u8 a, u8 b, u8 c, u8 d) {
    f[0] = a;
    f[1] = b;
    f[2] = c;
    f[3] = d;
  };
  if (group == 0 || group == 4410) {
    set4(o->group4410a, 0, 0, 1, 1);
    set4(o->group4410b, 1, 1, 0, 0);
  }
  if (group == 0 || group == 4425) {
    set4(o->group4425a, 1, 0, 1, 1);
    o->group4425b = 1;
  }
  if (group == 0 || group == 4440) {
    set4(o->group4440a, 1, 1, 0, 2);
    o->group4440b = 0;
    set4(o->group4440c, 1, 1, 1, 1);
    o->group4440d = 4;
  }
  if (group == 0 || group == 4465) {
    o->group4465a = 1;
    std::memset(o->logName, 0, sizeof o->logName);
    std::strcpy(o->logName, "QFM.LOG");
  }
  if (group == 0) {
    o->sizes[0] = 100;
    o->sizes[1] = 100;
    o->sizes[2] = 800;
    o->sizes[3] = 800;
  }
}

void InitQfm(void*) {
  OptionsDefault(&Options, 0);
  gQfm.serverBlock = nullptr;
}

u32 QfmSetCallBackMask(u32 mask) {
  const u32 old = gQfm.init.mask;
  gQfm.init.mask = mask;
  return old;
}

u16 QfmInit(QfmInitRecord* record) {
  const u16 version = record->version;
  record->version = 0x100;
  if (version != 0x100) return 1;
  gQfm.init = *record;
  gQfm.tzBias = static_cast<i16>(K3HlpGetPrivateProfileInt("QFM", "GMTBias", 10000));
  gQfm.timeStampBias = K3HlpGetPrivateProfileInt("QFM", "TimeStampBias", 2);
  if (gQfm.serverBlock != nullptr) return 0;
  char line[96];
  std::snprintf(line, sizeof line, "  QFM compiled on %s %s  ", __DATE__, __TIME__);
  QfmLog(line);
  gQfm.listenLock = K3HlpSemAlloc();
  gQfm.timeoutLock = K3HlpSemAlloc();
  std::memset(gQfm.listenNet, 0, sizeof gQfm.listenNet);
  std::memset(gQfm.listenStation, 0, sizeof gQfm.listenStation);
  std::memset(gQfm.listenCount, 0, sizeof gQfm.listenCount);
  std::memset(gQfm.timeouts, 0, sizeof gQfm.timeouts);
  gQfm.tick = 0;
  gQfm.fileLock = K3HlpSemAlloc();

  DCB name;
  std::memset(&name, 0, sizeof name);
  name.DCbCmd = DCB_CMD_ADD_NAME;
  QfmServiceName(&name.DCbLocalName);
  name.DCbBufLen = 1;  // a group name: added at once
  KtlSubmit(&name);

  DCB* server = static_cast<DCB*>(K3HlpMemoryAlloc(sizeof(DCB), 1));
  if (server == nullptr) return 2;
  DcbSetU8(server, DCB_POS_PROC_RPCID, QFM_RPC_ID);
  DcbSetU16(server, DCB_POS_PROC_TIMER, 18);
  server->DCbCmd = DCB_CMD_EXECUTE_PROC;
  server->DCbPostRoutine = FileTransPostHandler;
  gQfm.serverBlock = server;
  KtlSubmit(server);
  return 0;
}

i16 RpcFindIndex(u8 net, const u8 station[6]) {
  i16 firstFree = -1;
  for (size_t i = 0; i < QFM_LISTEN_ENTRIES; ++i) {
    if (gQfm.listenNet[i] == 0) {
      if (firstFree < 0) firstFree = static_cast<i16>(i);
    } else if (gQfm.listenNet[i] == net && std::memcmp(gQfm.listenStation[i], station, 6) == 0) {
      return static_cast<i16>(i);
    }
  }
  return firstFree;
}

void QfmListenDone(u8 net, const u8 station[6]) {
  K3HlpSerializeAccess(gQfm.listenLock);
  const i16 i = RpcFindIndex(net, station);
  if (i >= 0 && gQfm.listenNet[i] != 0) {
    if (gQfm.listenCount[i] > 0) --gQfm.listenCount[i];
    if (gQfm.listenCount[i] == 0) {
      gQfm.listenNet[i] = 0;
      std::memset(gQfm.listenStation[i], 0, 6);
    }
  } else {
    QfmLog(" QFM:FTrans LISTEN NOT FOUND IN ARRAY ");
  }
  K3HlpGiveUpSerialization(gQfm.listenLock);
}

namespace {

// Function 11: counts the listen, makes the session and answers with the
// service's crypt block. The answer length is set to 0 for no answer.
void OpenSession(DCB* dcb, u8* p) {
  const u8 flagByte = p[kPosFlagByte];
  const u8 net = p[kPosNet];
  const u8* station = p + kPosStation;
  // The guest alone must not decide that a session runs unencrypted: where
  // the host allows no unencrypted sessions, a request that does not ask
  // for encryption gets no answer and so no listen. The host's own copy
  // sessions ("QFM-LOCAL") come on the own net, which only the loop-back
  // inside this process can name as a source, and never ask for it.
  if (gQfm.init.plainSessions == 0 && net != KTL_NET_LOCAL && (flagByte & 1) == 0 &&
      (p[kPosCrypt + 2] & 1) == 0) {
    QfmLog(" QFM:FTrans unencrypted session refused ");
    dcb->DCbBufLen = 0;
    return;
  }
  K3HlpSerializeAccess(gQfm.listenLock);
  const i16 i = RpcFindIndex(net, station);
  bool counted = false;
  if (i >= 0 && gQfm.listenNet[i] != 0) {
    if (gQfm.listenCount[i] >= 2) {
      QfmLog(" QFM:FTrans Too many listens for this machine ");
      K3HlpGiveUpSerialization(gQfm.listenLock);
      dcb->DCbBufLen = 0;
      return;
    }
    ++gQfm.listenCount[i];
    counted = true;
  } else if (i >= 0) {
    gQfm.listenNet[i] = net;
    std::memcpy(gQfm.listenStation[i], station, 6);
    gQfm.listenCount[i] = 1;
    counted = true;
  } else {
    QfmLog(" QFM:FTrans no room in listen array ");
  }
  K3HlpGiveUpSerialization(gQfm.listenLock);

  QfmCommObj* comm = nullptr;
  if (!FTSessionCreate(&comm, &net, station)) {
    // No listen exists for this request, so nothing else would lower the
    // counter it raised.
    if (counted) QfmListenDone(net, station);
    return;
  }
  std::memcpy(comm->peerCrypt, p + kPosCrypt, QFM_CRYPT_BLOCK);
  u8 answer[QFM_CRYPT_BLOCK] = {};
  Put16(answer, 0x101);
  if (flagByte & 1) comm->peerCrypt[2] |= 1;
  if ((comm->peerCrypt[2] & 1) && CommObjCryptSupport()) answer[2] = 1;  // u32 1 at 33
  std::memcpy(comm->ownCrypt, answer, QFM_CRYPT_BLOCK);
  // The listen goes last: its completion (a failure may come at once) may
  // end the session.
  if (!FTSessionListen(comm)) {
    if (!counted) QfmLog(" QFM:FTrans listen refused ");
    dcb->DCbBufLen = 0;
    return;
  }
  std::memcpy(p + kPosCrypt, answer, QFM_CRYPT_BLOCK);
}

}  // namespace

void FileTransPostHandler(DCB* dcb) {
  u8* p = static_cast<u8*>(dcb->DCbBuffer);
  if (p != nullptr && dcb->DCbBufLen > 0) {
    if (dcb->DCbBufLen < kPacketNeed) {
      dcb->DCbBufLen = 0;  // too short to hold the crypt block
    } else if (p[kPosFunction] == QFM_RPC_PROBE) {
      Put16(p + kPosCrypt, 0x200);
    } else if (p[kPosFunction] == QFM_RPC_OPEN) {
      OpenSession(dcb, p);
    } else {
      dcb->DCbBufLen = 0;
    }
  }
  QfmLog(" N]");
}
