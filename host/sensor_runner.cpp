/*
 * Keeps one thread per initialised sensor inside its interface's loop and reports on them to other
 * threads. start goes through every sensor's init before launching a thread; run then re-enters a
 * failed loop with the same record after a pause, and progress, called from within the loop,
 * stamps the heartbeat. The status and progress readers rely on atomics, while `record` has a
 * mutex of its own. stop_all must join a thread before its record is destroyed and its interface
 * released.
 */
#include "sensor_runner.h"

#include <algorithm>

#include "sensor_check.h"
#include "zelq/logger.h"

namespace zelq::host {

using Clock = std::chrono::steady_clock;

namespace {

int64_t now_ns()
{
	return Clock::now().time_since_epoch() / std::chrono::nanoseconds(1);
}

void free_block(zelq_thread_counters *block)
{
	zelq_thread_counters_free(block);
}

using CounterBlock = std::unique_ptr<zelq_thread_counters, decltype(&free_block)>;

// The counters the module of `interface` registered, read from `block`.
std::vector<CounterValue> module_counters(const std::string &interface, const zelq_thread_counters *block)
{
	std::vector<CounterValue> values;
	zelq_counter_foreach(
		interface.c_str(), block,
		[](const zelq_counter_info *info, void *arg) {
			// The lambda captures nothing so that it can pass as a C callback; the vector travels
			// through `arg`. Null texts become empty strings, since a std::string cannot be built
			// from null.
			static_cast<std::vector<CounterValue> *>(arg)->push_back(CounterValue{
				.name = info->name,
				.help = info->help,
				.gauge = info->kind == ZELQ_COUNTER_KIND_GAUGE,
				.label = info->label ? info->label : "",
				.label_value = info->label_value ? info->label_value : "",
				.column = info->column ? info->column : "",
				.value = info->value,
			});
		},
		&values);
	return values;
}

}  // namespace

struct SensorRunner::Sensor {
	SensorDef def;
	const zelq_device_interface *iface = nullptr;
	SensorListens listens;  // as the interface's check reported them at start
	// Guards `record` against destroy while a console thread calls control.
	std::mutex record_mutex;
	// Null when init failed or after stop_all; start launches no thread without it.
	void *record = nullptr;
	std::thread thread;
	std::atomic<State> state{State::starting};
	std::atomic<int64_t> heartbeat_ns{-1};
	std::atomic<int64_t> loop_entered_ns{-1}; // -1 while no loop runs
	std::atomic<unsigned> restarts{0};
	// Bound by the sensor's thread; read by any thread.
	CounterBlock counters{zelq_thread_counters_new(), &free_block};
};

SensorRunner::SensorRunner() = default;
SensorRunner::SensorRunner(Backoff backoff) : backoff_(backoff) {}
SensorRunner::~SensorRunner() { stop_all(); }

int SensorRunner::progress(int, void *arg)
{
	auto *sensor = static_cast<Sensor *>(arg);
	sensor->heartbeat_ns.store(now_ns(), std::memory_order_relaxed);
	State expected = State::starting;
	sensor->state.compare_exchange_strong(expected, State::running, std::memory_order_relaxed);
	// A failed exchange has overwritten `expected` with the actual state. Without this reset, a
	// sensor found stopped would match itself in the second exchange and turn to running.
	expected = State::restarting;
	sensor->state.compare_exchange_strong(expected, State::running, std::memory_order_relaxed);
	return 0;
}

bool SensorRunner::start(const std::vector<SensorDef> &sensors, FailedInit failed_init)
{
	// Every init first, so a refusal stops the start before any loop binds.
	bool refused = false;
	for (const SensorDef &def : sensors) {
		auto sensor = std::make_unique<Sensor>();
		sensor->def = def;
		sensor->iface = zelq_device_interface_acquire(def.interface.c_str());
		Sensor &s = *sensor;
		sensors_.push_back(std::move(sensor));
		if (!s.iface) {
			zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "Sensor '%s': no interface '%s' is loaded\n", def.name.c_str(),
				def.interface.c_str());
			s.state = State::failed;
			refused = true;
			continue;
		}
		// Only the listens are kept; whether the sensor may run is left to init.
		s.listens = check_sensor(*s.iface, s.def).listens;
		void *record = nullptr;
		if (s.iface->init(def.category, s.def.id.c_str(), &record) != 0 || !record) {
			if (failed_init == FailedInit::stops_start)
				zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE,
					"Cannot start: %s:%d: sensor [%s] (%s) refuses its configuration (see above); "
					"'start_with_failed_sensors = yes' in [general] starts the others without it\n",
					def.file.c_str(), def.interface_line, def.name.c_str(), def.interface.c_str());
			else
				zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE,
					"Sensor '%s' (%s) failed to initialise; the other sensors keep running\n", def.name.c_str(),
					def.interface.c_str());
			s.state = State::failed;
			refused = true;
			continue;
		}
		s.record = record;
	}
	// Tested after the loop, so one start logs every refusal. Records already made stay until
	// stop_all destroys them.
	if (refused && failed_init == FailedInit::stops_start)
		return false;
	for (auto &sensor : sensors_) {
		if (!sensor->record)
			continue;
		Sensor &s = *sensor;
		s.thread = std::thread([this, &s] { run(s); });
		zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Sensor '%s' (%s, id %s) started\n", s.def.name.c_str(),
			s.def.interface.c_str(), s.def.id.c_str());
	}
	return true;
}

// Interrupted early (false) when the runner is stopping.
bool SensorRunner::pause_before_restart(std::chrono::milliseconds delay)
{
	std::unique_lock<std::mutex> lock(mutex_);
	// The predicate is tested before sleeping, so a stop that came earlier ends the pause at once;
	// wait_for returns its value, true when stopping.
	return !wake_.wait_for(lock, delay, [this] { return stopping_.load(); });
}

