// The K3 log service: event records, the log requester and its thread, and
// the local log file.
#include "ktl/hlp/k3log_service.hpp"

#include <cstdio>
#include <cstring>
#include <string>

#include "ktl/hlp/k3hlp_art.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"
#include "platform/paths.hpp"

namespace {

K3LOGSTATE g_log{};

struct EventCode {
  u8 code;
  const char* text;
};
const EventCode kEventCodes[] = {
    {0, "GCONCALL  "},   {1, "GCONHNGUP "},   {2, "GACTHLPSV+"},   {3, "GACTHLPSV-"},
    {4, "GCFGHLPSV+"},   {5, "GCFGHLPSV-"},   {6, "GACTHLPRQ+"},   {7, "GACTHLPRQ-"},
    {8, "GACTREC  +"},   {9, "GACTREC  -"},   {10, "GSECACSRV+"},  {11, "GSECACSRV-"},
    {32, "HCON     +"},  {33, "HCON     -"},  {34, "HSESRC   +"},  {35, "HSESRC   -"},
    {36, "HCONCALLB "},  {37, "HACTHLPRQ+"},  {38, "HACTHLPRQ-"},  {39, "HSECINDIV+"},
    {40, "HSECINDIV-"},  {41, "HSECROLE +"},  {42, "HSECROLE -"},  {43, "HSECROLE *"},
    {44, "HESCGUEST+"},  {45, "HSECGUEST-"},  {46, "HSECGUEST*"},  {47, "HSECPW   +"},
    {48, "HSECPW   -"},  {49, "HSECPW   *"},  {50, "HSECCALLB+"},  {51, "HSECCALLB-"},
    {52, "HSECCALLB*"},  {53, "HSECCA   +"},  {54, "HSECCA   -"},  {64, "HGW CALLB "},
    {65, "HGW INSEC+"},  {66, "HGW INSEC-"},  {67, "HGW GUEST+"},  {68, "HGW GUEST-"},
    {69, "HGW GUEST*"},  {70, "HGW PW   +"},  {71, "HGW PW   -"},  {72, "HGW PW   *"},
    {73, "HGW CALLB+"},  {74, "HGW CALLB-"},  {75, "HGW CALLB*"},  {96, "*ACTFILE +"},
    {97, "*ACTFILE -"},  {98, "*ACTBOOT  "},  {99, "*CONLOST  "},  {100, "*SECPW   !"},
    {101, "*SECCA   !"}, {102, "AS PW REJ "}, {103, "AS ADM CHG"},
};

void Log(const char* text) {
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, text);
}
void LogU(const char* format, u32 v) {
  K3HlpWriteLogU32(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, format, v);
}

bool Level3Open() {
  return K3HlpGetGlobals()->k3OpenState != nullptr;
}

u8 LoadFlag(const u8* f) {
  return __atomic_load_n(f, __ATOMIC_ACQUIRE);
}
void StoreFlag(u8* f, u8 v) {
  __atomic_store_n(f, v, __ATOMIC_RELEASE);
}

// Text from outside (guest names, event texts, addresses) must not break the
// record apart: line breaks and other control characters become blanks, the
// field separator becomes ";" and a double quote a single one.
char SafeChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u == 0x7F) return ' ';
  if (c == ',') return ';';
  if (c == '"') return '\'';
  return c;
}

// Copies at most max characters of text into a zero-filled field of
// max + 1 bytes, made safe.
void PutField(char* field, std::size_t max, const char* text) {
  std::memset(field, 0, max + 1);
  for (std::size_t i = 0; i < max && text[i] != 0; ++i) field[i] = SafeChar(text[i]);
}

std::string SafeText(const char* p, std::size_t n) {
  std::string s(p, n);
  for (char& c : s) c = SafeChar(c);
  return s;
}

}  // namespace

K3LOGSTATE* K3LogGetState() {
  return &g_log;
}

const char* LogEventCode(u8 code) {
  for (const EventCode& e : kEventCodes)
    if (e.code == code) return e.text;
  return nullptr;
}

u16 SizeWithoutTrailingBlanks(const char* text) {
  std::size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') --n;
  return static_cast<u16>(n);
}

void Ktl3SetKelInited(u8 inited) {
  K3HlpGetGlobals()->kelInited = inited;
}

