// KyXml: the configuration engine's node types.
//
// A configuration document is kept as two trees of the same node type: the
// schema tree (KyXmlTreeSyntax with KyXmlTagSyntax and KyXmlAttributeSyntax
// nodes), declared in code by a configuration class, and the instance tree
// (KyXmlTree with KyXmlTagInstance, KyXmlAttributeNumber and
// KyXmlAttributeString nodes) that the parser builds from a file or that is
// built from the schema's defaults.
//
// Every tag, attribute and enum value is identified by a numeric id: the
// 1-based position of its name in a name list of the configuration class
// (names as zero-terminated texts laid end to end, ended by an empty name).
// Id 0 means "none".
//
// Process-wide state is guarded by one lock, KyXmlGlobalLock: loads, default
// builds and stores hold it for their whole run, so resetting the serial
// counter and numbering a new document never interleave with another
// thread's. The counters themselves are atomic; DES runs on per-call key
// schedules, so no cipher state is shared.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "base/core/kystring.hpp"

class KyXmlConfig;
class KyXmlTree;
class KyXmlTagInstance;
class KyXmlMessageHandler;
class KyXmlConfigView;
class KyXmlAttributeNumber;
class KyXmlAttributeString;

// Serial counter of tag instances: every construction takes the next value.
// Loads and default builds set it to 0 first (under KyXmlGlobalLock), so a
// fresh document is numbered 1, 2, 3 ... in creation order.
extern std::atomic<std::int32_t> kyXmlGlobalCounter;

// The one lock over the engine's process-wide state. Recursive, so a derived
// configuration's load may call the base load while holding it.
std::recursive_mutex& KyXmlGlobalMutex();
class KyXmlGlobalLock {
 public:
  KyXmlGlobalLock() : lock_(KyXmlGlobalMutex()) {}

 private:
  std::lock_guard<std::recursive_mutex> lock_;
};

// ---------------------------------------------------------------------------
// Common roots

class KyXml {
 public:
  KyXml() = default;
  virtual ~KyXml();
  KyXml(const KyXml&) = delete;
  KyXml& operator=(const KyXml&) = delete;

  void SetParent(KyXml* parent) { parent_ = parent; }
  KyXml* GetParent() const { return parent_; }

  // The n-th name (1-based) of a name list; n of 0 or 1 gives the first name.
  // Null for a null list, when the list ends first, or after 262,144 bytes.
  static const char* GetString(int n, const char* list);
  // First c in [from, end); null at a zero byte or at end. quoteAware: each
  // '"' toggles an in-quotes state and c only matches outside quotes.
  static const char* FindChar(char c, const char* from, const char* end, bool quoteAware);
  // First name character ('.', digits, letters, '_') in [from, end]
  // (inclusive); null at a zero byte or past end.
  static const char* FindAlpha(const char* from, const char* end);
  // First character in [from, end] that is not a name character.
  static const char* FindNonAlpha(const char* from, const char* end);
  static bool IsXmlNameFirstChar(char c);
  static bool IsXmlNameChar(char c);
  // True for the empty text and for decimal digits only.
  static bool IsNumber(const char* text);
  // '0'-'9', 'A'-'F' for 0..15; 127 above.
  static char HexValue(unsigned v);
  // Value of '0'-'9' and 'A'-'F'; 16 for anything else (lower case too).
  static unsigned DecValue(char c);
  // Random numbers come from the operating system's random source; RandInit
  // has nothing left to seed and is kept for callers.
  static void RandInit();
  static unsigned Rand(unsigned n);  // uniform in 0..n-1 (0 for n of 0)
  static unsigned Random(unsigned n) { return Rand(n); }
  // A 32-bit value from the operating system's random source.
  static std::uint32_t Rand32();

 private:
  KyXml* parent_ = nullptr;
};

class KyXmlSyntax {
 public:
  explicit KyXmlSyntax(unsigned id = 0) : id_(id) {}
  virtual ~KyXmlSyntax() = default;
  unsigned GetId() const { return id_; }

 protected:
  unsigned id_;
};

