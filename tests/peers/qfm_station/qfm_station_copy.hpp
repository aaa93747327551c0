// The test client's side of copy sessions: a copy session in the client
// that sends files to the host or receives the host's files.
//
//   COPYINIT <i>                          start the client's copy session on
//                                         session i (after INIT <i> 3)
//   PUT <i> <flags> <source> <target>     copy the client's files to the host
//   GET <i> <flags> <source> <target>     ask the host to send its files
// Both print "COPYEND <i> <error> <extended> <bytes sent> #<n>" when the
// copy ended, "COPYEND <i> timeout #<n>" after 120 s without a record; n
// counts the copies of the process; a broken session ends it with 81.
#pragma once

#include <functional>
#include <string>

#include "filemanager/qfm_records.hpp"

struct QfmCommObj;

using CopySend = std::function<void(u16 code, const void* body, u16 length)>;

// Takes a received record of a session in copy mode; false when the
// session is not in copy mode.
bool CopyClientTake(QfmCommObj* obj, const QfmRecord& rec);
// A failed transport completion of a session: a copy under way ends with
// error 81.
void CopyClientFailed(QfmCommObj* obj, u8 rc);
// Runs a copy command; false when `line` is none.
bool CopyClientCommand(const std::string& line, int index, QfmCommObj* obj, const CopySend& send);
