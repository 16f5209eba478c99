// `zelq --check-config` on a table of good and broken configurations: the
// exit status, every mistake with file and line, and nothing made on disk
// (no store, no log file, no control socket folder).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support.h"
#include "tls_support.h"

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

// `count` malformed lines.
std::string garbage(int count)
{
	std::string text;
	for (int i = 0; i < count; ++i)
		text += "garbage " + std::to_string(i) + "\n";
	return text;
}

// `count` keys no one reads.
std::string unknown_keys(int count)
{
	std::string text;
	for (int i = 0; i < count; ++i)
		text += "key" + std::to_string(i) + " = 1\n";
	return text;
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
			"debug = 3\nverbose = no\naudit_index_correlation = yes\nstart_with_failed_sensors = no\n"
			"audit_retention = 90d\n", cot_sensor()), 0,
			{"configuration OK"}},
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
		{"a retention on a PostgreSQL store", config({{"audit_db", "postgresql://zelq@127.0.0.1:5432/zelq"}},
			"audit_retention = 30d\n", cot_sensor()), 0, {"configuration OK"}},
		{"a retention that is no duration", config({}, "audit_retention = 1 month\n", cot_sensor()), 1,
			{"zelq.conf:6: bad value '1 month' for 'audit_retention' (a duration"}},
		{"a PostgreSQL URI zelq cannot read", config({{"audit_db", "postgresql://zelq:se%zzcret@host/zelq"}}, "",
			cot_sensor()), 1, {"zelq.conf:4:", "neither a file path nor a PostgreSQL target", "***"}, "zzcret"},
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
		{"port texts the port rule bends", config({}, "", "[cot1]\ninterface = CoT\nUDP_LISTEN_PORT = 80870\n"
			"[cot2]\ninterface = CoT\nUDP_LISTEN_PORT = 8o87\n[cot3]\ninterface = CoT\nUDP_LISTEN_PORT = abc\n"), 1,
			{"zelq.conf:8: sensor [cot1]: bad value '80870' for 'UDP_LISTEN_PORT' (not a port from 1 to 65535, read "
			 "as port 15334 by the port rule)",
				"zelq.conf:11: sensor [cot2]: bad value '8o87' for 'UDP_LISTEN_PORT' (not a port from 1 to 65535, read "
				"as port 8 by the port rule)",
				"zelq.conf:14: sensor [cot3]: bad value 'abc' for 'UDP_LISTEN_PORT' (not a port from 1 to 65535, read "
				"as port 0 by the port rule: one the system picks)",
				"3 mistakes"}},
		{"a port key's typo and an unknown key", config({}, "",
			"[cot1]\ninterface = CoT\nUDP_LISTEN_PROT = 8087\nMAX_TRACKS = 5\ncolour = blue\n"), 1,
			{"zelq.conf:6: sensor [cot1] has no 'UDP_LISTEN_PORT' (the UDP port the sensor listens on; "
			 "'UDP_LISTEN_PROT' on line 8 looks meant for it)",
				"zelq.conf:8: sensor [cot1]: unknown key 'UDP_LISTEN_PROT' (did you mean 'UDP_LISTEN_PORT'?)",
				"zelq.conf:10: sensor [cot1]: unknown key 'colour'\n", "3 mistakes"}},
		{"a sensor key given twice", config({}, "", cot_sensor() + "UDP_LISTEN_PORT = 9000\n"), 1,
			{"zelq.conf:9: sensor [cot1]: bad value '8087' for 'UDP_LISTEN_PORT' (given again on line 10 as '9000'"}},
		{"two sensors on one port", config({}, "", cot_sensor() + "[cot2]\ninterface = CoT\nUDP_LISTEN_PORT = 8087\n"
			"[cot3]\ninterface = CoT\nUDP_LISTEN_PORT = 0\n[cot4]\ninterface = CoT\nUDP_LISTEN_PORT = 0\n"), 1,
			{"zelq.conf:12: sensor [cot2]: 'UDP_LISTEN_PORT' wants UDP port 8087, which 'UDP_LISTEN_PORT' of sensor "
			 "[cot1] takes (", "zelq.conf:9)", "3 mistakes"}},  // two ports the system picks share nothing
		{"a sensor's UDP port and the status page's TCP port", config({}, "http_listen = 8087\n", cot_sensor()), 0,
			{"configuration OK"}},
		{"a device list that is no JSON array", config({}, "", cot_sensor() + "ASSOCIATED_DEVICES = cam-1\n"), 0,
			{"zelq.conf:10: warning: sensor [cot1]: 'ASSOCIATED_DEVICES' = 'cam-1': not a JSON array of device names",
				"1 warning", "configuration OK"}},
		{"every malformed line, then every key", config({}, "just words\n[broken\nlost = 1\n",
			"[cot1]\ninterface = CoT\nUDP_LISTEN_PORT = 8087\nMAX_TRACKS = many\n"), 1,
			{"zelq.conf:6: expected 'name = value' or '[section]'", "zelq.conf:7: missing ']' after section name",
				"zelq.conf:12: sensor [cot1]: bad value 'many' for 'MAX_TRACKS'", "3 mistakes"}},
		{"a file of garbage", config({}, garbage(250), "[cot1]\ninterface = CoT\nUDP_LISTEN_PORT = 8087\n"
			"MAX_TRACKS = many\n"), 1,
			{"zelq.conf:105: expected", "zelq.conf:259: sensor [cot1]: bad value 'many' for 'MAX_TRACKS'",
				"zelq.conf: 150 more lines not shown", "zelq.conf: 251 mistakes"}, "zelq.conf:106:"},
		{"a [general] key's typo, with the key it stands for",
			config({}, "verbsoe = yes\ncolour = blue\n", cot_sensor()), 1, {"zelq.conf:6: unknown key 'verbsoe' in [general] (did you mean 'verbose'?)\n",
				"zelq.conf:7: unknown key 'colour' in [general]\n", "2 mistakes"}},
		{"a [general] of unknown keys", config({}, unknown_keys(150), cot_sensor()), 1,
			{"zelq.conf:105: unknown key 'key99' in [general]", "zelq.conf: 50 more lines not shown",
				"zelq.conf: 150 mistakes"}, "zelq.conf:106:"},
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

