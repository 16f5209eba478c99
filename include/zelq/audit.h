/*
 * Audit entries and the audit log.
 *
 * An entry is an rco object: zelq_auditentry_alloc2 hands out one reference
 * owned by the caller. zelq_auditlog_push takes the host's own reference and
 * queues the entry for the store; the caller's reference stays the caller's
 * to drop. An entry must not be changed after it was pushed.
 *
 * Classifier values must be JSON texts. They are checked by the log's
 * writer thread, off the caller's path; a value that is not JSON is stored as
 * a JSON string holding the text, with an error line, so nothing is lost.
 *
 * The log (host side) is a bounded queue in front of a writer thread, which
 * checks and renders entries into batches, and committer threads, which
 * write the batches to the store: push never waits for the disk, but waits
 * for room when the queue is full rather than dropping. Stopping the log
 * drains and commits everything.
 *
 * Thread safety: building an entry is for one thread; push, flush and the
 * readers may come from any thread.
 */
#ifndef ZELQ_AUDIT_H
#define ZELQ_AUDIT_H

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include "zelq/export.h"

ZELQ_BEGIN_DECLS

struct zelq_auditentry;

/* A new entry from `source` with codes `type` and `subtype`, tied to other
 * entries by `correlation`, at `time` (null: now). Texts are copied. */
ZELQ_API struct zelq_auditentry *zelq_auditentry_alloc2(const char *source, int type, int subtype,
	const char *correlation, const struct timeval *time);

/* Adds a classifier `key` whose value is the formatted JSON text. 0 or -1. */
ZELQ_API int zelq_auditentry_add_classifier2(struct zelq_auditentry *entry, const char *key,
	const char *fmt, ...) ZELQ_PRINTF(3, 4);

/* Names a device as witness of the event. 0 or -1 (null device). */
ZELQ_API int zelq_auditentry_add_witness(struct zelq_auditentry *entry, const char *device);

/* Asks `device` for a snapshot of the event; `retry` is the number of
 * retries wanted (0: none). 0 or -1 (null device). */
ZELQ_API int zelq_auditentry_add_snapshot_w_retry(struct zelq_auditentry *entry,
	const char *device, int retry);

/* Queues the entry for the store, taking the host's own reference. Waits
 * while the queue is full. 0, or -1 when no store is running (logged). */
ZELQ_API int zelq_auditlog_push(struct zelq_auditentry *entry);

/* ---- Host side: the store. ---- */

struct zelq_audit_options {
	size_t queue_capacity;    /* 0: the default (65536 entries) */
	int index_correlation;    /* also index audit_entry.correlation */
	const char *host_name;    /* null: the system's host name */
	unsigned pg_connections;  /* PostgreSQL connections committing batches at once, at most; 0: the default, 8 */
	unsigned busy_timeout_ms; /* SQLite: how long a commit waits for another program's lock; 0: 5000 */
	unsigned stop_grace_ms;   /* how long a stop waits for a store that fails; 0: 10000 */
	int64_t check_interval_ms; /* SQLite: time between quick checks of the file; 0: 600000, negative: none */
	uint64_t retention_s;     /* entries whose time is older than this many seconds leave the store; 0: kept */
};

/* Opens the store at `target` (a SQLite file path, or a postgresql:// URI)
 * and starts the log's threads. 0 or -1 (logged). */
ZELQ_API int zelq_auditlog_start(const char *target, const struct zelq_audit_options *options);

/* Waits until every entry pushed before the call is committed. 0 or -1. */
ZELQ_API int zelq_auditlog_flush(void);

/* Drains the queue, commits, stops the log's threads and closes the store.
 * Logs the pushed and stored counts. 0 when every pushed entry was stored
 * (or the store was not running), -1 when entries had to be written off. */
ZELQ_API int zelq_auditlog_stop(void);

struct zelq_audit_stats {
	uint64_t pushed;          /* entries accepted by zelq_auditlog_push */
	uint64_t committed;       /* entries in committed transactions */
	uint64_t batches;         /* committed transactions */
	uint64_t queue_depth;     /* entries waiting for the writer */
	int64_t last_commit_us;   /* wall clock of the last commit, 0 if none */
	int connected;            /* the store is reachable */
	uint64_t written_off;     /* entries never stored: unreachable at stop, or the store failed for good */
	uint64_t push_waits;      /* pushes that waited for room in a full queue */
	uint64_t push_wait_us;    /* time those pushes waited, in total */
	double commit_rate;       /* entries/s committed over the last few seconds */
	uint64_t removed;         /* entries removed for being older than the retention (never written off) */
};
ZELQ_API void zelq_auditlog_stats(struct zelq_audit_stats *stats);

/* One stored entry, as the readers hand it to a callback. Texts belong to
 * the reader and live until the callback returns. */
struct zelq_audit_row {
	int64_t id;
	const char *source;
	int type;
	int subtype;
	const char *correlation;
	int64_t time_us;
	int64_t stored_us;
	const char *classifiers; /* JSON object, keys in the order added */
	const char *witnesses;   /* JSON array of device ids */
	const char *snapshots;   /* JSON array of {"device":..,"retry":..} */
};

/* Called for each row; nonzero stops the walk. */
typedef int (*zelq_audit_row_fn)(void *arg, const struct zelq_audit_row *row);

/* The newest `count` stored entries, newest first. Returns the number of
 * rows handed to fn, or -1. */
ZELQ_API int zelq_auditlog_read_newest(size_t count, zelq_audit_row_fn fn, void *arg);

/* Entries with id greater than `since_id`, oldest first, at most `limit`. */
ZELQ_API int zelq_auditlog_read_since(int64_t since_id, size_t limit, zelq_audit_row_fn fn, void *arg);

/* One track as the track readers hand it: its summary row and its newest
 * entry (by the store's rule for track rows). Texts belong to the reader and
 * live until the callback returns. */
struct zelq_audit_track {
	const char *correlation;
	const char *track_id;       /* the newest entry's track id, or null */
	int64_t first_us;           /* the first entry's inited_at; 0 when it has none */
	int64_t last_us;            /* the greatest entry time */
	int64_t events;             /* entries stored */
	struct zelq_audit_row last; /* the newest entry; its id orders the walks */
};

/* Called for each track; nonzero stops the walk. */
typedef int (*zelq_audit_track_fn)(void *arg, const struct zelq_audit_track *track);

/* Tracks whose newest entry has an id greater than `since_id`, by that id,
 * oldest first, at most `limit`. The number handed to fn, or -1. */
ZELQ_API int zelq_auditlog_read_tracks_since(int64_t since_id, size_t limit, zelq_audit_track_fn fn, void *arg);

/* Tracks whose newest entry has an id below `before_id` (0: any), newest
 * first, at most `limit`. */
ZELQ_API int zelq_auditlog_read_tracks_newest(int64_t before_id, size_t limit, zelq_audit_track_fn fn, void *arg);

/* The track of `correlation`: 1 (fn called once), 0 when there is none, or -1. */
ZELQ_API int zelq_auditlog_read_track(const char *correlation, zelq_audit_track_fn fn, void *arg);

/* The entries of the track of `correlation` with an id below `before_id` (0:
 * any), newest first, at most `limit`. Without the correlation index
 * (audit_index_correlation) this walks the store back from `before_id`. */
ZELQ_API int zelq_auditlog_read_track_entries(const char *correlation, int64_t before_id, size_t limit,
	zelq_audit_row_fn fn, void *arg);

ZELQ_END_DECLS

#endif
