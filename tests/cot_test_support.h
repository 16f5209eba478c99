// Fixtures of the tests that drive the CoT sensor's code directly (they link
// its objects): a configuration category and a sensor record, each released
// with its owner, and the module's counters registered as its load does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cot_internal.h"
#include "zelq/config.h"

namespace zelq_test {

// A protobuf varint written by hand, so tests of the TAK wire format do not
// lean on the encoder they check.
inline std::string varint(uint64_t value)
{
	std::string out;
	do {
		unsigned char byte = value & 0x7fu;
		value >>= 7;
		if (value)
			byte |= 0x80u;
		out.push_back(static_cast<char>(byte));
	} while (value);
	return out;
}

struct CategoryDestroy {
	void operator()(zelq_category *category) const { zelq_category_destroy(category); }
};
using Category = std::unique_ptr<zelq_category, CategoryDestroy>;

// A category named `name` holding `variables` in this order.
inline Category make_category(const std::vector<std::pair<std::string, std::string>> &variables,
	const std::string &name = "sensor")
{
	Category category(zelq_category_new(name.c_str(), "", -1));
	for (const auto &[variable, value] : variables)
		zelq_variable_append(category.get(), zelq_variable_new(variable.c_str(), value.c_str(), ""));
	return category;
}

struct SensorDestroy {
	void operator()(cot_sensor *record) const { cot_sensor_destroy(record); }
};
using Sensor = std::unique_ptr<cot_sensor, SensorDestroy>;

// The sensor record cot_sensor_init makes of `config` (empty if it fails).
inline Sensor make_sensor(zelq_category *config, const char *id = "1a2b")
{
	void *record = nullptr;
	EXPECT_EQ(cot_sensor_init(config, id, &record), 0);
	return Sensor(static_cast<cot_sensor *>(record));
}

// The module's counters, registered while it lives (the tests are no module
// load, so nothing else registers them).
class CotCounters {
public:
	CotCounters() { EXPECT_EQ(cot_counters_register(), 0); }
	~CotCounters() { cot_counters_unregister(); }
	CotCounters(const CotCounters &) = delete;
	CotCounters &operator=(const CotCounters &) = delete;
};

}  // namespace zelq_test
