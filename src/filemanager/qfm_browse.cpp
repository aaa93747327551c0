#include "filemanager/qfm_browse.hpp"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "filemanager/qfm_post.hpp"
#include "filemanager/qfm_util.hpp"

namespace {

void Send(QfmBrowse* b, u16 code, const void* body, u16 length) {
  b->sink(b->sinkCtx, code, body, length);
}

void SendError(QfmBrowse* b, u32 error, u32 extended, u32 c1, u32 c2) {
  QfmErrorInfo e{error, extended, c1, c2};
  Send(b, QFM_ERRORINFO, &e, sizeof e);
}

void SendOperation(QfmBrowse* b, u16 code, u32 error, u32 extended) {
  QfmOpenAns a{};
  a.error = error;
  a.extended = extended;
  Send(b, code, &a, sizeof a);
}

// A text field of a request body, bounded by the body's length.
bool BodyText(const QfmRecord* r, size_t offset, size_t width, char* out, size_t outSize) {
  size_t avail = r->length > offset ? r->length - offset : 0;
  if (width && width < avail) avail = width;
  const char* p = reinterpret_cast<const char*>(r->body) + offset;
  size_t n = strnlen(p, avail);
  if (n >= outSize) return false;
  memcpy(out, p, n);
  out[n] = '\0';
  return true;
}

void DriveList(QfmBrowse* b) {
  QfmDriveEntry root{};
  root.type = 2;
  root.state = 3;
  strcpy(root.name, "root");
  if (b->extensions & 2) {
    u8 body[10 * 260 + 4 + sizeof root] = {};
    u16 count = 1;
    memcpy(body + 10 * 260 + 2, &count, 2);
    memcpy(body + 10 * 260 + 4, &root, sizeof root);
    Send(b, QFM_DRIVEINFOLISTNEW, body, sizeof body);
  } else {
    u8 body[4 + sizeof root] = {};
    u16 count = 1;
    memcpy(body + 2, &count, 2);
    memcpy(body + 4, &root, sizeof root);
    Send(b, QFM_DRIVEINFOLIST, body, sizeof body);
  }
}

// The permission text after the name in a directory record, or null.
const char* PermissionText(const KYFindData& d) {
  size_t n = strnlen(d.alternate, sizeof d.alternate);
  if (n == 0 || n + 1 >= sizeof d.alternate || d.alternate[n + 1] == '\0') return nullptr;
  return d.alternate + n + 1;
}

bool Listing(QfmBrowse* b, const QfmRecord* r) {
  const bool dirs = r->code == QFM_DIRLIST;
  KYFindData d;
  bool found;
  if (!b->listingOpen) {
    char path[260], pattern[260];
    if (!BodyText(r, 0, 0, path, sizeof path) ||
        snprintf(pattern, sizeof pattern, "%s*.*", path) >= int(sizeof pattern)) {
      SendError(b, 80, ENAMETOOLONG, r->code, 0);
      return false;
    }
    if (dirs) {
      snprintf(b->current, sizeof b->current, "%s", path);
      const std::string entry = std::string("&Browse : ") + pattern;
      PostUserLog(entry.c_str(), nullptr, &b->peer);
      PostUserLogSchool(9, pattern, 0, 0, &b->peer);
    }
    u32 rc = KYFindFirst(pattern, &d, &b->listing);
    b->listingOpen = true;
    b->listingResult = u8(rc);
    found = rc == 0;
  } else {
    found = b->listing && KYFindNext(b->listing, &d) == 0;
  }
  while (found) {
    bool isDir = d.attributes & 0x10;
    bool belongs = dirs ? isDir && strcmp(d.name, ".") != 0 : !isDir;
    if (belongs) {
      const char* perm = PermissionText(d);
      if (dirs) {
        QfmDirEntry e{};
        e.written = d.written;
        e.attributes = d.attributes;
        memcpy(e.name, d.name, sizeof e.name);
        if (perm) snprintf(e.permissions, sizeof e.permissions, "%s", perm);
        Send(b, QFM_DIRLIST, &e, sizeof e);
      } else {
        QfmFileEntry e{};
        e.written = d.written;
        e.attributes = d.attributes;
        e.size = d.size;
        memcpy(e.name, d.name, sizeof e.name);
        if (perm) snprintf(e.permissions, sizeof e.permissions, "%s", perm);
        Send(b, QFM_FILELIST, &e, sizeof e);
      }
      return true;
    }
    found = KYFindNext(b->listing, &d) == 0;
  }
  u8 result = b->listingResult;
  QfmBrowseCloseListing(b);
  if (result != 0)
    SendError(b, 80, result, r->code, 0);
  else
    Send(b, r->code, nullptr, 0);
  return false;
}

void Properties(QfmBrowse* b, const QfmRecord* r) {
  u8 attributes = r->length > 0 ? r->body[0] : 0;
  char name[kQfmPathPass2 + 1], path[kQfmPathPass2 + 1];
  QfmBrowseProps p{};
  if (!BodyText(r, 1, 0, name, sizeof name) ||
      snprintf(path, sizeof path, "%s%s", b->current, name) >= int(sizeof path)) {
    SendError(b, 80, ENAMETOOLONG, r->code, 0);
    return;
  }
  if (attributes != 255) {
    if (b->rights & kQfmRightWrite) KYSetFileAttributes(path, attributes, nullptr);
    p.attributes = 255;
    Send(b, QFM_PROPERTYLIST, &p, sizeof p);
    return;
  }
  size_t len = strlen(path);
  if (len >= 6 && strcmp(path + len - 5, "<DIR>") == 0) path[len - 6] = '\0';
  KYFindData d{};
  KYFindHandle h = nullptr;
  if (KYFindFirst(path, &d, &h) == 0) KYFindClose(h);
  // The answer's layout: path, name, alternate text, sizes, attributes, times.
  const char* slash = strrchr(path, '\\');
  size_t keep = slash ? size_t(slash - path) + 1 : 0;
  if (keep > 259) keep = 259;
  memcpy(p.path, path, keep);
  memcpy(p.name, d.name, sizeof p.name);
  memcpy(p.alternate, d.alternate, sizeof p.alternate);
  p.sizeHigh = d.size.high;
  p.sizeLow = d.size.low;
  p.allocHigh = d.allocated.high;
  p.allocLow = d.allocated.low;
  p.attributes = u8(d.attributes & ~0x10);
  p.written = d.written;
  p.created = d.changed;
  p.accessed = d.accessed;
  Send(b, QFM_PROPERTYLIST, &p, sizeof p);
}

void WriteCommand(QfmBrowse* b, const QfmRecord* r) {
  if (!(b->rights & kQfmRightWrite)) {
    SendOperation(b, r->code, 15, 0);
    return;
  }
  int rc;
  if (r->code == QFM_MAKEDIR) {
    char path[kQfmPathPass1 + 1];
    rc = BodyText(r, 0, 0, path, sizeof path) ? KYDirCreate(path) : ENAMETOOLONG;
  } else {
    char from[561], to[561];
    rc = BodyText(r, 0, 560, from, sizeof from) && BodyText(r, 560, 560, to, sizeof to)
             ? KYFileRename(from, to)
             : ENAMETOOLONG;
  }
  SendOperation(b, r->code, rc ? 80 : 0, u32(rc));
}

void SendSize(QfmBrowse* b, u8 result) {
  u8 body[13];
  body[0] = result;
  KYU64 total{u32(b->size.total >> 32), u32(b->size.total)};
  memcpy(body + 1, &b->size.files, 4);
  memcpy(body + 5, &total, 8);
  Send(b, QFM_QUERYSIZE, body, sizeof body);
}

void EndSizeQuery(QfmBrowse* b) {
  for (int i = 0; i < kQfmWalkDepth; ++i)
    if (b->size.stack[i]) {
      KYFindClose(b->size.stack[i]);
      b->size.stack[i] = nullptr;
    }
  b->size.running = false;
}

// The host path of a guest path, for the link check of the walk.
bool IsRealDirectory(const char* guestDir, const char* name) {
  char guest[kQfmPathPass1 + 1], host[kQfmPathPass2 + 1];
  if (snprintf(guest, sizeof guest, "%s%s", guestDir, name) >= int(sizeof guest)) return false;
  if (!QfmConvertPath(guest, host, sizeof host)) return false;
  struct stat st;
  return lstat(host, &st) == 0 && S_ISDIR(st.st_mode);
}

// Counts the plain files of base + sub + pattern; false when too long.
bool ScanSizes(QfmBrowse* b) {
  QfmSizeQuery& q = b->size;
  char dir[kQfmPathPass2 + 1], pattern[kQfmPathPass1 + 1];
  if (snprintf(dir, sizeof dir, "%s%s", q.base, q.sub) >= int(sizeof dir) ||
      snprintf(pattern, sizeof pattern, "%s%s", dir, q.pattern) >= int(sizeof pattern))
    return false;
  KYFindData d;
  KYFindHandle h = nullptr;
  if (KYFindFirst(pattern, &d, &h) != 0) return true;
  do {
    if (d.attributes & 0x10) continue;
    // Entries are seen through links; count a link itself, not its target.
    char guest[kQfmPathPass1 + 1], host[kQfmPathPass2 + 1];
    struct stat st;
    uint64_t size = (uint64_t(d.size.high) << 32) | d.size.low;
    if (snprintf(guest, sizeof guest, "%s%s", dir, d.name) < int(sizeof guest) &&
        QfmConvertPath(guest, host, sizeof host) && lstat(host, &st) == 0 && S_ISLNK(st.st_mode))
      size = uint64_t(st.st_size);
    ++q.files;
    q.total += size;
  } while (KYFindNext(h, &d) == 0);
  KYFindClose(h);
  return true;
}

bool QuerySize(QfmBrowse* b, const QfmRecord* r) {
  QfmSizeQuery& q = b->size;
  u8 option = r->length > 0 ? r->body[0] : 0;
  if (!q.running) {
    char path[kQfmPathPass2 + 1];
    if (!BodyText(r, 1, 0, path, sizeof path) ||
        !KYParseName(path, q.base, sizeof q.base, q.pattern, sizeof q.pattern)) {
      SendError(b, 80, ENAMETOOLONG, r->code, 0);
      return false;
    }
    q.running = true;
    q.option = option;
    q.sub[0] = '\0';
    q.depth = 0;
    q.files = 0;
    q.total = 0;
  } else if (option == 2) {
    EndSizeQuery(b);
    SendSize(b, 2);
    return false;
  } else {
    // One walk step: enter the next real sub-directory, or climb.
    for (;;) {
      char dir[kQfmPathPass2 + 1];
      snprintf(dir, sizeof dir, "%s%s", q.base, q.sub);
      KYFindData d;
      bool found;
      KYFindHandle& h = q.stack[q.depth];
      if (!h) {
        char pattern[kQfmPathPass1 + 1];
        snprintf(pattern, sizeof pattern, "%s*.*", dir);
        found = KYFindFirst(pattern, &d, &h) == 0;
      } else {
        found = KYFindNext(h, &d) == 0;
      }
      while (found && (!(d.attributes & 0x10) || !strcmp(d.name, ".") || !strcmp(d.name, "..") ||
                       !IsRealDirectory(dir, d.name)))
        found = KYFindNext(h, &d) == 0;
      size_t subLen = strlen(q.sub);
      if (found && q.depth + 1 < kQfmWalkDepth &&
          subLen + strlen(d.name) + 1 < sizeof q.sub) {
        snprintf(q.sub + subLen, sizeof q.sub - subLen, "%s\\", d.name);
        ++q.depth;
        break;
      }
      if (found) continue;  // too deep or too long: leave that directory out
      if (h) {
        KYFindClose(h);
        h = nullptr;
      }
      if (q.depth == 0) {
        EndSizeQuery(b);
        SendSize(b, 0);
        return false;
      }
      --q.depth;
      q.sub[subLen - 1] = '\0';
      char* last = strrchr(q.sub, '\\');
      if (last)
        last[1] = '\0';
      else
        q.sub[0] = '\0';
    }
  }
  if (!ScanSizes(b) || q.option == 0) {
    EndSizeQuery(b);
    SendSize(b, 0);
    return false;
  }
  SendSize(b, 1);
  return true;
}

}  // namespace

