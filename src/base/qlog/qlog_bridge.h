/* Logging for procedural code without qlog logger objects.
 *
 * Modules are numbered: qlog_register_module("NAME") hands out the next identifier, backed by
 * a qlog logger whose channel is the name; the transport's module "KTL" is qlog_ktl().
 * Identifiers stay valid for the life of the process. An identifier that names no module
 * (qlog_trivial(), any negative or unknown number) logs on the channel "default".
 *
 *   QLOG_LOG(qlog_ktl(), 3, "Closing TCP socket %d", fd);
 *
 * Levels are qlog's: 1 trace, 2 debug, 3 info, 4 warning, 5 error, 6 critical; any other
 * level logs nothing. Messages are cut to 2,047 characters; the scope of the record shows the
 * caller's file name (without folder) and function name, each cut to 32 characters. The file
 * and function texts must outlive the call (the compiler's names always do). */
#ifndef ZELVO_BASE_QLOG_QLOG_BRIDGE_H
#define ZELVO_BASE_QLOG_QLOG_BRIDGE_H

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__) || defined(__clang__)
#define QLOG_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define QLOG_PRINTF_FORMAT(fmt, args)
#endif

/* Appends a module with the given channel name; returns its identifier (0, 1, ...). */
int qlog_register_module(const char* name);
/* The identifier of the module "KTL", registered on the first call. */
int qlog_ktl(void);
/* -1: an identifier that names no module. */
int qlog_trivial(void);

/* printf-style record of a module at a level, with the caller's source position. */
void qlog_log(int module, int level, const char* file, int line, const char* function,
              const char* format, ...) QLOG_PRINTF_FORMAT(6, 7);
void qlog_c_vlog(int module, int level, const char* file, int line, const char* function,
                 const char* format, va_list args) QLOG_PRINTF_FORMAT(6, 0);
/* One record with a finished text (a null text is the empty text). */
void qlog_c_bridge(int module, int level, const char* file, int line, const char* function,
                   const char* text);

/* The part of a path behind its last '/' or '\\' (the whole path when it has neither). */
const char* extract_file_name(const char* path);

#define QLOG_LOG(module, level, ...) \
  qlog_log((module), (level), __FILE__, __LINE__, __func__, __VA_ARGS__)

#ifdef __cplusplus
}
#endif

#endif /* ZELVO_BASE_QLOG_QLOG_BRIDGE_H */
