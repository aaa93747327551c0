#include "framework/kyapp.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/core/kydebug.hpp"
#include "framework/kyhandler.hpp"
#include "ktl/core/ktl_core.hpp"
#include "ktl/hlp/k3hlp_trace.hpp"
#include "ktl/kel/kel.hpp"
#include "ktl/kel/kel_transport.hpp"
#include "ktl/kyu/kyu.hpp"
#include "platform/identity/identity.hpp"

namespace {

std::atomic<KyApp*> g_app{nullptr};
std::atomic<int> g_closeOnce{0};
std::atomic<KyApp::KelConfigWriter> g_kelWriter{nullptr};

// The sender of a removal event as the list holds it. The sender may have
// been destroyed, so its pointer is only compared, never converted with a
// check of its type: every framework class derives from Ky alone, so the
// addresses are the same.
template <typename T>
T* ListedAs(Ky* sender) {
  return reinterpret_cast<T*>(sender);
}

// Chat records: the text begins at byte 56; byte 12 marks UTF-8 text.
constexpr std::size_t kChatText = 56;
constexpr std::size_t kChatFlag = 12;
constexpr std::uint8_t kChatUtf8 = 0xFE;
constexpr std::size_t kChatPlainMax = 255;

// The close sequence gives sessions and connections this many pauses of
// 100 ms to leave their lists (31 unless a test shortens it).
std::atomic<int> g_closeWaits{31};

// Runs `fn` on a copy of the list taken under its semaphore, skipping
// objects that no longer exist.
template <typename T, typename Fn>
void ForEachLive(KyPointerList<T>& list, KyuSemaphore* sem, Fn fn) {
  std::vector<T*> copy;
  if (sem) kyuSerializeAccess(sem);
  for (int i = 0; i < list.GetCount(); ++i) copy.push_back(list.GetAt(i));
  if (sem) kyuGiveUpSerialization(sem);
  for (T* item : copy)
    if (item != nullptr && Ky::IsLiveAddress(item)) fn(item);
}

// Runs `fn` on every object of the list while holding its semaphore, so
// that none is deleted meanwhile (objects leave the list under it before
// they are deleted): for calls from threads other than the event loop,
// which deletes them. `fn` must be quick and must not take the semaphore.
template <typename T, typename Fn>
void ForEachListed(KyPointerList<T>& list, KyuSemaphore* sem, Fn fn) {
  if (sem) kyuSerializeAccess(sem);
  for (int i = 0; i < list.GetCount(); ++i)
    if (T* item = list.GetAt(i); item != nullptr && Ky::IsLiveAddress(item)) fn(item);
  if (sem) kyuGiveUpSerialization(sem);
}

}  // namespace

KyApp* kyApp() {
  return g_app.load();
}

void kyAppExecThread(void* app) {
  if (app != nullptr) static_cast<KyApp*>(app)->ExecI();
}

void kyAppCloseThread(void* app) {
  if (app != nullptr) static_cast<KyApp*>(app)->CloseI();
}

void KyApp::ResetCloseOnceForTesting() {
  g_closeOnce = 0;
}

void KyApp::SetCloseWaitForTesting(unsigned milliseconds) {
  g_closeWaits = static_cast<int>((milliseconds + 99) / 100);
}

void KyApp::SetKelConfigWriterForTesting(KelConfigWriter writer) {
  g_kelWriter = writer;
}

void KyApp::Trace(const char* text) {
  K3HlpWriteLog(K3LOG_MOD_QSDK, 0, text);
}
void KyApp::TraceU(const char* format, unsigned value) {
  char t[128];
  std::snprintf(t, sizeof t, format, value);
  Trace(t);
}

// ---------------------------------------------------------------------------
// Construction

KyApp::KyApp() {
  QLOG_INFO(base_logger()) << "";
  g_app = this;
  SetStatus(kIdle);
  m_SemConnections = kyuSemAlloc();
  m_SemSessions = kyuSemAlloc();
}

KyApp::~KyApp() {
  QLOG_INFO(base_logger()) << "enter";
  KyApp::CloseI();
  KyApp* self = this;
  g_app.compare_exchange_strong(self, nullptr);
  QLOG_INFO(base_logger()) << "exit";
  // The transport's threads stop before the queue they post to goes away.
  m_Ktl.Uninitialize();
  m_Portal.reset();
  m_IoService.reset();
  delete m_Qns[0];
  delete m_Qns[1];
  m_Qns[0] = m_Qns[1] = nullptr;
  kyuSemFree(m_SemConnections);
  kyuSemFree(m_SemSessions);
}

// ---------------------------------------------------------------------------
// Messages and reports

