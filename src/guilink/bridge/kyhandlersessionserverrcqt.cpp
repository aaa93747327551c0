#include "guilink/bridge/kyhandlersessionserverrcqt.hpp"

#include <cstring>
#include <ctime>

#include "framework/kysessionsingle.hpp"
#include "guilink/bridge/kyapphostqt.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "sessionserver/kysessionsingleserver.hpp"

namespace {

// What a session status means for the agent's window: the state to show (0:
// unchanged) and whether a guest is connected (1), gone (2) or neither (0).
struct StatusStep {
  unsigned char state;
  int step;
};

StatusStep StepOf(int status) {
  if (status == 1025 || status == 1026 || (status >= 1028 && status <= 1035)) {
    return {KyAppHostQt::kStateDisconnecting, 2};
  }
  if (status == 1036) return {KyAppHostQt::kStateRunning, 2};
  if (status == 1) return {KyAppHostQt::kStateConnecting, 2};
  if (status == 5 || status == 6 || status == 9) return {KyAppHostQt::kStateConnecting, 1};
  if (status == 4) return {KyAppHostQt::kStateRunning, 1};
  if (status == 13 || status == 14) return {KyAppHostQt::kStateConnected, 1};
  if (status >= 7 && status <= 12) return {0, 1};
  return {0, 2};
}

const char* CallNameOf(KySession* s) {
  auto* single = dynamic_cast<KySessionSingle*>(s);
  return single != nullptr ? single->GetCallName() : nullptr;
}

}  // namespace

KyHandlerSessionServerRcQt::KyHandlerSessionServerRcQt(KyAppHostQt* bridge) : m_pBridge(bridge) {
  m_nHandlerLock = K3HlpSemAlloc();
  if (m_nHandlerLock != 0) K3HlpInitClearSerialization(m_nHandlerLock);
}

KyHandlerSessionServerRcQt::~KyHandlerSessionServerRcQt() {
  if (m_nHandlerLock != 0) K3HlpSemFree(m_nHandlerLock);
}

void KyHandlerSessionServerRcQt::Lock() {
  if (m_nHandlerLock != 0) K3HlpSerializeAccess(m_nHandlerLock);
}

void KyHandlerSessionServerRcQt::Unlock() {
  if (m_nHandlerLock != 0) K3HlpGiveUpSerialization(m_nHandlerLock);
}

std::string KyHandlerSessionServerRcQt::ShownName(const char* name) {
  if (name == nullptr) return std::string();
  std::string text(name, strnlen(name, kNameMax));
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

int KyHandlerSessionServerRcQt::OnConfirmAccess(KySessionSingleServer* s) {
  Lock();
  std::string name;
  const std::string user = UserName();
  if (!user.empty()) name = ShownName(user.c_str());
  if (name.empty() && s != nullptr) name = ShownName(s->GetCallName());
  if (name.empty()) name = kUnknownGuest;
  const bool granted =
      m_pBridge != nullptr && m_pBridge->GuiConfirmAccessExec(KyCommString(name));
  Unlock();
  return granted ? 13 : 11;
}

int KyHandlerSessionServerRcQt::OnConfirmAccessCancel(KySessionSingleServer*) {
  if (m_pBridge != nullptr) m_pBridge->GuiConfirmAccessCancel();
  return 0;
}

int KyHandlerSessionServerRcQt::OnChatStart(KySessionSingleServerRc*) {
  Lock();
  m_ChatLine.clear();
  SetChatActive(true);
  if (!m_bChatStarted && m_pBridge != nullptr) {
    m_bChatStarted = true;
    Unlock();
    m_pBridge->GuiChatExec();
    Lock();
  }
  Unlock();
  return 0;
}

int KyHandlerSessionServerRcQt::OnChatEnd(KySessionSingleServerRc*) {
  Lock();
  SetChatActive(false);
  if (m_pBridge != nullptr) m_pBridge->GuiChatCancel();
  m_bChatStarted = false;
  Unlock();
  return 0;
}

int KyHandlerSessionServerRcQt::OnChatChar(KySessionSingleServerRc*, std::uint32_t c) {
  Lock();
  if (c < 32) {
    if (!m_ChatLine.empty() && m_pBridge != nullptr) {
      m_pBridge->GuiChatChars(KyCommString(m_ChatLine));
    }
    m_ChatLine.clear();
    if (m_pBridge != nullptr && c == 13) m_pBridge->GuiChatEnter();
    if (m_pBridge != nullptr && c == 8) m_pBridge->GuiChatBackspace();
  } else if (m_ChatLine.size() < kChatLineMax) {
    m_ChatLine.push_back(static_cast<char>(c & 0xFF));
  }
  Unlock();
  return 0;
}

void KyHandlerSessionServerRcQt::OnStatusChanged(KySession* s, int status) {
  Lock();
  if (m_pBridge != nullptr) m_pBridge->GuiExternalLock();
  if (status != 0) {
    const StatusStep step = StepOf(status);
    if (m_pBridge != nullptr && step.state != 0) m_pBridge->GuiWindowState(step.state);
    if (step.step == 1 && !m_bInCall) {
      std::string name = ShownName(CallNameOf(s));
      if (name.empty()) name = kUnknownGuest;
      if (name.find(kUnknownGuest) == std::string::npos) {
        m_HistoryName = name;
        m_bInCall = true;
        if (m_pBridge != nullptr) {
          m_pBridge->GuiHistoryAdd(KyCommDateTime(std::time(nullptr), true), 1,
                                   KyCommString(m_HistoryName));
        }
      }
    } else if (step.step == 2 && m_bInCall) {
      m_bInCall = false;
      if (m_pBridge != nullptr) {
        m_pBridge->GuiHistoryAdd(KyCommDateTime(std::time(nullptr), true), 2,
                                 KyCommString(m_HistoryName));
      }
    }
  }
  if (m_pBridge != nullptr) m_pBridge->GuiExternalUnlock();
  Unlock();
}
