// KyXmlConfigZelvoHost: construction, default document, loading with the
// security-server key check, tag factories and the first-run store.
#include "config/host/kyxml_config_zelvo_host.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstring>
#include <new>
#include <vector>

#include "base/qlog/qlog.hpp"
#include "config/host/kyxml_config_zelvo_host_internal.hpp"
#include "config/kyxml/kyxml_constants.hpp"

using H = KyXmlConfigZelvoHost;

namespace zelvo_host_config {

qlog::logger& logger() {
  static qlog::logger instance("config");
  return instance;
}

KyXmlAttributeNumber* AddNumber(KyXmlTagInstance* tag, unsigned id, int value) {
  KyXmlTagSyntax* syntax = tag != nullptr ? tag->GetSyntax() : nullptr;
  KyXmlAttributeSyntax* a = syntax != nullptr ? syntax->GetNumericAttributeValueOf(id) : nullptr;
  if (a == nullptr) return nullptr;
  auto* attribute = new (std::nothrow) KyXmlAttributeNumber(a);
  if (attribute == nullptr) return nullptr;
  if (a->GetType() == KYXML_TYPE_ENUM) {
    attribute->SetEnumValue(static_cast<unsigned>(value));
  } else {
    attribute->SetValue(value);
  }
  if (tag->AddAttributeNumber(attribute) == 0) {
    delete attribute;
    return nullptr;
  }
  return attribute;
}

KyXmlAttributeString* AddString(KyXmlTagInstance* tag, unsigned id, const char* latin1) {
  return AddString(tag, id, KyString(latin1 != nullptr ? latin1 : "", false));
}

KyXmlAttributeString* AddString(KyXmlTagInstance* tag, unsigned id, const KyString& text) {
  KyXmlTagSyntax* syntax = tag != nullptr ? tag->GetSyntax() : nullptr;
  KyXmlAttributeSyntax* a = syntax != nullptr ? syntax->GetStringAttributeValueOf(id) : nullptr;
  if (a == nullptr) return nullptr;
  auto* attribute = new (std::nothrow) KyXmlAttributeString(text, a);
  if (attribute == nullptr) return nullptr;
  if (tag->AddAttributeString(attribute) == 0) {
    delete attribute;
    return nullptr;
  }
  return attribute;
}

bool IsWellFormedPublicKey(const char* text) {
  static const char kHeader[] = "-----BEGIN PUBLIC KEY-----";
  static const char kFooter[] = "-----END PUBLIC KEY-----";
  if (text == nullptr) return false;
  const size_t length = std::strlen(text);
  const size_t header = sizeof(kHeader) - 1;
  const size_t footer = sizeof(kFooter) - 1;
  if (length <= 50 || std::strncmp(text, kHeader, header) != 0 ||
      std::strcmp(text + length - footer, kFooter) != 0) {
    return false;
  }
  BIO* bio = BIO_new_mem_buf(text, static_cast<int>(length));
  if (bio == nullptr) return false;
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (key == nullptr) return false;
  const bool rsa = EVP_PKEY_base_id(key) == EVP_PKEY_RSA;
  EVP_PKEY_free(key);
  return rsa;
}

}  // namespace zelvo_host_config

using namespace zelvo_host_config;

KyXmlConfigZelvoHost::KyXmlConfigZelvoHost(bool portalOnly) : portalOnly_(portalOnly) {
  SetNameLists(0, KyXmlConfigZelvoHost_tags_xm, KyXmlConfigZelvoHost_attribs_xm,
               KyXmlConfigZelvoHost_enums_xm);
  SetNameLists(1, KyXmlConfigZelvoHost_tags_uk, KyXmlConfigZelvoHost_attribs_uk,
               KyXmlConfigZelvoHost_enums_uk);
  LoadSyntax();  // a schema that failed half-way stays as far as it got
  // host.xml names its tags and attributes, whichever way it is stored.
  SetTagFormat(2);
}

KyXmlConfigZelvoHost::~KyXmlConfigZelvoHost() = default;

const char* KyXmlConfigZelvoHost::Doctype() {
  return "ZelvoHost";
}

KyXmlTagInstance* KyXmlConfigZelvoHost::JumpLocal(std::initializer_list<unsigned> below) {
  unsigned path[16];
  unsigned count = 0;
  path[count++] = TAG_configuration;
  path[count++] = TAG_local_configuration;
  for (unsigned id : below) {
    if (count == std::size(path)) return nullptr;
    path[count++] = id;
  }
  return Jump(path, count);
}

unsigned KyXmlConfigZelvoHost::LoadDefault() {
  unsigned result = KyXmlConfig::LoadDefault();
  if (result != 0) return result;
  KyXmlAttributeNumber* mode =
      NumberOf(JumpLocal({TAG_guest_users, TAG_guest_security}), guest_security_mode);
  if (mode != nullptr) mode->SetEnumValue(ENUM_system_authentication);
  SetDebugLogDefaults();
  AddHttpConnection();
  return 0;
}

