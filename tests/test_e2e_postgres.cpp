// The audit log on a real PostgreSQL server that the suite starts itself
// (see pg_support.h; as root the server runs as `nobody`). Skipped with the
// reason when no server binaries are installed.
#include <gtest/gtest.h>
#include <jansson.h>
#include <libpq-fe.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pg_support.h"
#include "support.h"
#include "track_readers.h"
#include "zelq/audit.h"
#include "zelq/rco.h"

using zelq_test::Child;
using zelq_test::LogCapture;
using zelq_test::PgServer;
using zelq_test::TcpClient;
using zelq_test::TempDir;
using namespace std::chrono_literals;

namespace {

PgServer *server = nullptr;

class PostgresAudit : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		if (!server)
			server = new PgServer();
	}
	static void TearDownTestSuite()
	{
		delete server;
		server = nullptr;
	}

	void SetUp() override
	{
		if (!server->ready())
			GTEST_SKIP() << "no PostgreSQL server here: " << server->reason();
		// A database per test, so no test sees another's rows.
		database_ = "t_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
		for (char &c : database_)
			c = static_cast<char>(std::isalnum(static_cast<unsigned char>(c)) ? std::tolower(c) : '_');
		server->query("DROP DATABASE IF EXISTS " + database_);
		uri_ = server->uri(database_);
	}

	void TearDown() override { zelq_auditlog_stop(); }

	int start(const char *host = "alpha", const std::string &uri = "")
	{
		zelq_audit_options options{};
		options.host_name = host;
		options.pg_connections = connections_;
		options.retention_s = retention_s_;
		options.index_correlation = index_correlation_;
		return zelq_auditlog_start((uri.empty() ? uri_ : uri).c_str(), &options);
	}

	std::string sql(const std::string &text) { return server->query(text, database_); }

	std::string database_;
	std::string uri_;
	unsigned connections_ = 0;
	uint64_t retention_s_ = 0;
	int index_correlation_ = 0;
};

// The guarantees that must hold however many connections commit at once
// (0: the default).
class PostgresAuditConnections : public PostgresAudit, public ::testing::WithParamInterface<unsigned> {
protected:
	void SetUp() override
	{
		PostgresAudit::SetUp();
		connections_ = GetParam();
	}
};

INSTANTIATE_TEST_SUITE_P(Connections, PostgresAuditConnections, ::testing::Values(0u, 4u));

// An entry shaped like the CoT sensor's.
void push_event(const char *source, const std::string &correlation, int n, const char *witness = "cam-1")
{
	zelq_auditentry *entry = zelq_auditentry_alloc2(source, 3, 81, correlation.c_str(), nullptr);
	ASSERT_NE(entry, nullptr);
	zelq_auditentry_add_classifier2(entry, "EVENT-DESTINATION", "{\"value\":\"%d\"}", 2);
	zelq_auditentry_add_classifier2(entry, "GEO-target",
		"{\"value\":\"target\",\"inited_at\":\"1700000000005\",\"created\":\"17000000%05d\"}", n);
	zelq_auditentry_add_classifier2(entry, "GEO-lat", "{\"value\":\"%.6f\"}", 48.85837);
	zelq_auditentry_add_classifier2(entry, "GEO-lng", "{\"value\":\"%.6f\"}", 2.294481);
	zelq_auditentry_add_classifier2(entry, "GEO-CoT-trackid", "{\"value\":\"uid-\\\"%d\\\"\"}", n);
	if (witness) {
		zelq_auditentry_add_witness(entry, witness);
		zelq_auditentry_add_snapshot_w_retry(entry, witness, 0);
	}
	EXPECT_EQ(zelq_auditlog_push(entry), 0);
	rco_ref(entry, -1);
}

struct Row {
	std::string source, correlation, classifiers, witnesses, snapshots;
	int type, subtype;
};

int collect(void *arg, const zelq_audit_row *row)
{
	static_cast<std::vector<Row> *>(arg)->push_back(
		{row->source, row->correlation, row->classifiers, row->witnesses, row->snapshots, row->type, row->subtype});
	return 0;
}

std::string json_path(const std::string &text, const char *key, const char *inner)
{
	std::unique_ptr<json_t, decltype(&json_decref)> root(json_loads(text.c_str(), 0, nullptr), json_decref);
	json_t *value = json_object_get(json_object_get(root.get(), key), inner);
	return json_is_string(value) ? json_string_value(value) : "(missing)";
}

TEST_F(PostgresAudit, StoresEntriesAndReadsThemBackNewestFirst)
{
	ASSERT_EQ(start(), 0);
	push_event("sensor-a", "c-1", 1);
	push_event("sensor-a", "c-2", 2, nullptr);
	push_event("sensor-b", "c-1", 3);
	ASSERT_EQ(zelq_test::flush_audit(), 0);

	std::vector<Row> rows;
	ASSERT_EQ(zelq_auditlog_read_newest(2, collect, &rows), 2);
	ASSERT_EQ(rows.size(), 2u);
	EXPECT_EQ(rows[0].source, "sensor-b");
	EXPECT_EQ(rows[1].source, "sensor-a");
	EXPECT_EQ(rows[1].correlation, "c-2");
	EXPECT_EQ(rows[0].type, 3);
	EXPECT_EQ(rows[0].subtype, 81);
	EXPECT_EQ(json_path(rows[0].classifiers, "GEO-CoT-trackid", "value"), "uid-\"3\"");
	EXPECT_EQ(json_path(rows[0].classifiers, "GEO-lat", "value"), "48.858370");
	EXPECT_EQ(rows[0].witnesses, "[\"cam-1\"]");
	EXPECT_NE(rows[0].snapshots.find("\"cam-1\""), std::string::npos);
	EXPECT_EQ(rows[1].witnesses, "[]");

	// The summary and the view are what an operator queries.
	EXPECT_EQ(sql("SELECT correlation, track_id, events FROM track ORDER BY correlation"),
		"c-1|uid-\"3\"|2\nc-2|uid-\"2\"|1");
	EXPECT_EQ(sql("SELECT host, source, destination, lat, lng, track_id, inited_at FROM cot_event ORDER BY id LIMIT 1"),
		"alpha|sensor-a|2|48.85837|2.294481|uid-\"1\"|1700000000005");

	std::vector<Row> since;
	EXPECT_EQ(zelq_auditlog_read_since(0, 10, collect, &since), 3);
	EXPECT_EQ(since.front().source, "sensor-a");
}

