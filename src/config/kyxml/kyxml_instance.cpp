// Document tree of the KyXml engine: tag instances, attribute values, unique
// values, foreign keys, default building and drawing into a view.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/kyxml/kyxml.hpp"
#include "config/kyxml/kyxml_config.hpp"
#include "config/kyxml/kyxml_constants.hpp"

namespace {

// Synthetic unique values come from a process-wide counter (never from heap
// addresses, which would leak memory layout into files).
std::atomic<unsigned long long> syntheticCounter{0};

std::string NextSyntheticText() {
  char text[32];
  std::snprintf(text, sizeof(text), "0x%08llx", ++syntheticCounter);
  return text;
}

}  // namespace

// ---------------------------------------------------------------------------
// KyXmlTagInstance

KyXmlTagInstance::KyXmlTagInstance() : serial_(static_cast<unsigned>(++kyXmlGlobalCounter)) {}

KyXmlTagInstance::KyXmlTagInstance(KyXmlTagSyntax* syntax)
    : syntax_(syntax), serial_(static_cast<unsigned>(++kyXmlGlobalCounter)) {}

KyXmlAttributeNumber* KyXmlTagInstance::GetAttributeNumber(unsigned i) const {
  return static_cast<KyXmlAttributeNumber*>(KyXmlTag::GetAttributeNumber(i));
}

KyXmlAttributeString* KyXmlTagInstance::GetAttributeString(unsigned i) const {
  return static_cast<KyXmlAttributeString*>(KyXmlTag::GetAttributeString(i));
}

KyXmlAttributeNumber* KyXmlTagInstance::GetNumericAttributeValueOf(unsigned id) const {
  for (unsigned i = 0; i < GetNumAttributesNumber(); ++i) {
    KyXmlAttributeNumber* a = GetAttributeNumber(i);
    if (a != nullptr && a->GetId() == id) return a;
  }
  return nullptr;
}

KyXmlAttributeString* KyXmlTagInstance::GetStringAttributeValueOf(unsigned id) const {
  for (unsigned i = 0; i < GetNumAttributesString(); ++i) {
    KyXmlAttributeString* a = GetAttributeString(i);
    if (a != nullptr && a->GetId() == id) return a;
  }
  return nullptr;
}

KyXmlTagInstance* KyXmlTagInstance::GetFirstChildTagOfType(unsigned tagId) const {
  return GetChildTagOfTypeWithIndex(tagId, 0);
}

KyXmlTagInstance* KyXmlTagInstance::GetChildTagOfTypeWithIndex(unsigned tagId, unsigned n) const {
  for (unsigned i = 0; i < GetNumChildren(); ++i) {
    KyXmlTagInstance* child = GetChild(i);
    if (child != nullptr && child->GetId() == tagId) {
      if (n == 0) return child;
      --n;
    }
  }
  return nullptr;
}

unsigned KyXmlTagInstance::GetNumChildTagsOfType(unsigned tagId) const {
  unsigned count = 0;
  for (unsigned i = 0; i < GetNumChildren(); ++i) {
    KyXmlTagInstance* child = GetChild(i);
    if (child != nullptr && child->GetId() == tagId) ++count;
  }
  return count;
}

// A synthetic value made while its attribute had no parent could not be
// compared with the siblings; once attached, make sure it is unique.
void KyXmlTagInstance::EnsureUniqueValues() {
  for (unsigned i = 0; i < GetNumAttributesString(); ++i) {
    KyXmlAttributeString* a = GetAttributeString(i);
    if (a == nullptr || !a->HasSyntheticValue()) continue;
    const KyString* v = a->GetValue();
    if (v == nullptr || !a->IsUniqueValue(*v)) a->MakeUniqueValue();
  }
}

