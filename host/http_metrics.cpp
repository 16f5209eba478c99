// Prometheus text exposition of the sensors' counters and the audit store.
#include "http_api.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <sys/time.h>
#include <unistd.h>

#include "zelq/audit.h"
#include "zelq/logger.h"

namespace zelq::host {
namespace {

// Wall clock at load time: the fallback when /proc cannot tell the start.
const double load_time_s = [] {
	timeval tv{};
	gettimeofday(&tv, nullptr);
	return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}();

// The kernel's record of when this process started: boot time plus the
// start tick, so the value does not move when the listener starts late.
double process_start_time_s()
{
	std::ifstream stat_file("/proc/self/stat");
	std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
	// The command name may hold spaces and parentheses: fields count from
	// the last ')'. starttime is field 22, the 20th after it.
	const size_t close = stat.rfind(')');
	// An unreadable file leaves the string empty, so no parenthesis is found and the load time
	// stands in.
	if (close == std::string::npos)
		return load_time_s;
	std::istringstream fields(stat.substr(close + 1));
	std::string field;
	unsigned long long start_ticks = 0;
	// The stream skips white space, so each step reads one field: the first is the process state,
	// field 3, and i == 19 lands on field 22. A shorter line ends the loop early and leaves
	// start_ticks at 0.
	for (int i = 0; i < 20 && (fields >> field); ++i)
		if (i == 19)
			start_ticks = std::strtoull(field.c_str(), nullptr, 10);

	std::ifstream proc_stat("/proc/stat");
	std::string key;
	unsigned long long boot_time = 0;
	// Goes word by word until btime, so the layout of the lines before it does not matter. Without
	// a readable number boot_time is 0 and the load time is used.
	while (proc_stat >> key)
		if (key == "btime" && (proc_stat >> boot_time))
			break;
	const long ticks = sysconf(_SC_CLK_TCK);
	if (boot_time == 0 || start_ticks == 0 || ticks <= 0)
		return load_time_s;
	// Ticks become seconds: a boot time of 1700000000 and a start tick of 12345 at 100 ticks a
	// second give 1700000123.45.
	return static_cast<double>(boot_time) + static_cast<double>(start_ticks) / static_cast<double>(ticks);
}

// Builds the exposition text by appending. The format wants all samples of a family together under
// its HELP and TYPE lines, so callers write family() once per name, then that name's samples,
// before they start the next family.
class Exposition {
public:
	void family(const char *name, const char *type, const char *help)
	{
		out_ += "# HELP ";
		out_ += name;
		out_ += ' ';
		out_ += help;
		out_ += "\n# TYPE ";
		out_ += name;
		out_ += ' ';
		out_ += type;
		out_ += '\n';
	}

	// `label` names a second label beside the sensor's (empty: none).
	void sample(const char *name, const std::string &sensor, const std::string &value, const std::string &label = "",
		const std::string &label_value = "")
	{
		// With the sensor label on, a second label gives NAME{sensor="a",group="b"} 1. With it
		// off, sensor and label are both ignored and the line is NAME 1.
		out_ += name;
		if (with_label_) {
			out_ += "{sensor=\"";
			out_ += escape_label_value(sensor);
			if (!label.empty()) {
				out_ += "\",";
				out_ += label;
				out_ += "=\"";
				out_ += escape_label_value(label_value);
			}
			out_ += "\"}";
		}
		out_ += ' ';
		out_ += value;
		out_ += '\n';
	}

