// The SQLite store's batches: many rows per statement, one track upsert per
// track and batch, and a batch the disk has no room for stored in pieces.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "audit_clock.h"
#include "audit_store_sqlite.h"
#include "json_text.h"

namespace zelq::audit::sqlite {
namespace {

// Entries go in kRowsPerInsert rows per statement (the rest of a batch one
// by one): one step then writes many rows, which spares SQLite most of its
// per-statement work. ?1 is the host and ?2 stored_us, shared by all rows;
// each row has kRowParams parameters of its own after them.
constexpr int kRowsPerInsert = 32;
constexpr int kRowParams = 9;

// Appends parameter `index` ("?7"). The statements are built by appending
// to one text: GCC 12 at -O3 warns (-Wrestrict, falsely) on a literal added
// to a temporary string, and appending makes no temporaries anyway.
void append_param(std::string &sql, int index)
{
	sql += '?';
	sql += std::to_string(index);
}

std::string insert_sql(int rows)
{
	std::string sql = "INSERT INTO audit_entry (host, seq, source, type, subtype, correlation, time_us, stored_us,"
			  " classifiers, witnesses, snapshots) VALUES ";
	for (int r = 0; r < rows; ++r) {
		const int p = 3 + r * kRowParams;
		sql += r > 0 ? ",(?1" : "(?1";
		for (int k = 0; k < kRowParams; ++k) {
			sql += k == 6 ? ",?2," : ",";  // stored_us sits before the classifiers
			append_param(sql, p + k);
		}
		sql += ')';
	}
	return sql;
}

// One row per track and batch, kTracksPerUpsert tracks per statement (the
// rest one by one), by the rule for track rows in audit_backend.h (first
// and newest by position). Per track: the correlation, the newest entry's
// "GEO-CoT-trackid" value (the track id), the oldest one's "GEO-target"
// value (inited_at: milliseconds as text; the track keeps microseconds),
// last_us, the number of events and the newest entry's id. The two member values are bound as
// plain text when the committer could read them off the value's text itself,
// else the value is bound for json_extract; either way only a few dozen
// bytes are looked at per track, never the whole classifiers object.
constexpr int kTracksPerUpsert = 16;
constexpr int kTrackParams = 8;

std::string upsert_sql(int rows)
{
	std::string sql = "INSERT INTO track (correlation, track_id, first_us, last_us, events, last_id) VALUES ";
	for (int r = 0; r < rows; ++r) {
		const int p = 1 + r * kTrackParams;
		const auto param = [&](const char *before, int k) {
			sql += before;
			append_param(sql, p + k);
		};
		param(r > 0 ? ",(" : "(", 0);
		param(", coalesce(", 1);
		param(", json_extract(", 2);
		param(", '$.value')), CAST(coalesce(", 3);
		param(", json_extract(", 4);
		param(", '$.inited_at')) AS INTEGER) * 1000, ", 5);
		param(", ", 6);
		param(", ", 7);
		sql += ')';
	}
	sql += " ON CONFLICT (correlation) DO UPDATE SET"
	       " track_id = coalesce(excluded.track_id, track.track_id),"
	       " first_us = coalesce(track.first_us, excluded.first_us),"
	       " last_us = max(track.last_us, excluded.last_us),"
	       " events = track.events + excluded.events,"
	       " last_id = excluded.last_id";
	return sql;
}

// Member `member` of the classifier value at `span` of the entry's
// classifiers: as text at `index`, or the whole value at `index` + 1 for
// json_extract, or neither (both NULL) when the classifier or the member is
// missing.
void bind_member(sqlite3_stmt *stmt, int index, const StoredEntry &entry, StoredEntry::Span span,
	std::string_view member)
{
	sqlite3_bind_null(stmt, index);
	sqlite3_bind_null(stmt, index + 1);
	if (span.length == 0)
		return;
	const std::string_view value_text = std::string_view(entry.classifiers).substr(span.offset, span.length);
	std::string_view plain;
	switch (json_text::plain_member(value_text, member, plain)) {
	case json_text::Member::kFound:
		bind_text(stmt, index, plain);
		break;
	case json_text::Member::kAbsent:
		break;
	case json_text::Member::kUnknown:
		bind_text(stmt, index + 1, value_text);
		break;
	}
}

void bind_row(sqlite3_stmt *stmt, int row, const StoredEntry &e)
{
	const int p = 3 + row * kRowParams;
	sqlite3_bind_int64(stmt, p, e.seq);
	bind_text(stmt, p + 1, e.source);
	sqlite3_bind_int(stmt, p + 2, e.type);
	sqlite3_bind_int(stmt, p + 3, e.subtype);
	bind_text(stmt, p + 4, e.correlation);
	sqlite3_bind_int64(stmt, p + 5, e.time_us);
	bind_text(stmt, p + 6, e.classifiers);
	bind_text(stmt, p + 7, e.witnesses);
	bind_text(stmt, p + 8, e.snapshots);
}

bool is_full(int rc) { return (rc & 0xff) == SQLITE_FULL; }

// What the WAL file keeps when a checkpoint lets the log start again from
// its beginning. Under load the log grows to about 200 MB between restarts
// (the committer's own checkpoint bounds it, see
// audit_store_sqlite_checkpoint.cpp); cut back to 32 MiB at each restart,
// it has to be allocated anew every time, and extending the file was most
// of the committer's time in the kernel (a page-cache page and a block
// reserved per page written). So the file keeps up to 256 MiB while batches
// are large, and is cut back to 32 MiB at the first restart after a small
// one: after a burst the WAL shrinks again as soon as the load is light.
constexpr const char *kWalLimitBusy = "PRAGMA journal_size_limit = 268435456";
constexpr const char *kWalLimitLight = "PRAGMA journal_size_limit = 33554432";
constexpr size_t kBusyBatch = 1024;

}  // namespace

bool SqliteBackend::prepare_writes(std::string &error)
{
	sqlite3 *db = write_db_.get();
	begin_ = prepare(db, "BEGIN IMMEDIATE", error);
	commit_ = prepare(db, "COMMIT", error);
	rollback_ = prepare(db, "ROLLBACK", error);
	insert_ = prepare(db, insert_sql(1).c_str(), error);
	insert_many_ = prepare(db, insert_sql(kRowsPerInsert).c_str(), error);
	upsert_track_ = prepare(db, upsert_sql(1).c_str(), error);
	upsert_tracks_ = prepare(db, upsert_sql(kTracksPerUpsert).c_str(), error);
	wal_kept_busy_ = false;
	return begin_ && commit_ && rollback_ && insert_ && insert_many_ && upsert_track_ && upsert_tracks_ &&
		exec(db, kWalLimitLight, error);
}

// The limit takes effect as the PRAGMA is prepared, so it is run anew at
// each change (rare: when the load changes).
void SqliteBackend::limit_wal(bool busy)
{
	std::string ignored;  // the limit is a saving, not a promise
	if (busy != wal_kept_busy_ && exec(write_db_.get(), busy ? kWalLimitBusy : kWalLimitLight, ignored))
		wal_kept_busy_ = busy;
}

// The batch's entries by track, in the order of each track's first entry.
// The writer's links (StoredEntry::track_link) say which earlier entry an
// entry shares its track with; a link that points before the batch (a
// batch cut short) makes the entry its track's first here. A batch with an
// entry not linked, or a link that does not hold, is grouped by lookup.
void SqliteBackend::group_tracks(Batch batch)
{
	constexpr size_t kNoGroup = SIZE_MAX;
	groups_.clear();
	group_of_row_.assign(batch.size(), kNoGroup);
	const auto add = [&](size_t i, size_t group) {
		const StoredEntry &e = batch[i];
		if (group == kNoGroup) {
			group_of_row_[i] = groups_.size();
			groups_.push_back({i, i, e.time_us, 1});
			return;
		}
		group_of_row_[i] = group;
		TrackGroup &g = groups_[group];
		g.newest = i;
		g.last_us = std::max(g.last_us, e.time_us);
		++g.events;
	};
	bool linked = true;
	for (size_t i = 0; linked && i < batch.size(); ++i) {
		const StoredEntry &e = batch[i];
		if (e.correlation.empty())
			continue;
		const auto back = static_cast<uint64_t>(e.track_link);
		if (e.track_link < 0 || (back > 0 && back <= i && batch[i - back].correlation != e.correlation)) {
			linked = false;
			break;
		}
		add(i, back == 0 || back > i ? kNoGroup : group_of_row_[i - back]);
	}
	if (linked)
		return;
	groups_.clear();
	group_of_.clear();
	for (size_t i = 0; i < batch.size(); ++i) {
		if (batch[i].correlation.empty())
			continue;
		auto [it, added] = group_of_.try_emplace(batch[i].correlation, groups_.size());
		add(i, added ? kNoGroup : it->second);
	}
}

// SQLITE_DONE, or the result of the statement that failed (with `error`).
int SqliteBackend::write_rows(Batch batch, std::string &error)
{
	sqlite3 *db = write_db_.get();
	const int64_t stored_us = wall_clock_us();
	ids_.resize(batch.size());
	for (size_t done = 0; done < batch.size();) {
		// Rows of one statement share the host (the writer gives every row
		// its own; a batch of mixed hosts goes row by row).
		bool many = batch.size() - done >= static_cast<size_t>(kRowsPerInsert);
		for (size_t r = 1; many && r < static_cast<size_t>(kRowsPerInsert); ++r)
			many = batch[done + r].host == batch[done].host;
		sqlite3_stmt *insert = many ? insert_many_.get() : insert_.get();
		const size_t rows = many ? kRowsPerInsert : 1;
		bind_text(insert, 1, batch[done].host);
		sqlite3_bind_int64(insert, 2, stored_us);
		for (size_t r = 0; r < rows; ++r)
			bind_row(insert, static_cast<int>(r), batch[done + r]);
		if (const int rc = step(insert); rc != SQLITE_DONE) {
			error = db_error(db, "insert");
			return rc;
		}
		// Without an id given, SQLite gives each row of a statement the
		// table's greatest id plus one, in order: the rows of this one end
		// at the last id it gave.
		const int64_t last = sqlite3_last_insert_rowid(db);
		for (size_t r = 0; r < rows; ++r)
			ids_[done + r] = last - static_cast<int64_t>(rows - 1 - r);
		done += rows;
	}
	group_tracks(batch);
	for (size_t done = 0; done < groups_.size();) {
		const bool many = groups_.size() - done >= static_cast<size_t>(kTracksPerUpsert);
		sqlite3_stmt *upsert = many ? upsert_tracks_.get() : upsert_track_.get();
		const size_t rows = many ? kTracksPerUpsert : 1;
		for (size_t r = 0; r < rows; ++r) {
			const TrackGroup &g = groups_[done + r];
			const int p = 1 + static_cast<int>(r) * kTrackParams;
			bind_text(upsert, p, batch[g.oldest].correlation);
			bind_member(upsert, p + 1, batch[g.newest], batch[g.newest].track_id_value, "value");
			bind_member(upsert, p + 3, batch[g.oldest], batch[g.oldest].target_value, "inited_at");
			sqlite3_bind_int64(upsert, p + 5, g.last_us);
			sqlite3_bind_int64(upsert, p + 6, g.events);
			sqlite3_bind_int64(upsert, p + 7, ids_[g.newest]);
		}
		if (const int rc = step(upsert); rc != SQLITE_DONE) {
			error = db_error(db, "track");
			return rc;
		}
		done += rows;
	}
	return SQLITE_DONE;
}

// One transaction: a failure rolls everything back. SQLITE_OK, or the
// result that failed it (with `error`); a COMMIT's own result counts too.
int SqliteBackend::write_transaction(Batch piece, std::string &error)
{
	sqlite3 *db = write_db_.get();
	limit_wal(piece.size() >= kBusyBatch);
	int rc = step(begin_.get());
	if (rc != SQLITE_DONE) {
		error = db_error(db, "begin");
		return rc;
	}
	rc = write_rows(piece, error);
	if (rc == SQLITE_DONE) {
		rc = step(commit_.get());
		if (rc == SQLITE_DONE)
			return SQLITE_OK;
		error = db_error(db, "commit");
	}
	if (!sqlite3_get_autocommit(db))
		step(rollback_.get());
	return rc;
}

// A disk too full for the whole batch takes what fits: on SQLITE_FULL the
// piece is halved, and each piece that goes in is a transaction of its own,
// so the store fills up to the last entry there is room for. `stored`
// grows by each piece that is in the file at the path.
bool SqliteBackend::write_pieces(Batch batch, size_t &stored, std::string &error)
{
	size_t piece = batch.size();
	while (!batch.empty()) {
		const size_t n = std::min(piece, batch.size());
		const int rc = write_transaction(batch.first(n), error);
		if (rc != SQLITE_OK) {
			note_damage(write_db_.get(), rc);
			if (!is_full(rc) || n == 1)
				return false;
			piece = n / 2;
			continue;
		}
		batch = batch.subspan(n);
		// A file removed or replaced during the commit does not hold the
		// piece at its path.
		if (!file_in_place()) {
			error = "the file was removed or replaced during a commit";
			leave_moved_file();
			return false;
		}
		stored += n;
	}
	return true;
}

// Leaves out the front of `batch` that the file holds already. The log
// offers again only what a failed call did not report stored, but after a
// failure this one query per host makes sure nothing goes in twice: a
// host's entries come in seq order, one batch at a time (this store takes
// no concurrent batches), and pieces commit in order, so what the file
// holds up to its last seq of that host is stored already.
bool SqliteBackend::skip_stored(Batch &batch, std::string &error)
{
	size_t i = 0;
	int64_t last = 0;
	for (; i < batch.size(); ++i) {
		if (i == 0 || batch[i].host != batch[i - 1].host) {
			std::string failure;
			last = last_seq(batch[i].host, failure);
			if (!failure.empty()) {
				error = failure;
				return false;
			}
		}
		if (batch[i].seq > last)
			break;
	}
	batch = batch.subspan(i);
	return true;
}

bool SqliteBackend::write_batch(Batch batch, size_t &stored, std::string &error)
{
	std::lock_guard<std::mutex> turn(write_turn_);
	if (!ready_to_write(error))
		return false;
	const size_t offered = batch.size();
	if (check_stored_ && !skip_stored(batch, error))
		return false;
	stored = offered - batch.size();
	check_stored_ = true;
	if (!write_pieces(batch, stored, error)) {
		if (damaged_)
			close();
		return false;
	}
	check_stored_ = false;
	return true;
}

}  // namespace zelq::audit::sqlite
