// The audit store's push-to-commit throughput next to the sensor's per-
// datagram parse, in one run: the store has to keep ahead of the sensors
// feeding it (goal: entries/s of the store at least twice parses/s).
//
//  BM_StorePushToCommit/0   entries shaped like the CoT sensor's (7
//                           classifiers, about 600 bytes, 2 witnesses, 2
//                           snapshots), built, pushed in runs of 8192 and
//                           flushed; one SQLite file in WAL mode
//  BM_StorePushToCommit/1   the same with the index on correlation
//  BM_StoreSensorShaped     entries as the CoT sensor makes them: the same 7
//                           classifiers with an empty message (about 270
//                           bytes), 0, 1 or 2 witnesses and snapshots in turn
//  BM_StoreFourSensors      the same entries pushed by four threads at once,
//                           as four sensors would, each with its own 1,000
//                           tracks: what the store takes when one pushing
//                           thread is not what limits it; /8192 flushes
//                           after each run of 8,192 entries like the cases
//                           above, /65536 pushes eight times as many per run,
//                           so batches grow as under sustained load and the
//                           wait for the last batch weighs less
//
// The store benchmarks also report CPU time per entry, read from /proc, of
// the writer thread (render_us: JSON checks and rendering), of the committer
// thread that writes batches to SQLite (commit_us: inserts, track upserts,
// commits) and of the checkpointer thread (checkpoint_us), and the mean batch
// size (batch); the CPU column is the pushing thread's.
//  BM_StoreRetention/0      BM_StorePushToCommit/0's entries, for 5 s
//  BM_StoreRetention/1      the same entries timed an hour back on a store
//                           keeping 1 s, so old entries leave all the time
//                           (a pass every 100 ms) while the store commits;
//                           removed_share is the entries removed per entry
//                           committed in that time and retention_us the
//                           retention thread's CPU time per entry removed
//  BM_StoreRetentionAtRate/R  the removing case's entries offered at R a
//                           second (a slice every 10 ms) for 5 s: whether
//                           removing keeps up (removed_share near 1, and the
//                           file as large at the end, file_mb_end, as half
//                           way through, file_mb_half)
//  BM_StoreRetentionBacklog a store of 200,000 due entries opened with
//                           the retention and nothing pushed: entries
//                           removed per second when the committer is idle
//  BM_EntryBuild            an entry as the CoT sensor builds it (its 7
//                           classifiers), dropped without a push
//  BM_StoreAgainstPlainInsert/N
//                           the store next to the plain way of writing the
//                           same rows, round by round: a round of 65,536
//                           sensor-shaped entries of N sensors (1,000 tracks
//                           each) is made untimed, pushed and flushed (the
//                           store, track upserts included); then its rows
//                           are read back from the store's file and written
//                           into a second file of the same schema by one
//                           prepared single-row INSERT, in the same
//                           transactions as the store's (one per stored_us),
//                           without track rows (the plain insert). Its
//                           checkpoints run untimed after each round, so it
//                           costs its inserts and commits alone. Reports
//                           both rates, x_plain_insert (store / plain; goal
//                           at least 0.8) and plain_us, the plain insert's
//                           CPU time per entry, next to commit_us
//  BM_CotSizedParse         zelq_xml_read_memory, the sensor's two queries,
//                           four attribute reads and close, on a 344-byte event
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <sys/time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "thread_cpu.h"
#include "zelq/audit.h"
#include "zelq/logger.h"
#include "zelq/rco.h"
#include "zelq/xml.h"

namespace {

constexpr int kRun = 8192;
constexpr int kTracks = 1000;

std::string g_dir;

std::string cot_event_344()
{
	std::string text =
		"<event version=\"2.0\" uid=\"RADAR-7.T0042\" type=\"a-h-G-U-C\" how=\"m-g\" "
		"time=\"2024-05-01T10:00:00.000Z\" start=\"2024-05-01T10:00:00.000Z\" "
		"stale=\"2024-05-01T10:05:00.000Z\">"
		"<point lat=\"48.858370\" lon=\"2.294481\" hae=\"35.0\" ce=\"9.9\" le=\"9.9\"/><detail><remarks>";
	const std::string tail = "</remarks></detail></event>";
	while (text.size() + tail.size() < 344)
		text += 'x';
	return text + tail;
}

using zelq_bench::thread_cpu_ns;

struct ThreadClock {
	static constexpr const char *kThreads[][2] = {
		{"render_us", "zelq-audit"}, {"commit_us", "zelq-audit-db"}, {"checkpoint_us", "zelq-checkpoint"}};
	double start[3] = {thread_cpu_ns(kThreads[0][1]), thread_cpu_ns(kThreads[1][1]), thread_cpu_ns(kThreads[2][1])};