void QfmBrowseCloseListing(QfmBrowse* b) {
  if (b->listing) KYFindClose(b->listing);
  b->listing = nullptr;
  b->listingOpen = false;
  b->listingResult = 0;
}

void QfmBrowseRelease(QfmBrowse* b) {
  QfmBrowseCloseListing(b);
  EndSizeQuery(b);
  QfmDeleteReset(&b->del);
}

bool QfmBrowseCommand(QfmBrowse* b, QfmRecord* r) {
  switch (r->code) {
    case QFM_STAMP:
      Send(b, QFM_STAMP, r->body, 2);
      return false;
    case QFM_DRIVEINFOLIST:
      DriveList(b);
      return false;
    case QFM_DRIVEINFLIST: {
      u8 body[4] = {};
      Send(b, QFM_DRIVEINFLIST, body, sizeof body);
      return false;
    }
    case QFM_DIRLIST:
    case QFM_FILELIST:
    case QFM_PROPERTYLIST:
    case QFM_QUERYSIZE:
      // Browsing shows the files: it needs the read right.
      if (!(b->rights & kQfmRightRead)) {
        SendError(b, 14, 0, r->code, 0);
        return false;
      }
      if (r->code == QFM_PROPERTYLIST) {
        Properties(b, r);
        return false;
      }
      return r->code == QFM_QUERYSIZE ? QuerySize(b, r) : Listing(b, r);
    case QFM_MAKEDIR:
    case QFM_RENAME:
      WriteCommand(b, r);
      return false;
    case QFM_DELETEFILES:
      return QfmDeleteFiles(b, r);
    default:
      return false;
  }
}