// Attribute types.
enum KyXmlAttributeType : unsigned {
  KYXML_TYPE_NUMBER = 1,
  KYXML_TYPE_STRING = 2,
  KYXML_TYPE_ENUM = 3,
  KYXML_TYPE_BOOLEAN = 4,
  KYXML_TYPE_FKEY = 5,
  KYXML_TYPE_SHORTCUT = 6,
  KYXML_TYPE_TEXT = 7,
};

// Attribute flag bits.
enum : unsigned {
  KYXML_ATTR_REQUIRED = 0x0001,
  KYXML_ATTR_ENCRYPTED = 0x0002,
  KYXML_ATTR_PASSWORD = 0x0004,
  KYXML_ATTR_MINIMUM = 0x0008,
  KYXML_ATTR_MAXIMUM = 0x0010,
  KYXML_ATTR_UNIQUE = 0x0020,
  KYXML_ATTR_DENY_ENCRYPTION = 0x0040,
  KYXML_ATTR_HIDDEN = 0x0080,  // also: hashed case-sensitive
  KYXML_ATTR_HASHED_BOTH_CASES = 0x0100,
  KYXML_ATTR_READ_ONLY = 0x0200,
};

// Tag flag bits.
enum : unsigned {
  KYXML_TAG_REQUIRED = 0x001,
  KYXML_TAG_SINGLETON = 0x002,
  KYXML_TAG_CHILDREN = 0x004,
  KYXML_TAG_0X008 = 0x008,  // kept as declared, no behaviour
  KYXML_TAG_UNIQUE_NAMES = 0x010,
  KYXML_TAG_IMPORT = 0x020,
  KYXML_TAG_NOT_DEFAULT = 0x040,
  KYXML_TAG_HIDDEN = 0x080,
  KYXML_TAG_IGNORE_DUPLICATES = 0x100,
};

class KyXmlAttributeSyntax;
class KyXmlTagSyntax;

class KyXmlAttribute : public KyXml {
 public:
  explicit KyXmlAttribute(KyXmlAttributeSyntax* syntax = nullptr) : syntax_(syntax) {}
  ~KyXmlAttribute() override;

  void SetParent(KyXml* parent) { KyXml::SetParent(parent); }
  KyXmlAttributeSyntax* GetSyntax() const { return syntax_; }
  unsigned GetType() const;
  bool HasExplicitValue() const { return (state_ & 1) != 0; }
  bool HasSyntheticValue() const { return (state_ & 2) != 0; }
  bool HasMinimum() const;
  bool HasMaximum() const;
  bool IsHidden() const;
  int GetMinimum() const;
  int GetMaximum() const;
  unsigned GetId() const;

 protected:
  KyXmlAttributeSyntax* syntax_;
  unsigned char state_ = 0;  // bit 0 explicit, bit 1 synthetic
};

class KyXmlAttributeSyntax : public KyXml, public KyXmlSyntax {
 public:
  KyXmlAttributeSyntax(unsigned id, unsigned type, bool required, bool encrypted);
  ~KyXmlAttributeSyntax() override;

  unsigned GetType() const { return type_; }
  unsigned GetFlags() const { return flags_; }
  bool IsRequired() const { return flags_ & KYXML_ATTR_REQUIRED; }
  bool IsEncrypted() const { return flags_ & KYXML_ATTR_ENCRYPTED; }
  bool HasPasswordBehaviour() const { return flags_ & KYXML_ATTR_PASSWORD; }
  bool HasMinimum() const { return flags_ & KYXML_ATTR_MINIMUM; }
  bool HasMaximum() const { return flags_ & KYXML_ATTR_MAXIMUM; }
  bool IsUnique() const { return flags_ & KYXML_ATTR_UNIQUE; }
  bool DeniesEncryption() const { return flags_ & KYXML_ATTR_DENY_ENCRYPTION; }
  bool IsHidden() const { return flags_ & KYXML_ATTR_HIDDEN; }
  bool IsHashedCaseSensitive() const { return flags_ & KYXML_ATTR_HIDDEN; }
  bool IsHashedBothCases() const { return flags_ & KYXML_ATTR_HASHED_BOTH_CASES; }
  bool IsReadOnly() const { return flags_ & KYXML_ATTR_READ_ONLY; }
  bool IsHashed() const { return flags_ & (KYXML_ATTR_HIDDEN | KYXML_ATTR_HASHED_BOTH_CASES); }
  bool HasXsdAttributes() const { return flags_ & (KYXML_ATTR_MINIMUM | KYXML_ATTR_MAXIMUM); }

