// The handler of a remote-control guest session: in front of the login
// handler's command table it takes the commands of a logged-in guest
// (keyboard and mouse input, chat, the screen transmission's settings,
// blanking, keyboard lock, remote management and forwarded TCP data).
//
// Every command is read within the bytes the guest sent; one that claims
// more closes the session. Commands act only once the guest is admitted
// (status 13 or 14); while the local user is asked (status 9) only the
// extra information is taken, and before the login every command of this
// table closes the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sessionserver/kyhandlersessionserver.hpp"

class KySessionSingleServerRc;
class KyInputPlayer;
namespace TunnelConfig {
class TunnelConfig;
}
namespace tunnel {
class Manager;
class NotificationAcceptorBase;
}

namespace sessionserver {

// The destination check of one pump run: a connection whose destination the
// host's tunnel configuration allows connects, every other one is closed.
std::unique_ptr<tunnel::NotificationAcceptorBase> MakePortFilter(tunnel::Manager& manager);

// The tunnel of one guest: a manager that holds each forwarded connection
// until the host's tunnel configuration allows its destination, and the
// pump thread that sends the manager's frames to the guest.
class TunnelHandler {
 public:
  explicit TunnelHandler(KySessionSingleServerRc* session);
  ~TunnelHandler();
  TunnelHandler(const TunnelHandler&) = delete;
  TunnelHandler& operator=(const TunnelHandler&) = delete;

  // Starts the manager and the pump; nothing when the pump runs.
  void start();
  // Stops the manager and waits for the pump.
  void stop();
  tunnel::Manager& manager() { return *manager_; }
  bool running() const { return thread_.joinable(); }

 private:
  KySessionSingleServerRc* session_;
  std::unique_ptr<tunnel::Manager> manager_;
  std::thread thread_;
};

}  // namespace sessionserver

class KyHandlerSessionServerRc : public KyHandlerSessionServer {
 public:
  KyHandlerSessionServerRc();
  ~KyHandlerSessionServerRc() override;

  const char* GetRuntimeClass() override { return "KyHandlerSessionServerRc"; }
  const char* GetMessageFormatI(unsigned id) override;
  int OnClose(KySessionSingleServer* s) override { return 0; }
  int OnOpen(KySessionSingleServer* s) override { return 0; }
  std::uint32_t OnParseCommandFromClient(KySessionSingleServer* s, unsigned char* p,
                                         std::uint32_t n) override;

  // Readies the handler for a new guest.
  void Create();

  virtual std::uint32_t OnParseChat(KySessionSingleServerRc* s, unsigned char* p, std::uint32_t n);
  virtual int OnChatStart(KySessionSingleServerRc*) { return 0; }
  virtual int OnChatEnd(KySessionSingleServerRc*) { return 0; }
  virtual int OnChatChar(KySessionSingleServerRc*, std::uint32_t) { return 0; }
  virtual int OnChatUTF8(KySessionSingleServerRc*, const unsigned char*, std::uint32_t) {
    return 0;
  }
  virtual std::uint32_t OnParseGuestExInfo(KySessionSingleServerRc* s, unsigned char* p,
                                           std::uint32_t n);
  virtual std::uint32_t OnParseMouseMove(KySessionSingleServerRc* s, unsigned char* p,
                                         std::uint32_t n);
  virtual std::uint32_t OnParseScancode(KySessionSingleServerRc* s, unsigned char* p,
                                        bool scrambled, std::uint32_t n);
  virtual std::uint32_t OnParseUnicode(KySessionSingleServerRc* s, unsigned char* p,
                                       bool scrambled, std::uint32_t n);
  virtual std::uint32_t OnParseLockKeyboard(KySessionSingleServerRc* s, unsigned char* p,
                                            std::uint32_t n);
  virtual std::uint32_t OnParseKeyboardFlags(KySessionSingleServerRc*, unsigned char*,
                                             std::uint32_t) {
    return 3;
  }
  virtual std::uint32_t OnParseBlankDisplay(KySessionSingleServerRc* s, unsigned char* p,
                                            std::uint32_t n);
  virtual std::uint32_t OnParseBootHostComputer(KySessionSingleServerRc*, unsigned char*,
                                                std::uint32_t) {
    return 1;
  }
  virtual std::uint32_t OnParseDisconnect(KySessionSingleServerRc* s);
  virtual std::uint32_t OnParseMultiChatLine(KySessionSingleServerRc* s, unsigned char* p,
                                             std::uint32_t n);
  virtual std::uint32_t OnParseRemoteManagement(KySessionSingleServerRc* s, unsigned char* p,
                                                std::uint32_t n);
  virtual std::uint32_t OnParseTunnelData(KySessionSingleServerRc* s, const unsigned char* data,
                                          std::uint32_t left);
  virtual std::uint32_t OnCompressionChanged(std::uint32_t mode) { return mode; }
  virtual void OnStatusChanged(KySession*, int) {}

