// KyXmlConfig: the object through which the system uses a configuration.
//
// It owns the schema, the current document and the name maps, holds the name
// lists of each language and the writer's and reader's formats, loads and
// stores files, builds default documents, offers a cursor for walking the
// document by tag ids, and hands the document to a view and parser messages
// to a message handler. A concrete configuration derives from it, installs
// its name lists and declares its schema in LoadSyntax.
#pragma once

#include "config/kyxml/kynamespace.hpp"
#include "config/kyxml/kyxml.hpp"

typedef unsigned KyXmlLanguage;      // 0: names used in files, 1: names shown to people
typedef unsigned KyXmlTagFormat;     // 2: names, 3: ids with the name in parentheses, else ids
typedef unsigned KyXmlStringFormat;  // 0 RAW, 1 plain, 2 ENC, 3 ALL

// Receives parser messages (UTF-8 text): each message, then its position line.
class KyXmlMessageHandler {
 public:
  virtual void HandleMessage(const char* text) = 0;
  virtual ~KyXmlMessageHandler() = default;
};

// A front end's tree of the document. Items are opaque handles that the view
// makes and the engine passes back as parent items.
class KyXmlConfigView {
 public:
  virtual ~KyXmlConfigView() = default;
  virtual void DrawAttributeFkey(void* parentItem, const char* name, KyXmlConfig* config,
                                 KyXmlAttributeNumber* attribute) = 0;
  virtual void DrawAttributeBool(void* parentItem, const char* name,
                                 KyXmlAttributeNumber* attribute) = 0;
  virtual void DrawAttributeNumber(void* parentItem, const char* name,
                                   KyXmlAttributeNumber* attribute) = 0;
  virtual void DrawAttributeEnum(void* parentItem, const char* name, const char* enumNames,
                                 KyXmlAttributeNumber* attribute) = 0;
  virtual void DrawAttributeString(void* parentItem, const char* name,
                                   KyXmlAttributeString* attribute) = 0;
  virtual void* DrawTag(void* parentItem, const char* label, KyXmlTagInstance* instance) = 0;
};

class KyXmlConfig : public KyXml {
 public:
  KyXmlConfig();
  ~KyXmlConfig() override;

  // Builds the default document from the schema; 65537 without a schema.
  virtual unsigned LoadDefault();
  // Document type name of the doctype line.
  virtual const char* Doctype();
  // Loads a file (a null path builds the default document). Returns 0, 4
  // (file missing, unreadable or over 128 KiB), a parser error code, or
  // 65540 when the document loaded but elements or attributes were dropped.
  virtual unsigned LoadFile(const char* path, bool strict = false, const char* key = nullptr);
  virtual unsigned LoadFile(const wchar_t* path, bool strict = false, const char* key = nullptr);
  // Replaces the schema by a new empty one; a derived class declares its
  // schema after calling this. 0, or 65537 when a declaration failed.
  virtual unsigned LoadSyntax();

  unsigned Load(const char* text, bool strict = false, const char* key = nullptr);

  KyXmlTree* GetTreeInstance() const { return document_; }
  KyXmlTreeSyntax* GetTreeSyntax() const { return schema_; }

  // Name lists (not owned): tag, attribute and enum names of one language.
  void SetNameLists(KyXmlLanguage language, const char* tags, const char* attributes,
                    const char* enums);
  KyXmlLanguage SetLanguage(KyXmlLanguage language);
  KyXmlLanguage GetLanguage() const { return language_; }
  const char* GetTagName(unsigned id) const;
  const char* GetAttributeName(unsigned id) const;
  const char* GetEnumName(unsigned id) const;
  const char* GetTagName(unsigned id, KyXmlLanguage language) const;
  const char* GetAttributeName(unsigned id, KyXmlLanguage language) const;
  const char* GetEnumName(unsigned id, KyXmlLanguage language) const;
  const char* GetTags() const { return tags_[language_]; }
  const char* GetAttributes() const { return attributes_[language_]; }
  const char* GetEnums() const { return enums_[language_]; }

  // Formats.
  void SetTagFormat(KyXmlTagFormat format) { tagFormat_ = format; }
  KyXmlTagFormat GetTagFormat() const { return tagFormat_; }
  void SetStringFormat(KyXmlStringFormat format) { stringFormat_ = format; }
  KyXmlStringFormat GetStringFormat() const { return stringFormat_; }
  void SetInstringFormat(KyXmlStringFormat format) { fileStringFormat_ = format; }
  KyXmlStringFormat GetFileStringFormat() const { return fileStringFormat_; }
  void SetSkipDecryption(bool skip) { skipDecryption_ = skip; }
  bool GetSkipDecryption() const { return skipDecryption_; }

  // File tests.
  static unsigned GetFileStringFormat(const char* path);
  static int FileHasDoctype(const char* path, const char* name);
  static int StringHasDoctype(const char* text, const char* name);

  // Storing. Store renders into a buffer (0, or 65537 with *length = the
  // length needed plus one). StoreFile writes the file safely: a temporary
  // file in the same directory, synced and renamed over the old one, mode
  // 0600; a failure leaves the old file intact. Returns 0, 65537 or 65538
  // (file error, or a text larger than the loader accepts).
  unsigned Store(char* buffer, unsigned long size, unsigned long* length, unsigned mode,
                 bool writeAll = false, const char* key = nullptr);
  unsigned StoreFile(const char* path, unsigned mode, bool writeAll = false,
                     const char* key = nullptr);
  // Removes what stores of `path` that were killed mid-way left beside it:
  // the temporaries path + ".XXXXXX" of this user that no running store
  // holds locked. StoreFile and LoadFile call it first.
  static void RemoveStaleTemporaries(const char* path);
  unsigned StoreSyntax(char* buffer, unsigned long size, unsigned long* length, unsigned mode);
  unsigned StoreSyntaxFile(const char* path);

  // Cursor over the document and the schema.
  KyXmlTagInstance* Jump(const unsigned* path, unsigned count);
  KyXmlTagInstance* JumpDown(unsigned tagId);
  KyXmlTagInstance* JumpToTag(KyXmlTagInstance* instance);
  KyXmlTagInstance* JumpUp();
  KyXmlTagSyntax* JumpSyntax(const unsigned* path, unsigned count);
  KyXmlTagSyntax* JumpDownSyntax(unsigned tagId);

  void SetMessageHandler(KyXmlMessageHandler* handler);
  KyXmlMessageHandler* GetMessageHandler() const { return handler_; }

  unsigned Draw(void* parentItem, KyXmlConfigView* view);

  // Name maps of the last load (parser use).
  KyNamespace* GetTagMap() const { return tagMap_; }
  KyNamespace* GetAttributeMap() const { return attributeMap_; }

 protected:
  // Load preparation: new empty document, serial counter 0, handler passed
  // on, name maps rebuilt from the current language.
  void PrepareLoad();

 private:
  KyXmlMessageHandler* handler_ = nullptr;
  KyNamespace* tagMap_ = nullptr;
  KyNamespace* attributeMap_ = nullptr;
  KyXmlTreeSyntax* schema_ = nullptr;
  KyXmlTree* document_ = nullptr;
  KyXmlTagInstance* cursor_ = nullptr;
  KyXmlTagSyntax* syntaxCursor_ = nullptr;
  KyXmlLanguage language_ = 0;
  const char* tags_[5] = {};
  const char* attributes_[5] = {};
  const char* enums_[5] = {};
  KyXmlTagFormat tagFormat_ = 0;
  KyXmlStringFormat stringFormat_ = 1;
  KyXmlStringFormat fileStringFormat_ = 1;
  bool skipDecryption_ = false;
};
