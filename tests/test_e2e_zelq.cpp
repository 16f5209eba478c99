// The zelq program end to end: the real zelq and cot-send on a temporary
// configuration (own UDP port, control socket and audit file), checked from
// the console (-x) and from the SQLite file. Loopback only; waits are polls
// with a bound.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.h"

extern char **environ;

namespace {

using namespace std::chrono_literals;
using zelq_test::TempDir;

const std::string kZelq = std::string(ZELQ_BIN_DIR) + "/zelq";
const std::string kCotSend = std::string(ZELQ_BIN_DIR) + "/cot-send";

bool wait_until(const std::function<bool()> &condition, std::chrono::milliseconds limit)
{
	auto deadline = std::chrono::steady_clock::now() + limit;
	while (!condition()) {
		if (std::chrono::steady_clock::now() > deadline)
			return false;
		std::this_thread::sleep_for(10ms);
	}
	return true;
}

// A child with standard input from /dev/null and both outputs in one file;
// killed at the end of the test if still running.
class Process {
public:
	Process(const std::vector<std::string> &argv, std::string output) : output_(std::move(output))
	{
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
		posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
		posix_spawn_file_actions_adddup2(&actions, 1, 2);
		std::vector<char *> args;
		for (const auto &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
			pid_ = -1;
		posix_spawn_file_actions_destroy(&actions);
	}
	~Process()
	{
		if (pid_ > 0 && !exited()) {
			kill(pid_, SIGKILL);
			waitpid(pid_, nullptr, 0);
		}
	}
	Process(const Process &) = delete;
	Process &operator=(const Process &) = delete;

	bool exited()
	{
		if (status_ || pid_ <= 0)
			return true;
		int status = 0;
		if (waitpid(pid_, &status, WNOHANG) != pid_)
			return false;
		status_ = status;
		return true;
	}
	void signal(int sig) const { kill(pid_, sig); }
	// The exit code once the process ended within `limit`; -1 if it did not
	// end or ended on a signal.
	int wait(std::chrono::milliseconds limit)
	{
		wait_until([this] { return exited(); }, limit);
		return status_ && WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
	}
	std::string output() const { return zelq_test::read_file(output_); }

private:
	pid_t pid_ = -1;
	std::optional<int> status_;
	std::string output_;
};

struct Result {
	int code;
	std::string output;
};

int free_udp_port()
{
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in addr{};
	addr.sin_family = AF_INET;
	addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
	socklen_t len = sizeof addr;
	getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
	close(fd);
	return ntohs(addr.sin_port);
}

class Sqlite {
public:
	explicit Sqlite(const std::string &path)
	{
		if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
			sqlite3_close(db_);
			db_ = nullptr;
		} else {
			sqlite3_busy_timeout(db_, 2000);
		}
	}
	~Sqlite() { sqlite3_close(db_); }
	Sqlite(const Sqlite &) = delete;
	Sqlite &operator=(const Sqlite &) = delete;

	// Each row's columns as texts ("" for NULL).
	std::vector<std::vector<std::string>> rows(const char *sql) const
	{
		std::vector<std::vector<std::string>> out;
		sqlite3_stmt *stmt = nullptr;
		if (!db_ || sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr) != SQLITE_OK) {
			ADD_FAILURE() << "cannot query the audit file: " << (db_ ? sqlite3_errmsg(db_) : "not open");
			return out;
		}
		while (sqlite3_step(stmt) == SQLITE_ROW) {
			std::vector<std::string> row;
			for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
				auto text = sqlite3_column_text(stmt, i);
				row.emplace_back(text ? reinterpret_cast<const char *>(text) : "");
			}
			out.push_back(std::move(row));
		}
		sqlite3_finalize(stmt);
		return out;
	}
	long long count() const
	{
		auto r = rows("SELECT count(*) FROM audit_entry");
		return r.empty() ? -1 : std::stoll(r[0][0]);
	}

private:
	sqlite3 *db_ = nullptr;
};

class ZelqTest : public ::testing::Test {
protected:
	void SetUp() override { port_ = free_udp_port(); }

