// The handler that the GUI bridge gives every remote-control server session:
// the confirm-access prompt and the guest's chat go to the local user, and
// every status change reaches the agent's window state and history.
#pragma once

#include <cstdint>
#include <string>

#include "sessionserver/kyhandlersessionserverrc.hpp"

class KyAppHostQt;
class KySession;

class KyHandlerSessionServerRcQt : public KyHandlerSessionServerRc {
 public:
  static constexpr const char* kUnknownGuest = "[Unknown Guest]";
  static constexpr std::size_t kNameMax = 255;
  static constexpr std::size_t kChatLineMax = 1023;

  explicit KyHandlerSessionServerRcQt(KyAppHostQt* bridge);
  ~KyHandlerSessionServerRcQt() override;

  const char* GetRuntimeClass() override { return "KyHandlerSessionServerRcQt"; }
  // 13 when the local user admits the guest, else 11. Holds the handler
  // lock for the whole prompt.
  int OnConfirmAccess(KySessionSingleServer* s) override;
  // Ends an open prompt without taking the handler lock.
  int OnConfirmAccessCancel(KySessionSingleServer* s) override;
  int OnChatStart(KySessionSingleServerRc* s) override;
  int OnChatEnd(KySessionSingleServerRc* s) override;
  int OnChatChar(KySessionSingleServerRc* s, std::uint32_t character) override;
  void OnStatusChanged(KySession* s, int status) override;

  // A call name as shown: trailing blanks removed, at most 255 characters.
  static std::string ShownName(const char* name);

 private:
  void Lock();
  void Unlock();

  KyAppHostQt* m_pBridge;
  unsigned m_nHandlerLock = 0;
  std::string m_HistoryName = kUnknownGuest;
  bool m_bInCall = false;
  bool m_bChatStarted = false;
  std::string m_ChatLine;
};
