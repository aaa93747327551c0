// Common roots and the schema model of the KyXml engine.
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "config/kyxml/kyxml.hpp"

std::atomic<std::int32_t> kyXmlGlobalCounter{0};

std::recursive_mutex& KyXmlGlobalMutex() {
  static std::recursive_mutex mutex;
  return mutex;
}

void KyXmlAppend(char* buffer, unsigned long size, unsigned long* length, const char* piece) {
  size_t n = std::strlen(piece);
  unsigned long before = *length;
  *length += n;
  if (buffer != nullptr && *length < size) std::memcpy(buffer + before, piece, n + 1);
}

// ---------------------------------------------------------------------------
// KyXml

KyXml::~KyXml() = default;

const char* KyXml::GetString(int n, const char* list) {
  if (list == nullptr) return nullptr;
  if (n <= 1) return list;
  const char* p = list;
  const char* limit = list + 0x40000;
  int index = 1;
  while (index < n) {
    // Skip the current name.
    while (*p != 0) {
      if (++p >= limit) return nullptr;
    }
    ++p;                                        // past its terminator
    if (p >= limit || *p == 0) return nullptr;  // the empty name ends the list
    ++index;
  }
  return p;
}

const char* KyXml::FindChar(char c, const char* from, const char* end, bool quoteAware) {
  if (from == nullptr) return nullptr;
  bool inQuotes = false;
  for (const char* p = from; p < end && *p != 0; ++p) {
    if (quoteAware && *p == '"') {
      inQuotes = !inQuotes;
      if (c == '"') return p;
      continue;
    }
    if (*p == c && !inQuotes) return p;
  }
  return nullptr;
}

bool KyXml::IsXmlNameFirstChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool KyXml::IsXmlNameChar(char c) {
  return IsXmlNameFirstChar(c) || (c >= '0' && c <= '9') || c == '.';
}

const char* KyXml::FindAlpha(const char* from, const char* end) {
  if (from == nullptr) return nullptr;
  for (const char* p = from; p <= end && *p != 0; ++p) {
    if (IsXmlNameChar(*p)) return p;
  }
  return nullptr;
}

const char* KyXml::FindNonAlpha(const char* from, const char* end) {
  if (from == nullptr) return nullptr;
  for (const char* p = from; p <= end && *p != 0; ++p) {
    if (!IsXmlNameChar(*p)) return p;
  }
  return nullptr;
}