TEST_P(PostgresAuditConnections, TrackReadersGiveEachTracksNewestEntry)
{
	ASSERT_EQ(start(), 0);
	int n = 0;
	zelq_test::check_track_readers([&](const std::string &c) { push_event("sensor-a", c, n++); }, [] { return zelq_test::flush_audit(); });
}

// A store of the first schema gets each track's newest entry (by time) named
// at its next start, and new batches keep it so.
TEST_F(PostgresAudit, FirstSchemaIsUpgradedWithEachTracksNewestEntry)
{
	ASSERT_EQ(start(), 0);
	for (int i = 0; i < 9; ++i)
		push_event("sensor-a", "old-" + std::to_string(i % 3), i);
	ASSERT_EQ(zelq_auditlog_stop(), 0);
	sql("DROP INDEX track_last_id");
	sql("ALTER TABLE track DROP COLUMN last_id");
	sql("UPDATE zelq_schema SET version = 1");
	ASSERT_EQ(start(), 0);
	push_event("sensor-a", "old-0", 9);
	ASSERT_EQ(zelq_auditlog_stop(), 0);
	EXPECT_EQ(sql("SELECT version FROM zelq_schema"), "3");
	EXPECT_EQ(sql("SELECT t.correlation, t.events FROM track t WHERE t.last_id ="
		      " (SELECT max(id) FROM audit_entry e WHERE e.correlation = t.correlation) ORDER BY 1"),
		"old-0|4\nold-1|3\nold-2|3");
	EXPECT_EQ(sql("SELECT count(*) FROM pg_indexes WHERE indexname = 'track_last_id'"), "1");
}

// A restarted host continues its own sequence: starting again at 1 would
// make the store drop the new entries as already stored.
TEST_F(PostgresAudit, RestartedHostContinuesItsSequence)
{
	for (int round = 0; round < 2; ++round) {
		SCOPED_TRACE("round " + std::to_string(round));
		ASSERT_EQ(start("alpha"), 0);
		for (int i = 0; i < 5; ++i)
			push_event("sensor-a", "c-1", i);
		zelq_auditlog_stop();
	}
	ASSERT_EQ(start("beta"), 0);
	push_event("sensor-b", "c-1", 9);
	zelq_auditlog_stop();

	EXPECT_EQ(sql("SELECT host, count(*), count(DISTINCT seq), max(seq) FROM audit_entry GROUP BY host ORDER BY host"),
		"alpha|10|10|10\nbeta|1|1|1");
	EXPECT_EQ(sql("SELECT events FROM track"), "11");
}

std::string repeated(const std::string &text, int times)
{
	std::string out;
	while (times-- > 0)
		out += text;
	return out;
}

