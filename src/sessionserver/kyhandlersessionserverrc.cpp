#include "sessionserver/kyhandlersessionserverrc.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/core/clipboard_utilities.hpp"
#include "base/core/kydebug.hpp"
#include "base/system/monitor_info.hpp"
#include "base/util/log_text.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyevent.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "screen/capture_kernel.hpp"
#include "screen/input_player.hpp"
#include "sessionserver/guest_records.hpp"
#include "sessionserver/host_operations.hpp"
#include "sessionserver/kysessionsingleserverrc.hpp"
#include "sessionserver/rc_records.hpp"
#include "tunnel/manager.hpp"
#include "tunnel/tunnel_config.hpp"

using sessionserver::GetHostOperations;
using sessionserver::GuestReader;
using Rc = KySessionSingleServerRc;
using S = KySessionSingleServer;
namespace rc = sessionserver;

namespace {

void* CopyText(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

bool IsRcCode(std::uint8_t code) {
  switch (code) {
    case rc::kRcLockKeyboard: case rc::kRcBlankScreen: case rc::kRcBootHost:
    case rc::kRcExInfo: case rc::kRcScancodes: case rc::kRcLockKeyboard2:
    case rc::kRcMouseMove: case rc::kRcChat: case rc::kRcExInfoLong:
    case rc::kRcScrambledScancodes: case rc::kRcClipboard: case rc::kRcUnicode:
    case rc::kRcScrambledUnicode: case rc::kRcRemoteManagement: case rc::kRcChatLine:
    case rc::kRcTunnelData:
      return true;
    default:
      return false;
  }
}

// Tunnel log lines go to the transport's trace log.
class TunnelLogStub : public tunnel::LogStub {
 public:
  void line(const char* text, unsigned int length) override {
    kyDebug("\r\n%.*s", static_cast<int>(length), text);
  }
  bool release() override { return false; }
};

TunnelLogStub& SharedTunnelLog() {
  static TunnelLogStub stub;
  return stub;
}

}  // namespace

// ---------------------------------------------------------------------------
// Tunnel of one guest

namespace sessionserver {

namespace {

// Lets a forwarded connection connect only when the host's tunnel
// configuration allows its destination; every other one is closed before
// anything reaches it.
class PortFilterAcceptor : public tunnel::NotificationAcceptorBase {
 public:
  PortFilterAcceptor(tunnel::Manager& manager, TunnelConfig::TunnelConfig* config)
      : manager_(manager), config_(config) {}
  void createConnection(const std::pair<std::uint16_t, std::uint16_t>& id, int port, int,
                        const char* address) override {
    const bool allowed = config_ != nullptr && address != nullptr && port > 0 && port <= 0xFFFF &&
                         config_->isTunnelAllowed(address, static_cast<std::uint16_t>(port));
    kyDebug("\r\ntunnel %s:%d %s", address != nullptr ? LogText(address).c_str() : "-", port,
            allowed ? "accepted" : "refused");
    if (allowed)
      manager_.acceptSocket(id);
    else
      manager_.eraseSocket(id);
  }
  void destroyConnection(const std::pair<std::uint16_t, std::uint16_t>&, int, int,
                         const char*) override {}

