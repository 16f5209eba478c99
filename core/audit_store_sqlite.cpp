// SQLite audit backend: the embedded default store, one file in WAL mode.
//
// The writer thread owns the write connection; readers share a second,
// read-only connection behind a mutex, so `audit show` never waits for a
// commit and a commit never waits for a reader (WAL). Every statement is
// prepared once with bound parameters.
//
// Durability: synchronous=NORMAL in WAL mode keeps the file consistent on a
// crash and loses at most the last commits since the previous checkpoint
// sync; with the writer's batching that is the batch in flight.
//
// Checkpoints (copying the WAL back into the database file) cost the writer
// about twice what its inserts do, so they run on a thread of their own with
// a third connection; the writer only signals when the WAL has grown. Should
// that thread fall far behind, the writer checkpoints itself, which bounds
// the WAL file.
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "audit_backend.h"
#include "zelq/logger.h"

namespace zelq::audit {
namespace {

constexpr int kSchemaVersion = 1;
constexpr int kBusyTimeoutMs = 5000;
constexpr mode_t kFileMode = 0640;
constexpr mode_t kDirMode = 0750;
constexpr int kCheckpointPages = 1000;        // WAL pages that wake the checkpointer
constexpr int kWriterCheckpointPages = 50000; // past this the writer checkpoints itself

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
	CAST(json_extract(classifiers, '$."EVENT-DESTINATION".value') AS INTEGER) AS destination,
	CAST(json_extract(classifiers, '$."GEO-lat".value') AS REAL) AS lat,
	CAST(json_extract(classifiers, '$."GEO-lng".value') AS REAL) AS lng,
	json_extract(classifiers, '$."GEO-CoT-trackid".value') AS track_id,
	CAST(json_extract(classifiers, '$."GEO-target".inited_at') AS INTEGER) AS inited_at,
	CAST(json_extract(classifiers, '$."GEO-target".created') AS INTEGER) AS created,
	witnesses, snapshots
FROM audit_entry WHERE type = 3 AND subtype = 81;
PRAGMA user_version = 1;
)sql";

constexpr const char *kCorrelationIndex =
	"CREATE INDEX IF NOT EXISTS audit_entry_correlation ON audit_entry(correlation)";

// Entries go in kRowsPerInsert rows per statement (the rest of a batch one
// by one): one step then writes many rows, which spares SQLite most of its
// per-statement work. ?1 is the host and ?2 stored_us, shared by all rows;
// each row has kRowParams parameters of its own after them.
constexpr int kRowsPerInsert = 32;
constexpr int kRowParams = 9;

std::string insert_sql(int rows)
{
	std::string sql = "INSERT INTO audit_entry (host, seq, source, type, subtype, correlation, time_us, stored_us,"
			  " classifiers, witnesses, snapshots) VALUES ";
	for (int r = 0; r < rows; ++r) {
		const int p = 3 + r * kRowParams;
		const auto param = [&](int k) { return "?" + std::to_string(p + k); };
		if (r > 0)
			sql += ',';
		sql += "(?1," + param(0) + ',' + param(1) + ',' + param(2) + ',' + param(3) + ',' + param(4) + ',' +
			param(5) + ",?2," + param(6) + ',' + param(7) + ',' + param(8) + ')';
	}
	return sql;
}

// One row per track and batch, kTracksPerUpsert tracks per statement (the
// rest one by one). Per track: the correlation, the newest entry's
// "GEO-CoT-trackid" value (the track id), the oldest one's "GEO-target"
// value (inited_at: milliseconds as text; the track keeps microseconds),
// last_us and the number of events. The two member values are bound as
// plain text when the writer could read them off the value's text itself,
// else the value is bound for json_extract; either way only a few dozen
// bytes are looked at per track, never the whole classifiers object.
constexpr int kTracksPerUpsert = 16;
constexpr int kTrackParams = 7;

std::string upsert_sql(int rows)
{
	std::string sql = "INSERT INTO track (correlation, track_id, first_us, last_us, events) VALUES ";
	for (int r = 0; r < rows; ++r) {
		const int p = 1 + r * kTrackParams;
		const auto param = [&](int k) { return "?" + std::to_string(p + k); };
		if (r > 0)
			sql += ',';
		sql += '(' + param(0) + ", coalesce(" + param(1) + ", json_extract(" + param(2) +
			", '$.value')), CAST(coalesce(" + param(3) + ", json_extract(" + param(4) +
			", '$.inited_at')) AS INTEGER) * 1000, " + param(5) + ", " + param(6) + ')';
	}
	sql += " ON CONFLICT (correlation) DO UPDATE SET"
	       " track_id = coalesce(excluded.track_id, track.track_id),"
	       " first_us = coalesce(track.first_us, excluded.first_us),"
	       " last_us = max(track.last_us, excluded.last_us),"
	       " events = track.events + excluded.events";
	return sql;
}

// What plain_member found.
enum class Member { kFound, kAbsent, kUnknown };

// Reads the string value of the first top-level member `key` of `object`,
// a JSON text already checked, when that is plain: a key and a string with
// no escapes, as the sensors write them. kUnknown for anything else (escapes,
// a value that is not a string, not an object), which json_extract then
// judges; kAbsent only after reading the whole object.
Member plain_member(std::string_view object, std::string_view key, std::string_view &value)
{
	size_t i = 0;
	const size_t n = object.size();
	const auto skip_space = [&] {
		while (i < n && (object[i] == ' ' || object[i] == '\t' || object[i] == '\n' || object[i] == '\r'))
			++i;
	};
	// A string without escapes at i; i moves past it.
	const auto plain_string = [&](std::string_view &text) {
		if (i >= n || object[i] != '"')
			return false;
		const size_t start = ++i;
		while (i < n && object[i] != '"' && object[i] != '\\')
			++i;
		if (i >= n || object[i] != '"')
			return false;
		text = object.substr(start, i - start);
		++i;
		return true;
	};
	// Skips any value at i, nested ones included.
	const auto skip_value = [&] {
		int depth = 0;
		while (i < n) {
			const char c = object[i];
			if (c == '"') {
				for (++i; i < n && object[i] != '"'; ++i)
					if (object[i] == '\\')
						++i;
				if (i >= n)
					return false;
			} else if (c == '{' || c == '[') {
				++depth;
			} else if (c == '}' || c == ']') {
				if (depth == 0)
					return true;
				--depth;
			} else if (c == ',' && depth == 0) {
				return true;
			}
			++i;
		}
		return false;
	};
	skip_space();
	if (i >= n || object[i] != '{')
		return Member::kUnknown;
	++i;
	skip_space();
	if (i < n && object[i] == '}')
		return Member::kAbsent;
	for (;;) {
		skip_space();
		std::string_view name;
		if (!plain_string(name))
			return Member::kUnknown;
		skip_space();
		if (i >= n || object[i] != ':')
			return Member::kUnknown;
		++i;
		skip_space();
		if (name == key)
			return plain_string(value) ? Member::kFound : Member::kUnknown;
		if (!skip_value())
			return Member::kUnknown;
		skip_space();
		if (i < n && object[i] == ',') {
			++i;
			continue;
		}
		return i < n && object[i] == '}' ? Member::kAbsent : Member::kUnknown;
	}
}

// A host's rows are in id order, so its newest row holds its last seq.
constexpr const char *kLastSeq = "SELECT seq FROM audit_entry WHERE host = ?1 ORDER BY id DESC LIMIT 1";

constexpr const char *kSelectColumns =
	"SELECT id, source, type, subtype, correlation, time_us, stored_us, classifiers, witnesses, snapshots"
	" FROM audit_entry";

struct DbClose {
	void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
	void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

int64_t wall_clock_us()
{
	return std::chrono::duration_cast<std::chrono::microseconds>(
		std::chrono::system_clock::now().time_since_epoch())
		.count();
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

void bind_text(sqlite3_stmt *stmt, int index, const std::string &text)
{
	sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

void bind_view(sqlite3_stmt *stmt, int index, std::string_view text)
{
	sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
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
	switch (plain_member(value_text, member, plain)) {
	case Member::kFound:
		bind_view(stmt, index, plain);
		break;
	case Member::kAbsent:
		break;
	case Member::kUnknown:
		bind_view(stmt, index + 1, value_text);
		break;
	}
}

const char *column_text(sqlite3_stmt *stmt, int column)
{
	const unsigned char *text = sqlite3_column_text(stmt, column);
	return text ? reinterpret_cast<const char *>(text) : "";
}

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
	int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, kFileMode);
	if (fd < 0) {
		if (errno == EEXIST)
			return true;  // an earlier store: keep it as it is
		error = "cannot create " + path + ": " + std::strerror(errno);
		return false;
	}
	const bool ok = fchmod(fd, kFileMode) == 0;
	if (!ok)
		error = "cannot set the mode of " + path + ": " + std::strerror(errno);
	::close(fd);
	return ok;
}

class SqliteBackend final : public Backend {
public:
	SqliteBackend(std::string path, const zelq_audit_options &options)
		: path_(std::move(path)), index_correlation_(options.index_correlation != 0)
	{
	}
	~SqliteBackend() override { close(); }