unsigned KyXmlTagInstance::AddTag(unsigned tagId) {
  KyXmlTagSyntax* child = syntax_ != nullptr ? syntax_->FindChildSyntax(tagId) : nullptr;
  if (child == nullptr) return kyxml::kNoSuchTag;
  KyXmlTagInstance* instance = new (std::nothrow) KyXmlTagInstance(child);
  if (instance == nullptr) return 0;
  if (AddChild(instance) == 0) {
    delete instance;
    return 0;
  }
  for (unsigned i = 0; i < child->GetNumAttributesNumber(); ++i) {
    auto* a = new (std::nothrow) KyXmlAttributeNumber(child->GetAttributeNumber(i));
    if (a != nullptr && instance->KyXmlTag::AddAttributeNumber(a) == 0) delete a;
  }
  for (unsigned i = 0; i < child->GetNumAttributesString(); ++i) {
    auto* a = new (std::nothrow)
        KyXmlAttributeString(static_cast<const char*>(nullptr), child->GetAttributeString(i));
    if (a != nullptr && instance->KyXmlTag::AddAttributeString(a) == 0) delete a;
  }
  instance->EnsureUniqueValues();
  return 0;
}

unsigned KyXmlTagInstance::CompleteAttributes() {
  if (syntax_ == nullptr) return 0;
  for (unsigned i = 0; i < syntax_->GetNumAttributesNumber(); ++i) {
    KyXmlAttributeSyntax* s = syntax_->GetAttributeNumber(i);
    if (s == nullptr || GetNumericAttributeValueOf(s->GetId()) != nullptr) continue;
    auto* a = new (std::nothrow) KyXmlAttributeNumber(s);
    if (a != nullptr && KyXmlTag::AddAttributeNumber(a) == 0) delete a;
  }
  for (unsigned i = 0; i < syntax_->GetNumAttributesString(); ++i) {
    KyXmlAttributeSyntax* s = syntax_->GetAttributeString(i);
    if (s == nullptr || GetStringAttributeValueOf(s->GetId()) != nullptr) continue;
    auto* a = new (std::nothrow) KyXmlAttributeString(static_cast<const char*>(nullptr), s);
    if (a == nullptr) continue;
    if (KyXmlTag::AddAttributeString(a) == 0) {
      delete a;
      continue;
    }
    if (s->IsUnique()) a->MakeUniqueValue();
  }
  return 0;
}

char* KyXmlTagInstance::GetUniqueName(char* out, KyXmlConfig* config, size_t size) const {
  if (out == nullptr || size == 0) return nullptr;
  std::string label;
  bool found = false;
  if (config != nullptr) {
    for (unsigned i = 0; i < GetNumAttributesString() && !found; ++i) {
      KyXmlAttributeString* a = GetAttributeString(i);
      if (a == nullptr || a->GetSyntax() == nullptr || !a->GetSyntax()->IsUnique()) continue;
      const KyString* v = a->GetValue();
      if (v != nullptr && v->GetUtf8() != nullptr) {
        label = v->GetUtf8();
        found = true;
      }
    }
    for (unsigned i = 0; i < GetNumAttributesNumber() && !found; ++i) {
      KyXmlAttributeNumber* a = GetAttributeNumber(i);
      if (a == nullptr || a->GetType() != KYXML_TYPE_FKEY) continue;
      const KyString* v = a->GetFkeyString(config);
      if (v != nullptr && v->GetUtf8() != nullptr) {
        label = v->GetUtf8();
        found = true;
      }
    }
  }
  if (!found) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%08x", serial_);
    label = text;
  }
  // Longer labels are cut to the caller's buffer.
  size_t n = label.size() < size - 1 ? label.size() : size - 1;
  std::memcpy(out, label.data(), n);
  out[n] = 0;
  return out;
}

unsigned KyXmlTagInstance::Draw(void* parentItem, KyXmlConfig* config, KyXmlConfigView* view) {
  Draw2(parentItem, config, view);
  return 0;
}

void* KyXmlTagInstance::Draw2(void* parentItem, KyXmlConfig* config, KyXmlConfigView* view) {
  if (syntax_ == nullptr || view == nullptr) return nullptr;
  char label[2112];
  const char* text = nullptr;
  if (syntax_->ShowsUniqueNames()) {
    text = GetUniqueName(label, config, sizeof(label));
  } else if (config != nullptr) {
    text = config->GetTagName(GetId());
  }
  void* item = view->DrawTag(parentItem, text != nullptr ? text : "", this);
  if (syntax_->CanHaveChildren()) {
    for (unsigned i = 0; i < GetNumChildren(); ++i) {
      if (KyXmlTagInstance* child = GetChild(i)) child->Draw2(item, config, view);
    }
  }
  return item;
}

