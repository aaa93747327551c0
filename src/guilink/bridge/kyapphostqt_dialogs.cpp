// Questions to the local user (confirm access, close confirmation,
// maintenance password), the chat window and the configuration editor.
//
// Each question runs as a blocking call on the thread that needs the answer:
// it marks its kind busy and waiting, sends one opening message and polls
// until the answer, a cancellation or the agent's sign-off clears the
// waiting flag. There is no time-out of its own.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "auth/host_password.hpp"
#include "base/qlog/qlog.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/kyevent.hpp"
#include "guilink/bridge/kyapphostqt.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/kyu/kyu.hpp"
#include "platform/paths.hpp"
#include "platform/process/process.hpp"
#include "sessionserver/kysessionsingleserver.hpp"

// ---------------------------------------------------------------------------
// Confirm access

bool KyAppHostQt::GuiConfirmAccessExec(const KyCommString& guestName) {
  if (!m_bCreated.load()) return false;
  if (!GuiForceRunning(true)) return false;
  GuiStateLock();
  if (!m_bSignedOn || m_bConfirmActive) {
    GuiStateUnlock();
    return false;
  }
  m_bConfirmActive = true;
  const OwnExchange own(m_bConfirmActive);
  m_bConfirmWaiting = true;
  m_bConfirmGranted = false;
  ++m_confirmRound;
  GuiStateUnlock();
  KyCommKG_ConfirmAccessPrompt prompt(guestName);
  if (!GuiCommSend(prompt, false)) {
    GuiStateLock();
    m_bConfirmActive = false;
    GuiStateUnlock();
    return false;
  }
  GuiStateLock();
  WaitAnswer(m_bConfirmWaiting);
  // Only an answer given while the agent was still signed on counts.
  const bool granted = m_bConfirmGranted && !m_bConfirmWaiting;
  m_bConfirmActive = false;
  GuiStateUnlock();
  return granted;
}

void KyAppHostQt::GuiConfirmAccessCancel() {
  if (!m_bCreated.load()) return;
  GuiStateLock();
  if (!m_bSignedOn || !m_bConfirmActive) {
    GuiStateUnlock();
    return;
  }
  m_bConfirmWaiting = false;
  m_bConfirmGranted = false;
  const unsigned round = m_confirmRound;
  while (m_bConfirmActive && m_confirmRound == round) {
    GuiStateUnlock();
    K3HlpSleep(250);
    GuiStateLock();
  }
  GuiStateUnlock();
  SendNothing(kKyCommMsgConfirmAccessClose);
}

// ---------------------------------------------------------------------------
// Close confirmation

bool KyAppHostQt::GuiCloseExec() {
  if (!m_bCreated.load()) return true;
  GuiStateLock();
  if (!m_bSignedOn || m_bCloseActive || HostActionEnded()) {
    GuiStateUnlock();
    return true;
  }
  m_bCloseActive = true;
  const OwnExchange own(m_bCloseActive);
  m_bCloseWaiting = true;
  m_bCloseAnswer = true;
  GuiStateUnlock();
  if (!SendNothing(kKyCommMsgCloseConfirmOpen)) {
    GuiStateLock();
    m_bCloseActive = false;
    GuiStateUnlock();
    return true;
  }
  GuiStateLock();
  WaitAnswer(m_bCloseWaiting);
  bool result = true;
  if (m_bSignedOn) {
    result = m_bCloseAnswer;
    GuiStateUnlock();
    SendNothing(kKyCommMsgCloseConfirmClose);
    GuiStateLock();
  }
  m_bCloseActive = false;
  GuiStateUnlock();
  return result;
}

// ---------------------------------------------------------------------------
// Maintenance password

bool KyAppHostQt::GuiPasswordExec(KyCommString& text) {
  text = KyCommString();
  if (!m_bCreated.load()) return false;
  GuiStateLock();
  if (!m_bSignedOn || m_bPasswordActive || HostActionEnded()) {
    GuiStateUnlock();
    return false;
  }
  m_bPasswordActive = true;
  const OwnExchange own(m_bPasswordActive);
  m_bPasswordWaiting = true;
  m_bPasswordSubmitted = false;
  GuiStateUnlock();
  if (!SendNothing(kKyCommMsgPasswordOpen)) {
    GuiStateLock();
    m_bPasswordActive = false;
    GuiStateUnlock();
    return false;
  }
  GuiStateLock();
  WaitAnswer(m_bPasswordWaiting);
  const bool submitted = m_bPasswordSubmitted && !m_bPasswordWaiting;
  if (submitted) text = m_PasswordText;
  m_PasswordText = KyCommString();
  m_bPasswordActive = false;
  GuiStateUnlock();
  return submitted;
}

