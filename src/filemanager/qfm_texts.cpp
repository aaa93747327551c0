// Error and information tables of the file manager and the texts built from
// them.
#include "filemanager/qfm_texts.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "ktl/hlp/k3hlp_thread.hpp"

namespace {

const QfmErrorData kErrorData[] = {
    {0, "No Error"},
    {1, "Syntax error"},
    {2, "Invalid command"},
    {3, "Memory error"},
    {4, "Script busy"},
    {5, "Command cancelled"},
    {6, "Script not initialized"},
    {17, "Command not supported by host"},
    {10, "Error opening log file"},
    {11, "Error writing log file"},
    {12, "Invalid log version"},
    {14, "User does not have read rights"},
    {15, "User does not have write rights"},
    {16, "Program timeout"},
    {33, "Folder not empty"},
    {34, "Path does not exist"},
    {35, "File does not exist"},
    {36, "File already exist"},
    {37, "Read-only File"},
    {38, "Hidden file"},
    {39, "System file"},
    {40, "Skipped due to timestamp"},
    {41, "Timestamp and name identical, other attributtes differ"},
    {42, "Error opening file for read"},
    {43, "Error opening file for write"},
    {44, "Skipped due to date"},
    {45, "Skipped due to attribute"},
    {46, "Skipping file"},
    {47, "File is locked"},
    {48, "Disk full"},
    {80, "I/O Error"},
    {81, "Communication Error"},
    {255, "Internal error"},
};

const QfmInfoData kInfoData[] = {
    {1, 14, "FILE RNAME", "Read name"},
    {2, 14, "FILE WNAME", "Write name"},
    {3, 14, "FILE ROPEN", "Read open"},
    {4, 14, "FILE WOPEN", "Write open"},
    {5, 14, "FILE RBLK ", "Read block"},
    {6, 14, "FILE WBLK ", "Write block"},
    {20, 14, "FILE DEL C", ""},
    {21, 14, "DIR CREATE", ""},
    {7, 14, "FILERCLOSE", "Read close"},
    {8, 14, "FILEWCLOSE", "Write close"},
    {9, 5, "FILE DEL  ", "Delete file"},
    {10, 5, "DIR DEL   ", "Delete dir"},
    {11, 14, "FILE CAN  ", "Cancel file"},
    {12, 14, "WRITE ERR ", "Skip write error"},
    {13, 14, "FILE NEWER", "Skipped due to timestamp"},
    {15, 14, "FILE NO EX", "Files does not exist"},
    {16, 14, "DIR NO EX ", "Path does not exist"},
    {17, 14, "FILE SKIP ", "File skipped"},
    {18, 14, "FILE LOCKR", "File locked for read"},
    {19, 14, "FILE LOCKW", "File locked for write"},
    {32, 10, "LOG VER   ", "Log Version"},
    {33, 10, "LWR OPEN  ", "Log Open Write"},
    {34, 10, "LWR CLOSE ", "Log Close Write"},
    {35, 10, "LOG OPEN  ", "Log Open"},
    {36, 10, "LOG CLOSE ", "Log Close"},
    {37, 14, "ERROR     ", "Syntax Error"},
    {38, 14, "CONNECT   ", "Connect"},
    {39, 14, "CONNECTEND", "Connect End"},
    {40, 8, "CALL      ", "Call"},
    {41, 14, "CALLEND   ", "Call End"},
    {42, 11, "SET       ", "Set"},
    {43, 12, "WAIT      ", "Wait"},
    {44, 12, "WAIT END  ", "Wait End"},
    {45, 13, "RUN       ", "Run"},
    {46, 13, "RUN END   ", "Run End"},
    {47, 0, "COPY      ", "Copy"},
    {48, 14, "COPY END  ", "Copy End"},
    {49, 3, "MOVE      ", "Move"},
    {50, 14, "MOVE END  ", "Move End"},
    {51, 2, "SYNC      ", "Sync"},
    {52, 14, "SYNC END  ", "Sync End"},
    {53, 1, "CLONE     ", "Clone"},
    {54, 14, "CLONE END ", "Clone End"},
    {55, 15, "DELETE    ", "Delete"},
    {56, 15, "DELETE END", "Delete End"},
    {57, 16, "LOGOFF    ", "LogOff"},
    {58, 16, "LOGOFF END", "LogOff End"},
    {59, 17, "RSTART    ", "Restart"},
    {60, 17, "RSTART END", "Restart End"},
    {61, 18, "POFF      ", "PowerOff"},
    {62, 18, "POFF END  ", "PowerOff End"},
    {63, 19, "LOCK      ", "LockWorkstation"},
    {64, 19, "LOCK END  ", "LockWorkstation End"},
    {65, 20, "USERCMD   ", "User Command"},
    {66, 20, "USERCMDEND", "User Command End"},
    {0, 6, "!UNKNOWN! ", "Unknown"},
};

}  // namespace

