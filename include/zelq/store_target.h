/*
 * Audit store targets: a file path, or a PostgreSQL target (a
 * "postgresql://" or "postgres://" URI in any letter case, or libpq's
 * key=value form) whose passwords never reach a log line, a console or a
 * status page. zelq reads a target itself and hands libpq keyword values,
 * so libpq never sees a text that holds a password.
 *
 * Nothing here hands out memory or logs; results go to the caller's buffers.
 * Thread safety: any thread.
 */
#ifndef ZELQ_STORE_TARGET_H
#define ZELQ_STORE_TARGET_H

#include <stddef.h>
#include "zelq/export.h"

ZELQ_BEGIN_DECLS

#define ZELQ_STORE_TARGET_REFUSED 0
#define ZELQ_STORE_TARGET_FILE 1
#define ZELQ_STORE_TARGET_POSTGRES 2

/* What `target` is: ZELQ_STORE_TARGET_FILE (an SQLite file path),
 * ZELQ_STORE_TARGET_POSTGRES (a PostgreSQL target zelq reads cleanly), or
 * ZELQ_STORE_TARGET_REFUSED: a text that is neither, such as a URI of
 * another scheme, a PostgreSQL target with a fault, or a text holding '='
 * and white space that is no key=value target; null and "" are refused.
 * For a refused text, why goes into `why` (`size` bytes, NUL included, cut
 * when longer; null/0 for none), quoting no part of the text; otherwise
 * `why` gets "". */
ZELQ_API int zelq_store_target_kind(const char *target, char *why, size_t size);

/* 1 when zelq_store_target_kind gives ZELQ_STORE_TARGET_POSTGRES. */
ZELQ_API int zelq_store_target_is_postgres(const char *target);

/* Writes `target` as it may be shown or logged into `out` (`size` bytes, NUL
 * included; a longer text is cut) and returns the length of the whole shown
 * text, as snprintf does, so null/0 asks for the length. A file path is
 * shown as it is. In a PostgreSQL target each password (the URI's user
 * part after its ':', and every "password" or "sslpassword" parameter,
 * however its name is percent-encoded) becomes "***", and so does any other
 * place that holds the password as written or decoded (a host of the same
 * name). A refused text shows as its scheme and "***", or "***". */
ZELQ_API size_t zelq_store_target_redact(const char *target, char *out, size_t size);

/* Writes `message` into `out` as zelq_store_target_redact does, with every
 * form of the target's passwords (as written, and as decoded from percent
 * escapes, quotes or backslashes) replaced by "***". For messages of the
 * store's client library, which may quote values it was handed. */
ZELQ_API size_t zelq_store_target_scrub(const char *target, const char *message, char *out, size_t size);

ZELQ_END_DECLS

#endif
