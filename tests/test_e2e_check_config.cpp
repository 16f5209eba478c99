// `zelq --check-config` on a table of good and broken configurations: the
// exit status, every mistake with file and line, and nothing made on disk
// (no store, no log file, no control socket folder).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "support.h"

namespace {

using namespace std::chrono_literals;
using zelq_test::Child;
using zelq_test::kZelq;
using zelq_test::TempDir;

// Lines 1 to 5 are [general] with module_dir, modules, audit_db and
// control_socket (each replaced by `keys` when named there), `extra` lines
// follow from line 6, then the sensor sections.
std::string config(const std::map<std::string, std::string> &keys, const std::string &extra,
	const std::string &sensors)
{
	const auto value = [&](const std::string &key, const std::string &fallback) {
		auto it = keys.find(key);
		return key + " = " + (it == keys.end() ? fallback : it->second) + "\n";
	};
	return "[general]\n" + value("module_dir", ZELQ_MODULE_DIR) + value("modules", "mod_sensor_cot") +
		value("audit_db", "audit.db") + value("control_socket", "run/zelq.ctl") + extra + sensors;
}

std::string cot_sensor()
{
	return "[cot1]\ninterface = CoT\nid = c01\nUDP_LISTEN_PORT = 8087\n";
}

struct Case {
	const char *name;
	std::string text;
	int status;
	std::vector<std::string> expected; // texts the output must hold
	std::string absent = "";           // a text it must not hold
};

TEST(CheckConfig, ReportsEveryMistakeWithFileAndLineAndMakesNothing)
{
	const std::vector<Case> cases = {
		{"a CoT sensor with every [general] key", config({}, "log_file = zelq.log\nhttp_listen = 127.0.0.1:0\n"
			"debug = 3\nverbose = no\naudit_index_correlation = yes\n", cot_sensor()), 0, {"configuration OK"}},
		{"a PostgreSQL URI", config({{"audit_db", "postgresql://zelq:pw@127.0.0.1:5432/zelq?sslmode=disable"}}, "",
			cot_sensor()), 0, {"configuration OK"}},
		{"a test module's interface", config({{"module_dir", ZELQ_TEST_MODULE_DIR}, {"modules", "mod_test_hang"}}, "",
			"[h1]\ninterface = Hang\n"), 0, {"configuration OK"}},
		{"several mistakes at once", config({}, "colour = blue\n", "[cot1]\ninterface = CoT\nid = zz\n"
			"[other]\ninterface = Cat\n"), 1,
			{"zelq.conf:6: unknown key 'colour'", "zelq.conf:9: bad value 'zz' for 'id'", "zelq.conf:11:",
				"'Cat', which no loaded module provides", "3 mistakes"}},
		{"a module that is not there", config({{"modules", "mod_sensor_cot, mod_nope"}}, "", cot_sensor()), 1,
			{"zelq.conf:3: module 'mod_nope' cannot be loaded", "mod_nope.so"}},
		{"a module of another build", config({{"module_dir", ZELQ_TEST_MODULE_DIR}, {"modules", "mod_test_foreign"}},
			"", ""), 1, {"zelq.conf:3: module 'mod_test_foreign' cannot be loaded", "another host ABI"}},
		{"a module folder that does not exist", config({{"module_dir", "no-modules"}}, "", cot_sensor()), 1,
			{"zelq.conf:2: the module folder", "zelq.conf:7: sensor [cot1] names interface 'CoT'"}},
		{"a store under a file", config({{"audit_db", "plain-file/audit.db"}}, "", cot_sensor()), 1,
			{"zelq.conf:4: the audit store", "plain-file' is not a folder"}},
		{"a store that is not SQLite", config({{"audit_db", "not-sqlite.db"}}, "", cot_sensor()), 1,
			{"zelq.conf:4:", "is not an SQLite database"}},
		{"a PostgreSQL URI libpq cannot read", config({{"audit_db", "postgresql://zelq:se%zzcret@host/zelq"}}, "",
			cot_sensor()), 1, {"zelq.conf:4:", "not a valid PostgreSQL connection URI", "***"}, "zzcret"},
		{"a control folder others may enter", config({{"control_socket", "open/zelq.ctl"}}, "", cot_sensor()), 1,
			{"zelq.conf:5: the control socket folder", "mode 0700"}},
		{"a control socket that is a file", config({{"control_socket", "private/zelq.ctl"}}, "", cot_sensor()), 1,
			{"zelq.conf:5:", "exists and is not a socket"}},
		{"a control socket path too long", config({{"control_socket", std::string(120, 'c') + "/zelq.ctl"}}, "",
			cot_sensor()), 1, {"zelq.conf:5:", "longer than 107 bytes"}},
		{"an HTTP address with a host name", config({}, "http_listen = localhost:8080\n", cot_sensor()), 1,
			{"zelq.conf:6: http_listen 'localhost:8080'", "not an IPv4 address"}},
		{"an HTTP port out of range", config({}, "http_listen = 70000\n", cot_sensor()), 1,
			{"zelq.conf:6:", "not a port"}},
		{"a log file in a missing folder", config({}, "log_file = no-such-folder/zelq.log\n", cot_sensor()), 1,
			{"zelq.conf:6: the log file", "does not exist"}},
		{"a log file that is a folder", config({}, "log_file = private\n", cot_sensor()), 1,
			{"zelq.conf:6: the log file", "private' is not a file"}},
		{"a store that is a folder", config({{"audit_db", "private"}}, "", cot_sensor()), 1,
			{"zelq.conf:4: the audit store", "private' is not a file"}},
		{"a malformed line", config({}, "this is not a key\n", cot_sensor()), 1, {"zelq.conf:6"}},
		{"a CoT sensor's keys, judged by the module", config({}, "",
			"[cot1]\ninterface = CoT\nMAX_TRACKS = many\nUDP_MULTICAST_GROUP = 10.0.0.1\nTAK_PROTOCOL = v2\n"
			"[cot2]\ninterface = CoT\nUDP_LISTEN_PORT = 8088\nUDP_MAX_DATAGRAM = 0\n"), 1,
			{"zelq.conf:6: sensor [cot1] has no 'UDP_LISTEN_PORT' (the UDP port the sensor listens on)",
				"zelq.conf:8: sensor [cot1]: bad value 'many' for 'MAX_TRACKS' (a whole number of tracks",
				"zelq.conf:9: sensor [cot1]: bad value '10.0.0.1' for 'UDP_MULTICAST_GROUP' (IPv4 multicast",
				"zelq.conf:10: sensor [cot1]: bad value 'v2' for 'TAK_PROTOCOL' (auto to read",
				"zelq.conf:14: sensor [cot2]: bad value '0' for 'UDP_MAX_DATAGRAM' (bytes per datagram, 1 to 65507)",
				"5 mistakes"}},
		{"a sensor key of an interface without a check", config({{"module_dir", ZELQ_TEST_MODULE_DIR},
			{"modules", "mod_test_hang"}}, "", "[h1]\ninterface = Hang\nMAX_TRACKS = many\n"), 0,
			{"configuration OK"}},
		{"no store at all", "[general]\nmodule_dir = " + std::string(ZELQ_MODULE_DIR) + "\n", 1, {"needs 'audit_db'"}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir dir;
		zelq_test::write_file(dir.file("zelq.conf"), c.text);
		zelq_test::write_file(dir.file("plain-file"), "");
		zelq_test::write_file(dir.file("not-sqlite.db"), "this is a text file, not a database\n");
		ASSERT_EQ(::mkdir(dir.file("open").c_str(), 0755), 0);
		ASSERT_EQ(::chmod(dir.file("open").c_str(), 0755), 0);
		ASSERT_EQ(::mkdir(dir.file("private").c_str(), 0700), 0);
		zelq_test::write_file(dir.file("private/zelq.ctl"), "");

		Child check({kZelq, "-c", dir.file("zelq.conf"), c.status == 0 ? "--check-config" : "-t"}, dir.file("out"));
		EXPECT_EQ(check.exit_code(30s), c.status) << check.output();
		std::string out = check.output();
		for (const std::string &text : c.expected)
			EXPECT_NE(out.find(text), std::string::npos) << "missing '" << text << "' in:\n" << out;
		if (!c.absent.empty()) {
			EXPECT_EQ(out.find(c.absent), std::string::npos) << out;
		}
		if (c.status != 0) {
			EXPECT_EQ(out.find("configuration OK"), std::string::npos) << out;
		}
		for (const char *made : {"audit.db", "zelq.log", "run"})
			EXPECT_NE(::access(dir.file(made).c_str(), F_OK), 0) << made << " was made by the check";
	}
}

// A UNIX socket's address holds 108 bytes with the closing NUL, so 107 is
// the longest path a start can bind.
TEST(CheckConfig, AControlSocketPathMayHaveUpTo107Bytes)
{
	const struct {
		size_t length;
		int status;
	} cases[] = {{107, 0}, {108, 1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.length) + " bytes");
		TempDir dir;
		const std::string name = "/zelq.ctl";
		const size_t fixed = dir.path().size() + 1 + name.size();
		ASSERT_LT(fixed, c.length);
		const std::string folder = dir.file(std::string(c.length - fixed, 's'));
		const std::string socket = folder + name;
		ASSERT_EQ(socket.size(), c.length);
		zelq_test::write_file(dir.file("zelq.conf"), config({{"control_socket", socket}}, "", cot_sensor()));
		Child check({kZelq, "-c", dir.file("zelq.conf"), "--check-config"}, dir.file("out"));
		EXPECT_EQ(check.exit_code(30s), c.status) << check.output();
		const std::string out = check.output();
		EXPECT_EQ(out.find("zelq.conf:5: the control socket path") != std::string::npos &&
				out.find("is longer than 107 bytes") != std::string::npos,
			c.status != 0)
			<< out;
		EXPECT_NE(::access(folder.c_str(), F_OK), 0) << "the check made the folder";
	}
}

}  // namespace
