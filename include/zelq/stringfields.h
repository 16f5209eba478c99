/*
 * Pooled text fields of host records (such as discovery items).
 *
 * A record with text fields embeds a field manager and a pool pointer; each
 * field is a `zelq_string_field`, a pointer to text inside the record's pool.
 * The two bytes before every field's text hold its space (a uint16_t: the
 * bytes available for the text, NUL included), read with
 * ZELQ_STRING_FIELD_SPACE. A field that was never set points at the
 * manager's shared empty text, whose space is 0.
 *
 * To set a field, a caller either writes in place when the space suffices,
 * or grows the field in place (__zelq_string_field_ptr_grow), or takes new
 * space (__zelq_string_field_alloc_space), releases the old text
 * (__zelq_string_field_release_active) and points the field at the new
 * space. zelq_string_field_set does all of this.
 *
 * Ownership: the pool belongs to the record and is freed with it
 * (zelq_string_field_free_memory). Thread safety: as the record's.
 */
#ifndef ZELQ_STRINGFIELDS_H
#define ZELQ_STRINGFIELDS_H

#include <stddef.h>
#include <stdint.h>
#include "zelq/export.h"

ZELQ_BEGIN_DECLS

typedef const char *zelq_string_field;

struct zelq_string_field_pool;

struct zelq_string_field_mgr {
	zelq_string_field empty; /* the shared empty text (space 0) */
	size_t last_alloc;       /* bookkeeping of the host */
};

#define ZELQ_STRING_FIELD_SPACE(field) (*((const uint16_t *)(const void *)(field) - 1))

/* Sets up a manager and its first pool of `size` bytes and points each of
 * the `count` fields at the empty text. 0 or -1. */
ZELQ_API int zelq_string_field_init(struct zelq_string_field_mgr *mgr,
	struct zelq_string_field_pool **pool_head, size_t size, zelq_string_field *fields, size_t count);

/* Frees every pool; the fields dangle afterwards. Takes a null pool. */
ZELQ_API void zelq_string_field_free_memory(struct zelq_string_field_mgr *mgr,
	struct zelq_string_field_pool **pool_head);

/* Grows `*field` in place to `needed` bytes when it is the newest text of
 * the head pool and the pool has room. 0 when grown, -1 otherwise (nothing
 * changed). */
ZELQ_API int __zelq_string_field_ptr_grow(struct zelq_string_field_mgr *mgr,
	struct zelq_string_field_pool **pool_head, size_t needed, const zelq_string_field *field);

/* New space of at least `needed` bytes (at most 65535), adding a pool when
 * the head is full; null on failure. */
ZELQ_API zelq_string_field __zelq_string_field_alloc_space(struct zelq_string_field_mgr *mgr,
	struct zelq_string_field_pool **pool_head, size_t needed);

/* Gives back the space of a field's old text; takes the empty text. */
ZELQ_API void __zelq_string_field_release_active(struct zelq_string_field_pool *pool_head,
	zelq_string_field field);

/* Host helper: sets `*field` to a copy of `value` (null means ""). 0 or -1
 * (the field keeps its old text on failure). */
ZELQ_API int zelq_string_field_set(struct zelq_string_field_mgr *mgr,
	struct zelq_string_field_pool **pool_head, zelq_string_field *field, const char *value);

ZELQ_END_DECLS

#endif