	bool open(std::string &error) override;
	bool write_batch(Batch batch, std::string &error) override;
	int64_t last_seq(const std::string &host, std::string &error) override;
	int read_newest(size_t count, zelq_audit_row_fn fn, void *arg) override;
	int read_since(int64_t since_id, size_t limit, zelq_audit_row_fn fn, void *arg) override;
	void close() override;
	std::string describe() const override { return path_; }

private:
	Db connect(int flags, std::string &error);
	bool ensure_schema(std::string &error);
	bool upgrade_schema(int from, std::string &error);
	bool write_rows(Batch batch, std::string &error);
	int read_rows(sqlite3_stmt *stmt, zelq_audit_row_fn fn, void *arg);

	const std::string path_;
	const bool index_correlation_;

	static int on_wal_commit(void *self, sqlite3 *db, const char *name, int pages);
	bool start_checkpointer(std::string &error);
	void stop_checkpointer();
	void run_checkpointer();

	// Writer thread only.
	Db write_db_;
	Stmt begin_, commit_, rollback_, insert_, insert_many_, upsert_track_, upsert_tracks_, last_seq_;

	struct TrackGroup {
		size_t oldest, newest;
		int64_t last_us;
		int64_t events;
	};
	std::vector<TrackGroup> groups_;
	std::unordered_map<std::string_view, size_t> group_of_;

