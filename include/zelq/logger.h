/*
 * Logging and debug levels.
 *
 * Every line is written as: UTC timestamp with milliseconds, level name,
 * thread id, "file:line func", message. Control characters inside a message
 * are escaped (\n as "\n", others as "\xHH") except one trailing newline, so
 * quoted network text cannot forge further lines; so are bytes that are not
 * UTF-8, the C1 controls, the bidirectional overrides and isolates and the
 * line and paragraph separators (each byte as "\xHH").
 *
 * Each call site (file and line) writes at most a few lines a second (10 by
 * default, after a burst of 20); the lines it could not write are
 * counted, and the count is written as one line when the site may write
 * again. Debug and verbose lines count like any other.
 *
 * When JOURNAL_STREAM names standard error, lines there start with a syslog
 * priority ("<3>" error ... "<7>" debug) instead of a timestamp.
 *
 * Thread safety: every call may come from any thread. option_debug and
 * zelq_options are read with relaxed atomic loads (ZELQ_OPTION_DEBUG(),
 * ZELQ_OPTIONS()) and written only by the host.
 */
#ifndef ZELQ_LOGGER_H
#define ZELQ_LOGGER_H

#include <stddef.h>
#include <stdint.h>
#include "zelq/export.h"

ZELQ_BEGIN_DECLS

enum zelq_log_level {
	ZELQ_LOG_DEBUG = 0,
	ZELQ_LOG_VERBOSE = 1,
	ZELQ_LOG_NOTICE = 2,
	ZELQ_LOG_WARNING = 3,
	ZELQ_LOG_ERROR = 4,
};

/* Bits of zelq_options. */
#define ZELQ_OPT_DEBUG_MODULE 0x800000u      /* per-module debug levels apply */
#define ZELQ_OPT_VERBOSE_SENSORS 0x40000000u /* sensors start verbose */

/* Global debug level (0 to 10) and option bits; the host writes them. */
extern ZELQ_API int option_debug;
extern ZELQ_API unsigned int zelq_options;

#define ZELQ_OPTION_DEBUG() __atomic_load_n(&option_debug, __ATOMIC_RELAXED)
#define ZELQ_OPTIONS() __atomic_load_n(&zelq_options, __ATOMIC_RELAXED)

/* Writes one line at `level` to every sink that takes that level. */
ZELQ_API void zelq_log(int level, const char *file, int line, const char *func,
	const char *fmt, ...) ZELQ_PRINTF(5, 6);

/* A verbose line: always shown, whatever the debug level. `level` is -1
 * for lines a module asked for explicitly (a sensor's verbose switch). */
ZELQ_API void __zelq_verbose(const char *file, int line, const char *func, int level,
	const char *fmt, ...) ZELQ_PRINTF(5, 6);

/* The debug level set for a module name or a source file name (directories
 * are ignored on both sides); 0 when none is set. */
ZELQ_API int zelq_debug_get_by_module(const char *name);

/* True when a debug line of `module` (raised in `file`) is to be written:
 * option_debug above 7, or per-module levels on and above 7 for the module
 * name or for the source file. */
#define ZELQ_DEBUG_ENABLED_IN(module, file) \
	(ZELQ_OPTION_DEBUG() > 7 || \
	 ((ZELQ_OPTIONS() & ZELQ_OPT_DEBUG_MODULE) && \
	  (zelq_debug_get_by_module(module) > 7 || zelq_debug_get_by_module(file) > 7)))
#define ZELQ_DEBUG_ENABLED(module) ZELQ_DEBUG_ENABLED_IN(module, __FILE__)

/* ---- Host side: set-up of levels and sinks. ---- */

/* Sets (level >= 0) or clears (level < 0) the debug level of a module or
 * source file name. */
ZELQ_API void zelq_debug_set_by_module(const char *name, int level);
ZELQ_API void zelq_set_option_debug(int level);
ZELQ_API void zelq_set_options(unsigned int options);

/* A sink gets each finished line (with its trailing newline) and its length.
 * It is called with the logger's lock held: it must not log. */
typedef void (*zelq_log_sink_fn)(void *arg, int level, const char *line, size_t len);

/* Adds a sink for lines of at least `min_level` (verbose lines always go to
 * every sink). Returns a sink id (> 0), or -1. */
ZELQ_API int zelq_log_add_sink(zelq_log_sink_fn fn, void *arg, int min_level);
ZELQ_API void zelq_log_remove_sink(int sink_id);

/* Standard error is a sink from the start; this turns it on or off (and
 * looks again at what it is: the journal, another socket, or a file). */
ZELQ_API void zelq_log_stderr(int enabled);

/* Lines a second each call site may write after a burst of `burst`;
 * 0 lines a second writes every line. Every site starts afresh: lines held
 * back under the old limit are forgotten, not counted. */
ZELQ_API void zelq_log_set_rate_limit(int lines_per_second, int burst);
ZELQ_API int zelq_log_rate_limit(void);

/* Appends lines to a log file (created 0640); null closes it. 0 or -1.
 * When writes to the file start failing (a full disk), one error line says
 * so on standard error and to the sinks, and one warning when the file
 * takes lines again, with the count of lines it did not take; a line the
 * file took only part of is ended before the next. */
ZELQ_API int zelq_log_open_file(const char *path);

struct zelq_log_stats {
	uint64_t lines_lost; /* lines the log file did not take whole */
	uint64_t failures;   /* times writes to the log file started failing */
	int failing;         /* 1 while writes to the log file fail */
};
ZELQ_API void zelq_log_file_stats(struct zelq_log_stats *stats);

ZELQ_END_DECLS

#endif
