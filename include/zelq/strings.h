/*
 * Dynamic texts: a growable, always NUL-terminated text buffer.
 *
 * zelq_str_create hands out a text owned by the caller, freed with
 * __zelq_free. Appending may move the text, so appends take the address of
 * the caller's handle and update it.
 *
 * Thread safety: a text belongs to one thread at a time.
 */
#ifndef ZELQ_STRINGS_H
#define ZELQ_STRINGS_H

#include <stdarg.h>
#include <stddef.h>
#include <sys/types.h>
#include "zelq/export.h"

ZELQ_BEGIN_DECLS

struct zelq_str {
	size_t capacity; /* bytes available in str, NUL included */
	size_t used;     /* bytes of text, NUL excluded */
	char str[];
};

/* A new empty text with room for `capacity` bytes, zeroed, allocated with
 * __zelq_calloc; null on failure. */
ZELQ_API struct zelq_str *zelq_str_create(size_t capacity);

/* Formats into the text, appending when `append` is nonzero and replacing
 * otherwise. `max_len` 0 lets the text grow as needed; a positive max_len
 * caps the text at max_len - 1 bytes (the rest is cut); -1 keeps the current
 * capacity. Returns the length of the text, or -1 when memory ran out (the
 * text is then unchanged and still valid). */
ZELQ_API int __zelq_str_helper(struct zelq_str **buf, ssize_t max_len, int append,
	const char *fmt, va_list ap);

static inline int zelq_str_append_va(struct zelq_str **buf, ssize_t max_len, const char *fmt, va_list ap)
{
	return __zelq_str_helper(buf, max_len, 1, fmt, ap);
}

static inline int zelq_str_set_va(struct zelq_str **buf, ssize_t max_len, const char *fmt, va_list ap)
{
	return __zelq_str_helper(buf, max_len, 0, fmt, ap);
}

ZELQ_API int zelq_str_append(struct zelq_str **buf, ssize_t max_len, const char *fmt, ...) ZELQ_PRINTF(3, 4);
ZELQ_API int zelq_str_set(struct zelq_str **buf, ssize_t max_len, const char *fmt, ...) ZELQ_PRINTF(3, 4);

/* The text (owned by the dynamic text); "" for a null handle. */
ZELQ_API char *zelq_str_buffer(const struct zelq_str *buf);
ZELQ_API size_t zelq_str_strlen(const struct zelq_str *buf);
ZELQ_API size_t zelq_str_size(const struct zelq_str *buf);
ZELQ_API void zelq_str_reset(struct zelq_str *buf);

ZELQ_END_DECLS

#endif