// Text the database would refuse must not fail the batch around it.
TEST_P(PostgresAuditConnections, OddTextIsStoredWithoutLosingItsNeighbours)
{
	ASSERT_EQ(start(), 0);
	push_event("good-1", "c-1", 1);
	push_event("bad-\xff\xfe-utf8", "c-\x80", 2);
	push_event("kept-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "c-1", 3);
	push_event("cut-\xC0\x80\xED\xA0\x80\xE2\x82", "c-1", 3);
	zelq_auditentry *entry = zelq_auditentry_alloc2("quotes-\"{}\\", 3, 81, "c-3", nullptr);
	ASSERT_NE(entry, nullptr);
	zelq_auditentry_add_classifier2(entry, "message", "{\"text\":\"\\u00e9\\u0000 \\ud83d\\ude00\"}");
	zelq_auditentry_add_classifier2(entry, "not-json", "{oops");
	zelq_auditentry_add_classifier2(entry, "GEO-lat", "{\"value\":\"1e400\"}");
	zelq_auditentry_add_classifier2(entry, "GEO-lng", "{\"value\":\"east\"}");
	zelq_auditentry_add_classifier2(entry, "GEO-target", "{\"inited_at\":\"99999999999999999999\"}");
	ASSERT_EQ(zelq_auditlog_push(entry), 0);
	rco_ref(entry, -1);
	push_event("good-2", "c-1", 4);
	ASSERT_EQ(zelq_test::flush_audit(), 0);

	EXPECT_EQ(sql("SELECT source FROM audit_entry ORDER BY id"),
		"good-1\nbad-\xEF\xBF\xBD\xEF\xBF\xBD-utf8\nkept-\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n"
		"cut-" + repeated("\xEF\xBF\xBD", 7) + "\nquotes-\"{}\\\ngood-2");
	EXPECT_EQ(sql("SELECT classifiers->>'not-json' FROM audit_entry WHERE correlation = 'c-3'"), "{oops");
	// Values the view cannot turn into numbers leave NULLs, not a failed query.
	EXPECT_EQ(sql("SELECT count(*), count(lat), count(lng), count(inited_at) FROM cot_event"), "6|5|5|5");
	EXPECT_EQ(sql("SELECT coalesce(first_us, -1) FROM track WHERE correlation = 'c-3'"), "-1");
}

// Whether the store opens or not, its log lines show the target without
// any piece of the password.
TEST_P(PostgresAuditConnections, PasswordIsNeverLogged)
{
	const std::string socket = "?host=" + server->socket_dir();
	struct Case {
		std::string uri;
		bool opens;
	};
	const Case cases[] = {
		{"postgresql://zelq:hunter2@/" + database_ + socket, true},
		{"postgres://zelq@/" + database_ + socket + "&password=hunter2", true},
		{"postgres://zelq@/" + database_ + socket + "&pass%77ord=hunter2", true},
		{"postgresql://zelq:hunter2@/no_such_database" + socket, false},
		// Not percent-encoded: the user part runs to the later '@', and no server
		// answers there.
		{"postgresql://zelq:hun/ter2@localhost/" + database_, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.uri);
		LogCapture log;
		ASSERT_EQ(start("alpha", c.uri), c.opens ? 0 : -1);
		zelq_auditlog_stop();
		for (const char *piece : {"hunter2", "hun", "ter2"})
			EXPECT_FALSE(log.contains(piece)) << log.joined();
		EXPECT_TRUE(log.contains("***")) << log.joined();
	}
}

// Odd targets through the zelq program: no piece of a password is in what
// the check prints, the log, `core show settings`, the HTTP pages, or the
// name of any file zelq makes, whether the target opens, cannot connect, or
// is refused.
TEST_F(PostgresAudit, NoPieceOfAPasswordLeavesTheProgram)
{
	enum class Outcome { kRuns, kNoServer, kRefused };
	struct Case {
		std::string target;
		Outcome outcome;
		std::vector<std::string> pieces;
	};
	const std::string socket = server->socket_dir();
	std::string encoded_socket;
	for (char c : socket)
		encoded_socket += c == '/' ? std::string("%2F") : std::string(1, c);
	const std::string db = database_, at_socket = "?host=" + socket, none = "/tmp/zelq-Nm2b-none";
	const Case cases[] = {
		{"postgresql://zelq:Kq7p@ss:W0rdx@/" + db + at_socket, Outcome::kRuns, {"Kq7p", "W0rdx"}},
		{"POSTGRESQL://zelq:Vb3m%40Tz8q@" + encoded_socket + "/" + db, Outcome::kRuns, {"Vb3m", "Tz8q"}},
		{"postgresql://zelq:Qw4e/Zx7c;Lk1j@/" + db + at_socket, Outcome::kRuns, {"Qw4e", "Zx7c", "Lk1j"}},
		{"postgres://zelq@/" + db + at_socket + "&password=Ge5t%26Yh6u", Outcome::kRuns, {"Ge5t", "Yh6u"}},
		{"host=" + socket + " dbname=" + db + " user=zelq password='Hx5n;Rr2w Jm6k\\'s'", Outcome::kRuns,
			{"Hx5n", "Rr2w", "Jm6k"}},
		// libpq names the socket it cannot reach: here the password, too.
		{"postgresql://zelq@/" + db + "?host=" + none + "&password=" + none, Outcome::kNoServer, {"Nm2b"}},
		{"postgresql://zelq:Pl9o@localhost:99999/" + db, Outcome::kRefused, {"Pl9o"}},
		{"host=" + socket + " pasword=Ui8y", Outcome::kRefused, {"Ui8y"}},
		{"postgresql://zelq:12/Ed4c@" + encoded_socket + "/" + db, Outcome::kRefused, {"Ed4c"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.target);
		TempDir dir;
		const int http_port = zelq_test::free_port(SOCK_STREAM);
		const std::string conf = dir.file("zelq.conf");
		zelq_test::write_file(conf,
			zelq_test::zelq_general(c.target, "run/zelq.ctl",
				"audit_host = pieces\nhttp_listen = 127.0.0.1:" + std::to_string(http_port)) +
				zelq_test::cot_sensor_section("sensor", "a0", zelq_test::free_port()));
		std::string seen;
		Child check({zelq_test::kZelq, "-c", conf, "-t"}, dir.file("check.out"));
		EXPECT_EQ(check.exit_code(30s), c.outcome == Outcome::kRefused ? 1 : 0) << check.output();
		seen += check.output();

		Child zelq({zelq_test::kZelq, "-c", conf}, dir.file("zelq.out"));
		if (c.outcome == Outcome::kRuns) {
			ASSERT_TRUE(zelq_test::wait_answering(zelq, conf, dir.file("ready.out"), 30s)) << zelq.output();
			Child settings({zelq_test::kZelq, "-c", conf, "-x", "core show settings"}, dir.file("settings.out"));
			EXPECT_EQ(settings.exit_code(20s), 0);
			EXPECT_NE(settings.output().find("Audit store:"), std::string::npos) << settings.output();
			seen += settings.output();
			for (const char *page : {"/", "/metrics", "/api/sensors"}) {
				TcpClient client(static_cast<uint16_t>(http_port));
				client.send(std::string("GET ") + page + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
				const std::string reply = client.read_for(5s);
				EXPECT_NE(reply.find(" 200 "), std::string::npos) << page << ": " << reply.substr(0, 200);
				seen += reply;
			}
			EXPECT_EQ(zelq.stop(60s), 0) << zelq.output();
			EXPECT_EQ(sql("SELECT count(*) FROM zelq_schema"), "1");  // it reached this database
		} else {
			EXPECT_NE(zelq.exit_code(60s), 0) << zelq.output();
		}
		seen += zelq.output();
		EXPECT_NE(seen.find("***"), std::string::npos) << seen;
		std::string names;
		for (const auto &entry : std::filesystem::recursive_directory_iterator(dir.path()))
			names += entry.path().string() + "\n";
		for (const std::string &piece : c.pieces) {
			EXPECT_EQ(seen.find(piece), std::string::npos) << piece << " in:\n" << seen;
			EXPECT_EQ(names.find(piece), std::string::npos) << piece << " in:\n" << names;
		}
		sql("DROP SCHEMA public CASCADE; CREATE SCHEMA public");
	}
}

// The server goes away in the middle of a burst and comes back: the writer
// keeps the batch, reconnects, and in the end every entry is stored once.
TEST_P(PostgresAuditConnections, ServerRestartDuringBurstLosesAndDuplicatesNothing)
{
	ASSERT_EQ(start(), 0);
	std::atomic<bool> restarted{false};
	std::atomic<int> pushed{0};
	// Paced, so that the burst spans the outage without growing huge.
	std::thread pusher([&] {
		for (int after = 0; after < 2000; ++pushed) {
			push_event("sensor-a", "c-" + std::to_string(pushed % 50), pushed);
			if (pushed % 20 == 0)
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
			if (restarted)
				++after;
		}
	});
	zelq_audit_stats stats{};
	for (int i = 0; i < 5000 && stats.committed < 1000; ++i) {
		std::this_thread::sleep_for(std::chrono::milliseconds(2));
		zelq_auditlog_stats(&stats);
	}
	// Readers on their own connection, which the restart breaks as well.
	std::vector<Row> before, after;
	EXPECT_EQ(zelq_auditlog_read_newest(3, collect, &before), 3);
	bool stopped = server->stop();
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	bool started = server->start();
	restarted = true;
	EXPECT_EQ(zelq_auditlog_read_newest(3, collect, &after), 3);
	pusher.join();
	ASSERT_TRUE(stopped && started) << server->reason();
	ASSERT_EQ(zelq_test::flush_audit(), 0);
	zelq_auditlog_stop();

	const std::string n = std::to_string(pushed.load());
	EXPECT_EQ(sql("SELECT count(*), count(DISTINCT seq), min(seq), max(seq) FROM audit_entry"), n + "|" + n + "|1|" + n);
	EXPECT_EQ(sql("SELECT sum(events), count(*) FROM track"), n + "|50");
}

// COPY's text format gives tabs, line breaks and backslashes a meaning;
// texts holding them are stored as they were sent, in rows and tracks, and
// by COPY itself: the store never fails a batch over them (and so never
// says it is unavailable before the statement stores the batch instead).
TEST_P(PostgresAuditConnections, TextWithCopysSpecialBytesIsStoredAsSent)
{
	const std::string texts[] = {"tab\there", "line\nbreak", "cr\rlf", "crlf\r\n", "\r", "back\\slash", "\\N", "\\.",
		"ends in \\", "\\\t\\\n\\\\"};
	LogCapture log;
	ASSERT_EQ(start(), 0);
	for (const std::string &text : texts) {
		zelq_auditentry *entry = zelq_auditentry_alloc2(text.c_str(), 3, 81, text.c_str(), nullptr);
		ASSERT_NE(entry, nullptr);
		zelq_auditentry_add_classifier2(entry, "message", "{\"text\":\"a\\tb\\\\c\\n\\\\N\"}");
		zelq_auditentry_add_classifier2(entry, "spaced", "{\r\n\t\"k\" :\r\"v\"}");
		zelq_auditentry_add_classifier2(entry, "GEO-CoT-trackid", "{\"value\":\"t\\\\%s\"}", "x");
		zelq_auditentry_add_witness(entry, text.c_str());
		ASSERT_EQ(zelq_auditlog_push(entry), 0);
		rco_ref(entry, -1);
	}
	ASSERT_EQ(zelq_test::flush_audit(), 0);

	std::vector<Row> rows;
	ASSERT_EQ(zelq_auditlog_read_since(0, 100, collect, &rows), static_cast<int>(std::size(texts)));
	for (size_t i = 0; i < rows.size(); ++i) {
		SCOPED_TRACE(texts[i]);
		EXPECT_EQ(rows[i].source, texts[i]);
		EXPECT_EQ(rows[i].correlation, texts[i]);
		EXPECT_EQ(json_path(rows[i].classifiers, "message", "text"), "a\tb\\c\n\\N");
		EXPECT_EQ(json_path(rows[i].classifiers, "spaced", "k"), "v");
		std::unique_ptr<json_t, decltype(&json_decref)> witnesses(json_loads(rows[i].witnesses.c_str(), 0, nullptr),
			json_decref);
		EXPECT_STREQ(json_string_value(json_array_get(witnesses.get(), 0)), texts[i].c_str());
	}
	// Compared as hex, since psql's output would mangle the texts themselves.
	std::vector<std::string> expected;
	for (const std::string &text : texts) {
		static const char digits[] = "0123456789abcdef";
		std::string line;
		for (const char ch : text) {
			const auto c = static_cast<unsigned char>(ch);
			line += {digits[c >> 4], digits[c & 15]};
		}
		expected.push_back(line + "|t\\x|1");
	}
	std::sort(expected.begin(), expected.end());
	std::string lines;
	for (const std::string &line : expected)
		lines += (lines.empty() ? "" : "\n") + line;
	EXPECT_EQ(sql("SELECT encode(convert_to(correlation, 'UTF8'), 'hex') || '|' || track_id || '|' || events"
		      " FROM track ORDER BY 1"),
		lines);
	EXPECT_FALSE(log.contains("unavailable")) << log.joined();
}

// The answer to a batch's COMMIT is lost after the server committed it: the
// writer cannot tell, offers the batch again, and it is stored once, without
// a report of another program under the same host name.
TEST_P(PostgresAuditConnections, BatchRetriedAfterItsCommitAnswerWasLostIsStoredOnce)
{
	zelq_test::PgCommitCutter cutter(server->socket_dir());
	ASSERT_TRUE(cutter.ready());
	LogCapture log;
	ASSERT_EQ(start("alpha", "postgresql://zelq@/" + database_ + "?host=" + cutter.dir() + "&gssencmode=disable"), 0);
	cutter.arm();
	for (int i = 0; i < 300; ++i)
		push_event("sensor-a", "c-" + std::to_string(i % 7), i);
	ASSERT_EQ(zelq_test::flush_audit(), 0);
	zelq_auditlog_stop();

	EXPECT_EQ(cutter.cuts(), 1);
	EXPECT_EQ(sql("SELECT count(*), count(DISTINCT seq), min(seq), max(seq) FROM audit_entry"), "300|300|1|300");
	EXPECT_EQ(sql("SELECT sum(events), count(*) FROM track"), "300|7");
	EXPECT_FALSE(log.contains("another zelq")) << log.joined();
	EXPECT_TRUE(log.contains("available again")) << log.joined();
}

// An entry shaped like the CoT sensor's, at a given time.
void push_sighting(const std::string &correlation, int64_t time_us, const std::string &track_id, int64_t inited_ms)
{
	const timeval at{static_cast<time_t>(time_us / 1000000), static_cast<suseconds_t>(time_us % 1000000)};
	zelq_auditentry *entry = zelq_auditentry_alloc2("sensor-a", 3, 81, correlation.c_str(), &at);
	ASSERT_NE(entry, nullptr);
	zelq_auditentry_add_classifier2(entry, "GEO-target", "{\"value\":\"target\",\"inited_at\":\"%lld\"}",
		static_cast<long long>(inited_ms));
	zelq_auditentry_add_classifier2(entry, "GEO-CoT-trackid", "{\"value\":\"%s\"}", track_id.c_str());
	EXPECT_EQ(zelq_auditlog_push(entry), 0);
	rco_ref(entry, -1);
}

// Two batches of one track may commit in either order (on two connections,
// or from two hosts). The track row comes out the same: the earliest first
// sighting, the newest entry's time and track id, the sum of the events.
// Either way of writing a batch merges so: COPY, and the statement that a
// batch takes when one of its sequence numbers is stored already.
TEST_P(PostgresAuditConnections, TrackRowIsRightWhicheverOrderItsBatchesCommit)
{
	struct Case {
		const char *correlation;
		bool newer_first;
		bool by_statement;  // the second batch holds a (host, seq) stored already
	};
	const Case cases[] = {
		{"t-copy-newer-first", true, false},
		{"t-copy-older-first", false, false},
		{"t-statement-newer-first", true, true},
		{"t-statement-older-first", false, true},
	};
	constexpr int64_t kBase = 1800000000000000;
	constexpr int kPerBatch = 5;  // and one entry without a track
	ASSERT_EQ(start(), 0);
	int64_t seq = 0;
	for (const Case &c : cases) {
		seq += 2 * (kPerBatch + 1);
		if (c.by_statement)
			sql("INSERT INTO audit_entry (host, seq, source, type, subtype, correlation, time_us, stored_us,"
			    " classifiers, witnesses, snapshots) VALUES ('alpha', " + std::to_string(seq) +
			    ", 'planted', 0, 0, '', 0, 0, '{}', '[]', '[]')");
	}
	for (const Case &c : cases) {
		SCOPED_TRACE(c.correlation);
		for (bool newer : {c.newer_first, !c.newer_first}) {
			for (int i = 0; i < kPerBatch; ++i) {
				push_sighting(c.correlation, kBase + (newer ? 100 : 0) + i, (newer ? "new-" : "old-") + std::to_string(i),
					newer ? 1700000000900 : 1700000000100 + i);
			}
			push_sighting("", kBase, "none", 0);
			ASSERT_EQ(zelq_test::flush_audit(), 0);
		}
	}
	zelq_auditlog_stop();

	for (const Case &c : cases) {
		SCOPED_TRACE(c.correlation);
		EXPECT_EQ(sql(std::string("SELECT track_id, first_us, last_us, events FROM track WHERE correlation = '") +
			      c.correlation + "'"),
			"new-4|1700000000100000|" + std::to_string(kBase + 104) + "|10");
		// It names its newest entry, whichever way that batch went.
		EXPECT_EQ(sql(std::string("SELECT e.classifiers->'GEO-CoT-trackid'->>'value' FROM track t"
					  " JOIN audit_entry e ON e.id = t.last_id WHERE t.correlation = '") +
			      c.correlation + "'"),
			"new-4");
	}
	EXPECT_EQ(sql("SELECT count(*) FROM audit_entry WHERE source = 'sensor-a'"), "46");
}

// Entries of one track with the same time: the track row holds the one
// pushed later, inside a batch and across batches, by COPY and by the
// statement. One connection, so batches commit in the order pushed.
TEST_F(PostgresAudit, TrackRowHoldsTheLaterOfEntriesWithOneTime)
{
	struct Case {
		const char *correlation;
		bool by_statement;  // each batch holds a (host, seq) stored already
	};
	const Case cases[] = {{"tie-copy", false}, {"tie-statement", true}};
	const char *const ids[2][2] = {{"first", "second"}, {"third", "fourth"}};
	constexpr int64_t kTime = 1800000000000000;
	connections_ = 1;
	ASSERT_EQ(start(), 0);
	// Three entries per batch, the last without a track: its seq is the one
	// planted.
	for (size_t c = 0; c < std::size(cases); ++c)
		for (int batch = 0; batch < 2 && cases[c].by_statement; ++batch)
			sql("INSERT INTO audit_entry (host, seq, source, type, subtype, correlation, time_us, stored_us,"
			    " classifiers, witnesses, snapshots) VALUES ('alpha', " +
				std::to_string(6 * c + 3 * static_cast<size_t>(batch) + 3) + ", 'planted', 0, 0, '', 0, 0, '{}', '[]', '[]')");
	for (const Case &c : cases) {
		SCOPED_TRACE(c.correlation);
		for (int batch = 0; batch < 2; ++batch) {
			for (int i = 0; i < 2; ++i)
				push_sighting(c.correlation, kTime, ids[batch][i], 1700000000100 + 2 * batch + i);
			push_sighting("", kTime, "none", 0);
			ASSERT_EQ(zelq_test::flush_audit(), 0);
		}
	}
	zelq_auditlog_stop();

	for (const Case &c : cases) {
		SCOPED_TRACE(c.correlation);
		EXPECT_EQ(sql(std::string("SELECT track_id, first_us, last_us, events FROM track WHERE correlation = '") +
			      c.correlation + "'"),
			"fourth|1700000000100000|" + std::to_string(kTime) + "|4");
		EXPECT_EQ(sql(std::string("SELECT e.classifiers->'GEO-CoT-trackid'->>'value' FROM track t"
					  " JOIN audit_entry e ON e.id = t.last_id WHERE t.correlation = '") +
			      c.correlation + "'"),
			"fourth");
	}
	// The statement skipped the planted seqs: the batches went its way.
	EXPECT_EQ(sql("SELECT count(*) FROM audit_entry WHERE source = 'sensor-a'"), "10");
}

// ---- Stores of an earlier schema ----

// The first schema as its stores hold it: jsonb columns, a B-tree on time_us.
constexpr const char *kSchemaVersion1 = R"(
CREATE TABLE zelq_schema (version integer NOT NULL);
INSERT INTO zelq_schema VALUES (1);
CREATE TABLE audit_entry (id bigserial PRIMARY KEY, host text NOT NULL, seq bigint NOT NULL, source text NOT NULL,
  type integer NOT NULL, subtype integer NOT NULL, correlation text NOT NULL, time_us bigint NOT NULL,
  stored_us bigint NOT NULL, classifiers jsonb NOT NULL, witnesses jsonb NOT NULL, snapshots jsonb NOT NULL,
  UNIQUE (host, seq));
CREATE INDEX audit_entry_time_us ON audit_entry (time_us);
CREATE TABLE track (correlation text PRIMARY KEY, track_id text, first_us bigint, last_us bigint NOT NULL,
  events bigint NOT NULL);
CREATE FUNCTION zelq_number(value text) RETURNS double precision LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN value ~ '^\s*[-+]?([0-9]{1,200}(\.[0-9]{0,200})?|\.[0-9]{1,200})([eE][-+]?[0-9]{1,2})?\s*$'
  THEN value::double precision END $$;
CREATE FUNCTION zelq_integer(value text) RETURNS bigint LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN value ~ '^\s*[-+]?[0-9]{1,18}\s*$' THEN value::bigint END $$;
CREATE FUNCTION zelq_ms_to_us(value text) RETURNS bigint LANGUAGE sql IMMUTABLE AS $$
  SELECT CASE WHEN value ~ '^\s*[-+]?[0-9]{1,15}\s*$' THEN value::bigint * 1000 END $$;
CREATE VIEW cot_event AS SELECT e.id, e.host, e.source, e.correlation, e.time_us, e.stored_us,
  zelq_integer(e.classifiers->'EVENT-DESTINATION'->>'value') AS destination,
  zelq_number(e.classifiers->'GEO-lat'->>'value') AS lat, zelq_number(e.classifiers->'GEO-lng'->>'value') AS lng,
  e.classifiers->'GEO-CoT-trackid'->>'value' AS track_id,
  zelq_integer(e.classifiers->'GEO-target'->>'inited_at') AS inited_at,
  zelq_integer(e.classifiers->'GEO-target'->>'created') AS created, e.witnesses, e.snapshots
  FROM audit_entry e WHERE e.type = 3 AND e.subtype = 81;
)";

// Every column of every row, as one digest (the JSON as jsonb, whose text
// does not depend on how the column stores it).
constexpr const char *kRowsDigest =
	"SELECT count(*) || ' ' || md5(string_agg(concat_ws('|', id, host, seq, source, type, subtype, correlation,"
	" time_us, stored_us, classifiers::jsonb, witnesses::jsonb, snapshots::jsonb), E'\\n' ORDER BY id))"
	" FROM audit_entry";
constexpr const char *kTracksDigest =
	"SELECT md5(string_agg(concat_ws('|', correlation, track_id, first_us, last_us, events), E'\\n'"
	" ORDER BY correlation)) FROM track";

// A store of the first schema is upgraded when zelq starts on it: every row
// kept as it was, ids included, the view and the readers working on old and
// new rows, and the host's sequence going on.
TEST_F(PostgresAudit, StoreOfTheFirstSchemaIsUpgradedKeepingEveryRow)
{
	sql(kSchemaVersion1);
	sql("INSERT INTO audit_entry (host, seq, source, type, subtype, correlation, time_us, stored_us, classifiers,"
	    " witnesses, snapshots) SELECT 'alpha', n, 'sensor-a', 3, 81, 'c-' || n % 7, 1700000000000000 + n,"
	    " 1700000000000000 + n, jsonb_build_object('EVENT-DESTINATION', jsonb_build_object('value', '2'),"
	    " 'GEO-lat', jsonb_build_object('value', '48.858370'), 'GEO-CoT-trackid',"
	    " jsonb_build_object('value', 'uid-\"' || n || E'\"\\t\u00e9'), 'GEO-target',"
	    " jsonb_build_object('value', 'target', 'inited_at', '1700000000005')), '[\"cam-1\"]',"
	    " '[{\"device\":\"cam-1\",\"retry\":0}]' FROM generate_series(1, 3000) AS n");
	sql("INSERT INTO track SELECT correlation, max(seq)::text, min(time_us), max(time_us), count(*)"
	    " FROM audit_entry GROUP BY correlation");
	const std::string rows = sql(kRowsDigest), tracks = sql(kTracksDigest);
	ASSERT_EQ(rows.substr(0, 5), "3000 ");

	LogCapture log;
	ASSERT_EQ(start("alpha"), 0);
	for (const char *step : {"from version 1 to 2", "from version 2 to 3"})
		EXPECT_TRUE(log.contains(std::string("upgrading its schema ") + step)) << log.joined();
	EXPECT_EQ(sql(kRowsDigest), rows);
	EXPECT_EQ(sql(kTracksDigest), tracks);
	EXPECT_EQ(sql("SELECT count(*) FROM track t WHERE last_id = (SELECT max(id) FROM audit_entry e"
		      " WHERE e.correlation = t.correlation)"),
		"7");
	EXPECT_EQ(sql("SELECT version FROM zelq_schema"), "3");
	EXPECT_EQ(sql("SELECT string_agg(format_type(atttypid, atttypmod), ',' ORDER BY attname) FROM pg_attribute"
		      " WHERE attrelid = 'audit_entry'::regclass AND attname IN ('classifiers', 'witnesses', 'snapshots')"),
		"json,json,json");
	EXPECT_EQ(sql("SELECT am.amname FROM pg_class c JOIN pg_am am ON am.oid = c.relam"
		      " WHERE c.relname = 'audit_entry_time_us'"),
		"brin");

	push_event("sensor-b", "c-1", 1);
	ASSERT_EQ(zelq_test::flush_audit(), 0);
	std::vector<Row> newest;
	ASSERT_EQ(zelq_auditlog_read_newest(2, collect, &newest), 2);
	EXPECT_EQ(newest[0].source, "sensor-b");
	EXPECT_EQ(json_path(newest[1].classifiers, "GEO-CoT-trackid", "value"), "uid-\"3000\"\t\u00e9");
	zelq_auditlog_stop();
	EXPECT_EQ(sql("SELECT max(seq), count(*) FROM audit_entry WHERE host = 'alpha'"), "3001|3001");
	EXPECT_EQ(sql("SELECT events FROM track WHERE correlation = 'c-1'"), "430");  // 429 old ones and the new
	EXPECT_EQ(sql("SELECT source, destination, lat, track_id FROM cot_event WHERE id IN (1, 3001) ORDER BY id"),
		"sensor-a|2|48.85837|uid-\"1\"\t\u00e9\nsensor-b|2|48.85837|uid-\"1\"");

	// Started again, the store is of this version and is left as it is.
	LogCapture again;
	ASSERT_EQ(start("alpha"), 0);
	EXPECT_FALSE(again.contains("upgrading")) << again.joined();
}

// A store of a version this program does not know is never written to.
TEST_F(PostgresAudit, StoreOfAnUnknownSchemaIsRefused)
{
	for (const char *version : {"4", "99"}) {
		SCOPED_TRACE(version);
		sql(std::string("DROP TABLE IF EXISTS zelq_schema; CREATE TABLE zelq_schema (version integer NOT NULL);"
				"INSERT INTO zelq_schema VALUES (") + version + ")");
		LogCapture log;
		EXPECT_EQ(start(), -1);
		EXPECT_TRUE(log.contains(std::string("schema version ") + version + " is not one this program knows"))
			<< log.joined();
		EXPECT_EQ(sql("SELECT count(*) FROM pg_class WHERE relname = 'audit_entry'"), "0");
	}
}

// ---- Retention ----

constexpr int64_t kHourUs = int64_t{3600} * 1000000;

int64_t now_us()
{
	return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
		.count();
}

zelq_audit_stats audit_stats()
{
	zelq_audit_stats stats{};
	zelq_auditlog_stats(&stats);
	return stats;
}

// With a retention of a second, a host's entries from an hour ago leave in
// steps (more than one step's worth), with the tracks whose newest entry
// went; its newer entries stay, and so do a track that still has one and
// every entry of another host. Removed entries are counted apart.
TEST_F(PostgresAudit, ShortRetentionRemovesTheHostsOldEntriesAndTheirTracks)
{
	ASSERT_EQ(start("beta"), 0);
	push_sighting("beta-old", now_us() - kHourUs, "b", 0);
	ASSERT_EQ(zelq_auditlog_stop(), 0);
	ASSERT_EQ(start("alpha"), 0);
	constexpr int kOld = 1234;
	for (int i = 0; i < kOld; ++i)
		push_sighting("old-" + std::to_string(i % 10), now_us() - kHourUs + i, "o", 0);
	push_sighting("mixed", now_us() - kHourUs, "m-old", 0);
	push_sighting("mixed", now_us() + kHourUs, "m-new", 0);
	push_sighting("fresh", now_us() + kHourUs, "f", 0);
	ASSERT_EQ(zelq_auditlog_stop(), 0);

	retention_s_ = 1;
	LogCapture log;
	ASSERT_EQ(start("alpha"), 0);
	for (int i = 0; i < 1000 && audit_stats().removed < kOld + 1; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_EQ(audit_stats().removed, static_cast<uint64_t>(kOld + 1));
	push_event("sensor-a", "after", 1);  // the store still takes entries
	ASSERT_EQ(zelq_test::flush_audit(), 0);
	const zelq_audit_stats stats = audit_stats();
	EXPECT_EQ(stats.committed, 1u);
	EXPECT_EQ(stats.written_off, 0u);
	ASSERT_EQ(zelq_auditlog_stop(), 0);
	EXPECT_TRUE(log.contains("entries older than 1s leave it")) << log.joined();

	EXPECT_EQ(sql("SELECT host, correlation FROM audit_entry ORDER BY host, seq"),
		"alpha|mixed\nalpha|fresh\nalpha|after\nbeta|beta-old");
	EXPECT_EQ(sql("SELECT correlation, track_id, events FROM track ORDER BY correlation"),
		"after|uid-\"1\"|1\nbeta-old|b|1\nfresh|f|1\nmixed|m-new|2");
}

// A track whose newest entry (by time) leaves while it keeps others (another
// host's, or the host's own timed older and stored after an entry still
// within the retention) names the newest left, with its time and track id,
// where the store indexes entries by correlation; without that index it
// goes with its newest entry.
TEST_F(PostgresAudit, ATrackThatKeepsEntriesNamesItsNewestEntryLeft)
{
	const std::string base = database_;
	const struct {
		int indexed;
		const char *tracks;  // correlation|track_id|host of last_id's entry|last_us is its time
	} cases[] = {
		{1, "back|k-old|alpha|t\nfresh|f|alpha|t\nshared|b-old|beta|t"},
		{0, "fresh|f|alpha|t"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.indexed);
		database_ = base + "_" + std::to_string(c.indexed);
		uri_ = server->uri(database_);
		index_correlation_ = c.indexed;
		retention_s_ = 0;
		ASSERT_EQ(start("beta"), 0);
		push_sighting("shared", now_us() - 2 * kHourUs, "b-old", 0);
		ASSERT_EQ(zelq_auditlog_stop(), 0);
		ASSERT_EQ(start("alpha"), 0);
		push_sighting("shared", now_us() - kHourUs, "a-old", 0);
		push_sighting("back", now_us() - kHourUs, "k-new", 0);
		push_sighting("fresh", now_us() + kHourUs, "f", 0);  // ends alpha's prefix of old entries
		push_sighting("back", now_us() - 2 * kHourUs, "k-old", 0);
		ASSERT_EQ(zelq_auditlog_stop(), 0);

		retention_s_ = 1;
		ASSERT_EQ(start("alpha"), 0);
		for (int i = 0; i < 1000 && audit_stats().removed < 2; ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		EXPECT_EQ(audit_stats().removed, 2u);
		ASSERT_EQ(zelq_auditlog_stop(), 0);
		EXPECT_EQ(sql("SELECT t.correlation, t.track_id, e.host, t.last_us = e.time_us FROM track t"
			      " LEFT JOIN audit_entry e ON e.id = t.last_id ORDER BY 1"),
			c.tracks);
	}
}

// A stop while a step waits for a lock another session holds cuts the step
// short (undone) instead of waiting for it, and every entry pushed is stored.
TEST_F(PostgresAudit, StopCutsARetentionStepShort)
{
	ASSERT_EQ(start("alpha"), 0);
	for (int i = 0; i < 50; ++i)
		push_sighting("old", now_us() - kHourUs + i, "o", 0);
	ASSERT_EQ(zelq_auditlog_stop(), 0);
	std::unique_ptr<PGconn, decltype(&PQfinish)> holder(PQconnectdb(uri_.c_str()), PQfinish);
	ASSERT_EQ(PQstatus(holder.get()), CONNECTION_OK);
	std::unique_ptr<PGresult, decltype(&PQclear)> locked(
		PQexec(holder.get(), "BEGIN; SELECT * FROM track WHERE correlation = 'old' FOR UPDATE"), PQclear);
	ASSERT_EQ(PQresultStatus(locked.get()), PGRES_TUPLES_OK) << PQerrorMessage(holder.get());

	retention_s_ = 1;
	ASSERT_EQ(start("alpha"), 0);
	push_event("sensor-a", "new", 1);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the first pass is waiting by now
	auto stopped = std::async(std::launch::async, [] { return zelq_auditlog_stop(); });
	ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stop waited for the lock";
	EXPECT_EQ(stopped.get(), 0);
	holder.reset();
	EXPECT_EQ(sql("SELECT correlation, count(*) FROM audit_entry GROUP BY 1 ORDER BY 1"), "new|1\nold|50");
}

// ---- A store partitioned by time and host ----

// Microseconds at the start of the UTC day `days` from today.
int64_t day_us(int days)
{
	const int64_t today = std::chrono::duration_cast<std::chrono::hours>(
		std::chrono::system_clock::now().time_since_epoch()).count() / 24;
	return (today + days) * 86400 * int64_t{1000000};
}

// The store partitioned as scripts/audit-partitions.sql makes it (the rows
// so far one partition, days by time, each split by host, a default
// partition) takes every write zelq makes: COPY and the statement a batch
// offered again takes, across partitions, with the tracks, the readers and
// the view working; and retention by dropping whole days leaves zelq
// writing on.
TEST_F(PostgresAudit, StorePartitionedByTimeAndHostTakesEveryWrite)
{
	ASSERT_EQ(start("alpha"), 0);
	for (int i = 0; i < 5; ++i)
		push_sighting("before", day_us(0) + i, "b-" + std::to_string(i), 1700000000000);
	zelq_auditlog_stop();
	const std::string script = zelq_test::read_file(std::string(ZELQ_SOURCE_DIR) + "/scripts/audit-partitions.sql");
	ASSERT_FALSE(script.empty());
	sql(script);
	ASSERT_EQ(server->last_error(), "");
	EXPECT_EQ(sql("SELECT relkind FROM pg_class WHERE relname = 'audit_entry'"), "p");
	EXPECT_EQ(sql("SELECT zelq_audit_add_days(current_date + 1, 8, 4)"), "1");  // seven made by the script

	// Each batch spans days 2 to 4, one track in all of them; the batch after
	// the lost answer to its COMMIT goes by the statement.
	zelq_test::PgCommitCutter cutter(server->socket_dir());
	ASSERT_TRUE(cutter.ready());
	LogCapture log;
	ASSERT_EQ(start("alpha", "postgresql://zelq@/" + database_ + "?host=" + cutter.dir() + "&gssencmode=disable"), 0);
	for (int batch = 0; batch < 2; ++batch) {
		if (batch == 1)
			cutter.arm();
		for (int i = 0; i < 30; ++i)
			push_sighting(i % 2 ? "across" : "c-" + std::to_string(i % 3), day_us(2 + i % 3) + 1000 * batch + i,
				"t-" + std::to_string(batch) + "-" + std::to_string(i), 1700000000000 + i);
		ASSERT_EQ(zelq_test::flush_audit(), 0);
	}
	push_sighting("stray", day_us(400), "far", 0);  // no day made for it: the default partition
	ASSERT_EQ(zelq_test::flush_audit(), 0);
	std::vector<Row> newest, since;
	ASSERT_EQ(zelq_auditlog_read_newest(3, collect, &newest), 3);
	EXPECT_EQ(newest[0].correlation, "stray");
	EXPECT_EQ(zelq_auditlog_read_since(0, 100, collect, &since), 66);
	zelq_auditlog_stop();
	EXPECT_EQ(cutter.cuts(), 1);
	EXPECT_TRUE(log.contains("available again")) << log.joined();

	EXPECT_EQ(sql("SELECT count(*), count(DISTINCT seq), max(seq) FROM audit_entry WHERE host = 'alpha'"), "66|66|66");
	EXPECT_EQ(sql("SELECT count(DISTINCT tableoid) FROM audit_entry WHERE time_us >= " + std::to_string(day_us(2))),
		"4");  // three days (one host part each) and the default
	EXPECT_EQ(sql("SELECT tableoid::regclass FROM audit_entry WHERE correlation = 'stray'"), "audit_entry_default");
	EXPECT_EQ(sql("SELECT count(*) FROM audit_entry_before"), "5");
	EXPECT_EQ(sql("SELECT track_id, last_us, events FROM track WHERE correlation = 'across'"),
		"t-1-29|" + std::to_string(day_us(4) + 1029) + "|30");
	EXPECT_EQ(sql("SELECT count(*) FROM track t JOIN audit_entry e ON e.id = t.last_id AND e.time_us = t.last_us"),
		sql("SELECT count(*) FROM track"));
	EXPECT_EQ(sql("SELECT count(*), count(track_id) FROM cot_event"), "66|66");

	// Retention: the days before day 3 go, the rows before partitioning with
	// them, and tracks heard last before it; zelq goes on after its restart.
	EXPECT_EQ(sql("SELECT zelq_audit_drop_before(current_date + 3)"), "3");  // before, days 1 and 2
	EXPECT_EQ(sql("SELECT count(*) FROM audit_entry"), "41");
	EXPECT_EQ(sql("SELECT count(*) FROM track WHERE correlation IN ('before', 'c-0')"), "0");
	ASSERT_EQ(start("alpha"), 0);
	push_sighting("after", day_us(3) + 5, "a", 0);
	zelq_auditlog_stop();
	EXPECT_EQ(sql("SELECT seq FROM audit_entry WHERE correlation = 'after'"), "67");
}

// ---- Two zelq programs, one database ----

// One zelq program in a folder of its own, with one CoT sensor.
class ZelqHost {
public:
	ZelqHost(const std::string &name, const std::string &sensor_id, const std::string &uri,
		const std::string &general = "")
		: port_(zelq_test::free_port())
	{
		zelq_test::write_file(conf(), zelq_test::zelq_general(uri, "run/zelq.ctl", "audit_host = " + name + "\n" + general) +
			zelq_test::cot_sensor_section("sensor", sensor_id, port_));
	}

	void start()
	{
		zelq_ = std::make_unique<Child>(std::vector<std::string>{zelq_test::kZelq, "-c", conf()}, dir_.file("zelq.out"));
	}

	bool ready() { return zelq_test::wait_answering(*zelq_, conf(), dir_.file("run.out"), 30s); }

	int send(int count)
	{
		return Child({zelq_test::kCotSend, "--port", std::to_string(port_), "--count", std::to_string(count), "--uids",
			"7", "--rate", "2000"},
			dir_.file("run.out"))
			.exit_code(20s);
	}

	int stop() { return zelq_->stop(60s); }

	std::string output() const { return zelq_ ? zelq_->output() : ""; }

private:
	std::string conf() const { return dir_.file("zelq.conf"); }

	TempDir dir_;
	int port_;
	std::unique_ptr<Child> zelq_;
};

// Both start at once on an empty database, so they also race to create it;
// one commits on four connections.
TEST_F(PostgresAudit, TwoProgramsFeedOneDatabase)
{
	ZelqHost a("zelq-a", "a0", uri_, "audit_pg_connections = 4\n"), b("zelq-b", "b0", uri_);
	a.start();
	b.start();
	ASSERT_TRUE(a.ready()) << a.output();
	ASSERT_TRUE(b.ready()) << b.output();
	EXPECT_EQ(a.send(120), 0);
	EXPECT_EQ(b.send(80), 0);
	EXPECT_EQ(a.stop(), 0) << a.output();
	EXPECT_EQ(b.stop(), 0) << b.output();

	EXPECT_EQ(sql("SELECT host, source, count(*), count(DISTINCT seq) FROM audit_entry GROUP BY 1, 2 ORDER BY 1"),
		"zelq-a|a0|120|120\nzelq-b|b0|80|80");
	EXPECT_EQ(sql("SELECT count(*), sum(events) FROM track"), "14|200");
	EXPECT_EQ(sql("SELECT version FROM zelq_schema"), "3");
}

// Two programs under one host name would overwrite each other's sequence:
// what the database refuses as already stored is reported, not written off quietly.
TEST_F(PostgresAudit, TwoProgramsUnderOneHostNameAreReported)
{
	ZelqHost a("shared", "a0", uri_), b("shared", "b0", uri_);
	a.start();
	ASSERT_TRUE(a.ready()) << a.output();
	EXPECT_EQ(a.send(30), 0);
	EXPECT_EQ(a.stop(), 0) << a.output();
	b.start();
	ASSERT_TRUE(b.ready()) << b.output();
	a.start();
	ASSERT_TRUE(a.ready()) << a.output();
	EXPECT_EQ(b.send(20), 0);
	EXPECT_EQ(a.send(20), 0);
	EXPECT_EQ(b.stop(), 0) << b.output();
	EXPECT_EQ(a.stop(), 0) << a.output();
	EXPECT_NE((a.output() + b.output()).find("another zelq stores under the same host name"), std::string::npos)
		<< a.output() << b.output();
}

}  // namespace
