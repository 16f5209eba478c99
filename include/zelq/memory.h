/*
 * Memory with the caller's position: failures are logged with that position.
 *
 * Everything handed out here is released with __zelq_free (which takes null).
 * Thread safety: any thread.
 */
#ifndef ZELQ_MEMORY_H
#define ZELQ_MEMORY_H

#include <stddef.h>
#include "zelq/export.h"

ZELQ_BEGIN_DECLS

/* Zeroed memory for `count` objects of `size` bytes; null (and a log line)
 * when the product overflows or memory runs out. */
ZELQ_API void *__zelq_calloc(size_t count, size_t size, const char *file, int line, const char *func);

/* Resizes memory from __zelq_calloc; on failure the old block stays valid. */
ZELQ_API void *__zelq_realloc(void *ptr, size_t size, const char *file, int line, const char *func);

/* A copy of `text` that the caller owns; null for a null text. */
ZELQ_API char *__zelq_strdup(const char *text, const char *file, int line, const char *func);

ZELQ_API void __zelq_free(void *ptr, const char *file, int line, const char *func);

#define zelq_calloc(count, size) __zelq_calloc((count), (size), ZELQ_HERE)
#define zelq_realloc(ptr, size) __zelq_realloc((ptr), (size), ZELQ_HERE)
#define zelq_strdup(text) __zelq_strdup((text), ZELQ_HERE)
#define zelq_free(ptr) __zelq_free((ptr), ZELQ_HERE)

ZELQ_END_DECLS

#endif