	Db checkpoint_db_;
	std::thread checkpointer_;
	std::mutex checkpoint_mutex_;
	std::condition_variable checkpoint_cv_;
	bool checkpoint_wanted_ = false;
	bool checkpoint_stop_ = false;

	std::mutex read_mutex_;
	Db read_db_;
	Stmt read_newest_, read_since_;
};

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
	sqlite3_busy_timeout(raw, kBusyTimeoutMs);
	return db;
}

bool SqliteBackend::upgrade_schema(int from, std::string &error)
{
	// Each future version adds one step here: from N to N + 1, in order.
	switch (from) {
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
	bool ok = version == 0 ? exec(db, kCreateSchema, error) : version > 0 && upgrade_schema(version, error);
	if (ok && index_correlation_)
		ok = exec(db, kCorrelationIndex, error);
	if (ok)
		ok = exec(db, "COMMIT", error);
	if (!ok) {
		std::string ignored;
		exec(db, "ROLLBACK", ignored);
		if (error.empty())
			error = "cannot read the schema version";
	}
	return ok;
}

bool SqliteBackend::open(std::string &error)
{
	if (!prepare_file(path_, error))
		return false;
	write_db_ = connect(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, error);
	if (!write_db_)
		return false;
	sqlite3 *db = write_db_.get();
	// A page cache (32 MiB) that holds the largest batch, so a transaction
	// never spills pages into the WAL before its commit.
	if (!exec(db, "PRAGMA cache_size = -32768", error) || !exec(db, "PRAGMA journal_mode = WAL", error) ||
		!exec(db, "PRAGMA synchronous = NORMAL", error) || !ensure_schema(error)) {
		close();
		return false;
	}
	begin_ = prepare(db, "BEGIN IMMEDIATE", error);
	commit_ = prepare(db, "COMMIT", error);
	rollback_ = prepare(db, "ROLLBACK", error);
	insert_ = prepare(db, insert_sql(1).c_str(), error);
	insert_many_ = prepare(db, insert_sql(kRowsPerInsert).c_str(), error);
	upsert_track_ = prepare(db, upsert_sql(1).c_str(), error);
	upsert_tracks_ = prepare(db, upsert_sql(kTracksPerUpsert).c_str(), error);
	last_seq_ = prepare(db, kLastSeq, error);
	if (!begin_ || !commit_ || !rollback_ || !insert_ || !insert_many_ || !upsert_track_ || !upsert_tracks_ ||
		!last_seq_ || !start_checkpointer(error)) {
		close();
		return false;
	}

	std::lock_guard<std::mutex> lock(read_mutex_);
	read_db_ = connect(SQLITE_OPEN_READONLY, error);
	if (read_db_) {
		read_newest_ = prepare(read_db_.get(), (std::string(kSelectColumns) + " ORDER BY id DESC LIMIT ?1").c_str(),
			error);
		read_since_ = prepare(read_db_.get(),
			(std::string(kSelectColumns) + " WHERE id > ?1 ORDER BY id LIMIT ?2").c_str(), error);
	}
	if (!read_db_ || !read_newest_ || !read_since_) {
		read_newest_.reset();
		read_since_.reset();
		read_db_.reset();
		write_db_.reset();
		return false;
	}
	return true;
}

bool step_done(sqlite3_stmt *stmt)
{
	const int rc = sqlite3_step(stmt);
	sqlite3_reset(stmt);
	return rc == SQLITE_DONE;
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

bool SqliteBackend::write_rows(Batch batch, std::string &error)
{
	sqlite3 *db = write_db_.get();
	const int64_t stored_us = wall_clock_us();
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
		if (!step_done(insert)) {
			error = db_error(db, "insert");
			return false;
		}
		done += rows;
	}
	groups_.clear();
	group_of_.clear();
	for (size_t i = 0; i < batch.size(); ++i) {
		const StoredEntry &e = batch[i];
		if (e.correlation.empty())
			continue;
		auto [it, added] = group_of_.try_emplace(e.correlation, groups_.size());
		if (added) {
			groups_.push_back({i, i, e.time_us, 1});
		} else {
			TrackGroup &g = groups_[it->second];
			g.newest = i;
			g.last_us = std::max(g.last_us, e.time_us);
			++g.events;
		}
	}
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
		}
		if (!step_done(upsert)) {
			error = db_error(db, "track");
			return false;
		}
		done += rows;
	}
	return true;
}

