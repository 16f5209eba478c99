/*
 * Reference-counted objects (rco) and hash containers of them.
 *
 * 1. __rco_alloc hands out a zeroed object holding one reference, owned by
 *    the caller. __rco_ref(obj, +1/-1) takes or drops a reference; when the
 *    last one goes the destructor runs (once) and the memory is freed.
 * 2. A container is itself an rco object. Every object linked into it holds
 *    one reference owned by the container, dropped on unlink or when the
 *    container's last reference goes.
 * 3. Objects found in a container come back with a new reference for the
 *    caller.
 * 4. Tags name an operation for reference debugging: with the host's
 *    refdebug setting on, each tagged operation is logged at debug level.
 *
 * Thread safety: reference counts are atomic; each container has a lock, so
 * find, link and unlink may come from any thread. Callbacks run with the
 * container's lock held and must not call back into the same container.
 */
#ifndef ZELQ_RCO_H
#define ZELQ_RCO_H

#include <stddef.h>
#include "zelq/export.h"

ZELQ_BEGIN_DECLS

typedef void (*rco_destructor_fn)(void *obj);

/* Flag bits for hash, compare, find, link and unlink. */
#define RCO_SEARCH_OBJECT 0x00 /* the argument is an object of the container */
#define RCO_SEARCH_KEY 0x40    /* the argument is a bare key */

/* Compare results (or-ed): RCO_CMP_MATCH | RCO_CMP_STOP is 3. */
#define RCO_CMP_MATCH 0x1
#define RCO_CMP_STOP 0x2

/* Hash of an object or of a bare key (flag RCO_SEARCH_KEY); 0..INT_MAX. */
typedef int (*rco_hash_fn)(const void *obj_or_key, int flags);
/* Ordering of two objects inside a bucket; may be null (insertion order). */
typedef int (*rco_sort_fn)(const void *left, const void *right, int flags);
/* Whether `obj` matches `arg` (an object, or a bare key with
 * RCO_SEARCH_KEY): RCO_CMP_MATCH | RCO_CMP_STOP, or 0. */
typedef int (*rco_cmp_fn)(void *obj, void *arg, int flags);
/* Called for each object by rco_container_foreach; nonzero stops. */
typedef int (*rco_foreach_fn)(void *obj, void *arg);

struct rco_container;

/* A new object of `size` zeroed bytes with one reference for the caller.
 * `options` is reserved (0). Null on failure. */
ZELQ_API void *__rco_alloc(size_t size, rco_destructor_fn destructor, unsigned int options,
	const char *tag, const char *file, int line, const char *func);

/* Adds `delta` to the count; returns the count before the change, or -1 for
 * a null object. Dropping the last reference runs the destructor. */
ZELQ_API int __rco_ref(void *obj, int delta, const char *tag, const char *file, int line,
	const char *func);

/* Drops one reference (takes null) and returns null, for `x = cleanup(x)`. */
ZELQ_API void *__rco_cleanup_debug(void *obj, const char *tag, const char *file, int line,
	const char *func);

/* Current reference count (for diagnostics and tests); -1 for null. */
ZELQ_API int rco_refcount(const void *obj);

/* A hash container with `n_buckets` buckets (kept as asked; at least 1).
 * `obj_options` and `container_options` are accepted for compatibility and
 * do not change behaviour: every container is guarded by its own mutex.
 * REQUIRES: hash and cmp non-null. The caller owns the one reference. */
ZELQ_API struct rco_container *__rco_container_alloc_hash(unsigned int obj_options,
	unsigned int container_options, unsigned int n_buckets, rco_hash_fn hash, rco_sort_fn sort,
	rco_cmp_fn cmp, const char *tag, const char *file, int line, const char *func);

/* The first object matching `arg` (see rco_cmp_fn), with a new reference
 * for the caller; null when none matches. */
ZELQ_API void *__rco_find(struct rco_container *container, const void *arg, int flags,
	const char *tag, const char *file, int line, const char *func);

/* Links `obj`; the container takes its own reference. 0 or -1. */
ZELQ_API int __rco_link(struct rco_container *container, void *obj, int flags, const char *tag,
	const char *file, int line, const char *func);

/* Unlinks `obj` (compared by identity) and drops the container's reference.
 * 0, or -1 when it was not linked. */
ZELQ_API int __rco_unlink(struct rco_container *container, void *obj, int flags,
	const char *tag, const char *file, int line, const char *func);

/* Number of objects linked. */
ZELQ_API size_t rco_container_count(struct rco_container *container);

/* Calls `fn` for each object, bucket by bucket, with the lock held. */
ZELQ_API void rco_container_foreach(struct rco_container *container, rco_foreach_fn fn, void *arg);

#define rco_alloc(size, destructor) __rco_alloc((size), (destructor), 0, "", ZELQ_HERE)
#define rco_ref(obj, delta) __rco_ref((obj), (delta), "", ZELQ_HERE)
#define rco_cleanup(obj) __rco_cleanup_debug((obj), "", ZELQ_HERE)

/* ---- Host side. ---- */

/* Turns logging of tagged operations on (1) or off (0). */
ZELQ_API void zelq_rco_set_refdebug(int enabled);

ZELQ_END_DECLS

#endif
