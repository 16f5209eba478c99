// The SQLite store's schema, its connections, and what happens when its
// file goes away or turns out damaged.
#include "audit_store_sqlite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "zelq/cot.h"
#include "zelq/logger.h"
#include "zelq_common/error_text.h"
#include "zelq_common/unique_fd.h"

namespace zelq::audit::sqlite {
namespace {

constexpr int kSchemaVersion = 2;
constexpr int kBusyTimeoutMs = 5000;
constexpr std::chrono::milliseconds kCheckInterval = std::chrono::minutes(10);
constexpr mode_t kFileMode = 0640;
constexpr mode_t kDirMode = 0750;

// Version 1. Later versions add steps to upgrade_schema, never edit these.
constexpr const char *kCreateSchema = R"sql(
CREATE TABLE audit_entry (
	id INTEGER PRIMARY KEY,
	host TEXT NOT NULL,
	seq INTEGER NOT NULL,
	source TEXT NOT NULL,
	type INTEGER NOT NULL,
	subtype INTEGER NOT NULL,
	correlation TEXT NOT NULL,
	time_us INTEGER NOT NULL,
	stored_us INTEGER NOT NULL,
	classifiers TEXT NOT NULL,
	witnesses TEXT NOT NULL,
	snapshots TEXT NOT NULL
);
CREATE INDEX audit_entry_time_us ON audit_entry(time_us);
CREATE TABLE track (
	correlation TEXT PRIMARY KEY,
	track_id TEXT,
	first_us INTEGER,
	last_us INTEGER NOT NULL,
	events INTEGER NOT NULL
) WITHOUT ROWID;
CREATE VIEW cot_event AS SELECT
	id, host, source, correlation, time_us, stored_us,
	CAST(json_extract(classifiers, '$.")sql" ZELQ_COT_KEY_DESTINATION R"sql(".value') AS INTEGER) AS destination,
	CAST(json_extract(classifiers, '$.")sql" ZELQ_COT_KEY_LAT R"sql(".value') AS REAL) AS lat,
	CAST(json_extract(classifiers, '$.")sql" ZELQ_COT_KEY_LNG R"sql(".value') AS REAL) AS lng,
	json_extract(classifiers, '$.")sql" ZELQ_COT_KEY_TRACK_ID R"sql(".value') AS track_id,
	CAST(json_extract(classifiers, '$.")sql" ZELQ_COT_KEY_TARGET R"sql(".inited_at') AS INTEGER) AS inited_at,
	CAST(json_extract(classifiers, '$.")sql" ZELQ_COT_KEY_TARGET R"sql(".created') AS INTEGER) AS created,
	witnesses, snapshots
FROM audit_entry WHERE type = )sql" ZELQ_COT_EVENT_TYPE_SQL R"sql( AND subtype = )sql" ZELQ_COT_EVENT_SUBTYPE_SQL R"sql(;
PRAGMA user_version = 1;
)sql";

// Version 2: each track names its newest entry (the one pushed last), so a
// track's last position is one lookup; the index lets a reader follow the
// tracks that changed since an entry id. Existing rows get theirs in one
// pass over the entries.
constexpr const char *kUpgradeTo2 = R"sql(
ALTER TABLE track ADD COLUMN last_id INTEGER;
UPDATE track SET last_id = newest.id
	FROM (SELECT correlation, max(id) AS id FROM audit_entry GROUP BY correlation) AS newest
	WHERE newest.correlation = track.correlation;
CREATE INDEX track_last_id ON track(last_id);
PRAGMA user_version = 2;
)sql";

constexpr const char *kCorrelationIndex =
	"CREATE INDEX IF NOT EXISTS audit_entry_correlation ON audit_entry(correlation)";

// A host's rows are in id order, so its newest row holds its last seq.
constexpr const char *kLastSeq = "SELECT seq FROM audit_entry WHERE host = ?1 ORDER BY id DESC LIMIT 1";

