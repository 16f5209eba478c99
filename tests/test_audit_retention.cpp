// Retention: the schedule (on a store of the test's own, with a clock of
// the test's own), the SQLite store's steps (which entries and tracks go,
// the file taking its freed pages again, a stop cutting a step short), and
// the whole log with a retention of seconds on a SQLite file.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "audit_log.h"
#include "audit_retention.h"
#include "support.h"
#include "zelq/audit.h"
#include "zelq/rco.h"

namespace {

using namespace std::chrono_literals;
using zelq::audit::AuditLog;
using zelq::audit::Backend;
using zelq::audit::Retention;
using zelq_test::LogCapture;
using zelq_test::SqliteFile;
using zelq_test::TempDir;
using zelq_test::wait_until;

constexpr int64_t kSecond = 1000000;

int64_t now_us()
{
	timeval tv{};
	gettimeofday(&tv, nullptr);
	return int64_t{tv.tv_sec} * kSecond + tv.tv_usec;
}

// ---- The schedule, on a store that only records ----

// Answers each step from `script` (entries removed, or -1 for a failure;
// 0 once it runs out), and can hold a step until a stop cancels it.
class RemovingStore : public Backend {
public:
	struct Call {
		int64_t cutoff_us;
		size_t max_rows;
	};

	bool open(std::string &) override { return true; }
	bool write_batch(zelq::audit::Batch, size_t &, std::string &) override { return true; }
	int64_t last_seq(const std::string &, std::string &) override { return 0; }
	int read_newest(size_t, zelq_audit_row_fn, void *) override { return 0; }
	int read_since(int64_t, size_t, zelq_audit_row_fn, void *) override { return 0; }
	void close() override {}
	std::string describe() const override { return "removing"; }
	bool supports_retention() const override { return true; }

	Removal remove_older_than(int64_t cutoff_us, size_t max_rows, std::string &error) override
	{
		std::unique_lock<std::mutex> lock(mutex_);
		calls_.push_back({cutoff_us, max_rows});
		if (on_step_)
			on_step_();
		changed_.notify_all();
		if (hold_) {
			changed_.wait(lock, [this] { return cancelled_; });
			return {};
		}
		if (script_.empty())
			return {};
		const int64_t n = script_.front();
		script_.pop_front();
		if (n < 0)
			error = "refused by the test";
		return {n, {}};
	}
	void cancel_removal() override
	{
		std::lock_guard<std::mutex> lock(mutex_);
		cancelled_ = true;
		changed_.notify_all();
	}

	template <typename Condition>
	bool wait_for(Condition condition)
	{
		std::unique_lock<std::mutex> lock(mutex_);
		return changed_.wait_for(lock, 10s, [&] { return condition(*this); });
	}