bool KyXml::IsNumber(const char* text) {
  if (text == nullptr) return false;
  for (const char* p = text; *p != 0; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  return true;
}

char KyXml::HexValue(unsigned v) {
  if (v <= 9) return static_cast<char>('0' + v);
  if (v <= 15) return static_cast<char>('A' + v - 10);
  return 127;
}

unsigned KyXml::DecValue(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 16;
}

void KyXml::RandInit() {}

std::uint32_t KyXml::Rand32() {
  std::uint32_t value = 0;
  unsigned char* out = reinterpret_cast<unsigned char*>(&value);
  size_t got = 0;
  while (got < sizeof(value)) {
    ssize_t n = getrandom(out + got, sizeof(value) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel's source is always there on the systems we run on; should
      // it fail, never fall back to a predictable generator.
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  return value;
}

unsigned KyXml::Rand(unsigned n) {
  if (n == 0) return 0;
  // Rejection sampling keeps the result uniform.
  std::uint32_t limit = UINT32_MAX - (UINT32_MAX % n);
  for (;;) {
    std::uint32_t v = Rand32();
    if (v < limit) return v % n;
  }
}

// ---------------------------------------------------------------------------
// KyXmlAttribute

KyXmlAttribute::~KyXmlAttribute() {
  // Let the owning tag drop its pointer (it ignores this while it is itself
  // being destroyed).
  if (KyXmlTag* owner = dynamic_cast<KyXmlTag*>(GetParent())) owner->DeleteNotify(this);
}

unsigned KyXmlAttribute::GetType() const {
  return syntax_ != nullptr ? syntax_->GetType() : 0;
}
bool KyXmlAttribute::HasMinimum() const {
  return syntax_ != nullptr && syntax_->HasMinimum();
}
bool KyXmlAttribute::HasMaximum() const {
  return syntax_ != nullptr && syntax_->HasMaximum();
}
bool KyXmlAttribute::IsHidden() const {
  return syntax_ != nullptr && syntax_->IsHidden();
}
int KyXmlAttribute::GetMinimum() const {
  return syntax_ != nullptr ? syntax_->GetMinimum() : INT_MIN;
}
int KyXmlAttribute::GetMaximum() const {
  return syntax_ != nullptr ? syntax_->GetMaximum() : INT_MAX;
}
unsigned KyXmlAttribute::GetId() const {
  return syntax_ != nullptr ? syntax_->GetId() : 0;
}

// ---------------------------------------------------------------------------
// KyXmlAttributeSyntax

KyXmlAttributeSyntax::KyXmlAttributeSyntax(unsigned id, unsigned type, bool required,
                                           bool encrypted)
    : KyXmlSyntax(id),
      type_(type),
      flags_((required ? KYXML_ATTR_REQUIRED : 0u) | (encrypted ? KYXML_ATTR_ENCRYPTED : 0u)) {}

KyXmlAttributeSyntax::~KyXmlAttributeSyntax() {
  delete defaultString_;
  if (KyXmlTag* owner = dynamic_cast<KyXmlTag*>(GetParent())) owner->DeleteNotify(this);
}

int KyXmlAttributeSyntax::GetMinimum() const {
  return (HasMinimum() || type_ == KYXML_TYPE_FKEY) ? minimum_ : INT_MIN;
}

int KyXmlAttributeSyntax::GetMaximum() const {
  return HasMaximum() ? maximum_ : INT_MAX;
}

void KyXmlAttributeSyntax::SetMinimum(int minimum) {
  if (type_ == KYXML_TYPE_FKEY) return;  // the minimum holds the display attribute id
  flags_ |= KYXML_ATTR_MINIMUM;
  minimum_ = minimum;
}

void KyXmlAttributeSyntax::SetMaximum(int maximum) {
  flags_ |= KYXML_ATTR_MAXIMUM;
  maximum_ = maximum;
}

void KyXmlAttributeSyntax::SetDefault(int value, unsigned flags) {
  if (type_ != KYXML_TYPE_NUMBER && type_ != KYXML_TYPE_BOOLEAN) return;
  defaultNumber_ = value;
  flags_ = flags;
}

static bool IsStringType(unsigned type) {
  return type == KYXML_TYPE_STRING || type == KYXML_TYPE_SHORTCUT || type == KYXML_TYPE_TEXT;
}

void KyXmlAttributeSyntax::SetDefaultString(KyString* text, unsigned flags) {
  if (!IsStringType(type_)) {
    delete text;
    return;
  }
  flags_ = flags;
  listCount_ = 0;
  delete defaultString_;
  // A null text leaves no default at all, so readers see "no value".
  if (text != nullptr && text->IsNull()) {
    delete text;
    text = nullptr;
  }
  defaultString_ = text;
}

void KyXmlAttributeSyntax::SetDefault(const char* text, unsigned flags, bool utf8) {
  if (!IsStringType(type_)) return;
  SetDefaultString(new (std::nothrow) KyString(text, utf8), flags);
}

void KyXmlAttributeSyntax::SetDefault(const unsigned short* text, unsigned flags) {
  if (!IsStringType(type_)) return;
  SetDefaultString(new (std::nothrow) KyString(text), flags);
}

void KyXmlAttributeSyntax::SetDefault(const unsigned int* text, unsigned flags) {
  if (!IsStringType(type_)) return;
  SetDefaultString(new (std::nothrow) KyString(text), flags);
}

void KyXmlAttributeSyntax::SetDefault(const KyString& text, unsigned flags) {
  if (!IsStringType(type_)) return;
  SetDefaultString(new (std::nothrow) KyString(text), flags);
}

void KyXmlAttributeSyntax::SetDefault(const unsigned* ids, unsigned count, unsigned flags) {
  if (type_ != KYXML_TYPE_ENUM || count == 0 || ids == nullptr) return;
  try {
    ids_.assign(ids, ids + count);
  } catch (const std::bad_alloc&) {
    return;
  }
  flags_ = flags;
  listCount_ = count;
}

void KyXmlAttributeSyntax::SetDefault(const unsigned* path, unsigned count,
                                      unsigned displayAttribute, unsigned flags) {
  if (type_ != KYXML_TYPE_FKEY || count == 0 || displayAttribute == 0 || path == nullptr) return;
  try {
    ids_.assign(path, path + count);
  } catch (const std::bad_alloc&) {
    return;
  }
  flags_ = flags;
  listCount_ = count;
  minimum_ = static_cast<int>(displayAttribute);
}

int KyXmlAttributeSyntax::GetDefaultNumber() const {
  return (type_ == KYXML_TYPE_NUMBER || type_ == KYXML_TYPE_BOOLEAN) ? defaultNumber_ : 0;
}

unsigned KyXmlAttributeSyntax::GetEnumValue(unsigned i) const {
  return i < listCount_ && i < ids_.size() ? ids_[i] : 0;
}

// ---------------------------------------------------------------------------
// KyXmlTag

KyXmlTag::~KyXmlTag() {
  destroying_ = true;
  for (KyXml* member : strings_) delete member;
  for (KyXml* member : numbers_) delete member;
  for (KyXmlTag* child : children_) {
    if (child != this) delete child;
  }
  strings_.clear();
  numbers_.clear();
  children_.clear();
  if (KyXmlTag* owner = dynamic_cast<KyXmlTag*>(GetParent())) owner->DeleteNotify(this);
}

template <typename T>
static unsigned AppendMember(std::vector<T*>& list, T* member, KyXml* owner) {
  if (member == nullptr) return 0;
  try {
    list.push_back(member);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  member->SetParent(owner);
  return static_cast<unsigned>(list.size());
}

unsigned KyXmlTag::AddChild(KyXmlTag* child) {
  return AppendMember(children_, child, this);
}
unsigned KyXmlTag::AddAttributeNumber(KyXml* attribute) {
  return AppendMember(numbers_, attribute, this);
}
unsigned KyXmlTag::AddAttributeString(KyXml* attribute) {
  return AppendMember(strings_, attribute, this);
}

int KyXmlTag::RemoveChild(KyXmlTag* child) {
  auto it = std::find(children_.begin(), children_.end(), child);
  if (it == children_.end()) return 0;
  children_.erase(it);
  child->SetParent(nullptr);
  delete child;
  return 1;
}

int KyXmlTag::RemoveAttribute(KyXml* attribute) {
  for (std::vector<KyXml*>* list : {&numbers_, &strings_}) {
    auto it = std::find(list->begin(), list->end(), attribute);
    if (it != list->end()) {
      list->erase(it);
      attribute->SetParent(nullptr);
      delete attribute;
      return 1;
    }
  }
  return 0;
}

unsigned KyXmlTag::RemoveChildNoDelete(unsigned i, bool shrink) {
  if (i >= children_.size()) return 0;
  // The member leaves this node: it must not notify it later.
  children_[i]->SetParent(nullptr);
  children_.erase(children_.begin() + i);
  if (shrink) children_.shrink_to_fit();
  return i;
}

unsigned KyXmlTag::RemoveAttributeNumberNoDelete(unsigned i) {
  if (i >= numbers_.size()) return 0;
  numbers_[i]->SetParent(nullptr);
  numbers_.erase(numbers_.begin() + i);
  return i;
}

unsigned KyXmlTag::RemoveAttributeStringNoDelete(unsigned i) {
  if (i >= strings_.size()) return 0;
  strings_[i]->SetParent(nullptr);
  strings_.erase(strings_.begin() + i);
  return i;
}

bool KyXmlTag::SetChildOrder(KyXmlTag** children, int count) {
  if (count < 0 || static_cast<size_t>(count) != children_.size()) return false;
  std::copy(children, children + count, children_.begin());
  return true;
}

void KyXmlTag::DeleteNotify(KyXml* member) {
  if (destroying_) return;
  auto it = std::find(numbers_.begin(), numbers_.end(), member);
  if (it != numbers_.end()) {
    numbers_.erase(it);
    return;
  }
  it = std::find(strings_.begin(), strings_.end(), member);
  if (it != strings_.end()) {
    strings_.erase(it);
    return;
  }
  auto child = std::find(children_.begin(), children_.end(), member);
  if (child != children_.end()) children_.erase(child);
}

// ---------------------------------------------------------------------------
// KyXmlTagSyntax declaration interface

KyXmlTagSyntax* KyXmlTagSyntax::AddChild(unsigned tagId, unsigned flags) {
  KyXmlTagSyntax* child = new (std::nothrow) KyXmlTagSyntax(tagId, flags);
  if (child == nullptr) return nullptr;
  if (KyXmlTag::AddChild(child) == 0) {
    delete child;
    return nullptr;
  }
  return child;
}

KyXmlTagSyntax* KyXmlTagSyntax::AddChild(KyXmlTagSyntax* child) {
  if (child == nullptr) return nullptr;
  KyXmlTag::AddChild(child);
  return child;
}

// A failed growth releases the new object and reports null, so a schema
// never holds an object it does not own.
KyXmlAttributeSyntax* KyXmlTagSyntax::Attach(KyXmlAttributeSyntax* syntax) {
  if (syntax == nullptr) return nullptr;
  unsigned count = IsStringType(syntax->GetType()) ? KyXmlTag::AddAttributeString(syntax)
                                                   : KyXmlTag::AddAttributeNumber(syntax);
  if (count == 0) {
    delete syntax;
    return nullptr;
  }
  return syntax;
}

KyXmlAttributeSyntax* KyXmlTagSyntax::AddAttributeNumber(unsigned id, int defaultValue,
                                                         unsigned flags) {
  auto* a = new (std::nothrow) KyXmlAttributeSyntax(id, KYXML_TYPE_NUMBER, false, false);
  if (a != nullptr) a->SetDefault(defaultValue, flags);
  return Attach(a);
}

KyXmlAttributeSyntax* KyXmlTagSyntax::AddAttributeBoolean(unsigned id, int defaultValue,
                                                          unsigned flags) {
  auto* a = new (std::nothrow) KyXmlAttributeSyntax(id, KYXML_TYPE_BOOLEAN, false, false);
  if (a != nullptr) a->SetDefault(defaultValue != 0 ? 1 : 0, flags);
  return Attach(a);
}

KyXmlAttributeSyntax* KyXmlTagSyntax::AddAttributeEnum(unsigned id, const unsigned* enumIds,
                                                       unsigned count, unsigned flags) {
  auto* a = new (std::nothrow)
      KyXmlAttributeSyntax(id, KYXML_TYPE_ENUM, (flags & KYXML_ATTR_REQUIRED) != 0, false);
  if (a != nullptr) a->SetDefault(enumIds, count, flags);
  return Attach(a);
}

KyXmlAttributeSyntax* KyXmlTagSyntax::AddAttributeFkey(unsigned id, const unsigned* tagPath,
                                                       unsigned count, unsigned displayAttributeId,
                                                       unsigned flags) {
  auto* a = new (std::nothrow)
      KyXmlAttributeSyntax(id, KYXML_TYPE_FKEY, (flags & KYXML_ATTR_REQUIRED) != 0, false);
  if (a != nullptr) a->SetDefault(tagPath, count, displayAttributeId, flags);
  return Attach(a);
}

static KyXmlAttributeSyntax* MakeStringSyntax(unsigned id, unsigned type, const char* text,
                                              unsigned flags) {
  auto* a = new (std::nothrow) KyXmlAttributeSyntax(id, type, false, false);
  if (a != nullptr) a->SetDefault(text, flags, false);
  return a;
}

KyXmlAttributeSyntax* KyXmlTagSyntax::AddAttributeString(unsigned id, const char* defaultValue,
                                                         unsigned flags) {
  return Attach(MakeStringSyntax(id, KYXML_TYPE_STRING, defaultValue, flags));
}

KyXmlAttributeSyntax* KyXmlTagSyntax::AddAttributeShortcut(unsigned id, const char* defaultValue,
                                                           unsigned flags) {
  return Attach(MakeStringSyntax(id, KYXML_TYPE_SHORTCUT, defaultValue, flags));
}

KyXmlAttributeSyntax* KyXmlTagSyntax::AddAttributeText(unsigned id, const char* defaultValue,
                                                       unsigned flags) {
  return Attach(MakeStringSyntax(id, KYXML_TYPE_TEXT, defaultValue, flags));
}

KyXmlAttributeSyntax* KyXmlTagSyntax::GetNumericAttributeValueOf(unsigned id) const {
  for (unsigned i = 0; i < GetNumAttributesNumber(); ++i) {
    KyXmlAttributeSyntax* a = GetAttributeNumber(i);
    if (a != nullptr && a->GetId() == id) return a;
  }
  return nullptr;
}

KyXmlAttributeSyntax* KyXmlTagSyntax::GetStringAttributeValueOf(unsigned id) const {
  for (unsigned i = 0; i < GetNumAttributesString(); ++i) {
    KyXmlAttributeSyntax* a = GetAttributeString(i);
    if (a != nullptr && a->GetId() == id) return a;
  }
  return nullptr;
}

KyXmlTagSyntax* KyXmlTagSyntax::FindChildSyntax(unsigned tagId) const {
  for (unsigned i = 0; i < GetNumChildren(); ++i) {
    KyXmlTagSyntax* child = GetChild(i);
    if (child != nullptr && child->GetId() == tagId) return child;
  }
  return nullptr;
}

void KyXmlTagSyntax::Indent(char* buffer, unsigned long size, unsigned long* length,
                            unsigned depth) {
  for (unsigned i = 0; i < depth; ++i) KyXmlAppend(buffer, size, length, "\t");
}
