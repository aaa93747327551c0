// The host's smaller event rows (event-log entries, messages for the local
// user, chat), the chat relay to the admitted guests and the host's message
// texts.
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/core/kydebug.hpp"
#include "config/host/kyxml_config_zelvo_host.hpp"
#include "framework/kysessionclient.hpp"
#include "host/kyapphost.hpp"
#include "sessionserver/kyhandlersessionserver.hpp"
#include "sessionserver/kysessionsingleserver.hpp"

using Config = KyXmlConfigZelvoHost;

namespace {

// Guests past confirmation (status above 12) are admitted.
bool Admitted(KySession* s, KySessionSingleServer*& out) {
  out = dynamic_cast<KySessionSingleServer*>(s);
  return out != nullptr && out->GetServerStatus() > 12;
}

// The guest takes UTF-8 chat when it has a handler and announced it.
bool TakesUtf8Chat(KySessionSingleServer* s) {
  return s->GetHandler() != nullptr && (s->GetFeatureFlagsEx() & 0x02000000u) != 0;
}

const char* TextOf(KyEvent* event) { return static_cast<const char*>(event->GetDataPointer()); }

// UTF-16 text to UTF-8.
std::string Utf8Of(const unsigned short* text) {
  std::string out;
  for (; *text != 0; ++text) {
    unsigned c = *text;
    if (c >= 0xD800 && c <= 0xDBFF && text[1] >= 0xDC00 && text[1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[1] - 0xDC00);
      ++text;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// UTF-16 text to single bytes (Latin-1; others become '?'), at most 256.
std::string SingleByteOf(const unsigned short* text) {
  std::string out;
  for (; *text != 0 && out.size() < 256; ++text)
    out += static_cast<char>(*text < 0x100 ? *text : '?');
  return out;
}

}  // namespace

const char* KyAppHost::GetMessageFormatI(unsigned id) {
  switch (id) {
    case 4: return "Out of memory";
    case 5: return "Gateway not found";
    case 6: return "No request defined";
    case 7: return "Missing Help Service or Ticket";
    default: return KyApp::GetMessageFormatI(id);
  }
}

// The rows that only log (or show) something. True when the event was
// consumed here; events that go on to KyApp are logged and passed on.
bool KyAppHost::LogEventRow(KyEvent* event) {
  const unsigned type = event->GetType();
  switch (type) {
    case 3: OnMessageModal(static_cast<char*>(event->GetDataPointer())); break;
    case 4: OnMessageNonmodal(static_cast<char*>(event->GetDataPointer())); break;
    case 1301: OnModemString(static_cast<char*>(event->GetDataPointer())); break;
    case 10102: ShowGuestMessage(event); break;
    case 12006: case 12014: case 12018:
      LogZelvoEvent(Config::logevt_pwdrej, nullptr);
      break;
    case 12008: case 12015:
      LogZelvoEvent(Config::logevt_loginrej, nullptr);
      break;
    case 12036: LogZelvoEvent(Config::logevt_startrc, TextOf(event)); break;
    case 12037: LogZelvoEvent(Config::logevt_stoprc, TextOf(event)); break;
    case 12038: LogZelvoEvent(Config::logevt_startqfm, TextOf(event)); break;
    case 12039: LogZelvoEvent(Config::logevt_stopqfm, TextOf(event)); break;
    case 12043: LogZelvoEvent(Config::logevt_caden, nullptr); break;
    case 12044: LogZelvoEvent(Config::logevt_hsttimo, "CA"); break;
    case 12045: LogZelvoEvent(Config::logevt_hsttimo, "AU"); break;
    case 12502: LogZelvoEvent(Config::logevt_startchat, TextOf(event)); break;
    case 12503: LocalUserEndedChat(); break;
    case 12504: LogZelvoEvent(Config::logevt_stopchat, TextOf(event)); break;
    case 65000: hostMonitorHandleEventLoop(); break;
    case 11014:
      if (auto* s = dynamic_cast<KySessionSingleClient*>(event->GetLiveSender())) {
        s->AllocEncryptKeys(nullptr);
        s->FinalizeCallPost(false);
        s->Receive(0, nullptr);
        s->SendInit();
      }
      break;
    case 12041:
      LogZelvoEvent(Config::logevt_hrq_chat_msg, TextOf(event));
      return KyApp::ProcessEventI(event);
    case 12507:
      LogZelvoEvent(Config::logevt_startchat, TextOf(event));
      return KyApp::ProcessEventI(event);
    case 12508:
      LogZelvoEvent(Config::logevt_stopchat, TextOf(event));
      return KyApp::ProcessEventI(event);
    default:
      return false;
  }
  delete event;
  return true;
}

void KyAppHost::ShowGuestMessage(KyEvent* event) {
  const char* text = TextOf(event);
  if (text == nullptr) return;
  Config* config = m_Config.get();
  const bool toWindow = config != nullptr && config->GetLogWinUse() &&
                        config->GetLogItem(Config::LogDestinationWin,
                                           static_cast<Config::KyAttributeNameZelvoHost>(
                                               Config::logevt_hrq_guest_msg));
  if (!toWindow) {
    char shown[257] = {};
    std::strncpy(shown, text, 256);
    OnMessageModal(shown);
  }
  LogZelvoEvent(Config::logevt_hrq_guest_msg, text);
}

void KyAppHost::LocalUserEndedChat() {
  KyPointerList<KySession>* list = GetSessionList();
  for (int i = 0; i < list->GetCount(); ++i) {
    auto* s = dynamic_cast<KySessionSingleServer*>(list->GetAt(i));
    if (s == nullptr || s->GetClientName().empty()) continue;
    const std::string name = s->GetLogClientName();
    char* copy = strdup(name.c_str());
    PostEvent(new KyEvent(s, 12504, 0, 0, copy, 1, nullptr));
    LogZelvoEvent(Config::logevt_stopchat, name.c_str());
    return;
  }
}

// ---------------------------------------------------------------------------
// Chat relay

int KyAppHost::SendChatEx(const unsigned short* text, const void* extra) {
  if (text == nullptr) return 1;
  const std::string utf8 = Utf8Of(text);
  const std::string single = SingleByteOf(text);
  SessionListBlock();
  KyPointerList<KySession>* list = GetSessionList();
  for (int i = 0; i < list->GetCount(); ++i) {
    KySessionSingleServer* s = nullptr;
    if (!Admitted(list->GetAt(i), s)) continue;
    const std::string& bytes = TakesUtf8Chat(s) ? utf8 : single;
    s->SendChatExRaw(reinterpret_cast<const unsigned char*>(bytes.c_str()), extra);
  }
  SessionListRelease();
  return 0;
}

int KyAppHost::SendChatEx(const unsigned char* utf8, const unsigned char* text,
                          const void* extra) {
  SessionListBlock();
  KyPointerList<KySession>* list = GetSessionList();
  for (int i = 0; i < list->GetCount(); ++i) {
    KySessionSingleServer* s = nullptr;
    if (!Admitted(list->GetAt(i), s)) continue;
    const unsigned char* bytes = utf8 != nullptr && TakesUtf8Chat(s) ? utf8 : text;
    if (bytes != nullptr) s->SendChatExRaw(bytes, extra);
  }
  SessionListRelease();
  return 0;
}

int KyAppHost::SendChatEnd() {
  SessionListBlock();
  KyPointerList<KySession>* list = GetSessionList();
  for (int i = 0; i < list->GetCount(); ++i) {
    KySessionSingleServer* s = nullptr;
    if (Admitted(list->GetAt(i), s)) s->SendChat(27);
  }
  SessionListRelease();
  return 0;
}
