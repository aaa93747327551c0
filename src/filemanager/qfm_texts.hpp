// Texts of the numbers that file-manager records carry: error codes, the
// information types of progress reports with their ten-character tags, the
// error text of a report and the fixed-width copy-log line.
#pragma once

#include <cstddef>

#include "ktl/kyu/kyu.hpp"

struct QfmErrorData {
  u32 code;
  char text[100];
};
struct QfmInfoData {
  u32 code;
  u32 group;
  char tag[11];  // ten characters and a terminator
  char text[100];
};

// The body of an Info record in memory: four words and a text.
struct QfmInfoBody {
  u32 sessionId;
  u32 type;
  u32 error;
  u32 extended;
  char text[5100];
};

constexpr size_t QFM_LOG_LINE = 205;

// The first word of `text` (up to a blank or the end) into `out` (`outSize`
// bytes, cut when longer); the position of the character that ended it.
size_t GetCmdFirst(char* out, size_t outSize, const char* text);
const QfmInfoData* GetInfoDataFromCode(u32 code);
const QfmErrorData* GetErrorDataFromError(u32 code);
const char* QfmErrorString(u32 code);
// The error text of a report into `out` (`outSize` bytes; 158 hold every text).
void ScriptFormatError(const QfmInfoBody* info, char* out, size_t outSize);
// An Info body to a 205-character copy-log line, and back (0, or 1 when the
// line's tag names no information type).
void CopyInfoToLogInfo(char line[QFM_LOG_LINE], const QfmInfoBody* info);
u16 LogInfoToCopyInfo(QfmInfoBody* info, const char line[QFM_LOG_LINE]);
