#include "sessionserver/kysessionsingleserverrc.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/core/kydebug.hpp"
#include "base/endpoint/endpoint_set.hpp"
#include "base/system/kysys.hpp"
#include "base/system/kyuser.hpp"
#include "base/system/monitor_info.hpp"
#include "framework/kyapp.hpp"
#include "framework/kyevent.hpp"
#include "ktl/hlp/k3hlp_profile.hpp"
#include "screen/capture_kernel.hpp"
#include "screen/grab_settings.hpp"
#include "sessionserver/host_operations.hpp"
#include "sessionserver/kyhandlersessionserverrc.hpp"
#include "sessionserver/rc_records.hpp"
#include "tunnel/endpoint_status.hpp"
#include "tunnel/manager.hpp"
#include "tunnel/tunnel_config.hpp"

using sessionserver::GetHostOperations;

namespace {

std::atomic<unsigned> gIdlePauseMs{100};

// The tunnel pump stages this much of the manager's output at most.
constexpr unsigned kTunnelStaging = 19990;

void* CopyText(const std::string& s) {
  char* p = static_cast<char*>(std::malloc(s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

}  // namespace

void KySessionSingleServerRc::SetIdlePauseForTesting(unsigned milliseconds) {
  gIdlePauseMs = milliseconds;
}

KySessionSingleServerRc::KySessionSingleServerRc(KyHandlerSessionServerRc* handler,
                                                 std::uint64_t keepAliveTicks)
    : KySessionSingleServer(static_cast<KyHandlerSessionServer*>(nullptr)),
      m_KeepAliveTicks(keepAliveTicks) {
  QLOG_INFO(kkit_logger()) << Identity() << "Create RC Server Session(handler = "
                           << static_cast<void*>(handler) << ")";
  InitMembers();
}

KySessionSingleServerRc::KySessionSingleServerRc(KySessionSingleServerRc* model,
                                                 KyHandlerSessionServerRc* handler,
                                                 std::uint64_t keepAliveTicks)
    : KySessionSingleServer(static_cast<KyHandlerSessionServer*>(nullptr)),
      m_KeepAliveTicks(keepAliveTicks) {
  QLOG_INFO(kkit_logger()) << Identity() << "Create RC Server Session(template = "
                           << static_cast<void*>(model) << ", handler = "
                           << static_cast<void*>(handler) << ")";
  InitMembers();
  if (model != nullptr) SetAccessMode(model->GetAccessMode());
  Create(handler);
}

KySessionSingleServerRc::~KySessionSingleServerRc() {
  QLOG_INFO(kkit_logger()) << Identity() << "Destroy RC Server Session";
  WaitForCloseThreads();
  Close(true);
  // A session that never closed (never opened) still ends its threads.
  OnBuffersReleasing();
}

void KySessionSingleServerRc::InitMembers() {
  m_RunLockHeld = true;
  m_MouseAction = kPlayInput;
  m_MonitorRequest = 0xFE;
  m_Transmitting = false;
  m_RefreshRequest = false;
}

KyHandlerSessionServerRc* KySessionSingleServerRc::GetRcHandler() const {
  KyHandlerSession* h = GetHandler();
  return h != nullptr && Ky::IsLive(h) ? dynamic_cast<KyHandlerSessionServerRc*>(h) : nullptr;
}

void KySessionSingleServerRc::ReleaseRunLock() { m_RunLockHeld = false; }

std::uint32_t KySessionSingleServerRc::GetFeatureFlags() {
  return KySessionSingleServer::GetFeatureFlags();
}
std::uint32_t KySessionSingleServerRc::GetFeatureFlagsEx() {
  return KySessionSingleServer::GetFeatureFlagsEx();
}

bool KySessionSingleServerRc::IsRemoteManagementSupported() {
  KyHandlerSessionServerRc* h = GetRcHandler();
  return h != nullptr && h->IsRemoteManagementSupported(this);
}

bool KySessionSingleServerRc::IsUtf8ChatExSupported() {
  KyHandlerSessionServerRc* h = GetRcHandler();
  return h != nullptr && (h->GetGuestFlmx() & 0x02000000) != 0;
}

void KySessionSingleServerRc::SetStatus(int status) {
  KyHandlerSessionServerRc* h = GetRcHandler();
  if (h != nullptr) {
    if (status == kToClose && GetServerStatus() == kConfirmWait)
      KySessionSingleServer::SetStatus(kGuestLeftConfirm);
    h->OnStatusChanged(this, status);
  }
  KySessionSingleServer::SetStatus(status);
}

// ---------------------------------------------------------------------------
// Events

bool KySessionSingleServerRc::ProcessEventI(KyEvent* e) {
  if (e == nullptr) return false;
  KyHandlerSessionServerRc* h = GetRcHandler();
  switch (e->GetType()) {
    case kEvScreenStart:
      StartTransmissionThread();
      break;
    case kEvKeepAlive:
      SendKeepAlive(false);
      break;
    case kEvTunnelPorts:
      SendTunnelPorts(e->GetParamMajor());
      break;
    case kEvTunnelStatus:
      SendTunnelPortsStatus();
      break;
    case kEvAppNotAllowed:
      SendAppNotAllowed();
      break;
    case kEvMonitorInfo:
      SendMultiMonitorInfo();
      break;
    case kEvChatOpen:
      SendChatInfo(2);
      if (h != nullptr) h->OnChatStart(this);
      break;
    case kEvChatClosed:
      if (h != nullptr) h->OnChatEnd(this);
      SendChat(0x1B);
      if (h == nullptr || !h->ScreenWanted()) CloseThread(true);
      break;
    case kEvChatRefused:
      SendChatInfo(4);
      break;
    case kEvChatOpenQuiet:
      SendChatInfo(2);
      break;
    case kEvChatEsc:
      SendChat(0x1B);
      break;
    case kEvRemoteManagementSend:
      RMSend();
      break;
    case kEvClipboardSend:
      QLOG_INFO(kkit_logger()) << "The clipboard send event has been skipped.";
      break;
    default:
      return KySessionSingleServer::ProcessEventI(e);
  }
  delete e;
  return true;
}

// ---------------------------------------------------------------------------
// Screen transmission

void KySessionSingleServerRc::StartTransmissionThread() {
  std::lock_guard<std::mutex> g(m_ThreadLock);
  // A running transmission goes on; one the guest just stopped is let end
  // (within one pass) and then started again.
  if (m_GraphicsRunning.load() && m_Transmitting.load()) return;
  const int status = GetServerStatus();
  if (status == 0 || status >= kToClose) return;
  if (m_Transmission.joinable()) m_Transmission.join();
  m_Transmitting = true;
  m_GraphicsRunning = true;
  m_Transmission = std::thread([this] {
    KyHandlerSessionServerRc* h = GetRcHandler();
    if (h == nullptr || !h->IsLoginDone()) {
      kyDebug(" NOAUTH ");
    } else {
      StartGrab();
    }
    m_GraphicsRunning = false;
  });
}

void KySessionSingleServerRc::Start() {
  KyHandlerSessionServerRc* h = GetRcHandler();
  if (h == nullptr || !h->IsLoginDone()) {
    kyDebug(" NOAUTH ");
    return;
  }
  bool idle = false;
  if (!m_GraphicsRunning.compare_exchange_strong(idle, true)) return;
  m_Transmitting = true;
  StartGrab();
  m_GraphicsRunning = false;
}

void KySessionSingleServerRc::StopTransmission() {
  m_Transmitting = false;
  // Taken between the flag and the wake-up, so that a loop about to wait
  // sees the flag, or is waiting and gets the wake-up.
  { std::lock_guard<std::mutex> pause(m_IdleLock); }
  m_IdleWake.notify_all();
}

void KySessionSingleServerRc::JoinTransmission() {
  std::lock_guard<std::mutex> g(m_ThreadLock);
  if (m_Transmission.joinable()) {
    if (m_Transmission.get_id() == std::this_thread::get_id())
      m_Transmission.detach();
    else
      m_Transmission.join();
  }
}

void KySessionSingleServerRc::StartGrab() {
  QLOG_INFO(kkit_logger()) << Identity() << "RC Start Grab";
  do {
    m_Regrab = false;
    KyHandlerSessionServerRc* h = GetRcHandler();
    if (h == nullptr) return;
    KyUser root;
    const bool impersonated = root.CreateAsRoot() && root.Impersonate();
    const int compression = h->GetCompression();
    const int bits = h->GetColorBits();
    const std::uint8_t bpp = bits < 0 ? 0 : static_cast<std::uint8_t>(bits);
    kyDebug("\r\nCall ck_KernelStartEx compress %d", compression);
    kyDebug(" bpp %d", bits);
    kyDebug(" cache %d", static_cast<int>(screen::kGrabCacheBudget));
    kyDebug(" strict %d", screen::kGrabStrict ? 1 : 0);
    kyDebug(" enh DIB %d", screen::kGrabEnhancedDib ? 1 : 0);
    const int width = K3HlpGetPrivateProfileInt("HOST", "GrabFrameWidth", 0);
    const int height = K3HlpGetPrivateProfileInt("HOST", "GrabFrameHeight", 0);
    KyCaptureMac* kernel = ck_KernelStartEx(
        nullptr, static_cast<std::uint8_t>(compression), bpp, screen::kGrabCacheBudget,
        screen::kGrabStrict, screen::kGrabEnhancedDib, h->GetEncoderOption1(),
        h->GetEncoderOption2(), width, height);
    kyDebug("\r\nBack from ck_KernelStartEx");
    if (impersonated) root.ImpersonateEnd();
    if (kernel == nullptr) {
      kyDebug("\r\nck_KernelStartEx returned NULL handle. Graphics thread terminates in error state");
      return;
    }
    PostToApp(new KyEvent(kyApp(), kEvGrabStarted, 0, 0, 0u, this));

    const std::uint32_t capacity =
        sessionserver::ScreenSendCapacity(GetSendBufferAllocatedLength(), h->GetGuestBufferParam());
    kyDebug("\r\nMax packet size guest = %d ", static_cast<int>(capacity));
    if (capacity < sessionserver::kMinScreenCapacity) {
      QLOG_ERROR(kkit_logger()) << Identity() << "Screen records of " << capacity
                                << " bytes cannot carry the screen: send buffer "
                                << GetSendBufferAllocatedLength() << " bytes, guest buffer "
                                << h->GetGuestBufferParam() << " bytes";
      ck_KernelStop(kernel);
      m_Transmitting = false;
      return;
    }
    const auto capacity16 = static_cast<std::uint16_t>(capacity);
    bool failed = false;
    {
      std::lock_guard<std::mutex> sendLock(SendLock());
      unsigned char* block = nullptr;
      unsigned char* buffer = GetNextSendBuffer(&block, 4096);
      if (buffer != nullptr) {
        int produced = 0, state = 0;
        kyDebug("\r\nCall ck_CaptureReset %d", static_cast<int>(capacity));
        ck_CaptureReset(kernel, buffer, capacity16, &produced, &state);
        kyDebug("\r\nBack %d ", produced);
        kyDebug("%d ", state);
        if (produced > 0) {
          Send(buffer, static_cast<unsigned>(produced), block, true);
          ++m_ScreenRecords;
        } else {
          ReleaseBuffer(buffer);
        }
      }
      m_RefreshRequest = false;
      if (GetServerStatus() == kAdmitted) SetStatus(kTransmitting);
      unsigned idle = 0;
      while (m_Transmitting.load() && !m_Regrab.load() && !ck_CaptureFailed(kernel)) {
        buffer = GetNextSendBuffer(&block, 4096);
        if (buffer == nullptr) break;
        if (!m_Transmitting.load()) {
          ReleaseBuffer(buffer);
          break;
        }
        if (m_RefreshRequest.exchange(false)) {
          kyDebug("\r\nCall ck_RefreshView");
          ck_CaptureRefresh(kernel);
          kyDebug(" - returned ");
        }
        int produced = 0, state = 0;
        kyDebug("<ck_");
        ck_CaptureCrt(kernel, buffer, capacity16, &produced, &state);
        kyDebug("<%d>>", produced);
        kyDebug("<%d>>", state);
        if (ck_CaptureFailed(kernel)) {
          ReleaseBuffer(buffer);
          break;
        }
        if (!m_Transmitting.load()) {
          ReleaseBuffer(buffer);
          break;
        }
        if (produced > 0) {
          Send(buffer, static_cast<unsigned>(produced), block, state == 0);
          ++m_ScreenRecords;
          idle = 0;
          continue;
        }
        Send(buffer, 0, block, true);
        idle = std::min(idle + 1, 2u);
        // One wait for the whole pause: the end of the transmission cuts it
        // short, nothing else needs the thread meanwhile.
        std::unique_lock<std::mutex> pause(m_IdleLock);
        m_IdleWake.wait_for(pause, std::chrono::milliseconds(idle * gIdlePauseMs.load()),
                            [this] { return !m_Transmitting.load(); });
      }
      if (ck_CaptureFailed(kernel)) {
        if (ck_CaptureDisplayChanged(kernel)) {
          // A new display size: a new capture sends the new geometry.
          QLOG_INFO(kkit_logger()) << Identity() << "RC display changed, grabbing again";
          m_Regrab = true;
        } else {
          failed = true;
        }
      }
      kyDebug("\r\nCall ck_KernelStop\r\n");
      ck_KernelStop(kernel);
      kyDebug("\r\nBack from ck_KernelStop\r\n");
    }
    if (failed) {
      m_Transmitting = false;
      QLOG_ERROR(kkit_logger()) << Identity() << "Screen capture failed. Emit ServerCloseSession.";
      if (GetServerStatus() <= 1024) SetStatus(kToClose);
      PostToSelf(kEvClose);
      return;
    }
  } while (m_Regrab.load() && m_Transmitting.load());
  QLOG_INFO(kkit_logger()) << Identity() << "RC Stop Grab";
}

// ---------------------------------------------------------------------------
// Keep-alive and close

int KySessionSingleServerRc::SendKeepAlive(bool fromTimer) {
  const int status = GetServerStatus();
  if (status == kWaitDispatch) return 0;
  // A session being ended keeps nothing alive.
  if (status > 1024) return 0;
  if (fromTimer && m_KeepAliveTicks > 0) {
    const std::uint64_t before = m_KeepAliveCounter.load();
    m_KeepAliveCounter = (before + 1) % m_KeepAliveTicks;
    if (before != 0) return 0;
  }
  // Only a buffer free now: a keep-alive is never waited for (its buffer may
  // be held by a send the guest does not acknowledge); a keep-alive skipped
  // is made up by the next.
  unsigned char* block = nullptr;
  unsigned char* buffer = GetNextSendBuffer(&block, 4096, 0);
  if (buffer == nullptr) return 0;
  if (block == nullptr) {
    ReleaseBuffer(buffer);
    return 0;
  }
  buffer[0] = 0x00;
  QLOG_INFO(kkit_logger()) << Identity() << "RC Send KeepAlive";
  return Send(buffer, 1, block, true);
}

int KySessionSingleServerRc::CloseI(bool notify, bool force) {
  const int status = GetServerStatus();
  if (status == 0 || (status >= kRcClosing && !(status == kRcClosing && force))) {
    kyDebug(" SSSR-IGNCLS 0x%x ", static_cast<unsigned>(status));
    return 1;
  }
  SetStatus(kRcClosing);
  KyHandlerSessionServerRc* h = GetRcHandler();
  if (h != nullptr && h->IsChatActive()) {
    h->SetChatActive(false);
    h->OnChatEnd(this);
  }
  if (m_GraphicsRunning.load()) {
    PostToApp(new KyEvent(kyApp(), kEvScreenStop, 0, 0, CopyText(GetLogClientName()), 1, this));
  }
  StopTransmission();
  // The loop sees the flag within one pass; one waiting for a send buffer
  // gets none once the status above ends the session's sends
  // (OnBuffersReleasing joins it then).
  for (int i = 0; i < 100 && m_GraphicsRunning.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  m_RunLockHeld = false;
  return KySessionSingleServer::CloseI(true, true);
}

void KySessionSingleServerRc::OnBuffersReleasing() {
  StopTransmission();
  JoinTransmission();
  KyHandlerSessionServerRc* h = GetRcHandler();
  if (h != nullptr) h->StopTunnel();
}

// ---------------------------------------------------------------------------
// Records of the remote-control session

int KySessionSingleServerRc::RMSend() {
  unsigned char* block = nullptr;
  return RMSendIn(TakeSendBuffer(&block, 4096), block);
}

int KySessionSingleServerRc::RMSendIn(unsigned char* buffer, unsigned char* block) {
  KyHandlerSessionServerRc* h = GetRcHandler();
  if (buffer == nullptr) return 0;
  const std::uint32_t limit = sessionserver::ScreenSendCapacity(
      GetSendBufferAllocatedLength() - 1, h != nullptr ? h->GetGuestBufferParam() : 0);
  const int n = h != nullptr ? h->RemoteManagementSend(buffer, static_cast<int>(limit)) : 0;
  if (n > 0 && static_cast<std::uint32_t>(n) <= limit)
    return AppendNullAndSend(buffer, static_cast<unsigned>(n), block);
  ReleaseBuffer(buffer);
  return 0;
}

bool KySessionSingleServerRc::RMSendNow() {
  unsigned char* block = nullptr;
  unsigned char* buffer = GetNextSendBuffer(&block, 4096, 0);
  return buffer != nullptr && RMSendIn(buffer, block) == 0;
}

bool KySessionSingleServerRc::SendPiece(bool status) {
  std::vector<std::uint8_t> piece;
  bool last = true;
  {
    std::lock_guard<std::mutex> g(m_TunnelTextLock);
    piece = sessionserver::BuildTunnelTextPiece(m_TunnelText, m_TunnelTextOffset, status, &last);
    if (last) {
      m_TunnelText.clear();
      m_TunnelTextOffset = 0;
    }
  }
  const bool sent = SendData(piece.data(), static_cast<std::uint32_t>(piece.size()));
  if (!last)
    PostToSelf(status ? kEvTunnelStatus : kEvTunnelPorts, m_TunnelListFormat);
  else if (!status)
    PostToSelf(kEvTunnelStatus);
  return sent;
}

void KySessionSingleServerRc::SendTunnelPorts(std::uint32_t format) {
  QLOG_INFO(kkit_logger()) << Identity() << "RC Send tunnel ports";
  {
    std::lock_guard<std::mutex> g(m_TunnelTextLock);
    if (m_TunnelTextOffset == 0) {
      m_TunnelText.clear();
      m_TunnelListFormat = format;
      sessionserver::HostOperations* ops = GetHostOperations();
      TunnelConfig::TunnelConfig* config = ops != nullptr ? ops->GetTunnelConfig() : nullptr;
      if (config != nullptr && format == 9) {
        TunnelConfig::EndpointSetSerializerV2 v2;
        config->serializeConfiguration(m_TunnelText, v2);
      } else if (config != nullptr && format == 1) {
        TunnelConfig::EndpointSetSerializerV1 v1;
        config->serializeConfiguration(m_TunnelText, v1);
      }
    }
  }
  SendPiece(false);
}

void KySessionSingleServerRc::SendTunnelPortsStatus() {
  QLOG_INFO(kkit_logger()) << Identity() << "RC Send tunnel ports status";
  // The host prober's offline report; nothing is sent before it has one.
  {
    std::lock_guard<std::mutex> g(m_TunnelTextLock);
    if (m_TunnelTextOffset == 0) {
      sessionserver::HostOperations* ops = GetHostOperations();
      KyEndpointStatus* status = ops != nullptr ? ops->GetEndpointStat() : nullptr;
      m_TunnelText = status != nullptr ? status->GetOfflinePorts() : std::string();
      if (m_TunnelText.empty()) return;
    }
  }
  SendPiece(true);
}

void KySessionSingleServerRc::SendMultiMonitorInfo() {
  QLOG_INFO(kkit_logger()) << Identity();
  monitor_info::MonitorInfo monitors;
  monitor_info::Monitor primary;
  sessionserver::MonitorPlace place;
  if (monitors.GetPrimaryMonitor(primary)) {
    place.x = primary.GetPositionX();
    place.y = primary.GetPositionY();
    place.width = primary.GetWidth();
    place.height = primary.GetHeight();
  }
  const auto r = sessionserver::BuildMonitorLayout(
      static_cast<std::uint16_t>(monitors.GetMonitorCount()), monitors.GetPrimaryMonitorIndex(),
      place);
  SendData(r.data(), static_cast<std::uint32_t>(r.size()));
}

int KySessionSingleServerRc::SendAppNotAllowed() {
  unsigned char* block = nullptr;
  unsigned char* buffer = TakeSendBuffer(&block, 4096);
  if (buffer == nullptr) return 1;
  buffer[0] = 0x58;
  return AppendNullAndSend(buffer, 1, block);
}

int KySessionSingleServerRc::SendIsUACActive(bool active) {
  unsigned char* block = nullptr;
  unsigned char* buffer = TakeSendBuffer(&block, 4096);
  if (buffer == nullptr) return 1;
  buffer[0] = 0x59;
  buffer[1] = active ? 1 : 0;
  return AppendNullAndSend(buffer, 2, block);
}

int KySessionSingleServerRc::SendOrientation() {
  KyToolbox toolbox;
  const std::uint32_t orientation = toolbox.GetDeviceOrientation();
  if (static_cast<std::int32_t>(orientation) < 0) return 0;
  KyHandlerSessionServerRc* h = GetRcHandler();
  if (h != nullptr && (h->GetGuestFlmx() & 0x20000000) == 0) return 0;
  unsigned char* block = nullptr;
  unsigned char* buffer = TakeSendBuffer(&block, 4096);
  if (buffer == nullptr) return 1;
  const std::uint8_t r[9] = {0x52, 8, 0, static_cast<std::uint8_t>(orientation),
                             static_cast<std::uint8_t>(orientation >> 8), 0, 0, 0, 0};
  std::memcpy(buffer, r, sizeof r);
  return AppendNullAndSend(buffer, sizeof r, block);
}

// ---------------------------------------------------------------------------
// Tunnel pump

void KySessionSingleServerRc::SendTunnelData(tunnel::Manager& manager) {
  QLOG_INFO(kkit_logger()) << Identity() << "RC Start SendTunnelData";
  std::unique_ptr<tunnel::NotificationAcceptorBase> filter = sessionserver::MakePortFilter(manager);
  m_TunnelStarted = true;
  bool direct = false;
  std::uint64_t sent = 0;
  std::vector<char> staging(kTunnelStaging);
  for (;;) {
    int r = 0;
    if (direct) {
      unsigned char* block = nullptr;
      unsigned char* buffer = GetNextSendBuffer(&block, 4096);
      if (buffer == nullptr) break;
      const unsigned room = GetSendBufferAllocatedLength() - 7;
      buffer[0] = 0x56;
      buffer[1] = 0x02;
      r = manager.read(reinterpret_cast<char*>(buffer) + 6, room, 0, 0, &direct);
      QLOG_DEBUG(kkit_logger()) << "tunnel_read = " << r;
      if (r > 0) {
        const auto n = static_cast<std::uint32_t>(r);
        std::memcpy(buffer + 2, &n, 4);
        Send(buffer, n + 6, block, true);
        sent += n;
      } else {
        ReleaseBuffer(buffer);
      }
    } else {
      r = manager.read(staging.data(), kTunnelStaging, 0, 0, &direct);
      QLOG_DEBUG(kkit_logger()) << "tunnel_read = " << r;
      std::uint32_t at = 0;
      while (r > 0 && at < static_cast<std::uint32_t>(r)) {
        unsigned char* block = nullptr;
        unsigned char* buffer = GetNextSendBuffer(&block, 4096);
        if (buffer == nullptr) break;
        const std::uint32_t chunk =
            std::min(GetSendBufferAllocatedLength() - 7, static_cast<std::uint32_t>(r) - at);
        buffer[0] = 0x56;
        buffer[1] = 0x02;
        std::memcpy(buffer + 2, &chunk, 4);
        std::memcpy(buffer + 6, staging.data() + at, chunk);
        Send(buffer, chunk + 6, block, true);
        sent += chunk;
        at += chunk;
      }
    }
    if (r == -3) continue;
    if (r < 0) break;
    manager.popNotifications(*filter);
  }
  QLOG_INFO(kkit_logger()) << Identity() << "RC Stop SendTunnelData - sent " << sent;
  m_TunnelStarted = false;
}