// What is no configuration file is refused by what it is, at once (a FIFO
// with no writer holds nothing up), by the check and the start alike; a
// byte order mark before the first line is skipped.
TEST(CheckConfig, WhatIsNoRegularFileIsRefusedByNameAndAByteOrderMarkIsSkipped)
{
	TempDir dir;
	ASSERT_EQ(::mkfifo(dir.file("fifo.conf").c_str(), 0600), 0);
	zelq_test::write_file(dir.file("bom.conf"), "\xEF\xBB\xBF" + config({}, "", cot_sensor()));
	const struct {
		std::string path;
		int status;
		std::string says;
	} cases[] = {
		{dir.file("fifo.conf"), 1, ": is a FIFO, not a configuration file"},
		{dir.path(), 1, ": is a folder, not a configuration file"},
		{"/dev/null", 1, ": is a device, not a configuration file"},
		{dir.file("bom.conf"), 0, "configuration OK"},
	};
	for (const auto &c : cases) {
		for (const bool start : {false, true}) {
			if (start && c.status == 0)
				continue;
			SCOPED_TRACE(c.path + (start ? " (start)" : " (check)"));
			std::vector<std::string> argv = {kZelq, "-c", c.path};
			if (!start)
				argv.emplace_back("-t");
			Child run(argv, dir.file("out"));
			EXPECT_EQ(run.exit_code(30s), c.status) << run.output();
			const std::string said = c.status == 0 ? c.says : c.path + c.says;
			EXPECT_NE(run.output().find(said), std::string::npos) << run.output();
		}
	}
}