const char* KyApp::GetMessageFormatI(unsigned id) {
  switch (id) {
    case 0:
      return "Name server %s found";
    case 1:
      return "Name server %s not found";
    case 2:
      return "Name server(s) activated: %s %s";
    case 3:
      return "No name servers active";
    default:
      return "<?>";
  }
}

const char* KyApp::GetMessageFormat(Ky* sender, unsigned id) {
  if (sender == nullptr || !Ky::IsLive(sender) || !sender->IsKy()) return nullptr;
  const char* f = sender->GetMessageFormatP(id);
  const char* l = GetMessageFormatLocalized(f);
  return l != nullptr ? l : f;
}

const char* KyApp::GetMessageFormatLocalized(const char*) {
  return nullptr;
}

int KyApp::KyException(Ky* source, Severity severity, KyMessage* message) {
  if (source != nullptr && Ky::IsLive(source) && source->IsKy()) {
    int handled = source->KyExceptionP(severity, message);
    if (handled > 0) return handled;
  }
  if (message == nullptr) return static_cast<int>(severity);
  unsigned type;
  if (severity >= 2 && severity <= 4)
    type = 3;
  else if (severity == 1)
    type = 4;
  else
    return static_cast<int>(severity);
  PostEvent(new KyEvent(this, type, message->AllocBuffer(), 1, nullptr,
                        message->isConfirmMsg() ? message->GetMessageId() : 0));
  return static_cast<int>(severity);
}

// ---------------------------------------------------------------------------
// Hooks with the framework's behaviour

bool KyApp::DispatchEvent(KyEvent* event) {
  Ky* receiver = event ? event->GetLiveReceiver() : nullptr;
  return receiver != nullptr && receiver->ProcessEvent(event);
}
int KyApp::PostEvent(KyEvent* event) {
  return m_Queue.Add(event);
}
int KyApp::SendEvent(KyEvent*) {
  return 0;
}
void KyApp::SetAutoHostName(const std::string&) {}
void KyApp::OnOpenServiceQns(unsigned) {}
int KyApp::OnChatMessage(const char*, void*) {
  return 0;
}
int KyApp::OnChatMessageUtf8(unsigned char*, void*) {
  return 0;
}
int KyApp::OnChatStart() {
  return OnChatMessage("", nullptr);
}
int KyApp::OnChatRequest() {
  return 0;
}
int KyApp::OnChatEnd() {
  return 0;
}
void KyApp::OnUpdateStatus(int, void*) {}
bool KyApp::SetLanguage(Language language) {
  m_Language = language;
  return true;
}
void KyApp::onTimer() {}
void KyApp::RefreshSecurityServerInformation() {}
void KyApp::setCheckpointPollingTh() {}
void KyApp::setCheckpointPollingCall() {}
void KyApp::setPollingInterval(int) {}
void KyApp::SetPortalConnectionNotificationListener() {}
KyConnection* KyApp::ConnectionFromPDCB(void*) {
  return nullptr;
}
void KyApp::NewListen() {}
bool KyApp::CloseIsProtected() {
  return false;
}
int KyApp::OnOpenInitialConnections() {
  return 0;
}
int KyApp::OnOpenInitialGateways() {
  return 0;
}
int KyApp::OnOpenInitialSessions() {
  return 0;
}
void KyApp::CloseLumacastServerSessions() {}
void KyApp::KeepAliveLumacast() {}

// ---------------------------------------------------------------------------
// Status, opening and the loop

void KyApp::SetStatus(int status) {
  m_Status = status;
  TraceU("\r\n***** KyApp::SetStatus(%d) ", static_cast<unsigned>(status));
  OnUpdateStatus(status, nullptr);
}

int KyApp::GetStatus() {
  int s = m_Status.load();
  if (s != m_LastReported) {
    m_LastReported = s;
    const char* text = nullptr;
    switch (s) {
      case kIdle:
        text = "StatusIdle \n";
        break;
      case kOpening1:
      case kOpening2:
        text = "StatusOpening \n";
        break;
      case kExecuting:
        text = "StatusExecuting\n";
        break;
      case kMax:
        text = "StatusMax\n";
        break;
      case kPreClosing:
        text = "StatusPreClosing \n";
        break;
      case kClosing:
        text = "StatusClosing \n";
        break;
      case kClosed:
        text = "StatusClosed \n";
        break;
      case kExecEnded:
        text = "StatusExecEnded\n";
        break;
      default:
        break;
    }
    if (text != nullptr) kyDebug("\r\nKyApp::GetStatus()>%s", text);
  }
  return s;
}

int KyApp::Open() {
  SetStatus(kOpening1);
  if (!m_Ktl.IsInitialized()) {
    m_Ktl.Initialize(0, false, m_StreamHandles == -1 ? 50 : static_cast<unsigned>(m_StreamHandles),
                     20, 15, 25, true, nullptr);
    m_Ktl.OpenProtocol(KyKtl::kAll);
  }
  SetStatus(kOpening2);
  return 0;
}

