// The handler's shortcuts give what the plain road gives: coordinates read
// as strtod reads them, and associated devices that follow the configured
// text from one event to the next.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cot_internal.h"
#include "cot_test_support.h"
#include "support.h"
#include "zelq/audit.h"

using zelq_test::Category;
using zelq_test::Json;
using zelq_test::LogCapture;
using zelq_test::Sensor;

namespace {

// Checks two results of cot_handle_message against a plain reference: latitudes against strtod,
// and witnesses against the device list configured at that moment. Events go in through the
// fixture's handle(), and rows() flushes the audit store and reads back those written under the
// current sensor id. The global environment provides the store, and the id made in start() keeps
// one test's rows from another's.
struct Row {
	std::string classifiers;
	std::string witnesses;
};

// `arg` is a pair of the wanted source and the rows found so far, so filtering happens during the
// read. Null witnesses become an empty string.
int collect_row(void *arg, const zelq_audit_row *row)
{
	if (std::string(row->source) == static_cast<std::pair<std::string, std::vector<Row>> *>(arg)->first)
		static_cast<std::pair<std::string, std::vector<Row>> *>(arg)->second.push_back(
			Row{row->classifiers, row->witnesses ? row->witnesses : ""});
	return 0;
}

// uid and lat are inserted unescaped, so they must already be valid inside an XML attribute.
std::string event_xml(const std::string &uid, const std::string &lat)
{
	return "<event version=\"2.0\" uid=\"" + uid + "\" type=\"a-h-G\"><point lat=\"" + lat +
		"\" lon=\"2.294481\"/></event>";
}

const auto *const g_store = ::testing::AddGlobalTestEnvironment(new zelq_test::AuditFileEnvironment);

class CotFastPath : public ::testing::Test {
protected:
	void SetUp() override { start({}); }

	// The sensor is released before its category is replaced, and the rising serial gives each one
	// a new id: f1, f2 and so on.
	void start(const std::vector<std::pair<std::string, std::string>> &extra)
	{
		static int serial = 0;
		id_ = "f" + std::to_string(++serial);
		sensor_.reset();
		std::vector<std::pair<std::string, std::string>> variables = {{"UDP_LISTEN_PORT", "0"}};
		variables.insert(variables.end(), extra.begin(), extra.end());
		config_ = zelq_test::make_category(variables, id_);
		sensor_ = zelq_test::make_sensor(config_.get(), id_.c_str());
		ASSERT_NE(sensor_, nullptr);
	}

	void handle(const std::string &text) { cot_handle_message(sensor_.get(), text.c_str(), text.size()); }

	// This sensor's rows, oldest first.
	std::vector<Row> rows()
	{
		EXPECT_EQ(zelq_auditlog_flush(), 0);
		std::pair<std::string, std::vector<Row>> found{id_, {}};
		zelq_auditlog_read_newest(100000, collect_row, &found);
		// Rows arrive newest first; building the result from the reverse iterators puts them in
		// sending order.
		return {found.second.rbegin(), found.second.rend()};
	}

	std::string id_;
	// Must stay ahead of sensor_: members are destroyed in reverse order, so the sensor goes
	// before the category it refers to.
	Category config_;
	Sensor sensor_;
};

// jansson's getters pass a null through, so unparsable classifiers and an absent GEO-lat both end
// as "<missing>".
std::string geo_lat(const Row &row)
{
	Json all(json_loads(row.classifiers.c_str(), 0, nullptr));
	const char *text = json_string_value(json_object_get(json_object_get(all.get(), "GEO-lat"), "value"));
	return text ? text : "<missing>";
}

TEST_F(CotFastPath, CoordinatesReadAsStrtodReadsThem)
{
	// Plain decimals, ties and near-ties at the sixth place, and every
	// form that only strtod understands.
	const std::vector<std::string> texts = {"48.85837", "-33.8688", "0", "-0", ".5", "5.", "0.0000005",
		"2.0000005", "48.8583705", "-0.0000015", "0.1234565000000000000000000001",
		"123456789012345678901234567890.25", "00012.5", "1e-7", "4.5E1", " 12.5", "\t-3", "+3", "0x1p4",
		"12.5abc", "12.5 ", "abc", "-", ".", "", "inf", "nan", "1e400", "-.25"};
	// One event per text, so row i answers to texts[i] below.
	for (size_t i = 0; i < texts.size(); ++i)
		handle(event_xml("c" + std::to_string(i), texts[i]));
	const auto stored = rows();
	ASSERT_EQ(stored.size(), texts.size());
	for (size_t i = 0; i < texts.size(); ++i) {
		SCOPED_TRACE("lat='" + texts[i] + "'");
		char expected[512];
		// "4.5E1" must read 45.000000 and "-.25" must read -0.250000, just as the C library prints
		// them.
		std::snprintf(expected, sizeof(expected), "%.6f", std::strtod(texts[i].c_str(), nullptr));
		EXPECT_EQ(geo_lat(stored[i]), expected);
	}
}

TEST_F(CotFastPath, AssociatedDevicesFollowTheConfiguredText)
{
	// Each step points the record at a category holding this text, as a
	// host would after reconfiguring the sensor.
	const struct {
		const char *devices;  // null: no variable
		const char *witnesses;
		bool logs_failure;
	} steps[] = {
		{"[\"cam-1\"]", "[\"cam-1\"]", false},
		{"[\"cam-1\"]", "[\"cam-1\"]", false},  // same text, new place
		{"[\"cam-2\",\"cam-3\"]", "[\"cam-2\",\"cam-3\"]", false},
		{"{\"cam\":1}", "[]", true},
		{"{\"cam\":1}", "[]", true},
		{nullptr, "[]", false},
		{"[\"cam-2\",\"cam-3\"]", "[\"cam-2\",\"cam-3\"]", false},
		{"[]", "[]", false},
		{"[\"cam-1\"]", "[\"cam-1\"]", false},
	};
	// Holds each step's category until the test ends, so repeated text lies at a new address.
	std::vector<Category> configs;
	LogCapture log;
	for (const auto &step : steps) {
		if (step.devices)
			configs.push_back(zelq_test::make_category({{"ASSOCIATED_DEVICES", step.devices}}, id_));
		else
			configs.push_back(zelq_test::make_category({}, id_));
		// Only the config pointer changes; the sensor and anything it has kept from the last event
		// carry over.
		sensor_->config = configs.back().get();
		// Leaves just this step's messages, so the repeated bad value has to log its failure
		// again.
		log.clear();
		handle(event_xml("dev", "1.5"));
		SCOPED_TRACE(step.devices ? step.devices : "(none)");
		EXPECT_EQ(log.contains("Failed to parse 'ASSOCIATED_DEVICES' attribute"), step.logs_failure);
	}
	// The step categories die with this function, before the sensor does, so it is pointed back at
	// the fixture's own.
	sensor_->config = config_.get();
	const auto stored = rows();
	ASSERT_EQ(stored.size(), std::size(steps));
	for (size_t i = 0; i < stored.size(); ++i) {
		SCOPED_TRACE(i);
		Json got(json_loads(stored[i].witnesses.c_str(), 0, nullptr));
		Json expected(json_loads(steps[i].witnesses, 0, nullptr));
		// Compares content rather than spelling; a side that failed to parse is null and never
		// equal.
		EXPECT_TRUE(json_equal(got.get(), expected.get())) << stored[i].witnesses;
	}
}

}  // namespace
