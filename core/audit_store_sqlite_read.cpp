// The SQLite store's readers: `audit show` and the HTTP API on a read-only
// connection of their own, and the committer's look-up of a host's last seq.
#include <cstdint>

#include "audit_store_sqlite.h"
#include "zelq/logger.h"

namespace zelq::audit::sqlite {
namespace {

// Each public read takes read_mutex_, binds its parameters to a statement made once by
// prepare_reads, and lets step_rows drive it, handing one row at a time to the caller's callback.
// The row structs are filled in place from the current result row, so nothing is gathered in
// memory first. A read returns the number of rows handed over, or -1 when its statement is missing
// or stepping fails. last_seq stands apart: it uses the write connection and does not take
// read_mutex_.
const char *column_text(sqlite3_stmt *stmt, int column)
{
	const unsigned char *text = sqlite3_column_text(stmt, column);
	return text ? reinterpret_cast<const char *>(text) : "";
}

// SQLite takes a negative LIMIT as no limit, and a plain cast of SIZE_MAX would give -1; here it
// becomes INT64_MAX.
int64_t clamp_limit(size_t value) { return value > static_cast<size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value); }

constexpr const char *kEntryColumns =
	"SELECT id, source, type, subtype, correlation, time_us, stored_us, classifiers, witnesses, snapshots"
	" FROM audit_entry";

// A track row and its newest entry: the summary in columns 0-4, the entry
// in the columns read_rows reads, from 5 on.
constexpr const char *kTrackColumns =
	"SELECT t.correlation, t.track_id, t.first_us, t.last_us, t.events, e.id, e.source, e.type, e.subtype,"
	" e.correlation, e.time_us, e.stored_us, e.classifiers, e.witnesses, e.snapshots"
	" FROM track t JOIN audit_entry e ON e.id = t.last_id";
constexpr int kTrackEntryColumn = 5;

// The text pointers belong to the statement and last only until its next step or reset, so a
// callback that keeps a row must copy the text. A NULL column reads as an empty string. With
// `first` 5, the id comes from column 5 and the snapshots from column 14.
zelq_audit_row row_at(sqlite3_stmt *stmt, int first)
{
	zelq_audit_row row{};
	row.id = sqlite3_column_int64(stmt, first);
	row.source = column_text(stmt, first + 1);
	row.type = sqlite3_column_int(stmt, first + 2);
	row.subtype = sqlite3_column_int(stmt, first + 3);
	row.correlation = column_text(stmt, first + 4);
	row.time_us = sqlite3_column_int64(stmt, first + 5);
	row.stored_us = sqlite3_column_int64(stmt, first + 6);
	row.classifiers = column_text(stmt, first + 7);
	row.witnesses = column_text(stmt, first + 8);
	row.snapshots = column_text(stmt, first + 9);
	return row;
}

// The "before" bound of a walk back: 0 stands for none.
int64_t below(int64_t before_id) { return before_id > 0 ? before_id : INT64_MAX; }

}  // namespace

// Returns 0 both when no row comes back and on failure, so a caller tells them apart by `error`,
// as skip_stored does; on success `error` is left untouched.
int64_t SqliteBackend::last_seq(const std::string &host, std::string &error)
{
	if (!last_seq_) {
		error = "the store is closed";
		return 0;
	}
	sqlite3_stmt *stmt = last_seq_.get();
	bind_text(stmt, 1, host);
	const int rc = sqlite3_step(stmt);
	const int64_t seq = rc == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : 0;
	if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
		error = db_error(write_db_.get(), "last sequence");
		note_damage(write_db_.get(), rc);
	}
	sqlite3_reset(stmt);
	return seq;
}

// Steps `stmt` and hands each row to `take` until it asks to stop (nonzero);
// the rows handed, or -1 when stepping failed. The statement is left reset.
template <typename Take>
int SqliteBackend::step_rows(sqlite3_stmt *stmt, Take take)
{
	int handed = 0;
	int rc;
	while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
		++handed;
		// The row is counted before the callback decides, so a stop at the third row returns 3.
		// Setting SQLITE_DONE keeps that stop from being taken for a failed read.
		if (take(stmt) != 0) {
			rc = SQLITE_DONE;
			break;
		}
	}
	if (rc != SQLITE_DONE) {
		read_failed(rc);
		handed = -1;
	}
	// The reset also ends the read after an early stop; a statement left mid-way would hold its
	// snapshot, and a checkpoint could not let the WAL start again.
	sqlite3_reset(stmt);
	sqlite3_clear_bindings(stmt);
	return handed;
}

int SqliteBackend::read_rows(sqlite3_stmt *stmt, zelq_audit_row_fn fn, void *arg)
{
	return step_rows(stmt, [&](sqlite3_stmt *at) {
		const zelq_audit_row row = row_at(at, 0);
		return fn(arg, &row);
	});
}