int KyApp::Exec() {
  Trace("KyApp::Exec() s");
  return ExecI();
}

int KyApp::ExecThread() {
  kyDebug("KyApp::ExecThread()\n");
  if (m_Running.load()) {
    kyDebug("KyApp::ExecThread()<Already running<\n");
    return 1;
  }
  m_Running = true;
  if (K3HlpBeginThread(kyAppExecThread, 0, this) == 0xFFFFFFFFu) {
    m_Running = false;
    return 1;
  }
  return 0;
}

int KyApp::ExecI() {
  int s = GetStatus();
  if (s > kOpening2) return 1;
  if (s == kOpening1 || s == kOpening2) SetStatus(kExecuting);
  Trace("KyApp::ExecI s");
  while (GetStatus() < kClosed) {
    KyEvent* event = m_Queue.Next(true);
    if (event != nullptr) {
      TraceU("\r\n<ExecI got event type %u>", event->GetType());
      if (event->GetReceiver() != nullptr && event->GetLiveReceiver() == nullptr) {
        // The receiver was destroyed after the event was posted.
        TraceU(" <dead receiver %u> ", event->GetType());
        delete event;
      } else if (!DispatchEvent(event)) {
        delete event;
      }
      TraceU("\r\n<ExecI handled event status %u>", static_cast<unsigned>(GetStatus()));
    } else if (GetStatus() < kClosed) {
      kyuSleep(100);
    }
    // Events that wait are served back to back (a pause after each one kept
    // a crowd's closes behind); the pause comes only once the queue is empty.
    if (m_Queue.GetCount() == 0) kyuSleep(10);
  }
  m_Queue.Release();
  m_Running = false;
  m_CurSessions = 0;
  SetStatus(kExecEnded);
  Trace("<KyApp::ExecI end>");
  return 0;
}

int KyApp::Close(bool direct) {
  if (direct) return CloseI();
  PostEvent(new KyEvent(this, 10001, 0, 0, 0u, nullptr));
  return 0;
}

int KyApp::CloseThread() {
  TraceU("\r\nKyApp::CloseThread() status 0x%x ", static_cast<unsigned>(GetStatus()));
  if (GetStatus() >= kCloseThread) {
    Trace(" ALRYCLOS ");
    return 1;
  }
  SetStatus(kCloseThread);
  Trace(" CLOSTHRDS-APP ");
  return K3HlpBeginThread(kyAppCloseThread, 0, this) == 0xFFFFFFFFu ? 1 : 0;
}

int KyApp::CloseI() {
  if (g_closeOnce.fetch_add(1) != 0) return 1;
  TraceU("KyApp::CloseI status 0x%x ", static_cast<unsigned>(GetStatus()));
  int s = GetStatus();
  if (s == kClosing || s == kClosed || s == kExecEnded) return 1;
  SetStatus(kClosing);
  TraceU("KyApp::CloseI call closeallsessions status 0x%x ", static_cast<unsigned>(GetStatus()));
  // On the close thread, beside the event loop that deletes sessions: each
  // is only asked to close (on a thread of its own) while it is listed.
  ForEachListed(m_Sessions, m_SemSessions, [](KySession* session) { session->CloseThread(true); });
  OnOpenInitialSessions();
  TraceU("KyApp::CloseI called closeallsessions status 0x%x ", static_cast<unsigned>(GetStatus()));
  for (int i = 0;; ++i) {
    SessionListBlock();
    int n = m_Sessions.GetCount();
    SessionListRelease();
    if (n == 0) break;
    if (i >= g_closeWaits.load()) {
      Trace("<ahslc TIMEOUT>");
      break;
    }
    TraceU("<ahslc %u>", static_cast<unsigned>(n));
    kyuSleep(100);
  }
  CloseAllGateways();
  CloseAllConnections();
  for (int i = 0;; ++i) {
    ConnectionListBlock();
    int n = m_Connections.GetCount();
    ConnectionListRelease();
    if (n == 0) break;
    if (i >= g_closeWaits.load()) {
      Trace("<ahclc TIMEOUT>");
      break;
    }
    TraceU("<ahclc %u>", static_cast<unsigned>(n));
    kyuSleep(100);
  }
  SetStatus(kClosed);
  PostEvent(new KyEvent(this, 10003, 0, 0, 0u, nullptr));
  return 0;
}

int KyApp::WaitForAppClosed(unsigned seconds) {
  const unsigned limit = seconds * 10 + 1;
  for (unsigned waited = 0; GetStatus() <= kClosing;) {
    if (waited >= limit) {
      Trace("<apptcwTO>");
      return 1;
    }
    TraceU("<apptcw %u>", static_cast<unsigned>(GetStatus()));
    kyuSleep(100);
    ++waited;
  }
  return 0;
}