unsigned KyXmlTagInstance::DrawChildren(void* parentItem, KyXmlConfig* config,
                                        KyXmlConfigView* view) {
  if (syntax_ == nullptr || !syntax_->CanHaveChildren()) return 0;
  for (unsigned i = 0; i < GetNumChildren(); ++i) {
    if (KyXmlTagInstance* child = GetChild(i)) child->Draw2(parentItem, config, view);
  }
  return 0;
}

unsigned KyXmlTagInstance::DrawNewChild(void* parentItem, KyXmlTagInstance* child,
                                        KyXmlConfig* config, KyXmlConfigView* view) {
  DrawNewChild2(parentItem, child, config, view);
  return 0;
}

void* KyXmlTagInstance::DrawNewChild2(void* parentItem, KyXmlTagInstance* child,
                                      KyXmlConfig* config, KyXmlConfigView* view) {
  if (syntax_ == nullptr || !syntax_->CanHaveChildren() || child == nullptr) return nullptr;
  for (unsigned i = 0; i < GetNumChildren(); ++i) {
    if (GetChild(i) == child) return child->Draw2(parentItem, config, view);
  }
  return nullptr;
}

unsigned KyXmlTagInstance::DrawAttributes(void* parentItem, KyXmlConfig* config,
                                          KyXmlConfigView* view) {
  if (view == nullptr) return 0;
  auto name = [config](unsigned id) -> const char* {
    const char* n = config != nullptr ? config->GetAttributeName(id) : nullptr;
    return n != nullptr ? n : "";
  };
  for (unsigned i = 0; i < GetNumAttributesNumber(); ++i) {
    KyXmlAttributeNumber* a = GetAttributeNumber(i);
    if (a == nullptr || a->IsHidden()) continue;
    switch (a->GetType()) {
      case KYXML_TYPE_NUMBER:
        view->DrawAttributeNumber(parentItem, name(a->GetId()), a);
        break;
      case KYXML_TYPE_ENUM:
        view->DrawAttributeEnum(parentItem, name(a->GetId()),
                                config != nullptr ? config->GetEnums() : nullptr, a);
        break;
      case KYXML_TYPE_BOOLEAN:
        view->DrawAttributeBool(parentItem, name(a->GetId()), a);
        break;
      case KYXML_TYPE_FKEY:
        view->DrawAttributeFkey(parentItem, name(a->GetId()), config, a);
        break;
      default:
        break;
    }
  }
  for (unsigned i = 0; i < GetNumAttributesString(); ++i) {
    KyXmlAttributeString* a = GetAttributeString(i);
    if (a == nullptr || a->IsHidden()) continue;
    unsigned type = a->GetType();
    if (type == KYXML_TYPE_STRING || type == KYXML_TYPE_SHORTCUT || type == KYXML_TYPE_TEXT) {
      view->DrawAttributeString(parentItem, name(a->GetId()), a);
    }
  }
  return 0;
}

// ---------------------------------------------------------------------------
// Default building