// Creates a missing folder above the file and the file itself with owner
// and group access only; the WAL and shared-memory files SQLite adds take
// the same mode. A folder that already exists keeps its mode: it may be
// shared, such as /tmp.
bool prepare_file(const std::string &path, std::string &error)
{
	const std::filesystem::path parent = std::filesystem::path(path).parent_path();
	if (!parent.empty()) {
		std::error_code ec;
		const bool created = std::filesystem::create_directories(parent, ec);
		if (ec) {
			error = "cannot create folder " + parent.string() + ": " + ec.message();
			return false;
		}
		if (created)
			std::filesystem::permissions(parent, static_cast<std::filesystem::perms>(kDirMode),
				std::filesystem::perm_options::replace, ec);
	}
	const zelq::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode));
	if (!fd.valid()) {
		if (errno == EEXIST)
			return true;  // an earlier store: keep it as it is
		error = "cannot create " + path + ": " + zelq::error_text(errno);
		return false;
	}
	const bool ok = fchmod(fd.get(), kFileMode) == 0;
	if (!ok)
		error = "cannot set the mode of " + path + ": " + zelq::error_text(errno);
	return ok;
}

}  // namespace

// Closing the last connection of a file copies its WAL back into it; a
// damaged file must not get even that write.
void close_without_checkpoint(Db &db)
{
	if (db)
		sqlite3_db_config(db.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
	db.reset();
}

std::string db_error(sqlite3 *db, const char *what)
{
	return std::string(what) + ": " + (db ? sqlite3_errmsg(db) : "no connection");
}

bool exec(sqlite3 *db, const char *sql, std::string &error)
{
	char *message = nullptr;
	if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK)
		return true;
	error = message ? message : sqlite3_errmsg(db);
	sqlite3_free(message);
	return false;
}

Stmt prepare(sqlite3 *db, const char *sql, std::string &error)
{
	sqlite3_stmt *stmt = nullptr;
	if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK) {
		error = db_error(db, "prepare");
		return nullptr;
	}
	return Stmt(stmt);
}

int step(sqlite3_stmt *stmt)
{
	const int rc = sqlite3_step(stmt);
	sqlite3_reset(stmt);
	return rc;
}