bool KyAppHostQt::GuiPasswordCheck() {
  if (!m_bCreated.load() || !GuiForceRunning(true) || !GuiSignedOn()) return false;
  // After wrong answers the next check waits a while, longer with every
  // wrong answer in a row, so the password cannot be tried at speed.
  const auto now = Now();
  if (now < m_PasswordNotBefore) {
    DelaySleep(std::chrono::duration_cast<std::chrono::milliseconds>(m_PasswordNotBefore - now));
  }
  std::string stored;
  KyXmlConfigZelvoHost* config = GetConfig();
  if (config != nullptr) {
    if (KyString* value = config->GetMaintenancePassword()) {
      if (value->GetUcs1() != nullptr) stored = value->GetUcs1();
    }
  }
  KyCommString entered;
  if (!GuiPasswordExec(entered)) return false;
  const bool right = passwordcrypt::verifyPassword(
      entered.str(), stored.c_str(), passwordcrypt::legacyDesParamsOf(config),
      passwordcrypt::PASSWORD_VERIFY_CASE_SENSITIVE);
  if (right) {
    m_nPasswordFailures = 0;
    m_PasswordNotBefore = {};
    SendNothing(kKyCommMsgPasswordRight);
    return true;
  }
  ++m_nPasswordFailures;
  auto delay = kPasswordDelayStep * m_nPasswordFailures;
  if (delay > kPasswordDelayMax) delay = kPasswordDelayMax;
  m_PasswordNotBefore = Now() + delay;
  SendNothing(kKyCommMsgPasswordWrong);
  return false;
}

// ---------------------------------------------------------------------------
// Configuration editor

