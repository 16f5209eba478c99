// What the zelq program knows of each running sensor, for the console's
// `sensor show`, the status page and /metrics.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelq::host {

// One of the counters the sensor's module registered, with its value.
struct CounterValue {
	std::string name;
	std::string help;
	bool gauge = false;
	std::string label;       // empty: the counter has no label
	std::string label_value;
	std::string column;      // empty: no column of its own
	int64_t value = 0;
};

enum class SensorState { starting, running, restarting, stopped, failed };

// The state as `sensor show`, the JSON API and the status page show it.
constexpr const char *sensor_state_name(SensorState state)
{
	switch (state) {
	case SensorState::starting: return "starting";
	case SensorState::running: return "running";
	case SensorState::restarting: return "restarting";
	case SensorState::stopped: return "stopped";
	case SensorState::failed: return "failed";
	}
	return "?";
}

struct SensorStatus {
	std::string name;       // the configuration section
	std::string interface;  // such as "CoT"
	std::string id;
	std::string port;       // the ports it listens on, as its interface's check said at start
	SensorState state = SensorState::starting;
	double heartbeat_age_s = -1; // since the loop's last progress call; -1: never
	unsigned restarts = 0;
	uint64_t xml_parsed = 0;
	uint64_t xml_failed = 0;
	uint64_t refused = 0;   // every text refused as unreadable: as XML, and by its module itself
	uint64_t audit_pushed = 0;
	std::vector<std::string> groups; // multicast groups the sensor joins
	std::vector<CounterValue> counters; // its module's, in registration order
};

// A snapshot of every configured sensor, in configuration order; safe to
// call from any thread.
using SensorStatusFn = std::function<std::vector<SensorStatus>()>;

}  // namespace zelq::host