// ---------------------------------------------------------------------------
// The application's own events

bool KyApp::ProcessEventI(KyEvent* event) {
  if (event == nullptr || !event->IsKyEvent()) return false;
  TraceU("\r\nKyApp::ProcessEventI(%d)", event->GetType());
  switch (event->GetType()) {
    case 1002:
    case 1003:
      RemoveConnection(ListedAs<KyConnection>(event->GetSender()), event->GetType() == 1003);
      break;
    case 1014:
      ConnectionLost(event);
      break;
    case 1015:
      if (auto* c = dynamic_cast<KyConnection*>(event->GetLiveSender())) c->CloseThread();
      break;
    case 10001:
      if (CloseIsProtected())
        PostEvent(new KyEvent(this, 10002, 0, 0, 0u, nullptr));
      else
        CloseThread();
      break;
    case 10801:  // a session destroyed while listed leaves the list
    case 12023:
      RemoveSession(ListedAs<KySession>(event->GetSender()), false);
      break;
    case 10802:
    case 11011:
    case 12024:
      RemoveSession(ListedAs<KySession>(event->GetSender()), true);
      break;
    case 11106:
    case 12507:
      OnChatStart();
      break;
    case 11107:
    case 12508:
      OnChatEnd();
      break;
    case 11108:
    case 12041:
      ChatLine(event);
      break;
    case 11109:
      OnChatRequest();
      break;
    case 12055: {
      // The answer record is a malloc'ed block: the forwarded event frees it
      // once the session has applied it (or when the session is gone before
      // that); an answer for a session that no longer exists is freed here.
      KySession* s = GetSessionByID(static_cast<int>(event->GetParamMajor()));
      if (s != nullptr)
        PostEvent(new KyEvent(s, 12022, event->GetDataPointer(), 1, nullptr, 0));
      else
        std::free(event->GetDataPointer());
      break;
    }
    case kEvReplaceListen:
      NewListen();
      break;
    case 17001:
      NameServerAnswer(event, 0);
      return true;
    case 17002:
      NameServerAnswer(event, 1);
      return true;
    case 17003:
      NameServersIn();
      break;
    case 22002:
      SendKeepAlive(false);
      break;
    case kEvKeepAliveTicks:
      for (unsigned n = m_KeepAliveTicks.exchange(0); n > 0; --n) SendKeepAlive(true);
      break;
    case 4:
    case 1001:
    case kEvBindFailed:
    case 10003:
    case 11014:
    case 22000:
    case 22001:
      break;
    default:
      return false;
  }
  delete event;
  return true;
}

std::string KyApp::ChatText(const std::uint8_t* record, std::size_t length, bool* utf8) {
  bool isUtf8 = record != nullptr && length > kChatFlag && record[kChatFlag] == kChatUtf8;
  if (utf8 != nullptr) *utf8 = isUtf8;
  if (record == nullptr || length <= kChatText) return std::string();
  const char* text = reinterpret_cast<const char*>(record + kChatText);
  std::size_t n = strnlen(text, length - kChatText);
  if (!isUtf8 && n > kChatPlainMax) n = kChatPlainMax;
  return std::string(text, n);
}

void KyApp::ChatLine(KyEvent* event) {
  // The event carries the chat record and, as its major parameter, the
  // record's length.
  bool utf8 = false;
  std::string text = ChatText(static_cast<const std::uint8_t*>(event->GetDataPointer()),
                              event->GetParamMajor(), &utf8);
  if (utf8) {
    std::vector<unsigned char> buffer(text.begin(), text.end());
    buffer.push_back(0);
    OnChatMessageUtf8(buffer.data(), event->GetDataPointer());
  } else {
    OnChatMessage(text.c_str(), event->GetDataPointer());
  }
}

