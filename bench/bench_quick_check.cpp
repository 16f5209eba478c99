// What the SQLite store's quick check costs on a large store, in one run:
//
//  BM_QuickCheck            one PRAGMA quick_check over the whole store file
//                           on a read-only connection, as the store's check
//                           thread runs it (the file in the page cache, as
//                           on a host that has just written it)
//  BM_CommitRate/0          entries pushed and committed into a fresh copy
//                           of that store with the check off
//  BM_CommitRate/1          the same while the store checks the file back to
//                           back (an interval of 1 ms), so every commit of
//                           the run meets a check in progress
//
// The commit rates also report the longest time with no commit while the
// entries went in (stall_ms), the largest -wal seen (wal_mb: a check's
// snapshot keeps the WAL from being reset), and for /1 the check thread's
// CPU time over the run's time (check_busy: 1 means a check ran all along),
// the checks that finished during the run and their mean time (check_s).
//
// The store is ZELQ_BENCH_STORE (default: a file in a fresh folder under
// /tmp, removed at the end), filled with entries shaped like the CoT
// sensor's (about 600 bytes of classifiers) until it holds
// ZELQ_BENCH_STORE_MB megabytes (default 128, so bench/micro.sh stays
// short); bench/quick_check.sh runs it on 1024.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "thread_cpu.h"
#include "zelq/audit.h"
#include "zelq/logger.h"
#include "zelq/rco.h"