	std::mutex mutex_;
	std::condition_variable changed_;
	std::deque<int64_t> script_;
	std::vector<Call> calls_;
	std::function<void()> on_step_;  // called at each step, under mutex_
	bool hold_ = false;
	bool cancelled_ = false;
};

Retention::Settings keeping(int64_t keep_us, std::function<int64_t()> clock = {})
{
	return {.keep_us = keep_us, .step_rows = Retention::kStepRows, .now_us = std::move(clock), .committers_idle = {}};
}

struct TestClock {
	std::atomic<int64_t> now{1700000000 * kSecond};
	std::function<int64_t()> reader()
	{
		return [this] { return now.load(); };
	}
};

TEST(RetentionSchedule, APassStepsUntilAShortStepAndTheNextComesAPeriodLater)
{
	TestClock clock;
	auto store = std::make_shared<RemovingStore>();
	store->script_ = {1000, 1000, 7, 3};
	Retention retention;
	std::string error;
	Retention::Settings settings = keeping(2 * kSecond, clock.reader());
	settings.step_rows = 1000;
	ASSERT_TRUE(retention.start(store, std::move(settings), error)) << error;
	ASSERT_TRUE(store->wait_for([](RemovingStore &s) { return s.calls_.size() >= 3; }));
	const int64_t first_cutoff = clock.now - 2 * kSecond;
	clock.now += 7 * kSecond;
	ASSERT_TRUE(wait_until([&] { return retention.removed() == 2010; }, 10s)) << retention.removed();
	retention.stop();
	std::lock_guard<std::mutex> lock(store->mutex_);
	ASSERT_GE(store->calls_.size(), 4u);
	for (size_t i = 0; i < 3; ++i) {
		SCOPED_TRACE(i);
		EXPECT_EQ(store->calls_[i].cutoff_us, first_cutoff) << "one cutoff for the whole pass";
		EXPECT_EQ(store->calls_[i].max_rows, 1000u);
	}
	EXPECT_EQ(store->calls_[3].cutoff_us, first_cutoff + 7 * kSecond) << "the next pass, with the clock moved on";
	EXPECT_GE(retention.passes(), 2u);
}

// A step waits for the committers to be idle, looking again and again, but
// goes ahead after a while, so removing goes on under any load.
TEST(RetentionSchedule, AStepWaitsForIdleCommittersButNotForever)
{
	for (const bool idle : {false, true}) {
		SCOPED_TRACE(idle ? "idle" : "busy");
		auto store = std::make_shared<RemovingStore>();
		store->script_ = {Retention::kStepRows, 7};
		std::atomic<int> looks{0};
		std::vector<int> looks_before_step;
		Retention::Settings settings = keeping(kSecond);
		settings.committers_idle = [&] {
			++looks;
			return idle;
		};
		store->on_step_ = [&] { looks_before_step.push_back(looks.load()); };
		Retention retention;
		std::string error;
		ASSERT_TRUE(retention.start(store, std::move(settings), error)) << error;
		ASSERT_TRUE(wait_until([&] { return retention.removed() == Retention::kStepRows + 7; }, 10s));
		retention.stop();
		ASSERT_GE(looks_before_step.size(), 2u);
		if (idle) {
			EXPECT_EQ(looks_before_step[0], 1) << "one look, and the step began";
			EXPECT_EQ(looks_before_step[1], 2);
		} else {
			EXPECT_GE(looks_before_step[0], 5) << "it looked again while they were busy";
			EXPECT_GE(looks_before_step[1] - looks_before_step[0], 5);
		}
	}
}

TEST(RetentionSchedule, PassesComeEveryTenthOfTheRetentionWithin100MsAnd10s)
{
	const struct {
		int64_t keep_us;
		std::chrono::milliseconds period;
	} cases[] = {
		{1 * kSecond, 100ms},
		{2 * kSecond, 200ms},
		{45 * kSecond, 4500ms},
		{100 * kSecond, 10s},
		{90LL * 86400 * kSecond, 10s},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.keep_us);
		EXPECT_EQ(Retention::period_for(c.keep_us), c.period);
	}
}

TEST(RetentionSchedule, AFailingStoreIsSaidOnceAndSoIsItsRecovery)
{
	LogCapture log;
	auto store = std::make_shared<RemovingStore>();
	store->script_ = {-1, -1, -1, 5};
	Retention retention;
	std::string error;
	ASSERT_TRUE(retention.start(store, keeping(kSecond), error)) << error;
	ASSERT_TRUE(wait_until([&] { return retention.removed() == 5; }, 10s));
	retention.stop();
	EXPECT_EQ(log.count("Audit store removing: removing entries older than the retention failed: refused by the test"),
		1u)
		<< log.joined();
	EXPECT_EQ(log.count("Audit store removing: removing entries older than the retention works again"), 1u)
		<< log.joined();
	EXPECT_TRUE(log.contains("Audit store removing: entries older than 1s leave it, checked every 0.1 s"));
}

TEST(RetentionSchedule, AStopCancelsTheStepInProgress)
{
	auto store = std::make_shared<RemovingStore>();
	store->hold_ = true;
	Retention retention;
	std::string error;
	ASSERT_TRUE(retention.start(store, keeping(90LL * 86400 * kSecond), error)) << error;
	ASSERT_TRUE(store->wait_for([](RemovingStore &s) { return !s.calls_.empty(); }));
	zelq_test::returns_within(
		"stop",
		[&] {
			retention.stop();
			return 0;
		},
		5s);
	std::lock_guard<std::mutex> lock(store->mutex_);
	EXPECT_TRUE(store->cancelled_);
}

// ---- The SQLite store ----

