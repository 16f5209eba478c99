// Committed audit entries per second: PostgreSQL next to SQLite in one run,
// through the same writer (so the same batching), with the same entries.
// Each iteration pushes a burst and waits for it to be committed.
//
// PostgreSQL runs in a throw-away server (tests/pg_support.h) with its
// default durability (every commit flushes the WAL), and once more with
// synchronous_commit=off, which is closer to SQLite's WAL with
// synchronous=NORMAL. Without server binaries the PostgreSQL cases are
// skipped with the reason.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../tests/pg_support.h"
#include "zelq/audit.h"
#include "zelq/rco.h"

namespace {

zelq_test::PgServer &pg_server()
{
	static zelq_test::PgServer server;
	return server;
}

struct SqliteFolder {
	std::string dir;
	SqliteFolder()
	{
		char name[] = "/tmp/zelq-bench-XXXXXX";
		if (mkdtemp(name))
			dir = name;
	}
	~SqliteFolder()
	{
		std::error_code ignored;
		if (!dir.empty())
			std::filesystem::remove_all(dir, ignored);
	}
};

// About 600 bytes of classifiers, like a CoT sensor's event.
zelq_auditentry *make_entry(int n)
{
	zelq_auditentry *entry = zelq_auditentry_alloc2("a1b2c3", 3, 81, "1f0e2d3c-4b5a-11ee-8c99-0242ac120002", nullptr);
	if (!entry)
		return nullptr;
	zelq_auditentry_add_classifier2(entry, "EVENT-SOURCE", "{\"value\":\"sensor\"}");
	zelq_auditentry_add_classifier2(entry, "EVENT-DESTINATION", "{\"value\":\"%d\"}", 1 + n % 2);
	zelq_auditentry_add_classifier2(entry, "GEO-target",
		"{\"value\":\"target\",\"inited_at\":\"%ld%03ld\",\"created\":\"%ld%03ld\"}", 1700000000L, 5L,
		1700000000L + n, 7L);
	zelq_auditentry_add_classifier2(entry, "GEO-lat", "{\"value\":\"%.6f\"}", 48.85837 + n * 1e-6);
	zelq_auditentry_add_classifier2(entry, "GEO-lng", "{\"value\":\"%.6f\"}", 2.294481);
	zelq_auditentry_add_classifier2(entry, "GEO-CoT-trackid", "{\"value\":\"ANDROID-%08d-track\"}", n % 512);
	zelq_auditentry_add_classifier2(entry, "message",
		"{\"text\":\"%s\"}",
		"reported by the perimeter radar; classification pending operator review; "
		"lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
		"incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud "
		"exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat.");
	zelq_auditentry_add_witness(entry, "cam-1");
	zelq_auditentry_add_snapshot_w_retry(entry, "cam-1", 0);
	return entry;
}

void commit_bursts(benchmark::State &state, const std::string &target)
{
	const auto burst = static_cast<int>(state.range(0));
	zelq_audit_options options{};
	options.host_name = "bench";
	if (zelq_auditlog_start(target.c_str(), &options) != 0) {
		state.SkipWithError("the audit store did not start");
		return;
	}
	std::vector<zelq_auditentry *> entries;
	int n = 0;
	for (auto _ : state) {
		state.PauseTiming();
		for (auto *entry : entries)
			rco_ref(entry, -1);
		entries.clear();
		for (int i = 0; i < burst; ++i)
			entries.push_back(make_entry(n++));
		state.ResumeTiming();
		for (auto *entry : entries)
			zelq_auditlog_push(entry);
		zelq_auditlog_flush();
	}
	for (auto *entry : entries)
		rco_ref(entry, -1);
	zelq_auditlog_stop();
	state.SetItemsProcessed(state.iterations() * burst);
}

void BM_AuditCommit_SQLite(benchmark::State &state)
{
	SqliteFolder folder;
	commit_bursts(state, folder.dir + "/audit.db");
}

void postgres_case(benchmark::State &state, const std::string &database, const std::string &extra)
{
	auto &server = pg_server();
	if (!server.ready()) {
		state.SkipWithError(("no PostgreSQL server: " + server.reason()).c_str());
		return;
	}
	server.query("DROP DATABASE IF EXISTS " + database);
	commit_bursts(state, server.uri(database) + extra);
}

void BM_AuditCommit_Postgres(benchmark::State &state) { postgres_case(state, "bench_sync", ""); }

void BM_AuditCommit_PostgresAsyncCommit(benchmark::State &state)
{
	postgres_case(state, "bench_async", "&options=-c%20synchronous_commit%3Doff");
}

}  // namespace

// SQLite and PostgreSQL alternate per burst size, so that they meet the
// machine in the same state.
BENCHMARK(BM_AuditCommit_SQLite)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AuditCommit_Postgres)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AuditCommit_PostgresAsyncCommit)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AuditCommit_SQLite)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AuditCommit_Postgres)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AuditCommit_PostgresAsyncCommit)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
