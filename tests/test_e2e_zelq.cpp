// The zelq program end to end: the real zelq and cot-send on a temporary
// configuration (own UDP port, control socket and audit file), checked from
// the console (-x) and from the SQLite file. Loopback only; waits are polls
// with a bound.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using zelq_test::Child;
using zelq_test::kCotSend;
using zelq_test::kZelq;
using zelq_test::TempDir;
using zelq_test::wait_until;

// The exit code separates the console's outcomes: 0 for a command that worked, 1 for one that was
// refused, 2 when no daemon can be reached.
struct Result {
	int code;
	std::string output;
};

// The audit file, read-only; a query that cannot run is a failure.
class Sqlite : public zelq_test::SqliteFile {
public:
	using SqliteFile::SqliteFile;

	// ADD_FAILURE does not end the test, but it does stick: one query that fails while a test is
	// polling fails that test, even if a later poll succeeds.
	Rows rows(const char *sql) const
	{
		std::optional<Rows> out = query(sql);
		if (!out)
			ADD_FAILURE() << "cannot query the audit file: " << error();
		return out.value_or(Rows{});
	}
	// Returns -1 when the query gave nothing, so a poll for "at least N" entries just stays false.
	long long count() const
	{
		auto r = rows("SELECT count(*) FROM audit_entry");
		return r.empty() ? -1 : std::stoll(r[0][0]);
	}
};

// Each test writes a configuration and starts zelq itself, because some need the start to fail or
// need something in place before it.
class ZelqTest : public ::testing::Test {
protected:
	void SetUp() override { port_ = zelq_test::free_port(); }

	// extra lands inside the [general] section, ahead of any section appended to the result.
	std::string general(const std::string &extra = "") const
	{
		return zelq_test::zelq_general("audit.db", "run/zelq.ctl", extra);
	}
	// The two devices are what later show up as the witnesses and the snapshots of each stored
	// event.
	std::string sensor() const
	{
		return zelq_test::cot_sensor_section("cot1", "c01", port_, "ASSOCIATED_DEVICES = [\"cam-1\",\"cam-2\"]\n");
	}
	void write_config(const std::string &text) { zelq_test::write_file(conf(), text); }
	std::string conf() const { return dir_.file("zelq.conf"); }

	// Returns without waiting for zelq to be ready, since some tests expect it to exit at once.
	// Call wait_ready() before using the console or sending events.
	std::unique_ptr<Child> start_zelq()
	{
		return std::make_unique<Child>(std::vector<std::string>{kZelq, "-c", conf()}, dir_.file("zelq.out"));
	}
	// Runs a short-lived program to its end (bounded).
	Result run(std::vector<std::string> argv)
	{
		Child p(argv, dir_.file("run-" + std::to_string(++runs_) + ".out"));
		int code = p.exit_code(20s);
		return {code, p.output()};
	}
	// Starts a second zelq process with -x, which passes one command to the running daemon and
	// ends.
	Result console(const std::string &command) { return run({kZelq, "-c", conf(), "-x", command}); }
	Result cot_send(std::vector<std::string> args)
	{
		args.insert(args.begin(), {kCotSend, "--port", std::to_string(port_)});
		return run(args);
	}
	// The ASSERT leaves only this helper, so a test continues after a failed wait.
	void wait_ready(Child &zelq)
	{
		ASSERT_TRUE(zelq_test::wait_answering(zelq, conf(), dir_.file("ready.out"), 15s)) << zelq.output();
	}
	// Also checks that the stop was a clean one: any exit status but 0 fails the test.
	void stop(Child &zelq) { EXPECT_EQ(zelq.stop(30s), 0) << zelq.output(); }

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
	// The last uid holds characters that XML must escape, and it is looked up unchanged in the
	// database, so escaping and parsing have to be exact inverses. Its type is neither hostile nor
	// friendly and gets destination 1, like the neutral one.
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

	// Four of the five events sent from flags, plus one of the two in the file; both friendly ones
	// are left out.
	const long long stored = 5;
	Sqlite db(dir_.file("audit.db"));
	// This only waits for enough entries. A surplus, such as a stored friendly event, is caught by
	// the exact row count further down.
	EXPECT_TRUE(wait_until([&] { return db.count() >= stored; }, 10s)) << zelq->output();

	// The running sensor holds this port, so the probe cannot bind it. The command itself still
	// exits with 0 and reports the error in its text, unlike a probe given no port, which exits
	// with 1.
	Result held = console("sensor probe cot " + std::to_string(port_));
	EXPECT_EQ(held.code, 0);
	EXPECT_NE(held.output.find("ERROR: 'Failed to connect to sensor'"), std::string::npos) << held.output;
	// A port nobody holds shows the other outcome: the probe prints the model and attributes
	// without an error.
	Result free_port = console("sensor probe cot " + std::to_string(zelq_test::free_port()));
	EXPECT_NE(free_port.output.find("Model:"), std::string::npos) << free_port.output;
	EXPECT_NE(free_port.output.find("Attrs:"), std::string::npos) << free_port.output;
	EXPECT_EQ(free_port.output.find("ERROR"), std::string::npos) << free_port.output;

	// One entry is asked for and the event from the file must appear, because it was the last one
	// stored; the friendly event sent after it left no entry.
	Result newest = console("audit show 1");
	EXPECT_EQ(newest.code, 0);
	EXPECT_NE(newest.output.find("from-file"), std::string::npos) << newest.output;
	EXPECT_NE(newest.output.find("cam-2"), std::string::npos) << newest.output;
	Result sensors = console("sensor show");
	EXPECT_NE(sensors.output.find("running"), std::string::npos) << sensors.output;
	EXPECT_NE(sensors.output.find("Audit store up: "), std::string::npos) << sensors.output;
	EXPECT_NE(sensors.output.find("sensors waited for room 0 times (0.000 s)"), std::string::npos) << sensors.output;

