// KyXmlConfig: ownership, loading, names, cursor, messages and drawing.
#include "config/kyxml/kyxml_config.hpp"

#include <new>

#include "config/kyxml/kyxml_constants.hpp"
#include "config/kyxml/kyxml_keys.hpp"

KyXmlConfig::KyXmlConfig() {
  // A tree instance takes the next serial of the process-wide counter: made
  // under the lock, so it cannot land in the middle of another
  // configuration's load or default build.
  KyXmlGlobalLock lock;
  document_ = new KyXmlTree();
  KyXmlConfig::LoadSyntax();
}

KyXmlConfig::~KyXmlConfig() {
  delete tagMap_;
  delete attributeMap_;
  delete document_;
  delete schema_;
}

unsigned KyXmlConfig::LoadSyntax() {
  KyXmlTreeSyntax* fresh = new (std::nothrow) KyXmlTreeSyntax();
  if (fresh == nullptr) return kyxml::kOutOfMemory;
  delete schema_;
  schema_ = fresh;
  syntaxCursor_ = nullptr;
  return 0;
}

const char* KyXmlConfig::Doctype() {
  return "DoctypeNone";
}

void KyXmlConfig::PrepareLoad() {
  delete document_;
  document_ = new KyXmlTree();
  cursor_ = nullptr;
  kyXmlGlobalCounter = 0;
  document_->SetMessageHandler(handler_);
  delete tagMap_;
  delete attributeMap_;
  tagMap_ = new KyNamespace();
  attributeMap_ = new KyNamespace();
  for (int n = 1;; ++n) {
    const char* name = GetString(n, tags_[language_]);
    if (name == nullptr || n > 0xFFFE) break;
    tagMap_->Set(name, static_cast<unsigned short>(n));
  }
  for (int n = 1;; ++n) {
    const char* name = GetString(n, attributes_[language_]);
    if (name == nullptr || n > 0xFFFE) break;
    attributeMap_->Set(name, static_cast<unsigned short>(n));
  }
}

unsigned KyXmlConfig::LoadFile(const char* path, bool strict, const char* key) {
  if (path == nullptr) return LoadDefault();
  KyXmlGlobalLock lock;
  RemoveStaleTemporaries(path);
  kyxml::RefreshProtectionKeys();
  PrepareLoad();
  return document_->LoadFile(path, schema_, strict, key, this);
}

unsigned KyXmlConfig::LoadFile(const wchar_t* path, bool strict, const char* key) {
  if (path == nullptr) return LoadDefault();
  KyXmlGlobalLock lock;
  PrepareLoad();
  return kyxml::kFileUnreadable;
}

unsigned KyXmlConfig::Load(const char* text, bool strict, const char* key) {
  KyXmlGlobalLock lock;
  kyxml::RefreshProtectionKeys();
  PrepareLoad();
  return document_->Load(text, schema_, strict, key, this);
}

unsigned KyXmlConfig::LoadDefault() {
  if (schema_ == nullptr) return kyxml::kOutOfMemory;
  KyXmlGlobalLock lock;
  delete document_;
  document_ = new KyXmlTree();
  cursor_ = nullptr;
  kyXmlGlobalCounter = 0;
  document_->SetMessageHandler(handler_);
  schema_->LoadDefault(this);
  return 0;
}

// ---------------------------------------------------------------------------
// Names

void KyXmlConfig::SetNameLists(KyXmlLanguage language, const char* tags, const char* attributes,
                               const char* enums) {
  if (language >= 5) return;
  tags_[language] = tags;
  attributes_[language] = attributes;
  enums_[language] = enums;
}

KyXmlLanguage KyXmlConfig::SetLanguage(KyXmlLanguage language) {
  if (language < 5 && tags_[language] != nullptr && attributes_[language] != nullptr &&
      enums_[language] != nullptr) {
    language_ = language;
  }
  return language_;
}

