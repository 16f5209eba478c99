/*
 * Time-based (version 1) UUIDs.
 *
 * The host stamps each UUID with the time it is given, a random clock
 * sequence per process and a random node id with the multicast bit set, so
 * no hardware address is revealed. Two UUIDs stamped with the same time still
 * differ.
 *
 * Ownership: zelq_uuid_generate_time hands out a UUID the caller frees with
 * __zelq_free. Thread safety: any thread.
 */
#ifndef ZELQ_UUID_H
#define ZELQ_UUID_H

#include <stddef.h>
#include <sys/time.h>
#include "zelq/export.h"

ZELQ_BEGIN_DECLS

struct zelq_uuid {
	unsigned char bytes[16];
};

/* Bytes needed by zelq_uuid_to_str: 36 characters and a NUL. */
#define ZELQ_UUID_STR_LEN 37

/* A new UUID stamped with `tv` (null: now); null on failure. */
ZELQ_API struct zelq_uuid *zelq_uuid_generate_time(const struct timeval *tv);

/* The time stamped in a version-1 UUID. 0, or -1 for any other UUID. */
ZELQ_API int zelq_uuid_get_time(const struct zelq_uuid *uuid, struct timeval *tv);

/* Writes the lower-case text form into `buf` (at least ZELQ_UUID_STR_LEN
 * bytes) and returns buf; with a smaller buffer writes "" (when size > 0)
 * and returns null. */
ZELQ_API char *zelq_uuid_to_str(const struct zelq_uuid *uuid, char *buf, size_t size);

ZELQ_END_DECLS

#endif
