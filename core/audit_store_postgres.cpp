// PostgreSQL audit backend: many zelq hosts feeding one database.
//
// The log's committer thread owns one connection; readers (console, HTTP) share a
// second one behind a mutex, so a slow `audit show` never holds up a commit.
// A batch is one prepared statement over unnest()ed array parameters: the
// rows, their ON CONFLICT (host, seq) skip and the track upsert are one
// implicit transaction and one round trip. Tables and view match the SQLite
// store's, with jsonb for the JSON columns. Only rows that were really
// inserted reach the track summary, so a batch offered again after a lost
// commit reply neither duplicates rows nor counts its events twice.
//
// The backend never logs a failed write itself: it hands the reason back and
// the audit log logs state changes. A connection found broken is dropped and a
// fresh one is made on the next call.
#include <libpq-fe.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "audit_backend.h"
#include "cot_vocabulary.h"
#include "internal.h"
#include "zelq/logger.h"
#include "zelq/text.h"

namespace zelq::audit {
namespace {

constexpr int kSchemaVersion = 1;
// Serialises schema creation between hosts that start at the same moment.
constexpr const char *kSchemaLockKey = "7370041171";
constexpr const char *kInsertBatch = "zelq_insert_batch";

struct ConnCloser {
	void operator()(PGconn *conn) const { PQfinish(conn); }
};
struct ResultCloser {
	void operator()(PGresult *result) const { PQclear(result); }
};
using Conn = std::unique_ptr<PGconn, ConnCloser>;
using Result = std::unique_ptr<PGresult, ResultCloser>;

int64_t now_us()
{
	using namespace std::chrono;
	return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// libpq's messages span lines ("...\n\tIs the server running...?\n"); one
// line reads better in the log.
std::string one_line(const char *message)
{
	std::string text;
	for (const char *p = message ? message : ""; *p; ++p) {
		bool space = *p == '\n' || *p == '\t' || *p == '\r';
		if (!space)
			text += *p;
		else if (!text.empty() && text.back() != ' ')
			text += ' ';
	}
	while (!text.empty() && text.back() == ' ')
		text.pop_back();
	return text.empty() ? "unknown error" : text;
}

// Server notices ("relation already exists, skipping") would otherwise go
// straight to stderr.
void notice_to_debug_log(void *, const char *message)
{
	if (zelq::internal::host_debug_enabled(__FILE__))
		zelq_log(ZELQ_LOG_DEBUG, __FILE__, __LINE__, __func__, "PostgreSQL: %s", message);
}

// ---- Describing a target without its password ----

// The connection target as it may be logged, and libpq's messages with every
// form of its passwords hidden, since libpq may quote parts of a URI it could
// not parse.
class RedactedUri {
public:
	explicit RedactedUri(const std::string &uri) : uri_(uri)
	{
		text_.resize(zelq_store_target_redact(uri_.c_str(), nullptr, 0));
		zelq_store_target_redact(uri_.c_str(), text_.data(), text_.size() + 1);
	}

	const std::string &text() const { return text_; }

	std::string scrub(const std::string &message) const
	{
		std::string out(zelq_store_target_scrub(uri_.c_str(), message.c_str(), nullptr, 0), '\0');
		zelq_store_target_scrub(uri_.c_str(), message.c_str(), out.data(), out.size() + 1);
		return out;
	}

private:
	std::string uri_;
	std::string text_;
};

// ---- Parameter texts ----

// One element of a text-format array literal: quoted, with \ and " escaped.
// PostgreSQL refuses text that is not UTF-8 or holds NUL, and a refused row
// would fail its whole batch on every retry: such bytes become U+FFFD.
void append_array_text(std::string &array, std::string_view value)
{
	static constexpr char kReplacement[] = "\xEF\xBF\xBD";
	array += array.size() > 1 ? ",\"" : "\"";
	size_t i = 0;
	while (i < value.size()) {
		size_t plain = i;
		while (plain < value.size()) {
			auto c = static_cast<unsigned char>(value[plain]);
			if (c == 0 || c >= 0x80 || c == '"' || c == '\\')
				break;
			++plain;
		}
		array.append(value.substr(i, plain - i));
		if ((i = plain) == value.size())
			break;
		const char c = value[i];
		if (c == '"' || c == '\\') {
			array += '\\';
			array += c;
			++i;
		} else if (size_t len = c ? zelq_utf8_sequence_length(value.data(), value.size(), i) : 0) {
			array.append(value.substr(i, len));
			i += len;
		} else {
			array += kReplacement;
			++i;
		}
	}
	array += '"';
}

void append_array_number(std::string &array, int64_t value)
{
	if (array.size() > 1)
		array += ',';
	array += std::to_string(value);
}

// The batch as ten array parameters, one element per entry.
struct BatchArrays {
	std::string host = "{", seq = "{", source = "{", type = "{", subtype = "{";
	std::string correlation = "{", time_us = "{", classifiers = "{", witnesses = "{", snapshots = "{";

	explicit BatchArrays(Batch batch)
	{
		size_t json_bytes = 0;
		for (const auto &entry : batch)
			json_bytes += entry.classifiers.size() + entry.witnesses.size() + entry.snapshots.size();
		classifiers.reserve(json_bytes + batch.size() * 4);
		for (const auto &entry : batch) {
			append_array_text(host, entry.host);
			append_array_number(seq, entry.seq);
			append_array_text(source, entry.source);
			append_array_number(type, entry.type);
			append_array_number(subtype, entry.subtype);
			append_array_text(correlation, entry.correlation);
			append_array_number(time_us, entry.time_us);
			append_array_text(classifiers, entry.classifiers);
			append_array_text(witnesses, entry.witnesses);
			append_array_text(snapshots, entry.snapshots);
		}
		for (std::string *array : all())
			*array += '}';
	}

	std::vector<std::string *> all()
	{
		return {&host, &seq, &source, &type, &subtype, &correlation, &time_us, &classifiers, &witnesses, &snapshots};
	}
};

// ---- SQL ----

constexpr const char *kCreateSchema[] = {
	"CREATE TABLE audit_entry ("
	" id bigserial PRIMARY KEY,"
	" host text NOT NULL,"
	" seq bigint NOT NULL,"
	" source text NOT NULL,"
	" type integer NOT NULL,"
	" subtype integer NOT NULL,"
	" correlation text NOT NULL,"
	" time_us bigint NOT NULL,"
	" stored_us bigint NOT NULL,"
	" classifiers jsonb NOT NULL,"
	" witnesses jsonb NOT NULL,"
	" snapshots jsonb NOT NULL,"
	" UNIQUE (host, seq))",
	"CREATE INDEX audit_entry_time_us ON audit_entry (time_us)",
	"CREATE TABLE track ("
	" correlation text PRIMARY KEY,"
	" track_id text,"
	" first_us bigint,"
	" last_us bigint NOT NULL,"
	" events bigint NOT NULL)",
	// The casts are guarded so that one odd value leaves a NULL in its row
	// instead of making every query over the view fail.
	"CREATE FUNCTION zelq_number(value text) RETURNS double precision"
	" LANGUAGE sql IMMUTABLE AS $$"
	" SELECT CASE WHEN value ~ '^\\s*[-+]?([0-9]{1,200}(\\.[0-9]{0,200})?|\\.[0-9]{1,200})([eE][-+]?[0-9]{1,2})?\\s*$'"
	" THEN value::double precision END $$",
	"CREATE FUNCTION zelq_integer(value text) RETURNS bigint"
	" LANGUAGE sql IMMUTABLE AS $$"
	" SELECT CASE WHEN value ~ '^\\s*[-+]?[0-9]{1,18}\\s*$' THEN value::bigint END $$",
	// Milliseconds as text to microseconds, within bigint's range.
	"CREATE FUNCTION zelq_ms_to_us(value text) RETURNS bigint"
	" LANGUAGE sql IMMUTABLE AS $$"
	" SELECT CASE WHEN value ~ '^\\s*[-+]?[0-9]{1,15}\\s*$' THEN value::bigint * 1000 END $$",
	"CREATE VIEW cot_event AS SELECT"
	" e.id, e.host, e.source, e.correlation, e.time_us, e.stored_us,"
	" zelq_integer(e.classifiers->'" ZELQ_COT_KEY_DESTINATION "'->>'value') AS destination,"
	" zelq_number(e.classifiers->'" ZELQ_COT_KEY_LAT "'->>'value') AS lat,"
	" zelq_number(e.classifiers->'" ZELQ_COT_KEY_LNG "'->>'value') AS lng,"
	" e.classifiers->'" ZELQ_COT_KEY_TRACK_ID "'->>'value' AS track_id,"
	" zelq_integer(e.classifiers->'" ZELQ_COT_KEY_TARGET "'->>'inited_at') AS inited_at,"
	" zelq_integer(e.classifiers->'" ZELQ_COT_KEY_TARGET "'->>'created') AS created,"
	" e.witnesses, e.snapshots"
	" FROM audit_entry e WHERE e.type = " ZELQ_COT_EVENT_TYPE_SQL " AND e.subtype = " ZELQ_COT_EVENT_SUBTYPE_SQL,
};

constexpr const char *kInsertBatchSql =
	"WITH batch AS ("
	" SELECT * FROM unnest($1::text[], $2::bigint[], $3::text[], $4::integer[], $5::integer[],"
	" $6::text[], $7::bigint[], $8::text[], $9::text[], $10::text[]) WITH ORDINALITY"
	" AS b(host, seq, source, type, subtype, correlation, time_us, classifiers, witnesses, snapshots, ord)"
	"), stored AS ("
	" INSERT INTO audit_entry (host, seq, source, type, subtype, correlation, time_us, stored_us,"
	" classifiers, witnesses, snapshots)"
	" SELECT host, seq, source, type, subtype, correlation, time_us, $11::bigint,"
	" classifiers::jsonb, witnesses::jsonb, snapshots::jsonb FROM batch ORDER BY ord"
	" ON CONFLICT (host, seq) DO NOTHING"
	" RETURNING correlation, seq, time_us, classifiers->'" ZELQ_COT_KEY_TRACK_ID "'->>'value' AS track_id,"
	" zelq_ms_to_us(classifiers->'" ZELQ_COT_KEY_TARGET "'->>'inited_at') AS inited_us"
	"), per_track AS ("
	" SELECT correlation, (array_agg(track_id ORDER BY seq DESC))[1] AS track_id,"
	" (array_agg(inited_us ORDER BY seq))[1] AS first_us, max(time_us) AS last_us, count(*) AS events"
	" FROM stored WHERE correlation <> '' GROUP BY correlation"
	"), tracked AS ("
	" INSERT INTO track (correlation, track_id, first_us, last_us, events)"
	" SELECT correlation, track_id, first_us, last_us, events FROM per_track ORDER BY correlation"
	" ON CONFLICT (correlation) DO UPDATE SET"
	" track_id = coalesce(excluded.track_id, track.track_id),"
	" first_us = coalesce(track.first_us, excluded.first_us),"
	" last_us = greatest(track.last_us, excluded.last_us),"
	" events = track.events + excluded.events"
	" RETURNING 1"
	")"
	" SELECT (SELECT count(*) FROM stored), (SELECT count(*) FROM tracked)";

constexpr const char *kRowColumns =
	"SELECT id, source, type, subtype, correlation, time_us, stored_us,"
	" classifiers::text, witnesses::text, snapshots::text FROM audit_entry";

// ---- The backend ----

class PostgresBackend final : public Backend {
public:
	PostgresBackend(std::string uri, const zelq_audit_options &options)
		: uri_(std::move(uri)), shown_(uri_), index_correlation_(options.index_correlation != 0) {}

	bool open(std::string &error) override
	{
		if (!valid_conninfo(error))
			return false;
		return writer_ready(error);
	}

	bool write_batch(Batch batch, std::string &error) override
	{
		if (batch.empty())
			return true;
		if (!writer_ready(error)) {
			last_write_failed_ = true;
			return false;
		}
		BatchArrays arrays(batch);
		std::string stored_us = std::to_string(now_us());
		std::vector<const char *> values;
		for (std::string *array : arrays.all())
			values.push_back(array->c_str());
		values.push_back(stored_us.c_str());
		Result result(PQexecPrepared(writer_.get(), kInsertBatch, static_cast<int>(values.size()),
			values.data(), nullptr, nullptr, 0));
		const bool retry = last_write_failed_;
		last_write_failed_ = !tuples_ok(writer_, result, error);
		if (last_write_failed_)
			return false;
		const auto stored = static_cast<size_t>(std::strtoll(PQgetvalue(result.get(), 0, 0), nullptr, 10));
		if (!retry && stored < batch.size())
			report_taken_sequence(batch, batch.size() - stored);
		return true;
	}

	int64_t last_seq(const std::string &host, std::string &error) override
	{
		if (!writer_ready(error))
			return 0;
		const char *values[] = {host.c_str()};
		Result result(PQexecParams(writer_.get(),
			"SELECT coalesce(max(seq), 0) FROM audit_entry WHERE host = $1", 1, nullptr, values,
			nullptr, nullptr, 0));
		if (!tuples_ok(writer_, result, error))
			return 0;
		return std::strtoll(PQgetvalue(result.get(), 0, 0), nullptr, 10);
	}

	int read_newest(size_t count, zelq_audit_row_fn fn, void *arg) override
	{
		std::string limit = std::to_string(clamped(count));
		const char *values[] = {limit.c_str()};
		return read_rows(std::string(kRowColumns) + " ORDER BY id DESC LIMIT $1", 1, values, fn, arg);
	}

	int read_since(int64_t since_id, size_t limit, zelq_audit_row_fn fn, void *arg) override
	{
		std::string since = std::to_string(since_id), max = std::to_string(clamped(limit));
		const char *values[] = {since.c_str(), max.c_str()};
		return read_rows(std::string(kRowColumns) + " WHERE id > $1 ORDER BY id LIMIT $2", 2, values, fn, arg);
	}

	void close() override
	{
		writer_.reset();
		std::lock_guard<std::mutex> lock(reader_mutex_);
		reader_.reset();
	}

	std::string describe() const override { return shown_.text(); }

private:
	static int64_t clamped(size_t n)
	{
		constexpr auto max = static_cast<size_t>(std::numeric_limits<int64_t>::max());
		return static_cast<int64_t>(n > max ? max : n);
	}

	// Rows already stored are expected when a batch is offered again after a
	// lost commit reply. In a first offer they mean another writer stores
	// under this host name, and these entries are lost: say so, at most once
	// a minute.
	void report_taken_sequence(Batch batch, size_t skipped)
	{
		skipped_since_report_ += skipped;
		const auto now = std::chrono::steady_clock::now();
		if (reported_skips_ && now - last_skip_report_ < std::chrono::minutes(1))
			return;
		zelq_log(ZELQ_LOG_ERROR, __FILE__, __LINE__, __func__,
			"Audit store %s already holds %zu entries with the sequence numbers of host '%s' (up to %lld):"
			" another zelq stores under the same host name, and these entries were not stored\n",
			describe().c_str(), skipped_since_report_, batch.front().host.c_str(),
			static_cast<long long>(batch.back().seq));
		reported_skips_ = true;
		last_skip_report_ = now;
		skipped_since_report_ = 0;
	}

	bool valid_conninfo(std::string &error) const
	{
		char *message = nullptr;
		PQconninfoOption *options = PQconninfoParse(uri_.c_str(), &message);
		if (!options) {
			// libpq's parse message names the fault, never the password.
			error = "bad PostgreSQL URI " + describe() + ": " + shown_.scrub(one_line(message));
			PQfreemem(message);
			return false;
		}
		PQconninfoFree(options);
		return true;
	}

	// A new connection. The URI comes after the defaults, so anything it sets
	// wins; a host that does not answer fails within connect_timeout instead
	// of holding the writer forever.
	Conn connect(std::string &error) const
	{
		const char *keys[] = {"connect_timeout", "dbname", "fallback_application_name", "client_encoding", nullptr};
		const char *values[] = {"10", uri_.c_str(), "zelq", "UTF8", nullptr};
		Conn conn(PQconnectdbParams(keys, values, 1));
		if (!conn) {
			error = "out of memory connecting to " + describe();
			return nullptr;
		}
		if (PQstatus(conn.get()) != CONNECTION_OK) {
			error = "cannot connect to " + describe() + ": " + shown_.scrub(one_line(PQerrorMessage(conn.get())));
			return nullptr;
		}
		PQsetNoticeProcessor(conn.get(), notice_to_debug_log, nullptr);
		return conn;
	}

	bool writer_ready(std::string &error)
	{
		if (writer_ && PQstatus(writer_.get()) == CONNECTION_OK)
			return true;
		writer_.reset();
		Conn conn = connect(error);
		if (!conn || !ensure_schema(conn, error) || !prepare_insert(conn, error))
			return false;
		writer_ = std::move(conn);
		return true;
	}

	static bool command_ok(Conn &conn, Result &result, std::string &error)
	{
		if (result && PQresultStatus(result.get()) == PGRES_COMMAND_OK)
			return true;
		fail(conn, result, error);
		return false;
	}

	static bool tuples_ok(Conn &conn, Result &result, std::string &error)
	{
		if (result && PQresultStatus(result.get()) == PGRES_TUPLES_OK)
			return true;
		fail(conn, result, error);
		return false;
	}

	// Takes the reason and drops a connection that cannot be used again as it
	// is, so the next call starts afresh.
	static void fail(Conn &conn, Result &result, std::string &error)
	{
		error = one_line(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn.get()));
		if (PQstatus(conn.get()) != CONNECTION_OK)
			conn.reset();
	}

	static bool exec(Conn &conn, const char *sql, std::string &error)
	{
		Result result(PQexec(conn.get(), sql));
		return command_ok(conn, result, error);
	}

	bool ensure_schema(Conn &conn, std::string &error) const
	{
		if (!utf8_database(conn, error))
			return false;
		if (!exec(conn, "BEGIN", error))
			return false;
		bool done = create_or_check_schema(conn, error) && exec(conn, "COMMIT", error);
		if (!done && conn) {
			std::string ignored;
			exec(conn, "ROLLBACK", ignored);
		}
		if (!done)
			error = "schema of " + describe() + ": " + error;
		return done;
	}

	bool utf8_database(Conn &conn, std::string &error) const
	{
		Result result(PQexec(conn.get(), "SELECT pg_encoding_to_char(encoding) FROM pg_database"
						      " WHERE datname = current_database()"));
		if (!tuples_ok(conn, result, error))
			return false;
		std::string encoding = PQntuples(result.get()) == 1 ? PQgetvalue(result.get(), 0, 0) : "";
		if (encoding == "UTF8")
			return true;
		error = "database of " + describe() + " has encoding " + encoding + "; the audit store needs UTF8";
		return false;
	}

	bool create_or_check_schema(Conn &conn, std::string &error) const
	{
		std::string lock = std::string("SELECT pg_advisory_xact_lock(") + kSchemaLockKey + ")";
		Result locked(PQexec(conn.get(), lock.c_str()));
		if (!tuples_ok(conn, locked, error))
			return false;
		if (!exec(conn, "CREATE TABLE IF NOT EXISTS zelq_schema (version integer NOT NULL)", error))
			return false;
		Result version(PQexec(conn.get(), "SELECT max(version) FROM zelq_schema"));
		if (!tuples_ok(conn, version, error))
			return false;
		if (PQgetisnull(version.get(), 0, 0)) {
			for (const char *sql : kCreateSchema)
				if (!exec(conn, sql, error))
					return false;
			std::string insert = "INSERT INTO zelq_schema (version) VALUES (" + std::to_string(kSchemaVersion) + ")";
			if (!exec(conn, insert.c_str(), error))
				return false;
		} else if (int found = std::atoi(PQgetvalue(version.get(), 0, 0)); found != kSchemaVersion) {
			error = "schema version " + std::to_string(found) + " is not the version " +
				std::to_string(kSchemaVersion) + " this program knows";
			return false;
		}
		return !index_correlation_ ||
		       exec(conn, "CREATE INDEX IF NOT EXISTS audit_entry_correlation ON audit_entry (correlation)", error);
	}

	static bool prepare_insert(Conn &conn, std::string &error)
	{
		Result result(PQprepare(conn.get(), kInsertBatch, kInsertBatchSql, 0, nullptr));
		return command_ok(conn, result, error);
	}

	bool reader_ready(std::string &error)
	{
		if (reader_ && PQstatus(reader_.get()) == CONNECTION_OK)
			return true;
		reader_ = connect(error);
		return reader_ != nullptr;
	}

	// Runs a read, once more on a fresh connection if the old one had died
	// (a server restart since the last read).
	Result run_read(const std::string &sql, int count, const char *const *values, std::string &error)
	{
		for (int attempt = 0; attempt < 2; ++attempt) {
			if (!reader_ready(error))
				return nullptr;
			Result result(PQexecParams(reader_.get(), sql.c_str(), count, nullptr, values, nullptr, nullptr, 0));
			if (tuples_ok(reader_, result, error))
				return result;
			if (reader_)
				break;  // a query fault, not a lost connection
		}
		return nullptr;
	}

	int read_rows(const std::string &sql, int count, const char *const *values, zelq_audit_row_fn fn, void *arg)
	{
		std::lock_guard<std::mutex> lock(reader_mutex_);
		std::string error;
		Result result = run_read(sql, count, values, error);
		if (!result) {
			zelq_log(ZELQ_LOG_ERROR, __FILE__, __LINE__, __func__, "Reading the audit store %s failed: %s\n",
				describe().c_str(), error.c_str());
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

	const std::string uri_;
	RedactedUri shown_;
	const bool index_correlation_;
	// The committer thread's alone.
	Conn writer_;
	bool last_write_failed_ = false;
	bool reported_skips_ = false;
	size_t skipped_since_report_ = 0;
	std::chrono::steady_clock::time_point last_skip_report_;
	std::mutex reader_mutex_;
	Conn reader_;  // guarded by reader_mutex_
};

}  // namespace

std::unique_ptr<Backend> make_postgres_backend(const std::string &uri, const zelq_audit_options &options)
{
	try {
		return std::make_unique<PostgresBackend>(uri, options);
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, __FILE__, __LINE__, __func__, "Cannot create the PostgreSQL audit backend: %s\n",
			e.what());
		return nullptr;
	}
}

}  // namespace zelq::audit