  int GetMinimum() const;
  int GetMaximum() const;
  void SetMinimum(int minimum);
  void SetMaximum(int maximum);

  void SetDefault(int value, unsigned flags);
  void SetDefault(const char* text, unsigned flags, bool utf8);
  void SetDefault(const unsigned short* text, unsigned flags);
  void SetDefault(const unsigned int* text, unsigned flags);
  void SetDefault(const KyString& text, unsigned flags);
  void SetDefault(const unsigned* ids, unsigned count, unsigned flags);
  void SetDefault(const unsigned* path, unsigned count, unsigned displayAttribute, unsigned flags);

  int GetDefaultNumber() const;
  const KyString* GetDefaultString() const { return defaultString_; }
  unsigned GetNumEnumValues() const { return listCount_; }
  unsigned GetEnumValue(unsigned i) const;

 private:
  void SetDefaultString(KyString* text, unsigned flags);

  unsigned type_;
  unsigned flags_;
  int minimum_ = 0;
  int maximum_ = 0;
  unsigned listCount_ = 0;
  int defaultNumber_ = 0;
  KyString* defaultString_ = nullptr;  // types 2, 6, 7
  std::vector<unsigned> ids_;          // types 3 (enum ids), 5 (tag-id path)
};

// Shared by schema and instance nodes: children and two attribute lists
// (numeric: types 1, 3, 4, 5; string: types 2, 6, 7). The node owns every
// member; members keep their order of insertion.
class KyXmlTag : public KyXml {
 public:
  KyXmlTag() = default;
  ~KyXmlTag() override;

  unsigned GetNumChildren() const { return static_cast<unsigned>(children_.size()); }
  unsigned GetNumAttributesNumber() const { return static_cast<unsigned>(numbers_.size()); }
  unsigned GetNumAttributesString() const { return static_cast<unsigned>(strings_.size()); }
  KyXmlTag* GetChild(unsigned i) const { return i < children_.size() ? children_[i] : nullptr; }
  KyXml* GetAttributeNumber(unsigned i) const {
    return i < numbers_.size() ? numbers_[i] : nullptr;
  }
  KyXml* GetAttributeString(unsigned i) const {
    return i < strings_.size() ? strings_[i] : nullptr;
  }

  // Append, make this node the member's parent, return the new count; 0 when
  // the list cannot grow (the member is then not attached).
  unsigned AddChild(KyXmlTag* child);
  unsigned AddAttributeNumber(KyXml* attribute);
  unsigned AddAttributeString(KyXml* attribute);

  int RemoveChild(KyXmlTag* child);
  int RemoveAttribute(KyXml* attribute);
  unsigned RemoveChildNoDelete(unsigned i, bool shrink);
  unsigned RemoveAttributeNumberNoDelete(unsigned i);
  unsigned RemoveAttributeStringNoDelete(unsigned i);
  bool SetChildOrder(KyXmlTag** children, int count);

  // Called by a member being destroyed: drops the first list entry equal to
  // it (numeric list, string list, children) unless this node is itself
  // being destroyed.
  virtual void DeleteNotify(KyXml* member);

 protected:
  std::vector<KyXmlTag*> children_;
  std::vector<KyXml*> numbers_;
  std::vector<KyXml*> strings_;
  bool destroying_ = false;
};

class KyXmlTagSyntax : public KyXmlTag, public KyXmlSyntax {
 public:
  KyXmlTagSyntax() : KyXmlSyntax(0), flags_(0x007) {}
  KyXmlTagSyntax(unsigned id, unsigned flags) : KyXmlSyntax(id), flags_(flags) {}

