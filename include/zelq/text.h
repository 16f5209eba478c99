/*
 * Text rules shared by the host and its modules: UTF-8 checks, the escapes
 * of log and JSON text, writing a whole buffer, comma-separated lists, and
 * store targets as they may be shown.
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

/* How zelq_text_escape shows a text. */
enum zelq_escape_mode {
	/* A log line's message: control characters as \n, \t, \r or \xHH; bytes
	 * that are not UTF-8, the C1 controls and the characters that disguise
	 * the text around them (bidirectional overrides and isolates, the line
	 * and paragraph separators) as \xHH per byte; all else as it is. Quoted
	 * outside text cannot forge further lines, and the log stays UTF-8. */
	ZELQ_ESCAPE_LOG = 0,
	/* As ZELQ_ESCAPE_LOG with line feeds and tabs kept: console output. */
	ZELQ_ESCAPE_CONSOLE = 1,
	/* Bytes that need not be text, such as a binary datagram: printable
	 * ASCII as it is, a backslash doubled, every other byte as \xHH, so the
	 * bytes can be read back from the shown text exactly. */
	ZELQ_ESCAPE_BYTES = 2
};

/* Writes the `length` bytes at `text` as `mode` shows them into `out`
 * (`size` bytes, NUL included; a longer text is cut before the escape or
 * character that does not fit) and returns the length of the whole shown
 * text, as snprintf does, so null/0 asks for the length. Null `text` is
 * empty. The logger escapes every message so (ZELQ_ESCAPE_LOG); a caller
 * needs this for what the log would not show faithfully, such as a NUL. */
ZELQ_API size_t zelq_text_escape(const char *text, size_t length, enum zelq_escape_mode mode, char *out,
	size_t size);

/* Writes the `length` bytes at `text` as the inside of a JSON string (no
 * quotes) into `out`: '"' and '\\' escaped, \n, \t and \r as such, other
 * control characters as \u00XX, each byte that is not UTF-8 as \ufffd; at
 * most six bytes per byte of text. `size`, the cut and the result as for
 * zelq_text_escape. */
ZELQ_API size_t zelq_text_escape_json(const char *text, size_t length, char *out, size_t size);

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