// One transaction: a failure rolls everything back, so offering the batch
// again never stores an entry twice.
bool SqliteBackend::write_batch(Batch batch, std::string &error)
{
	sqlite3 *db = write_db_.get();
	if (!db) {
		error = "the store is closed";
		return false;
	}
	if (!step_done(begin_.get())) {
		error = db_error(db, "begin");
		return false;
	}
	if (write_rows(batch, error)) {
		if (step_done(commit_.get()))
			return true;
		error = db_error(db, "commit");
	}
	if (!sqlite3_get_autocommit(db))
		step_done(rollback_.get());
	return false;
}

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
	if (rc != SQLITE_ROW && rc != SQLITE_DONE)
		error = db_error(write_db_.get(), "last sequence");
	sqlite3_reset(stmt);
	return seq;
}

int SqliteBackend::read_rows(sqlite3_stmt *stmt, zelq_audit_row_fn fn, void *arg)
{
	int handed = 0;
	int rc;
	while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
		zelq_audit_row row{};
		row.id = sqlite3_column_int64(stmt, 0);
		row.source = column_text(stmt, 1);
		row.type = sqlite3_column_int(stmt, 2);
		row.subtype = sqlite3_column_int(stmt, 3);
		row.correlation = column_text(stmt, 4);
		row.time_us = sqlite3_column_int64(stmt, 5);
		row.stored_us = sqlite3_column_int64(stmt, 6);
		row.classifiers = column_text(stmt, 7);
		row.witnesses = column_text(stmt, 8);
		row.snapshots = column_text(stmt, 9);
		++handed;
		if (fn(arg, &row) != 0) {
			rc = SQLITE_DONE;
			break;
		}
	}
	if (rc != SQLITE_DONE) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Reading audit store %s failed: %s\n", path_.c_str(),
			sqlite3_errmsg(read_db_.get()));
		handed = -1;
	}
	sqlite3_reset(stmt);
	sqlite3_clear_bindings(stmt);
	return handed;
}

