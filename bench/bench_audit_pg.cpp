// Committed audit entries per second into PostgreSQL: the store (through the
// whole audit log: queue, rendering, batching, its committers) next to a
// plain COPY of the same rows that this benchmark sends itself, on 1, 2 and
// 4 connections, in one run against one throw-away server
// (tests/pg_support.h), alternating round by round. Each case reports both
// rates (`store_per_s`, `plain_per_s`), `x_plain_copy` (the store's over the
// plain COPY's on as many connections), and for each the cores that the
// server (`*_server_cores`) and this process (`*_client_cores`) kept busy
// while timed.
//
// Entries are shaped like the CoT sensor's (about 600 bytes of classifiers)
// and spread over 1,000 tracks, as sensors report them. The plain COPY writes
// only audit_entry, in transactions of 4,096 rows; the store also keeps the
// track summaries. ZELQ_BENCH_PG_SETTINGS adds server settings
// ("-c max_wal_size=8GB"). SQLite runs once with the same entries for scale.
// Without server binaries the PostgreSQL cases are skipped with the reason.
#include <benchmark/benchmark.h>
#include <libpq-fe.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/pg_support.h"
#include "zelq/audit.h"
#include "zelq/rco.h"

namespace {

using Clock = std::chrono::steady_clock;

// A round: as many entries as the audit log's queue holds, pushed at once
// and flushed once, so that the committers work side by side as they do
// under a sustained load.
constexpr int kBurst = 65536;
constexpr int kTracks = 1000;
constexpr int kCopyBatch = 4096;

zelq_test::PgServer &pg_server()
{
	static zelq_test::PgServer server(std::getenv("ZELQ_BENCH_PG_SETTINGS") ? std::getenv("ZELQ_BENCH_PG_SETTINGS") : "");
	return server;
}

// CPU seconds used so far by the server: the postmaster, the children it has
// reaped, and those alive (the connections). Negative when unreadable.
double server_cpu_seconds()
{
	std::ifstream pid_file(pg_server().socket_dir() + "/data/postmaster.pid");
	long postmaster = 0;
	if (!(pid_file >> postmaster))
		return -1;
	const auto ticks = [](long pid, int fields) {
		std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
		std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
		size_t at = text.rfind(')');
		if (at == std::string::npos)
			return 0.0;
		std::istringstream rest(text.substr(at + 2));
		std::string field;
		double sum = 0;
		// utime is field 14; rest starts at field 3.
		for (int i = 3; i < 14 + fields && rest >> field; ++i)
			if (i >= 14)
				sum += std::atof(field.c_str());
		return sum;
	};
	double total = ticks(postmaster, 4);
	std::ifstream children("/proc/" + std::to_string(postmaster) + "/task/" + std::to_string(postmaster) + "/children");
	for (long child; children >> child;)
		total += ticks(child, 2);
	return total / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU seconds used so far by one server process (a connection's backend).
double backend_cpu_seconds(int pid)
{
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
	const size_t at = text.rfind(')');
	if (at == std::string::npos)
		return 0;
	std::istringstream rest(text.substr(at + 2));
	std::string field;
	double ticks = 0;
	for (int i = 3; i <= 15 && rest >> field; ++i)
		if (i >= 14)
			ticks += std::atof(field.c_str());
	return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double process_cpu_seconds()
{
	timespec t{};
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
	return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Wall and CPU time of the timed parts of a benchmark.
struct Timed {
	std::chrono::duration<double> wall{0};
	double server = 0, client = 0;
	Clock::time_point started;
	double server_at = 0, client_at = 0;

	void start()
	{
		server_at = server_cpu_seconds();
		client_at = process_cpu_seconds();
		started = Clock::now();
	}
	void stop()
	{
		wall += Clock::now() - started;
		server += server_cpu_seconds() - server_at;
		client += process_cpu_seconds() - client_at;
	}
	// Entries/s, with the cores the server and this process kept busy.
	double report(benchmark::State &state, int64_t items, const std::string &prefix) const
	{
		if (wall.count() <= 0)
			return 0;
		const double rate = static_cast<double>(items) / wall.count();
		state.counters[prefix + "per_s"] = rate;
		state.counters[prefix + "server_cores"] = server / wall.count();
		state.counters[prefix + "client_cores"] = client / wall.count();
		return rate;
	}
};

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

std::string correlation(int n)
{
	char text[40];
	std::snprintf(text, sizeof text, "1f0e2d3c-4b5a-11ee-8c99-%012d", n % kTracks);
	return text;
}

constexpr const char *kMessage =
	"reported by the perimeter radar; classification pending operator review; "
	"lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod tempor "
	"incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud "
	"exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat.";

// The classifiers of entry n, key and JSON value, in the order added.
std::vector<std::pair<std::string, std::string>> classifiers(int n)
{
	char target[128], lat[48], track[64];
	std::snprintf(target, sizeof target, "{\"value\":\"target\",\"inited_at\":\"%ld005\",\"created\":\"%ld007\"}",
		1700000000L + n % kTracks, 1700000000L + n);
	std::snprintf(lat, sizeof lat, "{\"value\":\"%.6f\"}", 48.85837 + (n % kTracks) * 1e-4);
	std::snprintf(track, sizeof track, "{\"value\":\"ANDROID-%08d-track\"}", n % kTracks);
	return {{"EVENT-SOURCE", "{\"value\":\"sensor\"}"}, {"EVENT-DESTINATION", n % 2 ? "{\"value\":\"2\"}" : "{\"value\":\"1\"}"},
		{"GEO-target", target}, {"GEO-lat", lat}, {"GEO-lng", "{\"value\":\"2.294481\"}"}, {"GEO-CoT-trackid", track},
		{"message", std::string("{\"text\":\"") + kMessage + "\"}"}};
}

// Entry n, timed now or `age_s` seconds ago.
zelq_auditentry *make_entry(int n, long age_s = 0)
{
	timeval at{};
	gettimeofday(&at, nullptr);
	at.tv_sec -= age_s;
	zelq_auditentry *entry = zelq_auditentry_alloc2("a1b2c3", 3, 81, correlation(n).c_str(), &at);
	if (!entry)
		return nullptr;
	for (const auto &[key, value] : classifiers(n))
		zelq_auditentry_add_classifier2(entry, key.c_str(), "%s", value.c_str());
	zelq_auditentry_add_witness(entry, "cam-1");
	zelq_auditentry_add_snapshot_w_retry(entry, "cam-1", 0);
	return entry;
}

// Entry n as the row the store would write, in COPY's text format (the
// texts need no escapes).
void append_copy_row(std::string &out, int n, int64_t seq, int64_t now_us)
{
	std::string object = "{";
	for (const auto &[key, value] : classifiers(n))
		object += (object.size() > 1 ? ",\"" : "\"") + key + "\":" + value;
	object += '}';
	out += "plain\t" + std::to_string(seq) + "\ta1b2c3\t3\t81\t" + correlation(n) + '\t' + std::to_string(now_us) +
	       '\t' + std::to_string(now_us) + '\t' + object + "\t[\"cam-1\"]\t[{\"device\":\"cam-1\",\"retry\":0}]\n";
}

bool pg_ready(benchmark::State &state)
{
	if (pg_server().ready())
		return true;
	state.SkipWithError(("no PostgreSQL server: " + pg_server().reason()).c_str());
	return false;
}

// A fresh database with the store's schema.
std::string fresh_database(const std::string &name)
{
	auto &server = pg_server();
	server.query("DROP DATABASE IF EXISTS " + name);
	return server.uri(name);
}

// Fresh entries for the next burst, outside the timing.
void next_burst(std::vector<zelq_auditentry *> &entries, int &n)
{
	for (auto *entry : entries)
		rco_ref(entry, -1);
	entries.clear();
	for (int i = 0; i < kBurst; ++i)
		entries.push_back(make_entry(n++));
}

void drop_all(std::vector<zelq_auditentry *> &entries)
{
	for (auto *entry : entries)
		rco_ref(entry, -1);
	entries.clear();
}

// Pushes the burst and waits until the audit log has committed it.
void push_and_flush(const std::vector<zelq_auditentry *> &entries)
{
	for (auto *entry : entries)
		zelq_auditlog_push(entry);
	zelq_auditlog_flush();
}

bool start_store(const std::string &target, unsigned connections)
{
	zelq_audit_options options{};
	options.host_name = "bench";
	options.pg_connections = connections;
	return zelq_auditlog_start(target.c_str(), &options) == 0;
}

void BM_AuditCommit_SQLite(benchmark::State &state)
{
	SqliteFolder folder;
	if (!start_store(folder.dir + "/audit.db", 0)) {
		state.SkipWithError("the audit store did not start");
		return;
	}
	std::vector<zelq_auditentry *> entries;
	int n = 0;
	Timed timed;
	for (auto _ : state) {
		state.PauseTiming();
		next_burst(entries, n);
		state.ResumeTiming();
		timed.start();
		push_and_flush(entries);
		timed.stop();
	}
	drop_all(entries);
	zelq_auditlog_stop();
	state.SetItemsProcessed(state.iterations() * kBurst);
	timed.report(state, state.iterations() * kBurst, "");
}

// Sends each batch by COPY in a transaction of its own. False on a fault.
bool copy_rows(PGconn *conn, const std::vector<std::string> &batches)
{
	for (const std::string &data : batches) {
		PQclear(PQexec(conn, "BEGIN"));
		PGresult *started = PQexec(conn, "COPY audit_entry (host, seq, source, type, subtype, correlation, time_us,"
						 " stored_us, classifiers, witnesses, snapshots) FROM STDIN");
		const bool copying = PQresultStatus(started) == PGRES_COPY_IN;
		PQclear(started);
		if (!copying || PQputCopyData(conn, data.data(), static_cast<int>(data.size())) != 1 ||
		    PQputCopyEnd(conn, nullptr) != 1)
			return false;
		PGresult *done = PQgetResult(conn);
		const bool ok = PQresultStatus(done) == PGRES_COMMAND_OK;
		PQclear(done);
		while (PGresult *more = PQgetResult(conn))
			PQclear(more);
		PGresult *committed = PQexec(conn, "COMMIT");
		const bool commit_ok = PQresultStatus(committed) == PGRES_COMMAND_OK;
		PQclear(committed);
		if (!ok || !commit_ok)
			return false;
	}
	return true;
}

// One burst of plain COPY: the connections share its transactions.
bool plain_copy_burst(const std::vector<PGconn *> &conns, const std::vector<std::vector<std::string>> &shares)
{
	std::vector<std::thread> threads;
	std::vector<char> results(conns.size(), 1);
	for (size_t c = 0; c < conns.size(); ++c)
		threads.emplace_back([&, c] { results[c] = copy_rows(conns[c], shares[c]); });
	for (auto &thread : threads)
		thread.join();
	return std::all_of(results.begin(), results.end(), [](char r) { return r != 0; });
}

// The same rows as the store's next burst, for the plain COPY.
std::vector<std::vector<std::string>> plain_shares(int first, size_t connections, int64_t &seq)
{
	std::vector<std::vector<std::string>> shares(connections);
	for (int b = 0; b < kBurst / kCopyBatch; ++b) {
		std::string data;
		for (int i = 0; i < kCopyBatch; ++i)
			append_copy_row(data, first + b * kCopyBatch + i, seq + 1, 1800000000000000 + seq), ++seq;
		shares[static_cast<size_t>(b) % connections].push_back(std::move(data));
	}
	return shares;
}

// Per burst, first the plain COPY of the rows and then the store with the
// same entries, each into a database of its own on the same server, so that
// both meet the machine in the same state.
void BM_StoreAgainstPlainCopy(benchmark::State &state)
{
	if (!pg_ready(state))
		return;
	const auto connections = static_cast<unsigned>(state.range(0));
	const std::string tag = std::to_string(connections);
	const std::string plain_uri = fresh_database("bench_plain_" + tag);
	// The store makes the schema, so the plain rows meet the same table and
	// indexes.
	if (!start_store(plain_uri, 1)) {
		state.SkipWithError("the audit store did not start");
		return;
	}
	zelq_auditlog_stop();
	if (!start_store(fresh_database("bench_store_" + tag), connections)) {
		state.SkipWithError("the audit store did not start");
		return;
	}
	std::vector<PGconn *> conns;
	for (unsigned c = 0; c < connections; ++c)
		conns.push_back(PQconnectdb(plain_uri.c_str()));
	std::vector<zelq_auditentry *> entries;
	int n = 0;
	int64_t seq = 0;
	bool ok = true;
	Timed plain, store;
	for (auto _ : state) {
		state.PauseTiming();
		const auto shares = plain_shares(n, connections, seq);
		next_burst(entries, n);
		state.ResumeTiming();
		plain.start();
		ok = plain_copy_burst(conns, shares) && ok;
		plain.stop();
		store.start();
		push_and_flush(entries);
		store.stop();
	}
	drop_all(entries);
	zelq_auditlog_stop();
	for (PGconn *conn : conns)
		PQfinish(conn);
	if (!ok) {
		state.SkipWithError("a plain COPY failed");
		return;
	}
	const int64_t items = state.iterations() * kBurst;
	const double plain_rate = plain.report(state, items, "plain_");
	const double store_rate = store.report(state, items, "store_");
	state.counters["x_plain_copy"] = plain_rate > 0 ? store_rate / plain_rate : 0;
}

// The table shapes a plain COPY is timed into: the column type of the JSON
// columns and the kind of index on time_us, beside the primary key on id
// and the unique (host, seq). jsonb with a B-tree was the store's first
// schema; json with BRIN is the store's now.
struct Shape {
	const char *name;
	const char *json_type;
	const char *time_index;
};
constexpr Shape kShapes[] = {
	{"jsonb_btree", "jsonb", "btree"},
	{"json_btree", "json", "btree"},
	{"json_brin", "json", "brin"},
	{"text_brin", "text", "brin"},
};

std::string shape_table(const Shape &shape)
{
	const std::string json = shape.json_type;
	return "CREATE TABLE audit_entry (id bigserial PRIMARY KEY, host text NOT NULL, seq bigint NOT NULL,"
	       " source text NOT NULL, type integer NOT NULL, subtype integer NOT NULL, correlation text NOT NULL,"
	       " time_us bigint NOT NULL, stored_us bigint NOT NULL, classifiers " + json + " NOT NULL, witnesses " +
	       json + " NOT NULL, snapshots " + json + " NOT NULL, UNIQUE (host, seq));"
	       " CREATE INDEX audit_entry_time_us ON audit_entry USING " + shape.time_index + " (time_us);";
}

// What the server spends per row on each table shape: round by round the
// same rows by plain COPY (one connection, transactions of 4,096) into a
// table of each shape, each in a database of its own. Reports per shape
// `<name>_us` (CPU per row of the connection's backend), `<name>_per_s`,
// and its backend CPU over the first shape's (`<name>_x_first`).
void BM_ServerCostByTableShape(benchmark::State &state)
{
	if (!pg_ready(state))
		return;
	std::vector<PGconn *> conns;
	bool ok = true;
	for (const Shape &shape : kShapes) {
		PGconn *conn = PQconnectdb(fresh_database(std::string("bench_shape_") + shape.name).c_str());
		PGresult *made = PQexec(conn, shape_table(shape).c_str());
		ok = PQresultStatus(made) == PGRES_COMMAND_OK && ok;
		PQclear(made);
		conns.push_back(conn);
	}
	std::vector<double> cpu(std::size(kShapes), 0.0);
	std::vector<std::chrono::duration<double>> wall(std::size(kShapes));
	int n = 0;
	int64_t seq = 0;
	for (auto _ : state) {
		state.PauseTiming();
		const auto shares = plain_shares(n, 1, seq);
		n += kBurst;
		state.ResumeTiming();
		for (size_t i = 0; i < std::size(kShapes) && ok; ++i) {
			const double before = backend_cpu_seconds(PQbackendPID(conns[i]));
			const auto started = Clock::now();
			ok = copy_rows(conns[i], shares[0]);
			wall[i] += Clock::now() - started;
			cpu[i] += backend_cpu_seconds(PQbackendPID(conns[i])) - before;
		}
	}
	for (PGconn *conn : conns)
		PQfinish(conn);
	if (!ok) {
		state.SkipWithError("a table or a plain COPY failed");
		return;
	}
	const auto items = static_cast<double>(state.iterations() * kBurst);
	for (size_t i = 0; i < std::size(kShapes); ++i) {
		const std::string name = kShapes[i].name;
		state.counters[name + "_us"] = cpu[i] * 1e6 / items;
		state.counters[name + "_per_s"] = wall[i].count() > 0 ? items / wall[i].count() : 0;
		state.counters[name + "_x_first"] = cpu[0] > 0 ? cpu[i] / cpu[0] : 0;
	}
}

// A host's load in BM_HostsFeedingOneDatabase.
struct HostLoad {
	unsigned connections;  // at most; 0: the default
	int rounds;            // flat out: bursts of kBurst
	int rate;              // paced: entries a second for kPacedSeconds (0: flat out)
};
constexpr int kPacedSeconds = 10;

// Pushes `count` entries from number `n` on, made just before.
bool push_made(int &n, int count)
{
	std::vector<zelq_auditentry *> entries;
	for (int i = 0; i < count; ++i)
		entries.push_back(make_entry(n++));
	bool ok = true;
	for (auto *entry : entries) {
		ok = zelq_auditlog_push(entry) == 0 && ok;
		rco_ref(entry, -1);
	}
	return ok;
}

// One host of BM_HostsFeedingOneDatabase, in a process of its own: its own
// audit log under its own host name, which waits for the go on `go`, pushes
// its load (flat out: each burst made while the earlier ones commit; paced:
// a hundredth of a second's entries every 10 ms) and flushes. Never returns.
[[noreturn]] void run_host(const std::string &uri, const HostLoad &load, int index, int go)
{
	zelq_audit_options options{};
	const std::string name = "host-" + std::to_string(index);
	options.host_name = name.c_str();
	options.pg_connections = load.connections;
	bool ok = zelq_auditlog_start(uri.c_str(), &options) == 0;
	char byte = 0;
	ok = read(go, &byte, 1) == 1 && ok;
	int n = index * 100000000;
	if (load.rate == 0) {
		for (int round = 0; round < load.rounds && ok; ++round)
			ok = push_made(n, kBurst);
	} else {
		const auto tick = std::chrono::milliseconds(10);
		auto next = Clock::now();
		for (int t = 0; t < kPacedSeconds * 100 && ok; ++t) {
			ok = push_made(n, load.rate / 100);
			next += tick;
			std::this_thread::sleep_until(next);
		}
	}
	ok = zelq_auditlog_flush() == 0 && ok;
	ok = zelq_auditlog_stop() == 0 && ok;
	_exit(ok ? 0 : 1);
}

// N zelq hosts feeding one database at once (N processes, each with at most
// the second argument's connections, 0 for the default), each as fast as
// the store takes its entries or, with a third argument, that many entries
// a second for 10 s: the entries per second of all together (`total_per_s`,
// and `per_host_per_s`), the cores the server kept busy and its CPU per
// entry (`server_us`), which with the server's cores says how many hosts of
// a given rate one server takes; paced, the time from the end of the load
// to the last commit too (`lag_s`).
void BM_HostsFeedingOneDatabase(benchmark::State &state)
{
	if (!pg_ready(state))
		return;
	const int hosts = static_cast<int>(state.range(0));
	const HostLoad load{static_cast<unsigned>(state.range(1)), 4, static_cast<int>(state.range(2))};
	const std::string uri = fresh_database("bench_hosts_" + std::to_string(hosts) + "_" + std::to_string(load.connections) +
		"_" + std::to_string(load.rate));
	if (!start_store(uri, 0)) {  // the schema, made once before the hosts race for it
		state.SkipWithError("the audit store did not start");
		return;
	}
	zelq_auditlog_stop();
	bool ok = true;
	Timed timed;
	const auto children_cpu = [] {
		rusage used{};
		getrusage(RUSAGE_CHILDREN, &used);
		const auto seconds = [](const timeval &t) {
			return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
		};
		return seconds(used.ru_utime) + seconds(used.ru_stime);
	};
	const double hosts_cpu_at = children_cpu();
	for (auto _ : state) {
		int go[2];
		if (pipe(go) != 0) {
			state.SkipWithError("no pipe");
			return;
		}
		std::vector<pid_t> children;
		for (int h = 0; h < hosts; ++h) {
			const pid_t child = fork();
			if (child == 0) {
				close(go[1]);
				run_host(uri, load, h, go[0]);
			}
			children.push_back(child);
		}
		close(go[0]);
		// Each host has connected by now and waits for the go.
		std::this_thread::sleep_for(std::chrono::seconds(2));
		timed.start();
		const std::string bytes(static_cast<size_t>(hosts), 'g');
		ok = write(go[1], bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && ok;
		for (const pid_t child : children) {
			int status = 0;
			ok = child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
			     WEXITSTATUS(status) == 0 && ok;
		}
		timed.stop();
		close(go[1]);
	}
	if (!ok) {
		state.SkipWithError("a host failed");
		return;
	}
	const int64_t per_host = load.rate ? int64_t{load.rate} / 100 * 100 * kPacedSeconds : int64_t{load.rounds} * kBurst;
	const int64_t items = state.iterations() * hosts * per_host;
	const double rate = timed.report(state, items, "total_");
	if (load.rate)
		state.counters["lag_s"] = timed.wall.count() / static_cast<double>(state.iterations()) - kPacedSeconds;
	state.counters.erase("total_client_cores");
	state.counters["per_host_per_s"] = rate / hosts;
	state.counters["server_us"] = timed.server * 1e6 / static_cast<double>(items);
	// The hosts' own CPU, all of their lives: making the entries too.
	state.counters["hosts_cpu_us"] = (children_cpu() - hosts_cpu_at) * 1e6 / static_cast<double>(items);
}

// Retention while the store commits, side by side in one run: round by
// round, the same load into a store that keeps everything and into one
// keeping a second whose entries are all an hour old, so that its retention
// removes all the time. Flat out (argument 0: bursts of kBurst pushed and
// flushed) or paced (argument R: R entries a second in slices of 10 ms, for
// 5 s a round). Reports each store's commit rate (`keep_per_s`,
// `remove_per_s`) and their ratio (`x_keeping`), the share of what was
// committed that was removed in the same time (`removed_share`), and the
// server's CPU per entry committed for each (`*_server_us`).
void BM_RetentionWhileCommitting(benchmark::State &state)
{
	if (!pg_ready(state))
		return;
	const int rate = static_cast<int>(state.range(0));
	const std::string tag = std::to_string(rate);
	const std::string keep_uri = fresh_database("bench_keep_" + tag), remove_uri = fresh_database("bench_remove_" + tag);
	Timed keeping, removing;
	int n = 0;
	uint64_t committed = 0, removed = 0;
	const auto round = [&](const std::string &uri, uint64_t retention_s, long age_s, Timed &timed) {
		zelq_audit_options options{};
		options.host_name = "bench";
		options.retention_s = retention_s;
		if (zelq_auditlog_start(uri.c_str(), &options) != 0)
			return false;
		zelq_audit_stats before{}, after{};
		zelq_auditlog_stats(&before);
		std::vector<zelq_auditentry *> entries;
		timed.start();
		if (rate == 0) {
			for (int i = 0; i < kBurst; ++i)
				entries.push_back(make_entry(n++, age_s));
			push_and_flush(entries);
		} else {
			const auto begun = Clock::now();
			for (int slice = 0; slice < 500; ++slice) {
				for (int i = 0; i < rate / 100; ++i) {
					zelq_auditentry *entry = make_entry(n++, age_s);
					zelq_auditlog_push(entry);
					rco_ref(entry, -1);
				}
				std::this_thread::sleep_until(begun + (slice + 1) * std::chrono::milliseconds(10));
			}
			zelq_auditlog_flush();
		}
		timed.stop();
		zelq_auditlog_stats(&after);
		drop_all(entries);
		zelq_auditlog_stop();
		if (retention_s) {
			committed += after.committed - before.committed;
			removed += after.removed - before.removed;
		}
		return true;
	};
	bool ok = true;
	for (auto _ : state) {
		ok = round(keep_uri, 0, 0, keeping) && round(remove_uri, 1, 3600, removing) && ok;
	}
	if (!ok) {
		state.SkipWithError("the audit store did not start");
		return;
	}
	const int64_t items = rate ? state.iterations() * int64_t{rate} / 100 * 500 : state.iterations() * kBurst;
	const double keep_rate = keeping.report(state, items, "keep_");
	const double remove_rate = removing.report(state, items, "remove_");
	for (const char *side : {"keep_", "remove_"})
		state.counters.erase(std::string(side) + "client_cores");
	state.counters["x_keeping"] = keep_rate > 0 ? remove_rate / keep_rate : 0;
	state.counters["removed_share"] = committed ? static_cast<double>(removed) / static_cast<double>(committed) : 0;
	state.counters["keep_server_us"] = keeping.server * 1e6 / static_cast<double>(items);
	state.counters["remove_server_us"] = removing.server * 1e6 / static_cast<double>(items);
}

// The other way to retention, on a store partitioned by scripts/
// audit-partitions.sql: while the store takes R entries a second (timed two
// days ahead, so they land in a day's partition), the partition of the rows
// from before partitioning, `kDropRows` of them, is dropped whole by the
// script's function. Side by side: a round without the drop, then one with
// it, each 5 s. Reports their commit rates' ratio (`x_keeping`), how long
// the drop took (`drop_ms`) and what it cost the server per row dropped
// (`drop_us_per_row`, the dropping connection's backend).
void BM_DropPartitionWhileCommitting(benchmark::State &state)
{
	if (!pg_ready(state))
		return;
	constexpr int kDropRows = 500000;
	const int rate = static_cast<int>(state.range(0));
	const std::string database = "bench_drop";
	const std::string uri = fresh_database(database);
	if (!start_store(uri, 0)) {
		state.SkipWithError("the audit store did not start");
		return;
	}
	zelq_auditlog_stop();
	auto &server = pg_server();
	server.query("INSERT INTO audit_entry (host, seq, source, type, subtype, correlation, time_us, stored_us, classifiers,"
		     " witnesses, snapshots) SELECT 'old', n, 'a1b2c3', 3, 81, 'c-' || n % 1000, 1600000000000000 + n,"
		     " 1600000000000000 + n, '{\"GEO-CoT-trackid\":{\"value\":\"t\"}}', '[]', '[]'"
		     " FROM generate_series(1, " + std::to_string(kDropRows) + ") AS n",
		database);
	std::ifstream script_file(std::string(ZELQ_SOURCE_DIR) + "/scripts/audit-partitions.sql");
	const std::string script((std::istreambuf_iterator<char>(script_file)), std::istreambuf_iterator<char>());
	server.query(script, database);
	if (!server.last_error().empty()) {
		state.SkipWithError(("the store could not be partitioned: " + server.last_error()).c_str());
		return;
	}
	PGconn *dropper = PQconnectdb(uri.c_str());
	Timed keeping, dropping;
	double drop_ms = 0, drop_cpu = 0;
	int n = 0;
	const auto round = [&](Timed &timed, bool drop) {
		if (!start_store(uri, 0))
			return false;
		const auto begun = Clock::now();
		timed.start();
		for (int slice = 0; slice < 500; ++slice) {
			for (int i = 0; i < rate / 100; ++i) {
				zelq_auditentry *entry = make_entry(n++, -2 * 86400);
				zelq_auditlog_push(entry);
				rco_ref(entry, -1);
			}
			if (drop && slice == 200) {
				const double cpu = backend_cpu_seconds(PQbackendPID(dropper));
				const auto started = Clock::now();
				PQclear(PQexec(dropper, "SELECT zelq_audit_drop_before(current_date + 1)"));
				drop_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
				drop_cpu = backend_cpu_seconds(PQbackendPID(dropper)) - cpu;
			}
			std::this_thread::sleep_until(begun + (slice + 1) * std::chrono::milliseconds(10));
		}
		zelq_auditlog_flush();
		timed.stop();
		zelq_auditlog_stop();
		return true;
	};
	bool ok = true;
	for (auto _ : state)
		ok = round(keeping, false) && round(dropping, true) && ok;
	const std::string left = server.query("SELECT count(*) FROM audit_entry WHERE host = 'old'", database);
	PQfinish(dropper);
	if (!ok || left != "0") {
		state.SkipWithError(("the rounds failed, or the partition was not dropped: " + left).c_str());
		return;
	}
	const int64_t items = state.iterations() * int64_t{rate} / 100 * 500;
	const double keep_rate = keeping.report(state, items, "keep_");
	const double drop_rate = dropping.report(state, items, "drop_");
	for (const char *side : {"keep_", "drop_"})
		state.counters.erase(std::string(side) + "client_cores");
	state.counters["x_keeping"] = keep_rate > 0 ? drop_rate / keep_rate : 0;
	state.counters["drop_ms"] = drop_ms;
	state.counters["drop_us_per_row"] = drop_cpu * 1e6 / kDropRows;
}

}  // namespace

BENCHMARK(BM_AuditCommit_SQLite)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_StoreAgainstPlainCopy)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_ServerCostByTableShape)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);
BENCHMARK(BM_RetentionWhileCommitting)->Arg(0)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DropPartitionWhileCommitting)->Arg(50000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HostsFeedingOneDatabase)
	->Args({1, 0, 0})
	->Args({4, 0, 0})
	->Args({4, 2, 0})
	->Args({4, 0, 5000})
	->Unit(benchmark::kMillisecond)
	->UseRealTime()
	->Iterations(2);

BENCHMARK_MAIN();
