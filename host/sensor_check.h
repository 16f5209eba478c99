// What a device interface's check says of one sensor's configuration: the
// host's one caller of `check`, for `zelq --check-config` (the mistakes and
// warnings, each with file and line) and for a start (what the sensor
// listens on, as `sensor show`, the status page and /metrics show it). The
// host reads no module key itself.
#pragma once

#include <string>
#include <vector>

#include "host_config.h"
#include "zelq/devices.h"

namespace zelq::host {

struct SensorListen {
	std::string key;  // the key that gives it, such as "UDP_LISTEN_PORT"
	zelq_listen_protocol protocol = ZELQ_LISTEN_UDP;
	unsigned port = 0;
};

struct SensorListens {
	std::vector<SensorListen> listens;  // in the order reported
	std::vector<std::string> groups;    // multicast groups joined on the UDP port
	// The ports as shown, comma-separated: a UDP port as its number, any
	// other as "tcp/8088"; "" when the interface reported none.
	std::string ports_text() const;
};

struct SensorCheck {
	std::vector<std::string> mistakes;  // each "file:line: text"
	std::vector<std::string> warnings;  // each "file:line: warning: text"
	SensorListens listens;
};

// Runs `iface`'s check on the sensor's category; an interface without a
// check reports nothing.
SensorCheck check_sensor(const zelq_device_interface &iface, const SensorDef &sensor);

}  // namespace zelq::host