  unsigned GetId() const { return id_; }
  unsigned GetFlags() const { return flags_; }
  bool IsRequired() const { return flags_ & KYXML_TAG_REQUIRED; }
  bool IsSingleton() const { return flags_ & KYXML_TAG_SINGLETON; }
  bool CanHaveChildren() const { return flags_ & KYXML_TAG_CHILDREN; }
  bool ShowsUniqueNames() const { return flags_ & KYXML_TAG_UNIQUE_NAMES; }
  bool AllowsImport() const { return flags_ & KYXML_TAG_IMPORT; }
  bool IsHidden() const { return flags_ & KYXML_TAG_HIDDEN; }
  bool IsSingletonIgnoreDuplicates() const { return flags_ & KYXML_TAG_IGNORE_DUPLICATES; }

  KyXmlTagSyntax* GetChild(unsigned i) const {
    return static_cast<KyXmlTagSyntax*>(KyXmlTag::GetChild(i));
  }
  KyXmlAttributeSyntax* GetAttributeNumber(unsigned i) const {
    return static_cast<KyXmlAttributeSyntax*>(KyXmlTag::GetAttributeNumber(i));
  }
  KyXmlAttributeSyntax* GetAttributeString(unsigned i) const {
    return static_cast<KyXmlAttributeSyntax*>(KyXmlTag::GetAttributeString(i));
  }

  // Declaration interface: each returns the new object (also when the list
  // could not grow; it is then not part of the schema and is released).
  using KyXmlTag::AddAttributeNumber;
  using KyXmlTag::AddAttributeString;
  using KyXmlTag::AddChild;
  KyXmlTagSyntax* AddChild(unsigned tagId, unsigned flags);
  KyXmlTagSyntax* AddChild(KyXmlTagSyntax* child);
  KyXmlAttributeSyntax* AddAttributeNumber(unsigned id, int defaultValue, unsigned flags);
  KyXmlAttributeSyntax* AddAttributeBoolean(unsigned id, int defaultValue, unsigned flags);
  KyXmlAttributeSyntax* AddAttributeEnum(unsigned id, const unsigned* enumIds, unsigned count,
                                         unsigned flags);
  KyXmlAttributeSyntax* AddAttributeFkey(unsigned id, const unsigned* tagPath, unsigned count,
                                         unsigned displayAttributeId, unsigned flags);
  KyXmlAttributeSyntax* AddAttributeString(unsigned id, const char* defaultValue, unsigned flags);
  KyXmlAttributeSyntax* AddAttributeShortcut(unsigned id, const char* defaultValue, unsigned flags);
  KyXmlAttributeSyntax* AddAttributeText(unsigned id, const char* defaultValue, unsigned flags);

  KyXmlAttributeSyntax* GetNumericAttributeValueOf(unsigned id) const;
  KyXmlAttributeSyntax* GetStringAttributeValueOf(unsigned id) const;
  // First child syntax with that tag id, or null.
  KyXmlTagSyntax* FindChildSyntax(unsigned tagId) const;

  // Appends depth tab characters under the writer's length accounting.
  static void Indent(char* buffer, unsigned long size, unsigned long* length, unsigned depth);

  // XSD output: mode 1 writes StoreXsd and returns 0; other modes write
  // nothing and return 1.
  unsigned Store(char* buffer, unsigned long size, unsigned long* length, unsigned mode,
                 KyXmlConfig* config, int depth);
  unsigned StoreXsd(char* buffer, unsigned long size, unsigned long* length, KyXmlConfig* config,
                    int depth);

  // Default building: an instance of this syntax (and its subtree) under
  // parent, unless the syntax is flagged 0x040.
  void LoadDefault(KyXmlConfig* config, KyXmlTagInstance* parent);

 private:
  KyXmlAttributeSyntax* Attach(KyXmlAttributeSyntax* syntax);
  unsigned flags_;
};

// The schema root: id 0, flags 0x007; its first child is the syntax of the
// document's root element.
class KyXmlTreeSyntax : public KyXmlTagSyntax {
 public:
  KyXmlTreeSyntax() = default;
  unsigned LoadDefault(KyXmlConfig* config);
  unsigned Store(char* buffer, unsigned long size, unsigned long* length, unsigned mode,
                 KyXmlConfig* config);
};