// ---------------------------------------------------------------------------
// Event records

void K3LogFormatRecord(char record[K3LOG_REC_LEN], u8 code, const char* text, const char* address,
                       u32* sequence, const char* user) {
  std::memset(record, ',', K3LOG_REC_LEN);
  std::memset(record + K3LOG_REC_ADDR, ' ', 32);
  std::memcpy(record + K3LOG_REC_SEQ, "0000000000", 10);
  std::memcpy(record + 59, "00000", 5);
  std::memcpy(record + 65, "00000", 5);
  char num[16];
  std::snprintf(num, sizeof(num), "%10u", sequence ? *sequence : 0);
  std::memcpy(record + K3LOG_REC_SEQ, num, 10);
  record[58] = ',';
  if (sequence) ++*sequence;

  if (text == nullptr) text = "";
  if (code == 12) {
    std::memset(record + K3LOG_REC_CODE, ' ', 10);
    const char* semi = std::strchr(text, ';');
    if (semi != nullptr && semi - text <= 10) {
      for (const char* p = text; p < semi; ++p) record[K3LOG_REC_CODE + (p - text)] = SafeChar(*p);
      text = semi + 1;
    }
  } else if (const char* t = LogEventCode(code)) {
    std::memcpy(record + K3LOG_REC_CODE, t, 10);
  }

  if (address != nullptr) {
    std::string shown = address;
    const K3HlpTransport* tr = K3HlpGetTransport();
    int a, b, c, d;
    bool ownAddressOnly = tr->glopFlags != nullptr && (tr->glopFlags() & 1);
    if (!ownAddressOnly && tr->ownIpv4 != nullptr &&
        std::sscanf(address, "%i.%i.%i.%i", &a, &b, &c, &d) == 4) {
      u32 ip = tr->ownIpv4();
      char buf[32];
      std::snprintf(buf, sizeof(buf), "%i.%i.%i.%i", (ip >> 24) & 0xFF, (ip >> 16) & 0xFF,
                    (ip >> 8) & 0xFF, ip & 0xFF);
      shown = buf;
    }
    std::size_t n = shown.size() < 31 ? shown.size() : 31;
    for (std::size_t i = 0; i < n; ++i) record[K3LOG_REC_ADDR + i] = SafeChar(shown[i]);
    record[K3LOG_REC_ADDR + n] = 0;
  }
  PutField(record + K3LOG_REC_TEXT, 159, text);
  PutField(record + K3LOG_REC_FULLADDR, 199, address ? address : "");
  PutField(record + K3LOG_REC_USER, 36, user ? user : "");
}

u16 K3ReqFillWriteLog(u8 code, char* text, u8 mask, const char* address, u32* sequence,
                      const char* user) {
  char record[K3LOG_REC_LEN];
  K3LogFormatRecord(record, code, text, address, sequence, user);
  return K3ReqWriteLog(mask, record, K3LOG_REC_LEN);
}

// ---------------------------------------------------------------------------
// The requester

u16 K3ReqWriteLog(u8 mask, const void* data, u16 length) {
  LogU("\r\n[K3 REQWRITELOG: LogMask=%u", mask);
  if (!Level3Open()) return K3LOG_RC_NOLEVEL3;
  Log(" [W");
  if (length >= 480) {
    LogU(" K3ReqWriteLog: Rc=%u", K3LOG_RC_TOOLONG);
    Log("W]");
    return K3LOG_RC_TOOLONG;
  }
  u16 rc;
  K3HlpSerializeAccess(K3SEM_LOGREQUEST);
  if (g_log.work == nullptr) {
    rc = K3LOG_RC_REQCLOSED;
  } else {
    ++g_log.requestSeq;
    u8 packet[K3LOG_PAC_DATA + 480] = {};
    auto* hdr = reinterpret_cast<KtlPacketHeader*>(packet);
    hdr->KxPacDataLen = static_cast<u16>(length + 7);
    packet[KTL_RPC_ID_POS] = K3PROCID;
    packet[KTL_RPC_SUBID_POS] = K3PROCSUBID_WRITELOG;
    std::memcpy(packet + K3LOG_PAC_SEQ, &g_log.requestSeq, 2);
    packet[K3LOG_PAC_MASK] = mask;
    std::memcpy(packet + K3LOG_PAC_LEN, &length, 2);
    if (length) std::memcpy(packet + K3LOG_PAC_DATA, data, length);
    if (K3HlpStreamCirWriteLen(&g_log.queue, packet, K3LOG_PAC_DATA + length)) {
      K3HlpGiveUpSerialization(K3SEM_LOGTHREADWAKE);
      rc = 0;
    } else {
      rc = K3LOG_RC_QUEUEFULL;
    }
  }
  K3HlpGiveUpSerialization(K3SEM_LOGREQUEST);
  if (rc != 0) LogU(" K3ReqWriteLog: Rc=%u", rc);
  Log(" K3]");
  return rc;
}

