// The SQLite store's retention steps: the oldest entries by the time index,
// and the track rows whose entries all went with them, in one transaction
// on the write connection between two batches. A track that keeps entries
// but lost the one its last_id named (pushed last, timed earlier than
// others) is pointed at its newest entry left, by push order.
//
// The pages the entries held go to the file's free list, and later batches
// take them before the file grows, so the file stops growing once it holds
// the retention's worth. It does not shrink: auto_vacuum stays off (it
// would cost every commit, and an existing file takes it only with a
// VACUUM), and VACUUM itself is the operator's. secure_delete is on, so
// the removed entries' bytes are overwritten, not left in free pages.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>

#include "audit_store_sqlite.h"
#include "zelq/cot.h"

namespace zelq::audit::sqlite {
namespace {

// By the time index, oldest first; what the step removed comes back for
// the track rows.
constexpr const char *kRemoveEntries =
	"DELETE FROM audit_entry WHERE id IN"
	" (SELECT id FROM audit_entry WHERE time_us < ?1 ORDER BY time_us LIMIT ?2)"
	" RETURNING correlation, time_us, id";

// What decides a removed entry's track's fate, by its key.
constexpr const char *kTrackState = "SELECT last_us, last_id FROM track WHERE correlation = ?1";

// A track goes when its latest time is earlier than the latest entry
// removed (?2): every entry of it older than that is gone already. At that
// time itself, entries of it may be left where the step ended between
// entries of one time.
constexpr const char *kRemoveTrack =
	"DELETE FROM track WHERE correlation = ?1 AND (last_us < ?2 OR last_us = ?2 AND NOT EXISTS"
	" (SELECT 1 FROM audit_entry WHERE time_us = ?2 AND correlation = ?1))";

// A track left whose last_id went gets its newest entry left, with that
// entry's track id (an entry without one keeps the track's, as a batch
// does). Every entry left is timed from the latest removed to last_us, and
// one at last_us is there: the newest is pushed after it and before the
// one that went, so the walk back by id, with or without the correlation
// index, reads no further than that.
constexpr const char *kRenewTrack =
	"UPDATE track SET (last_id, track_id) = (SELECT e.id,"
	" coalesce(json_extract(e.classifiers, '$.\"" ZELQ_COT_KEY_TRACK_ID "\".value'), track.track_id)"
	" FROM audit_entry e WHERE e.correlation = ?1 AND e.id < track.last_id AND e.id >="
	" (SELECT max(id) FROM audit_entry WHERE time_us = track.last_us AND correlation = ?1)"
	" ORDER BY e.id DESC LIMIT 1)"
	" WHERE correlation = ?1 AND NOT EXISTS (SELECT 1 FROM audit_entry WHERE id = track.last_id)";

// How many virtual machine steps pass between two looks at a stop's cancel.
constexpr int kProgressSteps = 1000;
// A step waiting for another program's lock looks at the cancel this often.
constexpr int kBusySleepMs = 2;

}  // namespace

int SqliteBackend::on_removal_progress(void *self)
{
	return static_cast<SqliteBackend *>(self)->cancel_removal_.load(std::memory_order_relaxed) ? 1 : 0;
}

// The busy timeout's wait, cut short by a stop's cancel: else a stop would
// wait for another program's lock twice, once for the step and once for
// the committer's batch after it.
int SqliteBackend::on_removal_busy(void *self, int waits)
{
	const auto *store = static_cast<SqliteBackend *>(self);
	if (store->cancel_removal_.load(std::memory_order_relaxed) || waits * kBusySleepMs >= store->busy_timeout_ms_)
		return 0;
	sqlite3_sleep(kBusySleepMs);
	return 1;
}

bool SqliteBackend::prepare_removal(std::string &error)
{
	// What leaves is erased, not only unlinked, whatever the build's default.
	if (!exec(write_db_.get(), "PRAGMA secure_delete = ON", error))
		return false;
	remove_entries_ = prepare(write_db_.get(), kRemoveEntries, error);
	remove_track_ = prepare(write_db_.get(), kRemoveTrack, error);
	renew_track_ = prepare(write_db_.get(), kRenewTrack, error);
	track_state_ = prepare(write_db_.get(), kTrackState, error);
	return remove_entries_ && remove_track_ && renew_track_ && track_state_;
}

Backend::Removal SqliteBackend::remove_older_than(int64_t cutoff_us, size_t max_rows, std::string &error)
{
	const auto asked = std::chrono::steady_clock::now();
	std::lock_guard<std::mutex> turn(write_turn_);
	const Removal waited{0, std::chrono::steady_clock::now() - asked};
	// A store that is closed, moved away or damaged is the committer's to
	// report and reopen; nothing is removed meanwhile.
	if (!write_db_ || damaged_ || reopen_ || cancel_removal_)
		return waited;
	if (!remove_entries_ && !prepare_removal(error))
		return {-1, waited.waited};
	sqlite3 *db = write_db_.get();
	sqlite3_progress_handler(db, kProgressSteps, on_removal_progress, this);
	sqlite3_busy_handler(db, on_removal_busy, this);
	const int64_t removed = remove_step(cutoff_us, max_rows, error);
	sqlite3_busy_timeout(db, busy_timeout_ms_);
	sqlite3_progress_handler(db, 0, nullptr, nullptr);
	return {removed, waited.waited};
}

// REQUIRES: write_turn_, the statements prepared.
int64_t SqliteBackend::remove_step(int64_t cutoff_us, size_t max_rows, std::string &error)
{
	sqlite3 *db = write_db_.get();
	int64_t removed = 0;
	const char *failed = nullptr;
	int rc = step(begin_.get());
	if (rc != SQLITE_DONE)
		failed = "begin";
	else if ((rc = remove_rows(cutoff_us, max_rows, removed)) != SQLITE_DONE)
		failed = "remove entries";
	else if ((rc = remove_tracks()) != SQLITE_DONE)
		failed = "remove tracks";
	else if ((rc = step(commit_.get())) != SQLITE_DONE)
		failed = "commit";
	else
		return removed;
	const std::string reason = db_error(db, failed);
	if (!sqlite3_get_autocommit(db))
		step(rollback_.get());
	// A stop cut the step short: undone, and nothing to report.
	if (cancel_removal_ && ((rc & 0xff) == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY))
		return 0;
	note_damage(db, rc);
	error = reason;
	return -1;
}

// The entries, and the tracks they belonged to with the latest time among
// them, for remove_tracks. SQLITE_DONE or the failure.
int SqliteBackend::remove_rows(int64_t cutoff_us, size_t max_rows, int64_t &removed)
{
	removed_tracks_.clear();
	removed_ids_.clear();
	removed_latest_us_ = INT64_MIN;
	sqlite3_stmt *entries = remove_entries_.get();
	sqlite3_bind_int64(entries, 1, cutoff_us);
	sqlite3_bind_int64(entries, 2, static_cast<int64_t>(std::min<size_t>(max_rows, INT64_MAX)));
	int rc;
	while ((rc = sqlite3_step(entries)) == SQLITE_ROW) {
		++removed;
		removed_latest_us_ = std::max<int64_t>(removed_latest_us_, sqlite3_column_int64(entries, 1));
		removed_ids_.push_back(sqlite3_column_int64(entries, 2));
		const unsigned char *correlation = sqlite3_column_text(entries, 0);
		if (correlation && *correlation)
			removed_tracks_.emplace_back(reinterpret_cast<const char *>(correlation));
	}
	sqlite3_reset(entries);
	return rc;
}

// One look at each track of the removed entries: one whose latest time
// may be gone goes if nothing of it is left, and one left whose last_id
// went is renewed; the rest (most of a step's, tracks still going on) are
// left as they are.
int SqliteBackend::remove_tracks()
{
	std::sort(removed_tracks_.begin(), removed_tracks_.end());
	removed_tracks_.erase(std::unique(removed_tracks_.begin(), removed_tracks_.end()), removed_tracks_.end());
	std::sort(removed_ids_.begin(), removed_ids_.end());
	sqlite3_stmt *state = track_state_.get(), *track = remove_track_.get(), *renew = renew_track_.get();
	sqlite3_bind_int64(track, 2, removed_latest_us_);
	int rc = SQLITE_DONE;
	for (const std::string &correlation : removed_tracks_) {
		bind_text(state, 1, correlation);
		if ((rc = sqlite3_step(state)) != SQLITE_ROW) {
			sqlite3_reset(state);
			if (rc != SQLITE_DONE)
				break;
			continue;  // its row went before
		}
		const int64_t last_us = sqlite3_column_int64(state, 0), last_id = sqlite3_column_int64(state, 1);
		sqlite3_reset(state);
		rc = SQLITE_DONE;
		if (last_us <= removed_latest_us_) {
			bind_text(track, 1, correlation);
			if ((rc = step(track)) != SQLITE_DONE)
				break;
			if (sqlite3_changes(write_db_.get()) > 0)
				continue;
		}
		if (!std::binary_search(removed_ids_.begin(), removed_ids_.end(), last_id))
			continue;
		bind_text(renew, 1, correlation);
		if ((rc = step(renew)) != SQLITE_DONE)
			break;
	}
	sqlite3_clear_bindings(state);
	sqlite3_clear_bindings(track);
	sqlite3_clear_bindings(renew);
	return rc;
}

}  // namespace zelq::audit::sqlite
