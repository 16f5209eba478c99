// Audit entries through the queue, the writer and the SQLite store.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audit_entry.h"
#include "audit_log.h"
#include "support.h"
#include "track_readers.h"
#include "zelq/audit.h"
#include "zelq/rco.h"

namespace {

using zelq_test::LogCapture;
using zelq_test::TempDir;

// An entry shaped like the CoT sensor's; the caller owns it (null when it
// cannot be made).
zelq_auditentry *make_cot_entry(const std::string &source, int n, const std::string &correlation = "")
{
	const timeval tv{1700000000 + n, 5000};
	const std::string corr = correlation.empty() ? source + "-" + std::to_string(n) : correlation;
	zelq_auditentry *entry = zelq_auditentry_alloc2(source.c_str(), 3, 81, corr.c_str(), &tv);
	if (!entry)
		return nullptr;
	zelq_auditentry_add_classifier2(entry, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
	zelq_auditentry_add_classifier2(entry, "EVENT-DESTINATION", "{\"value\":\"%d\"}", 2);
	zelq_auditentry_add_classifier2(entry, "GEO-target",
		"{\"value\":\"target\",\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}", 1700000000L, 5L,
		static_cast<long>(tv.tv_sec), 5L);
	zelq_auditentry_add_classifier2(entry, "GEO-lat", "{\"value\":\"%.6f\"}", 48.85837);
	zelq_auditentry_add_classifier2(entry, "GEO-lng", "{\"value\":\"%.6f\"}", 2.294481);
	zelq_auditentry_add_classifier2(entry, "GEO-CoT-trackid", "{\"value\":\"%s\"}", "J-01334");
	zelq_auditentry_add_classifier2(entry, "message", "{\"text\":\"%d\"}", n);
	zelq_auditentry_add_witness(entry, "cam-1");
	zelq_auditentry_add_snapshot_w_retry(entry, "cam-1", 0);
	zelq_auditentry_add_witness(entry, "cam-2");
	zelq_auditentry_add_snapshot_w_retry(entry, "cam-2", 1);
	return entry;
}

// Pushes one entry shaped like the CoT sensor's and drops the caller's
// reference, as the sensor does.
int push_cot_entry(const std::string &source, int n, const std::string &correlation = "",
	zelq::audit::AuditLog *log = nullptr)
{
	zelq_auditentry *entry = make_cot_entry(source, n, correlation);
	if (!entry)
		return -1;
	const int result = log ? log->push(entry) : zelq_auditlog_push(entry);
	__rco_ref(entry, -1, "", ZELQ_HERE);
	return result;
}

std::string expected_classifiers(int n)
{
	return "{\"EVENT-SOURCE\":{\"value\":\"sensor\"},\"EVENT-DESTINATION\":{\"value\":\"2\"},"
	       "\"GEO-target\":{\"value\":\"target\",\"inited_at\":\"1700000000005\",\"created\":\"" +
		std::to_string(1700000000 + n) +
		"005\"},"
		"\"GEO-lat\":{\"value\":\"48.858370\"},\"GEO-lng\":{\"value\":\"2.294481\"},"
		"\"GEO-CoT-trackid\":{\"value\":\"J-01334\"},\"message\":{\"text\":\"" +
		std::to_string(n) + "\"}}";
}

constexpr const char *kWitnesses = "[\"cam-1\",\"cam-2\"]";
constexpr const char *kSnapshots = "[{\"device\":\"cam-1\",\"retry\":0},{\"device\":\"cam-2\",\"retry\":1}]";

// Opens the store file beside the writer, as an operator's sqlite3 would.
class Query {
public:
	explicit Query(const std::string &path)
	{
		if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
			ADD_FAILURE() << "cannot open " << path;
	}
	~Query() { sqlite3_close(db_); }

	// Rows of the query, columns joined with '|'.
	std::vector<std::string> rows(const std::string &sql)
	{
		std::vector<std::string> out;
		sqlite3_stmt *stmt = nullptr;
		if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
			ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
			return out;
		}
		while (sqlite3_step(stmt) == SQLITE_ROW) {
			std::string row;
			for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
				if (i)
					row += '|';
				const unsigned char *text = sqlite3_column_text(stmt, i);
				row += text ? reinterpret_cast<const char *>(text) : "NULL";
			}
			out.push_back(row);
		}
		sqlite3_finalize(stmt);
		return out;
	}
	std::string one(const std::string &sql)
	{
		auto all = rows(sql);
		return all.empty() ? "(none)" : all.front();
	}

private:
	sqlite3 *db_ = nullptr;
};

class AuditStore : public ::testing::Test {
protected:
	void TearDown() override { zelq_auditlog_stop(); }

	static zelq_audit_options options(int index_correlation = 0, size_t capacity = 0)
	{
		zelq_audit_options options{};
		options.queue_capacity = capacity;
		options.index_correlation = index_correlation;
		options.host_name = "test-host";
		return options;
	}
	void start(int index_correlation = 0, size_t capacity = 0) { start(options(index_correlation, capacity)); }
	void start(const zelq_audit_options &opts) { ASSERT_EQ(zelq_auditlog_start(path_.c_str(), &opts), 0); }

	TempDir dir_;
	std::string path_ = dir_.file("var/lib/zelq/audit.db");
};

// A classifier value and what the store keeps of it (null: the value as it
// is), for the tables of the classifier tests.
struct ClassifierCase {
	const char *value;
	const char *stored;
};

// Pushes one entry whose classifiers k0, k1, ... hold the cases' values and
// waits until it is stored.
template <size_t N>
void push_classifier_cases(const char *source, const char *correlation, const ClassifierCase (&cases)[N])
{
	const timeval tv{1700000000, 0};
	zelq_auditentry *entry = zelq_auditentry_alloc2(source, 1, 2, correlation, &tv);
	ASSERT_NE(entry, nullptr);
	for (size_t i = 0; i < N; ++i)
		ASSERT_EQ(zelq_auditentry_add_classifier2(entry, zelq_test::concat({"k", std::to_string(i)}).c_str(), "%s", cases[i].value), 0);
	ASSERT_EQ(zelq_auditlog_push(entry), 0);
	__rco_ref(entry, -1, "", ZELQ_HERE);
	ASSERT_EQ(zelq_test::flush_audit(), 0);
}

// The classifiers object the store should hold for the cases.
template <size_t N>
std::string stored_classifiers(const ClassifierCase (&cases)[N])
{
	std::string want = "{";
	for (size_t i = 0; i < N; ++i)
		want += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + (cases[i].stored ? cases[i].stored : cases[i].value);
	return want + "}";
}

TEST_F(AuditStore, EntriesFromSeveralThreadsAllArriveInOrder)
{
	start();
	constexpr int kThreads = 4;
	constexpr int kPerThread = 500;
	std::vector<std::thread> threads;
	std::atomic<int> failures{0};
	for (int t = 0; t < kThreads; ++t) {
		threads.emplace_back([t, &failures] {
			for (int i = 0; i < kPerThread; ++i)
				if (push_cot_entry("sensor-" + std::to_string(t), i) != 0)
					++failures;
		});
	}
	for (auto &thread : threads)
		thread.join();
	EXPECT_EQ(failures.load(), 0);
	ASSERT_EQ(zelq_test::flush_audit(), 0);

	Query q(path_);
	EXPECT_EQ(q.one("SELECT count(*), count(DISTINCT seq), min(seq), max(seq) FROM audit_entry"),
		"2000|2000|1|2000");
	for (int t = 0; t < kThreads; ++t) {
		SCOPED_TRACE(t);
		const auto rows = q.rows("SELECT correlation, classifiers, witnesses, snapshots FROM audit_entry"
					 " WHERE source = 'sensor-" +
			std::to_string(t) + "' ORDER BY seq");
		ASSERT_EQ(rows.size(), static_cast<size_t>(kPerThread));
		for (int i = 0; i < kPerThread; ++i) {
			const std::string want = "sensor-" + std::to_string(t) + "-" + std::to_string(i) + "|" +
				expected_classifiers(i) + "|" + kWitnesses + "|" + kSnapshots;
			ASSERT_EQ(rows[static_cast<size_t>(i)], want);
		}
	}
	zelq_audit_stats stats{};
	zelq_auditlog_stats(&stats);
	EXPECT_EQ(stats.pushed, 2000u);
	EXPECT_EQ(stats.committed, 2000u);
	EXPECT_EQ(stats.queue_depth, 0u);
	EXPECT_EQ(stats.connected, 1);
	EXPECT_GT(stats.last_commit_us, 0);
}