int64_t clamp_limit(size_t value) { return value > static_cast<size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value); }

int SqliteBackend::read_newest(size_t count, zelq_audit_row_fn fn, void *arg)
{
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

int SqliteBackend::on_wal_commit(void *arg, sqlite3 *db, const char *, int pages)
{
	auto *self = static_cast<SqliteBackend *>(arg);
	if (pages >= kWriterCheckpointPages) {
		sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
	} else if (pages >= kCheckpointPages) {
		std::lock_guard<std::mutex> lock(self->checkpoint_mutex_);
		self->checkpoint_wanted_ = true;
		self->checkpoint_cv_.notify_one();
	}
	return SQLITE_OK;
}

bool SqliteBackend::start_checkpointer(std::string &error)
{
	checkpoint_db_ = connect(SQLITE_OPEN_READWRITE, error);
	if (!checkpoint_db_)
		return false;
	// A connection learns that the file is in WAL mode only when it first
	// reads it; until then a checkpoint through it does nothing at all.
	if (!exec(checkpoint_db_.get(), "PRAGMA journal_mode", error)) {
		checkpoint_db_.reset();
		return false;
	}
	checkpoint_wanted_ = checkpoint_stop_ = false;
	try {
		checkpointer_ = std::thread([this] { run_checkpointer(); });
	} catch (const std::system_error &e) {
		error = std::string("cannot start the checkpoint thread: ") + e.what();
		checkpoint_db_.reset();
		return false;
	}
	// Replaces SQLite's own automatic checkpoints on the writer's connection.
	sqlite3_wal_hook(write_db_.get(), on_wal_commit, this);
	return true;
}

void SqliteBackend::run_checkpointer()
{
	pthread_setname_np(pthread_self(), "zelq-checkpoint");
	std::unique_lock<std::mutex> lock(checkpoint_mutex_);
	for (;;) {
		checkpoint_cv_.wait(lock, [this] { return checkpoint_wanted_ || checkpoint_stop_; });
		if (checkpoint_stop_)
			return;
		checkpoint_wanted_ = false;
		lock.unlock();
		// PASSIVE never blocks the writer; a busy result just waits for the
		// next signal.
		sqlite3_wal_checkpoint_v2(checkpoint_db_.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
		lock.lock();
	}
}

void SqliteBackend::stop_checkpointer()
{
	if (write_db_)
		sqlite3_wal_hook(write_db_.get(), nullptr, nullptr);
	if (checkpointer_.joinable()) {
		{
			std::lock_guard<std::mutex> lock(checkpoint_mutex_);
			checkpoint_stop_ = true;
			checkpoint_cv_.notify_one();
		}
		checkpointer_.join();
	}
	checkpoint_db_.reset();
}

void SqliteBackend::close()
{
	stop_checkpointer();
	{
		std::lock_guard<std::mutex> lock(read_mutex_);
		read_newest_.reset();
		read_since_.reset();
		read_db_.reset();
	}
	begin_.reset();
	commit_.reset();
	rollback_.reset();
	insert_.reset();
	insert_many_.reset();
	upsert_track_.reset();
	upsert_tracks_.reset();
	last_seq_.reset();
	write_db_.reset();
}

}  // namespace

std::unique_ptr<Backend> make_sqlite_backend(const std::string &path, const zelq_audit_options &options)
{
	return std::make_unique<SqliteBackend>(path, options);
}

}  // namespace zelq::audit
