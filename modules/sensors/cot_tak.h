/*
 * TAK Protocol version 1 datagrams for the CoT sensor: a three-byte mesh
 * header (0xbf, the version as a varint, 0xbf) and a protobuf TakMessage
 * (tak.proto), or one v1 stream frame (0xbf, the message's length as a
 * varint, the message) as a datagram of its own. The decoder turns the bytes into the report's uid, type and
 * position, and says why bytes that hold none cannot be one; the message
 * road (cot_message.cpp) hands a report on the same way as an XML one. The
 * decoder calls nothing else of the sensor.
 *
 * Ownership: a decoded report holds the decoded message, released with
 * cot_tak_report_release; its texts point into that message, which lives
 * in the report's own space while it fits (no allocation for a usual
 * message) and on the heap beyond. The decoder keeps no state, so any
 * thread may call it.
 */
#ifndef ZELQ_MODULES_COT_TAK_H
#define ZELQ_MODULES_COT_TAK_H

#include <stddef.h>
#include <stdint.h>

#include "zelq/export.h"

ZELQ_BEGIN_DECLS

struct Zelq__Tak__TakMessage;

/* The byte every TAK protocol datagram begins with. */
#define COT_TAK_MAGIC 0xbf

/* Bytes of a report's own space for its decoded message. */
#define COT_TAK_ARENA_SIZE 2048

enum cot_tak_status {
	COT_TAK_REPORT = 0,       /* a report: uid and type not empty */
	COT_TAK_BAD_HEADER,       /* no 0xbf, varint, 0xbf at the start, nor 0xbf and the length of the rest */
	COT_TAK_BAD_VERSION,      /* a header naming a version other than 1 */
	COT_TAK_UNDECODABLE,      /* the message behind the header is no TakMessage */
	COT_TAK_CONTROL_ONLY,     /* a takControl and no cotEvent */
	COT_TAK_NO_EVENT,         /* neither a cotEvent nor a takControl */
	COT_TAK_NO_UID_TYPE,      /* a cotEvent with an empty uid or type */
};

struct cot_tak_report {
	uint64_t version;            /* from the header, once it was read */
	const char *uid;             /* into `message`; "" until decoded */
	const char *type;
	double lat;
	double lon;
	uint64_t start_ms;           /* milliseconds since 1970 */
	uint64_t stale_ms;
	const char *xml_detail;      /* into `message`: the children of <detail>; "" when none */
	struct Zelq__Tak__TakMessage *message; /* owned, or null */
	size_t arena_used;
	union {
		max_align_t align;
		unsigned char bytes[COT_TAK_ARENA_SIZE];
	} arena;
};

/* Whether `bytes` is meant as a TAK protocol datagram: it begins with
 * 0xbf, which no XML text does. */
int cot_tak_is_tak(const char *bytes, size_t length);

/* Decodes one datagram into `report` (which need not be initialised).
 * Whatever the status, `report` must be released with
 * cot_tak_report_release afterwards, and must not move until then. */
enum cot_tak_status cot_tak_decode(const char *bytes, size_t length, struct cot_tak_report *report);

/* Decodes a TakMessage alone, as a v1 stream frame carries it (no header),
 * into `report` as cot_tak_decode does; never COT_TAK_BAD_HEADER or
 * COT_TAK_BAD_VERSION. */
enum cot_tak_status cot_tak_decode_message(const char *bytes, size_t length, struct cot_tak_report *report);

/* Frees the report's message; takes a report never decoded into too. */
void cot_tak_report_release(struct cot_tak_report *report);

/* Logs why the datagram `bytes` that cot_tak_decode read into `report`
 * with `status` is no report, with the datagram shown escaped; a control
 * message only at debug level. Nothing for COT_TAK_REPORT. */
void cot_tak_log_refused(enum cot_tak_status status, const struct cot_tak_report *report, const char *bytes,
	size_t length);

ZELQ_END_DECLS

#endif
