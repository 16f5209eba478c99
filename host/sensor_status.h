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
	std::vector<std::string> groups; // multicast groups the sensor joins
	uint64_t reports_xml = 0;        // reports read from XML events
	uint64_t reports_tak = 0;        // reports decoded from TAK protocol v1
	uint64_t datagrams_cut = 0;      // datagrams longer than the receive limit
	uint64_t tracks_evicted = 0;     // tracks dropped to stay within the bound
};

// A snapshot of every configured sensor, in configuration order; safe to
// call from any thread.
using SensorStatusFn = std::function<std::vector<SensorStatus>()>;

}  // namespace zelq::host