void KyXmlTagSyntax::LoadDefault(KyXmlConfig* config, KyXmlTagInstance* parent) {
  if ((flags_ & KYXML_TAG_NOT_DEFAULT) != 0 || parent == nullptr) return;
  KyXmlTagInstance* instance = new (std::nothrow) KyXmlTagInstance(this);
  if (instance == nullptr) return;
  if (parent->AddChild(instance) == 0) {
    delete instance;
    return;
  }
  for (unsigned i = 0; i < GetNumAttributesNumber(); ++i) {
    KyXmlAttributeSyntax* s = GetAttributeNumber(i);
    auto* a = new (std::nothrow) KyXmlAttributeNumber(s);
    if (a == nullptr) continue;
    if (instance->KyXmlTag::AddAttributeNumber(a) == 0) {
      delete a;
      continue;
    }
    if (s != nullptr && s->GetType() == KYXML_TYPE_FKEY) {
      a->SetValue(static_cast<int>(a->GetDefaultFkeySerial(config)));
    }
  }
  for (unsigned i = 0; i < GetNumAttributesString(); ++i) {
    KyXmlAttributeSyntax* s = GetAttributeString(i);
    const KyString* def = s != nullptr ? s->GetDefaultString() : nullptr;
    KyXmlAttributeString* a = def != nullptr
                                  ? new (std::nothrow) KyXmlAttributeString(*def, s)
                                  : new (std::nothrow)
                                        KyXmlAttributeString(static_cast<const char*>(nullptr), s);
    if (a != nullptr && instance->KyXmlTag::AddAttributeString(a) == 0) delete a;
  }
  instance->EnsureUniqueValues();
  for (unsigned i = 0; i < GetNumChildren(); ++i) {
    KyXmlTagSyntax* child = GetChild(i);
    if (child != nullptr && child != this) child->LoadDefault(config, instance);
  }
}

unsigned KyXmlTreeSyntax::LoadDefault(KyXmlConfig* config) {
  if (config == nullptr || config->GetTreeInstance() == nullptr) return kyxml::kOutOfMemory;
  KyXmlTagSyntax* root = GetChild(0);
  if (root != nullptr) root->LoadDefault(config, config->GetTreeInstance());
  return 0;
}

// ---------------------------------------------------------------------------
// KyXmlAttributeNumber

KyXmlAttributeNumber::KyXmlAttributeNumber(int value, KyXmlAttributeSyntax* syntax)
    : KyXmlAttribute(syntax), value_(value) {
  state_ = 1;
}

KyXmlAttributeNumber::KyXmlAttributeNumber(KyXmlAttributeSyntax* syntax) : KyXmlAttribute(syntax) {}

KyXmlAttributeNumber::KyXmlAttributeNumber(const KyString& text, KyXmlAttributeSyntax* syntax,
                                           KyXmlTree* tree)
    : KyXmlAttribute(syntax) {
  if (GetType() == KYXML_TYPE_FKEY) value_ = static_cast<int>(GetFkeySerial(text, tree));
}

int KyXmlAttributeNumber::GetValue() const {
  if (HasExplicitValue()) return value_;
  if (syntax_ == nullptr) return -1;
  return syntax_->GetDefaultNumber();
}

int KyXmlAttributeNumber::GetDefaultValue() const {
  return syntax_ != nullptr ? syntax_->GetDefaultNumber() : -1;
}

int KyXmlAttributeNumber::SetValue(int value) {
  value_ = value;
  state_ = static_cast<unsigned char>((state_ | 1) & ~2);
  return 0;
}

int KyXmlAttributeNumber::UnsetValue() {
  value_ = 0;
  state_ = static_cast<unsigned char>(state_ & ~1);
  return 0;
}

unsigned KyXmlAttributeNumber::GetEnumValue() const {
  if (syntax_ == nullptr) return 0;
  int index = HasExplicitValue() ? value_ : 0;
  if (index < 0) return 0;
  return syntax_->GetEnumValue(static_cast<unsigned>(index));
}

unsigned KyXmlAttributeNumber::GetEnumValue(unsigned i) const {
  return syntax_ != nullptr ? syntax_->GetEnumValue(i) : 0;
}

unsigned KyXmlAttributeNumber::GetDefaultEnumValue() const {
  return GetEnumValue(0u);
}

unsigned KyXmlAttributeNumber::SetEnumValue(unsigned enumId) {
  if (syntax_ == nullptr || syntax_->GetType() != KYXML_TYPE_ENUM) return 0xFFFFFFFFu;
  for (unsigned i = 0; i < syntax_->GetNumEnumValues(); ++i) {
    if (syntax_->GetEnumValue(i) == enumId) {
      SetValue(static_cast<int>(i));
      return i;
    }
  }
  return 0xFFFFFFFFu;
}

unsigned KyXmlAttributeNumber::GetFkeySerial() const {
  return GetType() == KYXML_TYPE_FKEY ? static_cast<unsigned>(value_) : 0;
}