namespace {

constexpr int kTracks = 1000;
constexpr int kRun = 8192;
constexpr int kRateEntries = 300000;

std::string g_store;

int64_t file_size(const std::string &path)
{
	struct stat st {};
	return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The copy's pages on disk before a run, so the kernel's write-back of
// them does not share the run's disk time.
bool sync_file(const std::string &path)
{
	const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
	const bool ok = fd >= 0 && ::fsync(fd) == 0;
	if (fd >= 0)
		::close(fd);
	return ok;
}

void push_entry(int n)
{
	char correlation[40];
	std::snprintf(correlation, sizeof(correlation), "6a1f3c2e-0000-1000-8000-%012d", n % kTracks);
	timeval now{};
	gettimeofday(&now, nullptr);
	zelq_auditentry *entry = zelq_auditentry_alloc2("7a", 3, 81, correlation, &now);
	zelq_auditentry_add_classifier2(entry, "GEO-target", "{\"value\":\"target\",\"inited_at\":\"%ld\"}",
		static_cast<long>(now.tv_sec));
	zelq_auditentry_add_classifier2(entry, "GEO-lat", "{\"value\":\"%.6f\"}", 48.85837);
	zelq_auditentry_add_classifier2(entry, "GEO-lng", "{\"value\":\"%.6f\"}", 2.294481);
	zelq_auditentry_add_classifier2(entry, "GEO-CoT-trackid", "{\"value\":\"RADAR-7.T%04d\"}", n % kTracks);
	zelq_auditentry_add_classifier2(entry, "message", "{\"text\":\"%d %0480d\"}", n, 0);
	zelq_auditentry_add_witness(entry, "cam-1");
	zelq_auditentry_add_snapshot_w_retry(entry, "cam-1", 0);
	zelq_auditlog_push(entry);
	__rco_ref(entry, -1, "", ZELQ_HERE);
}

bool start_store(const std::string &path, int64_t check_interval_ms)
{
	zelq_audit_options options{};
	options.host_name = "bench";
	options.check_interval_ms = check_interval_ms;
	return zelq_auditlog_start(path.c_str(), &options) == 0;
}

// Fills the store up to `bytes`; false when the store does not start.
bool fill_store(int64_t bytes)
{
	if (file_size(g_store) >= bytes)
		return true;
	if (!start_store(g_store, -1))
		return false;
	std::fprintf(stderr, "filling %s to %lld MB ...\n", g_store.c_str(), static_cast<long long>(bytes >> 20));
	for (int n = 0; file_size(g_store) < bytes; n += kRun) {
		for (int i = 0; i < kRun; ++i)
			push_entry(n + i);
		zelq_auditlog_flush();
	}
	return zelq_auditlog_stop() == 0;
}

void BM_QuickCheck(benchmark::State &state)
{
	sqlite3 *db = nullptr;
	if (sqlite3_open_v2(g_store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
		state.SkipWithError("cannot open the store");
		sqlite3_close(db);
		return;
	}
	for (auto _ : state) {
		sqlite3_db_release_memory(db);
		sqlite3_stmt *stmt = nullptr;
		sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &stmt, nullptr);
		std::string result;
		while (sqlite3_step(stmt) == SQLITE_ROW)
			result = reinterpret_cast<const char *>(sqlite3_column_text(stmt, 0));
		sqlite3_finalize(stmt);
		if (result != "ok")
			state.SkipWithError(("the store does not pass: " + result).c_str());
	}
	state.counters["store_mb"] = static_cast<double>(file_size(g_store) >> 20);
	sqlite3_close(db);
}
BENCHMARK(BM_QuickCheck)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The store's "passed its quick check in S s" lines while a run goes on.
struct CheckLines {
	std::mutex mutex;
	int checks = 0;
	double seconds = 0;

	static void sink(void *arg, int, const char *line, size_t)
	{
		auto *self = static_cast<CheckLines *>(arg);
		const char *at = std::strstr(line, "passed its quick check in ");
		if (!at)
			return;
		std::lock_guard<std::mutex> lock(self->mutex);
		++self->checks;
		self->seconds += std::atof(at + std::strlen("passed its quick check in "));
	}
};

// Every run gets a fresh copy of the filled store, so each meets a file of
// the same size.
void BM_CommitRate(benchmark::State &state)
{
	const bool checking = state.range(0) != 0;
	const std::string copy = g_store + ".run";
	std::error_code ec;
	std::filesystem::copy_file(g_store, copy, std::filesystem::copy_options::overwrite_existing, ec);
	if (ec || !sync_file(copy)) {
		state.SkipWithError(("cannot copy the store: " + ec.message()).c_str());
		return;
	}
	CheckLines lines;
	const int sink = zelq_log_add_sink(CheckLines::sink, &lines, ZELQ_LOG_DEBUG);
	zelq_set_option_debug(checking ? 10 : 0);
	if (!start_store(copy, checking ? 1 : -1)) {
		state.SkipWithError("the store did not start");
		zelq_log_remove_sink(sink);
		return;
	}
	// Lets the first check begin, so the whole run meets checks; the same
	// wait with none.
	std::this_thread::sleep_for(std::chrono::milliseconds(100));
	std::atomic<bool> sampling{true};
	std::atomic<int64_t> longest_gap_us{0}, largest_wal{0};
	double check_cpu_ns = 0, run_ns = 0;
	int n = 0;
	for (auto _ : state) {
		const double check_cpu_from = zelq_bench::thread_cpu_ns("zelq-check");
		const auto from = std::chrono::steady_clock::now();
		std::thread sampler([&] {
			using Clock = std::chrono::steady_clock;
			zelq_audit_stats stats{};
			zelq_auditlog_stats(&stats);
			uint64_t last = stats.committed;
			auto since = Clock::now();
			while (sampling) {
				std::this_thread::sleep_for(std::chrono::milliseconds(1));
				zelq_auditlog_stats(&stats);
				const auto now = Clock::now();
				if (stats.committed != last || stats.queue_depth == 0) {
					const auto gap = std::chrono::duration_cast<std::chrono::microseconds>(now - since).count();
					longest_gap_us = std::max<int64_t>(longest_gap_us, gap);
					last = stats.committed;
					since = now;
				}
				largest_wal = std::max(largest_wal.load(), file_size(copy + "-wal"));
			}
		});
		for (int i = 0; i < kRateEntries; ++i)
			push_entry(n++);
		zelq_auditlog_flush();
		sampling = false;
		sampler.join();
		run_ns = static_cast<double>(
			std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - from).count());
		check_cpu_ns = zelq_bench::thread_cpu_ns("zelq-check") - check_cpu_from;
	}
	state.SetItemsProcessed(n);
	zelq_auditlog_stop();
	zelq_set_option_debug(0);
	zelq_log_remove_sink(sink);
	std::filesystem::remove(copy, ec);
	std::filesystem::remove(copy + "-wal", ec);
	std::filesystem::remove(copy + "-shm", ec);
	state.counters["stall_ms"] = static_cast<double>(longest_gap_us.load()) / 1000.0;
	state.counters["wal_mb"] = static_cast<double>(largest_wal.load()) / (1 << 20);
	if (checking) {
		std::lock_guard<std::mutex> lock(lines.mutex);
		state.counters["check_busy"] = run_ns > 0 ? check_cpu_ns / run_ns : 0;
		state.counters["checks"] = lines.checks;
		state.counters["check_s"] = lines.checks ? lines.seconds / lines.checks : 0;
	}
}
BENCHMARK(BM_CommitRate)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	std::string made_dir;
	if (const char *store = std::getenv("ZELQ_BENCH_STORE"); store && *store) {
		g_store = store;
	} else {
		char dir_template[] = "/tmp/zelq-bench-check-XXXXXX";
		const char *dir = mkdtemp(dir_template);
		if (!dir) {
			std::perror("mkdtemp");
			return 1;
		}
		made_dir = dir;
		g_store = made_dir + "/audit.db";
	}
	const char *mb = std::getenv("ZELQ_BENCH_STORE_MB");
	const int64_t bytes = (mb && *mb ? std::atoll(mb) : 128) << 20;
	zelq_log_stderr(0);  // the store's start and stop lines would break up the table
	if (!fill_store(bytes)) {
		std::fprintf(stderr, "cannot fill the store %s\n", g_store.c_str());
		return 1;
	}
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	if (!made_dir.empty())
		std::filesystem::remove_all(made_dir);
	return 0;
}