u16 K3ReqOpenLog(void (*completion)(), void* threadArgument) {
  Log("\r\n[K3 REQOPENLOG");
  if (!Level3Open()) return K3LOG_RC_NOLEVEL3;
  u16 rc = 0;
  K3HlpSerializeAccess(K3SEM_LOGREQUEST);
  if (g_log.work != nullptr) {
    rc = K3LOG_RC_REQOPEN;
  } else {
    g_log.work = static_cast<u8*>(K3HlpInterruptMemAlloc(K3LOG_WORK_LEN));
    if (g_log.work == nullptr || !K3HlpStreamCirAlloc(&g_log.queue, K3LOG_QUEUE_LEN)) {
      rc = K3LOG_RC_NOMEM;
    } else {
      std::memset(g_log.work, 0, K3LOG_WORK_LEN);
      StoreFlag(&g_log.stop, 0);
      K3HlpSerializeAccess(K3SEM_LOGTHREADWAKE);  // the thread waits for the first record
      // Marked running before it starts, so that a close right after this
      // open always waits for the thread.
      StoreFlag(&g_log.running, 1);
      if (K3HlpBeginThread(K3LogThread, 20480, threadArgument) == 0xFFFFFFFFu) {
        StoreFlag(&g_log.running, 0);
        K3HlpGiveUpSerialization(K3SEM_LOGTHREADWAKE);
        K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_ERROR, "<* K3LogThread _beginthread failed *>");
        rc = K3LOG_RC_NOMEM;
      } else {
        g_log.completion = completion;
      }
    }
    if (rc != 0) {
      if (g_log.queue.data != nullptr) K3HlpStreamCirDeAlloc(&g_log.queue);
      if (g_log.work != nullptr) kyuFree(&g_log.work);
      g_log.work = nullptr;
    }
  }
  K3HlpGiveUpSerialization(K3SEM_LOGREQUEST);
  Log(" REQOPENLOG K3]\r\n");
  return rc;
}

u16 K3ReqCloseLog() {
  Log("\r\n[K3 REQCLOSELOG");
  if (!Level3Open()) return K3LOG_RC_NOLEVEL3;
  if (LoadFlag(&g_log.running)) {
    StoreFlag(&g_log.stop, 1);
    K3HlpGiveUpSerialization(K3SEM_LOGTHREADWAKE);
    Log(" Waiting for Log thread to stop... ");
    while (LoadFlag(&g_log.running)) K3HlpSleep(100);
    K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " Log thread stopped. ");
  }
  K3HlpSerializeAccess(K3SEM_LOGREQUEST);
  if (g_log.work != nullptr) kyuFree(&g_log.work);
  g_log.work = nullptr;
  if (g_log.queue.data != nullptr) K3HlpStreamCirDeAlloc(&g_log.queue);
  K3HlpGiveUpSerialization(K3SEM_LOGREQUEST);
  Log(" REQCLOSELOG K3]\r\n");
  return 0;
}

u16 K3ReqWriteLogOpenGlobalServer(const KtlAddr* server) {
  u16 rc = 0;
  if (!Level3Open())
    rc = K3LOG_RC_NOLEVEL3;
  else if (g_log.work == nullptr || server == nullptr)
    rc = K3LOG_RC_REQCLOSED;
  if (rc != 0) {
    LogU(" K3ReqWriteLogOpenGlobalServer: Rc=%u", rc);
    return rc;
  }
  g_log.server = *server;
  __atomic_store_n(&g_log.serverState, 2, __ATOMIC_RELEASE);
  Log(" Specific log server open now");
  return 0;
}