	void with_sensor_label(bool on) { with_label_ = on; }
	// Moves the text out, so an Exposition is spent after this call.
	std::string take() { return std::move(out_); }

private:
	std::string out_;
	bool with_label_ = false;
};

std::string integer(uint64_t value)
{
	return std::to_string(value);
}

// Three decimals keep a timestamp in seconds to the millisecond. NaN is tested first because
// printf's spelling of it is not the format's own.
std::string real(double value)
{
	if (std::isnan(value))
		return "NaN";
	char buf[64];
	std::snprintf(buf, sizeof buf, "%.3f", value);
	return buf;
}

using SensorValue = std::string (*)(const SensorStatus &);

// One row per metric that is written for every sensor; `value` picks the number out of a status
// and formats it. It is a plain function pointer, so the lambdas in the table must not capture.
struct SensorFamily {
	const char *name;
	const char *type;
	const char *help;
	SensorValue value;
};

const SensorFamily sensor_families[] = {
	{"zelq_sensor_documents_parsed_total", "counter", "XML documents the sensor parsed.",
		[](const SensorStatus &s) { return integer(s.xml_parsed); }},
	{"zelq_sensor_xml_failures_total", "counter", "Received texts the sensor refused as XML.",
		[](const SensorStatus &s) { return integer(s.xml_failed); }},
	{"zelq_sensor_texts_refused_total", "counter",
		"Received texts the sensor refused as unreadable: as XML, or by its module (binary messages that do not decode).",
		[](const SensorStatus &s) { return integer(s.refused); }},
	{"zelq_sensor_entries_pushed_total", "counter", "Audit entries the sensor pushed.",
		[](const SensorStatus &s) { return integer(s.audit_pushed); }},
	{"zelq_sensor_heartbeat_age_seconds", "gauge",
		"Seconds since the sensor loop last reported progress (NaN: never).",
		[](const SensorStatus &s) { return real(s.heartbeat_age_s >= 0 ? s.heartbeat_age_s : NAN); }},
	{"zelq_sensor_restarts_total", "counter", "Times the host restarted the sensor loop.",
		[](const SensorStatus &s) { return integer(s.restarts); }},
};

// The family of a module counter: zelq_sensor_NAME_total for a counter,
// zelq_sensor_NAME for a gauge.
std::string family_name(const CounterValue &c)
{
	return "zelq_sensor_" + c.name + (c.gauge ? "" : "_total");
}

// Every sensor's module counters, one family per name, families in the order
// they first appear.
void module_families(Exposition &out, const std::vector<SensorStatus> &sensors)
{
	// Pointers into the caller's vector, valid because it is not changed here. With counters x, y
	// on one sensor and y, z on the next, the list is x, y, z.
	std::vector<const CounterValue *> firsts;
	for (const SensorStatus &sensor : sensors)
		for (const CounterValue &c : sensor.counters)
			if (std::none_of(firsts.begin(), firsts.end(), [&](const CounterValue *f) { return f->name == c.name; }))
				firsts.push_back(&c);
	for (const CounterValue *first : firsts) {
		// The first sensor to carry a name settles the family's type and help for all of them, so
		// a name must mean the same kind of counter wherever it is used.
		const std::string family = family_name(*first);
		out.family(family.c_str(), first->gauge ? "gauge" : "counter", first->help.c_str());
		// A sensor may hold one name several times, told apart by label value; each entry becomes
		// its own sample.
		for (const SensorStatus &sensor : sensors)
			for (const CounterValue &c : sensor.counters)
				if (c.name == first->name)
					out.sample(family.c_str(), sensor.name, std::to_string(c.value), c.label, c.label_value);
	}
}

}  // namespace

std::string escape_label_value(const std::string &value)
{
	std::string out;
	// Going byte by byte is fine in UTF-8: the bytes of a multi-byte character are all above ASCII
	// and never equal a backslash, quote or line feed. The value a"b comes out as a\"b.
	for (char c : valid_utf8(value)) {
		if (c == '\\')
			out += "\\\\";
		else if (c == '"')
			out += "\\\"";
		else if (c == '\n')
			out += "\\n";
		else
			out += c;
	}
	return out;
}

std::string metrics_text(const std::vector<SensorStatus> &sensors)
{
	Exposition out;
	out.with_sensor_label(true);
	// Families outside, sensors inside: with the loops swapped, a family's samples would be
	// scattered between other families.
	for (const SensorFamily &family : sensor_families) {
		out.family(family.name, family.type, family.help);
		for (const SensorStatus &sensor : sensors)
			out.sample(family.name, sensor.name, family.value(sensor));
	}
	module_families(out, sensors);
	out.family("zelq_sensor_multicast_group", "gauge", "1 for each multicast group the sensor joins.");
	// The value is a constant 1 and the group is the label, so a sensor in two groups gives two
	// samples and a sensor in none gives none.
	for (const SensorStatus &sensor : sensors)
		for (const std::string &group : sensor.groups)
			out.sample("zelq_sensor_multicast_group", sensor.name, "1", "group", group);
	// From here on the figures belong to the process, not to a sensor; with the label still on,
	// the empty names below would come out as sensor="".
	out.with_sensor_label(false);

	// One call fills the figures for all the audit families below, instead of one call per family.
	zelq_audit_stats stats{};
	zelq_auditlog_stats(&stats);
	out.family("zelq_audit_queue_depth", "gauge", "Audit entries waiting for the audit log's writer.");
	out.sample("zelq_audit_queue_depth", "", integer(stats.queue_depth));
	out.family("zelq_audit_entries_pushed_total", "counter", "Audit entries accepted into the queue.");
	out.sample("zelq_audit_entries_pushed_total", "", integer(stats.pushed));
	out.family("zelq_audit_entries_committed_total", "counter", "Audit entries in committed transactions.");
	out.sample("zelq_audit_entries_committed_total", "", integer(stats.committed));
	out.family("zelq_audit_commit_batches_total", "counter", "Transactions the audit log committed.");
	out.sample("zelq_audit_commit_batches_total", "", integer(stats.batches));
	out.family("zelq_audit_last_commit_timestamp_seconds", "gauge",
		"Wall clock of the last commit in seconds since the epoch (0: none yet).");
	// Microseconds become seconds: 1700000000123456 is written as 1700000000.123, and 0 as 0.000.
	out.sample("zelq_audit_last_commit_timestamp_seconds", "",
		real(static_cast<double>(stats.last_commit_us) / 1e6));
	out.family("zelq_audit_store_up", "gauge", "1 when the audit store is reachable.");
	out.sample("zelq_audit_store_up", "", integer(stats.connected ? 1 : 0));
	out.family("zelq_audit_commit_rate", "gauge", "Audit entries committed per second over the last few seconds.");
	out.sample("zelq_audit_commit_rate", "", real(stats.commit_rate));
	out.family("zelq_audit_push_waits_total", "counter", "Pushes that waited for room in a full audit queue.");
	out.sample("zelq_audit_push_waits_total", "", integer(stats.push_waits));
	out.family("zelq_audit_push_wait_seconds_total", "counter", "Time pushes waited for room in the audit queue.");
	out.sample("zelq_audit_push_wait_seconds_total", "", real(static_cast<double>(stats.push_wait_us) / 1e6));
	out.family("zelq_audit_entries_written_off_total", "counter", "Audit entries written off (never stored): the store stayed unreachable at a stop, or can no longer be written to.");
	out.sample("zelq_audit_entries_written_off_total", "", integer(stats.written_off));
	out.family("zelq_audit_entries_removed_total", "counter",
		"Audit entries removed from the store for being older than audit_retention.");
	out.sample("zelq_audit_entries_removed_total", "", integer(stats.removed));
	zelq_log_stats log{};
	zelq_log_file_stats(&log);
	out.family("zelq_log_file_failing", "gauge", "1 while writes to the log file fail (a full disk).");
	out.sample("zelq_log_file_failing", "", integer(log.failing ? 1 : 0));
	out.family("zelq_log_file_failures_total", "counter", "Times writes to the log file started failing.");
	out.sample("zelq_log_file_failures_total", "", integer(log.failures));
	out.family("zelq_log_lines_lost_total", "counter",
		"Log lines the log file did not take (standard error had them).");
	out.sample("zelq_log_lines_lost_total", "", integer(log.lines_lost));
	out.family("zelq_process_start_time_seconds", "gauge", "Start time of the process since the epoch in seconds.");
	out.sample("zelq_process_start_time_seconds", "", real(process_start_time_s()));
	return out.take();
}

}  // namespace zelq::host