// Pushes an entry of `correlation` (none when empty) timed `time_us`, with
// the classifiers the track row is made of and `padding` bytes of message.
int push_at(AuditLog &log, int64_t time_us, const std::string &correlation, size_t padding = 0)
{
	const timeval tv{static_cast<time_t>(time_us / kSecond), static_cast<suseconds_t>(time_us % kSecond)};
	zelq_auditentry *entry = zelq_auditentry_alloc2("s1", 3, 81, correlation.c_str(), &tv);
	if (!entry)
		return -1;
	zelq_auditentry_add_classifier2(entry, "GEO-target", "{\"value\":\"target\",\"inited_at\":\"%lld\"}",
		static_cast<long long>(time_us / 1000));
	zelq_auditentry_add_classifier2(entry, "GEO-CoT-trackid", "{\"value\":\"T-%s\"}", correlation.c_str());
	zelq_auditentry_add_classifier2(entry, "message", "{\"text\":\"%s\"}", std::string(padding, 'm').c_str());
	const int result = log.push(entry);
	__rco_ref(entry, -1, "", ZELQ_HERE);
	return result;
}

class SqliteRetention : public ::testing::Test {
protected:
	void TearDown() override { log_.stop(); }

	zelq_audit_options options(uint64_t retention_s = 0, unsigned busy_timeout_ms = 0)
	{
		zelq_audit_options options{};
		options.host_name = "test-host";
		options.retention_s = retention_s;
		options.busy_timeout_ms = busy_timeout_ms;
		options.stop_grace_ms = 2000;
		return options;
	}
	void start(const zelq_audit_options &opts) { ASSERT_EQ(log_.start(path_.c_str(), &opts), 0); }
	void flush()
	{
		ASSERT_EQ(zelq_test::returns_within(
					  "flush", [this] { return log_.flush(); }, 60s),
			0);
	}
	zelq_audit_stats stats()
	{
		zelq_audit_stats stats{};
		log_.stats(&stats);
		return stats;
	}
	// The first column of every row, joined by spaces.
	std::string column(const std::string &sql)
	{
		SqliteFile file(path_);
		std::string text;
		for (const auto &row : file.query(sql.c_str()).value_or(SqliteFile::Rows{}))
			text += (text.empty() ? "" : " ") + row.at(0);
		return text;
	}
	int64_t number(const std::string &sql) { return std::stoll(column(sql)); }

	TempDir dir_;
	std::string path_ = dir_.file("audit.db");
	AuditLog log_;
};

TEST_F(SqliteRetention, StepsTakeTheOldestFirstAndATrackGoesWithItsNewestEntry)
{
	start(options());
	const int64_t base = 1700000000 * kSecond;
	// Times in seconds from `base`: a has three old entries, b one old and
	// one new, c one new; the entry without a correlation has no track.
	const struct {
		int64_t at;
		const char *correlation;
	} pushed[] = {{50, ""}, {100, "a"}, {150, "b"}, {200, "a"}, {300, "a"}, {9000, "b"}, {9000, "c"}};
	for (const auto &p : pushed)
		ASSERT_EQ(push_at(log_, base + p.at * kSecond, p.correlation), 0);
	flush();
	const struct {
		size_t max_rows;
		int64_t removed;
		const char *entries_left;  // times of the entries left, oldest first
		const char *tracks_left;
	} steps[] = {
		{2, 2, "150 200 300 9000 9000", "a b c"},  // a keeps its row: its newest entry is still there
		{2, 2, "300 9000 9000", "a b c"},  // b's old entry goes, b stays for its new one
		{2, 1, "9000 9000", "b c"},  // a's newest goes, and a with it; fewer than asked: done
		{2, 0, "9000 9000", "b c"},
	};
	const std::shared_ptr<Backend> store = log_.backend();
	for (const auto &s : steps) {
		SCOPED_TRACE(s.entries_left);
		std::string error;
		EXPECT_EQ(store->remove_older_than(base + 1000 * kSecond, s.max_rows, error).entries, s.removed) << error;
		const std::string times =
			column("SELECT (time_us - 1700000000000000) / 1000000 FROM audit_entry ORDER BY time_us");
		EXPECT_EQ(times, s.entries_left);
		EXPECT_EQ(column("SELECT correlation FROM track ORDER BY correlation"), s.tracks_left);
	}
	EXPECT_EQ(column("SELECT events || ',' || (last_us / 1000000) FROM track WHERE correlation = 'b'"), "2,1700009000")
		<< "a track that stays keeps its summary";
}

