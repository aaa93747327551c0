// The host's event log: which events are wanted where, the 10-character
// code each is written with, and the opening and closing of the local file
// and the security server's log.
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>

#include "base/core/kydebug.hpp"
#include "base/util/string_utils.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/kystation.hpp"
#include "host/kyapphost.hpp"
#include "ktl/hlp/k3hlp_globals.hpp"
#include "ktl/hlp/k3hlp_thread.hpp"
#include "ktl/hlp/k3log_service.hpp"
#include "platform/paths.hpp"

using Config = KyXmlConfigZelvoHost;

namespace {

// The event file the administrator named, or for the configuration's default
// (the user log folder of the product's home platform, "~/Library/Logs") the
// file beside the engine's other logs: the log folder when run as root, else
// the user's state folder, as for the diagnostic log. Its folder is made for
// the owner and the group alone.
std::string LocalEventFile(const char* configured) {
  static const std::string kDefault = expand_path("~/Library/Logs/zelvohost.qlg");
  std::string path = configured;
  if (path == kDefault) {
    const std::string folder =
        getuid() == 0 ? platform::SystemPath(platform::kLogFolder)
                      : expand_path("~/.local/state/zelvo");
    platform::MakeFolders(folder, 0750);
    path = folder + "/zelvohost.qlg";
  }
  return path;
}

// Index 12 of the log requester takes the code from the text ("CODE;text").
constexpr unsigned char kFreeCode = 12;

struct LogCode {
  unsigned attribute;
  unsigned char index;  // kFreeCode: `code` below
  const char* code;
};

constexpr LogCode kCodes[] = {
    {Config::logevt_starthost, 32, nullptr},
    {Config::logevt_stophost, 33, nullptr},
    {Config::logevt_reqhelp, 37, nullptr},
    {Config::logevt_canhelp, 38, nullptr},
    {Config::logevt_startrc, 34, nullptr},
    {Config::logevt_stoprc, 35, nullptr},
    {Config::logevt_pwdrej, 100, nullptr},
    {Config::logevt_caden, 101, nullptr},
    {Config::logevt_startses, kFreeCode, "HSES     +"},
    {Config::logevt_stopses, kFreeCode, "HSES     -"},
    {Config::logevt_loginrej, kFreeCode, "HSECPWLIM!"},
    {Config::logevt_hsttimo, kFreeCode, "HSECTMOUT "},
    {Config::logevt_startchat, kFreeCode, "HSESCHAT +"},
    {Config::logevt_stopchat, kFreeCode, "HSESCHAT -"},
    {Config::logevt_startqfm, kFreeCode, "HSESFXFER+"},
    {Config::logevt_recvfile, kFreeCode, "HSESFXFER+"},
    {Config::logevt_stopqfm, kFreeCode, "HSESFXFER-"},
    {Config::logevt_sendfile, kFreeCode, "HSESFXFER-"},
    {Config::logevt_starttunnel, kFreeCode, "HSESTUN  +"},
    {Config::logevt_stoptunnel, kFreeCode, "HSESTUN  -"},
};

const LogCode* CodeOf(unsigned attribute) {
  for (const LogCode& c : kCodes)
    if (c.attribute == attribute) return &c;
  return nullptr;
}

bool Wanted(Config* config, Config::LogDestination where, unsigned attribute) {
  return config->GetLogItem(where, static_cast<Config::KyAttributeNameZelvoHost>(attribute));
}

}  // namespace

int KyAppHost::LogZelvoEvent(unsigned attribute, const char* text) {
  Config* config = m_Config.get();
  if (config == nullptr) return 1;
  if (config->GetLogWinUse() && Wanted(config, Config::LogDestinationWin, attribute))
    LogZelvoEventToWindowMessage(attribute, text);
  unsigned char mask = 0;
  if (m_LogLocalOpen.load() && Wanted(config, Config::LogDestinationLocally, attribute))
    mask |= K3LOG_TO_FILE;
  if (m_LogQssOpen.load() && Wanted(config, Config::LogDestinationQss, attribute))
    mask |= K3LOG_TO_SERVER;
  if (mask == 0) return 1;
  const LogCode* code = CodeOf(attribute);
  if (code == nullptr) return 0;
  if (code->index != kFreeCode) {
    std::string record = text != nullptr ? text : " ";
    return WriteLogRecord(code->index, record, mask);
  }
  std::string record = std::string(code->code) + ";" + (text != nullptr ? text : "");
  WriteLogRecord(kFreeCode, record, mask);
  return 0;
}

