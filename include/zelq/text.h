/*
 * Text rules shared by the host and its modules: UTF-8 checks, the escapes
 * of log and JSON text, and comma-separated lists. Writing to a descriptor
 * is in writer.h, store targets as they may be shown in store_target.h.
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

/* The next item of a comma-separated list, blanks and tabs around it trimmed;
 * empty items are skipped. `*cursor` starts at the list's text (null is an
 * empty list) and is advanced past the item. Returns the item's first byte
 * with its length in `*length`, or null when no item is left. */
ZELQ_API const char *zelq_list_next(const char **cursor, size_t *length);

ZELQ_END_DECLS

#endif
