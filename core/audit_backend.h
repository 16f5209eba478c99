// The audit store's backends (SQLite, PostgreSQL) behind one interface.
//
// The audit log (audit_log.h) owns the queue, batching, JSON checks, retry
// with back-off and statistics; a backend only opens its store, writes one
// batch in one transaction, and reads rows back. A backend's write_batch is
// called by the log's committer threads (concurrent_batches() of them) and
// read_* by console and HTTP threads at the same time: read_* must be safe
// to call concurrently with write_batch.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelq/audit.h"

namespace zelq::audit {

// One entry as the log hands it to a backend: texts already checked and
// rendered as JSON.
struct StoredEntry {
	std::string host;        // the pushing host's name
	int64_t seq = 0;         // per-host sequence: (host, seq) is unique
	std::string source;
	int type = 0;
	int subtype = 0;
	std::string correlation;
	int64_t time_us = 0;
	std::string classifiers; // JSON object text, keys in the order added
	std::string witnesses;   // JSON array text
	std::string snapshots;   // JSON array text

	// Where the first "GEO-CoT-trackid" and "GEO-target" values sit inside
	// `classifiers` (length 0: no such key), so a backend can summarise
	// tracks without parsing the whole object again.
	struct Span {
		size_t offset = 0, length = 0;
	};
	Span track_id_value;
	Span target_value;

	// The writer groups its batch by track as it renders: how many rows
	// before this one the batch's previous entry of the same correlation
	// sits (0: none, this is its track's first; -1: not linked, as in a
	// batch made elsewhere). Lets a store summarise a batch's tracks
	// without looking each entry up; a store checks a link before it
	// follows it.
	int64_t track_link = -1;
};

// Track rows. Both stores keep one row per correlation, upserted in the
// transaction of each batch that holds entries of it: `events` the number
// stored, `last_us` the greatest time_us, `first_us` the "GEO-target"
// inited_at of the track's first entry and `track_id` the "GEO-CoT-trackid"
// value of its newest. What "first" and "newest" mean differs on purpose:
// * SQLite: one committer takes the batches in the order the writer made
//   them, which is push order; so first and newest go by position, in a
//   batch and across batches (first_us stays, track_id is the last batch's).
// * PostgreSQL: batches of one track commit on several connections and
//   from several hosts, in any order, so push order says nothing there;
//   first and newest go by time_us instead (a tie in a batch goes to the
//   later entry, between batches to the one committed last), and the row
//   comes out the same whatever the order of the commits.
// So an entry pushed with an older time than its track's last one names
// the track in SQLite and not in PostgreSQL.

// Each track row also names its newest entry by id (`last_id`, by the same
// rule), so the track readers hand out a track's summary and its newest
// entry from one lookup each.

// Which tracks a track reader walks.
struct TrackWalk {
	enum Kind {
		kSince,   // newest entry id above `id`, oldest first
		kNewest,  // newest entry id below `id` (0: any), newest first
		kOne,     // the track of `correlation`
	};
	Kind kind;
	int64_t id;
	size_t limit;
	std::string_view correlation;
};

// The log keeps its rendered entries between batches (their texts keep
// their room), so a batch is a view of them rather than a vector of its own.
using Batch = std::span<const StoredEntry>;

class Backend {
public:
	virtual ~Backend() = default;

	// Opens or connects and creates/upgrades the schema. False with a reason.
	virtual bool open(std::string &error) = 0;

	// Writes the whole batch in one transaction; all or nothing (SQLite on a
	// full disk: in pieces). A failed call sets `stored` (0 when called) to
	// how many entries from the front of the batch it stored all the same;
	// the rest may be offered again, and entries whose (host, seq) is
	// already stored must not be stored twice.
	virtual bool write_batch(Batch batch, size_t &stored, std::string &error) = 0;

	// True once the store can never be written to again (a damaged file):
	// the log stops retrying and writes off what is not stored.
	virtual bool failed_for_good() const { return false; }

	// The highest seq stored for `host` (0 when none), so a restarted host
	// continues its sequence.
	virtual int64_t last_seq(const std::string &host, std::string &error) = 0;

	virtual int read_newest(size_t count, zelq_audit_row_fn fn, void *arg) = 0;
	virtual int read_since(int64_t since_id, size_t limit, zelq_audit_row_fn fn, void *arg) = 0;
	// A store without track rows has none to read (-1).
	virtual int read_tracks(const TrackWalk &, zelq_audit_track_fn, void *) { return -1; }
	// A track's entries with id below `before_id` (0: any), newest first.
	virtual int read_track_entries(const std::string &, int64_t, size_t, zelq_audit_row_fn, void *) { return -1; }

	virtual void close() = 0;

	// For log lines: the path, or the PostgreSQL target without any password.
	virtual std::string describe() const = 0;

	// How many write_batch calls the backend takes at once: the log runs a
	// committer thread for each, and every batch goes whole to one call.
	virtual unsigned concurrent_batches() const { return 1; }

	// Retention (the schedule is audit_retention.h's, the same for every
	// store; a backend only removes). A store that cannot remove entries
	// says so here, and a log with a retention refuses to start on it.
	virtual bool supports_retention() const { return false; }

	// Whether a removal step holds up a commit that runs beside it (the one
	// writer of a SQLite file): the schedule then begins its steps while
	// the committers are idle. A store that removes on a connection of its
	// own, beside the writers', says no, and its steps follow each other.
	virtual bool removal_holds_commits() const { return true; }

	// What one retention step did.
	struct Removal {
		int64_t entries = 0;  // removed; -1: the step failed, with the reason in `error`
		// How long the step waited for the committers before it began
		// (for the SQLite file's one writer): the schedule rests in
		// proportion to the step's own time, not to this.
		std::chrono::nanoseconds waited{0};
	};

	// One step: removes up to `max_rows` of the entries whose time_us is
	// below `cutoff_us`, oldest (by time_us) first, and the track rows
	// whose newest entry went with them: of the tracks of the entries
	// removed, those whose last_us is no later than the latest time_us
	// removed (every entry of theirs older than that is gone, as removal
	// goes by time). One short transaction, so a committer never waits
	// long for it. Fewer entries than `max_rows` say none older are left.
	// A store that drops whole parts of its table at once may remove more
	// than `max_rows` in a step.
	// Called from the retention thread while write_batch and read_* run.
	virtual Removal remove_older_than(int64_t cutoff_us, size_t max_rows, std::string &error)
	{
		(void)cutoff_us;
		(void)max_rows;
		error = "this store cannot remove entries";
		return {-1, {}};
	}

	// Asks a remove_older_than running on another thread to give up soon
	// (the log stops): it may then return early, its step undone. Any
	// thread; stays in force until the next open.
	virtual void cancel_removal() {}
};

// A backend for a store target, not opened yet. Both report a failure the
// same way: null with the reason in `error` (a target or options no backend
// can be made of, or no memory for one); neither throws.
std::unique_ptr<Backend> make_sqlite_backend(const std::string &path, const zelq_audit_options &options,
	std::string &error);
std::unique_ptr<Backend> make_postgres_backend(const std::string &target, const zelq_audit_options &options,
	std::string &error);

}  // namespace zelq::audit