void KyApp::ConnectionLost(KyEvent* event) {
  // The event names the lost connection's net; only that net is hung up.
  const unsigned net = event->GetParamMajor();
  DCB dcb{};
  dcb.DCbCmd = DCB_CMD_HANGUP_SAME_NET;
  dcb.DCbBufLen = static_cast<uint16_t>(net);
  KtlSubmit(&dcb);
  KtlWait(&dcb);
  Ky* sender = event->GetSender();
  SessionListBlock();
  unsigned n = static_cast<unsigned>(m_Sessions.GetCount());
  SessionListRelease();
  TraceU("\r\nConnectionLost: List has %u KySessions ", n);
  TraceU("conn net %u ", net);
  bool closed = false;
  ForEachLive(m_Sessions, m_SemSessions, [&](KySession* s) {
    TraceU("sess net %u ", s->GetLocalNet());
    if (sender != nullptr &&
        static_cast<const void*>(s->GetConnection()) == static_cast<const void*>(sender)) {
      s->Close(true);
      closed = true;
    }
  });
  if (closed || sender == nullptr) return;
  auto* c = dynamic_cast<KyConnection*>(event->GetLiveSender());
  if (c == nullptr) return;
  Trace("NoSessForCon ");
  Ky* owner = c->GetUserPointer();
  const char* cls =
      owner != nullptr && Ky::IsLive(owner) && owner->IsKy() ? owner->GetRuntimeClass() : nullptr;
  if (cls != nullptr && std::strcmp(cls, "KyGateway") == 0) {
    KySession* s = static_cast<KyGateway*>(owner)->GetSession();
    if (s != nullptr && Ky::IsLiveAddress(s) && s->GetStatus() != 0)
      PostEvent(new KyEvent(s, 11009, 0, 0, 0u, nullptr));
    return;
  }
  if (cls != nullptr && std::strcmp(cls, "KyLumacast") == 0) {
    // The relay login on the lost line is told; a newer ticket's login on
    // another line is not.
    for (KySession* s : static_cast<KyLumacast*>(owner)->GetLogins())
      if (Ky::IsLiveAddress(s) && s->GetConnection() == c && s->GetStatus() != 0)
        PostEvent(new KyEvent(s, 11009, 0, 0, 0u, nullptr));
    CloseLumacastServerSessions();
    return;
  }
  c->CloseThread();
}

// ---------------------------------------------------------------------------
// Lists

void KyApp::ConnectionListBlock() {
  kyuSerializeAccess(m_SemConnections);
}
void KyApp::ConnectionListRelease() {
  kyuGiveUpSerialization(m_SemConnections);
}
void KyApp::SessionListBlock() {
  kyuSerializeAccess(m_SemSessions);
}
void KyApp::SessionListRelease() {
  kyuGiveUpSerialization(m_SemSessions);
}

int KyApp::AddConnection(KyConnection* connection) {
  ConnectionListBlock();
  m_Connections.Add(connection);
  int n = m_Connections.GetCount();
  ConnectionListRelease();
  QLOG_INFO(base_logger()) << "Add connection " << static_cast<void*>(connection)
                           << ". Connection list size = " << n;
  return 0;
}

int KyApp::AddSession(KySession* session) {
  SessionListBlock();
  m_Sessions.Add(session);
  int n = m_Sessions.GetCount();
  SessionListRelease();
  QLOG_INFO(base_logger()) << "Add session " << static_cast<void*>(session)
                           << ". Session list size = " << n;
  return 0;
}

int KyApp::AddGateway(KyGateway* gateway) {
  std::lock_guard<std::mutex> g(m_OwnerLists);
  m_Gateways.Add(gateway);
  return 0;
}

int KyApp::AddLm(KyLumacast* client) {
  std::lock_guard<std::mutex> g(m_OwnerLists);
  m_Lms.Add(client);
  return 0;
}

namespace {

// Removes the first entry equal to p under the semaphore; a second equal
// entry is reported and left in place. Whether p was removed.
template <typename T>
bool RemoveFirst(KyPointerList<T>& list, KyuSemaphore* sem, T* p, const char* kind, bool deleteIt) {
  bool removed = false;
  kyuSerializeAccess(sem);
  for (int i = 0; i < list.GetCount();) {
    T* entry = list.GetAt(i);
    QLOG_INFO(base_logger()) << kind << " in list " << static_cast<void*>(entry);
    if (entry == p) {
      if (!removed) {
        list.RemoveAt(i);
        removed = true;
        continue;
      }
      QLOG_ERROR(base_logger()) << kind << " already found (" << static_cast<void*>(p)
                                << ") delete = " << deleteIt;
    }
    ++i;
  }
  int n = list.GetCount();
  kyuGiveUpSerialization(sem);
  if (removed)
    QLOG_INFO(base_logger()) << kind << " removed (" << static_cast<void*>(p)
                             << ") deleted = " << deleteIt << ". " << kind << " list size " << n;
  else
    QLOG_ERROR(base_logger()) << kind << " not found (" << static_cast<void*>(p)
                              << ") deleted = " << deleteIt << ". " << kind << " list size " << n;
  return removed;
}

}  // namespace

int KyApp::RemoveConnection(KyConnection* connection, bool deleteIt) {
  if (connection == nullptr) {
    Trace(" NCFD ");
    return 1;
  }
  if (!RemoveFirst(m_Connections, m_SemConnections, connection, "Connection", deleteIt)) {
    Trace(" ICFD ");
    return 1;
  }
  // Only an object that still exists is deleted.
  if (deleteIt && Ky::IsLiveAddress(connection)) {
    KyHandlerConnection* handler = connection->GetHandler();
    delete connection;
    if (handler != nullptr && Ky::IsLive(handler)) delete handler;
  }
  return 0;
}