size_t GetCmdFirst(char* out, size_t outSize, const char* text) {
  size_t i = 0;
  while (text[i] != 0 && text[i] != ' ') ++i;
  if (outSize > 0) {
    const size_t n = i < outSize - 1 ? i : outSize - 1;
    std::memcpy(out, text, n);
    out[n] = 0;
  }
  return i;
}

const QfmInfoData* GetInfoDataFromCode(u32 code) {
  const QfmInfoData* e = kInfoData;
  while (e->code != 0 && e->code != code) ++e;
  return e;
}

const QfmErrorData* GetErrorDataFromError(u32 code) {
  const QfmErrorData* e = kErrorData;
  while (e->code != code && e->code != 255) ++e;
  return e;
}

const char* QfmErrorString(u32 code) { return GetErrorDataFromError(code)->text; }

void ScriptFormatError(const QfmInfoBody* info, char* out, size_t outSize) {
  std::snprintf(out, outSize, "%s : %s. %s : %s. %s : %u. %s : %u.", "Action",
                GetInfoDataFromCode(info->type)->text, "Error",
                GetErrorDataFromError(info->error)->text, "Error code", info->error,
                "Extended error code", info->extended);
}

void CopyInfoToLogInfo(char line[QFM_LOG_LINE], const QfmInfoBody* info) {
  std::memset(line, ' ', QFM_LOG_LINE);
  for (size_t p : {8u, 14u, 20u, 31u, 42u}) line[p] = ',';
  line[203] = '\r';
  line[204] = '\n';
  K3HlpFillDate(line);
  K3HlpFillTime(line + 9);
  char number[16];
  int n = std::snprintf(number, sizeof number, "%u", info->error);
  if (n > 5) n = 5;
  std::memcpy(line + 20 - n, number, static_cast<size_t>(n));
  n = std::snprintf(number, sizeof number, "%u", info->extended);
  if (n > 10) n = 10;
  std::memcpy(line + 31 - n, number, static_cast<size_t>(n));
  std::memcpy(line + 32, GetInfoDataFromCode(info->type)->tag, 10);
  const size_t len = strnlen(info->text, 160);
  std::memcpy(line + 43, info->text, len);
}

u16 LogInfoToCopyInfo(QfmInfoBody* info, const char line[QFM_LOG_LINE]) {
  std::memset(info, 0, sizeof *info);
  const QfmInfoData* e = kInfoData;
  while (e->code != 0 && std::memcmp(e->tag, line + 32, 10) != 0) ++e;
  info->type = e->code;
  if (info->type == 0) return 1;
  // The numbers end at their commas; each field is read on its own.
  char field[16];
  std::memcpy(field, line + 15, 5);
  field[5] = 0;
  info->error = static_cast<u32>(std::strtoul(field, nullptr, 10));
  std::memcpy(field, line + 21, 10);
  field[10] = 0;
  info->extended = static_cast<u32>(std::strtoul(field, nullptr, 10));
  std::memcpy(info->text, line + 43, 160);
  size_t n = 160;
  while (n > 0 && info->text[n - 1] == ' ') --n;
  info->text[n] = 0;
  return 0;
}