TEST_F(AuditStore, StopRightAfterABurstStoresEverything)
{
	start();
	LogCapture log;
	for (int i = 0; i < 5000; ++i)
		ASSERT_EQ(push_cot_entry("burst", i), 0);
	EXPECT_EQ(zelq_auditlog_stop(), 0);
	EXPECT_TRUE(log.contains("Audit log stopped: 5000 entries pushed, 5000 stored")) << log.joined();
	Query q(path_);
	EXPECT_EQ(q.one("SELECT count(*) FROM audit_entry"), "5000");
}

TEST_F(AuditStore, FullQueueMakesPushersWaitInsteadOfDropping)
{
	start(0, 4);
	std::thread pusher([] {
		for (int i = 0; i < 300; ++i)
			EXPECT_EQ(push_cot_entry("small-queue", i), 0);
	});
	pusher.join();
	zelq_auditlog_stop();
	Query q(path_);
	EXPECT_EQ(q.one("SELECT count(*) FROM audit_entry"), "300");
}

// Another program holding the file's write lock makes the store fail: the
// writer keeps its batches and retries, stores everything once the lock is
// gone, and at a stop with the lock held for good writes off exactly what it
// could not store (queued, being rendered or being committed). Each attempt
// waits out SQLite's busy timeout and a stop gives the store its grace time,
// both made short here.
TEST_F(AuditStore, LockedStoreIsRetriedAndAStopWritesOffWhatItCannotStore)
{
	zelq_audit_options opts = options();
	opts.busy_timeout_ms = 100;
	opts.stop_grace_ms = 300;
	start(opts);
	LogCapture log;
	sqlite3 *locker = nullptr;
	ASSERT_EQ(sqlite3_open(path_.c_str(), &locker), SQLITE_OK);
	// The store's own commit or checkpoint may hold the lock for a moment.
	sqlite3_busy_timeout(locker, 5000);
	const auto lock_store = [&] { ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK); };
	const auto wait_for_log = [&](const std::string &text) {
		for (int i = 0; i < 1500 && !log.contains(text); ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		return log.contains(text);
	};

	lock_store();
	for (int i = 0; i < 600; ++i)
		ASSERT_EQ(push_cot_entry("locked", i), 0);
	ASSERT_TRUE(wait_for_log("unavailable")) << log.joined();
	ASSERT_EQ(sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
	ASSERT_EQ(zelq_test::flush_audit(), 0);
	EXPECT_TRUE(log.contains("available again")) << log.joined();
	{
		Query q(path_);
		EXPECT_EQ(q.one("SELECT count(*), min(seq), max(seq) FROM audit_entry"), "600|1|600");
		EXPECT_EQ(q.one("SELECT events FROM track WHERE correlation = 'locked-599'"), "1");
	}

	lock_store();
	for (int i = 0; i < 700; ++i)
		ASSERT_EQ(push_cot_entry("written-off", i), 0);
	EXPECT_EQ(zelq_auditlog_stop(), -1);
	zelq_audit_stats stats{};
	zelq_auditlog_stats(&stats);
	EXPECT_EQ(stats.written_off, 700u);
	EXPECT_TRUE(log.contains("700 entries could not be stored")) << log.joined();
	EXPECT_TRUE(log.contains("Audit log stopped: 1300 entries pushed, 600 stored")) << log.joined();
	sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr);
	sqlite3_close(locker);
}

