// The SQLite store's batches: one statement for a batch's entries and one
// for its tracks (a row each, upserted), and a batch the disk has no room
// for stored in pieces.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "audit_clock.h"
#include "audit_store_sqlite.h"
#include "json_text.h"

namespace zelq::audit::sqlite {
namespace {

// The batch's entries, read from the batch table (audit_store_sqlite_batch.cpp).
constexpr const char *kInsertEntries =
	"INSERT INTO audit_entry (host, seq, source, type, subtype, correlation, time_us, stored_us, classifiers,"
	" witnesses, snapshots) SELECT host, seq, source, type, subtype, correlation, time_us, stored_us, classifiers,"
	" witnesses, snapshots FROM zelq_batch";

// One row per track and batch, by the rule for track rows in
// audit_backend.h (first and newest by position): the newest entry's
// "GEO-CoT-trackid" value (the track id) and the oldest one's "GEO-target"
// inited_at (milliseconds as text; the track keeps microseconds), each as
// plain text when the committer could read it off the value's text itself,
// else read by json_extract from the value; either way only a few dozen
// bytes are looked at per track, never the whole classifiers object; and
// the newest entry's id.
// ("WHERE true" keeps SQLite's parser from reading ON CONFLICT as a join's ON.)
constexpr const char *kUpsertTracks =
	"INSERT INTO track (correlation, track_id, first_us, last_us, events, last_id)"
	" SELECT correlation, coalesce(track_id, json_extract(track_id_json, '$.value')),"
	" CAST(coalesce(inited_at, json_extract(inited_at_json, '$.inited_at')) AS INTEGER) * 1000, last_us, events, last_id"
	" FROM zelq_batch_track WHERE true"
	" ON CONFLICT (correlation) DO UPDATE SET"
	" track_id = coalesce(excluded.track_id, track.track_id),"
	" first_us = coalesce(track.first_us, excluded.first_us),"
	" last_us = max(track.last_us, excluded.last_us),"
	" events = track.events + excluded.events,"
	" last_id = excluded.last_id";

// Member `member` of the classifier value at `span` of the entry's
// classifiers, as `plain` text, or as the whole value in `json` for
// json_extract, or neither (both without data, NULL) when the classifier or
// the member is missing.
void member_of(const StoredEntry &entry, StoredEntry::Span span, std::string_view member, std::string_view &plain,
	std::string_view &json)
{
	plain = json = {};
	if (span.length == 0)
		return;
	const std::string_view value_text = std::string_view(entry.classifiers).substr(span.offset, span.length);
	switch (json_text::plain_member(value_text, member, plain)) {
	case json_text::Member::kFound:
		break;
	case json_text::Member::kAbsent:
		plain = {};
		break;
	case json_text::Member::kUnknown:
		plain = {};
		json = value_text;
		break;
	}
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
	if (!begin_ || !commit_ || !rollback_ || !add_batch_tables(db, writing_, error))
		return false;
	insert_entries_ = prepare(db, kInsertEntries, error);
	upsert_tracks_ = prepare(db, kUpsertTracks, error);
	wal_kept_busy_ = false;
	return insert_entries_ && upsert_tracks_ && exec(db, kWalLimitLight, error);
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

// What each of the batch's tracks gets in its row; the batch's entries have
// the ids from `first_id` on.
void SqliteBackend::summarise_tracks(Batch batch, int64_t first_id)
{
	group_tracks(batch);
	writing_.tracks.resize(groups_.size());
	for (size_t i = 0; i < groups_.size(); ++i) {
		const TrackGroup &g = groups_[i];
		TrackSummary &t = writing_.tracks[i];
		const StoredEntry &oldest = batch[g.oldest], &newest = batch[g.newest];
		t.correlation = oldest.correlation;
		member_of(newest, newest.track_id_value, "value", t.track_id, t.track_id_json);
		member_of(oldest, oldest.target_value, "inited_at", t.inited_at, t.inited_at_json);
		t.last_us = g.last_us;
		t.events = g.events;
		t.last_id = first_id + static_cast<int64_t>(g.newest);
	}
}

// SQLITE_DONE, or the result of the statement that failed (with `error`).
int SqliteBackend::write_rows(Batch batch, std::string &error)
{
	sqlite3 *db = write_db_.get();
	writing_.rows = batch;
	writing_.stored_us = wall_clock_us();
	int rc = step(insert_entries_.get());
	if (rc != SQLITE_DONE) {
		error = db_error(db, "insert");
	} else {
		// Without an id given, SQLite gives each row the table's greatest
		// id plus one, in order: the batch's rows end at the last id given.
		summarise_tracks(batch, sqlite3_last_insert_rowid(db) - static_cast<int64_t>(batch.size()) + 1);
		if (rc = step(upsert_tracks_.get()); rc != SQLITE_DONE)
			error = db_error(db, "track");
	}
	writing_ = {Batch(), 0, std::move(writing_.tracks)};  // nothing to read between batches
	return rc;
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