void bind_text(sqlite3_stmt *stmt, int index, std::string_view text)
{
	sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

bool is_damage(int rc)
{
	return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB || rc == SQLITE_IOERR_SHORT_READ;
}

SqliteBackend::SqliteBackend(std::string path, const zelq_audit_options &options)
	: path_(std::move(path)), index_correlation_(options.index_correlation != 0),
	  busy_timeout_ms_(options.busy_timeout_ms ? static_cast<int>(std::min(options.busy_timeout_ms, 3600000u)) : kBusyTimeoutMs),
	  check_interval_(options.check_interval_ms == 0 ? kCheckInterval
			  : std::chrono::milliseconds(std::max<int64_t>(options.check_interval_ms, 0)))
{
}

Db SqliteBackend::connect(int flags, std::string &error)
{
	sqlite3 *raw = nullptr;
	const int rc = sqlite3_open_v2(path_.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
	Db db(raw);
	if (rc != SQLITE_OK) {
		error = db_error(raw, "open");
		return nullptr;
	}
	sqlite3_extended_result_codes(raw, 1);
	sqlite3_busy_timeout(raw, busy_timeout_ms_);
	return db;
}

bool SqliteBackend::upgrade_schema(int from, std::string &error)
{
	// Each future version adds one step here: from N to N + 1, in order.
	switch (from) {
	case 1:
		if (!exec(write_db_.get(), kUpgradeTo2, error))
			return false;
		[[fallthrough]];
	case kSchemaVersion:
		return true;
	default:
		error = "unknown schema version " + std::to_string(from) + " (this program knows up to " +
			std::to_string(kSchemaVersion) + ")";
		return false;
	}
}

bool SqliteBackend::ensure_schema(std::string &error)
{
	sqlite3 *db = write_db_.get();
	if (!exec(db, "BEGIN IMMEDIATE", error))
		return false;
	int version = -1;
	{
		Stmt stmt = prepare(db, "PRAGMA user_version", error);
		if (stmt && sqlite3_step(stmt.get()) == SQLITE_ROW)
			version = sqlite3_column_int(stmt.get(), 0);
	}
	bool ok = version == 0 ? exec(db, kCreateSchema, error) && upgrade_schema(1, error)
			       : version > 0 && upgrade_schema(version, error);
	if (ok && index_correlation_)
		ok = exec(db, kCorrelationIndex, error);
	if (ok)
		ok = exec(db, "COMMIT", error);
	if (!ok) {
		if (is_damage(sqlite3_extended_errcode(db)))
			damaged_ = true;
		std::string ignored;
		exec(db, "ROLLBACK", ignored);
		if (error.empty())
			error = "cannot read the schema version";
	}
	return ok;
}

bool SqliteBackend::open(std::string &error)
{
	cancel_removal_ = false;
	if (open_connections(error))
		return true;
	if (write_db_ && is_damage(sqlite3_extended_errcode(write_db_.get())))
		damaged_ = true;
	if (damaged_)
		error = "the file is damaged (" + error +
			"); it is left as it is: check it with PRAGMA integrity_check and restore a backup";
	close();
	return false;
}

bool SqliteBackend::open_connections(std::string &error)
{
	if (!prepare_file(path_, error))
		return false;
	write_db_ = connect(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
	if (!write_db_)
		return false;
	struct stat st {};
	if (::stat(path_.c_str(), &st) != 0) {
		error = "cannot read " + path_ + ": " + zelq::error_text(errno);
		return false;
	}
	file_dev_ = st.st_dev;
	file_ino_ = st.st_ino;
	sqlite3 *db = write_db_.get();
	// A page cache (32 MiB) that holds the largest batch, so a transaction
	// never spills pages into the WAL before its commit. The WAL's size
	// limit is the committer's (prepare_writes).
	if (!exec(db, "PRAGMA cache_size = -32768", error) || !exec(db, "PRAGMA journal_mode = WAL", error) ||
		!exec(db, "PRAGMA synchronous = NORMAL", error) || !ensure_schema(error))
		return false;
	last_seq_ = prepare(db, kLastSeq, error);
	if (!last_seq_ || !prepare_writes(error) || !start_checkpointer(error))
		return false;

	std::lock_guard<std::mutex> lock(read_mutex_);
	read_db_ = connect(SQLITE_OPEN_READONLY, error);
	if (!read_db_)
		return false;
	return prepare_reads(error) && start_checker(error);
}

// True while the path names the file the connections have open: rm, or a
// file moved or copied into its place, make it false.
bool SqliteBackend::file_in_place() const
{
	struct stat st {};
	return ::stat(path_.c_str(), &st) == 0 && st.st_dev == file_dev_ && st.st_ino == file_ino_;
}

// Before a batch: the file is not damaged, and is the one at the path (else
// it is closed now and reopened at the next call, the store down between).
bool SqliteBackend::ready_to_write(std::string &error)
{
	if (damaged_) {
		close();
		error = "the file is damaged; it is not written to again";
		return false;
	}
	if (reopen_) {
		if (stale_side_files_) {
			stale_side_files_ = !remove_side_files(old_side_files_) || side_files_remain(old_side_files_);
			if (stale_side_files_) {
				error = "the -wal or -shm of the moved file is still at the path, in use";
				return false;
			}
		}
		if (!open(error))
			return false;
		reopen_ = false;
		check_stored_ = true;
		zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Audit store %s reopened at its path\n", path_.c_str());
		return true;
	}
	if (!write_db_) {
		error = "the store is closed";
		return false;
	}
	if (file_in_place())
		return true;
	leave_moved_file();
	error = "the file was removed or replaced";
	return false;
}

// The file moved away (or replaced) keeps its WAL and shared memory under
// the path's names, and SQLite does not copy a moved file's WAL back at
// close. So the WAL goes into the file it belongs to first, through this
// connection (readers, the checker and the checkpointer idle: a reader's
// snapshot would hold the checkpoint back), and its -wal and -shm
// leave the path after the close: else the file opened there next would
// take them as its own, and lose or garble what they hold.
void SqliteBackend::leave_moved_file()
{
	zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE,
		"Audit store %s was removed or replaced while open: reopening it at its path and writing the batch in "
		"flight there\n",
		path_.c_str());
	stop_checker();
	stop_checkpointer(false);
	bool emptied = false;
	{
		std::lock_guard<std::mutex> lock(read_mutex_);
		int frames = -1, copied = -1;
		const int rc =
			sqlite3_wal_checkpoint_v2(write_db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &frames, &copied);
		note_damage(write_db_.get(), rc);
		emptied = rc == SQLITE_OK && frames == copied;
		if (!emptied)
			zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Audit store %s: cannot copy its WAL into the moved file: %s\n",
				path_.c_str(), sqlite3_errmsg(write_db_.get()));
	}
	const SideFiles old = side_files();
	close();
	stale_side_files_ = !emptied || !remove_side_files(old);
	if (!stale_side_files_)
		stale_side_files_ = side_files_remain(old);
	old_side_files_ = old;
	reopen_ = true;
}

SqliteBackend::SideFiles SqliteBackend::side_files() const
{
	SideFiles files;
	struct stat st {};
	if (::stat((path_ + "-wal").c_str(), &st) == 0)
		files.wal = {st.st_dev, st.st_ino, true};
	if (::stat((path_ + "-shm").c_str(), &st) == 0)
		files.shm = {st.st_dev, st.st_ino, true};
	return files;
}

namespace {

bool names(const std::string &path, dev_t dev, ino_t ino)
{
	struct stat st {};
	return ::stat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

// True when no other process holds a lock in the shared-memory file's lock
// bytes: every connection to it holds one for as long as it is open.
bool shm_unused(const std::string &path, dev_t dev, ino_t ino)
{
	const zelq::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
	struct stat st {};
	if (!fd.valid())
		return errno == ENOENT;  // gone already: SQLite removed it at the close
	if (::fstat(fd.get(), &st) != 0 || st.st_dev != dev || st.st_ino != ino)
		return false;
	struct flock probe {};
	probe.l_type = F_WRLCK;
	probe.l_whence = SEEK_SET;
	probe.l_start = 120;  // SQLite's lock bytes and the "in use" byte after them
	probe.l_len = 9;
	return ::fcntl(fd.get(), F_GETLK, &probe) == 0 && probe.l_type == F_UNLCK;
}

}  // namespace

// Removes the -wal and -shm the closed connections had at the path, when
// they are still those files and no other process has them open.
bool SqliteBackend::remove_side_files(const SideFiles &old) const
{
	const std::string wal = path_ + "-wal", shm = path_ + "-shm";
	if (old.shm.present && !shm_unused(shm, old.shm.dev, old.shm.ino))
		return false;
	if (old.wal.present && names(wal, old.wal.dev, old.wal.ino))
		::unlink(wal.c_str());
	if (old.shm.present && names(shm, old.shm.dev, old.shm.ino))
		::unlink(shm.c_str());
	return true;
}

bool SqliteBackend::side_files_remain(const SideFiles &old) const
{
	return (old.wal.present && names(path_ + "-wal", old.wal.dev, old.wal.ino)) ||
		(old.shm.present && names(path_ + "-shm", old.shm.dev, old.shm.ino));
}

void SqliteBackend::note_damage(sqlite3 *db, int rc)
{
	if (is_damage(rc))
		declare_damaged(db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
}

void SqliteBackend::declare_damaged(const std::string &what)
{
	if (damaged_.exchange(true))
		return;
	zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE,
		"Audit store %s is damaged (%s): it is not written to again; check it with PRAGMA integrity_check and "
		"restore a backup\n",
		path_.c_str(), what.c_str());
}

// A damaged file is closed without the checkpoint a close would make; the
// readers see a closed store from then on.
void SqliteBackend::close()
{
	stop_checker();
	const bool damaged = damaged_;
	stop_checkpointer(damaged);
	{
		std::lock_guard<std::mutex> lock(read_mutex_);
		read_newest_.reset();
		read_since_.reset();
		read_tracks_since_.reset();
		read_tracks_newest_.reset();
		read_track_.reset();
		read_track_entries_.reset();
		if (damaged)
			close_without_checkpoint(read_db_);
		read_db_.reset();
	}
	begin_.reset();
	commit_.reset();
	rollback_.reset();
	insert_entries_.reset();
	upsert_tracks_.reset();
	last_seq_.reset();
	remove_entries_.reset();
	remove_track_.reset();
	renew_track_.reset();
	track_state_.reset();
	if (damaged)
		close_without_checkpoint(write_db_);
	write_db_.reset();
}

}  // namespace zelq::audit::sqlite

namespace zelq::audit {

std::unique_ptr<Backend> make_sqlite_backend(const std::string &path, const zelq_audit_options &options,
	std::string &error)
{
	try {
		return std::make_unique<sqlite::SqliteBackend>(path, options);
	} catch (const std::exception &e) {
		error = std::string("cannot make the SQLite backend: ") + e.what();
		return nullptr;
	}
}

}  // namespace zelq::audit