static const KyString* DisplayText(const KyXmlTagInstance* child, unsigned displayId) {
  KyXmlAttributeString* a = child->GetStringAttributeValueOf(displayId);
  return a != nullptr ? a->GetValue() : nullptr;
}

KyXmlTagInstance* KyXmlAttributeNumber::JumpToFkeyParent(KyXmlTree* tree) const {
  if (tree == nullptr || GetType() != KYXML_TYPE_FKEY) return nullptr;
  KyXmlTagInstance* current = tree->GetChild(0);
  for (unsigned i = 0; current != nullptr && i < syntax_->GetNumEnumValues(); ++i) {
    current = current->GetFirstChildTagOfType(syntax_->GetEnumValue(i));
  }
  return current;
}

KyXmlTagInstance* KyXmlAttributeNumber::JumpToFkeyParent(KyXmlConfig* config) const {
  return config != nullptr ? JumpToFkeyParent(config->GetTreeInstance()) : nullptr;
}

unsigned KyXmlAttributeNumber::GetFkeySerial(const KyString& text, KyXmlTree* tree) const {
  KyXmlTagInstance* list = JumpToFkeyParent(tree);
  if (list == nullptr) return 0;
  unsigned displayId = static_cast<unsigned>(syntax_->GetMinimum());
  for (unsigned i = 0; i < list->GetNumChildren(); ++i) {
    KyXmlTagInstance* child = list->GetChild(i);
    if (child == nullptr || child->GetStringAttributeValueOf(displayId) == nullptr) return 0;
    const KyString* v = DisplayText(child, displayId);
    if (v != nullptr && *v == text) return child->GetSerial();
  }
  return 0;
}

unsigned KyXmlAttributeNumber::GetFkeySerial(int n, KyXmlConfig* config) const {
  KyXmlTagInstance* list = JumpToFkeyParent(config);
  if (list == nullptr || n < 0) return 0;
  KyXmlTagInstance* child = list->GetChild(static_cast<unsigned>(n));
  return child != nullptr ? child->GetSerial() : 0;
}

unsigned KyXmlAttributeNumber::GetDefaultFkeySerial(KyXmlConfig* config) const {
  return GetFkeySerial(0, config);
}

unsigned KyXmlAttributeNumber::GetNumFkeyValues(KyXmlConfig* config) const {
  KyXmlTagInstance* list = JumpToFkeyParent(config);
  return list != nullptr ? list->GetNumChildren() : 0;
}

const KyString* KyXmlAttributeNumber::GetFkeyString(KyXmlConfig* config) const {
  if (GetType() != KYXML_TYPE_FKEY) return nullptr;
  return GetFkeyString(static_cast<unsigned>(value_), config);
}