// A track whose newest entry (pushed last) leaves while entries of it
// timed later stay names the newest of those by push order, and readers
// still find it; a track whose last time ties with the latest entry a step
// removed stays while an entry of it with that time does.
TEST_F(SqliteRetention, ATrackThatStaysNamesItsNewestEntryLeft)
{
	start(options());
	const int64_t base = 1700000000 * kSecond;
	const struct {
		int64_t at;
		const char *correlation;
	} pushed[] = {{300, "a"}, {100, "a"}, {300, "b"}, {250, "b"}, {100, "b"}, {150, "c"}, {190, "d"}, {190, "e"},
		{190, "e"}};
	for (const auto &p : pushed)
		ASSERT_EQ(push_at(log_, base + p.at * kSecond, p.correlation), 0);
	flush();
	const struct {
		size_t max_rows;
		const char *tracks_left;  // correlation:time of the entry last_id names
	} steps[] = {
		{5, "a:300 b:250 e:190"},  // a100 b100 c150 d190 and e's first leave
		{10, "a:300 b:250"},
	};
	const std::shared_ptr<Backend> store = log_.backend();
	for (const auto &s : steps) {
		SCOPED_TRACE(s.tracks_left);
		std::string error;
		EXPECT_GE(store->remove_older_than(base + 200 * kSecond, s.max_rows, error).entries, 0) << error;
		EXPECT_EQ(column("SELECT t.correlation || ':' || coalesce((e.time_us - 1700000000000000) / 1000000, 'gone')"
				 " FROM track t LEFT JOIN audit_entry e ON e.id = t.last_id ORDER BY t.correlation"),
			s.tracks_left);
	}
	const auto count = [](void *, const zelq_audit_track *) { return 0; };
	EXPECT_EQ(store->read_tracks({zelq::audit::TrackWalk::kNewest, 0, 10, {}}, count, nullptr), 2)
		<< "the readers find every track left";
}

TEST_F(SqliteRetention, TheFileTakesItsFreedPagesBeforeItGrows)
{
	start(options());
	constexpr int kEntries = 3000;
	const int64_t old = 1700000000 * kSecond;
	for (int i = 0; i < kEntries; ++i)
		ASSERT_EQ(push_at(log_, old + i, "t" + std::to_string(i % 50), 500), 0);
	flush();
	const int64_t full = number("PRAGMA page_count");
	const std::shared_ptr<Backend> store = log_.backend();
	std::string error;
	for (int64_t n = 1; n > 0;)
		ASSERT_GE(n = store->remove_older_than(old + kSecond, 1000, error).entries, 0) << error;
	EXPECT_EQ(number("SELECT count(*) FROM audit_entry"), 0);
	EXPECT_GT(number("PRAGMA freelist_count"), full / 2) << "the pages go to the free list";
	for (int i = 0; i < kEntries; ++i)
		ASSERT_EQ(push_at(log_, old + 10 * kSecond + i, "t" + std::to_string(i % 50), 500), 0);
	flush();
	EXPECT_LE(number("PRAGMA page_count"), full + full / 50) << "as many entries again fit in the freed pages";
}

// Another program holds the write lock: the step waits for it, as a batch
// would, but a stop does not wait with it.
TEST_F(SqliteRetention, AStopCutsShortAStepWaitingForAnotherProgramsLock)
{
	start(options(0, 60000));
	ASSERT_EQ(push_at(log_, 1700000000 * kSecond, "a"), 0);
	flush();
	sqlite3 *other = nullptr;
	ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
	ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
	Retention retention;
	std::string error;
	ASSERT_TRUE(retention.start(log_.backend(), keeping(kSecond), error)) << error;
	std::this_thread::sleep_for(200ms);  // the step is waiting for the lock now
	const auto begun = std::chrono::steady_clock::now();
	zelq_test::returns_within(
		"stop",
		[&] {
			retention.stop();
			return 0;
		},
		10s);
	EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
	EXPECT_EQ(retention.removed(), 0u);
	sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
	sqlite3_close(other);
	EXPECT_EQ(number("SELECT count(*) FROM audit_entry"), 1) << "nothing removed by the step cut short";
}

// ---- The whole log ----