void KyXmlConfigZelvoHost::SetDebugLogDefaults() {
  KyXmlTagInstance* debugLog = GetDebugLogTag();
  if (debugLog == nullptr) return;
  auto setEnum = [this](KyXmlTagInstance* tag, unsigned value) {
    if (KyXmlAttributeNumber* a = NumberOf(tag, level)) a->SetEnumValue(value);
  };
  auto setNumber = [this](KyXmlTagInstance* tag, unsigned id, int value) {
    if (KyXmlAttributeNumber* a = NumberOf(tag, id)) a->SetValue(value);
  };
  auto setText = [this](KyXmlTagInstance* tag, unsigned id, const char* text) {
    if (KyXmlAttributeString* a = StringOf(tag, id)) a->SetValue(text, false);
  };
  setEnum(debugLog, ENUM_trace);
  setNumber(debugLog, enabled, 1);
  setEnum(debugLog->GetFirstChildTagOfType(TAG_syslog), ENUM_no_log);
  setEnum(debugLog->GetFirstChildTagOfType(TAG_console), ENUM_no_log);
  KyXmlTagInstance* file = debugLog->GetFirstChildTagOfType(TAG_file);
  setEnum(file, ENUM_info);
  setText(file, logs_folder, DEFAULT_DEBUG_FILE_LOG_FOLDER);
  setText(file, folder_old, DEFAULT_DEBUG_FILE_LOG_OLD_FOLDER);
  setNumber(file, rotation_size, 10);
  setNumber(file, max_size, 40);
  setNumber(file, min_free_space, 10);
}

unsigned KyXmlConfigZelvoHost::AddHttpConnection() {
  KyXmlTagInstance* profiles = JumpLocal({TAG_host_computer, TAG_communication, TAG_profiles});
  if (profiles == nullptr) return 1;
  KyXmlTagInstance* http = createTagForTag(profiles, TAG_tcp);
  if (http == nullptr) return 1;
  AddNumber(http, H::http, 1);
  AddNumber(http, receiveport, 80);
  AddNumber(http, sendport, 0);
  AddNumber(http, profile_enable, 0);
  AddString(http, profile_name, "HTTP 1");
  if (profiles->AddChild(http) == 0) {
    delete http;
    return 1;
  }
  return 0;
}

unsigned KyXmlConfigZelvoHost::LoadFile(const char* path, bool strict, const char* key) {
  unsigned result = KyXmlConfig::LoadFile(path, strict, key);
  validateContent();
  return result;
}

unsigned KyXmlConfigZelvoHost::LoadFile(const wchar_t* path, bool strict, const char* key) {
  unsigned result = KyXmlConfig::LoadFile(path, strict, key);
  validateContent();
  return result;
}

void KyXmlConfigZelvoHost::validateContent() {
  KyXmlAttributeString* attribute = GetSecurityServerPublicKeyAttribute();
  if (attribute == nullptr) return;
  const KyString* value = attribute->GetValue();
  if (value == nullptr || IsWellFormedPublicKey(value->GetUcs1())) return;
  static const char kMessage[] =
      "The security server public key (security_server_group_ID) is not a readable RSA "
      "public key in PEM form; security server login is disabled until it is corrected";
  QLOG_ERROR(logger()) << kMessage;
  if (KyXmlMessageHandler* handler = GetMessageHandler()) handler->HandleMessage(kMessage);
}

KyXmlTagInstance* KyXmlConfigZelvoHost::createTagForSyntax(KyXmlTagSyntax* parent, int tagId) {
  if (parent == nullptr) return nullptr;
  for (unsigned i = 0; i < parent->GetNumChildren(); ++i) {
    KyXmlTagSyntax* child = parent->GetChild(i);
    if (child != nullptr && child->GetId() == static_cast<unsigned>(tagId)) {
      return new (std::nothrow) KyXmlTagInstance(child);
    }
  }
  return nullptr;
}

KyXmlTagInstance* KyXmlConfigZelvoHost::createTagForTag(KyXmlTagInstance* parent, int tagId) {
  if (parent == nullptr) return nullptr;
  return createTagForSyntax(parent->GetSyntax(), tagId);
}

unsigned KyXmlConfigZelvoHost::StoreFirstRunFile(const char* path) {
  const KyXmlLanguage language = GetLanguage();
  const KyXmlTagFormat format = GetTagFormat();
  SetLanguage(0);
  SetTagFormat(2);
  unsigned result = StoreFile(path, 2, false, nullptr);
  SetTagFormat(format);
  SetLanguage(language);
  return result;
}
