// The KyXml parser: reads a configuration file into a document and checks it
// against the schema while it reads. It knows one first line, an optional
// doctype line, elements and attributes; text between tags is ignored.
// Problems are reported as numbered errors and warnings through the message
// handler, and the parse goes on wherever it can.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config/kyxml/kyxml.hpp"
#include "config/kyxml/kyxml_config.hpp"
#include "config/kyxml/kyxml_constants.hpp"
#include "config/kyxml/kyxml_format.hpp"

// Message lists in the name-list format: code n is the n-th text.
extern const char kyXmlErrorMessages[];
extern const char kyXmlWarningMessages[];

const char kyXmlErrorMessages[] =
    "Xml not terminated correctly, missing </%u>\0"
    "Xml terminates unexpectedly\0"
    "No syntax defined\0"
    "Could not read file %s\0"
    "Syntax error\0"
    "Value %s for attribute %u must be a number\0"
    "Missing tag %u is a required sub-tag for %u\0"
    "Singleton tag %u occurs more than once in %u\0"
    "Required attribute %u is missing in %u\0"
    "Attribute %u in tag %u has an unknown type\0"
    "First tag must be <?xml version=\"1.0\">\0"
    "Invalid <!doctype>. Probably checksum error.\0"
    "Tag %u is self-terminated, but has required attributes\0"
    "Value %u for attribute %u is an invalid enumerate\0"
    "Unregistered error %u\0";

const char kyXmlWarningMessages[] =
    "Tag %u is invalid as subtag of %u\0"
    "Attribute %u is invalid in tag %u\0"
    "Invalid tag %u. Skipping all until /%u\0"
    "Strict format files can only be written with number format\0"
    "Unregistered warning %u\0";

