// Reading the PostgreSQL audit store for the console and the HTTP API, on a
// connection of the readers' own, so a slow `audit show` never holds up a
// commit.
#include <cstdlib>
#include <limits>
#include <string>

#include "audit_store_postgres.h"
#include "zelq/logger.h"

namespace zelq::audit::pg {
namespace {

// Answers the audit store's read queries over one PostgreSQL connection. Each public read turns
// its bounds into text parameters for a fixed SELECT and passes them to read_each, directly or
// through read_rows. read_each runs the query through run_read and gives the rows to the caller's
// callback one by one. A read returns the number of rows handed over, or -1 when it failed.
constexpr const char *kRowColumns =
	"SELECT id, source, type, subtype, correlation, time_us, stored_us,"
	" classifiers::text, witnesses::text, snapshots::text FROM audit_entry";

// A track row and its newest entry: the summary in columns 0-4, the entry
// from column 5 on, in kRowColumns' order.
constexpr const char *kTrackColumns =
	"SELECT t.correlation, t.track_id, t.first_us, t.last_us, t.events, e.id, e.source, e.type, e.subtype,"
	" e.correlation, e.time_us, e.stored_us, e.classifiers::text, e.witnesses::text, e.snapshots::text"
	" FROM track t JOIN audit_entry e ON e.id = t.last_id";
constexpr int kTrackEntryColumn = 5;

// Keeps a huge count from turning negative, which PostgreSQL refuses as a LIMIT: the greatest
// 64-bit size_t becomes 9223372036854775807.
int64_t clamped(size_t n)
{
	constexpr auto max = static_cast<size_t>(std::numeric_limits<int64_t>::max());
	return static_cast<int64_t>(n > max ? max : n);
}

int64_t number(PGresult *r, int i, int column)
{
	// Results are requested in text format, so numbers arrive as decimal digits. A NULL column
	// reads as an empty string and gives 0.
	return std::strtoll(PQgetvalue(r, i, column), nullptr, 10);
}

// Reads ten columns in kRowColumns' order, beginning at `first`: 0 for a plain entry, 5 for a
// track's, whose snapshots are then column 14. The strings belong to the result and die with it,
// so a callback must copy what it keeps.
zelq_audit_row row_at(PGresult *r, int i, int first)
{
	zelq_audit_row row{};
	row.id = number(r, i, first);
	row.source = PQgetvalue(r, i, first + 1);
	row.type = std::atoi(PQgetvalue(r, i, first + 2));
	row.subtype = std::atoi(PQgetvalue(r, i, first + 3));
	row.correlation = PQgetvalue(r, i, first + 4);
	row.time_us = number(r, i, first + 5);
	row.stored_us = number(r, i, first + 6);
	row.classifiers = PQgetvalue(r, i, first + 7);
	row.witnesses = PQgetvalue(r, i, first + 8);
	row.snapshots = PQgetvalue(r, i, first + 9);
	return row;
}

// The "before" bound of a walk back: 0 stands for none.
std::string below(int64_t before_id)
{
	// The greatest int64 lets the same "less than" condition serve a walk with no bound.
	return std::to_string(before_id > 0 ? before_id : std::numeric_limits<int64_t>::max());
}

}  // namespace

int Reader::read_newest(size_t count, zelq_audit_row_fn fn, void *arg)
{
	// A named string, because `values` holds only a pointer into it until the query has run.
	std::string limit = std::to_string(clamped(count));
	const char *values[] = {limit.c_str()};
	return read_rows(std::string(kRowColumns) + " ORDER BY id DESC LIMIT $1", 1, values, fn, arg);
}

int Reader::read_since(int64_t since_id, size_t limit, zelq_audit_row_fn fn, void *arg)
{
	std::string since = std::to_string(since_id), max = std::to_string(clamped(limit));
	const char *values[] = {since.c_str(), max.c_str()};
	return read_rows(std::string(kRowColumns) + " WHERE id > $1 ORDER BY id LIMIT $2", 2, values, fn, arg);
}

int Reader::read_tracks(const TrackWalk &walk, zelq_audit_track_fn fn, void *arg)
{
	// Only the newest-first walk treats 0 as "no bound"; for kSince, 0 is an ordinary lower bound.
	const std::string tracks(kTrackColumns), id = walk.kind == TrackWalk::kNewest ? below(walk.id)
										  : std::to_string(walk.id);
	const std::string limit = std::to_string(clamped(walk.limit)), correlation(walk.correlation);
	const char *values[] = {id.c_str(), limit.c_str()};
	const char *one[] = {correlation.c_str()};
	const EachRow each = [&](PGresult *r, int i) {
		zelq_audit_track track{};
		track.correlation = PQgetvalue(r, i, 0);
		// PQgetvalue gives an empty string for NULL, so the null test is what keeps a missing id
		// apart from an empty one.
		track.track_id = PQgetisnull(r, i, 1) ? nullptr : PQgetvalue(r, i, 1);
		track.first_us = number(r, i, 2);
		track.last_us = number(r, i, 3);
		track.events = number(r, i, 4);
		track.last = row_at(r, i, kTrackEntryColumn);
		return fn(arg, &track);
	};
	switch (walk.kind) {
	case TrackWalk::kSince:
		return read_each(tracks + " WHERE t.last_id > $1 ORDER BY t.last_id LIMIT $2", 2, values, each);
	case TrackWalk::kNewest:
		return read_each(tracks + " WHERE t.last_id < $1 ORDER BY t.last_id DESC LIMIT $2", 2, values, each);
	case TrackWalk::kOne:
		return read_each(tracks + " WHERE t.correlation = $1", 1, one, each);
	}
	return -1;
}

int Reader::read_track_entries(const std::string &correlation, int64_t before_id, size_t limit, zelq_audit_row_fn fn,
	void *arg)
{
	const std::string before = below(before_id), max = std::to_string(clamped(limit));
	const char *values[] = {correlation.c_str(), before.c_str(), max.c_str()};
	return read_rows(std::string(kRowColumns) + " WHERE correlation = $1 AND id < $2 ORDER BY id DESC LIMIT $3", 3,
		values, fn, arg);
}

void Reader::close()
{
	// Waits for a read in progress. A later read would connect again, as run_read finds no
	// connection.
	std::lock_guard<std::mutex> lock(mutex_);
	conn_.reset();
}

// Runs a read, once more on a fresh connection if the old one had died
// (a server restart since the last read).
Result Reader::run_read(const std::string &sql, int count, const char *const *values, std::string &error)
{
	for (int attempt = 0; attempt < 2; ++attempt) {
		// The status shows only what libpq has noticed so far; a connection the server has closed
		// can still look good until a query fails on it, hence the second attempt.
		if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK)
			conn_ = connect_(error);
		if (!conn_)
			return nullptr;
		Result result(PQexecParams(conn_.get(), sql.c_str(), count, nullptr, values, nullptr, nullptr, 0));
		if (tuples_ok(conn_, result, error))
			return result;
		// tuples_ok drops a connection that cannot be used again, so one still held means the
		// query itself failed and repeating it would not help.
		if (conn_)
			break;  // a query fault, not a lost connection
	}
	return nullptr;
}

int Reader::read_each(const std::string &sql, int count, const char *const *values, const EachRow &each)
{
	// Held through the callbacks too: a callback that reads from this same Reader would deadlock,
	// and a slow one delays the other readers.
	std::lock_guard<std::mutex> lock(mutex_);
	std::string error;
	Result result = run_read(sql, count, values, error);
	if (!result) {
		zelq_log(ZELQ_LOG_ERROR, __FILE__, __LINE__, __func__, "Reading the audit store %s failed: %s\n",
			shown_.c_str(), error.c_str());
		return -1;
	}
	const int rows = PQntuples(result.get());
	int handed = 0;
	for (int i = 0; i < rows; ++i) {
		// Counted before the call, so the row that stops the walk is included: stopping at the
		// third of ten returns 3.
		++handed;
		if (each(result.get(), i) != 0)
			break;
	}
	return handed;
}

int Reader::read_rows(const std::string &sql, int count, const char *const *values, zelq_audit_row_fn fn, void *arg)
{
	return read_each(sql, count, values, [&](PGresult *r, int i) {
		const zelq_audit_row row = row_at(r, i, 0);
		// Without a callback the rows are still walked and counted.
		return fn ? fn(arg, &row) : 0;
	});
}

}  // namespace zelq::audit::pg
