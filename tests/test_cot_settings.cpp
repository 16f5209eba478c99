// The sensor keys read at init (the track bound, the receive limit, the
// multicast groups) and the bound on the track table at work.
#include <gtest/gtest.h>
#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "cot_internal.h"
#include "cot_test_support.h"
#include "support.h"
#include "tls_support.h"
#include "zelq/counters.h"
#include "zelq/logger.h"
#include "zelq/rco.h"
#include "zelq/uuid.h"

using zelq_test::Category;
using zelq_test::LogCapture;
using zelq_test::make_category;
using zelq_test::make_sensor;
using zelq_test::Sensor;

namespace {

using Variables = std::vector<std::pair<std::string, std::string>>;

// Puts the port key first, so the sensor has the listener it needs and the keys under test keep
// their order after it. The list is taken by value, so the caller's copy stays as it was.
Variables with_port(Variables extra)
{
	extra.insert(extra.begin(), {"UDP_LISTEN_PORT", "8087"});
	return extra;
}

// The texts below are compared word for word with both the start's log line and the check's
// reason, so a change of wording in the reader has to be made here too.
constexpr const char *kGroupsExpected =
	"IPv4 multicast addresses, 224.0.0.0 to 239.255.255.255, separated by commas";
constexpr const char *kRecordTypesExpected =
	"CoT type prefixes, separated by commas, such as a- (reports of other types are not recorded); leave the key "
	"out to record every type";
constexpr const char *kAllowExpected =
	"IPv4 addresses and networks (such as 192.0.2.7, 198.51.100.0/24), separated by commas; leave the key out "
	"to take every source";

// How a start's warning of a section built in code (no file, no line)
// begins: the function, then the sensor.
const std::string kStartWarning = "cot_sensor_init: sensor [sensor]: ";

// The result is in network byte order, the form in which the settings keep their groups and the
// interface, so the two compare directly.
uint32_t address(const char *text)
{
	in_addr parsed{};
	inet_pton(AF_INET, text, &parsed);
	return parsed.s_addr;
}

// Lets a unique_ptr free the report through the library's own function, also when a fatal
// assertion leaves the test early.
struct ReportFree {
	void operator()(zelq_check_report *report) const { zelq_check_report_free(report); }
};
using Report = std::unique_ptr<zelq_check_report, ReportFree>;

// One finding copied into plain strings. The defaulted comparison lets whole lists be checked with
// one EXPECT_EQ, and the default of `meant` lets rows about known keys leave it out.
struct Found {
	zelq_check_severity severity;
	std::string key;
	std::string value;  // "(missing)" for none
	std::string reason;
	std::string meant = "";  // an unknown key's: the key it may stand for, "(none)"; "" for other findings
	bool operator==(const Found &) const = default;
};

// gtest uses this to print a finding when a comparison fails, in place of the object's raw bytes.
std::ostream &operator<<(std::ostream &out, const Found &f)
{
	return out << (f.severity == ZELQ_CHECK_MISTAKE ? "mistake " : "warning ") << f.key << " '" << f.value << "': "
		   << f.reason << (f.meant.empty() ? "" : " (unknown; meant: " + f.meant + ")");
}

// What the module's check reports of `config`, with its result.
struct Checked {
	int result = 0;
	std::vector<Found> findings;
	// Key and port of the UDP listeners alone, in the order reported; these also appear in
	// `listens`.
	std::vector<std::pair<std::string, unsigned>> udp_listens;
	std::vector<std::string> listens;  // "protocol key port", every protocol
	std::vector<std::string> groups;
};

// Runs the check on a fresh report and copies everything out of it, because the report is freed on
// return and its texts could not be used afterwards.
Checked check(const zelq_category *config)
{
	Report report(zelq_check_report_new(config));
	EXPECT_NE(report, nullptr);
	Checked out;
	out.result = cot_sensor_check(config, report.get());
	// The accessor returns null past the last entry, which ends the loop; the two loops after it
	// rely on the same rule. A missing value becomes "(missing)", which keeps it apart from a key
	// that is present with an empty value.
	for (size_t i = 0; const zelq_check_finding *f = zelq_check_report_finding(report.get(), i); ++i)
		out.findings.push_back({f->severity, f->key, f->value ? f->value : "(missing)", f->reason,
			f->unknown_key ? (f->meant ? f->meant : "(none)") : ""});
	for (size_t i = 0; const zelq_check_listen *l = zelq_check_report_listen_at(report.get(), i); ++i) {
		if (l->protocol == ZELQ_LISTEN_UDP)
			out.udp_listens.emplace_back(l->key, l->port);
		out.listens.push_back(std::string(zelq_listen_protocol_name(l->protocol)) + " " + l->key + " " +
			std::to_string(l->port));
	}
	for (size_t i = 0; const char *group = zelq_check_report_group_at(report.get(), i); ++i)
		out.groups.emplace_back(group);
	return out;
}

const struct {
	const char *key;
	const char *value;
	const char *expected;  // what the start's line and the check both say the key takes
} kInvalidValues[] = {
	{"MAX_TRACKS", "abc", "a whole number of tracks, 0 for no bound"},
	{"MAX_TRACKS", "-1", "a whole number of tracks, 0 for no bound"},
	{"MAX_TRACKS", "+5", "a whole number of tracks, 0 for no bound"},
	{"MAX_TRACKS", "12x", "a whole number of tracks, 0 for no bound"},
	{"MAX_TRACKS", "", "a whole number of tracks, 0 for no bound"},
	{"MAX_TRACKS", "99999999999999999999999", "a whole number of tracks, 0 for no bound"},
	{"UDP_MAX_DATAGRAM", "0", "bytes per datagram, 1 to 65507"},
	{"UDP_MAX_DATAGRAM", "65508", "bytes per datagram, 1 to 65507"},
	{"UDP_MAX_DATAGRAM", "1.5k", "bytes per datagram, 1 to 65507"},
	{"UDP_MULTICAST_GROUP", "192.168.1.10", kGroupsExpected},
	{"UDP_MULTICAST_GROUP", " , ", kGroupsExpected},
	{"UDP_MULTICAST_GROUP", "239.2.3.1, 10.0.0.1", kGroupsExpected},
	{"UDP_MULTICAST_GROUP", "sa-group", kGroupsExpected},
	{"UDP_MULTICAST_GROUP", "240.0.0.1", kGroupsExpected},
	{"UDP_MULTICAST_GROUP", "", kGroupsExpected},
	{"UDP_MULTICAST_GROUP", "239.0.0.1,239.0.0.2,239.0.0.3,239.0.0.4,239.0.0.5,239.0.0.6,239.0.0.7,239.0.0.8,"
				"239.0.0.9,239.0.0.10,239.0.0.11,239.0.0.12,239.0.0.13,239.0.0.14,239.0.0.15,239.0.0.16,"
				"239.0.0.17,239.0.0.18,239.0.0.19,239.0.0.20,239.0.0.21", "at most 20 groups"},
	{"UDP_MULTICAST_INTERFACE", "eth0", "the IPv4 address of a local interface"},
	{"UDP_MULTICAST_INTERFACE", "10.0.0", "the IPv4 address of a local interface"},
	{"TAK_PROTOCOL", "v1", "auto to read TAK protocol v1 datagrams and XML, or xml for XML alone"},
	{"TCP_LISTEN_PORT", "0", "the TCP port the sensor takes streams on, 1 to 65535"},
	{"TCP_LISTEN_PORT", "65536", "the TCP port the sensor takes streams on, 1 to 65535"},
	{"TCP_LISTEN_PORT", "8087a", "the TCP port the sensor takes streams on, 1 to 65535"},
	{"TLS_LISTEN_PORT", "-8089", "the TCP port the sensor takes TLS streams on, 1 to 65535"},
	{"STREAM_MAX_EVENT", "0", "bytes of one stream event, 1 to 16777216"},
	{"STREAM_MAX_EVENT", "16777217", "bytes of one stream event, 1 to 16777216"},
	{"STREAM_MAX_EVENT", "1M", "bytes of one stream event, 1 to 16777216"},
	{"TCP_MAX_CONNECTIONS", "0", "stream connections at once, 1 to 1000000"},
	{"TCP_MAX_CONNECTIONS", "1000001", "stream connections at once, 1 to 1000000"},
	{"ALLOW_FROM", "10.0.0.300", "'10.0.0.300' is not an IPv4 address or network (such as 192.0.2.7 or 198.51.100.0/24)"},
	{"ALLOW_FROM", "127.0.0.1, 10.0.0.0/", "'10.0.0.0/' is not an IPv4 address or network (such as 192.0.2.7 or 198.51.100.0/24)"},
	{"ALLOW_FROM", "10.0.0.0/33", "'10.0.0.0/33' is not an IPv4 address or network (such as 192.0.2.7 or 198.51.100.0/24)"},
	{"ALLOW_FROM", "10.0.0.0/ 8", "'10.0.0.0/ 8' is not an IPv4 address or network (such as 192.0.2.7 or 198.51.100.0/24)"},
	{"ALLOW_FROM", "10.0.0.0/-8", "'10.0.0.0/-8' is not an IPv4 address or network (such as 192.0.2.7 or 198.51.100.0/24)"},
	{"ALLOW_FROM", "gateway.local", "'gateway.local' is not an IPv4 address or network (such as 192.0.2.7 or 198.51.100.0/24)"},
	{"ALLOW_FROM", "::1", "'::1' is not an IPv4 address or network (such as 192.0.2.7 or 198.51.100.0/24)"},
	{"ALLOW_FROM", "10.0.0.1 10.0.0.2", "'10.0.0.1 10.0.0.2' is not an IPv4 address or network (such as 192.0.2.7 or 198.51.100.0/24)"},
	{"ALLOW_FROM", "10.1.2.3/8", "'10.1.2.3/8' sets bits past its first 8 (the network is 10.0.0.0/8)"},
	{"ALLOW_FROM", "192.0.2.7/0", "'192.0.2.7/0' sets bits past its first 0 (the network is 0.0.0.0/0)"},
	{"ALLOW_FROM", " , ", kAllowExpected},
	{"ALLOW_FROM", "", kAllowExpected},
	{"RECORD_TYPES", "a-*", "'a-*' is not a CoT type prefix (letters, digits, '-', '.' and '_', at most 31 of them; no wildcards: a- takes every type starting a-)"},
	{"RECORD_TYPES", "a-, b t f", "'b t f' is not a CoT type prefix (letters, digits, '-', '.' and '_', at most 31 of them; no wildcards: a- takes every type starting a-)"},
	{"RECORD_TYPES", "a-h-G-U-C-I-a-h-G-U-C-I-a-h-G-U-C", "'a-h-G-U-C-I-a-h-G-U-C-I-a-h-G-U-C' is not a CoT type prefix (letters, digits, '-', '.' and '_', at most 31 of them; no wildcards: a- takes every type starting a-)"},
	{"RECORD_TYPES", "\"a-\"", "'\"a-\"' is not a CoT type prefix (letters, digits, '-', '.' and '_', at most 31 of them; no wildcards: a- takes every type starting a-)"},
	{"RECORD_TYPES", " , ", kRecordTypesExpected},
	{"RECORD_TYPES", "", kRecordTypesExpected},
};

}  // namespace

