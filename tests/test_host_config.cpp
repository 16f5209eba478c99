// The zelq program's reading of zelq.conf: what is accepted, where relative
// paths point, what a mistake reports, and how a store URI is shown.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "host_config.h"

namespace {

using zelq::host::HostConfig;

const char *const kPath = "/etc/zelq/zelq.conf";

TEST(HostConfig, ReadsEverySettingAndResolvesPathsAgainstTheFilesFolder)
{
	HostConfig c;
	std::string error;
	ASSERT_TRUE(zelq::host::parse_host_config("[general]\n"
	                                          "module_dir = mods\n"
	                                          "modules = mod_a, mod_b ,\n"
	                                          "audit_db = ../var/audit.db\n"
	                                          "audit_index_correlation = yes\n"
	                                          "audit_check_interval = 90s\n"
	                                          "audit_retention = 90d\n"
	                                          "log_file = /var/log/zelq.log\n"
	                                          "control_socket = run/zelq.ctl\n"
	                                          "debug = 10\n"
	                                          "verbose = on\n"
	                                          "refdebug = No\n"
	                                          "http_listen = 127.0.0.1:8088\n"
	                                          "start_with_failed_sensors = yes\n"
	                                          "[north]\n"
	                                          "interface = CoT\n"
	                                          "UDP_LISTEN_PORT = 8087\n"
	                                          "ASSOCIATED_DEVICES = [\"cam-1\"]\n"
	                                          "[south]\n"
	                                          "interface = CoT\n"
	                                          "id = 0aF3\n",
		kPath, c, error))
		<< error;
	EXPECT_EQ(c.module_dir, "/etc/zelq/mods");
	EXPECT_EQ(c.modules, (std::vector<std::string>{"mod_a", "mod_b"}));
	EXPECT_EQ(c.audit_db, "/etc/var/audit.db");
	EXPECT_TRUE(c.audit_index_correlation);
	EXPECT_EQ(c.audit_check_interval, std::chrono::seconds(90));
	EXPECT_EQ(c.audit_retention, std::chrono::hours(90 * 24));
	EXPECT_EQ(c.log_file, "/var/log/zelq.log");
	EXPECT_EQ(c.control_socket, "/etc/zelq/run/zelq.ctl");
	EXPECT_EQ(c.debug, 10);
	EXPECT_TRUE(c.verbose);
	EXPECT_FALSE(c.refdebug);
	EXPECT_EQ(c.http_listen, "127.0.0.1:8088");
	EXPECT_TRUE(c.start_with_failed_sensors);
	ASSERT_EQ(c.sensors.size(), 2u);
	EXPECT_EQ(c.sensors[0].name, "north");
	EXPECT_EQ(c.sensors[0].id, "north") << "the id defaults to the section name";
	// The host keeps the sensor's keys for its interface and reads none of them.
	EXPECT_STREQ(zelq_variable_find(c.sensors[0].category, "UDP_LISTEN_PORT"), "8087");
	EXPECT_EQ(c.sensors[0].interface_line, 16);
	EXPECT_EQ(c.sensors[1].id, "0aF3");
	EXPECT_EQ(zelq_variable_find(c.sensors[1].category, "UDP_LISTEN_PORT"), nullptr);
}

TEST(HostConfig, LeavesAUriAloneAndFallsBackToDefaults)
{
	HostConfig c;
	std::string error;
	ASSERT_TRUE(zelq::host::parse_host_config(
		"[general]\naudit_db = postgresql://zelq:pw@db/zelq\naudit_pg_connections = 4\n", "zelq.conf", c, error))
		<< error;
	EXPECT_EQ(c.audit_db, "postgresql://zelq:pw@db/zelq");
	EXPECT_EQ(c.audit_pg_connections, 4u);
	EXPECT_EQ(c.audit_check_interval, std::chrono::minutes(10)) << "the default";
	EXPECT_EQ(c.audit_retention.count(), 0) << "every entry kept";
	EXPECT_FALSE(c.module_dir.empty());
	EXPECT_NE(c.control_socket.find("zelq.ctl"), std::string::npos);
	EXPECT_TRUE(c.sensors.empty());
}

TEST(HostConfig, MistakesNameFileLineAndNeverShowAPassword)
{
	struct Case {
		const char *name;
		std::string text;
		std::string expected;
	};
	const std::string ok = "[general]\naudit_db = a.db\n";
	const std::vector<Case> cases = {
		{"unknown key", ok + "colour = blue\n", "zelq.conf:3: unknown key 'colour' in [general]"},
		{"a typo of a key", ok + "audit_retenion = 90d\n",
			"zelq.conf:3: unknown key 'audit_retenion' in [general] (did you mean 'audit_retention'?)"},
		{"a key in the wrong case", ok + "Debug = 1\n",
			"zelq.conf:3: unknown key 'Debug' in [general] (did you mean 'debug'?)"},
		{"debug above 10", ok + "debug = 11\n", "zelq.conf:3: bad value '11' for 'debug'"},
		{"debug negative", ok + "debug = -1\n", "zelq.conf:3: bad value '-1' for 'debug'"},
		{"more than 8 connections", ok + "audit_pg_connections = 9\n", "zelq.conf:3: bad value '9' for 'audit_pg_connections'"},
		{"no connections", ok + "audit_pg_connections = 0\n", "zelq.conf:3: bad value '0' for 'audit_pg_connections'"},
		{"retention without a unit", ok + "audit_retention = 90\n",
			"zelq.conf:3: bad value '90' for 'audit_retention' (a duration: a whole number and s, m, h or d, such as "
			"90d; at most 36500d)"},
		{"retention of nothing", ok + "audit_retention = 0d\n", "zelq.conf:3: bad value '0d' for 'audit_retention'"},
		{"yes/no", ok + "verbose = sometimes\n", "zelq.conf:3: bad value 'sometimes' for 'verbose'"},
		{"module with a slash", ok + "modules = ../evil\n", "zelq.conf:3: bad value '../evil' for 'modules'"},
		{"socket path of a folder", ok + "control_socket = run/\n", "zelq.conf:3: bad value"},
		{"twice", ok + "audit_db = b.db\n", "zelq.conf:3: 'audit_db' is given twice"},
		{"empty store", "[general]\naudit_db = \"\"\n", "zelq.conf:2: bad value '' for 'audit_db'"},
		{"no store", "[general]\ndebug = 1\n", "needs 'audit_db'"},
		{"section twice", ok + "[s]\ninterface = CoT\n[s]\ninterface = CoT\n", "zelq.conf:5: section [s] appears twice"},
		{"no interface", ok + "[s]\nUDP_LISTEN_PORT = 1\n", "zelq.conf:3: sensor [s] has no 'interface'"},
		{"id not hexadecimal", ok + "[s]\ninterface = CoT\nid = 12g\n", "zelq.conf:5: bad value '12g' for 'id'"},
		{"malformed line", ok + "just words\n", "zelq.conf:3"},
		{"password hidden", "[general]\naudit_db = postgresql://u:secret@h/db\naudit_db = x\n", "'audit_db' is given twice"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		HostConfig config;
		std::string error;
		EXPECT_FALSE(zelq::host::parse_host_config(c.text, "zelq.conf", config, error));
		EXPECT_NE(error.find(c.expected), std::string::npos) << error;
		EXPECT_EQ(error.find("secret"), std::string::npos) << error;
	}
}

// The store's check interval: a duration, or 0 for no check.
TEST(HostConfig, CheckIntervalIsADurationOrZeroForNone)
{
	using std::chrono::seconds;
	const struct {
		const char *text;
		bool ok;
		seconds value;
	} cases[] = {
		{"0", true, seconds(0)},
		{"90s", true, seconds(90)},
		{"10m", true, seconds(600)},
		{"2h", true, seconds(7200)},
		{"1d", true, seconds(86400)},
		{"0s", false, {}},
		{"90", false, {}},
		{"250ms", false, {}},
		{"-5s", false, {}},
		{"1.5m", false, {}},
		{"10 m", false, {}},
		{"00", false, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		HostConfig config;
		std::string error;
		const bool ok = zelq::host::parse_host_config(
			std::string("[general]\naudit_db = a.db\naudit_check_interval = ") + c.text + "\n", "zelq.conf", config, error);
		EXPECT_EQ(ok, c.ok) << error;
		if (c.ok) {
			EXPECT_EQ(config.audit_check_interval, c.value);
		} else {
			EXPECT_NE(error.find("bad value '" + std::string(c.text) + "' for 'audit_check_interval'"), std::string::npos)
				<< error;
		}
	}
}

TEST(HostConfig, StoreTargetsAreShownWithoutPasswords)
{
	struct Case {
		std::string target;
		std::string shown;
	};
	const std::vector<Case> cases = {
		{"var/zelq-audit.db", "var/zelq-audit.db"},
		{"/tmp/a:b@c.db", "/tmp/a:b@c.db"},
		{"postgresql://zelq@db/zelq", "postgresql://zelq@db/zelq"},
		{"postgresql://zelq:s3cret@db:5432/zelq", "postgresql://zelq:***@db:5432/zelq"},
		{"postgres://zelq:p@ss@db/zelq", "postgres://zelq:***@db/zelq"},
		{"postgresql://u:pa/ss@host/db", "postgresql://u:***@host/db"},
		{"postgresql://u:pa%2Fss@host/db", "postgresql://u:***@host/db"},
		{"postgresql://db/zelq?user=z&password=s3cret&sslmode=require",
			"postgresql://db/zelq?user=z&password=***&sslmode=require"},
		{"postgresql://db/zelq?PASSWORD=s3cret", "postgresql://db/zelq?PASSWORD=***"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.target);
		EXPECT_EQ(zelq::host::redacted_store_target(c.target), c.shown);
	}
}

}  // namespace
