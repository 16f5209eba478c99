/*
 * The CoT sensor's stream decoder: one per connection. The caller feeds the
 * bytes as they arrive, split anywhere, and takes back complete events one
 * at a time, each to go to the same handler as a datagram. Nothing here
 * touches a socket or logs a peer's fault: the caller, who knows the peer,
 * says why a connection ends with the decoder's reason text.
 *
 * Conventions:
 *  1. The record is the caller's (embed it in the connection's own): it is
 *     set up by cot_stream_init, which allocates nothing, and given back by
 *     cot_stream_destroy (or emptied for reuse by cot_stream_reset). Held
 *     bytes live in one buffer the decoder owns, allocated through the host
 *     (__zelq_realloc) only as the bytes it holds grow, and given back when
 *     a large buffer empties, on reset and on destroy.
 *  2. An event handed out points into that buffer and is followed by a NUL
 *     byte (bytes[length] == 0), so an XML event can go straight to the
 *     datagram handler. It stays valid until the next call on the same
 *     decoder, whatever that call is.
 *  3. Threads: a decoder belongs to one thread at a time and keeps no state
 *     outside its record; different decoders may run in different threads.
 *  4. A status from COT_STREAM_NOT_AN_EVENT on is final: the connection is
 *     to be closed. Every later call returns the same status, and
 *     cot_stream_reason says why in one short line of printable ASCII.
 *  5. Cost: every byte is looked at a bounded number of times, however the
 *     stream is cut (a sender of one byte at a time costs what one large
 *     write does, plus the calls), and bytes are moved within the buffer at
 *     most once per event they follow.
 *
 * Framing. A connection is XML unless its first byte past blanks and NULs
 * is 0xbf, which makes it TAK protocol v1 stream framing for good;
 * cot_stream_use_tak switches an XML connection after a negotiation.
 *  - XML: events one after another. Between events, blanks (space, tab, CR,
 *    LF), NULs and an XML declaration (`<?xml` and a blank, to `?>`) are
 *    allowed; an event begins with `<` and a name's first character. The
 *    declaration just before an event is handed on with it (the blanks
 *    between them too); a NUL after a declaration drops it. Anything else
 *    between events (a comment, a DOCTYPE, an end tag, any other byte)
 *    cannot start an event: COT_STREAM_NOT_AN_EVENT.
 *    An event ends with the end tag carrying its root element's own name
 *    (`</event>`, `</cot:event>`, blanks allowed before the `>`) that closes
 *    the root: elements inside it with the root's name are counted, so a
 *    nested one closes only itself; other elements are not counted, so one
 *    left unclosed costs only its own event. A root closed by `/>` is an
 *    event at once. Comments, CDATA sections, processing instructions and
 *    quoted attribute values (where `>` is allowed) are stepped over whole,
 *    so "</event>" inside them cuts nothing. The root's name is not judged
 *    here: the handler refuses what is no event, as it does a datagram.
 *  - TAK v1: frames one after another, each 0xbf, a varint length and that
 *    many bytes of TakMessage; the event handed on is the TakMessage alone.
 *    Blanks and NULs between frames are skipped (a line feed after the
 *    negotiation event costs nothing); any other byte is
 *    COT_STREAM_NOT_AN_EVENT.
 *
 * Bounds. An event (an XML event with its declaration, or a frame's
 * TakMessage) longer than the limit given to cot_stream_init is
 * COT_STREAM_TOO_LONG as soon as that is known, without waiting for its
 * end. The bytes held once cot_stream_next has returned COT_STREAM_NONE are
 * at most the limit; in between they are at most the limit and the last
 * chunk fed.
 */
#ifndef ZELQ_MODULES_COT_STREAM_H
#define ZELQ_MODULES_COT_STREAM_H

#include <stddef.h>
#include <stdint.h>

#include "zelq/export.h"

ZELQ_BEGIN_DECLS

/* The event limit by default and at most (STREAM_MAX_EVENT's bounds): 1 MiB, 16 MiB. */
#define COT_STREAM_DEFAULT_MAX_EVENT (1u << 20)
#define COT_STREAM_MAX_EVENT_LIMIT (16u << 20)

enum cot_stream_kind {
	COT_STREAM_XML = 0,     /* an XML event, as a datagram holds one */
	COT_STREAM_TAK = 1,     /* a TakMessage (protobuf), without framing or header */
};

enum cot_stream_framing {
	COT_STREAM_UNDECIDED = 0, /* no meaningful byte yet */
	COT_STREAM_FRAMING_XML,
	COT_STREAM_FRAMING_TAK,
};

