// The server session the host makes for every guest: on top of the login
// session it runs the screen transmission (a thread that drives the capture
// kernel and sends its screen commands), keeps the connection alive, sends
// the forwarded-port lists and the monitor layout, pumps the tunnel's frames
// to the guest and tells its handler about every status change.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "sessionserver/kysessionsingleserver.hpp"

class KyHandlerSessionServerRc;
class KyCaptureMac;
namespace tunnel {
class Manager;
}

class KySessionSingleServerRc : public KySessionSingleServer {
 public:
  enum MouseAction : int { kPlayInput = 1, kMouseMarker = 2 };
  enum RcEvent : unsigned {
    kEvScreenStart = 12036,
    kEvScreenStop = 12037,
    kEvGrabStarted = 12050,
    kEvKeepAlive = 12051,
    kEvTunnelPorts = 12052,
    kEvTunnelStatus = 12053,
    kEvAppNotAllowed = 12054,
    kEvMousePosition = 12057,
    kEvMonitorInfo = 12066,
    kEvChatOpen = 12502,
    kEvChatClosed = 12504,
    kEvChatRefused = 12505,
    kEvChatOpenQuiet = 12509,
    kEvChatEsc = 12510,
    kEvRemoteManagementSend = 18000,
    kEvClipboardSend = 19000,
  };

  KySessionSingleServerRc(KyHandlerSessionServerRc* handler, std::uint64_t keepAliveTicks);
  KySessionSingleServerRc(KySessionSingleServerRc* model, KyHandlerSessionServerRc* handler,
                          std::uint64_t keepAliveTicks);
  ~KySessionSingleServerRc() override;

  const char* GetRuntimeClass() override { return "KySessionSingleServerRc"; }
  bool ProcessEventI(KyEvent* event) override;
  int SendKeepAlive(bool fromTimer) override;
  int CloseI(bool notify, bool force) override;
  void SetStatus(int status) override;
  std::uint32_t GetFeatureFlags() override;
  std::uint32_t GetFeatureFlagsEx() override;
  bool IsRemoteManagementSupported() override;

  // Runs the transmission on the calling thread.
  void Start();
  // The transmission loop (see the file comment); returns when the guest
  // stops it, the capture fails or the session closes.
  void StartGrab();
  bool IsGraphicsThreadRunning() const { return m_GraphicsRunning.load(); }
  bool IsTransmitting() const { return m_Transmitting.load(); }
  // Ends the transmission loop (the guest stopped the screen, the session
  // closes); a loop in its idle pause wakes at once.
  void StopTransmission();
  // The guest asked for one full refresh.
  void RequestRefresh() { m_RefreshRequest = true; }
  // The transport's run lock of the session is given up (the guest left).
  void ReleaseRunLock();

  bool IsUtf8ChatExSupported();
  bool IsStreamMode() { return GetModeSend() == 1; }

  // Records of the remote-control session. RMSendNow sends only when a
  // buffer is free now.
  int RMSend();
  bool RMSendNow();
  void SendTunnelPorts(std::uint32_t format);
  void SendTunnelPortsStatus();
  void SendMultiMonitorInfo();
  int SendAppNotAllowed();
  int SendIsUACActive(bool active);
  int SendOrientation();

  // The tunnel pump: moves the manager's frames to the guest until the
  // manager stops.
  void SendTunnelData(tunnel::Manager& manager);
  bool IsTunnelStarted() const { return m_TunnelStarted.load(); }

  void SetMouseAction(MouseAction a) { m_MouseAction = a; }
  MouseAction GetMouseAction() const { return m_MouseAction.load(); }
  void SetMouseFlagIgnore(bool on) { m_MouseFlagIgnore = on; }
  bool GetMouseFlagIgnore() const { return m_MouseFlagIgnore.load(); }
  void SetMonitorRequest(std::uint8_t r) { m_MonitorRequest = r; }
  std::uint8_t GetMonitorRequest() const { return m_MonitorRequest.load(); }
  void SetMaskOffCallback(void* callback) { m_MaskOff = callback; }
  std::string& DisplayID() { return m_DisplayId; }
  KyHandlerSessionServerRc* GetRcHandler() const;
  std::uint64_t GetKeepAliveTicks() const { return m_KeepAliveTicks; }
  // Screen records sent by the transmission loop (kernel output, not the
  // empty sends of an idle pass).
  std::uint64_t ScreenRecordsSent() const { return m_ScreenRecords.load(); }

  // The idle pause of the transmission loop per idle pass (tests shorten it).
  static void SetIdlePauseForTesting(unsigned milliseconds);

 protected:
  void OnBuffersReleasing() override;

 private:
  void InitMembers();
  // Fills and sends a remote-management record in a buffer taken for it.
  int RMSendIn(unsigned char* buffer, unsigned char* block);
  void StartTransmissionThread();
  void JoinTransmission();
  bool SendPiece(bool status);

  std::atomic<bool> m_Transmitting{false};
  // The idle pause of the transmission loop waits here for its time or for
  // the end of the transmission.
  std::mutex m_IdleLock;
  std::condition_variable m_IdleWake;
  std::atomic<bool> m_GraphicsRunning{false};
  std::atomic<bool> m_RefreshRequest{false};
  std::atomic<bool> m_Regrab{false};
  std::atomic<bool> m_MouseFlagIgnore{false};
  std::atomic<MouseAction> m_MouseAction{kPlayInput};
  std::atomic<std::uint8_t> m_MonitorRequest{0xFE};
  std::atomic<bool> m_TunnelStarted{false};
  std::atomic<bool> m_RunLockHeld{true};
  std::atomic<std::uint64_t> m_ScreenRecords{0};
  void* m_MaskOff = nullptr;
  std::uint64_t m_KeepAliveTicks = 0;
  std::atomic<std::uint64_t> m_KeepAliveCounter{0};
  std::string m_DisplayId;

  // The port list or status text going out in pieces.
  std::mutex m_TunnelTextLock;
  std::string m_TunnelText;
  std::uint32_t m_TunnelTextOffset = 0;
  std::uint32_t m_TunnelListFormat = 0;

  // The transmission thread; joined before the session's buffers go.
  std::mutex m_ThreadLock;
  std::thread m_Transmission;
};