 private:
  tunnel::Manager& manager_;
  TunnelConfig::TunnelConfig* config_;
};

}  // namespace

namespace {

// A guest's tunnel takes its cap of live connections from the host's
// private-profile file.
tunnel::ManagerSettings TunnelSettings() {
  tunnel::ManagerSettings settings;
  settings.maxConnections = K3HlpGetPrivateProfileInt(
      tunnel::kIniSection, tunnel::kIniMaxConnections, tunnel::kDefaultMaxConnections);
  return settings;
}

}  // namespace

TunnelHandler::TunnelHandler(KySessionSingleServerRc* session)
    : session_(session),
      // Every connection waits for the destination check before it connects.
      manager_(std::make_unique<tunnel::Manager>(&SharedTunnelLog(), true, true,
                                                 TunnelSettings())) {}

TunnelHandler::~TunnelHandler() {
  stop();
  manager_.reset();
}

void TunnelHandler::start() {
  if (thread_.joinable()) return;
  manager_->use();
  manager_->use();
  manager_->start();
  try {
    thread_ = std::thread([this] {
      session_->SendTunnelData(*manager_);
      manager_->release();
    });
  } catch (const std::system_error&) {
    perror("pthread_create");
    manager_->release();
    return;
  }
  S::PostToApp(new KyEvent(kyApp(), 12060, 0, 0, CopyText(session_->GetLogClientName()), 1,
                           session_));
}

void TunnelHandler::stop() {
  if (!thread_.joinable()) return;
  manager_->release();
  manager_->stop(true);
  thread_.join();
  S::PostToApp(new KyEvent(kyApp(), 12061, 0, 0, CopyText(session_->GetLogClientName()), 1,
                           session_));
}

std::unique_ptr<tunnel::NotificationAcceptorBase> MakePortFilter(tunnel::Manager& manager) {
  HostOperations* ops = GetHostOperations();
  return std::make_unique<PortFilterAcceptor>(manager,
                                              ops != nullptr ? ops->GetTunnelConfig() : nullptr);
}

}  // namespace sessionserver

// ---------------------------------------------------------------------------
// Handler

KyHandlerSessionServerRc::KyHandlerSessionServerRc() = default;

KyHandlerSessionServerRc::~KyHandlerSessionServerRc() {
  ck_BlankDisplay(false);
  StopTunnel();
}

void KyHandlerSessionServerRc::Create() {
  m_ChatActive = false;
  m_ChatMode = 0;
  m_ScreenWanted = false;
  m_ExtraValue = 0;
  m_ColorBits = -1;
  m_Compression = 0;
  m_GraphicsMode = 1;
  m_ScrambleIndex = 0;
  std::memset(m_View, 0, sizeof m_View);
  m_ViewFlag = 0;
  m_MousePositionAllowed = false;
  m_EncoderOption1 = m_EncoderOption2 = 0;
  m_MonitorOrigin[0] = m_MonitorOrigin[1] = 0;
  KyHandlerSessionServer::Create();
}

const char* KyHandlerSessionServerRc::GetMessageFormatI(unsigned id) {
  if (id == 10) return "Booting...";
  if (id == 11) return "Running";
  return KyHandlerSessionServer::GetMessageFormatI(id);
}

void KyHandlerSessionServerRc::StopTunnel() {
  std::unique_ptr<sessionserver::TunnelHandler> tunnel;
  {
    std::lock_guard<std::mutex> g(m_TunnelLock);
    tunnel.swap(m_Tunnel);
  }
  tunnel.reset();
}

std::uint32_t KyHandlerSessionServerRc::Invalid(Rc* s, const char* what) {
  QLOG_WARNING(kkit_logger()) << s->Identity() << "Invalid " << what
                              << " command received from guest. Closing connection.";
  return WarnUserAndClose(s);
}

void KyHandlerSessionServerRc::PostNamed(Rc* s, unsigned type) {
  S::PostToApp(new KyEvent(kyApp(), type, 0, 0, CopyText(s->GetLogClientName()), 1, s));
}

KyInputPlayer* KyHandlerSessionServerRc::InputPlayer(Rc* s) {
  sessionserver::HostOperations* ops = GetHostOperations();
  if (ops == nullptr) return nullptr;
  monitor_info::MonitorInfo monitors;
  return ops->GetInputPlayer(monitors.IsMultipleDisplay() ? s->DisplayID().c_str() : nullptr);
}

bool KyHandlerSessionServerRc::RcCommandAllowed(Rc* s, std::uint8_t code, std::uint32_t* used) {
  const int status = s->GetServerStatus();
  if (status == S::kAdmitted || status == S::kTransmitting) return true;
  if (status == S::kConfirmWait) {
    // While the local user is asked, the guest may say what it will want
    // of the screen; nothing else acts yet.
    if (code == rc::kRcExInfo || code == rc::kRcExInfoLong) return true;
    kyDebug(" RCSKIP 0x%x ", static_cast<unsigned>(code));
    *used = kRestOfRun;
    return false;
  }
  QLOG_WARNING(kkit_logger()) << s->Identity() << "Command " << static_cast<unsigned>(code)
                              << " before admission in status " << status
                              << ". Closing session.";
  *used = WarnUserAndClose(s);
  return false;
}

std::uint32_t KyHandlerSessionServerRc::OnParseCommandFromClient(S* base, unsigned char* p,
                                                                 std::uint32_t n) {
  auto* s = dynamic_cast<Rc*>(base);
  if (s == nullptr || p == nullptr || n == 0 || !IsRcCode(p[0]))
    return KyHandlerSessionServer::OnParseCommandFromClient(base, p, n);
  const std::uint8_t code = p[0];
  kyDebug(" RCMD 0x%x", static_cast<unsigned>(code));
  std::uint32_t used = 0;
  if (!RcCommandAllowed(s, code, &used)) return used;
  GuestReader r(p, n);
  switch (code) {
    case rc::kRcLockKeyboard:
    case rc::kRcLockKeyboard2:
      return OnParseLockKeyboard(s, p, n);
    case rc::kRcBlankScreen:
      return OnParseBlankDisplay(s, p, n);
    case rc::kRcBootHost:
      return OnParseBootHostComputer(s, p, n);
    case rc::kRcExInfo:
    case rc::kRcExInfoLong:
      if ((s->GetFeatureFlags() & 0x4000) == 0) {
        QLOG_WARNING(kkit_logger()) << s->Identity() << "Remote control not permitted. Closing session.";
        return WarnUserAndClose(s);
      }
      return OnParseGuestExInfo(s, p, n);
    case rc::kRcScancodes:
      return OnParseScancode(s, p, false, n);
    case rc::kRcScrambledScancodes:
      return OnParseScancode(s, p, true, n);
    case rc::kRcMouseMove:
      return OnParseMouseMove(s, p, n);
    case rc::kRcChat:
      return OnParseChat(s, p, n);
    case rc::kRcClipboard: {
      if (!r.Has(0, 8)) return Invalid(s, "clipboard");
      kyDebug("The clipboard command has been skipped.");
      TClipboardData record;
      std::memcpy(&record, p + 4, 4);
      const std::uint32_t length =
          ClipboardUtilities::GetClipboardStructLength(GetGuestBuild(), record);
      if (length == 0) return kRestOfRun;
      if (length > n) return Invalid(s, "clipboard");
      return length;
    }
    case rc::kRcUnicode:
      return OnParseUnicode(s, p, false, n);
    case rc::kRcScrambledUnicode:
      return OnParseUnicode(s, p, true, n);
    case rc::kRcRemoteManagement:
      if ((s->GetFeatureFlagsEx() & 0x800000) == 0) {
        QLOG_WARNING(kkit_logger()) << s->Identity() << "Remote management not permitted. Closing session.";
        return WarnUserAndClose(s);
      }
      return OnParseRemoteManagement(s, p, n);
    case rc::kRcChatLine:
      return OnParseMultiChatLine(s, p, n);
    case rc::kRcTunnelData: {
      if ((s->GetFeatureFlagsEx() & 0x20000000) == 0) {
        QLOG_WARNING(kkit_logger()) << s->Identity() << "Port forwarding not permitted. Closing session.";
        return WarnUserAndClose(s);
      }
      const std::uint32_t result = OnParseTunnelData(s, p + 1, n - 1);
      return result >= kRestOfRun ? result : result + 1;
    }
    default:
      return KyHandlerSessionServer::OnParseCommandFromClient(base, p, n);
  }
}

// ---------------------------------------------------------------------------
// Extra information

std::uint32_t KyHandlerSessionServerRc::OnParseGuestExInfo(Rc* s, unsigned char* p,
                                                           std::uint32_t n) {
  GuestReader whole(p, n);
  std::uint32_t length = 22;
  if (p[0] == rc::kRcExInfoLong) {
    std::uint16_t l = 0;
    // The command's stated length covers at least its own length field.
    if (!whole.U16(22, &l) || l + 1u < 24u || !whole.Has(0, l + 1u))
      return Invalid(s, "extra information");
    length = l + 1u;
  } else if (!whole.Has(0, 22)) {
    return Invalid(s, "extra information");
  }
  // Fields beyond the command's own length read as 0.
  GuestReader r(p, length);
  const auto byte = [&r](std::size_t at) {
    std::uint8_t v = 0;
    r.U8(at, &v);
    return v;
  };
  const std::uint8_t os = GetGuestOsType();
  const std::uint8_t colour = byte(1);
  kyDebug("\r\nReceived color bits %d", colour);
  int bits = m_ColorBits;
  switch (colour) {
    case 0: break;
    case 1: bits = 1; break;
    case 2: bits = 4; break;
    case 3: bits = 8; break;
    case 4: case 255: bits = -1; break;
    default: bits = 8; break;
  }
  if (bits == -1 && os == 1) bits = 8;
  if (bits == -1 && os == 3) bits = 4;
  kyDebug("\r\nAdjusted color bits %d", bits);
  kyDebug("\r\nReceived compression mode %d", byte(3));
  int compression = m_Compression;
  if (byte(3) != 0) compression = byte(3);
  compression = static_cast<int>(OnCompressionChanged(static_cast<std::uint32_t>(compression)));
  if (os == 1) compression = 1;
  kyDebug("\r\nAdjusted compression mode %d", compression);
  kyDebug("\r\nReceived graphics mode %d", byte(4));
  if (byte(4) != 0) m_GraphicsMode = 1;
  kyDebug("\r\nAdjusted graphics mode %d", m_GraphicsMode);
  if (byte(5) != 0) s->RequestRefresh();
  if (byte(9) != 0) {
    for (int i = 0; i < 4; ++i) r.U16(10 + 2 * i, &m_View[i]);
  }
  m_ViewFlag = byte(9);
  if (p[0] == rc::kRcExInfoLong) {
    if (byte(24) == 1) r.U16(25, &m_ExtraValue);
    if (byte(27) == 1) m_MousePositionAllowed = false;
    if (byte(27) == 2) {
      m_MousePositionAllowed = true;
      if (IsLoginDone()) s->PostToSelf(Rc::kEvMousePosition);
    }
    if (length >= 66 && byte(65) != 0) {
      m_EncoderOption1 = byte(66);
      m_EncoderOption2 = (os == 10 || os == 11 || os == 13) ? 1 : 0;
      if (byte(66) != 0) bits = 24;
    }
  }
  m_ColorBits = bits;
  m_Compression = compression;
  switch (byte(6)) {
    case 2:
      s->StopTransmission();
      if (p[0] == rc::kRcExInfoLong) {
        m_ScreenWanted = false;
        PostNamed(s, Rc::kEvScreenStop);
      }
      break;
    case 1:
      m_ScreenWanted = true;
      PostNamed(s, Rc::kEvScreenStart);
      [[fallthrough]];
    case 3: {
      // A guest that stopped the screen (status 14 stays) may start it again.
      const int status = s->GetServerStatus();
      if (IsLoginDone() && (status == S::kAdmitted || status == S::kTransmitting))
        s->PostToSelf(Rc::kEvScreenStart);
      break;
    }
    default:
      break;
  }
  if (p[0] == rc::kRcExInfoLong && length >= 67) {
    std::uint8_t request = byte(67);
    QLOG_INFO(kkit_logger()) << s->Identity() << "request monitor: " << static_cast<unsigned>(request);
    if (request != 0) {
      monitor_info::MonitorInfo monitors;
      const bool reread = monitors.Reinit();
      const unsigned long count = monitors.GetMonitorCount();
      if (request == 0xFE && count > 1) request = 0xFF;
      QLOG_INFO(kkit_logger()) << s->Identity() << "reinit monitor info = " << reread
                               << " monitor count " << count;
      if ((s->GetFeatureFlagsEx() & 0x4) != 0 && reread && count > 0) {
        monitor_info::Monitor m;
        const bool found = request == 0xFF ? (monitors.Reinit(), monitors.GetPrimaryMonitor(m))
                                           : monitors.GetMonitor(request, m);
        m_MonitorOrigin[0] = found ? m.GetPositionX() : 0;
        m_MonitorOrigin[1] = found ? m.GetPositionY() : 0;
        s->SetMonitorRequest(request);
        QLOG_INFO(kkit_logger()) << s->Identity() << "post event ServerSendMultiMonitorInfo";
        s->PostToSelf(Rc::kEvMonitorInfo);
      }
    }
  }
  ++m_RcCount;
  return length;
}

// ---------------------------------------------------------------------------
// Keyboard and mouse

std::uint32_t KyHandlerSessionServerRc::OnParseScancode(Rc* s, unsigned char* p, bool scrambled,
                                                        std::uint32_t n) {
  GuestReader r(p, n);
  std::uint8_t m = 0;
  if (!r.U8(1, &m) || !r.Has(2, m) || GetHostOperations() == nullptr) {
    QLOG_WARNING(kkit_logger()) << s->Identity()
                                << "Invalid Scancode command received from guest. Closing connection.";
    return WarnUserAndClose(s);
  }
  TKbdScancodes record;
  record.count = m;
  std::memcpy(record.codes, p + 2, m);
  if (scrambled) {
    const std::uint8_t* challenge = s->GetChallenge();
    for (unsigned i = 0; i < m; ++i) {
      record.codes[i] ^= challenge[m_ScrambleIndex];
      m_ScrambleIndex = (m_ScrambleIndex + 1) % sessionserver::kChallengeLength;
    }
  }
  if ((s->GetFeatureFlags() & 0x4) != 0 || s->GetMouseFlagIgnore()) {
    if (s->GetMouseAction() == Rc::kPlayInput) {
      // The application is not asked about the special codes 0xF1-0xF7:
      // nothing on this platform refuses them.
      KyInputPlayer* player = InputPlayer(s);
      if (player != nullptr && m > 0) player->PutScancodes(m, record.codes);
    }
  }
  return 2u + m;
}

std::uint32_t KyHandlerSessionServerRc::OnParseUnicode(Rc* s, unsigned char* p, bool scrambled,
                                                       std::uint32_t n) {
  GuestReader r(p, n);
  if (!r.Has(0, 10)) return Invalid(s, "Unicode");
  std::uint8_t b[10];
  std::memcpy(b, p, 10);
  if (scrambled) sessionserver::ApplyChallenge(b + 1, 9, s->GetChallenge());
  GuestReader k(b, 10);
  std::uint32_t code = 0, flags = 0;
  k.U32(2, &code);
  k.U32(6, &flags);
  kyDebug("\r\nOnParseUnicode code %u ", code);
  kyDebug("type %u ", static_cast<unsigned>(b[1]));
  kyDebug("flags %x ", flags);
  if ((s->GetFeatureFlags() & 0x4) == 0) {
    kyDebug("NO ");
    return 10;
  }
  kyDebug("YES ");
  KyInputPlayer* player = InputPlayer(s);
  if (player != nullptr) player->PutUnicode(code, b[1], static_cast<std::int32_t>(flags));
  return 10;
}

std::uint32_t KyHandlerSessionServerRc::OnParseMouseMove(Rc* s, unsigned char* p, std::uint32_t n) {
  GuestReader r(p, n);
  std::uint16_t x = 0, y = 0, buttons = 0;
  if (!r.U16(1, &x) || !r.U16(3, &y) || !r.U16(5, &buttons) || GetHostOperations() == nullptr) {
    QLOG_WARNING(kkit_logger()) << s->Identity()
                                << "Invalid MouseMove command received from guest. Closing connection.";
    return WarnUserAndClose(s);
  }
  if (((s->GetFeatureFlags() & 0x8) != 0 || s->GetMouseFlagIgnore()) &&
      s->GetMouseAction() == Rc::kPlayInput) {
    KyInputPlayer* player = InputPlayer(s);
    if (player != nullptr)
      player->SetMousePos(x + m_MonitorOrigin[0], y + m_MonitorOrigin[1], buttons != 0);
  }
  return 7;
}

std::uint32_t KyHandlerSessionServerRc::OnParseLockKeyboard(Rc* s, unsigned char* p,
                                                            std::uint32_t n) {
  GuestReader r(p, n);
  std::uint16_t on = 0;
  if (!r.U16(1, &on)) return Invalid(s, "LockKeyboard");
  if ((s->GetFeatureFlags() & 0x20) == 0) return 3;
  KyInputPlayer* player = InputPlayer(s);
  if (player != nullptr) player->LockKeyboard(on != 0, false);
  PostNamed(s, on != 0 ? 12046 : 12047);
  return 3;
}

std::uint32_t KyHandlerSessionServerRc::OnParseBlankDisplay(Rc* s, unsigned char* p,
                                                            std::uint32_t n) {
  GuestReader r(p, n);
  std::uint16_t on = 0;
  if (!r.U16(1, &on)) return Invalid(s, "BlankDisplay");
  if ((s->GetFeatureFlags() & 0x80) == 0) return 3;
  ck_BlankDisplay(on != 0);
  PostNamed(s, on != 0 ? 12048 : 12049);
  return 3;
}

std::uint32_t KyHandlerSessionServerRc::OnParseDisconnect(Rc* s) {
  s->StopTransmission();
  s->ReleaseRunLock();
  if (s->GetServerStatus() == S::kConfirmWait) OnConfirmAccessCancel(s);
  if (s->GetServerStatus() <= 1024) {
    s->SetStatus(S::kToClose);
    s->EmitClose();
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Chat

int KyHandlerSessionServerRc::ParseUTF8Char(Rc* s, const unsigned char* bytes, int count) {
  if (bytes == nullptr || count <= 1) return 0;
  const std::size_t k = rc::Utf8SequenceLength(bytes, static_cast<std::size_t>(count));
  if (k == 0 || k >= static_cast<std::size_t>(count) + 1) return 0;
  OnChatUTF8(s, bytes, static_cast<std::uint32_t>(k));
  return static_cast<int>(k);
}

std::uint32_t KyHandlerSessionServerRc::OnParseChat(Rc* s, unsigned char* p, std::uint32_t n) {
  GuestReader r(p, n);
  std::uint8_t len = 0;
  if (!r.U8(1, &len) || !r.Has(2, len)) return Invalid(s, "chat");
  const std::uint32_t used = 2u + len;
  const unsigned char* text = p + 2;
  if ((s->GetFeatureFlags() & 0x10) == 0) {
    s->PostToSelf(Rc::kEvChatRefused);
    return used;
  }
  if (!m_ChatActive) {
    m_ChatActive = true;
    if (len == 1 && (text[0] == 2 || text[0] == 3)) {
      m_ChatMode = 1;
      s->PostToSelf(Rc::kEvChatOpenQuiet);
      PostNamed(s, 12507);
    } else {
      m_ChatMode = 0;
      PostNamed(s, Rc::kEvChatOpen);
      s->PostToSelf(Rc::kEvChatOpen);
    }
    return used;
  }
  if (std::memchr(text, 0x1B, len) != nullptr) {
    m_ChatActive = false;
    OnChatEnd(s);
    s->PostToSelf(Rc::kEvChatEsc);
    PostNamed(s, m_ChatMode == 1 ? 12508 : 12504);
    return used;
  }
  const bool utf8 = (s->GetFeatureFlagsEx() & 0x8000) != 0;
  for (std::uint32_t i = 0; i < len;) {
    if (utf8 && len > 1) {
      const int k = ParseUTF8Char(s, text + i, static_cast<int>(len - i));
      if (k > 0) {
        i += static_cast<std::uint32_t>(k);
        continue;
      }
    }
    OnChatChar(s, text[i]);
    ++i;
  }
  OnChatChar(s, 0);
  return used;
}

std::uint32_t KyHandlerSessionServerRc::OnParseMultiChatLine(Rc* s, unsigned char* p,
                                                             std::uint32_t n) {
  GuestReader r(p, n);
  std::uint8_t len = 0;
  // A line shorter than its text says takes the rest of the run with it; the
  // session goes on.
  if (!r.U8(1, &len) || !r.Has(54, len)) return kRestOfRun;
  auto* record = static_cast<std::uint8_t*>(std::calloc(1, 312));
  if (record != nullptr) {
    // n, the u32, A and B, the font's four bytes, C, the colour, the face
    // and the text, in the guest's order.
    record[0] = len;
    std::memcpy(record + 1, p + 2, 52);
    if ((GetGuestFlmx() & 0x02000000) != 0) record[1 + 8] = 254;
    std::memcpy(record + 53, p + 54, len);
    S::PostToApp(new KyEvent(kyApp(), 12041, 0, 0, record, 1, s));
  }
  return 54u + len;
}

std::uint32_t KyHandlerSessionServerRc::OnParseRemoteManagement(Rc*, unsigned char*,
                                                                std::uint32_t) {
  // This platform has no remote-management commands: the rest of the run
  // is theirs.
  return kRestOfRun;
}

// ---------------------------------------------------------------------------
// Tunnel data

std::uint32_t KyHandlerSessionServerRc::OnParseTunnelData(Rc* s, const unsigned char* data,
                                                          std::uint32_t left) {
  GuestReader r(data, left);
  std::uint8_t format = 0;
  std::uint32_t n = 0;
  if (!r.U8(0, &format) || !r.U32(1, &n) || !r.Has(5, n)) return Invalid(s, "tunnel data");
  std::lock_guard<std::mutex> g(m_TunnelLock);
  const bool first = m_Tunnel == nullptr;
  if (first) {
    m_Tunnel = std::make_unique<sessionserver::TunnelHandler>(s);
    m_Tunnel->start();
  }
  if (n != 0) {
    QLOG_DEBUG(kkit_logger()) << s->Identity() << "tunnel_write = " << n;
    m_Tunnel->manager().write(reinterpret_cast<const char*>(data + 5), n, 0);
  }
  if (first) s->PostToSelf(Rc::kEvTunnelPorts, format);
  return n + 5;
}