int KyApp::RemoveSession(KySession* session, bool deleteIt) {
  if (session == nullptr) {
    Trace(" NSFD ");
    return 1;
  }
  if (!RemoveFirst(m_Sessions, m_SemSessions, session, "Session", deleteIt)) {
    Trace(" ISFD ");
    return 1;
  }
  if (deleteIt && Ky::IsLiveAddress(session)) {
    // The session goes first: while it closes it may still call its handler.
    Ky* handler = session->GetHandlerObject();
    char t[64];
    std::snprintf(t, sizeof t, "%p ", static_cast<void*>(session));
    Trace(t);
    delete session;
    if (handler != nullptr && Ky::IsLive(handler)) delete handler;
    SessionListBlock();
    TraceU("new count %d ", static_cast<unsigned>(m_Sessions.GetCount()));
    SessionListRelease();
  }
  return 0;
}

namespace {

template <typename T>
int RemoveOwner(std::mutex& lock, KyPointerList<T>& list, Ky* object, bool deleteIt,
                const char* nullTrace, const char* missTrace, bool (*isKind)(const char* cls)) {
  auto trace = [](const char* t) { K3HlpWriteLog(K3LOG_MOD_QSDK, 0, t); };
  if (object == nullptr) {
    trace(nullTrace);
    return 1;
  }
  bool removed = false;
  {
    std::lock_guard<std::mutex> g(lock);
    for (int i = 0; i < list.GetCount();) {
      if (static_cast<const void*>(list.GetAt(i)) == static_cast<const void*>(object)) {
        list.RemoveAt(i);
        removed = true;
      } else {
        ++i;
      }
    }
  }
  // Only an object that still exists is looked at or deleted.
  const bool live = Ky::IsLive(object);
  if (removed) {
    if (deleteIt && live) delete object;
    return 0;
  }
  if (live && isKind(object->GetRuntimeClass())) {
    if (deleteIt) delete object;
    return 0;
  }
  trace(missTrace);
  return 1;
}

}  // namespace

int KyApp::RemoveGateway(Ky* gateway, bool deleteIt) {
  return RemoveOwner(
      m_OwnerLists, m_Gateways, gateway, deleteIt, " NGWFD ", " IGWFD ",
      [](const char* c) { return c != nullptr && std::strncmp(c, "KyGateway", 9) == 0; });
}

int KyApp::RemoveLm(Ky* client, bool deleteIt) {
  return RemoveOwner(
      m_OwnerLists, m_Lms, client, deleteIt, " NCSFD ", " ICSFD ",
      [](const char* c) { return c != nullptr && std::strcmp(c, "KyLumacast") == 0; });
}

KySession* KyApp::GetSessionByID(int id) {
  KySession* found = nullptr;
  SessionListBlock();
  for (int i = 0; i < m_Sessions.GetCount() && found == nullptr; ++i) {
    KySession* s = m_Sessions.GetAt(i);
    if (s != nullptr && Ky::IsLiveAddress(s) && s->GetSessionId() == id) found = s;
  }
  SessionListRelease();
  return found;
}

void KyApp::CloseAllConnections() {
  ConnectionListBlock();
  std::vector<KyConnection*> copy;
  for (int i = 0; i < m_Connections.GetCount(); ++i) copy.push_back(m_Connections.GetAt(i));
  for (KyConnection* c : copy)
    if (c != nullptr && Ky::IsLiveAddress(c)) c->CloseThread();
  ConnectionListRelease();
}

void KyApp::CloseAllSessions() {
  ForEachListed(m_Sessions, m_SemSessions, [](KySession* s) { s->CloseThread(true); });
  OnOpenInitialSessions();
}

void KyApp::CloseAllGateways() {
  std::vector<KyGateway*> copy;
  {
    std::lock_guard<std::mutex> g(m_OwnerLists);
    for (int i = 0; i < m_Gateways.GetCount(); ++i) copy.push_back(m_Gateways.GetAt(i));
    m_Gateways.RemoveAll();
  }
  TraceU("\r\nKyApp::CloseAllGateways (%d) ", static_cast<unsigned>(copy.size()));
  for (KyGateway* gw : copy) {
    if (gw == nullptr || !Ky::IsLiveAddress(gw)) continue;
    Trace(gw->GetAddress() ? gw->GetAddress() : "");
    gw->Close();
    Trace(" closed ");
  }
  Trace("\r\nKyApp::CloseAllGateways done ");
}