int SqliteBackend::read_track_rows(sqlite3_stmt *stmt, zelq_audit_track_fn fn, void *arg)
{
	return step_rows(stmt, [&](sqlite3_stmt *at) {
		zelq_audit_track track{};
		track.correlation = column_text(at, 0);
		// A track without an id gives a null pointer, where column_text alone would give an empty
		// string.
		track.track_id = sqlite3_column_type(at, 1) == SQLITE_NULL ? nullptr : column_text(at, 1);
		track.first_us = sqlite3_column_int64(at, 2);
		track.last_us = sqlite3_column_int64(at, 3);
		track.events = sqlite3_column_int64(at, 4);
		track.last = row_at(at, kTrackEntryColumn);
		return fn(arg, &track);
	});
}

void SqliteBackend::read_failed(int rc)
{
	zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Reading audit store %s failed: %s\n", path_.c_str(),
		sqlite3_errmsg(read_db_.get()));
	note_damage(read_db_.get(), rc);
}

// The join yields a track only while the entry its last_id names exists, which the retention
// step's renewal keeps true. New entries raise a track's last_id, so a walk forward meets that
// track again.
bool SqliteBackend::prepare_reads(std::string &error)
{
	sqlite3 *db = read_db_.get();
	const std::string entries(kEntryColumns), tracks(kTrackColumns);
	read_newest_ = prepare(db, (entries + " ORDER BY id DESC LIMIT ?1").c_str(), error);
	read_since_ = prepare(db, (entries + " WHERE id > ?1 ORDER BY id LIMIT ?2").c_str(), error);
	read_tracks_since_ = prepare(db, (tracks + " WHERE t.last_id > ?1 ORDER BY t.last_id LIMIT ?2").c_str(), error);
	read_tracks_newest_ =
		prepare(db, (tracks + " WHERE t.last_id < ?1 ORDER BY t.last_id DESC LIMIT ?2").c_str(), error);
	read_track_ = prepare(db, (tracks + " WHERE t.correlation = ?1").c_str(), error);
	read_track_entries_ =
		prepare(db, (entries + " WHERE correlation = ?1 AND id < ?2 ORDER BY id DESC LIMIT ?3").c_str(), error);
	return read_newest_ && read_since_ && read_tracks_since_ && read_tracks_newest_ && read_track_ && read_track_entries_;
}

int SqliteBackend::read_newest(size_t count, zelq_audit_row_fn fn, void *arg)
{
	// The lock is held while the callback runs, so a callback that starts another of these reads
	// on the same store would deadlock.
	std::lock_guard<std::mutex> lock(read_mutex_);
	if (!read_newest_)
		return -1;
	sqlite3_bind_int64(read_newest_.get(), 1, clamp_limit(count));
	return read_rows(read_newest_.get(), fn, arg);
}

int SqliteBackend::read_since(int64_t since_id, size_t limit, zelq_audit_row_fn fn, void *arg)
{
	std::lock_guard<std::mutex> lock(read_mutex_);
	if (!read_since_)
		return -1;
	sqlite3_bind_int64(read_since_.get(), 1, since_id);
	sqlite3_bind_int64(read_since_.get(), 2, clamp_limit(limit));
	return read_rows(read_since_.get(), fn, arg);
}


int SqliteBackend::read_tracks(const TrackWalk &walk, zelq_audit_track_fn fn, void *arg)
{
	std::lock_guard<std::mutex> lock(read_mutex_);
	if (!read_tracks_since_)
		return -1;
	sqlite3_stmt *stmt = nullptr;
	switch (walk.kind) {
	case TrackWalk::kSince:
		stmt = read_tracks_since_.get();
		sqlite3_bind_int64(stmt, 1, walk.id);
		sqlite3_bind_int64(stmt, 2, clamp_limit(walk.limit));
		break;
	case TrackWalk::kNewest:
		stmt = read_tracks_newest_.get();
		sqlite3_bind_int64(stmt, 1, below(walk.id));
		sqlite3_bind_int64(stmt, 2, clamp_limit(walk.limit));
		break;
	// Neither walk.id nor walk.limit counts here; correlation is the track table's conflict key,
	// so at most one row comes.
	case TrackWalk::kOne:
		stmt = read_track_.get();
		bind_text(stmt, 1, walk.correlation);
		break;
	}
	return read_track_rows(stmt, fn, arg);
}

// Newest first, with the bound itself left out: for ids 9, 7 and 4 and a limit of 2, a `before_id`
// of 0 gives 9 and 7, and passing 7 next gives 4.
int SqliteBackend::read_track_entries(const std::string &correlation, int64_t before_id, size_t limit,
	zelq_audit_row_fn fn, void *arg)
{
	std::lock_guard<std::mutex> lock(read_mutex_);
	if (!read_track_entries_)
		return -1;
	sqlite3_stmt *stmt = read_track_entries_.get();
	bind_text(stmt, 1, correlation);
	sqlite3_bind_int64(stmt, 2, below(before_id));
	sqlite3_bind_int64(stmt, 3, clamp_limit(limit));
	return read_rows(stmt, fn, arg);
}

}  // namespace zelq::audit::sqlite