TEST_F(SqliteRetention, OldEntriesAndTheirTracksLeaveWhileTheLogRunsAndNewOnesStay)
{
	const int64_t now = now_us(), hour = 3600 * kSecond;
	start(options());
	for (int i = 0; i < 3000; ++i)
		ASSERT_EQ(push_at(log_, now - 2 * hour + i, "old-" + std::to_string(i % 300)), 0);
	for (int i = 0; i < 10; ++i)
		ASSERT_EQ(push_at(log_, now + hour + i, i % 2 ? "new" : "old-7"), 0);
	flush();
	ASSERT_EQ(log_.stop(), 0);

	// What was in the file goes at the start; what comes older goes while
	// the log runs; the entries timed an hour ahead stay.
	start(options(1));
	ASSERT_TRUE(wait_until([&] { return stats().removed == 3000; }, 30s)) << stats().removed;
	for (int i = 0; i < 500; ++i)
		ASSERT_EQ(push_at(log_, now - hour + i, "later-" + std::to_string(i % 5)), 0);
	flush();
	ASSERT_TRUE(wait_until([&] { return stats().removed == 3500; }, 30s)) << stats().removed;
	EXPECT_EQ(number("SELECT count(*) FROM audit_entry"), 10);
	EXPECT_EQ(column("SELECT correlation || ':' || events FROM track ORDER BY correlation"), "new:5 old-7:15");
	std::vector<int64_t> ids;
	EXPECT_EQ(zelq_test::returns_within(
				  "read",
				  [&] {
					  return log_.backend()->read_newest(
						  20,
						  [](void *arg, const zelq_audit_row *row) {
							  static_cast<std::vector<int64_t> *>(arg)->push_back(row->time_us);
							  return 0;
						  },
						  &ids);
				  },
				  10s),
		10);
	const zelq_audit_stats s = stats();
	EXPECT_EQ(s.committed, 500u);
	EXPECT_EQ(s.written_off, 0u) << "removed entries are not written off";
	EXPECT_EQ(log_.stop(), 0);
}

TEST_F(SqliteRetention, AStopWhileOldEntriesAreLeavingKeepsItsGrace)
{
	constexpr uint64_t kOld = 50000;
	const int64_t old = now_us() - 3600 * kSecond;
	start(options());
	for (uint64_t i = 0; i < kOld; ++i)
		ASSERT_EQ(push_at(log_, old + static_cast<int64_t>(i), "t" + std::to_string(i % 100)), 0);
	for (int i = 0; i < 10; ++i)
		ASSERT_EQ(push_at(log_, now_us() + 3600 * kSecond, "new"), 0);
	flush();
	ASSERT_EQ(log_.stop(), 0);

	start(options(60));
	ASSERT_TRUE(wait_until([&] { return stats().removed > 0; }, 30s));
	// Readers go on while entries leave.
	EXPECT_EQ(zelq_test::returns_within(
				  "read",
				  [&] {
					  return log_.backend()->read_newest(
						  10, [](void *, const zelq_audit_row *) { return 0; }, nullptr);
				  },
				  10s),
		10);
	ASSERT_EQ(push_at(log_, now_us(), "during"), 0);
	const auto begun = std::chrono::steady_clock::now();
	EXPECT_EQ(zelq_test::returns_within(
				  "stop", [&] { return log_.stop(); }, 30s),
		0);
	EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s) << "the stop's grace";
	const uint64_t removed = stats().removed;
	EXPECT_LT(removed, kOld) << "stopped while entries were leaving";
	EXPECT_EQ(number("SELECT count(*) FROM audit_entry"), static_cast<int64_t>(kOld - removed + 11));
}

TEST(AuditLogRetention, AStoreThatCannotRemoveIsRefusedAtTheStart)
{
	class Keeping : public RemovingStore {
	public:
		bool supports_retention() const override { return false; }
	};
	LogCapture log;
	AuditLog audit;
	zelq_audit_options options{};
	options.retention_s = 86400;
	EXPECT_EQ(audit.start(std::make_shared<Keeping>(), &options), -1);
	EXPECT_TRUE(
		log.contains("Audit store removing cannot remove old entries: audit_retention works with SQLite and PostgreSQL"
			     " stores only"))
		<< log.joined();
	options.retention_s = 0;
	EXPECT_EQ(audit.start(std::make_shared<Keeping>(), &options), 0) << "without a retention it starts";
	EXPECT_EQ(audit.stop(), 0);
}

}  // namespace
