// SQLite audit backend: the embedded default store, one file in WAL mode.
//
// The committer owns the write connection; readers share a second,
// read-only connection behind a mutex, so `audit show` never waits for a
// commit and a commit never waits for a reader (WAL). Every statement is
// prepared once with bound parameters.
//
// Durability: synchronous=NORMAL in WAL mode keeps the file consistent on a
// crash and loses at most the last commits since the previous checkpoint
// sync; with the writer's batching that is the batch in flight.
//
// The file at the path is the store: before and after each commit the
// committer checks that the path still names the file it has open, and
// reopens at the path when it does not, so no batch counts as stored that
// went into a removed or replaced file. A file SQLite finds damaged is
// never written to again, not even by a checkpoint. Damage written into
// the files in place shows only where a connection reads it, so a thread of
// its own runs PRAGMA quick_check now and then on a read-only connection:
// in WAL mode that never holds a commit back, and a close interrupts it.
//
// Retention's steps go through the committer's connection, taking turns
// with the batches (write_turn_): SQLite has one writer per file anyway,
// and a second writing connection would wait in SQLite's busy handler
// (sleeps of 1 ms and more) and make the committer's connection drop its
// page cache after every step.
//
// Files: audit_store_sqlite.cpp (schema, open, reopen, damage),
// audit_store_sqlite_write.cpp (batches), audit_store_sqlite_batch.cpp (the
// batch as the tables its statements read), audit_store_sqlite_read.cpp
// (readers), audit_store_sqlite_checkpoint.cpp (the checkpoint thread),
// audit_store_sqlite_check.cpp (the quick-check thread),
// audit_store_sqlite_retention.cpp (removing old entries).
#pragma once

#include <sqlite3.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "audit_backend.h"

namespace zelq::audit::sqlite {

struct DbClose {
	void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
	void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

std::string db_error(sqlite3 *db, const char *what);
bool exec(sqlite3 *db, const char *sql, std::string &error);
Stmt prepare(sqlite3 *db, const char *sql, std::string &error);
// Steps a statement that returns no rows and resets it: SQLite's result.
int step(sqlite3_stmt *stmt);
void bind_text(sqlite3_stmt *stmt, int index, std::string_view text);

// What a batch's track row gets: the values of audit_backend.h's rule.
// Each member value is plain text, or else the classifier value for
// json_extract to read it from; a view without data is NULL.
struct TrackSummary {
	std::string_view correlation;
	std::string_view track_id, track_id_json;
	std::string_view inited_at, inited_at_json;  // milliseconds
	int64_t last_us = 0;
	int64_t events = 0;
	int64_t last_id = 0;  // the newest entry's
};

// The batch being written: its entries, their stored_us and its tracks.
struct BatchView {
	Batch rows;
	int64_t stored_us = 0;
	std::vector<TrackSummary> tracks;
};

// Gives `db` the virtual tables zelq_batch (a row per entry of `view`, with
// audit_entry's columns) and zelq_batch_track (a row per track), which read
// `view` as it is when a statement runs. `view` outlives the connection.
bool add_batch_tables(sqlite3 *db, const BatchView &view, std::string &error);

// SQLITE_CORRUPT or SQLITE_NOTADB, extended codes included, or a WAL
// shorter than SQLite's own index of it says (SQLITE_IOERR_SHORT_READ: a
// short read of the database file itself reads as zeros, not as an error).
bool is_damage(int rc);
void close_without_checkpoint(Db &db);

class SqliteBackend final : public Backend {
public:
	SqliteBackend(std::string path, const zelq_audit_options &options);
	~SqliteBackend() override { close(); }

	bool open(std::string &error) override;
	bool write_batch(Batch batch, size_t &stored, std::string &error) override;
	bool failed_for_good() const override { return damaged_; }
	int64_t last_seq(const std::string &host, std::string &error) override;
	int read_newest(size_t count, zelq_audit_row_fn fn, void *arg) override;
	int read_since(int64_t since_id, size_t limit, zelq_audit_row_fn fn, void *arg) override;
	int read_tracks(const TrackWalk &walk, zelq_audit_track_fn fn, void *arg) override;
	int read_track_entries(const std::string &correlation, int64_t before_id, size_t limit, zelq_audit_row_fn fn,
		void *arg) override;
	void close() override;
	std::string describe() const override { return path_; }
	bool supports_retention() const override { return true; }
	Removal remove_older_than(int64_t cutoff_us, size_t max_rows, std::string &error) override;
	void cancel_removal() override { cancel_removal_ = true; }

private:
	// Open and close (audit_store_sqlite.cpp).
	Db connect(int flags, std::string &error);
	bool open_connections(std::string &error);
	bool ensure_schema(std::string &error);
	bool upgrade_schema(int from, std::string &error);
	bool file_in_place() const;
	bool ready_to_write(std::string &error);
	void leave_moved_file();
	struct SideFile {
		dev_t dev = 0;
		ino_t ino = 0;
		bool present = false;
	};
	struct SideFiles {
		SideFile wal, shm;
	};
	SideFiles side_files() const;
	bool remove_side_files(const SideFiles &old) const;
	bool side_files_remain(const SideFiles &old) const;
	// Any thread that sees SQLite report damage: logs it once.
	void note_damage(sqlite3 *db, int rc);
	void declare_damaged(const std::string &what);

