/*
 * Audit store targets as they may be shown: a file path, or a PostgreSQL
 * connection URI whose passwords never reach a log line, a console or a
 * status page.
 *
 * Nothing here hands out memory or logs; results go to the caller's buffers.
 * Thread safety: any thread.
 */
#ifndef ZELQ_STORE_TARGET_H
#define ZELQ_STORE_TARGET_H

#include <stddef.h>
#include "zelq/export.h"

ZELQ_BEGIN_DECLS

/* 1 when the audit store target is a PostgreSQL connection URI
 * ("postgresql://" or "postgres://"), 0 otherwise (a file path). */
ZELQ_API int zelq_store_target_is_postgres(const char *target);

/* Writes `target` as it may be shown or logged into `out` (`size` bytes, NUL
 * included; a longer text is cut) and returns the length of the whole shown
 * text, as snprintf does, so null/0 asks for the length. In a PostgreSQL URI
 * the password between the user's ':' and the last '@' becomes "***", and
 * every "password=" query parameter (its name percent-decoded, any case)
 * loses its value; a file path is shown as it is. The shown text holds no
 * password, raw or percent-decoded. */
ZELQ_API size_t zelq_store_target_redact(const char *target, char *out, size_t size);

/* Writes `message` into `out` as zelq_store_target_redact does, with every
 * form of the target's passwords (raw, percent-decoded, and the pieces a
 * client library may quote after cutting a badly encoded password at "/",
 * "?", "@" or "#") replaced by "***". For messages of the store's client
 * library, which may quote what it could not parse. */
ZELQ_API size_t zelq_store_target_scrub(const char *target, const char *message, char *out, size_t size);

ZELQ_END_DECLS

#endif