void KyApp::CloseAllLms() {
  std::vector<KyLumacast*> copy;
  {
    std::lock_guard<std::mutex> g(m_OwnerLists);
    for (int i = 0; i < m_Lms.GetCount(); ++i) copy.push_back(m_Lms.GetAt(i));
    m_Lms.RemoveAll();
  }
  TraceU("\r\nKyApp::CloseAllLms (%d) ", static_cast<unsigned>(copy.size()));
  for (KyLumacast* lm : copy)
    if (lm != nullptr && Ky::IsLiveAddress(lm)) lm->Close(false);
  Trace("\r\nKyApp::CloseAllLms done ");
}

void KyApp::Kill() {
  SessionListBlock();
  m_Sessions.RemoveAll();
  SessionListRelease();
  {
    std::lock_guard<std::mutex> g(m_OwnerLists);
    m_Gateways.RemoveAll();
  }
  ConnectionListBlock();
  m_Connections.RemoveAll();
  ConnectionListRelease();
}

void KyApp::SendKeepAlive(bool flag) {
  ForEachLive(m_Sessions, m_SemSessions, [flag](KySession* s) {
    if (s->HasSentInitRecord()) s->SendKeepAlive(flag);
  });
}

void KyApp::KeepAliveTick() {
  // One event brings the ticks counted until the loop takes it. Every 64th
  // tick that finds it still waiting posts another, so that an event the
  // queue could not take does not stop the keep-alives for good.
  const unsigned before = m_KeepAliveTicks.fetch_add(1);
  if (before % 64 == 0) PostEvent(new KyEvent(this, kEvKeepAliveTicks, 0, 0, 0u, nullptr));
}

void KyApp::DecrementNumSimultaneousSessions() {
  unsigned n = m_CurSessions.load();
  while (n > 0 && !m_CurSessions.compare_exchange_weak(n, n - 1)) {
  }
}

// ---------------------------------------------------------------------------
// Name servers

bool KyApp::SetNameServers(KyConnection*, KyString& nameSpace, KyString& server1, KyString& server2,
                           unsigned port) {
  if (m_PendingQns.load() > 0 || nameSpace.IsEmpty() || nameSpace.GetLength() > 8) return false;
  m_NameSpace = nameSpace;
  m_PortOverride = port;
  // The clients of an earlier start have all answered: they are replaced.
  for (KyQnsClient*& c : m_Qns) {
    delete c;
    c = nullptr;
  }
  KyString* servers[2] = {&server1, &server2};
  for (int i = 0; i < 2; ++i) {
    if (servers[i]->IsEmpty()) continue;
    m_Qns[i] = new KyQnsClient;
    ++m_PendingQns;
    m_Qns[i]->Initialize(servers[i]->GetUcs1());
    // A client that does not start never answers: it is not waited for.
    if (!m_Qns[i]->Start(10)) --m_PendingQns;
  }
  return true;
}

bool KyApp::UnsetNameServers() {
  m_Ktl.UnsetNameClients();
  return true;
}

void KyApp::NameServerAnswer(KyEvent* event, unsigned id) {
  const char* address = static_cast<const char*>(event->GetDataPointer());
  KyMessage message(this, id, address, false);
  delete event;
  KyException(this, 1, &message);
  unsigned pending = m_PendingQns.load();
  while (pending > 0 && !m_PendingQns.compare_exchange_weak(pending, pending - 1)) {
  }
  if (pending == 1) PostEvent(new KyEvent(this, 17003, 0, 0, 0u, nullptr));
}

void KyApp::NameServersIn() {
  m_Ktl.SetNameClients(m_NameSpace.IsEmpty() ? "" : m_NameSpace.GetUcs1(), m_Qns[0], m_Qns[1],
                       m_PortOverride);
  unsigned found = 0;
  for (KyQnsClient* c : m_Qns)
    if (c != nullptr && c->GetStatus() == KyQnsClient::kFound) ++found;
  OnOpenServiceQns(found);
  if (m_Qns[0] == nullptr && m_Qns[1] == nullptr) return;
  KyMessage message(this, 2, false);
  for (KyQnsClient* c : m_Qns)
    if (c != nullptr) message.AddParam(c->GetStation().GetName());
  KyException(this, 1, &message);
}

// ---------------------------------------------------------------------------
// Encryption

