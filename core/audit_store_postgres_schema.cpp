// The PostgreSQL audit store's schema: the same tables and view as the
// SQLite store's, with json for the JSON columns; its upgrades from earlier
// versions; and the helpers shared by the backend's connections.
#include <chrono>
#include <cstdlib>
#include <string>

#include "audit_store_postgres.h"
#include "zelq/cot.h"
#include "zelq/logger.h"

namespace zelq::audit::pg {
namespace {

constexpr int kSchemaVersion = 3;
// Serialises schema creation between hosts that start at the same moment.
constexpr const char *kSchemaLockKey = "7370041171";

// The CoT fields as columns, through the guarded casts (zelq_number and
// zelq_integer below), so that one odd value leaves a NULL in its row
// instead of making every query over the view fail.
#define ZELQ_COT_EVENT_VIEW                                                                                   \
	"CREATE VIEW cot_event AS SELECT"                                                                     \
	" e.id, e.host, e.source, e.correlation, e.time_us, e.stored_us,"                                     \
	" zelq_integer(e.classifiers->'" ZELQ_COT_KEY_DESTINATION "'->>'value') AS destination,"              \
	" zelq_number(e.classifiers->'" ZELQ_COT_KEY_LAT "'->>'value') AS lat,"                               \
	" zelq_number(e.classifiers->'" ZELQ_COT_KEY_LNG "'->>'value') AS lng,"                               \
	" e.classifiers->'" ZELQ_COT_KEY_TRACK_ID "'->>'value' AS track_id,"                                  \
	" zelq_integer(e.classifiers->'" ZELQ_COT_KEY_TARGET "'->>'inited_at') AS inited_at,"                 \
	" zelq_integer(e.classifiers->'" ZELQ_COT_KEY_TARGET "'->>'created') AS created,"                     \
	" e.witnesses, e.snapshots"                                                                           \
	" FROM audit_entry e WHERE e.type = " ZELQ_COT_EVENT_TYPE_SQL " AND e.subtype = " ZELQ_COT_EVENT_SUBTYPE_SQL

// Version 1, as a store is first made; the upgrades below take it to the
// version of this program.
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
	ZELQ_COT_EVENT_VIEW,
};

// Version 1 to 2: each track names its newest entry (by time, a tie to the
// greater id), so a track's last position is one lookup; the index lets a
// reader follow the tracks that changed since an entry id. Existing rows get
// theirs in one pass over the entries.
constexpr const char *kUpgradeTo2[] = {
	"ALTER TABLE track ADD COLUMN last_id bigint",
	"UPDATE track t SET last_id = newest.id FROM ("
	" SELECT DISTINCT ON (correlation) correlation, id FROM audit_entry"
	" ORDER BY correlation, time_us DESC, id DESC) AS newest"
	" WHERE newest.correlation = t.correlation",
	"CREATE INDEX track_last_id ON track (last_id)",
};

// Version 2 to 3: the JSON columns become json and the index on time_us a
// BRIN index, which cuts the server's work per row by about a third
// (bench_audit_pg, BM_ServerCostByTableShape). The writer has checked every
// text already; json keeps it as written (keys in the order added, as in
// SQLite) where jsonb parsed it again into its own form. Entries come in
// time order, so a BRIN index (a few bytes per 128 pages, summarised as
// ranges fill) finds a time range at a fraction of a B-tree's cost per
// insert. The table is rewritten once, every row kept (jsonb's text is
// JSON; its keys stay in jsonb's order), and its indexes rebuilt.
constexpr const char *kUpgradeTo3[] = {
	"DROP VIEW cot_event",
	"ALTER TABLE audit_entry ALTER COLUMN classifiers TYPE json USING classifiers::json,"
	" ALTER COLUMN witnesses TYPE json USING witnesses::json,"
	" ALTER COLUMN snapshots TYPE json USING snapshots::json",
	"DROP INDEX audit_entry_time_us",
	"CREATE INDEX audit_entry_time_us ON audit_entry USING brin (time_us) WITH (autosummarize = on)",
	ZELQ_COT_EVENT_VIEW,
};

#undef ZELQ_COT_EVENT_VIEW

// Runs the steps that take the schema to version `to`; that of a store made
// before (`found` its version then) is said in the log, since it may take a
// while and holds every other host's start and commits meanwhile.
template <size_t N>
bool upgrade(Conn &conn, int found, int to, const char *const (&steps)[N], const std::string &shown,
	std::string &error)
{
	const bool said = found > 0;
	if (said)
		zelq_log(ZELQ_LOG_NOTICE, __FILE__, __LINE__, __func__,
			"Audit store %s: upgrading its schema from version %d to %d\n", shown.c_str(), to - 1, to);
	const auto began = std::chrono::steady_clock::now();
	for (const char *sql : steps)
		if (!exec(conn, sql, error))
			return false;
	if (said)
		zelq_log(ZELQ_LOG_NOTICE, __FILE__, __LINE__, __func__,
			"Audit store %s: schema upgraded to version %d in %.1f s\n", shown.c_str(), to,
			std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
	return true;
}

// Takes the reason and drops a connection that cannot be used again as it
// is, so the next call starts afresh.
void fail(Conn &conn, Result &result, std::string &error)
{
	error = one_line(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn.get()));
	if (PQstatus(conn.get()) != CONNECTION_OK)
		conn.reset();
}

bool utf8_database(Conn &conn, std::string &error)
{
	Result result(PQexec(conn.get(), "SELECT pg_encoding_to_char(encoding) FROM pg_database"
					      " WHERE datname = current_database()"));
	if (!tuples_ok(conn, result, error))
		return false;
	std::string encoding = PQntuples(result.get()) == 1 ? PQgetvalue(result.get(), 0, 0) : "";
	if (encoding == "UTF8")
		return true;
	error = "the database has encoding " + encoding + "; the audit store needs UTF8";
	return false;
}

bool create_or_check_schema(Conn &conn, bool index_correlation, const std::string &shown, std::string &error)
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
	const bool empty = PQgetisnull(version.get(), 0, 0);
	const int found = empty ? 0 : std::atoi(PQgetvalue(version.get(), 0, 0));
	if (found < 0 || found > kSchemaVersion) {
		error = "schema version " + std::to_string(found) + " is not one this program knows (up to " +
			std::to_string(kSchemaVersion) + ")";
		return false;
	}
	if (empty)
		for (const char *sql : kCreateSchema)
			if (!exec(conn, sql, error))
				return false;
	if (found < 2 && !upgrade(conn, found, 2, kUpgradeTo2, shown, error))
		return false;
	if (found < 3 && !upgrade(conn, found, 3, kUpgradeTo3, shown, error))
		return false;
	if (found != kSchemaVersion) {
		std::string mark = empty ? "INSERT INTO zelq_schema (version) VALUES (" + std::to_string(kSchemaVersion) + ")"
					 : "UPDATE zelq_schema SET version = " + std::to_string(kSchemaVersion);
		if (!exec(conn, mark.c_str(), error))
			return false;
	}
	return !index_correlation ||
	       exec(conn, "CREATE INDEX IF NOT EXISTS audit_entry_correlation ON audit_entry (correlation)", error);
}

}  // namespace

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

bool command_ok(Conn &conn, Result &result, std::string &error)
{
	if (result && PQresultStatus(result.get()) == PGRES_COMMAND_OK)
		return true;
	fail(conn, result, error);
	return false;
}

bool tuples_ok(Conn &conn, Result &result, std::string &error)
{
	if (result && PQresultStatus(result.get()) == PGRES_TUPLES_OK)
		return true;
	fail(conn, result, error);
	return false;
}

bool exec(Conn &conn, const char *sql, std::string &error)
{
	Result result(PQexec(conn.get(), sql));
	return command_ok(conn, result, error);
}

bool ensure_schema(Conn &conn, bool index_correlation, const std::string &shown, std::string &error)
{
	if (!utf8_database(conn, error))
		return false;
	if (!exec(conn, "BEGIN", error))
		return false;
	bool done = create_or_check_schema(conn, index_correlation, shown, error) && exec(conn, "COMMIT", error);
	if (!done && conn) {
		std::string ignored;
		exec(conn, "ROLLBACK", ignored);
	}
	return done;
}

}  // namespace zelq::audit::pg
