// Shared fixtures of the test suites: a capturing log sink, a temporary
// folder, scoped debug settings, child processes, loopback sockets and the
// configuration texts of the end-to-end tests. Everything here uses the
// host's own services; nothing is mocked.
#pragma once

#include <gtest/gtest.h>
#include <jansson.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "zelq/counters.h"

struct sqlite3;

namespace zelq_test {

// A counter block of the test's own, as the host's sensor runner makes one
// per sensor; bind() binds it to the calling thread until unbind() or the
// end of the block's life (on the thread that bound it).
class CounterBlock {
public:
	CounterBlock();
	~CounterBlock();
	CounterBlock(const CounterBlock &) = delete;
	CounterBlock &operator=(const CounterBlock &) = delete;

	zelq_thread_counters *get() const { return block_; }
	void bind();
	void unbind();
	zelq_host_counts host() const;
	// The block's value of the registered counter `name` (with that label
	// value, for a labelled one), read as the host's readers do; nothing
	// when no such counter is registered.
	std::optional<int64_t> value(const std::string &name, const std::string &label_value = "") const;

private:
	zelq_thread_counters *block_;
	bool bound_ = false;
};

// Captures every log line written while it lives (through zelq_log_add_sink).
class LogCapture {
public:
	explicit LogCapture(int min_level = 0);
	~LogCapture();
	LogCapture(const LogCapture &) = delete;
	LogCapture &operator=(const LogCapture &) = delete;

	std::vector<std::string> lines() const;
	// Number of captured lines containing `text`.
	size_t count(const std::string &text) const;
	bool contains(const std::string &text) const { return count(text) > 0; }
	void clear();
	std::string joined() const;

private:
	static void sink(void *arg, int level, const char *line, size_t len);
	mutable std::mutex mutex_;
	std::vector<std::string> lines_;
	int id_ = -1;
};

// Sets option_debug (and optionally zelq_options) for one scope.
class ScopedDebug {
public:
	explicit ScopedDebug(int level, unsigned int options = 0);
	~ScopedDebug();

private:
	int old_level_;
	unsigned int old_options_;
};

// Sets the log's per-site rate limit for one scope; the default (10 lines a
// second, burst 20) comes back after it. 0 lines a second: no limit, for a
// test that counts every line of one site.
class ScopedRateLimit {
public:
	ScopedRateLimit(int per_second, int burst);
	~ScopedRateLimit();
	ScopedRateLimit(const ScopedRateLimit &) = delete;
	ScopedRateLimit &operator=(const ScopedRateLimit &) = delete;
};

// A fresh folder under TMPDIR, removed with everything in it.
class TempDir {
public:
	TempDir();
	~TempDir();
	const std::string &path() const { return path_; }
	std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
	std::string path_;
};

// The parts one after another, as in concat({"k", std::to_string(i)}).
// A Release build (-O3) with GCC 12 stops on a false -Wrestrict warning for
// a literal added to a temporary string ("k" + std::to_string(i)).
std::string concat(std::initializer_list<std::string_view> parts);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &text);

struct JsonDecref {
	void operator()(json_t *json) const { json_decref(json); }
};
using Json = std::unique_ptr<json_t, JsonDecref>;

// A SQLite file a test reads directly; a writer's lock is waited for up to
// two seconds.
class SqliteFile {
public:
	using Rows = std::vector<std::vector<std::string>>;
	explicit SqliteFile(const std::string &path, bool writable = false);
	~SqliteFile();
	SqliteFile(const SqliteFile &) = delete;
	SqliteFile &operator=(const SqliteFile &) = delete;

	bool is_open() const { return db_ != nullptr; }
	// Each row's columns as texts ("" for NULL); nothing when the query
	// cannot run, with the reason in error().
	std::optional<Rows> query(const char *sql) const;
	std::string error() const;

private:
	sqlite3 *db_ = nullptr;
};

// Damage another program writes into an SQLite store's files in place
// while the store runs, in 4096-byte pages.
enum class InPlace {
	kMainPages, // random bytes over every third page of the main file from page 2 on, once a
	            // checkpoint (TRUNCATE, from a connection of the test's) moved everything into it
	kWalPages,  // random bytes over the page of every frame in the -wal
	kWalCut,    // the -wal cut to the first half of its frames
};
const char *name_of(InPlace damage);
void damage_in_place(InPlace damage, const std::string &path);

// The audit log on a fresh SQLite file for the whole test program, for
// ::testing::AddGlobalTestEnvironment.
class AuditFileEnvironment : public ::testing::Environment {
public:
	void SetUp() override;
	void TearDown() override;

private:
	TempDir dir_;
};

// Polls `condition` every 10 ms; false if it still fails after `limit`.
bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit);

// Runs `call` (a flush, say) and returns its result; if it has not returned
// after `limit` the test fails at once, naming `what`, and the process ends,
// since a blocked call cannot be called off.
int returns_within(const char *what, const std::function<int()> &call, std::chrono::milliseconds limit);

