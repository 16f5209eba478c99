// The SQLite store's readers: `audit show` and the HTTP API on a read-only
// connection of their own, and the committer's look-up of a host's last seq.
#include <cstdint>

#include "audit_store_sqlite.h"
#include "zelq/logger.h"

namespace zelq::audit::sqlite {
namespace {

const char *column_text(sqlite3_stmt *stmt, int column)
{
	const unsigned char *text = sqlite3_column_text(stmt, column);
	return text ? reinterpret_cast<const char *>(text) : "";
}

int64_t clamp_limit(size_t value) { return value > static_cast<size_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(value); }

}  // namespace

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
		note_damage(read_db_.get(), rc);
		handed = -1;
	}
	sqlite3_reset(stmt);
	sqlite3_clear_bindings(stmt);
	return handed;
}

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

}  // namespace zelq::audit::sqlite
