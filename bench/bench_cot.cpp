// One datagram through cot_handle_message, next to a bare libxml2 parse of
// the same text in the same run. The audit store runs on a temporary file,
// so every push is real and the writer thread shares the machine.
//
// Read the figures as ratios: BM_CotHandleMessage/N over BM_BareParse/N.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cot_internal.h"
#include "zelq/audit.h"
#include "zelq/config.h"
#include "zelq/logger.h"
#include "zelq/rco.h"
#include "zelq/xml.h"

namespace {

// A CoT event of exactly `size` bytes: a typical header and point, with
// the detail section padded by a remarks text.
std::string cot_event(size_t size)
{
	const std::string head =
		"<event version=\"2.0\" uid=\"RADAR-7.T0042\" type=\"a-h-G-U-C\" how=\"m-g\" "
		"time=\"2024-05-01T10:00:00.000Z\" start=\"2024-05-01T10:00:00.000Z\" "
		"stale=\"2024-05-01T10:05:00.000Z\">"
		"<point lat=\"48.858370\" lon=\"2.294481\" hae=\"35.0\" ce=\"9.9\" le=\"9.9\"/>"
		"<detail><remarks>";
	const std::string tail = "</remarks></detail></event>";
	if (head.size() + tail.size() > size)
		return {};
	std::string text = head;
	while (text.size() + tail.size() < size)
		text += "observed moving west along the river bank; ";
	text.resize(size - tail.size());
	return text + tail;
}

struct Sensor {
	zelq_category *config = nullptr;
	cot_sensor *record = nullptr;

	explicit Sensor(const char *devices)
	{
		config = zelq_category_new("bench", "", -1);
		zelq_variable_append(config, zelq_variable_new("UDP_LISTEN_PORT", "0", ""));
		if (devices)
			zelq_variable_append(config, zelq_variable_new("ASSOCIATED_DEVICES", devices, ""));
		void *out = nullptr;
		if (cot_sensor_init(config, "7a", &out) == 0)
			record = static_cast<cot_sensor *>(out);
	}
	~Sensor()
	{
		cot_sensor_destroy(record);
		zelq_category_destroy(config);
	}
	Sensor(const Sensor &) = delete;
	Sensor &operator=(const Sensor &) = delete;
};

void BM_BareParse(benchmark::State &state)
{
	const std::string text = cot_event(static_cast<size_t>(state.range(0)));
	if (text.empty()) {
		state.SkipWithError("no event text");
		return;
	}
	for (auto _ : state) {
		xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
			XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
		benchmark::DoNotOptimize(doc);
		xmlFreeDoc(doc);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void handle_messages(benchmark::State &state, const char *devices)
{
	const std::string text = cot_event(static_cast<size_t>(state.range(0)));
	Sensor sensor(devices);
	if (text.empty() || !sensor.record) {
		state.SkipWithError("no event text or no sensor record");
		return;
	}
	zelq_audit_stats before{};
	zelq_auditlog_stats(&before);
	for (auto _ : state)
		cot_handle_message(sensor.record, text.c_str(), text.size());
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
	// The writer's backlog is part of the cost; let it finish outside the timing.
	zelq_auditlog_flush();
	zelq_audit_stats after{};
	zelq_auditlog_stats(&after);
	// One entry per datagram, or the figure measures something else.
	state.counters["entries_per_datagram"] =
		static_cast<double>(after.committed - before.committed) / static_cast<double>(state.iterations());
}

void BM_CotHandleMessage(benchmark::State &state)
{
	handle_messages(state, nullptr);
}

void BM_CotHandleMessageWithDevices(benchmark::State &state)
{
	handle_messages(state, "[\"cam-1\",\"cam-2\"]");
}

// The stages of the handler on their own, to show where a ratio comes from:
// the host's parse with both queries and the four attribute reads, and an
// entry built with the seven classifiers and pushed.
void BM_StageParseAndQuery(benchmark::State &state)
{
	const std::string text = cot_event(static_cast<size_t>(state.range(0)));
	if (text.empty()) {
		state.SkipWithError("no event text");
		return;
	}
	for (auto _ : state) {
		zelq_xml_doc *doc = zelq_xml_read_memory(text.data(), text.size());
		zelq_xml_xpath_results *events = zelq_xml_query(doc, "/*[local-name() = 'event']");
		zelq_xml_node *event = zelq_xml_xpath_get_first_result(events);
		const char *uid = zelq_xml_get_attribute(event, "uid");
		const char *type = zelq_xml_get_attribute(event, "type");
		zelq_xml_xpath_results_free(events);
		zelq_xml_xpath_results *points =
			zelq_xml_query(doc, "/*[local-name() = 'event']/*[local-name() = 'point']");
		zelq_xml_node *point = zelq_xml_xpath_get_first_result(points);
		const char *lat = zelq_xml_get_attribute(point, "lat");
		const char *lon = zelq_xml_get_attribute(point, "lon");
		benchmark::DoNotOptimize(uid);
		zelq_xml_free_attr(lon);
		zelq_xml_free_attr(lat);
		zelq_xml_free_attr(type);
		zelq_xml_free_attr(uid);
		zelq_xml_xpath_results_free(points);
		zelq_xml_close(doc);
	}
}

void BM_StageCreateEvent(benchmark::State &state)
{
	Sensor sensor(nullptr);
	cot_track *track = sensor.record ? cot_track_get(sensor.record->tracks, "RADAR-7.T0042") : nullptr;
	if (!track) {
		state.SkipWithError("no track");
		return;
	}
	for (auto _ : state)
		cot_create_event(sensor.record, track, "a-h-G-U-C", 48.85837, 2.294481, 2);
	zelq_auditlog_flush();
	__rco_ref(track, -1, "", __FILE__, __LINE__, __func__);
}

BENCHMARK(BM_BareParse)->Arg(344)->Arg(1424);
BENCHMARK(BM_StageParseAndQuery)->Arg(344)->Arg(1424);
BENCHMARK(BM_StageCreateEvent);
BENCHMARK(BM_CotHandleMessage)->Arg(344)->Arg(1424);
BENCHMARK(BM_CotHandleMessageWithDevices)->Arg(344)->Arg(1424);

}  // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	char dir_template[] = "/tmp/zelq-bench-cot-XXXXXX";
	const char *dir = mkdtemp(dir_template);
	if (!dir) {
		std::perror("mkdtemp");
		return 1;
	}
	const std::string store = std::string(dir) + "/audit.db";
	if (zelq_auditlog_start(store.c_str(), nullptr) != 0)
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	zelq_auditlog_stop();
	benchmark::Shutdown();
	std::filesystem::remove_all(dir);
	return 0;
}
