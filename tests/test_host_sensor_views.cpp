// What /api/sensors and /metrics make of a sensor's module counters (plain,
// labelled, gauges), and that no module counter can take a name the host's
// own views of a sensor use.
#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "http_api.h"
#include "support.h"
#include "zelq/counters.h"

namespace {

using zelq::host::CounterValue;
using zelq::host::SensorStatus;

// Gives a column only to a counter without a label, and builds the help from the name, so the
// expected texts below can be written out in full.
CounterValue value(const std::string &name, int64_t n, const std::string &label = "", const std::string &label_value = "",
	bool gauge = false)
{
	return CounterValue{.name = name, .help = "Help of " + name + ".", .gauge = gauge, .label = label,
		.label_value = label_value, .column = label.empty() ? "Col" : "", .value = n};
}

// The first sensor has one of each shape: plain, two values of one label, and a gauge below zero.
// The second's name holds quotes, which /metrics has to escape.
std::vector<SensorStatus> two_sensors()
{
	SensorStatus one;
	one.name = "one";
	one.interface = "CoT";
	one.counters = {value("reports_xml", 4), value("refused", 2, "reason", "limit"),
		value("refused", 1, "reason", "tls"), value("connections_open", -1, "", "", true)};
	SensorStatus other;
	other.name = "other \"quoted\"";
	other.interface = "Else";
	other.counters = {value("frames", 9)};
	return {one, other};
}

// Jansson's getters give null for a null parent, so after a failed parse the callers' checks fail
// rather than crash. The values they take from the document are borrowed and last as long as the
// returned root.
zelq_test::Json sensors_document(const std::vector<SensorStatus> &sensors)
{
	const zelq::host::Body body = zelq::host::sensors_json(sensors);
	EXPECT_EQ(body.status, 200u);
	zelq_test::Json root(json_loads(body.text.c_str(), 0, nullptr));
	EXPECT_TRUE(root.get()) << body.text;
	return root;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

TEST(SensorViews, ModuleCountersAreMembersAndADescribedList)
{
	zelq_test::Json root = sensors_document(two_sensors());
	json_t *one = json_array_get(json_object_get(root.get(), "sensors"), 0);
	ASSERT_TRUE(json_is_object(one));
	EXPECT_EQ(json_integer_value(json_object_get(one, "reports_xml")), 4);
	// A labelled counter is an object with its label values as keys. `I` reads a json_int_t from
	// the variable arguments, so a plain int literal there could have the wrong width.
	zelq_test::Json refused(json_pack("{sI sI}", "limit", json_int_t{2}, "tls", json_int_t{1}));
	EXPECT_TRUE(json_equal(json_object_get(one, "refused"), refused.get()));
	EXPECT_EQ(json_integer_value(json_object_get(one, "connections_open")), -1);

	json_t *described = json_object_get(one, "counters");
	ASSERT_EQ(json_array_size(described), 4u);
	// `sn` takes a key and writes null: a plain counter has null for its label and label value, a
	// labelled one null for its column. json_equal compares whole objects, so an extra member
	// fails too.
	zelq_test::Json first(json_pack("{ss ss ss sn sn ss sI}", "name", "reports_xml", "kind", "counter", "help",
		"Help of reports_xml.", "label", "label_value", "column", "Col", "value", json_int_t{4}));
	EXPECT_TRUE(json_equal(json_array_get(described, 0), first.get()));
	zelq_test::Json second(json_pack("{ss ss ss ss ss sn sI}", "name", "refused", "kind", "counter", "help",
		"Help of refused.", "label", "reason", "label_value", "limit", "column", "value", json_int_t{2}));
	EXPECT_TRUE(json_equal(json_array_get(described, 1), second.get()));
	EXPECT_STREQ(json_string_value(json_object_get(json_array_get(described, 3), "kind")), "gauge");

	json_t *other = json_array_get(json_object_get(root.get(), "sensors"), 1);
	EXPECT_EQ(json_integer_value(json_object_get(other, "frames")), 9);
	EXPECT_EQ(json_object_get(other, "reports_xml"), nullptr);
}

TEST(SensorViews, ModuleCountersAreFamiliesWithTheirLabels)
{
	const std::vector<std::string> lines = lines_of(zelq::host::metrics_text(two_sensors()));
	// An absent line gives lines.size(), one past the last index, which the ASSERT_LT on the first
	// expected line turns into a failure.
	auto at = [&](const std::string &line) {
		return std::find(lines.begin(), lines.end(), line) - lines.begin();
	};
	// Each family once, its samples after it, in the order first seen.
	const std::vector<std::string> expected = {
		"# HELP zelq_sensor_reports_xml_total Help of reports_xml.",
		"# TYPE zelq_sensor_reports_xml_total counter",
		"zelq_sensor_reports_xml_total{sensor=\"one\"} 4",
		"# HELP zelq_sensor_refused_total Help of refused.",
		"# TYPE zelq_sensor_refused_total counter",
		"zelq_sensor_refused_total{sensor=\"one\",reason=\"limit\"} 2",
		"zelq_sensor_refused_total{sensor=\"one\",reason=\"tls\"} 1",
		"# HELP zelq_sensor_connections_open Help of connections_open.",
		"# TYPE zelq_sensor_connections_open gauge",
		"zelq_sensor_connections_open{sensor=\"one\"} -1",
		"# HELP zelq_sensor_frames_total Help of frames.",
		"# TYPE zelq_sensor_frames_total counter",
		"zelq_sensor_frames_total{sensor=\"other \\\"quoted\\\"\"} 9",
	};
	const auto first = at(expected[0]);
	ASSERT_LT(static_cast<size_t>(first), lines.size());
	// Each line has to sit right after the one before it, so a sample under the wrong family or a
	// stray line in between fails.
	for (size_t i = 0; i < expected.size(); ++i)
		EXPECT_EQ(at(expected[i]), first + static_cast<std::ptrdiff_t>(i)) << expected[i];
	// Between the host's sensor families and the multicast groups, as before.
	EXPECT_LT(at("# TYPE zelq_sensor_restarts_total counter"), first);
	EXPECT_GT(at("# TYPE zelq_sensor_multicast_group gauge"), first);
	// at() finds the first match, so a header repeated for the second label value would go
	// unnoticed without this count.
	EXPECT_EQ(std::count(lines.begin(), lines.end(), "# TYPE zelq_sensor_refused_total counter"), 1);
}

// Every member the host writes for a sensor and every sensor family of
// /metrics is a name a module counter is refused, so none can shadow it.
TEST(SensorViews, NoModuleCounterTakesANameTheHostUses)
{
	// Has no module counters, so each name collected below comes from the host itself.
	SensorStatus bare;
	bare.name = "bare";
	bare.groups = {"239.2.3.1"};
	std::set<std::string> names;
	zelq_test::Json root = sensors_document({bare});
	const char *key;
	json_t *member;
	json_object_foreach(json_array_get(json_object_get(root.get(), "sensors"), 0), key, member)
		names.insert(key);
	for (const std::string &line : lines_of(zelq::host::metrics_text({bare}))) {
		const std::string type = "# TYPE zelq_sensor_";
		if (line.rfind(type, 0) != 0)
			continue;
		// Cuts the family out of the line, then drops the suffix that counters get: "# TYPE
		// zelq_sensor_restarts_total counter" gives "restarts_total", then "restarts", the form a
		// module would register.
		std::string family = line.substr(type.size(), line.find(' ', type.size()) - type.size());
		if (family.size() > 6 && family.substr(family.size() - 6) == "_total")
			family.resize(family.size() - 6);
		names.insert(family);
	}
	// Without names the loop below would pass having tested nothing.
	ASSERT_GT(names.size(), 10u);
	for (const std::string &name : names) {
		SCOPED_TRACE(name);
		for (int kind : {ZELQ_COUNTER_KIND_COUNTER, ZELQ_COUNTER_KIND_GAUGE}) {
			const zelq_counter_def def{.name = name.c_str(), .help = "Shadow.", .kind = kind, .label = nullptr,
				.label_value = nullptr, .column = nullptr};
			int id = 0;
			zelq_test::LogCapture log;
			EXPECT_EQ(zelq_counters_register(&def, 1, &id), -1);
			// Takes back a counter that was registered after all, so it cannot affect the names
			// still to come.
			if (id != 0)
				zelq_counters_unregister(&id, 1);
		}
	}
}

}  // namespace