// A refused value must leave `record` null and produce exactly one error line that names the key
// and quotes the value as written.
TEST(CotSettings, InvalidValuesStopTheStartNamingKeyAndValue)
{
	const struct {
		const char *key;
		const char *value;
	} cases[] = {
		{"MAX_TRACKS", "abc"},
		{"MAX_TRACKS", "-1"},
		{"MAX_TRACKS", "+5"},
		{"MAX_TRACKS", "12x"},
		{"MAX_TRACKS", ""},
		{"MAX_TRACKS", "99999999999999999999999"},
		{"UDP_MAX_DATAGRAM", "0"},
		{"UDP_MAX_DATAGRAM", "65508"},
		{"UDP_MAX_DATAGRAM", "1.5k"},
		{"UDP_MULTICAST_GROUP", "192.168.1.10"},
		{"UDP_MULTICAST_GROUP", " , "},
		{"UDP_MULTICAST_GROUP", "239.2.3.1, 10.0.0.1"},
		{"UDP_MULTICAST_GROUP", "sa-group"},
		{"UDP_MULTICAST_GROUP", "240.0.0.1"},
		{"UDP_MULTICAST_GROUP", ""},
		{"UDP_MULTICAST_INTERFACE", "eth0"},
		{"UDP_MULTICAST_INTERFACE", "10.0.0"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.key) + " = '" + c.value + "'");
		Category config = make_category(with_port({{c.key, c.value}}));
		LogCapture log;
		void *record = nullptr;
		EXPECT_EQ(cot_sensor_init(config.get(), "1", &record), -1);
		EXPECT_EQ(record, nullptr);
		// Ends at the opening bracket, so this test is independent of the wording of the reason;
		// the next test compares that too.
		const std::string line =
			std::string("cot_sensor_init: Invalid '") + c.key + "' value: '" + c.value + "' (";
		EXPECT_EQ(log.count(line), 1u) << log.joined();
		EXPECT_EQ(log.count(" ERROR["), 1u) << log.joined();
	}
}

// The check judges with the start's own reader: the same mistake, the same
// words, and nothing logged, bound or kept.
TEST(CotSettings, TheCheckReportsWhatTheStartRefusesInTheStartsWords)
{
	// Every start writes its line from one place, more than a burst.
	zelq_test::ScopedRateLimit unlimited(0, 0);
	// Start and check get the same category, one after the other, each with its own log capture,
	// so that a line written by the check cannot hide among the start's.
	for (const auto &c : kInvalidValues) {
		SCOPED_TRACE(std::string(c.key) + " = '" + c.value + "'");
		Category config = make_category(with_port({{c.key, c.value}}));
		LogCapture start_log;
		void *record = nullptr;
		EXPECT_EQ(cot_sensor_init(config.get(), "1", &record), -1);
		EXPECT_EQ(start_log.count(std::string("cot_sensor_init: Invalid '") + c.key + "' value: '" + c.value +
				  "' (" + c.expected + ")"),
			1u)
			<< start_log.joined();
		LogCapture check_log;
		const Checked checked = check(config.get());
		EXPECT_EQ(checked.result, -1);
		// Exactly one finding is expected: the valid port added by with_port must cause none, and
		// one bad value must not be reported twice.
		EXPECT_EQ(checked.findings, (std::vector<Found>{{ZELQ_CHECK_MISTAKE, c.key, c.value, c.expected}}));
		// The check speaks only through its report, so even a mistake leaves the log empty.
		EXPECT_EQ(check_log.joined(), "");
	}
}

TEST(CotSettings, TheCheckNamesEveryMistakeWhereTheStartStopsAtTheFirst)
{
	// TAK_PROTOCOL is written before UDP_MAX_DATAGRAM here but comes after it in the expected
	// findings: the order is the one in which the reader judges its keys, not that of the section.
	Category config = make_category({{"MAX_TRACKS", "many"}, {"TAK_PROTOCOL", "v2"}, {"UDP_MAX_DATAGRAM", "0"}});
	LogCapture log;
	void *record = nullptr;
	EXPECT_EQ(cot_sensor_init(config.get(), "1", &record), -1);
	// The missing port is judged first, so the start returns there and says nothing of the three
	// bad values behind it.
	EXPECT_EQ(log.lines().size(), 1u) << log.joined();
	EXPECT_EQ(log.count("cot_sensor_init: No 'UDP_LISTEN_PORT' attribute"), 1u) << log.joined();
	log.clear();
	const Checked checked = check(config.get());
	EXPECT_EQ(checked.result, -1);
	EXPECT_EQ(checked.findings,
		(std::vector<Found>{
			{ZELQ_CHECK_MISTAKE, "UDP_LISTEN_PORT", "(missing)", "the UDP port the sensor listens on"},
			{ZELQ_CHECK_MISTAKE, "MAX_TRACKS", "many", "a whole number of tracks, 0 for no bound"},
			{ZELQ_CHECK_MISTAKE, "UDP_MAX_DATAGRAM", "0", "bytes per datagram, 1 to 65507"},
			{ZELQ_CHECK_MISTAKE, "TAK_PROTOCOL", "v2",
				"auto to read TAK protocol v1 datagrams and XML, or xml for XML alone"},
		}));
	// Without a port text there is nothing to listen on, unlike a text that is present but odd,
	// which still yields a port.
	EXPECT_TRUE(checked.udp_listens.empty());
	EXPECT_EQ(log.joined(), "");
}