// The service manager makes the runtime folder under /run at each start, so
// a check while the service is stopped takes a missing one, says so, and
// makes nothing.
TEST(CheckConfig, AMissingRuntimeFolderUnderRunIsTakenWithALine)
{
	TempDir dir;
	const std::string runtime = "/run/zelq-check-test-" + std::to_string(::getpid());
	ASSERT_NE(::access(runtime.c_str(), F_OK), 0) << runtime << " exists already";
	zelq_test::write_file(dir.file("zelq.conf"),
		config({{"control_socket", runtime + "/zelq.ctl"}}, "log_file = " + runtime + "/zelq.log\n", cot_sensor()));
	Child check({kZelq, "-c", dir.file("zelq.conf"), "-t"}, dir.file("out"));
	EXPECT_EQ(check.exit_code(30s), 0) << check.output();
	const std::string out = check.output();
	for (const std::string &line :
		{"zelq.conf:5: warning: the control socket folder '" + runtime + "' does not exist: taken as the runtime folder "
		 "the service manager makes at each start (RuntimeDirectory=)",
			"zelq.conf:6: warning: the log file's folder '" + runtime + "' does not exist: taken as the runtime folder",
			std::string("2 warnings"), std::string("configuration OK")})
		EXPECT_NE(out.find(line), std::string::npos) << "missing '" << line << "' in:\n" << out;
	EXPECT_NE(::access(runtime.c_str(), F_OK), 0) << "the check made " << runtime;
}

// -t --user judges as the service's user: files it cannot read, folders it
// cannot write or does not own, ports it may not bind. Root can act as any
// user; so the test runs as root only.
TEST(CheckConfig, WithUserFilesFoldersAndPortsAreJudgedAsThatUser)
{
	if (::geteuid() != 0)
		GTEST_SKIP() << "acting as another user needs root";
	const bool low_ports_closed = [] {
		std::ifstream in("/proc/sys/net/ipv4/ip_unprivileged_port_start");
		unsigned start = 0;
		return in >> start && start > 80;
	}();
	struct UserCase {
		const char *name;
		std::string text;
		bool theirs;           // the folder belongs to the user
		mode_t conf_mode;
		std::vector<std::string> args;
		int status;
		std::vector<std::string> expected;
	};
	const std::vector<std::string> as_nobody = {"-t", "--user", "nobody"};
	std::vector<UserCase> cases = {
		{"the user's own folder", config({}, "", cot_sensor()), true, 0644, as_nobody, 0, {"configuration OK"}},
		{"the same as root", config({}, "", cot_sensor()), false, 0644, {"-t"}, 0, {"configuration OK"}},
		{"a folder the user cannot write", config({}, "", cot_sensor()), false, 0644, as_nobody, 1,
			{"zelq.conf:4: the audit store", "cannot create entries in", "Permission denied"}},
		{"a file only root reads", config({}, "", cot_sensor()), true, 0600, as_nobody, 1,
			{"zelq.conf: cannot open: Permission denied"}},
		{"a control socket folder of root's", config({{"control_socket", "private/zelq.ctl"}}, "", cot_sensor()), true,
			0644, as_nobody, 1, {"zelq.conf:5: the control socket folder", "belongs to uid 0, not to this user"}},
		{"a user that does not exist", config({}, "", cot_sensor()), true, 0644, {"-t", "-u", "no-such-user-here"}, 2,
			{"zelq: --user: user 'no-such-user-here': no such user"}},
		{"--user without -t", config({}, "", cot_sensor()), true, 0644, {"--user", "nobody"}, 2,
			{"--user goes with -t"}},
	};
	if (low_ports_closed)
		cases.push_back({"a port under 1024", config({}, "", "[cot1]\ninterface = CoT\nUDP_LISTEN_PORT = 80\n"), true,
			0644, as_nobody, 1,
			{"zelq.conf:8: sensor [cot1]: 'UDP_LISTEN_PORT' wants UDP port 80, but user nobody may bind no port under",
				"CAP_NET_BIND_SERVICE"}});
	for (const UserCase &c : cases) {
		SCOPED_TRACE(c.name);
		TempDir dir;
		ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
		ASSERT_EQ(::mkdir(dir.file("private").c_str(), 0700), 0);
		if (c.theirs) {
			ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
		}
		zelq_test::write_file(dir.file("zelq.conf"), c.text);
		ASSERT_EQ(::chmod(dir.file("zelq.conf").c_str(), c.conf_mode), 0);
		std::vector<std::string> argv = {kZelq, "-c", dir.file("zelq.conf")};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		Child check(argv, dir.file("out"));
		EXPECT_EQ(check.exit_code(30s), c.status) << check.output();
		const std::string out = check.output();
		for (const std::string &text : c.expected)
			EXPECT_NE(out.find(text), std::string::npos) << "missing '" << text << "' in:\n" << out;
		for (const char *made : {"audit.db", "run"})
			EXPECT_NE(::access(dir.file(made).c_str(), F_OK), 0) << made << " was made by the check";
	}
}