int KyAppHost::WriteLogRecord(unsigned char code, std::string& text, unsigned char mask) {
  const std::string host = GetAutoHostName();
  std::lock_guard<std::mutex> lock(m_AutoNameMutex);
  return K3ReqFillWriteLog(code, &text[0], mask, host.c_str(), &m_LogCounter, nullptr);
}

int KyAppHost::OnOpenLogging() {
  Config* config = m_Config.get();
  if (config == nullptr) return 1;
  const bool local = config->GetLogLocally();
  bool server = config->GetLogQssUse();
  m_LogQssOpen = server;
  if (local) {
    KyString* name = config->GetLogFilename();
    int result = 1;
    if (name != nullptr && name->GetUtf8() != nullptr && *name->GetUtf8() != '\0')
      result = K3SerOpenLog(LocalEventFile(name->GetUtf8()).c_str(), 0, 1);
    m_LogLocalOpen = result == 0;
    if (result != 0 && !server) {
      OnLoggingLocalOpened(result);
      return result;
    }
  }
  if (!local && !server) return 0;
  const int opened = K3ReqOpenLog(nullptr, nullptr);
  if (opened != 0) {
    if (local) OnLoggingLocalOpened(opened);
    if (server) OnLoggingServerOpened(opened);
    return opened;
  }
  if (!server) return 0;
  KyString* serverName = config->GetLogQssHostname();
  if (serverName == nullptr || serverName->GetUtf8() == nullptr || *serverName->GetUtf8() == '\0') {
    m_LogQssOpen = false;
    OnLoggingServerOpened(1);
    return 1;
  }
  KyList<KyStation*>* found = Browse(0, serverName->GetUtf8(), true, 20, 1, 8);
  if (found == nullptr || found->GetCount() == 0) {
    if (found != nullptr) delete found;
    m_LogQssOpen = false;
    OnLoggingServerOpened(1);
    return 1;
  }
  KyStation* first = found->GetAt(0);
  KtlAddr address{};
  address.KtlNet = static_cast<u8>(first->GetNet());
  address.KtlPort = static_cast<u8>(first->GetPort());
  std::memcpy(address.KtlStation, first->GetStation(), 6);
  const int result = K3ReqWriteLogOpenGlobalServer(&address);
  for (int i = 0; i < found->GetCount(); ++i) delete found->GetAt(i);
  delete found;
  OnLoggingServerOpened(result);
  return result;
}

void KyAppHost::CloseLogging() {
  // The requester's thread drops what is still queued when it stops, and a
  // record under way needs its file: the queue (the host's stop record
  // among it) is written out first, the file closed last.
  K3LOGSTATE* state = K3LogGetState();
  for (int i = 0; state->work != nullptr && i < 500; ++i) {
    K3HlpSerializeAccess(K3SEM_LOGREQUEST);
    const bool pending = state->work != nullptr && state->running != 0 &&
                         K3HlpStreamCirStored(&state->queue) > 0;
    K3HlpGiveUpSerialization(K3SEM_LOGREQUEST);
    if (!pending) break;
    K3HlpSleep(10);
  }
  if (m_LogQssOpen.exchange(false)) K3ReqWriteLogCloseGlobalServer();
  K3ReqCloseLog();
  if (m_LogLocalOpen.exchange(false)) K3SerCloseLog();
}

void KyAppHost::SetAutoHostName(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_AutoNameMutex);
  if (!m_AutoHostName.empty()) return;
  std::string custom;
  if (m_Config) m_Config->getLogCustomHostName(custom);
  if (custom.empty()) {
    m_AutoHostName = GetHostname();
    return;
  }
  char computer[128] = {};
  gethostname(computer, sizeof computer - 1);
  const std::string login = host::LoginUserName();
  // One letter after '%': A the connection's station name, I the host name,
  // C the computer, L the login user; "%%" is one '%'.
  std::string out;
  for (std::size_t i = 0; i < custom.size(); ++i) {
    if (custom[i] != '%' || i + 1 >= custom.size()) {
      out += custom[i];
      continue;
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(custom[++i])));
    switch (letter) {
      case 'A': out += name; break;
      case 'I': out += GetHostname(); break;
      case 'C': out += computer; break;
      case 'L': out += login; break;
      case '%': out += '%'; break;
      default: out += '%'; out += custom[i]; break;
    }
  }
  m_AutoHostName = out;
}

std::string KyAppHost::GetAutoHostName() {
  std::lock_guard<std::mutex> lock(m_AutoNameMutex);
  return m_AutoHostName;
}