// While a commit is held up (here by another program's write lock) the
// writer gathers what arrives into one batch of up to 16,384 entries: under
// load few, large batches keep the track upserts per entry few.
TEST_F(AuditStore, BatchFormedDuringAHeldUpCommitTakesUpTo16384Entries)
{
	start();
	sqlite3 *locker = nullptr;
	ASSERT_EQ(sqlite3_open(path_.c_str(), &locker), SQLITE_OK);
	ASSERT_EQ(sqlite3_exec(locker, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
	constexpr int kEntries = 20000;
	for (int i = 0; i < kEntries; ++i)
		ASSERT_EQ(push_cot_entry("held", i, "track-" + std::to_string(i % 4000)), 0);
	// The first batch waits in its commit; the next one takes 16,384 entries
	// off the queue and no more.
	zelq_audit_stats stats{};
	for (int i = 0; i < 500; ++i) {
		zelq_auditlog_stats(&stats);
		if (stats.queue_depth <= kEntries - 16384)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	EXPECT_LE(stats.queue_depth, static_cast<uint64_t>(kEntries - 16384));
	EXPECT_EQ(stats.committed, 0u);
	ASSERT_EQ(sqlite3_exec(locker, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
	sqlite3_close(locker);
	ASSERT_EQ(zelq_test::flush_audit(), 0);
	zelq_auditlog_stats(&stats);
	EXPECT_EQ(stats.committed, static_cast<uint64_t>(kEntries));
	EXPECT_LE(stats.batches, 4u);  // the first, one of 16,384, the rest (perhaps in two)
	Query q(path_);
	EXPECT_EQ(q.one("SELECT count(*), min(seq), max(seq) FROM audit_entry"), "20000|1|20000");
	EXPECT_EQ(q.one("SELECT count(*), sum(events) FROM track"), "4000|20000");
}

// At a steady rate near one sensor's each batch waits for 256 entries or
// 20 ms rather than going over with whatever came during the last short
// commit, so few batches each pay a commit and their tracks' upserts.
TEST_F(AuditStore, SteadyPushesAreCommittedInBatchesOf256OrOf20Ms)
{
	start();
	constexpr int kEntries = 4096;
	const auto began = std::chrono::steady_clock::now();
	for (int i = 0; i < kEntries; ++i) {
		ASSERT_EQ(push_cot_entry("steady", i, "track-" + std::to_string(i % 1000)), 0);
		if (i % 8 == 7)
			std::this_thread::sleep_for(std::chrono::microseconds(100));
	}
	ASSERT_EQ(zelq_test::flush_audit(), 0);
	const auto elapsed = std::chrono::steady_clock::now() - began;
	zelq_audit_stats stats{};
	zelq_auditlog_stats(&stats);
	EXPECT_EQ(stats.committed, static_cast<uint64_t>(kEntries));
	// Batches of 256, one per 20 ms that passed, and the flush's last one.
	const auto bound = static_cast<uint64_t>(kEntries / 256 + elapsed / std::chrono::milliseconds(20) + 2);
	EXPECT_LE(stats.batches, bound) << "over " << std::chrono::duration<double, std::milli>(elapsed).count()
					<< " ms";
}

TEST_F(AuditStore, SecondOpenKeepsRowsAndContinuesTheSequence)
{
	start();
	for (int i = 0; i < 10; ++i)
		ASSERT_EQ(push_cot_entry("first-run", i), 0);
	zelq_auditlog_stop();
	start();
	for (int i = 0; i < 5; ++i)
		ASSERT_EQ(push_cot_entry("second-run", i), 0);
	zelq_auditlog_stop();

	Query q(path_);
	EXPECT_EQ(q.one("SELECT count(*), count(DISTINCT seq), max(seq) FROM audit_entry WHERE host = 'test-host'"),
		"15|15|15");
	EXPECT_EQ(q.one("SELECT min(seq) FROM audit_entry WHERE source = 'second-run'"), "11");
	EXPECT_EQ(q.one("PRAGMA user_version"), "2");
	EXPECT_EQ(q.one("PRAGMA journal_mode"), "wal");

	struct stat st{};
	ASSERT_EQ(stat(path_.c_str(), &st), 0);
	EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(AuditStore, ClassifierThatIsNotJsonIsStoredAsAJsonString)
{
	start();
	const zelq_test::ScopedRateLimit every_line(0, 0);  // the lines of one site are counted
	LogCapture log;
	const ClassifierCase cases[] = {
		{"{\"value\":\"ok\"}", "{\"value\":\"ok\"}"},
		{"plain text", "\"plain text\""},
		{"{\"value\":\"unclosed", "\"{\\\"value\\\":\\\"unclosed\""},
		{"line\nbreak\t\x01", "\"line\\nbreak\\t\\u0001\""},
		{"bad \xff utf8", "\"bad \\ufffd utf8\""},
		{"", "\"\""},
		{"42", "42"},
	};
	push_classifier_cases("sensor-x", "corr", cases);
	Query q(path_);
	EXPECT_EQ(q.one("SELECT classifiers, json_valid(classifiers), witnesses, snapshots FROM audit_entry"),
		stored_classifiers(cases) + "|1|[]|[]");
	EXPECT_TRUE(log.contains("Audit entry from 'sensor-x': classifier 'k1' is not JSON"));
	EXPECT_EQ(log.count("is not JSON"), 5u);
}

// The writer remembers texts found to be JSON, never texts found not to be:
// the same bad text is judged, logged and quoted again in every entry.
TEST_F(AuditStore, ClassifierThatIsNotJsonIsJudgedAgainInEveryEntry)
{
	start();
	const zelq_test::ScopedRateLimit every_line(0, 0);  // the lines of one site are counted
	LogCapture log;
	const ClassifierCase cases[] = {
		{"{a:1}", "\"{a:1}\""},
		{"[1,]", "\"[1,]\""},
		{"{\"a\":[1,2]}", nullptr},
	};
	for (int round = 0; round < 3; ++round)
		push_classifier_cases("again", "corr", cases);
	Query q(path_);
	const auto rows = q.rows("SELECT classifiers FROM audit_entry ORDER BY id");
	ASSERT_EQ(rows.size(), 3u);
	for (const std::string &row : rows)
		EXPECT_EQ(row, stored_classifiers(cases));
	EXPECT_EQ(log.count("classifier 'k0' is not JSON"), 3u) << log.joined();
	EXPECT_EQ(log.count("classifier 'k1' is not JSON"), 3u) << log.joined();
	EXPECT_EQ(log.count("is not JSON"), 6u);
}

// Values the writer's quick look may judge alone next to near misses that
// only jansson can refuse: each must be kept as it is or turned into a string
// exactly as jansson decides.
TEST_F(AuditStore, PlainLookingClassifiersAreJudgedLikeJansson)
{
	start();
	const zelq_test::ScopedRateLimit every_line(0, 0);  // the lines of one site are counted
	LogCapture log;
	const ClassifierCase cases[] = {
		{"{\"value\":\"48.858370\",\"n\":-12,\"r\":0.5,\"ok\":true,\"no\":null,\"a\":[1,[],{}]}", nullptr},
		{" \t{ \"a\" : [ false ] }\n", nullptr},
		{"\"esc \\\" \\\\ \\/ \\b \\f \\n \\r \\t\"", nullptr},
		{"\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"", nullptr},
		{"\"\\u00e9\"", nullptr},
		{"[[[[[[[[[[[[1]]]]]]]]]]]]", nullptr},
		{"-0", nullptr},
		{"1.5e3", nullptr},
		{"123456789012345678", nullptr},
		{"\"delete \x7f char\"", nullptr},
		{"delete \x7f char", "\"delete \x7f char\""},
		{"12345678901234567890123", "\"12345678901234567890123\""},
		{"1e999", "\"1e999\""},
		{"01", "\"01\""},
		{"1.", "\"1.\""},
		{"-", "\"-\""},
		{".5", "\".5\""},
		{"[1,]", "\"[1,]\""},
		{"{\"a\":1,}", "\"{\\\"a\\\":1,}\""},
		{"{\"a\" 1}", "\"{\\\"a\\\" 1}\""},
		{"{a:1}", "\"{a:1}\""},
		{"true false", "\"true false\""},
		{"tru", "\"tru\""},
		{"\"\\u0000\"", "\"\\\"\\\\u0000\\\"\""},
		{"\"\\x\"", "\"\\\"\\\\x\\\"\""},
		{"\"tab\tinside\"", "\"\\\"tab\\tinside\\\"\""},
		{"\"open", "\"\\\"open\""},
		{"\"bad \xc3\x28\"", "\"\\\"bad \\ufffd(\\\"\""},
		{"\"overlong \xc0\xaf\"", "\"\\\"overlong \\ufffd\\ufffd\\\"\""},
	};
	push_classifier_cases("judge", "", cases);
	size_t refused = 0;
	for (size_t i = 0; i < std::size(cases); ++i) {
		if (cases[i].stored) {
			++refused;
			EXPECT_TRUE(log.contains("classifier 'k" + std::to_string(i) + "' is not JSON")) << cases[i].value;
		}
	}
	Query q(path_);
	EXPECT_EQ(q.one("SELECT classifiers, json_valid(classifiers) FROM audit_entry"), stored_classifiers(cases) + "|1");
	EXPECT_EQ(log.count("is not JSON"), refused);
}

// Entries are built in recycled buffers: a long value, a very long one and
// many witnesses must not leak into the entries built after them.
TEST_F(AuditStore, LongAndManyPartsDoNotLeakIntoLaterEntries)
{
	start();
	const timeval tv{1700000000, 0};
	const std::string medium(300, 'm');
	const std::string huge(10000, 'h');
	for (int round = 0; round < 3; ++round) {
		zelq_auditentry *big = zelq_auditentry_alloc2("big", 1, 1, "corr-big", &tv);
		ASSERT_NE(big, nullptr);
		ASSERT_EQ(zelq_auditentry_add_classifier2(big, "medium", "\"%s\"", medium.c_str()), 0);
		ASSERT_EQ(zelq_auditentry_add_classifier2(big, "huge", "\"%s\"", huge.c_str()), 0);
		for (int w = 0; w < 70; ++w)
			ASSERT_EQ(zelq_auditentry_add_witness(big, zelq_test::concat({"w", std::to_string(w)}).c_str()), 0);
		ASSERT_EQ(zelq_auditlog_push(big), 0);
		__rco_ref(big, -1, "", ZELQ_HERE);
		ASSERT_EQ(push_cot_entry("after", round), 0);
	}
	ASSERT_EQ(zelq_test::flush_audit(), 0);

	std::string witnesses = "[";
	for (int w = 0; w < 70; ++w)
		witnesses += (w ? ",\"w" : "\"w") + std::to_string(w) + "\"";
	witnesses += "]";
	Query q(path_);
	const auto rows = q.rows("SELECT source, correlation, classifiers, witnesses, snapshots FROM audit_entry ORDER BY id");
	ASSERT_EQ(rows.size(), 6u);
	for (int round = 0; round < 3; ++round) {
		const auto row = static_cast<size_t>(2 * round);
		EXPECT_EQ(rows[row],
			"big|corr-big|{\"medium\":\"" + medium + "\",\"huge\":\"" + huge + "\"}|" + witnesses + "|[]");
		EXPECT_EQ(rows[row + 1], "after|after-" + std::to_string(round) + "|" + expected_classifiers(round) +
				"|" + kWitnesses + "|" + kSnapshots);
	}
}

TEST_F(AuditStore, TrackSummaryAndCotEventView)
{
	start();
	for (int i = 0; i < 3; ++i)
		ASSERT_EQ(push_cot_entry("sensor-1", i, "track-uuid"), 0);
	zelq_auditentry *other = zelq_auditentry_alloc2("sensor-1", 7, 1, "", nullptr);
	zelq_auditentry_add_classifier2(other, "note", "{}");
	ASSERT_EQ(zelq_auditlog_push(other), 0);
	__rco_ref(other, -1, "", ZELQ_HERE);
	ASSERT_EQ(zelq_test::flush_audit(), 0);

	Query q(path_);
	EXPECT_EQ(q.one("SELECT correlation, track_id, first_us, last_us, events FROM track"),
		"track-uuid|J-01334|1700000000005000|1700000002005000|3");
	EXPECT_EQ(q.one("SELECT count(*) FROM track"), "1");  // no row for an entry without correlation
	EXPECT_EQ(q.one("SELECT destination, lat, lng, track_id, inited_at, created, witnesses FROM cot_event"
			" ORDER BY id DESC LIMIT 1"),
		"2|48.85837|2.294481|J-01334|1700000000005|1700000002005|[\"cam-1\",\"cam-2\"]");
	EXPECT_EQ(q.one("SELECT count(*) FROM cot_event"), "3");
	EXPECT_EQ(q.one("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE '%correlation%'"), "0");
}

// The track summary reads the track id and inited_at from the two
// classifiers whatever shape their values have, as json_extract would.
TEST_F(AuditStore, TrackSummaryReadsOddlyShapedValues)
{
	start();
	struct Case {
		const char *trackid;  // the GEO-CoT-trackid value, null: none
		const char *target;   // the GEO-target value, null: none
		const char *track;    // the track row: track_id|first_us
	};
	const Case cases[] = {
		{"{\"value\":\"J-1\"}", "{\"value\":\"target\",\"inited_at\":\"1700000000005\"}", "J-1|1700000000005000"},
		{" { \"value\" : \"J-2\" } ", "{\"inited_at\" : \"17\" , \"x\":1}", "J-2|17000"},
		{"{\"value\":\"J-\\\"3\\\"\"}", "{\"inited_at\":42}", "J-\"3\"|42000"},
		{"{\"v\\u0061lue\":\"J-4\"}", "{\"nested\":{\"inited_at\":\"1\"},\"a\":[\"]\",{}],\"inited_at\":\"5\"}",
			"NULL|5000"},  // SQLite matches keys as written, escapes and all
		{"{\"value\":7}", "{\"inited_at\":\"8\",\"inited_at\":\"9\"}", "7|8000"},
		{"{\"value\":\"J-6\",\"value\":\"later\"}", "{\"value\":\"target\"}", "J-6|NULL"},
		{"{\"other\":\"x\"}", "\"not an object\"", "NULL|NULL"},
		{"not json", "{\"inited_at\":\"\\u0031\"}", "NULL|1000"},
		{"[\"value\"]", "{}", "NULL|NULL"},
		{nullptr, nullptr, "NULL|NULL"},
	};
	const timeval tv{1700000000, 0};
	for (size_t i = 0; i < std::size(cases); ++i) {
		zelq_auditentry *entry = zelq_auditentry_alloc2("odd", 3, 81, ("track-" + std::to_string(i)).c_str(), &tv);
		ASSERT_NE(entry, nullptr);
		zelq_auditentry_add_classifier2(entry, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
		if (cases[i].target)
			zelq_auditentry_add_classifier2(entry, "GEO-target", "%s", cases[i].target);
		if (cases[i].trackid)
			zelq_auditentry_add_classifier2(entry, "GEO-CoT-trackid", "%s", cases[i].trackid);
		ASSERT_EQ(zelq_auditlog_push(entry), 0);
		__rco_ref(entry, -1, "", ZELQ_HERE);
	}
	ASSERT_EQ(zelq_test::flush_audit(), 0);

	Query q(path_);
	for (size_t i = 0; i < std::size(cases); ++i) {
		SCOPED_TRACE(i);
		const std::string correlation = "track-" + std::to_string(i);
		EXPECT_EQ(q.one("SELECT track_id, first_us, events FROM track WHERE correlation = '" + correlation + "'"),
			std::string(cases[i].track) + "|1");
		// The view reads the stored classifiers and must agree with the track.
		EXPECT_EQ(q.one("SELECT ifnull(track_id, 'NULL') || '|' || ifnull(inited_at * 1000, 'NULL') FROM cot_event"
				" WHERE correlation = '" + correlation + "'"),
			cases[i].track);
	}
}

// The SQLite store names a track by the entry pushed last, whatever its
// time (its one committer takes batches in push order; the rule for track
// rows is in audit_backend.h): an entry older than the track's last one
// gives the track id all the same, in its batch or in a later one, while
// last_us stays the greatest time and first_us the first entry's.
TEST_F(AuditStore, TrackRowIsNamedByTheEntryPushedLast)
{
	start();
	const auto push = [](const std::string &correlation, long seconds, long inited_ms, const char *track_id) {
		const timeval tv{seconds, 0};
		zelq_auditentry *entry = zelq_auditentry_alloc2("order", 3, 81, correlation.c_str(), &tv);
		ASSERT_NE(entry, nullptr);
		zelq_auditentry_add_classifier2(entry, "GEO-target", "{\"value\":\"target\",\"inited_at\":\"%ld\"}", inited_ms);
		zelq_auditentry_add_classifier2(entry, "GEO-CoT-trackid", "{\"value\":\"%s\"}", track_id);
		ASSERT_EQ(zelq_auditlog_push(entry), 0);
		__rco_ref(entry, -1, "", ZELQ_HERE);
	};
	struct Case {
		const char *correlation;
		bool flush_between;  // the older entry in a batch of its own
	};
	const Case cases[] = {{"one-batch", false}, {"two-batches", true}};
	for (const Case &c : cases) {
		push(c.correlation, 1700000010, 1700000001000, "newer");
		if (c.flush_between) {
			ASSERT_EQ(zelq_test::flush_audit(), 0);
		}
		push(c.correlation, 1700000005, 1700000002000, "pushed-last");
	}
	ASSERT_EQ(zelq_test::flush_audit(), 0);
	Query q(path_);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.correlation);
		EXPECT_EQ(q.one(std::string("SELECT track_id, first_us, last_us, events FROM track WHERE correlation = '") +
			      c.correlation + "'"),
			"pushed-last|1700000001000000|1700000010000000|2");
	}
}

// The SQLite store groups a batch by track with the writer's links between
// entries of one track; whatever the links of a batch say (none, right, one
// wrong, pointing before a batch cut short), its track rows come out as
// those of the same entries grouped by lookup.
TEST(SqliteTrackGroups, TrackRowsDoNotDependOnTheWritersLinks)
{
	using zelq::audit::StoredEntry;
	// Tracks a, b, a, c, a, b; each entry has its own track id and inited_at.
	const char *const tracks[] = {"a", "b", "a", "c", "a", "b"};
	std::vector<StoredEntry> rows(std::size(tracks));
	for (size_t i = 0; i < rows.size(); ++i) {
		StoredEntry &row = rows[i];
		const std::string n = std::to_string(i);
		row.host = "links";
		row.seq = static_cast<int64_t>(i) + 1;
		row.source = "s";
		row.type = 3;
		row.subtype = 81;
		row.correlation = tracks[i];
		row.time_us = 1700000000000000 + static_cast<int64_t>(i) * 1000000;
		const std::string target = "{\"value\":\"target\",\"inited_at\":\"170000000000" + n + "\"}";
		const std::string track_id = "{\"value\":\"id-" + n + "\"}";
		row.classifiers = "{\"GEO-target\":" + target + ",\"GEO-CoT-trackid\":" + track_id + "}";
		row.target_value = {row.classifiers.find(target), target.size()};
		row.track_id_value = {row.classifiers.find(track_id), track_id.size()};
		row.witnesses = row.snapshots = "[]";
	}
	struct Case {
		const char *name;
		std::vector<int64_t> links;
		size_t from;  // the batch is rows from here on
	};
	const Case cases[] = {
		{"linked", {0, 0, 2, 0, 2, 4}, 0},
		{"not linked", {-1, -1, -1, -1, -1, -1}, 0},
		{"one not linked", {0, 0, 2, -1, 2, 4}, 0},
		{"one pointing at another track", {0, 0, 1, 0, 2, 4}, 0},
		{"cut short, links past its front", {0, 0, 2, 0, 2, 4}, 2},
		{"cut short, not linked", {-1, -1, -1, -1, -1, -1}, 2},
	};
	const auto track_rows = [&](const Case &c, const std::string &path) {
		for (size_t i = 0; i < rows.size(); ++i)
			rows[i].track_link = c.links[i];
		zelq_audit_options options{};
		std::string error;
		auto store = zelq::audit::make_sqlite_backend(path, options, error);
		EXPECT_TRUE(store && store->open(error)) << error;
		size_t stored = 0;
		if (store) {
			EXPECT_TRUE(store->write_batch(zelq::audit::Batch(rows).subspan(c.from), stored, error)) << error;
		}
		store.reset();
		return Query(path).rows(
			"SELECT correlation, track_id, first_us, last_us, events, last_id FROM track ORDER BY 1");
	};
	TempDir dir;
	// Each file holds the batch alone: its entries have ids from 1.
	const std::vector<std::string> whole = {"a|id-4|1700000000000000|1700000004000000|3|5",
		"b|id-5|1700000000001000|1700000005000000|2|6", "c|id-3|1700000000003000|1700000003000000|1|4"};
	const std::vector<std::string> cut = {"a|id-4|1700000000002000|1700000004000000|2|3",
		"b|id-5|1700000000005000|1700000005000000|1|4", "c|id-3|1700000000003000|1700000003000000|1|2"};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(track_rows(c, dir.file(std::string(c.name) + ".db")), c.from == 0 ? whole : cut);
	}
}

TEST_F(AuditStore, CorrelationIndexOnlyWhenAsked)
{
	start(1);
	zelq_auditlog_stop();
	Query q(path_);
	EXPECT_EQ(q.one("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE '%correlation%'"), "1");
}

TEST_F(AuditStore, ReadersWalkNewestAndSince)
{
	start();
	for (int i = 0; i < 6; ++i)
		ASSERT_EQ(push_cot_entry("reader", i), 0);
	ASSERT_EQ(zelq_test::flush_audit(), 0);

	struct Walk {
		std::vector<std::string> correlations;
		size_t stop_after = 0;
	};
	auto collect = [](void *arg, const zelq_audit_row *row) {
		auto *walk = static_cast<Walk *>(arg);
		walk->correlations.push_back(row->correlation);
		EXPECT_EQ(row->type, 3);
		EXPECT_EQ(row->subtype, 81);
		EXPECT_STREQ(row->witnesses, kWitnesses);
		return walk->correlations.size() == walk->stop_after ? 1 : 0;
	};
	Walk newest;
	EXPECT_EQ(zelq_auditlog_read_newest(2, collect, &newest), 2);
	EXPECT_EQ(newest.correlations, (std::vector<std::string>{"reader-5", "reader-4"}));

	Walk since;
	EXPECT_EQ(zelq_auditlog_read_since(3, 10, collect, &since), 3);
	EXPECT_EQ(since.correlations, (std::vector<std::string>{"reader-3", "reader-4", "reader-5"}));

	Walk stopped;
	stopped.stop_after = 1;
	EXPECT_EQ(zelq_auditlog_read_since(0, 10, collect, &stopped), 1);
}

// The track readers, with and without the correlation index (which only
// changes how a track's entries are found).
TEST_F(AuditStore, TrackReadersGiveEachTracksNewestEntry)
{
	for (int index : {0, 1}) {
		SCOPED_TRACE(index ? "with the correlation index" : "without it");
		path_ = dir_.file("tracks-" + std::to_string(index) + ".db");
		start(index);
		int n = 0;
		zelq_test::check_track_readers([&](const std::string &c) { ASSERT_EQ(push_cot_entry("tracks", n++, c), 0); },
			[] { return zelq_test::flush_audit(); });
		zelq_auditlog_stop();
	}
}

// A store of the first schema gets each track's newest entry named, and the
// index that the walks by it use, at its next start.
TEST_F(AuditStore, FirstSchemaIsUpgradedWithEachTracksNewestEntry)
{
	start();
	for (int i = 0; i < 9; ++i)
		ASSERT_EQ(push_cot_entry("old", i, "old-" + std::to_string(i % 3)), 0);
	ASSERT_EQ(zelq_auditlog_stop(), 0);
	{
		sqlite3 *db = nullptr;
		ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
		EXPECT_EQ(sqlite3_exec(db, "DROP INDEX track_last_id; ALTER TABLE track DROP COLUMN last_id; PRAGMA user_version = 1",
				  nullptr, nullptr, nullptr),
			SQLITE_OK)
			<< sqlite3_errmsg(db);
		sqlite3_close(db);
	}
	start();
	ASSERT_EQ(push_cot_entry("new", 9, "old-0"), 0);
	ASSERT_EQ(zelq_auditlog_stop(), 0);
	Query q(path_);
	EXPECT_EQ(q.one("PRAGMA user_version"), "2");
	EXPECT_EQ(q.rows("SELECT correlation, last_id, events FROM track ORDER BY correlation"),
		(std::vector<std::string>{"old-0|10|4", "old-1|8|3", "old-2|9|3"}));
	EXPECT_EQ(q.one("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = 'track_last_id'"), "1");
}

// What append_formatted makes of a format and its values, behind "key" as
// a classifier's value is; "key" alone when it leaves the format.
std::string quick_format(bool &taken, const char *fmt, ...)
{
	std::string out = "key";
	va_list args;
	va_start(args, fmt);
	taken = zelq::audit::append_formatted(out, fmt, args);
	va_end(args);
	return out;
}

std::string vsnprintf_text(const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	va_list again;
	va_copy(again, args);
	const int length = std::vsnprintf(nullptr, 0, fmt, args);
	std::string text(static_cast<size_t>(length) + 1, '\0');
	std::vsnprintf(text.data(), text.size(), fmt, again);
	va_end(again);
	va_end(args);
	text.resize(static_cast<size_t>(length));
	return text;
}

template <typename... Values>
void expect_as_vsnprintf(bool taken, const char *fmt, Values... values)
{
	bool took = !taken;
	const std::string quick = quick_format(took, fmt, values...);
	EXPECT_EQ(took, taken) << fmt;
	if (!took) {
		EXPECT_EQ(quick, "key") << fmt;
		return;
	}
	EXPECT_EQ(quick, "key" + vsnprintf_text(fmt, values...)) << fmt;
}

// Classifier values are formatted without vsnprintf when their format
// allows: the text must be vsnprintf's, byte for byte, for every value, and
// any other format must be left to vsnprintf untouched.
TEST(AuditEntry, QuickFormatsWriteWhatVsnprintfWrites)
{
	const double doubles[] = {48.85837, 2.294481, -33.8688, 0.0, -0.0, -1e-9, 0.0000005, 0.0000015, 0.0000025,
		123456789.1234565, 1e300, 1.5e-7, std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
		std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min(),
		std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
		std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN()};
	for (const char *fmt : {"{\"value\":\"%.6f\"}", "%f", "%.0f", "%.1f", "%.17lf", "%.40f", "%.6f%%"})
		for (const double value : doubles)
			expect_as_vsnprintf(true, fmt, value);
	const int ints[] = {0, 1, -1, 5, 999, 1000, std::numeric_limits<int>::max(), std::numeric_limits<int>::min()};
	for (const char *fmt : {"{\"value\":\"%d\"}", "%03d", "%5d", "%02d", "%032d", "%1d"})
		for (const int value : ints)
			expect_as_vsnprintf(true, fmt, value);
	const long longs[] = {0, 5, -5, 999, 1700000000, std::numeric_limits<long>::max(),
		std::numeric_limits<long>::min()};
	for (const char *fmt : {"%ld", "%03ld", "%20ld", "%ld%03ld"})
		for (const long value : longs)
			expect_as_vsnprintf(true, fmt, value, value);
	expect_as_vsnprintf(true, "{\"value\":\"target\",\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}", 1700000000L,
		5L, 1700000001L, 999L);
	for (const char *text : {"", "J-01334", "a \\\"quoted\\\" uid", "100%"})
		expect_as_vsnprintf(true, "{\"value\":\"%s\"}", text);
	expect_as_vsnprintf(true, "{\"value\":\"sensor\"}");
	expect_as_vsnprintf(true, "{\"text\":\"\"}");
	expect_as_vsnprintf(true, "100%% of %s, %d%%", "it", 7);
	// Left to vsnprintf: other flags, widths on %s and %f, other lengths and
	// conversions, widths past 32 and precisions past 40.
	for (const char *fmt :
		{"%x", "%-5d", "%+d", "% d", "%#x", "%u", "%c", "%lld", "%zu", "%hd", "%.3d", "%33d", "%100d"})
		expect_as_vsnprintf(false, fmt, 42);
	for (const char *fmt : {"%e", "%g", "%5f", "%05.2f", "%.41f", "%.f", "%Lf"})
		expect_as_vsnprintf(false, fmt, 1.5);
	for (const char *fmt : {"%.3s", "%5s", "%ls", "%p"})
		expect_as_vsnprintf(false, fmt, "text");
	bool took = true;
	EXPECT_EQ(quick_format(took, "ends in %"), "key");
	EXPECT_FALSE(took);
	EXPECT_EQ(quick_format(took, "%s then %q", "x"), "key");
	EXPECT_FALSE(took);
}

TEST(AuditLog, PushWithoutAStoreIsRefusedWithOneLinePerBurst)
{
	LogCapture log;
	for (int i = 0; i < 100; ++i)
		EXPECT_EQ(push_cot_entry("nobody", i), -1);
	EXPECT_EQ(log.count("Audit log is not running"), 1u) << log.joined();
	EXPECT_EQ(zelq_test::flush_audit(), -1);
	auto ignore = [](void *, const zelq_audit_row *) { return 0; };
	EXPECT_EQ(zelq_auditlog_read_newest(1, ignore, nullptr), -1);
	zelq_auditlog_stop();  // takes a log that is not running
}

TEST(AuditLog, StoreFolderIsCreatedPrivateButAnExistingOneKeepsItsMode)
{
	TempDir dir;
	ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
	ASSERT_EQ(zelq_auditlog_start(dir.file("audit.db").c_str(), nullptr), 0);
	zelq_auditlog_stop();
	struct stat info {};
	ASSERT_EQ(stat(dir.path().c_str(), &info), 0);
	EXPECT_EQ(info.st_mode & 07777, 01777u) << "a shared folder such as /tmp must keep its mode";

	ASSERT_EQ(zelq_auditlog_start(dir.file("new/audit.db").c_str(), nullptr), 0);
	zelq_auditlog_stop();
	ASSERT_EQ(stat(dir.file("new").c_str(), &info), 0);
	EXPECT_EQ(info.st_mode & 0777, 0750u);
	ASSERT_EQ(stat(dir.file("new/audit.db").c_str(), &info), 0);
	EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(AuditLog, StartRefusesWhatItCannotOpen)
{
	TempDir dir;
	zelq_test::write_file(dir.file("not-a-db"), "this is not an SQLite file, just some text that is long enough");
	LogCapture log;
	EXPECT_EQ(zelq_auditlog_start(dir.file("not-a-db").c_str(), nullptr), -1);
	EXPECT_TRUE(log.contains("cannot be opened"));
	EXPECT_EQ(zelq_auditlog_start("", nullptr), -1);
}

// A PostgreSQL target no backend can be made of fails the start before any
// connection is tried, with one line that names the reason and not the
// password, and leaves nothing running: pushes are refused and the next
// start works.
TEST(AuditLog, PostgresTargetThatCannotBeMadeFailsTheStartCleanly)
{
	struct Case {
		const char *target;
		unsigned connections;
		const char *reason;
	};
	const Case cases[] = {
		{"postgresql://zelq:s3cret@[::1/audit", 0, "a '[' has no ']' after its IPv6 address"},
		{"postgresql://zelq:s3cret@127.0.0.1/audit?no_such_option=1", 0, "libpq has no parameter 'no_such_option'"},
		{"postgresql://zelq:s3cret@127.0.0.1:1/audit", 9, "audit_pg_connections is 9; it must be 1 to 8"},
	};
	TempDir dir;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.target);
		LogCapture log;
		zelq_audit_options options{};
		options.pg_connections = c.connections;
		EXPECT_EQ(zelq_auditlog_start(c.target, &options), -1);
		EXPECT_EQ(log.count("cannot be opened"), 1u) << log.joined();
		EXPECT_TRUE(log.contains(c.reason)) << log.joined();
		EXPECT_FALSE(log.contains("s3cret")) << log.joined();
		EXPECT_EQ(push_cot_entry("unmade", 1), -1);
		zelq_audit_stats stats{};
		zelq_auditlog_stats(&stats);
		EXPECT_EQ(stats.connected, 0);
		ASSERT_EQ(zelq_auditlog_start(dir.file("audit.db").c_str(), nullptr), 0);
		EXPECT_EQ(push_cot_entry("after", 1), 0);
		EXPECT_EQ(zelq_auditlog_stop(), 0);
	}
}

// ---- The log on a store of the test's own ----

using zelq::audit::AuditLog;

// A store that takes `at_once` batches at once and can hold them (until
// released), refuse some or refuse all, store the front of a batch it
// refuses, or fail for good; it keeps how often each seq was stored.
class FakeStore : public zelq::audit::Backend {
public:
	explicit FakeStore(unsigned at_once) : at_once_(at_once) {}

	bool open(std::string &) override { return true; }
	bool write_batch(zelq::audit::Batch batch, size_t &stored, std::string &error) override
	{
		std::unique_lock<std::mutex> lock(mutex_);
		const size_t call = ++calls_;
		if (call == 1)
			first_size_ = batch.size();
		++in_flight_;
		max_in_flight_ = std::max(max_in_flight_, in_flight_);
		changed_.notify_all();
		changed_.wait(lock, [&] { return !hold_all_ && !(hold_first_ && call == 1); });
		if (delay_.count() > 0) {
			lock.unlock();
			std::this_thread::sleep_for(delay_);
			lock.lock();
		}
		--in_flight_;
		changed_.notify_all();
		if (refuse_all_ || refuse_next_ > 0) {
			if (refuse_next_ > 0)
				--refuse_next_;
			stored = std::min(store_front_, batch.size() - 1);  // a refusal leaves some
			for (const zelq::audit::StoredEntry &row : batch.first(stored))
				++stored_[row.seq];
			if (fail_for_good_)
				for_good_ = true;
			error = "refused by the test";
			return false;
		}
		for (const zelq::audit::StoredEntry &row : batch)
			++stored_[row.seq];
		++batches_;
		sizes_.push_back(batch.size());
		return true;
	}
	int64_t last_seq(const std::string &, std::string &) override { return 0; }
	int read_newest(size_t, zelq_audit_row_fn, void *) override { return 0; }
	int read_since(int64_t, size_t, zelq_audit_row_fn, void *) override { return 0; }
	void close() override {}
	std::string describe() const override { return "fake"; }
	unsigned concurrent_batches() const override { return at_once_; }
	bool failed_for_good() const override { return for_good_; }

	// Waits (up to `limit`) until `condition` holds, under the store's lock.
	template <typename Condition>
	bool wait_for(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10))
	{
		std::unique_lock<std::mutex> lock(mutex_);
		return changed_.wait_for(lock, limit, [&] { return condition(*this); });
	}
	template <typename Change>
	void change(Change change)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		change(*this);
		changed_.notify_all();
	}
	// Whether seqs 1..n were each stored once, and nothing else.
	bool stored_once(size_t n)
	{
		std::lock_guard<std::mutex> lock(mutex_);
		if (stored_.size() != n)
			return false;
		for (const auto &[seq, times] : stored_)
			if (seq < 1 || seq > static_cast<int64_t>(n) || times != 1)
				return false;
		return true;
	}

	const unsigned at_once_;
	std::mutex mutex_;
	std::condition_variable changed_;
	bool hold_all_ = false;
	bool hold_first_ = false;
	bool refuse_all_ = false;
	int refuse_next_ = 0;
	size_t store_front_ = 0;     // of a refused batch
	std::chrono::milliseconds delay_{0};  // each write takes this long
	bool fail_for_good_ = false; // the next refusal is for good
	std::atomic<bool> for_good_{false};
	size_t calls_ = 0;
	size_t first_size_ = 0;
	size_t in_flight_ = 0;
	size_t max_in_flight_ = 0;
	uint64_t batches_ = 0;
	std::vector<size_t> sizes_;  // of the batches stored, in order
	std::map<int64_t, int> stored_;
};

class AuditOnFakeStore : public ::testing::Test {
protected:
	void TearDown() override
	{
		if (store_)
			store_->change([](FakeStore &store) { store.hold_all_ = store.hold_first_ = store.refuse_all_ = false; });
		log_.stop();
	}

	void start(unsigned at_once, size_t capacity = 0, unsigned stop_grace_ms = 0)
	{
		store_ = std::make_shared<FakeStore>(at_once);
		zelq_audit_options options{};
		options.queue_capacity = capacity;
		options.host_name = "fake-host";
		options.stop_grace_ms = stop_grace_ms;
		ASSERT_EQ(log_.start(store_, &options), 0);
	}
	void push(int count, const char *source = "fake")
	{
		for (int i = 0; i < count; ++i)
			ASSERT_EQ(push_cot_entry(source, i, "", &log_), 0);
	}
	int flush() { return zelq_test::returns_within("flush", [this] { return log_.flush(); }, std::chrono::seconds(30)); }
	zelq_audit_stats stats()
	{
		zelq_audit_stats stats{};
		log_.stats(&stats);
		return stats;
	}

	AuditLog log_;
	std::shared_ptr<FakeStore> store_;
};

TEST_F(AuditOnFakeStore, FourBatchesCommitAtOnceAndEveryEntryOnce)
{
	start(4);
	store_->change([](FakeStore &store) { store.hold_all_ = true; });
	// How many entries a batch takes depends on how fast the writer wakes,
	// and each further committer takes one only once more is waiting: push
	// until four batches are held.
	int pushed = 0;
	const auto four_held = [](FakeStore &store) { return store.in_flight_ == 4; };
	for (; pushed < 256 * 256 && !store_->wait_for(four_held, std::chrono::milliseconds(50)); pushed += 256)
		push(256);
	ASSERT_TRUE(store_->wait_for(four_held));
	std::this_thread::sleep_for(std::chrono::milliseconds(50));
	EXPECT_EQ(store_->wait_for([](FakeStore &store) { return store.max_in_flight_ == 4; }), true);
	store_->change([](FakeStore &store) { store.hold_all_ = false; });

	std::vector<std::thread> pushers;
	for (int t = 0; t < 4; ++t)
		pushers.emplace_back([this, t] {
			for (int i = 0; i < 5000; ++i)
				EXPECT_EQ(push_cot_entry("pusher-" + std::to_string(t), i, "", &log_), 0);
		});
	for (std::thread &pusher : pushers)
		pusher.join();
	ASSERT_EQ(flush(), 0);
	const uint64_t total = static_cast<uint64_t>(pushed) + 4 * 5000;
	const zelq_audit_stats after = stats();
	EXPECT_EQ(after.pushed, total);
	EXPECT_EQ(after.committed, total);
	EXPECT_TRUE(store_->stored_once(total));
	store_->change([&](FakeStore &store) {
		EXPECT_EQ(after.batches, store.batches_);
		EXPECT_EQ(store.max_in_flight_, 4u);
	});
	EXPECT_EQ(log_.stop(), 0);
}

// A load that one committer keeps up with stays on it, in batches that grow
// with the time a write takes, rather than spreading over every committer
// the store offers (each of which would be a server connection).
TEST_F(AuditOnFakeStore, ALoadOneCommitterKeepsUpWithStaysOnIt)
{
	start(4);
	store_->change([](FakeStore &store) { store.delay_ = std::chrono::milliseconds(5); });
	// About 50,000 entries a second for half a second: a batch closes
	// every 5 ms, as long as a write takes.
	for (int round = 0; round < 100; ++round) {
		push(256);
		std::this_thread::sleep_for(std::chrono::milliseconds(5));
	}
	// Read before the flush: a flush may rightly hand what waits to a
	// second committer.
	size_t most_in_flight = 0;
	store_->change([&](FakeStore &store) { most_in_flight = store.max_in_flight_; });
	ASSERT_EQ(flush(), 0);
	EXPECT_TRUE(store_->stored_once(100 * 256));
	EXPECT_EQ(most_in_flight, 1u);
}

// A batch begun while the committer is busy goes over once it holds four
// entries for each of its tracks (or is 50 ms old), not at 256 entries: of
// 128 tracks, entries that go on coming after the committer is free again
// join the open batch until it holds 512.
TEST_F(AuditOnFakeStore, BatchBegunUnderLoadWaitsForFourEntriesPerTrack)
{
	start(1);
	store_->change([](FakeStore &store) { store.hold_first_ = true; });
	// Made beforehand, so each run of pushes takes a moment, well within the
	// batch's 50 ms.
	std::vector<zelq_auditentry *> made;
	for (int i = 0; i < 513; ++i)
		made.push_back(make_cot_entry("loaded", i, "track-" + std::to_string(i % 128)));
	size_t next = 0;
	const auto push_tracks = [&](int count) {
		for (int i = 0; i < count; ++i, ++next)
			ASSERT_EQ(log_.push(made[next]), 0);
	};
	push_tracks(1);
	ASSERT_TRUE(store_->wait_for([](FakeStore &store) { return store.calls_ == 1; }));
	// 256 entries wake the writer, which takes them into a batch of its own.
	push_tracks(256);
	for (int i = 0; i < 1000 && stats().queue_depth > 0; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(1));
	store_->change([](FakeStore &store) { store.hold_first_ = false; });
	ASSERT_TRUE(store_->wait_for([](FakeStore &store) { return store.batches_ == 1; }));
	push_tracks(256);
	ASSERT_TRUE(store_->wait_for([](FakeStore &store) { return store.batches_ == 2; }));
	store_->change([](FakeStore &store) { EXPECT_EQ(store.sizes_, (std::vector<size_t>{1, 512})); });
	EXPECT_EQ(log_.stop(), 0);
	for (zelq_auditentry *entry : made)
		__rco_ref(entry, -1, "", ZELQ_HERE);
}

// Batches commit out of order on several committers: a flush still waits
// for every entry pushed before it, not for as many entries.
TEST_F(AuditOnFakeStore, FlushWaitsForAnEarlierBatchStillBeingCommitted)
{
	start(4);
	store_->change([](FakeStore &store) { store.hold_first_ = true; });
	push(256, "early");
	ASSERT_TRUE(store_->wait_for([](FakeStore &store) { return store.calls_ >= 1; }));
	auto flushed = std::async(std::launch::async, [this] { return log_.flush(); });
	// Enough waiting behind the held batch for the other committers to
	// take it.
	constexpr size_t kLate = 8192;
	push(kLate, "late");
	size_t held = 0;
	store_->change([&](FakeStore &store) { held = store.first_size_; });
	for (int i = 0; i < 1000 && stats().committed < 256 + kLate - held; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	ASSERT_EQ(stats().committed, 256 + kLate - held);
	EXPECT_EQ(flushed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
	store_->change([](FakeStore &store) { store.hold_first_ = false; });
	ASSERT_EQ(flushed.wait_for(std::chrono::seconds(10)), std::future_status::ready);
	EXPECT_EQ(flushed.get(), 0);
	EXPECT_TRUE(store_->stored_once(256 + kLate));
}

// A batch the store refuses is offered again, only for what the refusing
// call did not store: every entry is stored and counted once, on one
// committer as on four.
TEST_F(AuditOnFakeStore, RefusedBatchesAreOfferedAgainAndCountedOnce)
{
	for (const auto &[at_once, front] : {std::pair{1u, size_t{0}}, {4u, size_t{0}}, {1u, size_t{10}}, {4u, size_t{10}}}) {
		SCOPED_TRACE(std::to_string(at_once) + " committers, refused batches store " + std::to_string(front));
		LogCapture log;
		start(at_once);
		// clang 14 cannot capture a structured binding.
		store_->change([stored_front = front](FakeStore &store) {
			store.refuse_next_ = 3;
			store.store_front_ = stored_front;
		});
		push(2000);
		ASSERT_EQ(flush(), 0);
		const zelq_audit_stats after = stats();
		EXPECT_EQ(after.pushed, 2000u);
		EXPECT_EQ(after.committed, 2000u);
		EXPECT_TRUE(store_->stored_once(2000));
		store_->change([&](FakeStore &store) { EXPECT_EQ(after.batches, store.batches_); });
		EXPECT_TRUE(log.contains("Audit store fake unavailable: refused by the test")) << log.joined();
		EXPECT_TRUE(log.contains("Audit store fake available again")) << log.joined();
		EXPECT_EQ(log_.stop(), 0);
	}
}

TEST_F(AuditOnFakeStore, StopDrainsEveryCommitter)
{
	start(4);
	LogCapture log;
	push(10000);
	EXPECT_EQ(log_.stop(), 0);
	EXPECT_TRUE(store_->stored_once(10000));
	EXPECT_TRUE(log.contains("Audit log stopped: 10000 entries pushed, 10000 stored")) << log.joined();
	EXPECT_EQ(stats().written_off, 0u);
}

TEST_F(AuditOnFakeStore, AStoreThatTakesNothingHasEverythingWrittenOffAtStop)
{
	start(4, 0, 300);
	LogCapture log;
	store_->change([](FakeStore &store) { store.refuse_all_ = true; });
	push(3000);
	ASSERT_TRUE(store_->wait_for([](FakeStore &store) { return store.calls_ >= 1; }));
	EXPECT_EQ(log_.stop(), -1);
	EXPECT_EQ(stats().written_off, 3000u);
	EXPECT_EQ(stats().committed, 0u);
	EXPECT_TRUE(log.contains("3000 entries could not be stored")) << log.joined();
	EXPECT_TRUE(store_->stored_once(0));
}

// A store down for a while has the committer waiting seconds between tries;
// a stop does not sit out that wait but gives the store its grace time
// from the moment it is asked, then writes off what it still could not store.
TEST_F(AuditOnFakeStore, AStopCutsALongRetryWaitToItsGraceTime)
{
	start(1, 0, 300);
	LogCapture log;
	store_->change([](FakeStore &store) { store.refuse_all_ = true; });
	push(10);
	// Tries at about 0, 0.1, 0.3, 0.7, 1.5 and 3.1 s: after the sixth the
	// committer would wait 3.2 s before the next.
	ASSERT_TRUE(store_->wait_for([](FakeStore &store) { return store.calls_ >= 6; }, std::chrono::seconds(30)));
	const auto from = std::chrono::steady_clock::now();
	EXPECT_EQ(log_.stop(), -1);
	EXPECT_LT(std::chrono::steady_clock::now() - from, std::chrono::seconds(1));
	EXPECT_EQ(stats().written_off, 10u);
	EXPECT_TRUE(log.contains("still unavailable after 0.3 s of stopping: 10 entries could not be stored"))
		<< log.joined();
}

// What the store took of the batches a stop gives up counts as committed,
// the rest as written off: together every entry pushed, each once.
TEST_F(AuditOnFakeStore, AStopCountsWhatTheStoreTookOfTheBatchesItGivesUp)
{
	start(4, 0, 300);
	LogCapture log;
	store_->change([](FakeStore &store) {
		store.refuse_all_ = true;
		store.store_front_ = 10;
	});
	push(3000);
	ASSERT_TRUE(store_->wait_for([](FakeStore &store) { return store.calls_ >= 1; }));
	EXPECT_EQ(log_.stop(), -1);
	const zelq_audit_stats after = stats();
	EXPECT_GE(after.committed, 10u);
	EXPECT_EQ(after.committed + after.written_off, 3000u);
	store_->change([&](FakeStore &store) {
		EXPECT_EQ(store.stored_.size(), after.committed);
		for (const auto &[seq, times] : store.stored_)
			EXPECT_EQ(times, 1) << seq;
	});
	EXPECT_TRUE(log.contains(std::to_string(after.written_off) + " entries could not be stored")) << log.joined();
	EXPECT_TRUE(log.contains("Audit log stopped: 3000 entries pushed, " + std::to_string(after.committed) + " stored"))
		<< log.joined();
}

// A store that fails for good is not called again: the log says so once,
// shows it down, writes off what comes without filling the queue, answers
// a flush at once and stops without the grace time.
TEST_F(AuditOnFakeStore, AStoreThatFailsForGoodIsNotCalledAgainAndNotWaitedFor)
{
	start(4, 1000);
	LogCapture log;
	store_->change([](FakeStore &store) {
		store.refuse_next_ = 1;
		store.fail_for_good_ = true;
		store.store_front_ = 10;
	});
	push(300);
	ASSERT_TRUE(store_->wait_for([](FakeStore &store) { return store.for_good_.load(); }));
	size_t calls = 0;
	store_->change([&](FakeStore &store) { calls = store.calls_; });
	EXPECT_TRUE(zelq_test::wait_until([&] { return stats().connected == 0; }, std::chrono::seconds(5)));
	push(5000);  // five times the queue
	EXPECT_EQ(flush(), -1);
	EXPECT_TRUE(zelq_test::wait_until(
		[&] { return stats().committed + stats().written_off == 5300; }, std::chrono::seconds(5)));
	const auto from = std::chrono::steady_clock::now();
	EXPECT_EQ(log_.stop(), -1);
	EXPECT_LT(std::chrono::steady_clock::now() - from, std::chrono::seconds(5));  // the grace is 10 s
	const zelq_audit_stats after = stats();
	EXPECT_GE(after.committed, 10u);
	EXPECT_EQ(after.committed + after.written_off, 5300u);
	store_->change([&](FakeStore &store) {
		EXPECT_LE(store.calls_, calls + 3);  // at most those the other committers had begun
		EXPECT_EQ(store.stored_.size(), after.committed);
	});
	EXPECT_EQ(log.count("Audit store fake can no longer be written to (refused by the test): writing off"), 1u)
		<< log.joined();
	EXPECT_EQ(log.count("unavailable"), 0u) << log.joined();
	EXPECT_TRUE(log.contains("Audit store fake could no longer be written to: " + std::to_string(after.written_off) +
		" entries could not be stored"))
		<< log.joined();
}

// A full queue makes pushers wait: counted, timed, and said in one line
// that names the store as the limit, however often it happens in 10 s.
TEST_F(AuditOnFakeStore, PushersWaitingForRoomAreCountedAndTheStoreNamedOnce)
{
	start(1, 4);
	LogCapture log;
	store_->change([](FakeStore &store) { store.hold_all_ = true; });
	// The writer goes on rendering into its open batch while the store holds
	// the first, so the queue fills after a batch of 16,384 more.
	std::thread pusher([this] {
		for (int i = 0; i < 20000; ++i)
			EXPECT_EQ(push_cot_entry("pressed", i, "", &log_), 0);
	});
	for (int i = 0; i < 1000 && stats().push_waits == 0; ++i)
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	EXPECT_GE(stats().push_waits, 1u);
	EXPECT_EQ(stats().committed, 0u);
	std::this_thread::sleep_for(std::chrono::milliseconds(20));
	store_->change([](FakeStore &store) { store.hold_all_ = false; });
	pusher.join();
	ASSERT_EQ(flush(), 0);
	const zelq_audit_stats after = stats();
	EXPECT_GE(after.push_waits, 1u);
	EXPECT_GE(after.push_wait_us, 20000u);
	EXPECT_GT(after.commit_rate, 0.0);
	EXPECT_LE(after.commit_rate, 20000.0);
	EXPECT_EQ(log.count("Audit store fake is the limit: the queue of 4 entries is full"), 1u) << log.joined();
	EXPECT_TRUE(store_->stored_once(20000));
}

}  // namespace
