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

constexpr const char *kRowColumns =
	"SELECT id, source, type, subtype, correlation, time_us, stored_us,"
	" classifiers::text, witnesses::text, snapshots::text FROM audit_entry";

int64_t clamped(size_t n)
{
	constexpr auto max = static_cast<size_t>(std::numeric_limits<int64_t>::max());
	return static_cast<int64_t>(n > max ? max : n);
}

}  // namespace

int Reader::read_newest(size_t count, zelq_audit_row_fn fn, void *arg)
{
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

void Reader::close()
{
	std::lock_guard<std::mutex> lock(mutex_);
	conn_.reset();
}

// Runs a read, once more on a fresh connection if the old one had died
// (a server restart since the last read).
Result Reader::run_read(const std::string &sql, int count, const char *const *values, std::string &error)
{
	for (int attempt = 0; attempt < 2; ++attempt) {
		if (!conn_ || PQstatus(conn_.get()) != CONNECTION_OK)
			conn_ = connect_(error);
		if (!conn_)
			return nullptr;
		Result result(PQexecParams(conn_.get(), sql.c_str(), count, nullptr, values, nullptr, nullptr, 0));
		if (tuples_ok(conn_, result, error))
			return result;
		if (conn_)
			break;  // a query fault, not a lost connection
	}
	return nullptr;
}

int Reader::read_rows(const std::string &sql, int count, const char *const *values, zelq_audit_row_fn fn, void *arg)
{
	std::lock_guard<std::mutex> lock(mutex_);
	std::string error;
	Result result = run_read(sql, count, values, error);
	if (!result) {
		zelq_log(ZELQ_LOG_ERROR, __FILE__, __LINE__, __func__, "Reading the audit store %s failed: %s\n",
			shown_.c_str(), error.c_str());
		return -1;
	}
	int rows = PQntuples(result.get());
	int handed = 0;
	for (int i = 0; i < rows; ++i) {
		PGresult *r = result.get();
		zelq_audit_row row{};
		row.id = std::strtoll(PQgetvalue(r, i, 0), nullptr, 10);
		row.source = PQgetvalue(r, i, 1);
		row.type = std::atoi(PQgetvalue(r, i, 2));
		row.subtype = std::atoi(PQgetvalue(r, i, 3));
		row.correlation = PQgetvalue(r, i, 4);
		row.time_us = std::strtoll(PQgetvalue(r, i, 5), nullptr, 10);
		row.stored_us = std::strtoll(PQgetvalue(r, i, 6), nullptr, 10);
		row.classifiers = PQgetvalue(r, i, 7);
		row.witnesses = PQgetvalue(r, i, 8);
		row.snapshots = PQgetvalue(r, i, 9);
		++handed;
		if (fn && fn(arg, &row) != 0)
			break;
	}
	return handed;
}

}  // namespace zelq::audit::pg
