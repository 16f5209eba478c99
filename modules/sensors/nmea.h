/*
 * NMEA 0183 radar sentences: validation, parsing and text dumps of $RATTM
 * (tracked target) and $RAGLL (geographic position).
 *
 * Conventions:
 *  1. Records are plain structs owned by the caller and passed by address;
 *     no call keeps a pointer to a record or to a sentence.
 *  2. Status results are 0 for success and -1 otherwise. A parser that
 *     fails may leave its record partly filled.
 *  3. Sentences are only read, never written; the parsers take NUL-terminated
 *     text, nmea_validate takes bytes and their count.
 *  4. Neither parser validates: run nmea_validate first when form and
 *     checksum matter. Text after the last parsed field (the checksum
 *     included) is not examined.
 *  5. Times are UTC broken-down times: the parsers set the time of day from
 *     the sentence and the date fields to today's date.
 *  6. The dumps hand out a new host dynamic text (zelq/strings.h) that the
 *     caller owns and frees with __zelq_free; null when memory ran out.
 *
 * Thread safety: every call may come from any thread; the toolkit keeps no
 * state between calls.
 */
#ifndef ZELQ_MODULES_NMEA_H
#define ZELQ_MODULES_NMEA_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>
#include "zelq/export.h"
#include "zelq/strings.h"

ZELQ_BEGIN_DECLS

/* $RATTM: one target tracked by a radar. Field numbers are the sentence's
 * comma-separated fields after "$RATTM". */
struct nmea_RATTM_message {
	int64_t track_id;        /* field 1: target number */
	double target_rate;      /* field 2: target distance */
	double bearing;          /* field 3: true bearing */
	double speed;            /* field 5 */
	double course;           /* field 6: true course */
	double approach;         /* field 8: distance of closest approach */
	double time_to_approach; /* field 9 */
	char units;              /* field 10: speed and distance units */
	char status;             /* field 12: target status */
	struct tm time;          /* field 14: time of day, today's UTC date */
};

/* $RAGLL: a geographic position. */
struct nmea_RAGLL_message {
	double lat;     /* degrees, negative to the south */
	double lon;     /* degrees, negative to the west */
	struct tm time; /* time of day, today's UTC date */
	char fixed;     /* the sentence's status letter */
};

/* 0 when the `length` bytes at `sentence` (line ending included) have the
 * form of a sentence: 9 to 82 bytes, "$", five upper-case letters, ",", and
 * a closing carriage return and line feed. With `check_checksum` exactly 1
 * a sentence carrying "*HH" before its line ending must also have the right
 * checksum. -1 otherwise. */
ZELQ_API int nmea_validate(const char *sentence, size_t length, int32_t check_checksum);

/* Fills `message` from a $RATTM sentence. -1 when the sentence does not
 * match: the unit fields after bearing and course must be "T", the target
 * name and reference target fields empty, every number present and the time
 * of day valid. */
ZELQ_API int nmea_RATTM_parse(const char *sentence, struct nmea_RATTM_message *message);

/* Fills `message` from a $RAGLL sentence. -1 when the sentence does not
 * match or its time or coordinates are not valid; hemisphere letters "S"
 * and "W" make a coordinate negative. */
ZELQ_API int nmea_RAGLL_parse(const char *sentence, struct nmea_RAGLL_message *message);

/* A readable multi-line text of the record. The caller owns the text and
 * frees it with __zelq_free; null when memory ran out. */
ZELQ_API struct zelq_str *nmea_dump_RATTM_message(const struct nmea_RATTM_message *message);
ZELQ_API struct zelq_str *nmea_dump_RAGLL_message(const struct nmea_RAGLL_message *message);

ZELQ_END_DECLS

#endif
