// Interactive browsing commands of a file-manager session: stamp, drive
// list, directory and file listings, properties, make directory, rename and
// the size query. A command answers through a sink with in-memory records;
// listings, size queries and deletes go on over several passes while their
// request stays buffered.
#pragma once

#include <cstdint>

#include "filemanager/qfm_delete.hpp"
#include "filemanager/qfm_fs.hpp"
#include "filemanager/qfm_records.hpp"

// Rights bits of the session's first rights word.
constexpr u32 kQfmRightWrite = 0x100;
constexpr u32 kQfmRightRead = 0x200;
constexpr int kQfmWalkDepth = 255;

// Receives one answer record (in-memory body).
using QfmSink = void (*)(void* ctx, u16 code, const void* body, u16 length);

struct QfmSizeQuery {
  bool running;
  u8 option;
  char base[kQfmPathPass2 + 1];
  char pattern[kQfmPatternPart + 1];
  char sub[kQfmPathPass2 + 1];
  KYFindHandle stack[kQfmWalkDepth];
  int depth;
  u32 files;
  uint64_t total;
};

struct QfmBrowse {
  u32 rights;      // first rights word of the session's answer
  u32 rights2;     // second rights word (inventory and message rights)
  KtlAddr peer;    // the guest, for the log posts
  u32 extensions;  // the guest's extension flags
  char current[260];
  KYFindHandle listing;
  bool listingOpen;
  u8 listingResult;
  QfmSizeQuery size;
  QfmSink sink;
  void* sinkCtx;
  QfmDeleteContext del;  // kept apart from the size query
};

// Runs one pass of the request; true when it goes on (the request stays
// buffered and the next pass continues it).
// A request that goes on may be changed for its next pass.
bool QfmBrowseCommand(QfmBrowse* b, QfmRecord* request);
// One pass of the interactive delete (request DeleteFiles).
bool QfmDeleteFiles(QfmBrowse* b, QfmRecord* request);
// Closes an open listing (a new request replaced the old one).
void QfmBrowseCloseListing(QfmBrowse* b);
// Releases everything the state holds (session end).
void QfmBrowseRelease(QfmBrowse* b);

// Short form of a guest path, in place (`size` bytes).
void KYConvertToShortName(char* path, size_t size);