void SensorRunner::run(Sensor &sensor)
{
	zelq_thread_counters_bind(sensor.counters.get());
	std::chrono::milliseconds delay = backoff_.first;
	for (;;) {
		// A new entry time gives the loop a fresh allowance in loops_progressing; the -1 set after
		// it returns keeps a sensor in its pause from being judged silent.
		sensor.loop_entered_ns.store(now_ns(), std::memory_order_relaxed);
		int result = sensor.iface->loop(sensor.record, &SensorRunner::progress, &sensor);
		sensor.loop_entered_ns.store(-1, std::memory_order_relaxed);
		// Tested before the result, so a loop that fails while being stopped is not counted as a
		// restart.
		if (stopping_.load())
			break;
		if (result == 0) {
			zelq_log(ZELQ_LOG_NOTICE, ZELQ_HERE, "Sensor '%s' stopped\n", sensor.def.name.c_str());
			break;
		}
		// The same record runs again, so its tracks and their UUIDs survive.
		unsigned count = sensor.restarts.fetch_add(1) + 1;
		sensor.state = State::restarting;
		zelq_log(ZELQ_LOG_WARNING, ZELQ_HERE, "Sensor '%s' loop failed; restart %u in %lld ms\n",
			sensor.def.name.c_str(), count, static_cast<long long>(delay.count()));
		if (!pause_before_restart(delay))
			break;
		// With the default backoff the pauses run 1000, 2000, 4000, 8000, 16000 and then 30000 ms,
		// as 32000 is cut to the maximum.
		delay = std::min(delay * 2, backoff_.max);
	}
	sensor.state = State::stopped;
	zelq_thread_counters_bind(nullptr);
}

void SensorRunner::stop_all()
{
	{
		std::lock_guard<std::mutex> lock(mutex_);
		// Set under the mutex although atomic: otherwise the notify could fall between a pausing
		// thread's test and its sleep, and the join would wait out the whole pause.
		stopping_ = true;
	}
	wake_.notify_all();
	// All loops are told to stop before any is joined, so they wind down side by side.
	for (auto &sensor : sensors_)
		if (sensor->thread.joinable())
			sensor->iface->stop(sensor->record);
	for (auto &sensor : sensors_) {
		if (sensor->thread.joinable())
			sensor->thread.join();
		std::lock_guard<std::mutex> lock(sensor->record_mutex);
		if (sensor->record) {
			sensor->iface->destroy(sensor->record);
			sensor->record = nullptr;
		}
		// Also reached by a sensor whose init failed: it has an interface but no record.
		if (sensor->iface) {
			zelq_device_interface_release(sensor->iface);
			sensor->iface = nullptr;
		}
	}
}

std::vector<SensorStatus> SensorRunner::status() const
{
	std::vector<SensorStatus> out;
	int64_t now = now_ns();
	for (const auto &sensor : sensors_) {
		SensorStatus s;
		s.name = sensor->def.name;
		s.interface = sensor->def.interface;
		s.id = sensor->def.id;
		s.port = sensor->listens.ports_text();
		s.state = sensor->state.load();
		int64_t beat = sensor->heartbeat_ns.load(std::memory_order_relaxed);
		s.heartbeat_age_s = beat < 0 ? -1.0 : static_cast<double>(now - beat) / 1e9;
		s.restarts = sensor->restarts.load();
		zelq_host_counts host{};
		zelq_thread_counters_host(sensor->counters.get(), &host);
		s.xml_parsed = host.xml_parsed;
		s.xml_failed = host.xml_failed;
		s.refused = host.xml_failed + host.refused;
		s.audit_pushed = host.audit_pushed;
		s.groups = sensor->listens.groups;
		s.counters = module_counters(sensor->def.interface, sensor->counters.get());
		out.push_back(std::move(s));
	}
	return out;
}

bool SensorRunner::loops_progressing(std::chrono::milliseconds limit, std::string &silent) const
{
	int64_t now = now_ns();
	int64_t limit_ns = limit / std::chrono::nanoseconds(1);
	for (const auto &sensor : sensors_) {
		int64_t entered = sensor->loop_entered_ns.load(std::memory_order_relaxed);
		if (entered < 0)
			continue;
		// The later of the two counts: after a restart, a beat 60 s old and an entry 2 s old give
		// 2 s of silence.
		int64_t last = std::max(entered, sensor->heartbeat_ns.load(std::memory_order_relaxed));
		if (now - last > limit_ns) {
			silent = sensor->def.name;
			return false;
		}
	}
	return true;
}

int SensorRunner::set_verbose(const std::string &name, bool on, std::string &error)
{
	auto it = std::find_if(sensors_.begin(), sensors_.end(), [&](const auto &s) { return s->def.name == name; });
	if (it == sensors_.end()) {
		error = "No sensor '" + name + "'";
		return -1;
	}
	Sensor &sensor = **it;
	std::lock_guard<std::mutex> lock(sensor.record_mutex);
	// The record is tested first because stop_all nulls the interface as well. A sensor in its
	// restart pause still has its record, so the switch reaches it.
	if (!sensor.record || !sensor.iface->control) {
		error = "Sensor '" + name + "' is not running";
		return -1;
	}
	int32_t value = on ? 1 : 0;
	zelq_device_control option{ZELQ_DEVICE_CONTROL_VERBOSE, &value};
	if (sensor.iface->control(sensor.record, &option) != 0) {
		error = "Sensor '" + name + "' refused the verbose switch";
		return -1;
	}
	return 0;
}

}  // namespace zelq::host
