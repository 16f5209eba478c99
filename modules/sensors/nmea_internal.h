/*
 * Internals of the NMEA toolkit, shared with its tests, benchmarks and
 * fuzzers only; nothing here is exported from the module.
 *
 * The scanners behave exactly as sscanf with the matching template below
 * (same conversion count, same values, fields written in the same order),
 * without sscanf's cost. Text buffers are 16 bytes: 15 characters and NUL.
 */
#ifndef ZELQ_MODULES_NMEA_INTERNAL_H
#define ZELQ_MODULES_NMEA_INTERNAL_H

#include <stdint.h>
#include <time.h>
#include "nmea.h"

ZELQ_BEGIN_DECLS

#define NMEA_RATTM_TEMPLATE "$RATTM,%ld,%lf,%lf,T,%lf,%lf,T,%lf,%lf,%c,,%c,,%15[^,],"
#define NMEA_RAGLL_TEMPLATE "$RAGLL,%15[^,],%c,%15[^,],%c,%15[^,],%c,"
#define NMEA_TEXT_SIZE 16

/* A coordinate split into whole degrees and minutes. */
struct nmea_coordinate {
	double minutes;
	int32_t degrees;
};

/* gmtime_r(&t, tm), without its lock. */
void nmea_utc_calendar_time(time_t t, struct tm *tm);

/* Sets `time` to now in UTC, then its time of day from an "hhmmss" text (a
 * fraction of a second is ignored). 0 for a valid time of at least six
 * characters, else -1 (the fields are written either way). */
int nmea_parse_time(const char *text, struct tm *time);

/* Splits "ddmm.mmmm" or "dddmm.mmmm" into degrees and minutes. Writes a NUL
 * into `text` where the minutes start. -1 for an empty text, one without
 * ".", or fewer than two characters before the ".". */
int nmea_parse_coordinate(char *text, struct nmea_coordinate *coordinate);

/* sscanf(sentence, NMEA_RATTM_TEMPLATE, ...) storing into `message` and
 * `time_text`: the number of conversions, or -1 when the text ended before
 * the first. */
int nmea_scan_RATTM(const char *sentence, struct nmea_RATTM_message *message,
	char time_text[NMEA_TEXT_SIZE]);

/* sscanf(sentence, NMEA_RAGLL_TEMPLATE, ...) with the same result rule. */
int nmea_scan_RAGLL(const char *sentence, char lat_text[NMEA_TEXT_SIZE], char *lat_hemisphere,
	char lon_text[NMEA_TEXT_SIZE], char *lon_hemisphere, char time_text[NMEA_TEXT_SIZE], char *fixed);

ZELQ_END_DECLS

#endif