namespace {

constexpr unsigned kUnknownId = 0xFFFFFFFFu;

// Fills the %u / %s directives of a message text, in order, with the given
// texts (ids are passed as decimal text; unknown names as their text).
std::string FormatMessage(const char* format, const char* a, const char* b) {
  std::string out;
  const char* args[2] = {a, b};
  int next = 0;
  for (const char* p = format; *p != 0; ++p) {
    if (p[0] == '%' && (p[1] == 'u' || p[1] == 's' || p[1] == 'd')) {
      const char* arg = next < 2 ? args[next] : nullptr;
      ++next;
      out += arg != nullptr ? arg : "";
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

std::string Num(unsigned v) {
  return std::to_string(v);
}

// The text of an id for messages: its number, or the name text when the name
// was not found in the map.
std::string IdText(unsigned id, const std::string& name) {
  return id == kUnknownId ? name : Num(id);
}

// sscanf-like readers ("%d" and "%X"): leading blanks skipped, text after the
// number ignored; out-of-range values are clamped instead of being undefined.
bool ReadDecimal(const char* text, int* out) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text) return false;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  *out = static_cast<int>(v);
  return true;
}

bool ReadHexNumber(const char* text, int* out) {
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r') ++p;
  if (*p == '-' || *p == '+') return false;  // the writer never signs hex values
  char* end = nullptr;
  unsigned long long v = std::strtoull(p, &end, 16);
  if (end == p) return false;
  *out = static_cast<int>(static_cast<std::uint32_t>(v));
  return true;
}

bool IsDigits(const char* p, size_t n) {
  if (n == 0) return false;
  for (size_t i = 0; i < n; ++i) {
    if (p[i] < '0' || p[i] > '9') return false;
  }
  return true;
}

unsigned DigitsValue(const char* p, size_t n) {
  unsigned long long v = 0;
  for (size_t i = 0; i < n; ++i) {
    v = v * 10 + static_cast<unsigned>(p[i] - '0');
    if (v > 0xFFFFFFFEull) return kUnknownId;
  }
  return static_cast<unsigned>(v);
}

}  // namespace

const char* KyXmlTree::GetErrorString(int code) {
  return GetString(code, kyXmlErrorMessages);
}
const char* KyXmlTree::GetWarningString(int code) {
  return GetString(code, kyXmlWarningMessages);
}

// ---------------------------------------------------------------------------
// Messages

int KyXmlTree::Message(bool error, const char* position, int code, const char* text) {
  (void)error;
  if (handler_ != nullptr && text != nullptr) handler_->HandleMessage(text);
  SyntaxInfo(position);
  return code;
}

void KyXmlTree::SyntaxInfo(const char* position) {
  if (handler_ == nullptr || bufferStart_ == nullptr || *bufferStart_ != '<' ||
      position == nullptr || position < bufferStart_ || position > bufferEnd_) {
    return;
  }
  int line = 1;
  const char* lastLf = nullptr;
  for (const char* p = bufferStart_; p < position; ++p) {
    if (*p == '\n') {
      ++line;
      lastLf = p;
    }
  }
  long column = lastLf != nullptr ? position - lastLf : position - bufferStart_;
  const char* from = position - bufferStart_ > 15 ? position - 15 : bufferStart_;
  size_t available = static_cast<size_t>(bufferEnd_ - from);
  std::string excerpt(from, available < 31 ? available : 31);
  char head[64];
  std::snprintf(head, sizeof(head), "Line %d character %ld: ", line, column);
  handler_->HandleMessage((std::string(head) + excerpt).c_str());
}

int KyXmlTree::HandleError(const char* position, int code, const char* text) {
  return Message(true, position, code, text);
}

int KyXmlTree::HandleWarning(const char* position, int code, const char* text) {
  return Message(false, position, code, text);
}

int KyXmlTree::ReportError(const char* position, int code, const char* a, const char* b) {
  const char* format = GetErrorString(code);
  std::string text = FormatMessage(format != nullptr ? format : "", a, b);
  return HandleError(position, code, text.c_str());
}

int KyXmlTree::ReportWarning(const char* position, int code, const char* a, const char* b) {
  const char* format = GetWarningString(code);
  std::string text = FormatMessage(format != nullptr ? format : "", a, b);
  return HandleWarning(position, code, text.c_str());
}

// ---------------------------------------------------------------------------
// Entry points

unsigned KyXmlTree::LoadFile(const char* path, KyXmlTreeSyntax* syntax, bool strict,
                             const char* key, KyXmlConfig* config) {
  if (path == nullptr) return kyxml::kFileUnreadable;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kyxml::kFileUnreadable;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<unsigned long long>(st.st_size) > kyxml::kMaxFileSize) {
    close(fd);
    return kyxml::kFileUnreadable;
  }
  std::vector<char> text;
  try {
    text.resize(static_cast<size_t>(st.st_size) + 1);
  } catch (const std::bad_alloc&) {
    close(fd);
    return kyxml::kFileUnreadable;
  }
  size_t got = 0;
  size_t want = static_cast<size_t>(st.st_size);
  while (got < want) {
    ssize_t n = read(fd, text.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  if (got != want) return kyxml::kFileUnreadable;
  text[got] = 0;
  utf8File_ = got > 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
              static_cast<unsigned char>(text[1]) == 0xBB &&
              static_cast<unsigned char>(text[2]) == 0xBF;
  unsigned result = Load(text.data(), syntax, strict, key, config);
  // The buffer goes away with this call.
  bufferStart_ = position_ = bufferEnd_ = tagEnd_ = nullptr;
  return result;
}

unsigned KyXmlTree::LoadFile(const wchar_t*, KyXmlTreeSyntax*, bool, const char*, KyXmlConfig*) {
  return kyxml::kFileUnreadable;
}

unsigned KyXmlTree::Load(const char* text, KyXmlTreeSyntax* syntax, bool strict, const char* key,
                         KyXmlConfig* config) {
  dropped_ = 0;
  if (syntax == nullptr || text == nullptr) {
    bufferStart_ = text;
    bufferEnd_ = text != nullptr ? text + std::strlen(text) : nullptr;
    ReportError(text, 3);
    return 3;
  }
  bufferStart_ = position_ = text;
  bufferEnd_ = text + std::strlen(text);
  tagEnd_ = nullptr;
  rootSyntax_ = syntax;
  currentSyntax_ = syntax;
  currentParent_ = this;
  done_ = false;
  skipping_ = false;
  openTag_ = false;
  hasSkipName_ = false;

  if (!ParseXmlTag(strict)) {
    ReportError(position_, 11);
    return 11;
  }
  if (!ParseDocTag(strict)) {
    ReportError(position_, 12);
    return 12;
  }
  if (key != nullptr && *key != 0) SetKeys(key, key);

  unsigned format = 1;
  if (bufferEnd_ - bufferStart_ >= 41) {
    const char* marker = bufferStart_ + 36;
    if (std::strncmp(marker, "(ALL)", 5) == 0)
      format = 3;
    else if (std::strncmp(marker, "(ENC)", 5) == 0)
      format = 2;
    else if (std::strncmp(marker, "(RAW)", 5) == 0)
      format = 0;
  }
  if (config != nullptr) {
    config->SetInstringFormat(format);
    config->SetStringFormat(format);
    if (config->GetSkipDecryption()) config->SetInstringFormat(0);
  }

  unsigned result = 0;
  bool anySuccess = false;
  while (!done_) {
    if (!MoreTags()) break;
    result = ParseTag(config);
    if (result == 0) {
      anySuccess = true;
    } else if (!anySuccess) {
      return 5;
    }
  }
  if (!done_) {
    ReportError(position_, 1, Num(syntax->GetId()).c_str());
    return 1;
  }
  if (result == 0 && dropped_ > 0) return kyxml::kLoadDroppedContent;
  return result;
}

// ---------------------------------------------------------------------------
// First line and doctype

bool KyXmlTree::ParseXmlTag(bool strict) {
  const char* lt = FindChar('<', position_, bufferEnd_, false);
  if (lt == nullptr || lt[1] != '?') return false;
  const char* name = lt + 2;
  const char* nameEnd = FindNonAlpha(name, bufferEnd_);
  if (nameEnd == nullptr || nameEnd - name >= 128) return false;
  if (nameEnd - name != 3 || std::strncmp(name, "xml", 3) != 0) return false;
  const char* gt = FindChar('>', nameEnd, bufferEnd_, true);
  if (gt == nullptr) return false;
  position_ = gt;
  return true;
}

bool KyXmlTree::ParseDocTag(bool strict) {
  const char* lt = FindChar('<', position_, bufferEnd_, false);
  if (lt == nullptr) return false;
  if (lt[1] != '!') {
    if (strict) return false;
    encryptionMode_ = 0;
    DropKeys();
    return true;
  }
  const char* name = lt + 2;
  const char* nameEnd = FindNonAlpha(name, bufferEnd_);
  if (nameEnd == nullptr || nameEnd - name > 127) return false;
  if (nameEnd - name != 7 || std::strncmp(name, "doctype", 7) != 0) return false;
  encryptionMode_ = 0;
  DropKeys();

  // The words are looked for inside the doctype tag only.
  const char* tagEnd = FindChar('>', nameEnd, bufferEnd_, true);
  if (tagEnd == nullptr) return false;
  const char* last = nameEnd;
  auto nextWord = [&](std::string* word) -> bool {
    const char* start = FindAlpha(last, tagEnd);
    if (start == nullptr) return false;
    const char* end = FindNonAlpha(start, tagEnd);
    if (end == nullptr) return false;
    word->assign(start, static_cast<size_t>(end - start));
    last = end;
    return true;
  };

  std::string word1, word2, word3;
  bool haveWords = nextWord(&word1);
  if (!haveWords && strict) return false;
  if (haveWords) {
    haveWords = nextWord(&word2) && word2.size() <= 127;
    if (!haveWords && strict) return false;
  }
  if (haveWords) {
    unsigned version = 1;
    if (strict) {
      if (!IsDigits(word2.c_str(), word2.size())) return false;
      version = DigitsValue(word2.c_str(), word2.size());
      if (version != 1 && version != 2) return false;
    }
    encryptionMode_ = version;
    if (!nextWord(&word3) || word3.size() >= 128) return false;
    if (strict && !CheckDoctypeBlockForVersion(version, word3.c_str())) return false;
  }
  const char* gt = FindChar('>', last, bufferEnd_, true);
  if (gt == nullptr) return false;
  position_ = gt;
  return true;
}

// ---------------------------------------------------------------------------
// Tags

bool KyXmlTree::MoreTags() {
  if (done_) return false;
  const char* lt = FindChar('<', position_, bufferEnd_, false);
  if (lt == nullptr) return false;
  const char* gt = FindChar('>', lt, bufferEnd_, true);
  if (gt == nullptr) {
    ReportError(lt, 5);
    return false;
  }
  openTag_ = gt[-1] != '/';
  position_ = lt + 1;
  tagEnd_ = gt;
  return true;
}

unsigned KyXmlTree::LookupTagId(const char* name, size_t length, KyXmlConfig* config) {
  if (IsDigits(name, length)) return DigitsValue(name, length);
  std::string text(name, length);
  unsigned short id = 0;
  if (config != nullptr && config->GetTagMap() != nullptr &&
      config->GetTagMap()->Get(text.c_str(), id)) {
    return id;
  }
  return kUnknownId;
}

unsigned KyXmlTree::ParseTag(KyXmlConfig* config) {
  bool closing = *position_ == '/';
  if (closing) ++position_;
  const char* nameStart = position_;
  const char* nameEnd = FindNonAlpha(nameStart, tagEnd_);
  if (nameEnd == nullptr) return static_cast<unsigned>(ReportError(position_, 2));
  std::string name(nameStart, static_cast<size_t>(nameEnd - nameStart));
  position_ = nameEnd;
  if (*nameEnd == '(') {
    // The form id(name): the text in parentheses is ignored.
    const char* close = FindChar(')', nameEnd, tagEnd_, false);
    if (close != nullptr) position_ = close;
  }

  unsigned id = LookupTagId(name.data(), name.size(), config);
  unsigned currentId = currentSyntax_ != nullptr ? currentSyntax_->GetId() : 0;
  if (id == kUnknownId) ReportWarning(nameStart, 1, name.c_str(), Num(currentId).c_str());

  if (skipping_) {
    if (hasSkipName_ && name == skipName_) {
      skipping_ = false;
      hasSkipName_ = false;
    }
    position_ = tagEnd_;
    return 1;
  }

  if (closing) {
    if (id == currentParent_->GetId() && currentParent_ != this) {
      KyXmlTagInstance* up = dynamic_cast<KyXmlTagInstance*>(currentParent_->GetParent());
      currentParent_ = up != nullptr ? up : this;
      currentSyntax_ = currentParent_ == this ? rootSyntax_ : currentParent_->GetSyntax();
      if (currentParent_ == this) done_ = true;
      position_ = tagEnd_;
      return 0;
    }
    done_ = true;
    return static_cast<unsigned>(ReportError(nameStart, 1, Num(currentParent_->GetId()).c_str()));
  }

  KyXmlTagSyntax* s = nullptr;
  if (currentSyntax_ != nullptr && currentSyntax_->CanHaveChildren() && id != kUnknownId) {
    s = currentSyntax_->FindChildSyntax(id);
  }
  if (s == nullptr) {
    position_ = tagEnd_;
    ++dropped_;
    std::string idText = IdText(id, name);
    if (openTag_) {
      skipping_ = true;
      skipName_ = name;
      hasSkipName_ = true;
      return static_cast<unsigned>(ReportWarning(nameStart, 3, idText.c_str(), idText.c_str()));
    }
    return static_cast<unsigned>(
        ReportWarning(nameStart, 1, idText.c_str(), Num(currentId).c_str()));
  }

  if (!openTag_ && s->CanHaveChildren()) {
    for (unsigned i = 0; i < s->GetNumChildren(); ++i) {
      KyXmlTagSyntax* child = s->GetChild(i);
      if (child != nullptr && child->IsRequired()) {
        ++dropped_;
        return static_cast<unsigned>(ReportError(nameStart, 13, Num(s->GetId()).c_str()));
      }
    }
  }

  if (s->IsSingleton() && currentParent_->GetFirstChildTagOfType(s->GetId()) != nullptr) {
    if (s->IsSingletonIgnoreDuplicates()) {
      // Skipped silently. Only an open tag starts skipping: a self-terminated
      // duplicate has nothing inside it, and skipping after it would swallow
      // the siblings that follow.
      if (openTag_) {
        skipping_ = true;
        skipName_ = name;
        hasSkipName_ = true;
      }
      position_ = tagEnd_;
      return 1;
    }
    ++dropped_;
    return static_cast<unsigned>(
        ReportError(nameStart, 8, Num(s->GetId()).c_str(), Num(currentParent_->GetId()).c_str()));
  }

  KyXmlTagInstance* instance = new (std::nothrow) KyXmlTagInstance(s);
  if (instance == nullptr) return kyxml::kOutOfMemory;
  if (currentParent_->AddChild(instance) == 0) {
    delete instance;
    return kyxml::kOutOfMemory;
  }
  parsingSyntax_ = s;
  for (;;) {
    int more = MoreAttributes();
    if (more <= 0) {
      if (more < 0) ++dropped_;
      break;
    }
    ParseAttribute(instance, config);
  }
  if (openTag_) currentParent_ = instance;

  bool missing = false;
  for (unsigned pass = 0; pass < 2; ++pass) {
    unsigned count = pass == 0 ? s->GetNumAttributesNumber() : s->GetNumAttributesString();
    for (unsigned i = 0; i < count; ++i) {
      KyXmlAttributeSyntax* a = pass == 0 ? s->GetAttributeNumber(i) : s->GetAttributeString(i);
      if (a == nullptr || !a->IsRequired()) continue;
      bool present = pass == 0 ? instance->GetNumericAttributeValueOf(a->GetId()) != nullptr
                               : instance->GetStringAttributeValueOf(a->GetId()) != nullptr;
      if (!present) {
        missing = true;
        ReportError(nameStart, 9, Num(a->GetId()).c_str(), Num(s->GetId()).c_str());
      }
    }
    if (pass == 0) {
      for (unsigned i = 0; i < count; ++i) {
        KyXmlAttributeSyntax* a = s->GetAttributeNumber(i);
        if (a == nullptr || instance->GetNumericAttributeValueOf(a->GetId()) != nullptr) continue;
        auto* value = new (std::nothrow) KyXmlAttributeNumber(a);
        if (value != nullptr && instance->KyXmlTag::AddAttributeNumber(value) == 0) delete value;
      }
    } else {
      for (unsigned i = 0; i < count; ++i) {
        KyXmlAttributeSyntax* a = s->GetAttributeString(i);
        if (a == nullptr || instance->GetStringAttributeValueOf(a->GetId()) != nullptr) continue;
        auto* value = new (std::nothrow) KyXmlAttributeString(static_cast<const char*>(nullptr), a);
        if (value != nullptr && instance->KyXmlTag::AddAttributeString(value) == 0) delete value;
      }
    }
  }
  instance->EnsureUniqueValues();
  if (openTag_) currentSyntax_ = s;
  position_ = tagEnd_;
  return missing ? 9 : 0;
}

// ---------------------------------------------------------------------------
// Attributes

int KyXmlTree::MoreAttributes() {
  if (done_) return 0;
  const char* name = FindAlpha(position_, tagEnd_);
  if (name == nullptr || name >= tagEnd_) return 0;
  const char* nameEnd = FindNonAlpha(name, tagEnd_);
  if (nameEnd == nullptr) return ReportError(name, 5), -1;
  if (*nameEnd == '(') {
    const char* close = FindChar(')', nameEnd, tagEnd_, false);
    if (close == nullptr) return ReportError(name, 5), -1;
    nameEnd = close + 1;
  }
  if (nameEnd - name >= 128) return ReportError(name, 5), -1;
  const char* eq = FindChar('=', nameEnd, tagEnd_, false);
  if (eq == nullptr) return ReportError(nameEnd, 5), -1;

  const char* quote = FindChar('"', eq + 1, tagEnd_, false);
  const char* alpha = FindAlpha(eq + 1, tagEnd_);
  if (alpha != nullptr && alpha >= tagEnd_) alpha = nullptr;
  const char* valueStart;
  const char* valueEnd;
  const char* after;
  if (quote == nullptr) {
    if (alpha == nullptr) return ReportError(eq, 5), -1;
    valueStart = alpha;
    valueEnd = FindNonAlpha(alpha, tagEnd_);
    if (valueEnd == nullptr) return ReportError(alpha, 5), -1;
    after = valueEnd + 1;
    attrQuoted_ = false;
  } else {
    if (alpha != nullptr && alpha < quote) return ReportError(alpha, 5), -1;
    valueStart = quote + 1;
    const char* p = valueStart;
    for (;;) {
      if (p >= tagEnd_ || *p == 0) return ReportError(quote, 5), -1;
      if (*p == '"') {
        if (p + 1 < tagEnd_ && p[1] == '"') {
          p += 2;
          continue;
        }
        break;
      }
      ++p;
    }
    valueEnd = p;
    after = p + 1;
    attrQuoted_ = true;
  }
  if (valueEnd - valueStart >= 1024) return ReportError(valueStart, 5), -1;
  attrName_ = name;
  attrNameLength_ = static_cast<int>(nameEnd - name);
  attrValue_ = valueStart;
  attrValueLength_ = static_cast<int>(valueEnd - valueStart);
  position_ = after > tagEnd_ ? tagEnd_ : after;
  return 1;
}

unsigned KyXmlTree::ParseAttribute(KyXmlTagInstance* instance, KyXmlConfig* config) {
  KyXmlTagSyntax* s = parsingSyntax_;
  std::string name(attrName_, static_cast<size_t>(attrNameLength_));
  std::string raw(attrValue_, static_cast<size_t>(attrValueLength_));
  std::string sId = Num(s != nullptr ? s->GetId() : 0);

  // The attribute id: digits, the form id(name) that tag format 3 writes, or
  // a name of the attribute map.
  unsigned id = kUnknownId;
  size_t paren = name.find('(');
  if (IsDigits(name.data(), name.size())) {
    id = DigitsValue(name.data(), name.size());
  } else if (paren != std::string::npos && IsDigits(name.data(), paren)) {
    id = DigitsValue(name.data(), paren);
  } else {
    unsigned short mapped = 0;
    if (config != nullptr && config->GetAttributeMap() != nullptr &&
        config->GetAttributeMap()->Get(name.c_str(), mapped)) {
      id = mapped;
    }
  }
  if (id == kUnknownId) {
    ++dropped_;
    return static_cast<unsigned>(ReportWarning(attrName_, 2, name.c_str(), sId.c_str()));
  }
  KyXmlAttributeSyntax* a = s != nullptr ? s->GetNumericAttributeValueOf(id) : nullptr;
  if (a == nullptr && s != nullptr) a = s->GetStringAttributeValueOf(id);
  if (a == nullptr) {
    ++dropped_;
    return static_cast<unsigned>(ReportWarning(attrName_, 2, Num(id).c_str(), sId.c_str()));
  }

  unsigned format = config != nullptr ? config->GetFileStringFormat() : 1;
  bool enciphered =
      format == 3 || (format == 2 && !a->DeniesEncryption()) || (format == 1 && a->IsEncrypted());

  // Inside a quoted value two quotation marks stand for one.
  std::string text;
  for (size_t i = 0; i < raw.size(); ++i) {
    text += raw[i];
    if (raw[i] == '"') {
      if (i + 1 < raw.size() && raw[i + 1] == '"') {
        ++i;
      } else {
        ++dropped_;  // a lone quotation mark: the value is not taken
        return 0;
      }
    }
  }

  char plain[1025];
  unsigned header = 0xFFFFFFFFu;
  auto decipher = [&](const std::string& cipher) -> bool {
    unsigned n = KyXmlTagInstance::DecipherValue(plain, 1024, cipher.c_str(), encryptionMode_,
                                                 GetPrivKey(), &header);
    plain[1024] = 0;
    return n != 0;
  };

  unsigned type = a->GetType();
  if (type == KYXML_TYPE_NUMBER || type == KYXML_TYPE_ENUM || type == KYXML_TYPE_BOOLEAN) {
    int value = -1;
    bool isNumber;
    if (enciphered) {
      isNumber = decipher(text) ? ReadHexNumber(plain, &value) : (value = -1, true);
      if (!isNumber) value = -1, isNumber = true;
    } else {
      isNumber = ReadDecimal(text.c_str(), &value);
    }
    if (!isNumber && type == KYXML_TYPE_ENUM && config != nullptr) {
      for (unsigned e = 1;; ++e) {
        const char* enumName = config->GetEnumName(e);
        if (enumName == nullptr) break;
        if (text == enumName) {
          value = static_cast<int>(e);
          isNumber = true;
          break;
        }
      }
    }
    if (!isNumber) {
      ++dropped_;
      return static_cast<unsigned>(ReportError(attrValue_, 6, text.c_str(), Num(id).c_str()));
    }
    if (type == KYXML_TYPE_ENUM) {
      int index = -1;
      for (unsigned i = 0; i < a->GetNumEnumValues(); ++i) {
        if (static_cast<int>(a->GetEnumValue(i)) == value) {
          index = static_cast<int>(i);
          break;
        }
      }
      if (index < 0) {
        ++dropped_;
        if (enciphered) return 0;
        return static_cast<unsigned>(ReportError(attrValue_, 14, text.c_str(), Num(id).c_str()));
      }
      value = index;
    }
    auto* attribute = new (std::nothrow) KyXmlAttributeNumber(value, a);
    if (attribute != nullptr && instance->KyXmlTag::AddAttributeNumber(attribute) == 0) {
      delete attribute;
    }
    return 0;
  }

  if (type == KYXML_TYPE_STRING || type == KYXML_TYPE_SHORTCUT || type == KYXML_TYPE_TEXT) {
    std::string value = KyXmlAttributeString::RemoveEscapes(text.c_str());
    KyXmlAttributeString* attribute;
    if (enciphered) {
      // The writer stores every text as UTF-8, so a text is read as UTF-8
      // when it is valid UTF-8 and as Latin-1 only when it is not. Reading
      // UTF-8 as Latin-1 would add a layer of encoding at each store, and
      // keeping bytes that are not UTF-8 as UTF-8 (a value deciphered with
      // the wrong key) would change them at the next load.
      if (decipher(value)) {
        attribute = new (std::nothrow)
            KyXmlAttributeString(plain, a, kyxml::IsValidUtf8(plain), header);
      } else {
        // A protected value that does not decipher is clear text typed into the file.
        attribute = new (std::nothrow)
            KyXmlAttributeString(value.c_str(), a, kyxml::IsValidUtf8(value), 0xFFFFFFFFu);
      }
    } else {
      attribute = new (std::nothrow) KyXmlAttributeString(value.c_str(), a, true);
    }
    if (attribute != nullptr && instance->KyXmlTag::AddAttributeString(attribute) == 0) {
      delete attribute;
    }
    return 0;
  }

  if (type == KYXML_TYPE_FKEY) {
    // The writer escapes display texts like any string, so they are
    // un-escaped here.
    std::string value = enciphered && decipher(text)
                            ? std::string(plain)
                            : KyXmlAttributeString::RemoveEscapes(text.c_str());
    KyString key(value.c_str(), true);
    auto* attribute = new (std::nothrow) KyXmlAttributeNumber(key, a, this);
    if (attribute != nullptr && instance->KyXmlTag::AddAttributeNumber(attribute) == 0) {
      delete attribute;
    }
    return 0;
  }

  // Error 10 is reported through the warning path.
  ++dropped_;
  std::string message = FormatMessage(GetErrorString(10), Num(id).c_str(), sId.c_str());
  return static_cast<unsigned>(HandleWarning(attrName_, 10, message.c_str()));
}