	stop(*zelq);

	// printf restores six decimals, so 1.25 compares equal to the "1.250000" that was sent. Index
	// $[1] picks the second snapshot, and inited_at > 0 comes back as "1". The column order here
	// fixes the indexes r[0] to r[9] used below.
	auto rows = db.rows("SELECT e.track_id, e.destination, printf('%.6f', e.lat), printf('%.6f', e.lng), e.witnesses,"
	                    " json_array_length(e.snapshots), json_extract(e.snapshots, '$[1].device'),"
	                    " (SELECT group_concat(key) FROM json_each(a.classifiers)), e.source, e.inited_at > 0"
	                    " FROM cot_event e JOIN audit_entry a ON a.id = e.id ORDER BY e.id");
	// Rows with the same uid would overwrite each other in this map, which is why the total is
	// compared on rows and not on the map.
	std::map<std::string, std::vector<std::string>> by_uid;
	for (auto &r : rows)
		by_uid[r[0]] = r;
	EXPECT_EQ(rows.size(), static_cast<size_t>(stored));
	std::vector<Event> expected = events;
	expected.push_back({"from-file", "a-h-S", "1.250000", "2.500000", 2});
	for (const auto &e : expected) {
		SCOPED_TRACE(e.uid);
		auto it = by_uid.find(e.uid);
		// Destination 0 is the marker for a friendly event, which must have no row at all.
		if (e.destination == 0) {
			EXPECT_EQ(it, by_uid.end()) << "a friendly event was stored";
			continue;
		}
		// This has to be an ASSERT, because the next line dereferences the iterator.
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
		// Every one of these texts must appear in the output, in any order.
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
		// zelq has to give up by itself within the limit. -1 stands for a process that did not, so
		// it is checked apart from an ordinary failing exit.
		int code = zelq->exit_code(15s);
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
	// No daemon runs yet, so this shows the console's own failure, with an exit code different
	// from that of a refused command.
	Result absent = console("help");
	EXPECT_EQ(absent.code, 2) << absent.output;
	EXPECT_NE(absent.output.find("cannot reach the daemon"), std::string::npos) << absent.output;

	auto zelq = start_zelq();
	wait_ready(*zelq);
	struct stat folder{}, socket_file{};
	ASSERT_EQ(stat(dir_.file("run").c_str(), &folder), 0);
	ASSERT_EQ(stat(dir_.file("run/zelq.ctl").c_str(), &socket_file), 0);
	// The mask drops the file type but keeps the set-id and sticky bits, so the mode must be
	// exactly owner-only.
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
	// All commands go to the same daemon, and it must still answer after the refused ones.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.command);
		Result r = console(c.command);
		EXPECT_EQ(r.code, c.code) << r.output;
		EXPECT_NE(r.output.find(c.text), std::string::npos) << r.output;
	}

	// It uses the same configuration, and so the same control socket. It must leave with status 1
	// and must not disturb the first daemon, which the check on zelq->exited() confirms.
	Child second({kZelq, "-c", conf()}, dir_.file("second.out"));
	EXPECT_EQ(second.exit_code(15s), 1) << second.output();
	EXPECT_NE(second.output().find("another zelq is running"), std::string::npos) << second.output();
	EXPECT_FALSE(zelq->exited());

	// The console's exit code only covers the delivery of the command; the daemon's own end is
	// awaited separately on the next line.
	Result bye = console("core stop now");
	EXPECT_EQ(bye.code, 0) << bye.output;
	EXPECT_EQ(zelq->exit_code(30s), 0) << zelq->output();
	EXPECT_NE(access(dir_.file("run/zelq.ctl").c_str(), F_OK), 0) << "the socket outlived the daemon";
}

TEST_F(ZelqTest, RefusesAControlFolderOthersCanEnter)
{
	write_config(general() + sensor());
	// The folder must exist before zelq starts, so that zelq meets it instead of making its own.
	ASSERT_EQ(mkdir(dir_.file("run").c_str(), 0755), 0);
	// mkdir's mode is reduced by the umask: with 077 the folder would come out as 0700 and there
	// would be nothing to refuse. chmod sets 0755 whatever the umask is.
	ASSERT_EQ(chmod(dir_.file("run").c_str(), 0755), 0);
	auto zelq = start_zelq();
	EXPECT_EQ(zelq->exit_code(15s), 1) << zelq->output();
	EXPECT_NE(zelq->output().find("mode 0755"), std::string::npos) << zelq->output();
}

TEST_F(ZelqTest, ReplacesAStaleSocketOfADeadDaemon)
{
	write_config(general() + sensor());
	{
		auto first = start_zelq();
		wait_ready(*first);
		// SIGKILL cannot be caught, so no cleanup code runs and the socket file stays behind.
		first->signal(SIGKILL);
		// Waiting makes sure the first daemon is gone; otherwise the second could find it still
		// alive and refuse to start.
		first->wait(10s);
	}
	// Checks the precondition: without a leftover file the second start would prove nothing about
	// replacing it.
	ASSERT_EQ(access(dir_.file("run/zelq.ctl").c_str(), F_OK), 0) << "no stale socket left to test with";
	auto zelq = start_zelq();
	wait_ready(*zelq);
	// Being ready is not enough; the log line shows that zelq noticed the old socket and did not
	// merely start.
	EXPECT_NE(zelq->output().find("stale control socket"), std::string::npos) << zelq->output();
	stop(*zelq);
}

}  // namespace