	std::string general(const std::string &extra = "") const
	{
		return "[general]\n"
		       "module_dir = " ZELQ_MODULE_DIR "\n"
		       "modules = mod_sensor_cot\n"
		       "audit_db = audit.db\n"
		       "control_socket = run/zelq.ctl\n"
		       "debug = 0\n" +
			extra + "\n";
	}
	std::string sensor(const std::string &extra = "") const
	{
		return "[cot1]\n"
		       "interface = CoT\n"
		       "id = c01\n"
		       "UDP_LISTEN_PORT = " +
			std::to_string(port_) +
			"\n"
			"ASSOCIATED_DEVICES = [\"cam-1\",\"cam-2\"]\n" +
			extra;
	}
	void write_config(const std::string &text) { zelq_test::write_file(conf(), text); }
	std::string conf() const { return dir_.file("zelq.conf"); }

	std::unique_ptr<Process> start_zelq()
	{
		return std::make_unique<Process>(std::vector<std::string>{kZelq, "-c", conf()}, dir_.file("zelq.out"));
	}
	// Runs a short-lived program to its end (bounded).
	Result run(std::vector<std::string> argv)
	{
		Process p(argv, dir_.file("run-" + std::to_string(++runs_) + ".out"));
		int code = p.wait(20s);
		return {code, p.output()};
	}
	Result console(const std::string &command) { return run({kZelq, "-c", conf(), "-x", command}); }
	Result cot_send(std::vector<std::string> args)
	{
		args.insert(args.begin(), {kCotSend, "--port", std::to_string(port_)});
		return run(args);
	}
	void wait_ready(Process &zelq)
	{
		ASSERT_TRUE(wait_until([&] { return zelq.exited() || console("help").code == 0; }, 15s) && !zelq.exited())
			<< zelq.output();
	}
	void stop(Process &zelq)
	{
		zelq.signal(SIGTERM);
		EXPECT_EQ(zelq.wait(30s), 0) << zelq.output();
	}

	TempDir dir_;
	int port_ = 0;
	int runs_ = 0;
};

