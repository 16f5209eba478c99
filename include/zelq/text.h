/*
 * Text rules shared by the host and its modules: UTF-8 checks, writing a
 * whole buffer, comma-separated lists, and store targets as they may be shown.
 *
 * Nothing here allocates or logs; results go to the caller's buffers.
 * Thread safety: any thread.
 */
#ifndef ZELQ_TEXT_H
#define ZELQ_TEXT_H

#include <stddef.h>
#include "zelq/export.h"

ZELQ_BEGIN_DECLS

/* Length of the valid UTF-8 sequence that starts at text[at] (1 for an ASCII
 * byte, NUL included), or 0 when none does: a stray continuation byte, a
 * sequence cut by `length`, an overlong form, a surrogate, or a value above
 * U+10FFFF. 0 when `at` is not below `length`. */
ZELQ_API size_t zelq_utf8_sequence_length(const char *text, size_t length, size_t at);

/* `length` less a multi-byte sequence left incomplete at the end of the text,
 * as cutting a text to a byte limit leaves it; other bytes are not judged. */
ZELQ_API size_t zelq_utf8_complete_length(const char *text, size_t length);

/* Writes all `length` bytes to `fd`, retrying after EINTR and short writes.
 * Sockets are written with MSG_NOSIGNAL, so a peer that went away gives -1
 * (EPIPE) instead of SIGPIPE. Returns 0, or -1 with errno set. */
ZELQ_API int zelq_write_all(int fd, const void *data, size_t length);

/* The next item of a comma-separated list, blanks and tabs around it trimmed;
 * empty items are skipped. `*cursor` starts at the list's text (null is an
 * empty list) and is advanced past the item. Returns the item's first byte
 * with its length in `*length`, or null when no item is left. */
ZELQ_API const char *zelq_list_next(const char **cursor, size_t *length);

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