// The editor runs as root in a session of its own, with its arguments as
// they are: no shell sees the title or the paths.
void KyAppHostQt::StartConfigurationEditor(const char* title) {
  const std::string program = EditorProgram();
  std::vector<std::string> args{program,
                                "-f",
                                platform::SystemPath(platform::kHostXml),
                                "-i",
                                platform::SystemPath("/Applications/ZelvoHost.app/Contents/Resources"),
                                "-d",
                                "ZelvoHost",
                                "-t",
                                title != nullptr ? title : ""};
  std::vector<std::string> env;
  for (const char* name : {"DISPLAY", "XAUTHORITY", "PATH", "LANG"}) {
    const char* value = getenv(name);
    if (value != nullptr) env.push_back(std::string(name) + "=" + value);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // None of the signals the engine blocks or ignores stays so in the editor.
  int result = platform::process::SetDefaultSignals(&attr);
  posix_spawn_file_actions_t actions;  // no descriptor of the engine's beyond 0-2
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (result == 0)
    result = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  std::string line;
  for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
  QLOG_INFO(qlog::default_logger()) << "CommandLine: " << line << " " << result;
  if (result == 0) {
    std::thread([pid] {
      int status = 0;
      waitpid(pid, &status, 0);
    }).detach();
  }
}

// ---------------------------------------------------------------------------
// Chat window

bool KyAppHostQt::GuiChatExec() {
  if (!m_bCreated.load()) return false;
  GuiStateLock();
  m_bChatWanted = true;
  ++m_nChatRequests;
  // A chat thread under way shows this chat too; it counts as under way
  // from here, so that the bridge's end waits for it also while it is still
  // starting the agent.
  const bool start = !m_bChatThread;
  m_bChatThread = true;
  GuiStateUnlock();
  if (!start) return true;
  if (K3HlpBeginThread(&KyAppHostQt::GuiThreadChat, 0, this) == 0xFFFFFFFFu) {
    GuiStateLock();
    m_bChatThread = false;
    GuiStateUnlock();
    return false;
  }
  return true;
}

void KyAppHostQt::GuiThreadChat(void* self) { static_cast<KyAppHostQt*>(self)->ChatThread(); }

void KyAppHostQt::ChatThread() {
  const OwnExchange own(m_bChatActive);
  bool running = GuiForceRunning(true);
  int again = 0;
  GuiStateLock();
  for (;;) {
    // The chat was ended meanwhile, or the bridge is going.
    if (!m_bChatWanted || GuiEnding()) break;
    if (running && m_bSignedOn) {
      const unsigned request = m_nChatRequests;
      m_bChatActive = true;
      m_bChatWaiting = true;
      m_bChatClosedLocally = false;
      GuiStateUnlock();
      const bool sent = SendNothing(kKyCommMsgChatOpen);
      GuiStateLock();
      if (sent) WaitAnswer(m_bChatWaiting);
      if (sent && m_bSignedOn) {
        // The guest, the local user or the end of all exchanges ended the
        // chat: the window closes.
        if (!m_bChatClosedLocally) {
          GuiStateUnlock();
          SendNothing(kKyCommMsgChatClose);
          GuiStateLock();
        }
        m_bChatActive = false;
        // The guest opened a chat again while this window was closing.
        if (m_bChatWanted && m_nChatRequests != request) continue;
        // The end of all exchanges closed the window of a chat the guest
        // still has: the guest is told that it ended.
        if (m_bChatWanted && !GuiEnding()) ChatEndForGuest();
        break;
      }
      m_bChatActive = false;
    }
    // No agent shows the chat: none signed on in time, or the agent signed
    // off (or its link ended) with the chat open, taking the window with it
    // or never having seen the chat open that crossed its sign-off. An agent
    // started again shows it; after a few tries the guest's chat ends
    // instead, so that the guest does not chat on with no window.
    if (++again > ChatAgainMax()) {
      if (m_bChatWanted && !GuiEnding()) ChatEndForGuest();
      break;
    }
    GuiStateUnlock();
    running = ChatAgentAgain();
    GuiStateLock();
  }
  m_bChatThread = false;
  // Nothing of the bridge is touched from here on: it may be gone.
  GuiStateUnlock();
}

bool KyAppHostQt::ChatAgentAgain() {
  auto wanted = [this] {
    GuiStateLock();
    const bool chat = m_bChatWanted;
    GuiStateUnlock();
    return chat && !GuiEnding();
  };
  // An agent that signed off ends only a moment later, and the bridge starts
  // no agent beside one of its own that still runs: that one is given a
  // while to end first.
  for (int i = 0; i < 100 && m_pAgentRunning->load() > 0 && wanted() && !GuiSignedOn(); ++i) {
    K3HlpSleep(100);
  }
  return wanted() && GuiForceRunning(true);
}

void KyAppHostQt::ChatEndForGuest() {
  m_bChatWanted = false;
  PostEvent(new KyEvent(this, kKyEventChatEndLocal, 0, 0, 0u, nullptr));
}

bool KyAppHostQt::ChatActive() {
  if (!m_bCreated.load()) return false;
  GuiStateLock();
  const bool active = m_bSignedOn && m_bChatActive;
  GuiStateUnlock();
  return active;
}

void KyAppHostQt::GuiChatChars(const KyCommString& text) {
  if (!ChatActive()) return;
  KyCommKG_ChatChars chars(text);
  GuiCommSend(chars, false);
}

void KyAppHostQt::GuiChatEnter() {
  if (ChatActive()) SendNothing(kKyCommMsgChatEnterToAgent);
}

void KyAppHostQt::GuiChatBackspace() {
  if (ChatActive()) SendNothing(kKyCommMsgChatBackspaceToAgent);
}

void KyAppHostQt::GuiChatCancel() {
  if (!m_bCreated.load()) return;
  GuiStateLock();
  m_bChatWanted = false;
  if (m_bSignedOn && m_bChatActive) m_bChatWaiting = false;
  GuiStateUnlock();
}

void KyAppHostQt::GuiHostChatStart() {
  if (!m_bCreated.load()) return;
  GuiStateLock();
  const bool start = m_bSignedOn && !m_bChatActive;
  GuiStateUnlock();
  // The chat opens with the first admitted guest; its handler then opens the
  // chat window through the chat thread.
  if (start) Chat();
}

void KyAppHostQt::GuiHostChatStop() {
  if (!m_bCreated.load()) return;
  GuiStateLock();
  if (m_bSignedOn && m_bChatActive) {
    PostEvent(new KyEvent(this, kKyEventChatEndLocal, 0, 0, 0u, nullptr));
    m_bChatWaiting = false;
    m_bChatClosedLocally = true;
    m_bChatWanted = false;
  }
  GuiStateUnlock();
}

void KyAppHostQt::GuiHostChatChars(const char* text) {
  if (!ChatActive() || text == nullptr) return;
  KySessionSingleServer* session = nullptr;
  if (GetActiveSession(session)) session->SendChat(text);
}
