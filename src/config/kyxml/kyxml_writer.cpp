// The KyXml writer and the file format: first line, optional doctype line
// with key block and checksum, one element per tag instance. Rendering uses
// exact length accounting (KyXmlAppend); StoreFile writes the result safely.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>

#include <cctype>
#include <cerrno>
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
#include "config/kyxml/kyxml_keys.hpp"

namespace {

const char kFirstLineRaw[] = "<?xml version=\"1.0\" encoding=\"UTF-8 (RAW)\" ?>\n";
const char kFirstLinePlain[] = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n";
const char kFirstLineEnc[] = "<?xml version=\"1.0\" encoding=\"UTF-8 (ENC)\" ?>\n";
const char kFirstLineAll[] = "<?xml version=\"1.0\" encoding=\"UTF-8 (ALL)\" ?>\n";

const char* FirstLine(unsigned stringFormat) {
  switch (stringFormat) {
    case 0:
      return kFirstLineRaw;
    case 2:
      return kFirstLineEnc;
    case 3:
      return kFirstLineAll;
    default:
      return kFirstLinePlain;
  }
}

using kyxml::Format;

// Escaped copy of a value; "Escape insert error" when it cannot be made.
std::string Escaped(const char* text) {
  char* escaped = KyXmlAttributeString::InsertEscapes(text);
  if (escaped == nullptr) return "Escape insert error";
  std::string out(escaped);
  std::free(escaped);
  return out;
}

bool ReadPrefix(const char* path, char* buffer, size_t want, size_t* got) {
  *got = 0;
  if (path == nullptr) return false;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (*got < want) {
    ssize_t n = read(fd, buffer + *got, want - *got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    *got += static_cast<size_t>(n);
  }
  close(fd);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// One element

unsigned KyXmlTagInstance::Store(char* buffer, unsigned long size, unsigned long* length,
                                 bool writeAll, const char* key, KyXmlConfig* config,
                                 unsigned depth, unsigned scheme) {
  if (config == nullptr || syntax_ == nullptr) return kyxml::kOutOfMemory;
  const unsigned tagFormat = config->GetTagFormat();
  const unsigned stringFormat = config->GetStringFormat();
  const unsigned id = GetId();
  const char* tagName = config->GetTagName(id);

  auto tagText = [&]() -> std::string {
    if (tagFormat == 2 && tagName != nullptr) return tagName;
    if (tagFormat == 3) return Format("%u(%s)", id, tagName != nullptr ? tagName : "");
    return Format("%u", id);
  };

  KyXmlTagSyntax::Indent(buffer, size, length, depth);
  KyXmlAppend(buffer, size, length, ("<" + tagText()).c_str());

  auto nameText = [&](KyXmlAttribute* a) -> std::string {
    unsigned aid = a->GetId();
    const char* name = config->GetAttributeName(aid);
    if (tagFormat == 2 && name != nullptr) return name;
    if (tagFormat == 3) return Format("%u(%s)", aid, name != nullptr ? name : "");
    return Format("%u", aid);
  };

  auto writeAttribute = [&](KyXmlAttribute* a, bool numeric) {
    KyXmlAttributeSyntax* s = a->GetSyntax();
    bool required = s != nullptr && s->IsRequired();
    if (!a->HasExplicitValue() && !required && !writeAll) return;
    unsigned type = a->GetType();
    bool enciphered =
        scheme != 0 && s != nullptr &&
        (stringFormat == 3 || (stringFormat == 2 && !s->DeniesEncryption()) ||
         (stringFormat != 0 && stringFormat != 2 && stringFormat != 3 && s->IsEncrypted()));

    // Every text a reader un-escapes is escaped here, in every tag format:
    // strings, foreign-key display texts and enum names. Without it a quote
    // or "&" in a value would end the attribute early or change it on reading.
    // Enciphered values are hexadecimal and need none.
    std::string plain;    // the value as written without encipherment (unescaped)
    std::string written;  // the value as it goes into the file
    bool ok = true;
    if (numeric && (type == KYXML_TYPE_NUMBER || type == KYXML_TYPE_BOOLEAN)) {
      int v = static_cast<KyXmlAttributeNumber*>(a)->GetValue();
      plain = enciphered ? Format("%X", static_cast<unsigned>(v)) : Format("%d", v);
      written = plain;
    } else if (numeric && type == KYXML_TYPE_ENUM) {
      unsigned e = static_cast<KyXmlAttributeNumber*>(a)->GetEnumValue();
      const char* enumName = config->GetEnumName(e);
      if (enciphered) {
        plain = Format("%X", e);
      } else if (tagFormat == 2 && enumName != nullptr) {
        plain = enumName;
      } else if (tagFormat == 3) {
        plain = Format("%u(%s)", e, enumName != nullptr ? enumName : "");
      } else {
        plain = Format("%u", e);
      }
      written = enciphered ? plain : Escaped(plain.c_str());
    } else if (numeric && type == KYXML_TYPE_FKEY) {
      const KyString* v = static_cast<KyXmlAttributeNumber*>(a)->GetFkeyString(config);
      plain = kyxml::ReadableUtf8(v != nullptr && v->GetUtf8() != nullptr ? v->GetUtf8() : "");
      written = enciphered ? plain : Escaped(plain.c_str());
    } else if (!numeric && (type == KYXML_TYPE_STRING || type == KYXML_TYPE_SHORTCUT ||
                            type == KYXML_TYPE_TEXT)) {
      // A value held as bytes that are not UTF-8 (taken from a clear field of
      // an older file, or set so by a caller) goes into the UTF-8 document as
      // the reader would take those bytes: as Latin-1. A second store then
      // writes the same text as the first.
      const KyString* v = static_cast<KyXmlAttributeString*>(a)->GetValue();
      plain = kyxml::ReadableUtf8(v != nullptr && v->GetUtf8() != nullptr ? v->GetUtf8() : "");
      written = enciphered ? plain : Escaped(plain.c_str());
    } else {
      const char* name = config->GetAttributeName(a->GetId());
      KyXmlAppend(
          buffer, size, length,
          Format(" %u(%s)=\"#*Invalid type: %u *#\"", a->GetId(), name != nullptr ? name : "", type)
              .c_str());
      return;
    }
    if (enciphered) {
      char area[1025];
      unsigned n = EncipherValue(area, sizeof(area), plain.c_str(), scheme, key);
      ok = n != 0;
      if (ok) written = area;
    }
    if (!ok) written = "#*Encryption failed*#";
    KyXmlAppend(buffer, size, length, (" " + nameText(a) + "=\"" + written + "\"").c_str());
  };

  for (unsigned i = 0; i < GetNumAttributesNumber(); ++i) {
    if (KyXmlAttribute* a = GetAttributeNumber(i)) writeAttribute(a, true);
  }
  for (unsigned i = 0; i < GetNumAttributesString(); ++i) {
    if (KyXmlAttribute* a = GetAttributeString(i)) writeAttribute(a, false);
  }

  if (syntax_->CanHaveChildren()) {
    KyXmlAppend(buffer, size, length, ">\n");
    for (unsigned i = 0; i < GetNumChildren(); ++i) {
      KyXmlTagInstance* child = GetChild(i);
      if (child != nullptr)
        child->Store(buffer, size, length, writeAll, key, config, depth + 1, scheme);
    }
    KyXmlTagSyntax::Indent(buffer, size, length, depth);
    KyXmlAppend(buffer, size, length, ("</" + tagText() + ">\n").c_str());
  } else {
    KyXmlAppend(buffer, size, length, "/>\n");
  }
  return *length < size ? 0 : kyxml::kOutOfMemory;
}

// ---------------------------------------------------------------------------
// Document

unsigned KyXmlTree::Store(char* buffer, unsigned long size, unsigned long* length, unsigned mode,
                          bool writeAll, KyXmlConfig* config, const char* key) {
  if (!PrepareStoreKeys(mode, key)) return kyxml::kOutOfMemory;
  if (mode == 1 && *length < size) HiddenEmbedKey(buffer);
  KyXmlTagInstance* root = GetChild(0);
  if (root == nullptr) return 0;
  return root->Store(buffer, size, length, writeAll, GetPubKey(), config, 0, mode);
}

unsigned KyXmlConfig::Store(char* buffer, unsigned long size, unsigned long* length, unsigned mode,
                            bool writeAll, const char* key) {
  if (length == nullptr) return kyxml::kOutOfMemory;
  if (schema_ == nullptr || document_ == nullptr || buffer == nullptr || size == 0 || mode > 2) {
    return kyxml::kOutOfMemory;
  }
  KyXmlGlobalLock lock;
  kyxml::RefreshProtectionKeys();
  char digits[65];
  for (int i = 0; i < 64; ++i) digits[i] = HexValue(Rand(16));
  digits[64] = 0;

  const char* first = FirstLine(stringFormat_);
  *length = std::strlen(first);
  if (*length < size) std::memcpy(buffer, first, *length + 1);
  if (mode == 1) {
    std::string doctype =
        Format("<!doctype %s %d [%s] \"%s\" !>\n", Doctype(), 1, digits, kyxml::kDoctypeBuildText);
    KyXmlAppend(buffer, size, length, doctype.c_str());
  }
  unsigned result = document_->Store(buffer, size, length, mode, writeAll, this, key);
  if (result == 0 && *length >= size) result = kyxml::kOutOfMemory;
  if (result != 0) {
    *length += 1;
    return result;
  }
  if (mode == 1) document_->HiddenEmbedChecksum(buffer, mode);
  return 0;
}

unsigned KyXmlConfig::StoreFile(const char* path, unsigned mode, bool writeAll, const char* key) {
  if (path == nullptr || *path == 0) return kyxml::kFileError;
  KyXmlGlobalLock lock;
  std::vector<char> buffer;
  unsigned long length = 0;
  unsigned result;
  try {
    buffer.assign(0x80000, 0);
    result = Store(buffer.data(), buffer.size(), &length, mode, writeAll, key);
    if (result == kyxml::kOutOfMemory && length > 0) {
      buffer.assign(length + 8, 0);
      length = 0;
      result = Store(buffer.data(), buffer.size(), &length, mode, writeAll, key);
    }
  } catch (const std::bad_alloc&) {
    return kyxml::kOutOfMemory;
  }
  if (result != 0) return result;
  // The loader refuses larger files; never write one that cannot be read back.
  if (length > kyxml::kMaxFileSize) return kyxml::kFileError;

  // Write a temporary file next to the target, sync it and rename it over the
  // old file, so that a failure at any point leaves the old file intact. The
  // file holds enciphered values: owner read and write only.
  // The temporary is locked while it is written, so that another store or
  // load of the file tells it from one a killed store left behind.
  RemoveStaleTemporaries(path);
  std::string target(path);
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  std::string temp = target + ".XXXXXX";
  std::vector<char> name;
  int fd = -1;
  for (int attempt = 0; attempt < 3 && fd < 0; ++attempt) {
    name.assign(temp.begin(), temp.end());
    name.push_back(0);
    fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return kyxml::kFileError;
    // Between its making and the lock, another store may have taken it for
    // a stale one and removed it: then a new one is made.
    struct stat st {};
    if (flock(fd, LOCK_EX) != 0 || fstat(fd, &st) != 0 || st.st_nlink == 0) {
      close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return kyxml::kFileError;
  bool ok = fchmod(fd, 0600) == 0;
  size_t done = 0;
  while (ok && done < length) {
    ssize_t n = write(fd, buffer.data() + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    done += static_cast<size_t>(n);
  }
  ok = ok && fsync(fd) == 0;
  // Renamed while still open and locked: closed, it would look stale.
  ok = ok && rename(name.data(), target.c_str()) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(name.data());
    return kyxml::kFileError;
  }
  int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
  return 0;
}

void KyXmlConfig::RemoveStaleTemporaries(const char* path) {
  if (path == nullptr) return;
  const std::string target(path);
  const size_t slash = target.rfind('/');
  const std::string dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  DIR* folder = opendir(dir.c_str());
  if (folder == nullptr) return;
  const int dfd = dirfd(folder);
  while (const dirent* entry = readdir(folder)) {
    const std::string name = entry->d_name;
    // Exactly base + "." + the six letters or digits mkostemp puts there.
    if (name.size() != base.size() + 7 || name.compare(0, base.size(), base) != 0 ||
        name[base.size()] != '.')
      continue;
    bool suffix = true;
    for (size_t i = base.size() + 1; i < name.size(); ++i)
      suffix = suffix && std::isalnum(static_cast<unsigned char>(name[i])) != 0;
    if (!suffix) continue;
    const int fd = openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    // A running store holds its temporary locked until it is renamed.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
        flock(fd, LOCK_EX | LOCK_NB) == 0) {
      unlinkat(dfd, name.c_str(), 0);
    }
    close(fd);
  }
  closedir(folder);
}

// ---------------------------------------------------------------------------
// File tests

unsigned KyXmlConfig::GetFileStringFormat(const char* path) {
  char head[46] = {};
  size_t got = 0;
  if (!ReadPrefix(path, head, 45, &got) || got < 45) return 0xFFFFFFFFu;
  if (std::memcmp(head, kFirstLinePlain, kyxml::kFirstLineCommonBytes) != 0) return 0xFFFFFFFFu;
  const char* marker = head + 36;
  if (std::strncmp(marker, "(ALL)", 5) == 0) return 3;
  if (std::strncmp(marker, "(ENC)", 5) == 0) return 2;
  if (std::strncmp(marker, "(RAW)", 5) == 0) return 0;
  return 1;
}

int KyXmlConfig::FileHasDoctype(const char* path, const char* name) {
  char head[512] = {};
  size_t got = 0;
  if (!ReadPrefix(path, head, 511, &got) || got == 0) return 0;
  head[got] = 0;
  return StringHasDoctype(head, name);
}

int KyXmlConfig::StringHasDoctype(const char* text, const char* name) {
  if (text == nullptr || name == nullptr) return 0;
  const char* end = text + std::strlen(text);
  const char* gt = FindChar('>', text, end, true);
  if (gt == nullptr) return 0;
  const char* lt = FindChar('<', gt + 1, end, false);
  if (lt == nullptr || lt[1] != '!' || end - (lt + 2) < 7 ||
      strncasecmp(lt + 2, "doctype", 7) != 0) {
    return 0;
  }
  const char* word = FindAlpha(lt + 9, end);
  if (word == nullptr) return 0;
  const char* wordEnd = FindNonAlpha(word, end);
  if (wordEnd == nullptr) wordEnd = end;
  size_t n = static_cast<size_t>(wordEnd - word);
  if (n < 1 || n > 128 || n != std::strlen(name)) return 0;
  return strncasecmp(word, name, n) == 0 ? 1 : 0;
}