bool KyApp::InitializeEncryption(EncryptionStyle style, bool flag, bool* allowed,
                                 unsigned entries) {
  if (m_EncInit) return true;
  bool any = false;
  for (int i = 0; i < 7 && allowed != nullptr; ++i) any = any || allowed[i];
  if (!any) {
    Trace("ALLENCDIS ");
    return false;
  }
  KelKeyServerClientInit(flag ? 1 : 0, 50, 180);
  std::uint8_t cfg[KEL_CONFIG_SIZE] = {};
  KELConfigGet(cfg, sizeof cfg);
  if (!m_NameSpace.IsEmpty()) {
    const char* ns = m_NameSpace.GetUcs1();
    std::memcpy(cfg + KELCFG_POOLSEED, ns, strnlen(ns, 8));
  }
  cfg[KELCFG_POOLMODE] = style == 2 ? 2 : 3;
  TraceU("\r\nEncryptionStyle %d ", style);
  TraceU("entries %d ", entries);
  static const int kBits[8] = {2, 3, 4, 5, 6, 7, 21, 0};
  for (int i = 0; i < 8; ++i) {
    const int bit = kBits[i];
    std::uint8_t& byte = cfg[KELCFG_ALLOWED + bit / 8];
    const std::uint8_t mask = static_cast<std::uint8_t>(1u << (bit % 8));
    if (allowed[i]) {
      byte |= mask;
      TraceU("\r\nKEL0SetBit %d ", static_cast<unsigned>(bit));
    } else {
      byte = static_cast<std::uint8_t>(byte & ~mask);
      TraceU("\r\nKEL0ClrBit %d ", static_cast<unsigned>(bit));
    }
  }
  KelConfigWriter writer = g_kelWriter.load();
  const bool ok = writer ? writer(cfg, sizeof cfg) : KELConfigSet(cfg, sizeof cfg);
  TraceU("\r\nKELConfigSet rc = %d ", ok ? 1 : 0);
  if (!ok) {
    // A refused configuration leaves the allowed levels unknown: encryption
    // stays uninitialised, and the caller is told.
    QLOG_ERROR(base_logger()) << "The encryption layer refused its configuration";
    return false;
  }
  m_EncInit = true;
  // The key exchange now runs over the open transport's level 2.
  KelTransportAttachLevel2();
  return true;
}

// ---------------------------------------------------------------------------
// Services

bool KyApp::HelpRequest(KyStation* target, const char* serviceName, const char* text, bool longForm,
                        unsigned timeout, KyStation::Nametype type) {
  return KyConnection::HelpRequestI(target, serviceName, text, longForm, timeout, type);
}

KyList<KyStation*>* KyApp::Browse(KyStation::Nametype type, const char* name, bool wait,
                                  unsigned timeout, unsigned max, unsigned last) {
  return KyConnection::BrowseI(type, name, wait, timeout, max, 0, last);
}

unsigned KyApp::SetEffectiveUser(const char* name) {
  // Switches the calling thread only: other threads keep their user.
  auto& id = platform::identity::Identity();
  const std::uint32_t u = id.EffectiveUid();
  const std::uint32_t g = id.EffectiveGid();
  if (!id.SetEffectiveUid(0)) {
    Trace("\r\nKyApp_SetEffectiveUser failed to set effective user to root.");
    return u;
  }
  auto user = id.FindUserByName(name != nullptr ? name : "nobody");
  if (!user) {
    Trace("\r\nKyApp_SetEffectiveUser failed to get information on new user.");
    id.SetEffectiveUid(u);
    return u;
  }
  if (user->gid != g && !id.SetEffectiveGid(user->gid)) {
    Trace("\r\nKyApp_SetEffectiveUser failed to set new effective group.");
    id.SetEffectiveUid(u);
    return u;
  }
  if (user->uid == 0) return u;
  if (!id.SetEffectiveUid(user->uid)) {
    Trace("\r\nKyApp_SetEffectiveUser failed to set new effective user.");
    id.SetEffectiveGid(g);
    id.SetEffectiveUid(u);
  }
  return u;
}

bool KyApp::DebugTrace(const char* path) {
  if (path == nullptr) return false;
  char copy[260] = {};
  std::strncpy(copy, path, 259);
  return K3HlpDumpLog(copy) != 0;
}

void KyApp::SetHostPortalConnection(std::shared_ptr<HostPortalConnection> controller) {
  {
    std::lock_guard<std::mutex> g(m_SharedLock);
    m_Portal = std::move(controller);
  }
  SetPortalConnectionNotificationListener();
}

std::shared_ptr<HostPortalConnection> KyApp::GetHostPortalConnection() {
  std::lock_guard<std::mutex> g(m_SharedLock);
  return m_Portal;
}

void KyApp::SetMainIOService(std::shared_ptr<boost::asio::io_service> service) {
  std::lock_guard<std::mutex> g(m_SharedLock);
  m_IoService = std::move(service);
}

std::shared_ptr<boost::asio::io_service> KyApp::GetMainIOService() {
  std::lock_guard<std::mutex> g(m_SharedLock);
  return m_IoService;
}

bool KyApp::SetStreamHandles(unsigned n) {
  m_StreamHandles = static_cast<int>(n);
  return m_Ktl.IsInitialized();
}