  // Remote management: this platform has none.
  void CleanupRemoteManagent(bool) {}
  bool IsRemoteManagementSupported(KySessionSingleServerRc*) { return false; }
  int RemoteManagementSend(unsigned char*, int) { return 0; }

  void PostChatChar(std::uint32_t character, KySessionSingleServerRc* s) {
    OnChatChar(s, character);
  }
  int ParseUTF8Char(KySessionSingleServerRc* s, const unsigned char* bytes, int count);

  // Stops the tunnel and waits for its pump (the session is closing).
  void StopTunnel();
  sessionserver::TunnelHandler* GetTunnelHandler() { return m_Tunnel.get(); }

  // What the guest asked of the screen transmission.
  bool IsChatActive() const { return m_ChatActive.load(); }
  void SetChatActive(bool on) { m_ChatActive = on; }
  bool ScreenWanted() const { return m_ScreenWanted.load(); }
  int GetColorBits() const { return m_ColorBits.load(); }
  int GetCompression() const { return m_Compression.load(); }
  int GetGraphicsMode() const { return m_GraphicsMode; }
  std::uint8_t GetEncoderOption1() const { return m_EncoderOption1; }
  std::uint8_t GetEncoderOption2() const { return m_EncoderOption2; }
  std::uint16_t GetExtraValue() const { return m_ExtraValue; }
  bool MousePositionAllowed() const { return m_MousePositionAllowed; }
  std::uint32_t GetScrambleIndex() const { return m_ScrambleIndex; }

 private:
  // Whether a command of this table may act in the session's status; a
  // command that may not either closes the session (before the login) or
  // is dropped with the rest of the run (*used set).
  bool RcCommandAllowed(KySessionSingleServerRc* s, std::uint8_t code, std::uint32_t* used);
  KyInputPlayer* InputPlayer(KySessionSingleServerRc* s);
  std::uint32_t Invalid(KySessionSingleServerRc* s, const char* what);
  void PostNamed(KySessionSingleServerRc* s, unsigned type);

  std::atomic<bool> m_ChatActive{false};
  std::uint32_t m_ChatMode = 0;
  std::atomic<bool> m_ScreenWanted{false};
  std::uint16_t m_ExtraValue = 0;
  std::atomic<int> m_ColorBits{-1};
  std::atomic<int> m_Compression{0};
  int m_GraphicsMode = 1;
  std::uint32_t m_ScrambleIndex = 0;
  std::uint16_t m_View[4] = {};
  std::uint8_t m_ViewFlag = 0;
  bool m_MousePositionAllowed = false;
  std::uint8_t m_EncoderOption1 = 0, m_EncoderOption2 = 0;
  int m_MonitorOrigin[2] = {};
  std::mutex m_TunnelLock;
  std::unique_ptr<sessionserver::TunnelHandler> m_Tunnel;
};