const char* KyXmlConfig::GetTagName(unsigned id) const {
  return GetString(static_cast<int>(id), tags_[language_]);
}
const char* KyXmlConfig::GetAttributeName(unsigned id) const {
  return GetString(static_cast<int>(id), attributes_[language_]);
}
const char* KyXmlConfig::GetEnumName(unsigned id) const {
  return GetString(static_cast<int>(id), enums_[language_]);
}

static KyXmlLanguage KnownLanguage(KyXmlLanguage language) {
  return language == 1 ? 1 : 0;
}

const char* KyXmlConfig::GetTagName(unsigned id, KyXmlLanguage language) const {
  return GetString(static_cast<int>(id), tags_[KnownLanguage(language)]);
}
const char* KyXmlConfig::GetAttributeName(unsigned id, KyXmlLanguage language) const {
  return GetString(static_cast<int>(id), attributes_[KnownLanguage(language)]);
}
const char* KyXmlConfig::GetEnumName(unsigned id, KyXmlLanguage language) const {
  return GetString(static_cast<int>(id), enums_[KnownLanguage(language)]);
}

// ---------------------------------------------------------------------------
// Cursor

KyXmlTagInstance* KyXmlConfig::Jump(const unsigned* path, unsigned count) {
  KyXmlTagInstance* root = document_ != nullptr ? document_->GetChild(0) : nullptr;
  cursor_ = root;
  if (root == nullptr) return nullptr;
  for (unsigned i = 0; i < count; ++i) {
    KyXmlTagInstance* next = cursor_->GetFirstChildTagOfType(path[i]);
    if (next == nullptr) return nullptr;
    cursor_ = next;
  }
  return cursor_;
}

KyXmlTagInstance* KyXmlConfig::JumpDown(unsigned tagId) {
  if (cursor_ == nullptr) return nullptr;
  KyXmlTagInstance* next = cursor_->GetFirstChildTagOfType(tagId);
  if (next != nullptr) cursor_ = next;
  return next;
}

KyXmlTagInstance* KyXmlConfig::JumpToTag(KyXmlTagInstance* instance) {
  if (cursor_ == nullptr || instance == nullptr || instance->GetParent() != cursor_) return nullptr;
  cursor_ = instance;
  return instance;
}

KyXmlTagInstance* KyXmlConfig::JumpUp() {
  if (cursor_ == nullptr) return nullptr;
  KyXmlTagInstance* up = dynamic_cast<KyXmlTagInstance*>(cursor_->GetParent());
  if (up == nullptr || up == document_) return nullptr;
  cursor_ = up;
  return up;
}

KyXmlTagSyntax* KyXmlConfig::JumpSyntax(const unsigned* path, unsigned count) {
  KyXmlTagSyntax* root = schema_ != nullptr ? schema_->GetChild(0) : nullptr;
  syntaxCursor_ = root;
  if (root == nullptr) return nullptr;
  for (unsigned i = 0; i < count; ++i) {
    KyXmlTagSyntax* next = syntaxCursor_->FindChildSyntax(path[i]);
    if (next == nullptr) return nullptr;
    syntaxCursor_ = next;
  }
  return syntaxCursor_;
}

KyXmlTagSyntax* KyXmlConfig::JumpDownSyntax(unsigned tagId) {
  if (syntaxCursor_ == nullptr) return nullptr;
  KyXmlTagSyntax* next = syntaxCursor_->FindChildSyntax(tagId);
  if (next != nullptr) syntaxCursor_ = next;
  return next;
}

// ---------------------------------------------------------------------------
// Messages and drawing

void KyXmlConfig::SetMessageHandler(KyXmlMessageHandler* handler) {
  handler_ = handler;
  if (document_ != nullptr) document_->SetMessageHandler(handler);
}

unsigned KyXmlConfig::Draw(void* parentItem, KyXmlConfigView* view) {
  if (document_ == nullptr) return kyxml::kOutOfMemory;
  KyXmlTagInstance* root = document_->GetChild(0);
  if (root != nullptr) root->Draw(parentItem, this, view);
  return 0;
}