void KYConvertToShortName(char* path, size_t size) {
  char out[kQfmPathPass2 + 1];
  size_t o = 0, len = strnlen(path, size);
  for (size_t i = 0; i < 2 && i < len; ++i) out[o++] = path[i];
  size_t i = 2;
  // Characters before the first backslash after the prefix are dropped.
  while (i < len && path[i] != '\\') ++i;
  while (i < len && o + 1 < sizeof out) {
    if (path[i] == '\\') {
      out[o++] = '\\';
      ++i;
      continue;
    }
    int nameChars = 0, extChars = -1;
    for (; i < len && path[i] != '\\' && o + 1 < sizeof out; ++i) {
      char c = path[i];
      if (c == ' ') continue;
      if (c == '.') {
        out[o++] = '.';
        extChars = 0;
      } else if (extChars >= 0) {
        if (extChars < 3) out[o++] = c, ++extChars;
      } else if (nameChars < 8) {
        out[o++] = c;
        ++nameChars;
      }
    }
  }
  out[o] = '\0';
  static const char allowed[] = "!#$%&'()-.\\^_{}~@";
  for (size_t k = 0; k < o; ++k) {
    unsigned char c = static_cast<unsigned char>(toupper(static_cast<unsigned char>(out[k])));
    if (k >= 2 && !isalnum(c) && !strchr(allowed, c) && c != 0xEF) c = '_';
    out[k] = char(c);
  }
  snprintf(path, size, "%s", out);
}