// What the sensor would listen on is the port the start binds, by the port
// rule, and the groups it joins, each once. A text that is no plain port
// from 1 to 65535 is a mistake to the check, naming the port the rule reads;
// the start binds that port and warns in the same words.
TEST(CotSettings, ThePortRuleDecidesTheListenAndATextThatIsNoPlainPortIsBent)
{
	// The low 16 bits decide: 80870 - 65536 = 15334 and 96537 - 65536 = 31001, while 65536 wraps
	// to 0. "8o87" stops at the letter and gives 8. "+8087" reads as 8087 but is not plain,
	// because of the sign; blanks around " 8088 " do no harm. The row with groups has a repeat and
	// a trailing comma, and neither adds a group.
	const struct {
		const char *port;
		unsigned listens_on;
		bool plain;
		const char *groups;  // null: no key
		std::vector<std::string> joined;
	} cases[] = {
		{"8087", 8087, true, nullptr, {}},
		{" 8088 ", 8088, true, "239.2.3.1, 224.0.0.251,239.2.3.1,", {"239.2.3.1", "224.0.0.251"}},
		{"65535", 65535, true, nullptr, {}},
		{"1", 1, true, nullptr, {}},
		{"80870", 15334, false, nullptr, {}},
		{"96537", 31001, false, nullptr, {}},
		{"70000", 4464, false, nullptr, {}},
		{"65536", 0, false, nullptr, {}},
		{"8o87", 8, false, nullptr, {}},
		{"abc", 0, false, nullptr, {}},
		{"0", 0, false, nullptr, {}},
		{"-1", 65535, false, nullptr, {}},
		{"+8087", 8087, false, nullptr, {}},
		{"", 0, false, nullptr, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.port);
		Variables variables = {{"UDP_LISTEN_PORT", c.port}};
		if (c.groups)
			variables.emplace_back("UDP_MULTICAST_GROUP", c.groups);
		Category config = make_category(variables);
		// The reason shared by the check's finding and the start's warning. Port 0 gets an extra
		// clause, since the system then picks the port.
		const std::string how = "not a port from 1 to 65535, read as port " + std::to_string(c.listens_on) +
			" by the port rule" + (c.listens_on == 0 ? ": one the system picks" : "");
		LogCapture log;
		const Checked checked = check(config.get());
		EXPECT_EQ(checked.result, c.plain ? 0 : -1);
		const std::vector<Found> bent = {{ZELQ_CHECK_MISTAKE, "UDP_LISTEN_PORT", c.port, how}};
		EXPECT_EQ(checked.findings, c.plain ? std::vector<Found>() : bent);
		// The listen is reported for bent texts as well, with the port that would really be bound,
		// so the operator sees where the sensor would end up.
		EXPECT_EQ(checked.udp_listens,
			(std::vector<std::pair<std::string, unsigned>>{{"UDP_LISTEN_PORT", c.listens_on}}));
		EXPECT_EQ(checked.groups, c.joined);
		EXPECT_EQ(log.joined(), "");
		// The same category now goes through the start, which succeeds in every row: a bent port
		// is a mistake to the check but no reason to refuse.
		Sensor sensor = make_sensor(config.get());
		ASSERT_NE(sensor, nullptr);
		EXPECT_EQ(sensor->settings.group_count, c.joined.size());
		if (c.plain) {
			// The capture has been open since before the check, so this covers both: a plain port
			// is mentioned by neither.
			EXPECT_EQ(log.joined(), "");
		} else {
			EXPECT_EQ(log.count(std::string("WARNING[")), 1u) << log.joined();
			EXPECT_EQ(log.count(kStartWarning + "Doubtful 'UDP_LISTEN_PORT' value: '" + c.port + "' (" + how + ")"),
				1u)
				<< log.joined();
		}
	}
}

// Variables as written on lines 1, 2, ... of a file, so findings that name
// another line can be read.
Category numbered_category(const Variables &variables)
{
	Category config = make_category(variables);
	int line = 0;
	for (zelq_variable *v = zelq_category_first(config.get()); v; v = v->next)
		v->lineno = ++line;
	return config;
}

