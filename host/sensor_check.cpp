/*
 * Runs an interface's own check on one sensor and turns the report it fills into plain strings and
 * values. check_sensor makes the report, lets the interface write into it, then copies out the
 * findings as mistakes or warnings, and the ports and groups as listens. The texts are copied
 * because the report is freed on return.
 */
#include "sensor_check.h"

#include <memory>

namespace zelq::host {
namespace {

struct ReportFree {
	void operator()(zelq_check_report *report) const { zelq_check_report_free(report); }
};
using Report = std::unique_ptr<zelq_check_report, ReportFree>;

// A finding without a file is placed at the sensor's interface line, so the text still points into
// the configuration.
std::string position(const zelq_check_finding &f, const SensorDef &sensor)
{
	if (!f.file || !*f.file)
		return sensor.file + ":" + std::to_string(sensor.interface_line);
	return std::string(f.file) + ":" + std::to_string(f.line);
}

std::string because(const zelq_check_finding &f)
{
	return f.reason && *f.reason ? std::string(" (") + f.reason + ")" : "";
}

// The order of the tests decides: an unknown key is named as such whatever its value, then a null
// value means the key is missing, and the rest are bad values. Key PORT with value 99999 and
// reason "too high" ends as: bad value '99999' for 'PORT' (too high).
std::string mistake_text(const zelq_check_finding &f, const SensorDef &sensor)
{
	const std::string at = position(f, sensor) + ": sensor [" + sensor.name + "]";
	if (f.unknown_key)
		return at + ": unknown key '" + f.key + "'" + (f.meant ? std::string(" (did you mean '") + f.meant + "'?)" : "");
	if (!f.value)
		return at + " has no '" + f.key + "'" + because(f);
	return at + ": bad value '" + f.value + "' for '" + f.key + "'" + because(f);
}

std::string warning_text(const zelq_check_finding &f, const SensorDef &sensor)
{
	std::string text = position(f, sensor) + ": warning: sensor [" + sensor.name + "]: '" + f.key + "'";
	if (f.value)
		text += std::string(" = '") + f.value + "'";
	return text + (f.reason && *f.reason ? std::string(": ") + f.reason : "");
}

void take_findings(const zelq_check_report *report, const SensorDef &sensor, SensorCheck &out)
{
	for (size_t i = 0; const zelq_check_finding *f = zelq_check_report_finding(report, i); ++i) {
		if (f->severity == ZELQ_CHECK_WARNING)
			out.warnings.push_back(warning_text(*f, sensor));
		else
			out.mistakes.push_back(mistake_text(*f, sensor));
	}
}

void take_listens(const zelq_check_report *report, SensorListens &out)
{
	for (size_t i = 0; const zelq_check_listen *l = zelq_check_report_listen_at(report, i); ++i)
		out.listens.push_back(SensorListen{l->key, l->protocol, l->port});
	for (size_t i = 0; const char *group = zelq_check_report_group_at(report, i); ++i)
		out.groups.emplace_back(group);
}

}  // namespace

std::string SensorListens::ports_text() const
{
	// UDP 4242 followed by TCP 8088 gives "4242,tcp/8088".
	std::string text;
	for (const SensorListen &l : listens) {
		if (!text.empty())
			text += ",";
		if (l.protocol != ZELQ_LISTEN_UDP)
			text += std::string(zelq_listen_protocol_name(l.protocol)) + "/";
		text += std::to_string(l.port);
	}
	return text;
}

SensorCheck check_sensor(const zelq_device_interface &iface, const SensorDef &sensor)
{
	SensorCheck out;
	if (!iface.check)
		return out;
	Report report(zelq_check_report_new(sensor.category));
	if (!report) {
		// Counts as a mistake, so a sensor that was not checked does not pass for a good one.
		out.mistakes.push_back(sensor.file + ":" + std::to_string(sensor.interface_line) + ": sensor [" +
			sensor.name + "] could not be checked (out of memory)");
		return out;
	}
	const int result = iface.check(sensor.category, report.get());
	take_findings(report.get(), sensor, out);
	take_listens(report.get(), out.listens);
	// A refusal with warnings alone still gets one mistake, so a nonzero result never leaves
	// `mistakes` empty.
	if (result != 0 && out.mistakes.empty())
		out.mistakes.push_back(sensor.file + ":" + std::to_string(sensor.interface_line) + ": sensor [" +
			sensor.name + "]: interface '" + sensor.interface + "' refuses the configuration without saying why");
	return out;
}

}  // namespace zelq::host