// zelq_auditlog_flush() with a deadline, so a fault fails in seconds.
int flush_audit(std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs one console line through the host's dispatcher and returns what it
// printed; its result goes to `result` when given.
std::string cli_output(const std::string &line, int *result = nullptr);

// ---- Sockets on this machine ----

// A UDP socket bound to `port` on every address (0: one the system picks),
// closed on exec so that no child inherits it; -1 if the port is taken.
int bind_udp(uint16_t port);
uint16_t bound_port(int sock);
// A port of this `type` (SOCK_DGRAM, SOCK_STREAM) that nobody holds right now.
uint16_t free_port(int type = SOCK_DGRAM);

// Sends datagrams to one loopback port, from 127.0.0.1 or from another
// loopback address `from` (such as 127.0.0.2: another source to the sensor).
class UdpSender {
public:
	explicit UdpSender(uint16_t port, const char *from = nullptr);
	~UdpSender();
	UdpSender(const UdpSender &) = delete;
	UdpSender &operator=(const UdpSender &) = delete;
	// True when the whole of `bytes` went out as one datagram.
	bool send(const std::string &bytes) const;

private:
	int fd_;
	uint16_t port_;
};

// A TCP stream to a loopback port, from 127.0.0.1 or another loopback
// address as its source (127.0.0.2 is a source of its own), blocking; a
// receive buffer of `receive_buffer` bytes when given (a peer slow to read).
class TcpClient {
public:
	explicit TcpClient(uint16_t port, const char *from = "127.0.0.1", int receive_buffer = 0);
	~TcpClient();
	TcpClient(const TcpClient &) = delete;
	TcpClient &operator=(const TcpClient &) = delete;

	bool connected() const { return fd_ != -1; }
	int fd() const { return fd_; }
	// The source port the sensor sees, for the lines naming the peer.
	uint16_t local_port() const;
	// "127.0.0.1:PORT" as the sensor names this peer.
	std::string peer_name() const;
	// True when all of `bytes` went out.
	bool send(const std::string &bytes) const;
	// What arrives within `limit`, up to the peer's close; stops early once
	// the bytes read hold `until` (when given).
	std::string read_for(std::chrono::milliseconds limit, const std::string &until = "");
	// Whether the peer closed the stream (end of file or reset) within
	// `limit`; bytes before the end are read and dropped.
	bool closed_within(std::chrono::milliseconds limit);
	void close();

private:
	int fd_ = -1;
	std::string source_;
};

// ---- Child processes ----

// A program a test runs: standard input from /dev/null, standard output (and
// standard error, unless it has a file of its own) in a file. It leads a
// process group of its own, and the whole group is killed if it still runs
// when the object goes, so a failed assertion never leaves a daemon behind.
class Child {
public:
	struct Files {
		bool append = false; // add to the output file instead of starting it afresh
		std::string errors;  // standard error's own file; "" keeps it with the output
	};
	Child(const std::vector<std::string> &argv, std::string output, const Files &files);
	Child(const std::vector<std::string> &argv, std::string output) : Child(argv, std::move(output), Files{}) {}
	~Child();
	Child(const Child &) = delete;
	Child &operator=(const Child &) = delete;

	bool started() const { return pid_ > 0; }
	pid_t pid() const { return pid_; }
	// True once the process has ended (it is reaped here), or if it never
	// started.
	bool exited();
	// Sends `sig` to the process; nothing once it has been reaped.
	void signal(int sig) const;
	// The wait status once it ended within `limit`.
	std::optional<int> wait(std::chrono::milliseconds limit);
	// The exit code once it ended by itself within `limit`; -1 if it did not
	// end or ended on a signal.
	int exit_code(std::chrono::milliseconds limit);
	// SIGTERM, then exit_code(limit).
	int stop(std::chrono::milliseconds limit);
	std::string output() const { return read_file(output_); }

private:
	pid_t pid_ = -1;
	std::optional<int> status_;
	std::string output_;
};

// ---- The zelq program ----

// The programs under test, as built.
extern const std::string kZelq;
extern const std::string kCotSend;

// The [general] section of a zelq that loads the CoT module, ending in
// `extra` (given without its final newline) on line 7.
std::string zelq_general(const std::string &audit_db, const std::string &control_socket,
	const std::string &extra = "");
// A CoT sensor section; `extra` lines (each ending in a newline) go last.
std::string cot_sensor_section(const std::string &name, const std::string &id, int port,
	const std::string &extra = "");

// Polls `zelq -c conf -x help` (its output in `scratch`) until the daemon
// answers on its control socket; false if the daemon ended first or did not
// answer within `limit`.
bool wait_answering(Child &zelq, const std::string &conf, const std::string &scratch,
	std::chrono::milliseconds limit);

// The two counts of the last "Audit log stopped: N entries pushed, M stored"
// line in a log text, when there is one.
std::optional<std::pair<long long, long long>> audit_stop_counts(const std::string &log);

// Rows of audit_entry in the SQLite file at `path`; -1 when it cannot be read.
long long audit_rows(const std::string &path);

// The command line prefix that runs a program in a private network
// namespace of its own (unshare -n, or -rn without root), or nullopt when
// none can be made here; `scratch` takes the trial's output.
std::optional<std::vector<std::string>> private_network_namespace(const std::string &scratch);

// The command line prefix that runs a program in a mount namespace of its
// own (unshare -m, or -rm without root) with a tmpfs of `kib` KiB mounted
// on the folder `dir`, a small disk to fill; nullopt when none can be made
// here. `scratch` takes the trial's output.
std::optional<std::vector<std::string>> small_disk_namespace(const std::string &dir, int kib,
	const std::string &scratch);

// Fills the tmpfs that holds `path` up to its last page with the file at
// `path`, which stays; false (and nothing written) when `path` is on no
// tmpfs or the tmpfs does not run full within 64 MiB.
bool fill_small_disk(const std::string &path);

// Runs the current test again, alone, as `prefix` followed by this program
// with `env` (NAME=value) set, so the run can tell it is the inner one: its
// exit code within `limit`, which fails the current test unless it is 0. The
// inner run's output is kept in `scratch`.
int run_current_test_in(const std::vector<std::string> &prefix, const std::string &env, const std::string &scratch,
	std::chrono::milliseconds limit);

}  // namespace zelq_test