// Keys the start does not read: unknown ones (with the known key they may
// stand for, the host's own included), a repeated key (the start reads the
// first), and a missing key with a near miss. The check calls each a
// mistake; the start, which takes the section all the same, warns.
TEST(CotSettings, KeysNoOneReadsAreMistakesToTheCheckAndWarningsToTheStart)
{
	const std::string port_expected = "the UDP port the sensor listens on";
	const struct {
		const char *what;
		Variables variables;
		std::vector<Found> found;
		bool starts;
		// The port typo row shows that a refused start still goes on to name the unknown key. The
		// error alone would not tell the operator that 'UDP_LISTEN_PROT' was the cause.
		std::vector<std::string> start_lines;  // warnings and errors, in order
	} cases[] = {
		{"the host's keys and every known one", {{"interface", "CoT"}, {"id", "c01"}, {"UDP_LISTEN_PORT", "8087"},
			{"ASSOCIATED_DEVICES", "[\"cam-1\"]"}, {"TAK_PROTOCOL", "xml"}}, {}, true, {}},
		{"a typo of the port key", {{"interface", "CoT"}, {"UDP_LISTEN_PROT", "8087"}},
			{{ZELQ_CHECK_MISTAKE, "UDP_LISTEN_PORT", "(missing)",
				 port_expected + "; 'UDP_LISTEN_PROT' on line 2 looks meant for it"},
				{ZELQ_CHECK_MISTAKE, "UDP_LISTEN_PROT", "8087", "", "UDP_LISTEN_PORT"}},
			false,
			{"cot_sensor_init: No 'UDP_LISTEN_PORT' attribute",
				kStartWarning + "Unknown key 'UDP_LISTEN_PROT' ignored (did you mean 'UDP_LISTEN_PORT'?)"}},
		{"keys near others and far from all", {{"UDP_LISTEN_PORT", "8087"}, {"max_tracks", "5"}, {"Id", "c01"},
			{"colour", "blue"}},
			{{ZELQ_CHECK_MISTAKE, "max_tracks", "5", "", "MAX_TRACKS"}, {ZELQ_CHECK_MISTAKE, "Id", "c01", "", "id"},
				{ZELQ_CHECK_MISTAKE, "colour", "blue", "", "(none)"}},
			true,
			{kStartWarning + "Unknown key 'max_tracks' ignored (did you mean 'MAX_TRACKS'?)",
				kStartWarning + "Unknown key 'Id' ignored (did you mean 'id'?)",
				kStartWarning + "Unknown key 'colour' ignored"}},
		{"an unknown key given twice is named once", {{"UDP_LISTEN_PORT", "8087"}, {"colour", "blue"},
			{"colour", "red"}}, {{ZELQ_CHECK_MISTAKE, "colour", "blue", "", "(none)"}}, true,
			{kStartWarning + "Unknown key 'colour' ignored"}},
		{"a key given twice", {{"UDP_LISTEN_PORT", "8087"}, {"MAX_TRACKS", "5"}, {"UDP_LISTEN_PORT", "9000"}},
			{{ZELQ_CHECK_MISTAKE, "UDP_LISTEN_PORT", "8087",
				"given again on line 3 as '9000', which the start ignores: it reads the first"}},
			true,
			{kStartWarning +
				"Doubtful 'UDP_LISTEN_PORT' value: '8087' (given again on line 3 as '9000', which the start "
				"ignores: it reads the first)"}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Category config = numbered_category(c.variables);
		const Checked checked = check(config.get());
		EXPECT_EQ(checked.findings, c.found);
		// Each finding in this table is a mistake, so one is enough for -1, even in the rows where
		// the start goes ahead.
		EXPECT_EQ(checked.result, c.found.empty() ? 0 : -1);
		LogCapture log;
		void *record = nullptr;
		EXPECT_EQ(cot_sensor_init(config.get(), "1", &record), c.starts ? 0 : -1);
		// Also reached after a refused start, with `record` still null.
		cot_sensor_destroy(record);
		std::vector<std::string> lines;
		for (const std::string &line : log.lines())
			lines.push_back(line.substr(line.find("cot_sensor_init: ")));
		for (std::string &line : lines)
			line.erase(line.find_last_not_of('\n') + 1);
		EXPECT_EQ(lines, c.start_lines);
	}
}

// A start's warnings name the sensor and the line of the file the check
// names for the same finding, so the log and `zelq -t` point at one place.
TEST(CotSettings, StartWarningsNameTheSensorAndTheChecksLine)
{
	// The line numbers at the right are part of the test, as the expected warnings quote them; a
	// line added or removed here shifts the numbers below.
	const std::string text = "[general]\n"                    // 1
				 "audit_db = a.db\n"              // 2
				 "[cot1]\n"                       // 3
				 "interface = CoT\n"              // 4
				 "UDP_LISTEN_PORT = 80870\n"      // 5
				 "MAX_TRACK = 5\n"                // 6
				 "colour = blue\n"                // 7
				 "ASSOCIATED_DEVICES = cam-1\n"   // 8
				 "UDP_LISTEN_PORT = 9000\n";      // 9
	char *error = nullptr;
	// The configuration owns the category used below, so it has to outlive both the start and the
	// check.
	std::unique_ptr<zelq_config, decltype(&zelq_config_destroy)> loaded(
		zelq_config_load_text(text.c_str(), "zelq.conf", &error), &zelq_config_destroy);
	ASSERT_NE(loaded, nullptr) << error;
	const zelq_category *config = zelq_config_find_category(loaded.get(), "cot1");
	ASSERT_NE(config, nullptr);

	LogCapture log;
	void *record = nullptr;
	// Init takes a non-const category, while the pointer is kept const here. The start must
	// succeed, since all of the doubts in this section are mere warnings to it.
	ASSERT_EQ(cot_sensor_init(const_cast<zelq_category *>(config), "1", &record), 0);
	cot_sensor_destroy(record);
	std::vector<std::string> lines;
	for (const std::string &line : log.lines()) {
		const size_t at = line.find("cot_sensor_init: ");
		ASSERT_NE(at, std::string::npos) << line;
		// "cot_sensor_init: " is 17 characters long, so the message begins at `at` + 17. From
		// there to the last character that is no line break, at position p, there are p - (at +
		// 17) + 1 = p - at - 16 characters.
		lines.push_back(line.substr(at + 17, line.find_last_not_of('\n') - at - 16));
	}
	const std::vector<std::string> expected = {
		"zelq.conf:5: sensor [cot1]: Doubtful 'UDP_LISTEN_PORT' value: '80870' (not a port from 1 to 65535, read "
		"as port 15334 by the port rule)",
		"zelq.conf:8: sensor [cot1]: Doubtful 'ASSOCIATED_DEVICES' value: 'cam-1' (not a JSON array of device "
		"names: events are stored without witnesses or snapshots)",
		"zelq.conf:6: sensor [cot1]: Unknown key 'MAX_TRACK' ignored (did you mean 'MAX_TRACKS'?)",
		"zelq.conf:7: sensor [cot1]: Unknown key 'colour' ignored",
		"zelq.conf:5: sensor [cot1]: Doubtful 'UDP_LISTEN_PORT' value: '80870' (given again on line 9 as '9000', "
		"which the start ignores: it reads the first)",
	};
	EXPECT_EQ(lines, expected);

	// The check reports the same findings in the same order, each at the
	// position the start's line begins with.
	Report report(zelq_check_report_new(config));
	ASSERT_NE(report, nullptr);
	// The same section that started above fails the check, as unread keys and a bent port are
	// mistakes to it.
	EXPECT_EQ(cot_sensor_check(config, report.get()), -1);
	std::vector<std::string> positions;
	for (size_t i = 0; const zelq_check_finding *f = zelq_check_report_finding(report.get(), i); ++i)
		positions.push_back(std::string(f->file) + ":" + std::to_string(f->line) + ": sensor [cot1]: ");
	// Fatal on a mismatch, because the loop below indexes both lists with one counter.
	ASSERT_EQ(positions.size(), lines.size());
	for (size_t i = 0; i < lines.size(); ++i)
		EXPECT_EQ(lines[i].rfind(positions[i], 0), 0u) << lines[i];
}

// Values the start takes as written but an operator may not mean: warnings
// to the check and the start alike, neither stops.
TEST(CotSettings, DoubtfulValuesAreWarningsToBoth)
{
	// Two different doubts about the device list: text that is no JSON array at all yields no
	// devices, while an array with a stray element such as 2 loses only that element.
	const char *no_array = "not a JSON array of device names: events are stored without witnesses or snapshots";
	const char *no_texts = "not a JSON array of texts: an element that is no text names no device";
	const char *not_local =
		"no interface of this machine has this address now: the groups are not joined until one has";
	const struct {
		Variables variables;
		std::vector<Found> found;
	} cases[] = {
		{{{"ASSOCIATED_DEVICES", "[\"cam-1\",\"cam-2\"]"}}, {}},
		{{{"ASSOCIATED_DEVICES", "[]"}}, {}},
		{{{"ASSOCIATED_DEVICES", "cam-1"}}, {{ZELQ_CHECK_WARNING, "ASSOCIATED_DEVICES", "cam-1", no_array}}},
		{{{"ASSOCIATED_DEVICES", "{\"cam\": 1}"}}, {{ZELQ_CHECK_WARNING, "ASSOCIATED_DEVICES", "{\"cam\": 1}", no_array}}},
		{{{"ASSOCIATED_DEVICES", "[\"cam-1\""}}, {{ZELQ_CHECK_WARNING, "ASSOCIATED_DEVICES", "[\"cam-1\"", no_array}}},
		{{{"ASSOCIATED_DEVICES", "[\"cam-1\", 2]"}},
			{{ZELQ_CHECK_WARNING, "ASSOCIATED_DEVICES", "[\"cam-1\", 2]", no_texts}}},
		{{{"UDP_MULTICAST_GROUP", "239.2.3.1"}, {"UDP_MULTICAST_INTERFACE", "127.0.0.1"}}, {}},
		{{{"UDP_MULTICAST_GROUP", "239.2.3.1"}, {"UDP_MULTICAST_INTERFACE", "192.0.2.77"}},
			{{ZELQ_CHECK_WARNING, "UDP_MULTICAST_INTERFACE", "192.0.2.77", not_local}}},
		// Without groups the interface is never used.
		{{{"UDP_MULTICAST_INTERFACE", "192.0.2.77"}}, {}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.variables.front().second);
		Category config = make_category(with_port(c.variables));
		const Checked checked = check(config.get());
		// Warnings alone leave the result at 0; it takes a mistake to make it -1.
		EXPECT_EQ(checked.result, 0);
		EXPECT_EQ(checked.findings, c.found);
		LogCapture log;
		Sensor sensor = make_sensor(config.get());
		EXPECT_NE(sensor, nullptr);
		// Together the two counts prove that each line logged is a warning and that each finding
		// has one.
		EXPECT_EQ(log.lines().size(), c.found.size()) << log.joined();
		EXPECT_EQ(log.count(" WARNING["), c.found.size()) << log.joined();
		for (const Found &f : c.found) {
			EXPECT_EQ(log.count(kStartWarning + "Doubtful '" + f.key + "' value: '" + f.value + "' (" + f.reason + ")"),
				1u)
				<< log.joined();
		}
	}
}

// The module's keys, each once, in the order the reader judges them; the
// host's own keys are the host's to name.
TEST(CotSettings, TheKeysTheReaderKnowsCanBeListed)
{
	// Collects keys by rising index until the function returns null. The list has no separate
	// length, so a null in the middle would hide every key after it.
	std::vector<std::string> keys;
	for (size_t i = 0; const char *key = cot_settings_key(i); ++i)
		keys.emplace_back(key);
	ASSERT_FALSE(keys.empty());
	EXPECT_EQ(keys.front(), "UDP_LISTEN_PORT");
	// Exactly one occurrence: 0 would mean that the reader's list lacks the key, 2 that it is
	// listed twice.
	for (const char *expected : {"MAX_TRACKS", "UDP_MAX_DATAGRAM", "UDP_MULTICAST_GROUP", "UDP_MULTICAST_INTERFACE",
		     "TAK_PROTOCOL", "ASSOCIATED_DEVICES"})
		EXPECT_EQ(std::count(keys.begin(), keys.end(), expected), 1) << expected;
	for (const char *host : {ZELQ_SENSOR_KEY_INTERFACE, ZELQ_SENSOR_KEY_ID})
		EXPECT_EQ(std::count(keys.begin(), keys.end(), host), 0) << host;
	// The first index past the end must give null, the rule on which the loop above relies.
	EXPECT_EQ(cot_settings_key(keys.size()), nullptr);
}

TEST(CotSettings, ValuesAndDefaults)
{
	{
		// Only the port is set, so each value read here is a default.
		Category config = make_category(with_port({}));
		Sensor sensor = make_sensor(config.get());
		ASSERT_NE(sensor, nullptr);
		EXPECT_EQ(sensor->settings.max_tracks, 1000000u);
		EXPECT_EQ(sensor->settings.max_datagram, 1499u);
		EXPECT_EQ(sensor->settings.group_count, 0u);
		// INADDR_ANY leaves the choice of the interface to the system.
		EXPECT_EQ(sensor->settings.group_interface, htonl(INADDR_ANY));
	}
	// Blanks around a number are accepted, 0 is a valid track bound meaning none, and 65507 is the
	// largest datagram size allowed. The empty entry after the last comma is skipped, not refused.
	Category config = make_category(with_port({{"MAX_TRACKS", " 0 "}, {"UDP_MAX_DATAGRAM", "65507"},
		{"UDP_MULTICAST_GROUP", "239.2.3.1, 224.0.0.251,239.2.3.1,"},
		{"UDP_MULTICAST_INTERFACE", "127.0.0.1"}}));
	Sensor sensor = make_sensor(config.get());
	ASSERT_NE(sensor, nullptr);
	EXPECT_EQ(sensor->settings.max_tracks, 0u);
	EXPECT_EQ(sensor->settings.max_datagram, 65507u);
	// A group listed twice is joined once.
	ASSERT_EQ(sensor->settings.group_count, 2u);
	// The groups stay in the order in which they were first listed.
	EXPECT_EQ(sensor->settings.groups[0], address("239.2.3.1"));
	EXPECT_EQ(sensor->settings.groups[1], address("224.0.0.251"));
	EXPECT_EQ(sensor->settings.group_interface, address("127.0.0.1"));
}

// The TAK server link's keys, judged together: what the check finds (the
// reason's beginning, for the TLS library's own words behind it), and the
// start refusing with the first mistake or starting with the values read.
TEST(CotSettings, TakServerKeys)
{
	// Declared before the test PKI, whose files live in it; the directory therefore goes last.
	zelq_test::TempDir dir;
	zelq_test::TestPki pki(dir.path());
	// The CA's own key is kept as well: it is a valid key that belongs to another certificate,
	// which the mismatch rows need.
	const auto ca_files = pki.ca("ca");
	const std::string ca = ca_files.certificate, ca_key = ca_files.key;
	const auto client = pki.leaf("client", "ca", {"DNS:zelq"});
	const std::string kServerExpected = "tcp://HOST:PORT or tls://HOST:PORT, HOST a name, an IPv4 address or an "
					   "IPv6 address in brackets, PORT 1 to 65535";
	const std::string kNotUsed = "not used without 'TAK_SERVER'";
	const struct {
		const char *what;
		Variables variables;
		std::vector<Found> findings;  // reasons: their beginnings
	} cases[] = {
		{"tcp", {{"TAK_SERVER", "tcp://tak.example:8087"}}, {}},
		{"tls with its CA", {{"TAK_SERVER", "tls://10.1.2.3:8089"}, {"TLS_SERVER_CA", ca}}, {}},
		{"tls with a client certificate",
			{{"TAK_SERVER", "tls://[::1]:8089"}, {"TLS_SERVER_CA", ca}, {"TLS_CERTIFICATE", client.certificate},
				{"TLS_KEY", client.key}},
			{}},
		{"everything", {{"TAK_SERVER", "tcp://tak:1"}, {"TAK_CALLSIGN", "Gate North"},
			{"TAK_POSITION", "48.8583, 2.2944"}, {"TAK_PING_SECONDS", "3600"}}, {}},
		{"no server form", {{"TAK_SERVER", "tak:8087"}},
			{{ZELQ_CHECK_MISTAKE, "TAK_SERVER", "tak:8087", kServerExpected}}},
		{"tls without a CA", {{"TAK_SERVER", "tls://tak:8089"}},
			{{ZELQ_CHECK_MISTAKE, "TLS_SERVER_CA", "(missing)", "the CA (PEM) that signs the TAK server's certificate"}}},
		{"a CA that is not there", {{"TAK_SERVER", "tls://tak:8089"}, {"TLS_SERVER_CA", dir.path() + "/none.pem"}},
			{{ZELQ_CHECK_MISTAKE, "TLS_SERVER_CA", dir.path() + "/none.pem",
				"cannot be read: No such file or directory"}}},
		{"a CA file of no certificate", {{"TAK_SERVER", "tls://tak:8089"}, {"TLS_SERVER_CA", client.key}},
			{{ZELQ_CHECK_MISTAKE, "TLS_SERVER_CA", client.key, "cannot use the CA file '" + client.key + "'"}}},
		{"a client certificate that is not there",
			{{"TAK_SERVER", "tls://tak:8089"}, {"TLS_SERVER_CA", ca}, {"TLS_CERTIFICATE", dir.path() + "/none.pem"},
				{"TLS_KEY", client.key}},
			{{ZELQ_CHECK_MISTAKE, "TLS_CERTIFICATE", dir.path() + "/none.pem",
				"cannot be read: No such file or directory"}}},
		{"a client key of another certificate",
			{{"TAK_SERVER", "tls://tak:8089"}, {"TLS_SERVER_CA", ca}, {"TLS_CERTIFICATE", client.certificate},
				{"TLS_KEY", ca_key}},
			{{ZELQ_CHECK_MISTAKE, "TLS_KEY", ca_key, "cannot use the key '" + ca_key + "'"}}},
		{"a key of another certificate, the listener's too",
			{{"TAK_SERVER", "tls://tak:8089"}, {"TLS_SERVER_CA", ca}, {"TLS_LISTEN_PORT", "8089"},
				{"TLS_CERTIFICATE", client.certificate}, {"TLS_KEY", ca_key}, {"TLS_CLIENT_CA", ca}},
			{{ZELQ_CHECK_MISTAKE, "TLS_KEY", ca_key, "cannot use the key '" + ca_key + "'"}}},
		{"a certificate without its key",
			{{"TAK_SERVER", "tls://tak:8089"}, {"TLS_SERVER_CA", ca}, {"TLS_CERTIFICATE", client.certificate}},
			{{ZELQ_CHECK_MISTAKE, "TAK_SERVER", "tls://tak:8089",
				"a TLS client of these files: a client certificate needs its key"}}},
		{"a CA for tcp", {{"TAK_SERVER", "tcp://tak:8087"}, {"TLS_SERVER_CA", ca}},
			{{ZELQ_CHECK_WARNING, "TLS_SERVER_CA", ca, "not used with a tcp:// 'TAK_SERVER'"}}},
		{"the listener's CA for the server's", {{"TAK_SERVER", "tls://tak:8089"}, {"TLS_CLIENT_CA", ca}},
			{{ZELQ_CHECK_WARNING, "TLS_CLIENT_CA", ca, "not used without 'TLS_LISTEN_PORT' (the CA of the TAK"},
				{ZELQ_CHECK_MISTAKE, "TLS_SERVER_CA", "(missing)", "the CA (PEM) that signs"}}},
		{"link keys without a server",
			{{"TLS_SERVER_CA", ca}, {"TAK_CALLSIGN", "x"}, {"TAK_POSITION", "1,2"}, {"TAK_PING_SECONDS", "5"}},
			{{ZELQ_CHECK_WARNING, "TLS_SERVER_CA", ca, kNotUsed}, {ZELQ_CHECK_WARNING, "TAK_CALLSIGN", "x", kNotUsed},
				{ZELQ_CHECK_WARNING, "TAK_POSITION", "1,2", kNotUsed},
				{ZELQ_CHECK_WARNING, "TAK_PING_SECONDS", "5", kNotUsed}}},
		{"bad link values",
			{{"TAK_SERVER", "tcp://tak:8087"}, {"TAK_CALLSIGN", "tab\there"}, {"TAK_POSITION", "91,0"},
				{"TAK_PING_SECONDS", "0"}},
			{{ZELQ_CHECK_MISTAKE, "TAK_CALLSIGN", "tab\there", "1 to 64 bytes of UTF-8 text"},
				{ZELQ_CHECK_MISTAKE, "TAK_POSITION", "91,0", "latitude,longitude in decimal degrees"},
				{ZELQ_CHECK_MISTAKE, "TAK_PING_SECONDS", "0", "seconds between pings to the TAK server, 1 to 3600"}}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Category config = make_category(with_port(c.variables));
		LogCapture log;
		const Checked checked = check(config.get());
		// Checked before the start runs, since both share this capture.
		EXPECT_EQ(log.joined(), "");
		// Fatal, because the loop below reads both lists by index.
		ASSERT_EQ(checked.findings.size(), c.findings.size());
		bool mistaken = false;
		for (size_t i = 0; i < c.findings.size(); ++i) {
			const Found &expected = c.findings[i];
			const Found &found = checked.findings[i];
			EXPECT_EQ(found.severity, expected.severity) << found;
			EXPECT_EQ(found.key, expected.key) << found;
			EXPECT_EQ(found.value, expected.value) << found;
			// Only the beginning has to match: behind the fixed words the reason may go on with
			// text from the system or the TLS library.
			EXPECT_EQ(found.reason.rfind(expected.reason, 0), 0u) << found;
			mistaken = mistaken || expected.severity == ZELQ_CHECK_MISTAKE;
		}
		EXPECT_EQ(checked.result, mistaken ? -1 : 0);
		void *record = nullptr;
		// In this table the start refuses exactly where the check found a mistake; rows with
		// warnings alone go ahead.
		EXPECT_EQ(cot_sensor_init(config.get(), "1", &record), mistaken ? -1 : 0);
		if (mistaken) {
			// The row of bad link values has three mistakes, yet one error line is expected, as
			// the start stops at the first.
			EXPECT_EQ(log.count(" ERROR["), 1u) << log.joined();
		}
		cot_sensor_destroy(record);
	}
}

// The first block reads the defaults with no server set; the second checks that texts arrive
// unchanged and numbers converted.
TEST(CotSettings, TakServerValuesAndDefaults)
{
	{
		Category config = make_category(with_port({}));
		Sensor sensor = make_sensor(config.get());
		ASSERT_NE(sensor, nullptr);
		// A null server is how the settings say that there is no link; the other link values keep
		// their defaults.
		EXPECT_EQ(sensor->settings.tak_server, nullptr);
		EXPECT_EQ(sensor->settings.tak_callsign, nullptr);
		EXPECT_EQ(sensor->settings.tak_ping_ms, 15000);
		EXPECT_EQ(sensor->settings.tak_latitude, 0.0);
		EXPECT_EQ(sensor->settings.tak_longitude, 0.0);
	}
	// The key is in seconds and the setting in milliseconds: " 30 " becomes 30 * 1000 = 30000.
	// Blanks are allowed around the ping value and around each number of the position.
	Category config = make_category(with_port({{"TAK_SERVER", "tcp://tak:8087"}, {"TAK_CALLSIGN", "Gate North"},
		{"TAK_POSITION", " -48.8583 ,2.2944 "}, {"TAK_PING_SECONDS", " 30 "}}));
	Sensor sensor = make_sensor(config.get());
	ASSERT_NE(sensor, nullptr);
	EXPECT_STREQ(sensor->settings.tak_server, "tcp://tak:8087");
	EXPECT_STREQ(sensor->settings.tak_callsign, "Gate North");
	EXPECT_DOUBLE_EQ(sensor->settings.tak_latitude, -48.8583);
	EXPECT_DOUBLE_EQ(sensor->settings.tak_longitude, 2.2944);
	EXPECT_EQ(sensor->settings.tak_ping_ms, 30000);
}

namespace {

// Groups "239.1.0.1" up to "239.1.0.<count>", comma-separated.
std::string groups_text(int count)
{
	std::string text;
	for (int i = 1; i <= count; ++i)
		text += (i > 1 ? ", 239.1.0." : "239.1.0.") + std::to_string(i);
	return text;
}

}  // namespace

TEST(CotSettings, AtMostTwentyDistinctGroups)
{
	// The limit applies to distinct groups, not to entries. The second row has 22 entries but 20
	// groups and is taken; the last also has 22 entries but 21 groups and is refused. Counting
	// entries would refuse the second row as well.
	const struct {
		const char *what;
		std::string text;
		int joined;  // -1: the start stops
	} cases[] = {
		{"twenty", groups_text(20), 20},
		{"twenty, some listed twice", groups_text(20) + ", 239.1.0.1, 239.1.0.20", 20},
		{"twenty-one", groups_text(21), -1},
		{"twenty-one after a repeat", groups_text(1) + ", " + groups_text(21), -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Category config = make_category(with_port({{"UDP_MULTICAST_GROUP", c.text}}));
		LogCapture log;
		void *record = nullptr;
		const int result = cot_sensor_init(config.get(), "1", &record);
		if (c.joined < 0) {
			EXPECT_EQ(result, -1);
			EXPECT_EQ(record, nullptr);
			// The line quotes the whole list as written, repeats included, and not just the group
			// that went past the limit.
			EXPECT_EQ(log.count("cot_sensor_init: Invalid 'UDP_MULTICAST_GROUP' value: '" + c.text +
					    "' (at most 20 groups)"),
				1u)
				<< log.joined();
			EXPECT_EQ(log.count(" ERROR["), 1u) << log.joined();
		} else {
			ASSERT_EQ(result, 0) << log.joined();
			const auto *sensor = static_cast<cot_sensor *>(record);
			EXPECT_EQ(sensor->settings.group_count, static_cast<size_t>(c.joined));
			EXPECT_EQ(sensor->settings.groups[0], address("239.1.0.1"));
			// Index 19 is the last of the twenty. With repeats listed after it, this also shows
			// that they did not displace or reorder the first entries.
			EXPECT_EQ(sensor->settings.groups[19], address("239.1.0.20"));
			EXPECT_EQ(log.joined(), "");
		}
		cot_sensor_destroy(record);
	}
}

// A sensor with a small bound, fed through the handler; the test thread
// stands in for the host's sensor thread with a counter block.
class CotTrackBound : public ::testing::Test {
protected:
	// Counters are kept for the thread that has a block bound, so this must come before the first
	// message; TearDown undoes it on the same thread.
	void SetUp() override { counters_.bind(); }
	void TearDown() override { counters_.unbind(); }

	// Builds the category first, as the sensor reads its settings from it and keeps a pointer to
	// it.
	void start(const std::string &max_tracks)
	{
		config_ = make_category(with_port({{"MAX_TRACKS", max_tracks}}));
		sensor_ = make_sensor(config_.get());
		ASSERT_NE(sensor_, nullptr);
	}

	// A friendly report: it makes or refreshes the track and stores nothing.
	void hear(const std::string &uid)
	{
		// The uid goes into the XML without escaping, so the tests must use uids free of quotes
		// and markup characters.
		const std::string text = "<event uid=\"" + uid + "\" type=\"a-f-G\"><point lat=\"1\" lon=\"2\"/></event>";
		cot_handle_message(sensor_.get(), text.c_str(), text.size());
	}

	// The UUID of the table's track for `uid`, "" when it holds none.
	std::string uuid_in_table(const std::string &uid)
	{
		// The lookup only searches: an unknown uid gives null and creates nothing, unlike
		// cot_track_get. A track found comes with a reference, which has to be given back below,
		// or it would outlive its eviction.
		auto *track = static_cast<cot_track *>(rco_find_key(uid));
		if (!track)
			return "";
		char text[ZELQ_UUID_STR_LEN] = {};
		zelq_uuid_to_str(track->uuid, text, sizeof(text));
		rco_ref(track, -1);
		return text;
	}

	void *rco_find_key(const std::string &uid)
	{
		return __rco_find(sensor_->tracks, uid.c_str(), RCO_SEARCH_KEY, "", ZELQ_HERE);
	}

	size_t tracks() const { return rco_container_count(sensor_->tracks); }

	// -1 stands for a counter without a value, so that a missing registration is not mistaken for
	// zero evictions.
	int64_t evicted() const { return counters_.value("tracks_evicted").value_or(-1); }

	// Members are destroyed in reverse order: the sensor goes first, then the category it points
	// to, and the counters last.
	zelq_test::CotCounters registered_;
	zelq_test::CounterBlock counters_;
	Category config_;
	Sensor sensor_;
};

TEST_F(CotTrackBound, TheTrackHeardLeastRecentlyLeaves)
{
	start("3");
	LogCapture log;
	hear("A");
	hear("B");
	hear("C");
	// A lookup by the test does not count as hearing the track: B is still the oldest after the
	// next message. If it did count, C would be evicted in its place.
	const std::string b_before = uuid_in_table("B");
	hear("A");  // now B is the one heard least recently
	// The table is exactly full with three tracks, and hearing a known uid adds none, so nothing
	// has been evicted or warned of yet.
	EXPECT_EQ(log.count("MAX_TRACKS"), 0u) << log.joined();
	hear("D");
	EXPECT_EQ(tracks(), 3u);
	EXPECT_EQ(uuid_in_table("B"), "");
	EXPECT_NE(uuid_in_table("A"), "");
	EXPECT_NE(uuid_in_table("C"), "");
	// Last heard in the order C, A, D by now, so C makes room for E.
	hear("E");
	EXPECT_EQ(tracks(), 3u);
	EXPECT_EQ(uuid_in_table("C"), "");
	// B and C so far; the return of B below pushes out A, which makes three.
	EXPECT_EQ(evicted(), 2);
	// One warning when eviction starts, not one per evicted track.
	EXPECT_EQ(log.count(" WARNING["), 1u) << log.joined();
	EXPECT_EQ(log.count("cot_sensor_loop: Sensor 1a2b: the track table holds 'MAX_TRACKS' = 3 tracks"), 1u)
		<< log.joined();
	// An evicted uid heard again is a new track.
	hear("B");
	ASSERT_NE(uuid_in_table("B"), "");
	// The UUID identifies the track and not the uid, so the returning target gets a different one.
	EXPECT_NE(uuid_in_table("B"), b_before);
	EXPECT_EQ(tracks(), 3u);
	EXPECT_EQ(evicted(), 3);
	// One per message heard: A, B, C, A, D, E and B again. The test's own lookups do not add to
	// it.
	EXPECT_EQ(counters_.value("reports_xml"), 7);
}

TEST_F(CotTrackBound, EvictedTrackHeldElsewhereLivesOnUntilDropped)
{
	start("1");
	hear("HELD");
	// Takes a second reference beside the table's, as other code does while it still works with a
	// track.
	auto *held = static_cast<cot_track *>(rco_find_key("HELD"));
	ASSERT_NE(held, nullptr);
	hear("NEXT");
	EXPECT_EQ(tracks(), 1u);
	EXPECT_EQ(rco_refcount(held), 1);  // the table's reference is gone, ours stays
	EXPECT_STREQ(held->name, "HELD");
	// Gives up the last reference; the track must not be touched after this.
	rco_ref(held, -1);
}

TEST_F(CotTrackBound, BelowTheBoundOrWithoutOneNothingLeaves)
{
	// Seven messages name five different uids. A bound of 5 is therefore reached but not passed,
	// which shows that eviction starts only with a track beyond the bound, while 0 means no bound.
	for (const char *bound : {"0", "5"}) {
		SCOPED_TRACE(std::string("MAX_TRACKS = ") + bound);
		start(bound);
		LogCapture log;
		for (const char *uid : {"1", "2", "3", "4", "5", "1", "3"})
			hear(uid);
		EXPECT_EQ(tracks(), 5u);
		EXPECT_EQ(evicted(), 0);
		EXPECT_EQ(log.count("MAX_TRACKS"), 0u) << log.joined();
	}
}

// The stream keys: what a sensor would listen on, and what a TLS listener
// needs, judged alike by the check and the start.
TEST(CotSettings, StreamListenersAndWhatATlsListenerNeeds)
{
	// Several rows make the start log its refusal, so the log's rate limit is lifted to let each
	// line through.
	zelq_test::ScopedRateLimit unlimited(0, 0);
	zelq_test::TempDir dir;
	zelq_test::TestPki pki(dir.path());
	const zelq_test::TestPki::Files ca = pki.ca("ca");
	const zelq_test::TestPki::Files server = pki.leaf("server", "ca", {"IP:127.0.0.1"});
	const Variables tls_files = {
		{"TLS_CERTIFICATE", server.certificate}, {"TLS_KEY", server.key}, {"TLS_CLIENT_CA", ca.certificate}};
	// Appends the second list to a copy of the first, so that rows can share the TLS files without
	// changing them.
	const auto with = [](Variables a, const Variables &b) {
		a.insert(a.end(), b.begin(), b.end());
		return a;
	};
	const std::string ca_needed =
		"the CA (PEM) that signs the certificates of the clients a TLS listener takes; without it the listener "
		"would take anyone";
	// These rows do not go through with_port, so a sensor has a UDP port only where its row says
	// so. A listener is reported even when its files are missing or wrong, and where several
	// things are missing, `start_line` holds just the first.
	const struct {
		const char *what;
		Variables keys;
		std::vector<std::string> listens;
		std::vector<Found> findings;
		std::string start_line;  // "" when the start goes ahead
	} cases[] = {
		{"TCP alone, no UDP port", {{"TCP_LISTEN_PORT", "8087"}}, {"tcp TCP_LISTEN_PORT 8087"}, {}, ""},
		{"all three on one sensor",
			with({{"UDP_LISTEN_PORT", "8087"}, {"TCP_LISTEN_PORT", "8087"}, {"TLS_LISTEN_PORT", "8089"}},
				tls_files),
			{"udp UDP_LISTEN_PORT 8087", "tcp TCP_LISTEN_PORT 8087", "tls TLS_LISTEN_PORT 8089"}, {}, ""},
		{"a TAK server alone makes UDP optional", {{"TAK_SERVER", "tcp://127.0.0.1:8087"}}, {}, {}, ""},
		{"TLS without its files", {{"TLS_LISTEN_PORT", "8089"}}, {"tls TLS_LISTEN_PORT 8089"},
			{{ZELQ_CHECK_MISTAKE, "TLS_CERTIFICATE", "(missing)",
				 "the certificate (PEM) a TLS listener shows its clients"},
				{ZELQ_CHECK_MISTAKE, "TLS_KEY", "(missing)", "the private key (PEM) of 'TLS_CERTIFICATE'"},
				{ZELQ_CHECK_MISTAKE, "TLS_CLIENT_CA", "(missing)", ca_needed}},
			"No 'TLS_CERTIFICATE' attribute: the certificate (PEM) a TLS listener shows its clients"},
		{"TLS without a client CA",
			{{"TLS_LISTEN_PORT", "8089"}, {"TLS_CERTIFICATE", server.certificate}, {"TLS_KEY", server.key}},
			{"tls TLS_LISTEN_PORT 8089"}, {{ZELQ_CHECK_MISTAKE, "TLS_CLIENT_CA", "(missing)", ca_needed}},
			"No 'TLS_CLIENT_CA' attribute: " + ca_needed},
		{"TCP and TLS on one port", with({{"TCP_LISTEN_PORT", "8087"}, {"TLS_LISTEN_PORT", "8087"}}, tls_files),
			{"tcp TCP_LISTEN_PORT 8087", "tls TLS_LISTEN_PORT 8087"},
			{{ZELQ_CHECK_MISTAKE, "TLS_LISTEN_PORT", "8087", "a port other than 'TCP_LISTEN_PORT'"}},
			"Invalid 'TLS_LISTEN_PORT' value: '8087' (a port other than 'TCP_LISTEN_PORT')"},
		{"a key that is not the certificate's",
			{{"TLS_LISTEN_PORT", "8089"}, {"TLS_CERTIFICATE", server.certificate}, {"TLS_KEY", ca.key},
				{"TLS_CLIENT_CA", ca.certificate}},
			{"tls TLS_LISTEN_PORT 8089"},
			{{ZELQ_CHECK_MISTAKE, "TLS_KEY", ca.key, "cannot use the key '" + ca.key + "': key values mismatch"}},
			"Invalid 'TLS_KEY' value: '" + ca.key + "' (cannot use the key '"},
		{"TLS files without a TLS key", {{"UDP_LISTEN_PORT", "8087"}, {"TLS_KEY", server.key}},
			{"udp UDP_LISTEN_PORT 8087"},
			{{ZELQ_CHECK_WARNING, "TLS_KEY", server.key, "not used without 'TLS_LISTEN_PORT' or 'TAK_SERVER'"}},
			""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		Category config = make_category(c.keys);
		const Checked checked = check(config.get());
		EXPECT_EQ(checked.listens, c.listens);
		// Here the whole reason has to match, including the TLS library's words behind the wrong
		// key.
		EXPECT_EQ(checked.findings, c.findings);
		// An unknown key is a mistake to the check that the start takes.
		const bool mistaken = std::any_of(c.findings.begin(), c.findings.end(),
			[](const Found &f) { return f.severity == ZELQ_CHECK_MISTAKE; });
		// `meant` is filled for unknown keys alone, so a mistake without it concerns a key the
		// reader knows.
		const bool refused = std::any_of(c.findings.begin(), c.findings.end(),
			[](const Found &f) { return f.severity == ZELQ_CHECK_MISTAKE && f.meant.empty(); });
		EXPECT_EQ(checked.result, mistaken ? -1 : 0);
		LogCapture log;
		void *record = nullptr;
		EXPECT_EQ(cot_sensor_init(config.get(), "1", &record), refused ? -1 : 0);
		if (refused) {
			// The expected text may be only the beginning of the message: the row with the wrong
			// key stops after "cannot use the key '".
			EXPECT_EQ(log.count("cot_sensor_init: " + c.start_line), 1u) << log.joined();
			EXPECT_EQ(log.count(" ERROR["), 1u) << log.joined();
		}
		cot_sensor_destroy(static_cast<cot_sensor *>(record));
	}
}

namespace {

// A socket address of `text`: IPv4, or IPv6 (a mapped IPv4 address too).
sockaddr_storage source_address(const std::string &text)
{
	// Large enough and suitably aligned for either address family. Everything not set below stays
	// zero, the port included.
	sockaddr_storage out{};
	if (text.find(':') == std::string::npos) {
		auto *in = reinterpret_cast<sockaddr_in *>(&out);
		in->sin_family = AF_INET;
		EXPECT_EQ(inet_pton(AF_INET, text.c_str(), &in->sin_addr), 1) << text;
	} else {
		auto *in6 = reinterpret_cast<sockaddr_in6 *>(&out);
		in6->sin6_family = AF_INET6;
		EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr), 1) << text;
	}
	return out;
}

}  // namespace

// What a list takes, by the source's address alone; what it drops is
// counted and said, at most once a second.
TEST(CotSettings, AllowFromTakesTheSourcesItListsAndDropsTheRest)
{
	const struct {
		const char *list;  // null: no key
		const char *source;
		bool taken;
	} cases[] = {
		{nullptr, "203.0.113.9", true},
		{nullptr, "::1", true},
		{"192.0.2.7", "192.0.2.7", true},
		{"192.0.2.7", "192.0.2.8", false},
		{"192.0.2.7/32", "192.0.2.7", true},
		{"198.51.100.0/24", "198.51.100.255", true},
		{"198.51.100.0/24", "198.51.101.0", false},
		{"198.51.100.0/24", "198.51.99.255", false},
		{"10.0.0.0/8, 192.0.2.7", "10.255.255.255", true},
		{" 10.0.0.0/8 ,, 192.0.2.7 ,", "192.0.2.7", true},
		{"10.0.0.0/8, 192.0.2.7", "11.0.0.0", false},
		{"0.0.0.0/0", "203.0.113.9", true},
		{"198.51.100.128/25", "198.51.100.127", false},
		{"198.51.100.128/25", "198.51.100.128", true},
		{"192.0.2.7", "::ffff:192.0.2.7", true},
		{"192.0.2.7", "::ffff:192.0.2.8", false},
		{"0.0.0.0/0", "::1", false},
		{"0.0.0.0/0", "2001:db8::7", false},
	};
	zelq_test::CotCounters registered;
	zelq_test::CounterBlock counters;
	counters.bind();
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.list ? c.list : "(no key)") + " from " + c.source);
		Variables variables = with_port({});
		if (c.list)
			variables.emplace_back("ALLOW_FROM", c.list);
		Category config = make_category(variables);
		Sensor sensor = make_sensor(config.get());
		ASSERT_NE(sensor, nullptr);
		const sockaddr_storage source = source_address(c.source);
		// The counter runs on over all rows, so each row compares against its value from before
		// its own calls.
		const int64_t dropped = counters.value("sources_dropped").value_or(-1);
		LogCapture log;
		// Three calls in a row tell the counter from the log: a refused source adds 3 to the
		// counter but writes a single line.
		for (int i = 0; i < 3; ++i)
			EXPECT_EQ(cot_source_allowed(sensor.get(), reinterpret_cast<const sockaddr *>(&source), "a test"),
				c.taken ? 1 : 0);
		EXPECT_EQ(counters.value("sources_dropped").value_or(-1) - dropped, c.taken ? 0 : 3);
		// Each row has its own sensor and expects a line again, so the limit on these lines must
		// not carry over from the previous row.
		EXPECT_EQ(log.count("cot_sensor_loop: Dropped a test from "), c.taken ? 0u : 1u) << log.joined();
		EXPECT_EQ(log.lines().size(), c.taken ? 0u : 1u) << log.joined();
	}
	counters.unbind();
}

