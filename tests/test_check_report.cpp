// The report a device interface's check writes into: each finding with the
// position of its key in the configuration, the listens and groups, in the
// order reported, and records that stay where they are while more come.
#include <gtest/gtest.h>

#include <string>

#include "support.h"
#include "zelq/config.h"
#include "zelq/devices.h"
#include "zelq/memory.h"

namespace {

// Owns one configuration parsed from text under the file name zelq.conf, which the findings are
// later expected to carry, and destroys it at the end of the test.
struct Loaded {
	zelq_config *config = nullptr;
	explicit Loaded(const std::string &text)
	{
		char *error = nullptr;
		config = zelq_config_load_text(text.c_str(), "zelq.conf", &error);
		// EXPECT rather than ASSERT, because gtest's ASSERT macros return from the function and
		// cannot be used in a constructor. After a failed load the test body still runs, so it has
		// to check what it gets from here before using it.
		EXPECT_EQ(error, nullptr) << error;
		zelq_free(error);
	}
	~Loaded() { zelq_config_destroy(config); }
	const zelq_category *sensor() const { return zelq_config_find_category(config, "cot1"); }
};

// Ties a report to a scope. The pointer is null when the report was made from a null category, so
// the tests assert on it before reading findings.
struct Report {
	zelq_check_report *report;
	explicit Report(const zelq_category *config) : report(zelq_check_report_new(config)) {}
	~Report() { zelq_check_report_free(report); }
};

const std::string kText = "[general]\n"          // 1
			  "audit_db = a.db\n"    // 2
			  "[cot1]\n"             // 3
			  "interface = CoT\n"    // 4
			  "MAX_TRACKS = many\n"  // 5
			  "TAK_PROTOCOL = v2\n"  // 6
			  "MAX_TRACKS = 7\n";    // 7

TEST(CheckReport, FindingsCarryTheirKeysPositionInTheOrderReported)
{
	Loaded loaded(kText);
	ASSERT_NE(loaded.sensor(), nullptr);
	Report r(loaded.sensor());
	ASSERT_NE(r.report, nullptr);
	// The reason is a printf format: "auto or %s" with "xml" must be stored as "auto or xml".
	zelq_check_report_mistake(r.report, "TAK_PROTOCOL", "v2", "auto or %s", "xml");
	zelq_check_report_warning(r.report, "MAX_TRACKS", "many", "%d is the default", 1000000);
	zelq_check_report_mistake(r.report, "UDP_LISTEN_PORT", nullptr, "the UDP port");
	// A null key is still recorded, under the name "?" and at the section's line, instead of being
	// dropped.
	zelq_check_report_mistake(r.report, nullptr, "x", "no key");

	const struct {
		zelq_check_severity severity;
		const char *key;
		const char *value;  // null: none
		const char *reason;
		int line;
	} expected[] = {
		{ZELQ_CHECK_MISTAKE, "TAK_PROTOCOL", "v2", "auto or xml", 6},
		{ZELQ_CHECK_WARNING, "MAX_TRACKS", "many", "1000000 is the default", 5},  // the first of two
		{ZELQ_CHECK_MISTAKE, "UDP_LISTEN_PORT", nullptr, "the UDP port", 3},       // missing: the section's
		{ZELQ_CHECK_MISTAKE, "?", "x", "no key", 3},
	};
	for (size_t i = 0; i < std::size(expected); ++i) {
		SCOPED_TRACE(i);
		const zelq_check_finding *f = zelq_check_report_finding(r.report, i);
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(f->severity, expected[i].severity);
		EXPECT_STREQ(f->key, expected[i].key);
		if (expected[i].value) {
			EXPECT_STREQ(f->value, expected[i].value);
		} else {
			EXPECT_EQ(f->value, nullptr);
		}
		EXPECT_STREQ(f->reason, expected[i].reason);
		EXPECT_STREQ(f->file, "zelq.conf");
		EXPECT_EQ(f->line, expected[i].line);
	}
	// Index 4 is one past the four findings, so null here shows that no call added a second
	// record.
	EXPECT_EQ(zelq_check_report_finding(r.report, std::size(expected)), nullptr);
}

// An unknown key is a mistake at the key's own line, with its value and the
// key it may stand for; every other finding says it is no unknown key.
TEST(CheckReport, AnUnknownKeyCarriesItsValueLineAndTheKeyItMayMean)
{
	Loaded loaded(kText + "UDP_LISTEN_PROT = 8087\n" + "colour = blue\n");
	Report r(loaded.sensor());
	ASSERT_NE(r.report, nullptr);
	// No value is passed in: the "8087" expected below has to come from the configuration itself.
	zelq_check_report_unknown_key(r.report, "UDP_LISTEN_PROT", "UDP_LISTEN_PORT");
	zelq_check_report_unknown_key(r.report, "colour", nullptr);
	zelq_check_report_mistake(r.report, "TAK_PROTOCOL", "v2", "auto or xml");
	const struct {
		const char *key;
		const char *value;
		int line;
		int unknown;
		const char *meant;  // null: none
	} expected[] = {
		{"UDP_LISTEN_PROT", "8087", 8, 1, "UDP_LISTEN_PORT"},
		{"colour", "blue", 9, 1, nullptr},
		{"TAK_PROTOCOL", "v2", 6, 0, nullptr},
	};
	for (size_t i = 0; i < std::size(expected); ++i) {
		SCOPED_TRACE(expected[i].key);
		const zelq_check_finding *f = zelq_check_report_finding(r.report, i);
		ASSERT_NE(f, nullptr);
		EXPECT_EQ(f->severity, ZELQ_CHECK_MISTAKE);
		EXPECT_STREQ(f->key, expected[i].key);
		EXPECT_STREQ(f->value, expected[i].value);
		EXPECT_EQ(f->line, expected[i].line);
		EXPECT_EQ(f->unknown_key, expected[i].unknown);
		if (expected[i].meant) {
			EXPECT_STREQ(f->meant, expected[i].meant);
		} else {
			EXPECT_EQ(f->meant, nullptr);
		}
	}
	zelq_check_report_unknown_key(nullptr, "k", nullptr);
}

// Takes pointers to the first finding, listen and group, adds 2000 more of each, then expects the
// same addresses and contents. Storage that moves its records as it grows would break this.
TEST(CheckReport, RecordsStayPutAndLongReasonsStayWhole)
{
	zelq_category *built = zelq_category_new("probe", "", 0);
	zelq_variable_append(built, zelq_variable_new("port", "1", ""));
	{
		// The inner scope frees the report before the category it was made from is destroyed.
		Report r(built);
		const std::string long_reason(5000, 'r');
		zelq_check_report_mistake(r.report, "port", "1", "%s", long_reason.c_str());
		zelq_check_report_listen(r.report, "port", ZELQ_LISTEN_UDP, 1);
		zelq_check_report_group(r.report, "239.2.3.1");
		const zelq_check_finding *first = zelq_check_report_finding(r.report, 0);
		const zelq_check_listen *listen = zelq_check_report_listen_at(r.report, 0);
		const char *group = zelq_check_report_group_at(r.report, 0);
		for (int i = 0; i < 2000; ++i) {
			zelq_check_report_warning(r.report, "port", "1", "again %d", i);
			zelq_check_report_listen(r.report, "TCP_PORT", ZELQ_LISTEN_TCP, static_cast<unsigned>(i));
			zelq_check_report_group(r.report, "239.5.5.5");
		}
		// An ASSERT, so that the old pointer is read only once it is known to be the current
		// record.
		ASSERT_EQ(zelq_check_report_finding(r.report, 0), first);
		EXPECT_EQ(first->reason, long_reason);
		EXPECT_STREQ(first->file, "");  // built in code: the section's, which has none
		EXPECT_EQ(zelq_check_report_listen_at(r.report, 0), listen);
		EXPECT_STREQ(listen->key, "port");
		EXPECT_EQ(listen->protocol, ZELQ_LISTEN_UDP);
		EXPECT_EQ(listen->port, 1u);
		EXPECT_EQ(zelq_check_report_group_at(r.report, 0), group);
		EXPECT_STREQ(group, "239.2.3.1");
		// One finding came before the loop, so the one from i = 1999 sits at index 2000 and index
		// 2001 is past the end.
		EXPECT_STREQ(zelq_check_report_finding(r.report, 2000)->reason, "again 1999");
		EXPECT_EQ(zelq_check_report_listen_at(r.report, 2001), nullptr);
		EXPECT_EQ(zelq_check_report_group_at(r.report, 2001), nullptr);
	}
	zelq_category_destroy(built);
}

TEST(CheckReport, NullsAreTakenAndProtocolsNamed)
{
	zelq_test::LogCapture log;
	EXPECT_EQ(zelq_check_report_new(nullptr), nullptr);
	EXPECT_TRUE(log.contains("needs the configuration")) << log.joined();
	zelq_check_report_free(nullptr);
	zelq_check_report_mistake(nullptr, "k", "v", "ignored");
	zelq_check_report_listen(nullptr, "k", ZELQ_LISTEN_UDP, 1);
	EXPECT_EQ(zelq_check_report_finding(nullptr, 0), nullptr);
	const struct {
		// Held as int so the table can include 0, which is none of the three protocols and must
		// give "?".
		int protocol;
		const char *name;
	} names[] = {{ZELQ_LISTEN_UDP, "udp"}, {ZELQ_LISTEN_TCP, "tcp"}, {ZELQ_LISTEN_TLS, "tls"}, {0, "?"}};
	for (const auto &n : names)
		EXPECT_STREQ(zelq_listen_protocol_name(static_cast<zelq_listen_protocol>(n.protocol)), n.name) << n.protocol;
}

}  // namespace
