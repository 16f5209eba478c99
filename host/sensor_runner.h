// Runs every configured sensor on its own thread: init, then the interface's
// loop, restarted after a growing pause when it fails, until stopped.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host_config.h"
#include "sensor_status.h"
#include "zelq/counters.h"
#include "zelq/devices.h"

namespace zelq::host {

class SensorRunner {
public:
	struct Backoff {
		std::chrono::milliseconds first{1000};
		std::chrono::milliseconds max{30000};
	};

	SensorRunner();
	explicit SensorRunner(Backoff backoff);
	~SensorRunner();
	SensorRunner(const SensorRunner &) = delete;
	SensorRunner &operator=(const SensorRunner &) = delete;

	// What a sensor whose init refuses its configuration does to a start.
	enum class FailedInit {
		stops_start,  // no loop starts: start returns false, each refusal logged
		kept_failed,  // it shows as "failed" and the others start
	};

	// Initialises every sensor, then starts their loops; a sensor with no
	// interface or whose init fails is handled as `failed_init` says. The
	// definitions (and the categories they point at) must outlive the
	// runner. False when the start stops: nothing was started.
	bool start(const std::vector<SensorDef> &sensors, FailedInit failed_init = FailedInit::kept_failed);

	// Stops and joins every loop, then destroys the records and releases
	// their interfaces. Safe to call twice.
	void stop_all();

	std::vector<SensorStatus> status() const;

	// True while every loop that runs has reported progress (or was entered)
	// within `limit`; otherwise false with the first silent sensor's name.
	bool loops_progressing(std::chrono::milliseconds limit, std::string &silent) const;

	// Switches a sensor's verbose line. 0, or -1 when there is no such
	// running sensor (with the reason in `error`).
	int set_verbose(const std::string &name, bool on, std::string &error);

private:
	using State = SensorState;
	struct Sensor;

	void run(Sensor &sensor);
	bool pause_before_restart(std::chrono::milliseconds delay);
	static int progress(int state, void *arg);

	Backoff backoff_;
	std::vector<std::unique_ptr<Sensor>> sensors_;
	std::atomic<bool> stopping_{false};
	std::mutex mutex_;
	std::condition_variable wake_;
};

}  // namespace zelq::host