TEST(CotSettings, AllowFromHoldsAtMost256Entries)
{
	std::string list;
	for (int i = 0; i < 257; ++i)
		list += zelq_test::concat({i ? "," : "", "10.0.", std::to_string(i / 256), ".", std::to_string(i % 256)});
	// Cutting at the last comma removes the 257th entry and leaves a list of exactly the permitted
	// length.
	const std::string first_256 = list.substr(0, list.rfind(','));
	Category taken = make_category(with_port({{"ALLOW_FROM", first_256}}));
	Sensor sensor = make_sensor(taken.get());
	ASSERT_NE(sensor, nullptr);
	EXPECT_EQ(sensor->settings.allow_count, 256u);
	Category refused = make_category(with_port({{"ALLOW_FROM", list}}));
	const Checked checked = check(refused.get());
	EXPECT_EQ(checked.result, -1);
	// One finding that quotes the full list is expected, not one for each entry past the limit.
	EXPECT_EQ(checked.findings,
		(std::vector<Found>{{ZELQ_CHECK_MISTAKE, "ALLOW_FROM", list, "at most 256 addresses and networks"}}));
}

// What the start keeps of RECORD_TYPES: each prefix once, in the order
// listed, up to 64; a list naming friendly types alone is taken with a
// warning, as those are never recorded.
TEST(CotSettings, RecordTypesKeepsEachPrefixOnce)
{
	std::vector<std::string> prefixes;
	std::string list_64;
	// Builds "t-0" to "t-63" both as separate texts and as one list, so the full list can be
	// extended by a repeat or by a new prefix.
	for (int i = 0; i < 64; ++i) {
		prefixes.push_back("t-" + std::to_string(i));
		list_64 += (i ? "," : "") + prefixes.back();
	}
	// The limit counts distinct prefixes: a 65th entry that repeats t-0 is taken, while t-64 is
	// refused. One friendly prefix is enough for the warning, even beside another type as in "a-f,
	// a-h", and it is still kept in the settings.
	const struct {
		std::string list;
		std::vector<std::string> kept;  // empty: refused, past 64
		bool warned;
	} cases[] = {
		{"a-", {"a-"}, false},
		{" a-h ,a-n,, a-h", {"a-h", "a-n"}, false},
		{"a-f, a-h", {"a-f", "a-h"}, true},
		{"a-f-G", {"a-f-G"}, true},
		{list_64 + ",t-0", prefixes, false},
		{list_64 + ",t-64", {}, false},
	};
	const zelq_test::ScopedRateLimit unlimited(0, 0);
	for (const auto &c : cases) {
		SCOPED_TRACE(c.list.substr(0, 40));
		Category config = make_category(with_port({{"RECORD_TYPES", c.list}}));
		const Checked checked = check(config.get());
		LogCapture log;
		void *record = nullptr;
		const int result = cot_sensor_init(config.get(), "1", &record);
		// Takes ownership at once, so that the record is destroyed on each way out of this round,
		// the `continue` included.
		Sensor sensor(static_cast<cot_sensor *>(record));
		if (c.kept.empty()) {
			EXPECT_EQ(result, -1);
			EXPECT_EQ(checked.findings,
				(std::vector<Found>{{ZELQ_CHECK_MISTAKE, "RECORD_TYPES", c.list, "at most 64 type prefixes"}}));
			continue;
		}
		ASSERT_EQ(result, 0) << log.joined();
		std::vector<std::string> kept;
		for (size_t i = 0; i < sensor->settings.record_type_count; ++i)
			kept.emplace_back(sensor->settings.record_types[i].text, sensor->settings.record_types[i].length);
		EXPECT_EQ(kept, c.kept);
		const std::vector<Found> warned = {{ZELQ_CHECK_WARNING, "RECORD_TYPES", c.list,
			"friendly types (a-f) are never recorded, whatever this key says"}};
		EXPECT_EQ(checked.findings, c.warned ? warned : std::vector<Found>{});
		// The start warns in the words of the check's finding and still goes ahead.
		EXPECT_EQ(log.count("friendly types (a-f) are never recorded"), c.warned ? 1u : 0u) << log.joined();
	}
}