TEST_F(ZelqTest, NonFriendlyEventsAreStoredWithClassifiersWitnessesAndSnapshots)
{
	write_config(general() + sensor());
	auto zelq = start_zelq();
	wait_ready(*zelq);

	struct Event {
		std::string uid, type, lat, lon;
		int destination;  // 0: friendly, not stored
	};
	const std::vector<Event> events = {
		{"hostile-1", "a-h-G", "48.858370", "2.294481", 2},
		{"hostile-air", "a-h-A", "-33.856800", "151.215300", 2},
		{"friend-1", "a-f-G-U-C", "10.000000", "10.000000", 0},
		{"neutral-1", "a-n-G", "51.500700", "-0.124600", 1},
		{"odd <&\"> uid", "b-m-p-s-p-i", "0.500000", "-0.500000", 1},
	};
	for (const auto &e : events) {
		SCOPED_TRACE(e.uid);
		Result sent = cot_send({"--uid", e.uid, "--type", e.type, "--lat", e.lat, "--lon", e.lon});
		EXPECT_EQ(sent.code, 0) << sent.output;
		EXPECT_NE(sent.output.find("sent 1 event"), std::string::npos) << sent.output;
	}
	// A file: two events between blank lines, the friendly one not stored.
	zelq_test::write_file(dir_.file("events.xml"),
		"<event version=\"2.0\" uid=\"from-file\" type=\"a-h-S\" time=\"2024-05-01T12:00:00.000Z\"\n"
		"       start=\"2024-05-01T12:00:00.000Z\" stale=\"2024-05-01T12:01:00.000Z\" how=\"m-g\">\n"
		"  <point lat=\"1.250000\" lon=\"2.500000\" hae=\"0\" ce=\"10\" le=\"10\"/><detail/>\n"
		"</event>\n"
		"\n"
		"<event version=\"2.0\" uid=\"friend-file\" type=\"a-f-G\" time=\"2024-05-01T12:00:00.000Z\""
		" start=\"2024-05-01T12:00:00.000Z\" stale=\"2024-05-01T12:01:00.000Z\" how=\"m-g\">"
		"<point lat=\"1\" lon=\"2\" hae=\"0\" ce=\"10\" le=\"10\"/><detail/></event>\n");
	Result from_file = cot_send({"--file", dir_.file("events.xml")});
	EXPECT_EQ(from_file.code, 0) << from_file.output;
	EXPECT_NE(from_file.output.find("sent 2 events"), std::string::npos) << from_file.output;

	const long long stored = 5;
	Sqlite db(dir_.file("audit.db"));
	EXPECT_TRUE(wait_until([&] { return db.count() >= stored; }, 10s)) << zelq->output();

	Result held = console("sensor probe cot " + std::to_string(port_));
	EXPECT_EQ(held.code, 0);
	EXPECT_NE(held.output.find("ERROR: 'Failed to connect to sensor'"), std::string::npos) << held.output;
	Result free_port = console("sensor probe cot " + std::to_string(free_udp_port()));
	EXPECT_NE(free_port.output.find("Model:"), std::string::npos) << free_port.output;
	EXPECT_NE(free_port.output.find("Attrs:"), std::string::npos) << free_port.output;
	EXPECT_EQ(free_port.output.find("ERROR"), std::string::npos) << free_port.output;

	Result newest = console("audit show 1");
	EXPECT_EQ(newest.code, 0);
	EXPECT_NE(newest.output.find("from-file"), std::string::npos) << newest.output;
	EXPECT_NE(newest.output.find("cam-2"), std::string::npos) << newest.output;
	Result sensors = console("sensor show");
	EXPECT_NE(sensors.output.find("running"), std::string::npos) << sensors.output;

	stop(*zelq);

	auto rows = db.rows("SELECT e.track_id, e.destination, printf('%.6f', e.lat), printf('%.6f', e.lng), e.witnesses,"
	                    " json_array_length(e.snapshots), json_extract(e.snapshots, '$[1].device'),"
	                    " (SELECT group_concat(key) FROM json_each(a.classifiers)), e.source, e.inited_at > 0"
	                    " FROM cot_event e JOIN audit_entry a ON a.id = e.id ORDER BY e.id");
	std::map<std::string, std::vector<std::string>> by_uid;
	for (auto &r : rows)
		by_uid[r[0]] = r;
	EXPECT_EQ(rows.size(), static_cast<size_t>(stored));
	std::vector<Event> expected = events;
	expected.push_back({"from-file", "a-h-S", "1.250000", "2.500000", 2});
	for (const auto &e : expected) {
		SCOPED_TRACE(e.uid);
		auto it = by_uid.find(e.uid);
		if (e.destination == 0) {
			EXPECT_EQ(it, by_uid.end()) << "a friendly event was stored";
			continue;
		}
		ASSERT_NE(it, by_uid.end());
		const auto &r = it->second;
		EXPECT_EQ(r[1], std::to_string(e.destination));
		EXPECT_EQ(r[2], e.lat);
		EXPECT_EQ(r[3], e.lon);
		EXPECT_EQ(r[4], "[\"cam-1\",\"cam-2\"]");
		EXPECT_EQ(r[5], "2");
		EXPECT_EQ(r[6], "cam-2");
		EXPECT_EQ(r[7], "EVENT-SOURCE,EVENT-DESTINATION,GEO-target,GEO-lat,GEO-lng,GEO-CoT-trackid,message");
		EXPECT_EQ(r[8], "c01");
		EXPECT_EQ(r[9], "1");
	}
	EXPECT_EQ(by_uid.count("friend-file"), 0u);
}