// ---------------------------------------------------------------------------
// Instance side

class KyXmlTagInstance : public KyXmlTag {
 public:
  KyXmlTagInstance();
  explicit KyXmlTagInstance(KyXmlTagSyntax* syntax);

  unsigned GetId() const { return syntax_ != nullptr ? syntax_->GetId() : 0; }
  KyXmlTagSyntax* GetSyntax() const { return syntax_; }
  unsigned GetSerial() const { return serial_; }

  KyXmlTagInstance* GetChild(unsigned i) const {
    return static_cast<KyXmlTagInstance*>(KyXmlTag::GetChild(i));
  }
  KyXmlAttributeNumber* GetAttributeNumber(unsigned i) const;
  KyXmlAttributeString* GetAttributeString(unsigned i) const;

  KyXmlAttributeNumber* GetNumericAttributeValueOf(unsigned id) const;
  KyXmlAttributeString* GetStringAttributeValueOf(unsigned id) const;
  KyXmlTagInstance* GetFirstChildTagOfType(unsigned tagId) const;
  KyXmlTagInstance* GetChildTagOfTypeWithIndex(unsigned tagId, unsigned n) const;
  unsigned GetNumChildTagsOfType(unsigned tagId) const;

  // Appends a new instance of the child syntax tagId with one value-less
  // attribute per attribute syntax; 0, or 65539 when there is no such child.
  unsigned AddTag(unsigned tagId);
  // Appends the attributes of the syntax that the instance lacks; 0.
  unsigned CompleteAttributes();

  // Label: the first unique string attribute with a value, else the display
  // text of the first resolving foreign key, else a synthetic text. Copies at
  // most size - 1 bytes into out; returns out (null for a null out).
  char* GetUniqueName(char* out, KyXmlConfig* config, size_t size = 272) const;

  // Drawing into a view (see KyXmlConfigView).
  unsigned Draw(void* parentItem, KyXmlConfig* config, KyXmlConfigView* view);
  void* Draw2(void* parentItem, KyXmlConfig* config, KyXmlConfigView* view);
  unsigned DrawChildren(void* parentItem, KyXmlConfig* config, KyXmlConfigView* view);
  unsigned DrawNewChild(void* parentItem, KyXmlTagInstance* child, KyXmlConfig* config,
                        KyXmlConfigView* view);
  void* DrawNewChild2(void* parentItem, KyXmlTagInstance* child, KyXmlConfig* config,
                      KyXmlConfigView* view);
  unsigned DrawAttributes(void* parentItem, KyXmlConfig* config, KyXmlConfigView* view);

  // Writes this element and its subtree; 0 when the text fits the buffer,
  // else 65537 (the length then counts the full text).
  unsigned Store(char* buffer, unsigned long size, unsigned long* length, bool writeAll,
                 const char* key, KyXmlConfig* config, unsigned depth, unsigned scheme);

  // Protected values (see kyxml_protect.cpp). All state is in the arguments.
  static unsigned DesBlocks(unsigned char* output, unsigned long capacity,
                            const unsigned char* input, long length, bool encrypt,
                            const unsigned char* key8);
  static unsigned EncipherValue(char* output, unsigned long capacity, const char* text,
                                unsigned scheme, const char* keyText);
  static unsigned DecipherValue(char* output, unsigned long capacity, const char* text,
                                unsigned encryptionMode, const char* keyText, unsigned* headerWord);
  static unsigned EncipherScheme1(char* output, unsigned long capacity, const char* text,
                                  const unsigned char* key8);
  static unsigned DecipherScheme1(char* output, unsigned long capacity, const char* text,
                                  const unsigned char* key8);
  static unsigned EncipherScheme2(char* output, unsigned long capacity, const char* text,
                                  const unsigned char* key8);
  static unsigned DecipherScheme2(char* output, unsigned long capacity, const char* text,
                                  const unsigned char* key8, unsigned* headerWord);
  static unsigned CopyValue(char* output, unsigned long capacity, const char* text);
  // The 8-byte value key of a key text: the pad pattern with the text's first
  // 8 bytes laid over it.
  static void MakeValueKey(const char* keyText, unsigned char key8[8]);