const KyString* KyXmlAttributeNumber::GetFkeyString(unsigned serial, KyXmlConfig* config) const {
  KyXmlTagInstance* list = JumpToFkeyParent(config);
  if (list == nullptr) return nullptr;
  unsigned displayId = static_cast<unsigned>(syntax_->GetMinimum());
  for (unsigned i = 0; i < list->GetNumChildren(); ++i) {
    KyXmlTagInstance* child = list->GetChild(i);
    if (child != nullptr && child->GetSerial() == serial) return DisplayText(child, displayId);
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// KyXmlAttributeString

KyXmlAttributeString::KyXmlAttributeString(const char* text, KyXmlAttributeSyntax* syntax,
                                           bool utf8, unsigned encryptionFlags)
    : KyXmlAttribute(syntax), encryptionFlags_(encryptionFlags) {
  SetValue(KyString(text, utf8));
}

KyXmlAttributeString::KyXmlAttributeString(const unsigned short* text, KyXmlAttributeSyntax* syntax)
    : KyXmlAttribute(syntax) {
  SetValue(KyString(text));
}

KyXmlAttributeString::KyXmlAttributeString(const unsigned int* text, KyXmlAttributeSyntax* syntax)
    : KyXmlAttribute(syntax) {
  SetValue(KyString(text));
}

KyXmlAttributeString::KyXmlAttributeString(const KyString& text, KyXmlAttributeSyntax* syntax)
    : KyXmlAttribute(syntax) {
  SetValue(text);
}

void KyXmlAttributeString::SetValue(const KyString& value) {
  if (syntax_ != nullptr && syntax_->IsUnique() && (value.IsEmpty() || !IsUniqueValue(value))) {
    MakeUniqueValue();
    return;
  }
  value_ = value;
  state_ = value.IsNull() ? 0 : 1;
}

void KyXmlAttributeString::SetValue(const char* text, bool utf8) {
  SetValue(KyString(text, utf8));
}
void KyXmlAttributeString::SetValue(const unsigned short* text) {
  SetValue(KyString(text));
}
void KyXmlAttributeString::SetValue(const unsigned int* text) {
  SetValue(KyString(text));
}

const KyString* KyXmlAttributeString::GetValue() const {
  if (HasExplicitValue()) return &value_;
  return GetDefaultValue();
}

const KyString* KyXmlAttributeString::GetDefaultValue() const {
  return syntax_ != nullptr ? syntax_->GetDefaultString() : nullptr;
}

bool KyXmlAttributeString::IsUniqueValue(const KyString& value) const {
  if (value.IsEmpty()) return false;
  const KyXmlTag* instance = dynamic_cast<const KyXmlTag*>(GetParent());
  if (instance == nullptr) return true;
  const KyXmlTag* grandparent = dynamic_cast<const KyXmlTag*>(instance->GetParent());
  if (grandparent == nullptr) return true;
  unsigned id = GetId();
  for (unsigned i = 0; i < grandparent->GetNumChildren(); ++i) {
    const KyXmlTagInstance* sibling =
        dynamic_cast<const KyXmlTagInstance*>(grandparent->GetChild(i));
    if (sibling == nullptr || sibling == instance) continue;
    const KyXmlAttributeString* other = sibling->GetStringAttributeValueOf(id);
    if (other == nullptr) continue;
    const KyString* v = other->GetValue();
    if (v == nullptr) continue;
    if (*v == value) return false;
  }
  return true;
}

void KyXmlAttributeString::MakeUniqueValue() {
  // The counter makes repeats within a process impossible; the sibling test
  // guards against values read back from a file written by another run.
  KyString text;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    text.SetUtf8(NextSyntheticText().c_str());
    if (IsUniqueValue(text)) break;
  }
  value_ = text;
  state_ = 3;
}

void KyXmlAttributeString::UnsetValue() {
  value_.Empty();
  state_ = static_cast<unsigned char>(state_ & ~1);
}

bool KyXmlAttributeString::HasPasswordBehaviour() const {
  return syntax_ != nullptr && syntax_->HasPasswordBehaviour();
}

char* KyXmlAttributeString::InsertEscapes(const char* text) {
  if (text == nullptr) text = "";
  std::string out;
  try {
    for (const char* p = text; *p != 0; ++p) {
      switch (*p) {
        case '&':
          out += "&amp;";
          break;
        case '<':
          out += "&lt;";
          break;
        case '>':
          out += "&gt;";
          break;
        case '"':
          out += "&quot;";
          break;
        case '\'':
          out += "&apos;";
          break;
        default:
          out += *p;
          break;
      }
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  char* copy = static_cast<char*>(std::malloc(out.size() + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, out.c_str(), out.size() + 1);
  return copy;
}

std::string KyXmlAttributeString::RemoveEscapes(const char* text) {
  static const struct {
    const char* entity;
    char c;
  } kEntities[] = {{"&quot;", '"'}, {"&amp;", '&'}, {"&apos;", '\''}, {"&gt;", '>'}, {"&lt;", '<'}};
  std::string out;
  if (text == nullptr) return out;
  for (const char* p = text; *p != 0;) {
    bool replaced = false;
    if (*p == '&') {
      for (const auto& e : kEntities) {
        size_t n = std::strlen(e.entity);
        if (std::strncmp(p, e.entity, n) == 0) {
          out += e.c;
          p += n;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += *p++;
  }
  return out;
}

// ---------------------------------------------------------------------------
// KyXmlTree (document side; the parser and writer have their own files)

KyXmlTree::KyXmlTree() = default;

KyXmlTree::~KyXmlTree() = default;