// A TLS listener's files, judged as its start loads them: a key that is not
// the certificate's, and (as the service's user) a key only root may read,
// each named at the key's own line.
TEST(CheckConfig, ATlsListenersFilesAreJudgedAtTheirLines)
{
	TempDir dir;
	ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
	zelq_test::TestPki pki(dir.path());
	const zelq_test::TestPki::Files ca = pki.ca("ca");
	const zelq_test::TestPki::Files server = pki.leaf("server", "ca", {"IP:127.0.0.1"});
	if (::geteuid() == 0) {
		ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);  // nobody's folder, for the --user case
	}
	for (const std::string &file : {ca.certificate, server.certificate})
		ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
	ASSERT_EQ(::chmod(server.key.c_str(), 0600), 0);  // root's, as the test made it
	const auto tls = [&](const std::string &key) {
		return "[cot1]\ninterface = CoT\nTLS_LISTEN_PORT = 8089\nTLS_CERTIFICATE = " + server.certificate +
			"\nTLS_KEY = " + key + "\nTLS_CLIENT_CA = " + ca.certificate + "\n";
	};
	struct TlsCase {
		const char *name;
		std::string sensor;
		std::vector<std::string> args;
		int status;
		std::vector<std::string> expected;
	};
	std::vector<TlsCase> cases = {
		{"the listener's own files", tls(server.key), {"-t"}, 0, {"configuration OK"}},
		{"the key of another certificate", tls(ca.key), {"-t"}, 1,
			{"zelq.conf:10: sensor [cot1]: bad value '" + ca.key + "' for 'TLS_KEY' (cannot use the key",
				"1 mistake"}},
	};
	if (::geteuid() == 0)
		cases.push_back({"a key the service's user cannot read", tls(server.key), {"-t", "--user", "nobody"}, 1,
			{"zelq.conf:10: sensor [cot1]: bad value '" + server.key +
				"' for 'TLS_KEY' (cannot be read: Permission denied)"}});
	for (const TlsCase &c : cases) {
		SCOPED_TRACE(c.name);
		zelq_test::write_file(dir.file("zelq.conf"), config({}, "", c.sensor));
		ASSERT_EQ(::chmod(dir.file("zelq.conf").c_str(), 0644), 0);
		std::vector<std::string> argv = {kZelq, "-c", dir.file("zelq.conf")};
		argv.insert(argv.end(), c.args.begin(), c.args.end());
		Child check(argv, dir.file("out"));
		EXPECT_EQ(check.exit_code(30s), c.status) << check.output();
		const std::string out = check.output();
		for (const std::string &text : c.expected)
			EXPECT_NE(out.find(text), std::string::npos) << "missing '" << text << "' in:\n" << out;
	}
}

}  // namespace