u16 K3ReqWriteLogCloseGlobalServer() {
  Log(" K3ReqWriteLogCloseGlobalServer");
  if (!Level3Open()) return K3LOG_RC_NOLEVEL3;
  if (g_log.work == nullptr) return K3LOG_RC_REQCLOSED;
  g_log.server = KtlAddr{};
  __atomic_store_n(&g_log.serverState, 0, __ATOMIC_RELEASE);
  auto* pending = reinterpret_cast<DCB*>(g_log.work);
  if (__atomic_load_n(&pending->DCbRetCode, __ATOMIC_ACQUIRE) == KTLRC_PENDING) {
    DCB cancel{};
    cancel.DCbCmd = DCB_CMD_CANCEL;
    cancel.DCbBuffer = pending;
    u8 rc = K3HlpSubmitAndWait(&cancel);
    LogU(" K3ReqWriteLogCloseGlobalServer: close dcb Rc=%u", rc);
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The local file

u16 K3SerOpenLog(const char* path, u32 local, u16 flush) {
  Log("\r\n[K3 SEROPENLOG");
  if (!Level3Open()) return K3LOG_RC_NOLEVEL3;
  u16 rc = 0;
  if (path == nullptr || std::strlen(path) > 259) {
    rc = K3LOG_RC_FILE;
  } else if (g_log.fileState == 1) {
    rc = K3LOG_RC_FILEOPEN;
  } else {
    g_log.local = local;
    g_log.flush = flush;
    g_log.threadWrite = 0;
    Log(path);
    // Event records name users and addresses: a new file is for the owner
    // and the group alone.
    g_log.file = platform::OpenLogFile(path, "ab");
    if (g_log.file != nullptr) {
      g_log.fileState = 1;
      K3HlpWriteLogStr(K3LOG_MOD_KTL, K3LOG_SEV_TRACE, "  now OPEN: ", path);
    } else {
      rc = K3LOG_RC_FILE;
    }
  }
  LogU(" Rc=%u", rc);
  return rc;
}

u16 K3SerCloseLog() {
  Log("\r\n[K3 SERCLOSELOG");
  if (!Level3Open()) return K3LOG_RC_NOLEVEL3;
  K3HlpSerializeAccess(K3SEM_LOGSERVICE);
  if (g_log.fileState == 1) {
    std::fclose(g_log.file);
    g_log.file = nullptr;
    g_log.fileState = 2;
  }
  K3HlpGiveUpSerialization(K3SEM_LOGSERVICE);
  LogU(" rc=%u ", 0);
  return 0;
}

void LogRPCPostHandler(DCB* dcb) {
  K3HlpSerializeAccess(K3SEM_LOGSERVICE);
  u8* packet = static_cast<u8*>(dcb->DCbBuffer);
  if (g_log.fileState != 1 || g_log.file == nullptr || packet == nullptr) {
    dcb->DCbBufLen = 0;
    K3HlpGiveUpSerialization(K3SEM_LOGSERVICE);
    return;
  }
  char* rec = reinterpret_cast<char*>(packet + K3LOG_PAC_DATA);
  u16 length;
  std::memcpy(&length, packet + K3LOG_PAC_LEN, 2);
  if (length > K3LOG_REC_LEN) length = K3LOG_REC_LEN;
  FILE* f = g_log.file;
  bool ok = true;
  if (length >= K3LOG_REC_TIME + 5) {
    K3HlpFillDate(rec + K3LOG_REC_DATE);
    K3HlpFillTime(rec + K3LOG_REC_TIME);
  }
  // Line breaks inside the record would split the line: they leave as blanks.
  auto raw = [&](const char* p, std::size_t n) {
    std::string s(p, n);
    for (char& c : s)
      if (c == '\r' || c == '\n') c = ' ';
    return s;
  };
  if (K3HlpGetPrivateProfileInt("Log", "UseOldLogFormat", 0) == 1 || length < K3LOG_REC_LEN) {
    std::string s = raw(rec, length);
    ok = std::fwrite(s.data(), 1, s.size(), f) == s.size();
  } else {
    auto field = [&](u32 at, std::size_t max) {
      std::size_t n = strnlen(rec + at, max);
      while (n > 0 && rec[at + n - 1] == ' ') --n;
      return SafeText(rec + at, n);
    };
    std::string head = raw(rec, K3LOG_REC_TEXT);
    std::string text = field(K3LOG_REC_TEXT, 160);
    std::string addr = field(K3LOG_REC_FULLADDR, 200);
    std::string user = field(K3LOG_REC_USER, 37);
    std::string line = head + text + "," + addr + ",";
    if (!user.empty()) line += user;
    ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  }
  if (!ok) dcb->DCbBufLen = 0;
  std::fwrite("\r\n", 1, 2, f);
  if (g_log.flush == 1) std::fflush(f);
  K3HlpGiveUpSerialization(K3SEM_LOGSERVICE);
}

// ---------------------------------------------------------------------------
// The log thread

namespace {

void Deliver(u8* work) {
  auto* dcb = reinterpret_cast<DCB*>(work);
  u8* packet = work + K3LOG_WORK_PACKET;
  Log(" K3LogThread logging record");
  std::memcpy(packet + offsetof(KtlPacketHeader, KxPacDst), &g_log.server, sizeof(KtlAddr));
  std::memset(static_cast<void*>(dcb), 0, sizeof(DCB));
  DcbSetU16(dcb, DCB_POS_ANSWERS_WANTED, 1);
  DcbSetU16(dcb, DCB_POS_RPC_TIMEOUT, 54);
  DcbSetU8(dcb, DCB_POS_RPC_TRIES, 10);
  dcb->DCbCmd = DCB_CMD_CALL_REMOTE_PROC;
  dcb->DCbBuffer = packet;
  dcb->DCbPostRoutine = nullptr;
  u8 mask = packet[K3LOG_PAC_MASK];

  if (mask & K3LOG_TO_FILE) {
    g_log.threadWrite = 1;
    LogRPCPostHandler(dcb);
    g_log.threadWrite = 0;
    dcb->DCbBufLen = 0;
  }
  if (mask & K3LOG_TO_SERVER) {
    u16 state = __atomic_load_n(&g_log.serverState, __ATOMIC_ACQUIRE);
    if (state == 2) {
      u8 rc = K3HlpSubmitAndWait(dcb);
      if (rc != 0) {
        __atomic_store_n(&g_log.serverState, 4, __ATOMIC_RELEASE);
      } else if (DcbGetU16(dcb, DCB_POS_ANSWERS_RECEIVED) == 0) {
        LogU(" K3LogThreadKTL : Retcode=%u", rc);
        __atomic_store_n(&g_log.serverState, 4, __ATOMIC_RELEASE);
        if (g_log.completion != nullptr) g_log.completion();
      }
    } else {
      LogU(" NO SUBMIT: STATUS=%u", state);
    }
  }
  if (mask & K3LOG_TO_QSS) {
    auto login = reinterpret_cast<K3QssLoginFn>(K3HlpGetGlobals()->pQssLogin);
    if (login == nullptr) {
      Log(" !!!!! pG->pQssLogin is NULL");
    } else {
      std::string qss(K3LOG_QSS_REC_LEN, '\0');
      u32 tag = 0x00120100;
      std::memcpy(&qss[0], &tag, 4);
      std::memcpy(&qss[40], packet + K3LOG_PAC_LEN, 482);
      i32 r = login(&qss[0], 0);
      LogU(" Now logging to QSS server : %i", static_cast<u32>(r));
    }
  }
}

}  // namespace

void K3LogThread(void*) {
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " K3LogThread now running..");
  StoreFlag(&g_log.running, 1);
  u8* work = g_log.work;
  for (;;) {
    K3HlpSerializeAccess(K3SEM_LOGTHREADWAKE);
    if (LoadFlag(&g_log.stop)) break;
    bool stop = false;
    while (K3HlpStreamCirReadLen(&g_log.queue, work + K3LOG_WORK_PACKET) > 0) {
      if (LoadFlag(&g_log.stop)) {
        stop = true;
        break;
      }
      Deliver(work);
    }
    if (stop) break;
  }
  K3HlpGiveUpSerialization(K3SEM_LOGTHREADWAKE);
  K3HlpWriteLog(K3LOG_MOD_KTL, K3LOG_SEV_DEBUG, " K3LogThread stopped..");
  StoreFlag(&g_log.running, 0);
}