	// Batches (audit_store_sqlite_write.cpp).
	bool prepare_writes(std::string &error);
	bool skip_stored(Batch &batch, std::string &error);
	bool write_pieces(Batch batch, size_t &stored, std::string &error);
	int write_transaction(Batch piece, std::string &error);
	int write_rows(Batch batch, std::string &error);
	void group_tracks(Batch batch);
	void summarise_tracks(Batch batch, int64_t first_id);
	void limit_wal(bool busy);

	// Readers (audit_store_sqlite_read.cpp).
	// REQUIRES: read_mutex_ held.
	bool prepare_reads(std::string &error);
	template <typename Take>
	int step_rows(sqlite3_stmt *stmt, Take take);
	int read_rows(sqlite3_stmt *stmt, zelq_audit_row_fn fn, void *arg);
	int read_track_rows(sqlite3_stmt *stmt, zelq_audit_track_fn fn, void *arg);
	void read_failed(int rc);

	// Retention (audit_store_sqlite_retention.cpp).
	static int on_removal_progress(void *self);
	static int on_removal_busy(void *self, int waits);
	bool prepare_removal(std::string &error);
	int64_t remove_step(int64_t cutoff_us, size_t max_rows, std::string &error);
	int remove_rows(int64_t cutoff_us, size_t max_rows, int64_t &removed);
	int remove_tracks();

	// The checkpoint thread (audit_store_sqlite_checkpoint.cpp).
	static int on_wal_commit(void *self, sqlite3 *db, const char *name, int pages);
	bool start_checkpointer(std::string &error);
	void stop_checkpointer(bool damaged);
	void run_checkpointer();

	// The quick-check thread (audit_store_sqlite_check.cpp).
	bool start_checker(std::string &error);
	void stop_checker();
	void run_checker();
	void check_once(sqlite3 *db);

	const std::string path_;
	const bool index_correlation_;
	const int busy_timeout_ms_;  // how long a statement waits for another program's lock
	const std::chrono::milliseconds check_interval_; // zero: no quick checks
	std::atomic<bool> damaged_{false};

	// The write connection and what goes with it: the committer's, and the
	// retention thread's during a step. write_batch and remove_older_than
	// hold write_turn_ throughout; it comes before read_mutex_ and
	// checkpoint_mutex_, which are taken under it.
	std::mutex write_turn_;
	Db write_db_;
	Stmt begin_, commit_, rollback_, insert_entries_, upsert_tracks_, last_seq_;
	bool wal_kept_busy_ = false;  // the WAL keeps its room (limit_wal)
	dev_t file_dev_ = 0;  // the file the connections have open
	ino_t file_ino_ = 0;
	bool reopen_ = false;       // the path names another file, or none
	bool stale_side_files_ = false; // the moved file's -wal/-shm could not leave the path yet
	SideFiles old_side_files_;
	bool check_stored_ = false; // the last write failed: part of its batch may be stored

	struct TrackGroup {
		size_t oldest, newest;
		int64_t last_us;
		int64_t events;
	};
	std::vector<TrackGroup> groups_;
	BatchView writing_;  // what the batch tables read
	std::vector<size_t> group_of_row_;  // the batch's rows: their group in groups_
	std::unordered_map<std::string_view, size_t> group_of_;  // for a batch not linked

	Stmt remove_entries_, track_state_, remove_track_, renew_track_;
	std::vector<std::string> removed_tracks_;  // of the step in progress
	std::vector<int64_t> removed_ids_;         // of the step in progress
	int64_t removed_latest_us_ = 0;
	std::atomic<bool> cancel_removal_{false};  // any thread; cleared by open

	Db checkpoint_db_;
	std::thread checkpointer_;
	std::mutex checkpoint_mutex_;
	std::condition_variable checkpoint_cv_;
	bool checkpoint_wanted_ = false;
	bool checkpoint_stop_ = false;

	// check_db_ is the checker's while it runs (opened before it starts,
	// closed after it ended); check_mutex_ guards the two flags, never held
	// during a check, so a close can interrupt one.
	Db check_db_;
	std::thread checker_;
	std::mutex check_mutex_;
	std::condition_variable check_cv_;
	bool check_stop_ = false;
	bool checking_ = false;  // a check is running on check_db_

	std::mutex read_mutex_;
	Db read_db_;
	Stmt read_newest_, read_since_, read_tracks_since_, read_tracks_newest_, read_track_, read_track_entries_;
};

}  // namespace zelq::audit::sqlite