TEST_F(ZelqTest, ConfigurationMistakesStopTheStartNamingFileAndLine)
{
	struct Case {
		const char *name;
		std::string config;
		std::vector<std::string> expected;
	};
	// Line numbers: general() puts its extra line at line 7.
	const std::vector<Case> cases = {
		{"unknown key in general", general("colour = blue") + sensor(), {"zelq.conf:7", "unknown key 'colour'"}},
		{"unknown key after good ones", general("verbose = yes\ndebug_level = 3") + sensor(), {"zelq.conf:8", "debug_level"}},
		{"bad yes/no", general("refdebug = maybe") + sensor(), {"zelq.conf:7", "refdebug"}},
		{"verbose not yes or no", general("http_listen = 8088\nverbose = 2") + sensor(), {"zelq.conf:8", "verbose"}},
		{"debug out of range", "[general]\ndebug = 11\n", {"zelq.conf:2", "bad value '11' for 'debug'"}},
		{"key given twice", general("debug = 2") + sensor(), {"zelq.conf:7", "twice"}},
		{"sensor without interface", general() + "[lonely]\nUDP_LISTEN_PORT = 1\n", {"zelq.conf:8", "interface"}},
		{"id that is not hexadecimal", general() + "[cot1]\ninterface = CoT\nid = zz\n", {"zelq.conf:10", "'id'"}},
		{"interface no module provides", general() + "[radar]\ninterface = Radar\n", {"zelq.conf:9", "Radar"}},
		{"module with a wrong name", "[general]\nmodule_dir = " ZELQ_MODULE_DIR "\nmodules = mod_sensor_nope\naudit_db = audit.db\ncontrol_socket = run/zelq.ctl\n",
			{"mod_sensor_nope", "Cannot start"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		write_config(c.config);
		auto zelq = start_zelq();
		int code = zelq->wait(15s);
		std::string output = zelq->output();
		EXPECT_NE(code, 0) << output;
		EXPECT_NE(code, -1) << "did not end by itself: " << output;
		for (const auto &text : c.expected)
			EXPECT_NE(output.find(text), std::string::npos) << "missing '" << text << "' in:\n" << output;
	}
}

TEST_F(ZelqTest, ControlSocketIsPrivateAndServesOneDaemon)
{
	write_config(general() + sensor());
	Result absent = console("help");
	EXPECT_EQ(absent.code, 2) << absent.output;
	EXPECT_NE(absent.output.find("cannot reach the daemon"), std::string::npos) << absent.output;

	auto zelq = start_zelq();
	wait_ready(*zelq);
	struct stat folder{}, socket_file{};
	ASSERT_EQ(stat(dir_.file("run").c_str(), &folder), 0);
	ASSERT_EQ(stat(dir_.file("run/zelq.ctl").c_str(), &socket_file), 0);
	EXPECT_EQ(folder.st_mode & 07777, 0700u);
	EXPECT_EQ(socket_file.st_mode & 07777, 0600u);

	struct Case {
		const char *command;
		int code;
		const char *text;
	};
	const std::vector<Case> cases = {
		{"no such thing", 1, "No such command"},
		{"sensor probe cot", 1, "Usage: sensor probe cot"},
		{"sensor verbose cot1 on", 0, "on"},
		{"sensor verbose nobody on", 1, "No sensor 'nobody'"},
		{"core set debug 11", 1, "Usage: core set debug"},
		{"core set debug 3 mod_sensor_cot", 0, "mod_sensor_cot"},
		{"core show settings", 0, "audit.db"},
		{"module show", 0, "mod_sensor_cot"},
		{"help", 0, "sensor probe cot"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.command);
		Result r = console(c.command);
		EXPECT_EQ(r.code, c.code) << r.output;
		EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
	}

	Process second({kZelq, "-c", conf()}, dir_.file("second.out"));
	EXPECT_EQ(second.wait(15s), 1) << second.output();
	EXPECT_NE(second.output().find("another zelq is running"), std::string::npos) << second.output();
	EXPECT_FALSE(zelq->exited());

	Result bye = console("core stop now");
	EXPECT_EQ(bye.code, 0) << bye.output;
	EXPECT_EQ(zelq->wait(30s), 0) << zelq->output();
	EXPECT_NE(access(dir_.file("run/zelq.ctl").c_str(), F_OK), 0) << "the socket outlived the daemon";
}

TEST_F(ZelqTest, RefusesAControlFolderOthersCanEnter)
{
	write_config(general() + sensor());
	ASSERT_EQ(mkdir(dir_.file("run").c_str(), 0755), 0);
	ASSERT_EQ(chmod(dir_.file("run").c_str(), 0755), 0);
	auto zelq = start_zelq();
	EXPECT_EQ(zelq->wait(15s), 1) << zelq->output();
	EXPECT_NE(zelq->output().find("mode 0755"), std::string::npos) << zelq->output();
}

TEST_F(ZelqTest, ReplacesAStaleSocketOfADeadDaemon)
{
	write_config(general() + sensor());
	{
		auto first = start_zelq();
		wait_ready(*first);
		first->signal(SIGKILL);
		first->wait(10s);
	}
	ASSERT_EQ(access(dir_.file("run/zelq.ctl").c_str(), F_OK), 0) << "no stale socket left to test with";
	auto zelq = start_zelq();
	wait_ready(*zelq);
	EXPECT_NE(zelq->output().find("stale control socket"), std::string::npos) << zelq->output();
	stop(*zelq);
}

}  // namespace