	void report(benchmark::State &state, double entries) const
	{
		if (entries <= 0)
			return;
		for (size_t i = 0; i < std::size(kThreads); ++i)
			state.counters[kThreads[i][0]] = (thread_cpu_ns(kThreads[i][1]) - start[i]) / 1000.0 / entries;
		zelq_audit_stats stats{};
		zelq_auditlog_stats(&stats);
		if (stats.batches > 0)
			state.counters["batch"] = static_cast<double>(stats.committed) / static_cast<double>(stats.batches);
	}
};

// `sensor` picks the sensor's own kTracks tracks: sensors never share a track.
// The entry is timed `age_s` seconds ago; the caller owns it.
zelq_auditentry *make_entry(int n, const std::string &padding, int devices = 2, int sensor = 0, long age_s = 0)
{
	char correlation[40];
	std::snprintf(correlation, sizeof(correlation), "6a1f3c2e-0000-1000-8000-%012d",
		sensor * kTracks + n % kTracks);
	timeval now{};
	gettimeofday(&now, nullptr);
	now.tv_sec -= age_s;
	zelq_auditentry *entry = zelq_auditentry_alloc2("7a", 3, 81, correlation, &now);
	zelq_auditentry_add_classifier2(entry, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
	zelq_auditentry_add_classifier2(entry, "EVENT-DESTINATION", "{\"value\":\"%d\"}", 2);
	zelq_auditentry_add_classifier2(entry, "GEO-target",
		"{\"value\":\"target\",\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}", 1714557600L, 123L,
		static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec / 1000));
	zelq_auditentry_add_classifier2(entry, "GEO-lat", "{\"value\":\"%.6f\"}", 48.85837);
	zelq_auditentry_add_classifier2(entry, "GEO-lng", "{\"value\":\"%.6f\"}", 2.294481);
	zelq_auditentry_add_classifier2(entry, "GEO-CoT-trackid", "{\"value\":\"RADAR-%d.T%04d\"}",
		7 + sensor, n % kTracks);
	if (padding.empty())
		zelq_auditentry_add_classifier2(entry, "message", "{\"text\":\"\"}");
	else
		zelq_auditentry_add_classifier2(entry, "message", "{\"text\":\"%d %s\"}", n, padding.c_str());
	static const char *const kCameras[] = {"cam-1", "cam-2"};
	for (int d = 0; d < devices; ++d) {
		zelq_auditentry_add_witness(entry, kCameras[d]);
		zelq_auditentry_add_snapshot_w_retry(entry, kCameras[d], 0);
	}
	return entry;
}

void push_entry(int n, const std::string &padding, int devices = 2, int sensor = 0, long age_s = 0)
{
	zelq_auditentry *entry = make_entry(n, padding, devices, sensor, age_s);
	zelq_auditlog_push(entry);
	__rco_ref(entry, -1, "", ZELQ_HERE);
}

// A fresh file of the benchmark folder.
std::string fresh_path(const char *name)
{
	static int store_number = 0;
	return g_dir + "/" + name + "-" + std::to_string(++store_number) + ".db";
}

// Starts the store on the file at `path`; false (and the benchmark skipped)
// when it does not start.
bool start_store_at(benchmark::State &state, const std::string &path, int index_correlation = 0,
	uint64_t retention_s = 0)
{
	zelq_audit_options options{};
	options.index_correlation = index_correlation;
	options.retention_s = retention_s;
	options.host_name = "bench";
	if (zelq_auditlog_start(path.c_str(), &options) != 0) {
		state.SkipWithError("the store did not start");
		return false;
	}
	return true;
}

// The same on a fresh file, whose path goes to `path_out` when asked.
bool start_store(benchmark::State &state, const char *name, int index_correlation = 0, uint64_t retention_s = 0,
	std::string *path_out = nullptr)
{
	const std::string path = fresh_path(name);
	if (path_out)
		*path_out = path;
	return start_store_at(state, path, index_correlation, retention_s);
}

void BM_StorePushToCommit(benchmark::State &state)
{
	if (!start_store(state, "audit", static_cast<int>(state.range(0))))
		return;
	// Brings the classifiers of one entry to about 600 bytes.
	const std::string padding(300, 'm');
	int n = 0;
	const ThreadClock clock;
	for (auto _ : state) {
		for (int i = 0; i < kRun; ++i)
			push_entry(n++, padding);
		zelq_auditlog_flush();
	}
	clock.report(state, static_cast<double>(n));
	state.SetItemsProcessed(state.iterations() * kRun);
	zelq_auditlog_stop();
}
BENCHMARK(BM_StorePushToCommit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreRetention(benchmark::State &state)
{
	const bool removing = state.range(0) != 0;
	if (!start_store(state, "retention", 0, removing ? 1 : 0))
		return;
	const std::string padding(300, 'm');
	const long age_s = removing ? 3600 : 0;
	int n = 0;
	const ThreadClock clock;
	const double retention_start = thread_cpu_ns("zelq-retention");
	zelq_audit_stats before{};
	zelq_auditlog_stats(&before);
	for (auto _ : state) {
		for (int i = 0; i < kRun; ++i)
			push_entry(n++, padding, 2, 0, age_s);
		zelq_auditlog_flush();
	}
	zelq_audit_stats after{};
	zelq_auditlog_stats(&after);
	clock.report(state, static_cast<double>(n));
	const double removed = static_cast<double>(after.removed - before.removed);
	state.counters["removed_share"] = removed / static_cast<double>(n);
	if (removed > 0)
		state.counters["retention_us"] = (thread_cpu_ns("zelq-retention") - retention_start) / 1000.0 / removed;
	state.SetItemsProcessed(state.iterations() * kRun);
	zelq_auditlog_stop();
}
BENCHMARK(BM_StoreRetention)->Arg(0)->Arg(1)->MinTime(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreRetentionAtRate(benchmark::State &state)
{
	std::string path;
	if (!start_store(state, "retention-rate", 0, 1, &path))
		return;
	const std::string padding(300, 'm');
	const int per_slice = static_cast<int>(state.range(0) / 100);
	const auto file_mb = [&] {
		std::error_code ec;
		return static_cast<double>(std::filesystem::file_size(path, ec)) / 1e6;
	};
	int n = 0;
	const ThreadClock clock;
	for (auto _ : state) {
		const auto begun = std::chrono::steady_clock::now();
		for (int slice = 0; slice < 500; ++slice) {
			for (int i = 0; i < per_slice; ++i)
				push_entry(n++, padding, 2, 0, 3600);
			std::this_thread::sleep_until(begun + (slice + 1) * std::chrono::milliseconds(10));
			if (slice == 249)
				state.counters["file_mb_half"] = file_mb();
		}
		zelq_auditlog_flush();
	}
	state.counters["file_mb_end"] = file_mb();
	// What has been committed for a pass period (100 ms) leaves at the
	// next pass: wait for it before counting.
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	zelq_audit_stats stats{};
	zelq_auditlog_stats(&stats);
	clock.report(state, static_cast<double>(n));
	state.counters["removed_share"] = static_cast<double>(stats.removed) / static_cast<double>(n);
	state.SetItemsProcessed(n);
	zelq_auditlog_stop();
}
BENCHMARK(BM_StoreRetentionAtRate)
	->Arg(25000)
	->Arg(50000)
	->Arg(100000)
	->Iterations(1)
	->Unit(benchmark::kMillisecond)
	->UseRealTime();

// A store of 200,000 entries an hour old opened with a retention of 1 s and
// nothing pushed: how fast a backlog goes when the committer is idle.
void BM_StoreRetentionBacklog(benchmark::State &state)
{
	constexpr int kBacklog = 200000;
	const std::string padding(300, 'm');
	std::string path;
	for (auto _ : state) {
		state.PauseTiming();
		if (!start_store(state, "retention-backlog", 0, 0, &path))
			return;
		for (int n = 0; n < kBacklog; ++n)
			push_entry(n, padding, 2, 0, 3600);
		zelq_auditlog_flush();
		zelq_auditlog_stop();
		zelq_audit_options options{};
		options.host_name = "bench";
		options.retention_s = 1;
		state.ResumeTiming();
		if (zelq_auditlog_start(path.c_str(), &options) != 0) {
			state.SkipWithError("the store did not start");
			return;
		}
		zelq_audit_stats stats{};
		do {
			std::this_thread::sleep_for(std::chrono::milliseconds(1));
			zelq_auditlog_stats(&stats);
		} while (stats.removed < kBacklog);
		zelq_auditlog_stop();
	}
	state.SetItemsProcessed(state.iterations() * kBacklog);
}
BENCHMARK(BM_StoreRetentionBacklog)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreSensorShaped(benchmark::State &state)
{
	if (!start_store(state, "sensor"))
		return;
	int n = 0;
	const ThreadClock clock;
	for (auto _ : state) {
		for (int i = 0; i < kRun; ++i, ++n)
			push_entry(n, "", n % 3);
		zelq_auditlog_flush();
	}
	clock.report(state, static_cast<double>(n));
	state.SetItemsProcessed(state.iterations() * kRun);
	zelq_auditlog_stop();
}
BENCHMARK(BM_StoreSensorShaped)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StoreFourSensors(benchmark::State &state)
{
	constexpr int kSensors = 4;
	if (!start_store(state, "four"))
		return;
	const int run = static_cast<int>(state.range(0));
	int base = 0;
	const ThreadClock clock;
	for (auto _ : state) {
		std::vector<std::thread> sensors;
		for (int t = 0; t < kSensors; ++t) {
			sensors.emplace_back([t, base, run] {
				for (int i = t; i < run; i += kSensors)
					push_entry(base + i, "", (base + i) % 3, t);
			});
		}
		for (auto &sensor : sensors)
			sensor.join();
		zelq_auditlog_flush();
		base += run;
	}
	clock.report(state, static_cast<double>(base));
	state.SetItemsProcessed(state.iterations() * run);
	zelq_auditlog_stop();
}
BENCHMARK(BM_StoreFourSensors)->Arg(kRun)->Arg(8 * kRun)->Unit(benchmark::kMillisecond)->UseRealTime();

// What the sensor's thread spends on an entry before it pushes it: the
// entry, its seven classifiers as cot_create_event formats them, and the
// drop of the last reference (no store: nothing is pushed).
void BM_EntryBuild(benchmark::State &state)
{
	long n = 0;
	for (auto _ : state) {
		timeval now{1714557600 + n, 456000};
		zelq_auditentry *entry = zelq_auditentry_alloc2("7a", 3, 81, "6a1f3c2e-0000-1000-8000-000000000042", &now);
		zelq_auditentry_add_classifier2(entry, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
		zelq_auditentry_add_classifier2(entry, "EVENT-DESTINATION", "{\"value\":\"%d\"}", 2);
		zelq_auditentry_add_classifier2(entry, "GEO-target",
			"{\"value\":\"target\",\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}", 1714557600L, 123L,
			static_cast<long>(now.tv_sec), static_cast<long>(now.tv_usec / 1000));
		zelq_auditentry_add_classifier2(entry, "GEO-lat", "{\"value\":\"%.6f\"}",
			48.85837 + 1e-6 * static_cast<double>(n % 1000));
		zelq_auditentry_add_classifier2(entry, "GEO-lng", "{\"value\":\"%.6f\"}", 2.294481);
		zelq_auditentry_add_classifier2(entry, "GEO-CoT-trackid", "{\"value\":\"%s\"}", "RADAR-7.T0042");
		zelq_auditentry_add_classifier2(entry, "message", "{\"text\":\"\"}");
		__rco_ref(entry, -1, "", ZELQ_HERE);
		++n;
	}
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EntryBuild);

// ---- The store against a plain insert of the same rows ----

struct DbClose {
	void operator()(sqlite3 *db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
	void operator()(sqlite3_stmt *stmt) const { sqlite3_finalize(stmt); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

Db open_db(const std::string &path, int flags)
{
	sqlite3 *raw = nullptr;
	const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
	Db db(raw);
	return rc == SQLITE_OK ? std::move(db) : nullptr;
}

Stmt prepare(sqlite3 *db, const char *sql)
{
	sqlite3_stmt *stmt = nullptr;
	sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
	return Stmt(stmt);
}

bool exec_all(sqlite3 *db, std::initializer_list<const char *> sql)
{
	for (const char *one : sql)
		if (sqlite3_exec(db, one, nullptr, nullptr, nullptr) != SQLITE_OK)
			return false;
	return true;
}

// A row as the store wrote it.
struct PlainRow {
	std::string host, source, correlation, classifiers, witnesses, snapshots;
	int64_t seq = 0, time_us = 0, stored_us = 0;
	int type = 0, subtype = 0;
};

constexpr const char *kRowColumns =
	"host, seq, source, type, subtype, correlation, time_us, stored_us, classifiers, witnesses, snapshots";

std::string column_text(sqlite3_stmt *stmt, int column)
{
	const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, column));
	return text ? std::string(text, static_cast<size_t>(sqlite3_column_bytes(stmt, column))) : std::string();
}

// The store's rows after `last_id`, in id order, cut into its transactions
// (a transaction's rows share their stored_us); `last_id` moves on.
std::vector<std::vector<PlainRow>> stored_transactions(sqlite3 *db, int64_t &last_id)
{
	const Stmt select = prepare(db, (std::string("SELECT id, ") + kRowColumns +
						" FROM audit_entry WHERE id > ?1 ORDER BY id")
					       .c_str());
	std::vector<std::vector<PlainRow>> transactions;
	sqlite3_bind_int64(select.get(), 1, last_id);
	while (sqlite3_step(select.get()) == SQLITE_ROW) {
		sqlite3_stmt *s = select.get();
		last_id = sqlite3_column_int64(s, 0);
		PlainRow row{column_text(s, 1), column_text(s, 3), column_text(s, 6), column_text(s, 9), column_text(s, 10),
			column_text(s, 11), sqlite3_column_int64(s, 2), sqlite3_column_int64(s, 7), sqlite3_column_int64(s, 8),
			sqlite3_column_int(s, 4), sqlite3_column_int(s, 5)};
		if (transactions.empty() || transactions.back().back().stored_us != row.stored_us)
			transactions.emplace_back();
		transactions.back().push_back(std::move(row));
	}
	return transactions;
}

void bind_text(sqlite3_stmt *stmt, int index, const std::string &text)
{
	sqlite3_bind_text64(stmt, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

// One prepared single-row INSERT per row, one transaction per store
// transaction. False on a fault.
bool plain_insert(sqlite3 *db, sqlite3_stmt *insert, const std::vector<std::vector<PlainRow>> &transactions)
{
	for (const auto &transaction : transactions) {
		if (sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
			return false;
		for (const PlainRow &row : transaction) {
			bind_text(insert, 1, row.host);
			sqlite3_bind_int64(insert, 2, row.seq);
			bind_text(insert, 3, row.source);
			sqlite3_bind_int(insert, 4, row.type);
			sqlite3_bind_int(insert, 5, row.subtype);
			bind_text(insert, 6, row.correlation);
			sqlite3_bind_int64(insert, 7, row.time_us);
			sqlite3_bind_int64(insert, 8, row.stored_us);
			bind_text(insert, 9, row.classifiers);
			bind_text(insert, 10, row.witnesses);
			bind_text(insert, 11, row.snapshots);
			const int rc = sqlite3_step(insert);
			sqlite3_reset(insert);
			if (rc != SQLITE_DONE)
				return false;
		}
		if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
			return false;
	}
	return true;
}

void BM_StoreAgainstPlainInsert(benchmark::State &state)
{
	constexpr int kRound = 65536;
	const int sensors = static_cast<int>(state.range(0));
	// The store makes the plain file's schema, so both meet the same table
	// and index.
	const std::string plain_path = fresh_path("plain"), store_path = fresh_path("store");
	if (!start_store_at(state, plain_path))
		return;
	zelq_auditlog_stop();
	// The plain connection as the store sets its own up, but its
	// checkpoints are left to the untimed end of each round.
	const Db plain = open_db(plain_path, SQLITE_OPEN_READWRITE);
	if (!plain || !exec_all(plain.get(), {"PRAGMA cache_size = -32768", "PRAGMA journal_mode = WAL",
						     "PRAGMA synchronous = NORMAL", "PRAGMA journal_size_limit = 33554432",
						     "PRAGMA wal_autocheckpoint = 0"})) {
		state.SkipWithError("the plain file did not open");
		return;
	}
	const Stmt insert = prepare(plain.get(), (std::string("INSERT INTO audit_entry (") + kRowColumns +
							 ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)")
							.c_str());
	if (!insert || !start_store_at(state, store_path))
		return;
	const Db store_reader = open_db(store_path, SQLITE_OPEN_READONLY);
	std::vector<zelq_auditentry *> entries;
	int n = 0;
	int64_t last_id = 0;
	bool ok = true;
	std::chrono::duration<double> store_wall{0}, plain_wall{0};
	double plain_cpu = 0;
	const ThreadClock clock;
	for (auto _ : state) {
		state.PauseTiming();
		for (int i = 0; i < kRound; ++i, ++n)
			entries.push_back(make_entry(n / sensors, "", n % 3, n % sensors));
		state.ResumeTiming();
		const auto store_start = std::chrono::steady_clock::now();
		for (zelq_auditentry *entry : entries)
			zelq_auditlog_push(entry);
		zelq_auditlog_flush();
		store_wall += std::chrono::steady_clock::now() - store_start;
		state.PauseTiming();
		for (zelq_auditentry *entry : entries)
			__rco_ref(entry, -1, "", ZELQ_HERE);
		entries.clear();
		const auto transactions = stored_transactions(store_reader.get(), last_id);
		state.ResumeTiming();
		const auto plain_start = std::chrono::steady_clock::now();
		const double cpu_start = zelq_bench::this_thread_cpu_seconds();
		ok = plain_insert(plain.get(), insert.get(), transactions) && ok;
		plain_cpu += zelq_bench::this_thread_cpu_seconds() - cpu_start;
		plain_wall += std::chrono::steady_clock::now() - plain_start;
		state.PauseTiming();
		ok = sqlite3_wal_checkpoint_v2(plain.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) ==
			     SQLITE_OK &&
		     ok;
		state.ResumeTiming();
	}
	const double items = static_cast<double>(state.iterations()) * kRound;
	clock.report(state, items);
	zelq_auditlog_stop();
	if (!ok || last_id != static_cast<int64_t>(items)) {
		state.SkipWithError("the plain insert failed, or the store holds other rows than were pushed");
		return;
	}
	const double store_rate = items / store_wall.count(), plain_rate = items / plain_wall.count();
	state.counters["store_per_s"] = store_rate;
	state.counters["plain_per_s"] = plain_rate;
	state.counters["plain_us"] = plain_cpu * 1e6 / items;
	state.counters["x_plain_insert"] = store_rate / plain_rate;
	state.SetItemsProcessed(state.iterations() * kRound);
}
BENCHMARK(BM_StoreAgainstPlainInsert)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

void BM_CotSizedParse(benchmark::State &state)
{
	const std::string text = cot_event_344();
	for (auto _ : state) {
		zelq_xml_doc *doc = zelq_xml_read_memory(text.data(), text.size());
		zelq_xml_xpath_results *events = zelq_xml_query(doc, "/*[local-name() = 'event']");
		zelq_xml_xpath_results *points = zelq_xml_query(doc, "/*[local-name() = 'event']/*[local-name() = 'point']");
		zelq_xml_node *event = zelq_xml_xpath_get_first_result(events);
		zelq_xml_node *point = zelq_xml_xpath_get_first_result(points);
		const char *uid = zelq_xml_get_attribute(event, "uid");
		const char *type = zelq_xml_get_attribute(event, "type");
		const char *lat = zelq_xml_get_attribute(point, "lat");
		const char *lon = zelq_xml_get_attribute(point, "lon");
		benchmark::DoNotOptimize(uid);
		benchmark::DoNotOptimize(lon);
		zelq_xml_free_attr(uid);
		zelq_xml_free_attr(type);
		zelq_xml_free_attr(lat);
		zelq_xml_free_attr(lon);
		zelq_xml_xpath_results_free(points);
		zelq_xml_xpath_results_free(events);
		zelq_xml_close(doc);
	}
	state.SetItemsProcessed(state.iterations());
	state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_CotSizedParse)->UseRealTime();

class RateReporter : public benchmark::ConsoleReporter {
public:
	void ReportRuns(const std::vector<Run> &runs) override
	{
		// With repetitions the median stands for the benchmark.
		for (const auto &run : runs) {
			const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
			if (run.error_occurred || (run.run_type != Run::RT_Iteration && !median))
				continue;
			auto it = run.counters.find("items_per_second");
			if (it != run.counters.end())
				rates_[run.run_name.str()] = it->second;
			for (const char *name : {"x_plain_insert", "store_per_s", "plain_per_s"})
				if (auto c = run.counters.find(name); c != run.counters.end())
					counters_[run.run_name.str() + " " + name] = c->second;
		}
		ConsoleReporter::ReportRuns(runs);
	}

	void print_ratio(const char *what, const char *store, const char *parse, double goal) const
	{
		auto a = rates_.find(store);
		auto b = rates_.find(parse);
		if (a == rates_.end() || b == rates_.end() || b->second <= 0)
			return;
		const double ratio = a->second / b->second;
		std::printf("ratio %-34s %6.2fx  (%.0f entries/s / %.0f parses/s; goal >= %.1fx) %s\n", what, ratio,
			a->second, b->second, goal, ratio >= goal ? "met" : "MISSED");
	}

	// A ratio the benchmark measured itself, side by side in its rounds.
	void print_measured(const char *what, const char *run, double goal) const
	{
		const std::string name(run);
		auto ratio = counters_.find(name + " x_plain_insert");
		auto store = counters_.find(name + " store_per_s");
		auto plain = counters_.find(name + " plain_per_s");
		if (ratio == counters_.end() || store == counters_.end() || plain == counters_.end())
			return;
		std::printf("ratio %-34s %6.2fx  (%.0f entries/s / %.0f rows/s; goal >= %.1fx) %s\n", what, ratio->second,
			store->second, plain->second, goal, ratio->second >= goal ? "met" : "MISSED");
	}

private:
	std::map<std::string, double> rates_;
	std::map<std::string, double> counters_;
};

}  // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	char dir_template[] = "/tmp/zelq-bench-audit-XXXXXX";
	const char *dir = mkdtemp(dir_template);
	if (!dir) {
		std::perror("mkdtemp");
		return 1;
	}
	g_dir = dir;
	zelq_log_stderr(0);  // the store's start and stop lines would break up the table
	RateReporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	reporter.print_ratio("store / parse", "BM_StorePushToCommit/0/real_time", "BM_CotSizedParse/real_time", 2.0);
	reporter.print_ratio("store, correlation index / parse", "BM_StorePushToCommit/1/real_time",
		"BM_CotSizedParse/real_time", 2.0);
	reporter.print_ratio("store, sensor-shaped / parse", "BM_StoreSensorShaped/real_time",
		"BM_CotSizedParse/real_time", 2.0);
	reporter.print_ratio("store, four sensors / parse", "BM_StoreFourSensors/8192/real_time",
		"BM_CotSizedParse/real_time", 2.0);
	reporter.print_ratio("store, four sensors, sustained / parse", "BM_StoreFourSensors/65536/real_time",
		"BM_CotSizedParse/real_time", 2.0);
	reporter.print_ratio("store while old entries leave / none leave", "BM_StoreRetention/1/min_time:5.000/real_time",
		"BM_StoreRetention/0/min_time:5.000/real_time", 0.9);
	reporter.print_measured("store / plain insert, 1 sensor", "BM_StoreAgainstPlainInsert/1/iterations:6/real_time",
		0.8);
	reporter.print_measured("store / plain insert, 4 sensors", "BM_StoreAgainstPlainInsert/4/iterations:6/real_time",
		0.8);
	benchmark::Shutdown();
	std::filesystem::remove_all(g_dir);
	return 0;
}