enum cot_stream_status {
	COT_STREAM_EVENT = 0,     /* an event was handed out */
	COT_STREAM_NONE,          /* no complete event held: feed more (at close: nothing lost) */
	/* Final: the connection ends. */
	COT_STREAM_NOT_AN_EVENT,  /* bytes that cannot start an event or frame */
	COT_STREAM_TOO_LONG,      /* an event over the limit */
	COT_STREAM_BAD_LENGTH,    /* a frame's length varint of more than 10 bytes or 64 bits */
	COT_STREAM_ZERO_LENGTH,   /* a frame of length 0 */
	COT_STREAM_TRUNCATED,     /* the stream ended inside an event (cot_stream_finish) */
	COT_STREAM_NO_MEMORY,     /* the buffer could not grow (the host logged it) */
};

struct cot_stream_event {
	enum cot_stream_kind kind;
	const char *bytes;        /* into the decoder's buffer; bytes[length] == 0 */
	size_t length;            /* at least 1, at most the limit */
};

/* The decoder. Its fields are its own: read it only through the calls. */
struct cot_stream {
	char *buffer;             /* owned; null while nothing was held */
	size_t capacity;          /* bytes of buffer */
	size_t start;             /* first byte neither handed on nor skipped */
	size_t scan;              /* next byte to look at */
	size_t end;               /* bytes in buffer */
	uint64_t base;            /* stream offset of buffer[0] */
	size_t max_event;
	int32_t framing;          /* enum cot_stream_framing */
	int32_t state;            /* where the scan stands (cot_stream.cpp) */
	int32_t status;           /* 0, or the final status */
	/* XML: the tag being read and the root element (offsets from start). */
	int32_t tag;
	int32_t quote;            /* the quote a value is open with; 0: none */
	int32_t declaration;      /* start holds a declaration for the next event */
	size_t tag_begin;
	size_t root_name;
	size_t root_name_length;  /* 0 until the root's start tag was read */
	size_t open_roots;        /* elements with the root's name still open */
	/* TAK v1: the length being read, then the frame's. */
	uint64_t frame_length;
	uint64_t frame_offset;    /* stream offset of the frame's 0xbf */
	uint32_t length_bytes;
	/* The byte a handed event's NUL stands on, put back by the next call. */
	int32_t sentinel_set;
	size_t sentinel_at;
	char sentinel_byte;
	char reason[128];
};

/* Sets up `stream` for a new connection with an event limit of `max_event`
 * bytes (1 to COT_STREAM_MAX_EVENT_LIMIT). Allocates nothing. -1 (logged)
 * for a limit outside those bounds, and `stream` is then as after destroy. */
int cot_stream_init(struct cot_stream *stream, size_t max_event);

/* Appends `length` bytes as they came from the connection. COT_STREAM_NONE,
 * or a final status (a decoder that has failed takes nothing more;
 * COT_STREAM_NO_MEMORY when the buffer cannot grow).
 * REQUIRES: cot_stream_next has returned something other than
 * COT_STREAM_EVENT since the last feed, so no complete event piles up. */
enum cot_stream_status cot_stream_feed(struct cot_stream *stream, const void *bytes, size_t length);

/* The next complete event into `event`: COT_STREAM_EVENT, COT_STREAM_NONE
 * when the bytes held hold none, or a final status. Call it until it
 * returns something other than COT_STREAM_EVENT before feeding again. */
enum cot_stream_status cot_stream_next(struct cot_stream *stream, struct cot_stream_event *event);

/* Frames what follows the last event handed on as TAK v1, for a
 * connection that negotiated it: bytes already fed past that event are
 * read as v1 too. Call it right after the negotiation event was handed
 * on. Nothing changes on a connection already v1 or failed. */
void cot_stream_use_tak(struct cot_stream *stream);

/* The connection closed: COT_STREAM_NONE when it ended between events,
 * COT_STREAM_TRUNCATED (final, with a reason saying how much was held)
 * when it ended inside one, or the final status it had already. Nothing is
 * handed on. */
enum cot_stream_status cot_stream_finish(struct cot_stream *stream);

/* Bytes the decoder holds (of a partial event, and of complete ones not
 * yet taken), and bytes its buffer takes from the host. */
size_t cot_stream_held(const struct cot_stream *stream);
size_t cot_stream_allocated(const struct cot_stream *stream);

/* How the connection is framed so far. */
enum cot_stream_framing cot_stream_framing_of(const struct cot_stream *stream);

/* Why the decoder failed, in one line without a newline ("" while it has
 * not). The text is the record's, kept until reset or destroy. */
const char *cot_stream_reason(const struct cot_stream *stream);

/* Gives back the buffer and starts over as a new connection with the same
 * limit. */
void cot_stream_reset(struct cot_stream *stream);

/* Gives back the buffer; the record may be initialised again. */
void cot_stream_destroy(struct cot_stream *stream);

ZELQ_END_DECLS

#endif
