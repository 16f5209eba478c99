// What the zelq program knows of each running sensor, for the console's
// `sensor show`, the status page and /metrics.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zelq::host {

struct SensorStatus {
	std::string name;       // the configuration section
	std::string interface;  // such as "CoT"
	std::string id;
	std::string port;       // UDP_LISTEN_PORT as configured
	std::string state;      // "starting", "running", "restarting", "stopped", "failed"
	double heartbeat_age_s = -1; // since the loop's last progress call; -1: never
	unsigned restarts = 0;
	uint64_t xml_parsed = 0;
	uint64_t xml_failed = 0;
	uint64_t audit_pushed = 0;
};

// A snapshot of every configured sensor, in configuration order; safe to
// call from any thread.
using SensorStatusFn = std::function<std::vector<SensorStatus>()>;

}  // namespace zelq::host