 protected:
  KyXmlTagSyntax* syntax_ = nullptr;
  unsigned serial_ = 0;

 private:
  void EnsureUniqueValues();
  friend class KyXmlTagSyntax;
  friend class KyXmlTree;
};

class KyXmlAttributeNumber : public KyXmlAttribute {
 public:
  KyXmlAttributeNumber(int value, KyXmlAttributeSyntax* syntax);
  explicit KyXmlAttributeNumber(KyXmlAttributeSyntax* syntax);
  KyXmlAttributeNumber(const KyString& text, KyXmlAttributeSyntax* syntax, KyXmlTree* tree);

  int GetValue() const;
  int GetDefaultValue() const;
  int SetValue(int value);
  int UnsetValue();
  unsigned GetEnumValue() const;
  unsigned GetEnumValue(unsigned i) const;
  unsigned GetDefaultEnumValue() const;
  unsigned SetEnumValue(unsigned enumId);

  unsigned GetFkeySerial() const;
  unsigned GetFkeySerial(const KyString& text, KyXmlTree* tree) const;
  unsigned GetFkeySerial(int n, KyXmlConfig* config) const;
  unsigned GetDefaultFkeySerial(KyXmlConfig* config) const;
  unsigned GetNumFkeyValues(KyXmlConfig* config) const;
  const KyString* GetFkeyString(KyXmlConfig* config) const;
  const KyString* GetFkeyString(unsigned serial, KyXmlConfig* config) const;
  KyXmlTagInstance* JumpToFkeyParent(KyXmlTree* tree) const;
  KyXmlTagInstance* JumpToFkeyParent(KyXmlConfig* config) const;

 private:
  int value_ = 0;
};

class KyXmlAttributeString : public KyXmlAttribute {
 public:
  KyXmlAttributeString(const char* text, KyXmlAttributeSyntax* syntax, bool utf8 = false,
                       unsigned encryptionFlags = 0xFFFFFFFFu);
  KyXmlAttributeString(const unsigned short* text, KyXmlAttributeSyntax* syntax);
  KyXmlAttributeString(const unsigned int* text, KyXmlAttributeSyntax* syntax);
  KyXmlAttributeString(const KyString& text, KyXmlAttributeSyntax* syntax);

  void SetValue(const KyString& value);
  void SetValue(const char* text, bool utf8);
  void SetValue(const unsigned short* text);
  void SetValue(const unsigned int* text);
  // The own value when explicit, else the syntax's default, else null.
  const KyString* GetValue() const;
  const KyString* GetDefaultValue() const;
  bool IsUniqueValue(const KyString& value) const;
  // A synthetic value (counter-based text) that no sibling holds.
  void MakeUniqueValue();
  void UnsetValue();
  bool HasPasswordBehaviour() const;
  unsigned GetEncryptionFlags() const { return encryptionFlags_; }
  void SetEncryptionFlags(unsigned flags) { encryptionFlags_ = flags; }

  // New heap copy (free()) with the five XML escapes; null when out of memory.
  static char* InsertEscapes(const char* text);
  // Replaces the five predefined entity references by their characters in
  // one left-to-right pass (other '&' sequences stay).
  static std::string RemoveEscapes(const char* text);

 private:
  KyString value_;
  unsigned encryptionFlags_ = 0xFFFFFFFFu;
};

// The document. Its first child is the root element instance.
class KyXmlTree : public KyXmlTagInstance {
 public:
  KyXmlTree();
  ~KyXmlTree() override;

  unsigned GetEncryptionMode() const { return encryptionMode_; }
  const char* GetPrivKey() const { return hasPrivKey_ ? privKey_ : nullptr; }
  const char* GetPubKey() const { return hasPubKey_ ? pubKey_ : nullptr; }
  bool IsUTF8File() const { return utf8File_; }
  void SetMessageHandler(KyXmlMessageHandler* handler) { handler_ = handler; }
  KyXmlMessageHandler* GetMessageHandler() const { return handler_; }
  // Number of elements and attributes the last load dropped.
  unsigned GetDroppedCount() const { return dropped_; }

  // Parser (kyxml_parser.cpp).
  unsigned LoadFile(const char* path, KyXmlTreeSyntax* syntax, bool strict, const char* key,
                    KyXmlConfig* config);
  unsigned LoadFile(const wchar_t* path, KyXmlTreeSyntax* syntax, bool strict, const char* key,
                    KyXmlConfig* config);
  unsigned Load(const char* text, KyXmlTreeSyntax* syntax, bool strict, const char* key,
                KyXmlConfig* config);

  virtual int HandleError(const char* position, int code, const char* text);
  virtual int HandleWarning(const char* position, int code, const char* text);
  virtual unsigned ParseTag(KyXmlConfig* config);
  virtual bool ParseXmlTag(bool strict);
  virtual bool ParseDocTag(bool strict);
  virtual unsigned ParseAttribute(KyXmlTagInstance* instance, KyXmlConfig* config);
  // Sends the position line of a message ("Line %d character %d: %s").
  void SyntaxInfo(const char* position);

  // Writer (kyxml_writer.cpp).
  unsigned Store(char* buffer, unsigned long size, unsigned long* length, unsigned mode,
                 bool writeAll, KyXmlConfig* config, const char* key);

  // Protected values (kyxml_protect.cpp).
  bool PrepareStoreKeys(unsigned mode, const char* keyText);
  void HiddenMakeRandomEncryptionKeys1();
  void HiddenMakeRandomEncryptionKeys2(const char* text);
  unsigned HiddenEmbedChecksum(char* text, unsigned mode);
  unsigned HiddenEmbedChecksum1(char* text);
  static std::uint32_t ComputeBodyChecksum(const char* text);
  bool CheckDoctypeBlock(const char* block);
  bool CheckDoctypeBlockForVersion(unsigned version, const char* block);
  // Embeds the file key, enciphered with the doctype key, into the key block
  // of a text that holds the doctype line.
  bool HiddenEmbedKey(char* text);

  static const char* GetErrorString(int code);
  static const char* GetWarningString(int code);

 private:
  friend class KyXmlConfig;
  void SetKeys(const char* priv, const char* pub);
  void DropKeys();
  int Message(bool error, const char* position, int code, const char* text);
  int ReportError(const char* position, int code, const char* a = nullptr, const char* b = nullptr);
  int ReportWarning(const char* position, int code, const char* a = nullptr,
                    const char* b = nullptr);
  bool MoreTags();
  int MoreAttributes();  // 1 found, 0 none, -1 error 5
  unsigned LookupTagId(const char* name, size_t length, KyXmlConfig* config);
  void SkipTagAttributes();

  KyXmlMessageHandler* handler_ = nullptr;
  std::uint32_t checksum_ = 0;
  unsigned encryptionMode_ = 0;
  char privKey_[9] = {};
  char pubKey_[9] = {};
  bool hasPrivKey_ = false;
  bool hasPubKey_ = false;
  bool utf8File_ = false;

  // Parser state.
  const char* bufferStart_ = nullptr;
  const char* position_ = nullptr;
  const char* bufferEnd_ = nullptr;
  const char* tagEnd_ = nullptr;
  const char* attrName_ = nullptr;
  int attrNameLength_ = 0;
  const char* attrValue_ = nullptr;
  int attrValueLength_ = 0;
  bool attrQuoted_ = false;
  std::string skipName_;
  bool hasSkipName_ = false;
  KyXmlTreeSyntax* rootSyntax_ = nullptr;
  KyXmlTagSyntax* currentSyntax_ = nullptr;
  KyXmlTagInstance* currentParent_ = nullptr;
  KyXmlTagSyntax* parsingSyntax_ = nullptr;  // S: the syntax of the tag being read
  bool done_ = false;
  bool openTag_ = false;
  bool skipping_ = false;
  unsigned dropped_ = 0;
};

// Writer helper: appends piece under the length accounting (the counter
// always grows by the piece's length; the text is appended only while the
// new count stays below the buffer size).
void KyXmlAppend(char* buffer, unsigned long size, unsigned long* length, const char* piece);
