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

namespace {

// A CoT event of exactly `size` bytes: a typical header and point, with
// the detail section padded by a remarks text.
std::string cot_event(size_t size)
{
	const std::string head =
		"<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
		"<event version=\"2.0\" uid=\"RADAR-7.T0042\" type=\"a-h-G-U-C\" how=\"m-g\" "
		"time=\"2024-05-01T10:00:00.000Z\" start=\"2024-05-01T10:00:00.000Z\" "
		"stale=\"2024-05-01T10:05:00.000Z\">"
		"<point lat=\"48.858370\" lon=\"2.294481\" hae=\"35.0\" ce=\"9.9\" le=\"9.9\"/>"
		"<detail><track course=\"271.5\" speed=\"4.2\"/><remarks>";
	const std::string tail = "</remarks></detail></event>";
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
	if (!sensor.record) {
		state.SkipWithError("no sensor record");
		return;
	}
	for (auto _ : state)
		cot_handle_message(sensor.record, text.c_str(), text.size());
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
	// The writer's backlog is part of the cost; let it finish outside the timing.
	zelq_auditlog_flush();
}

void BM_CotHandleMessage(benchmark::State &state)
{
	handle_messages(state, nullptr);
}

void BM_CotHandleMessageWithDevices(benchmark::State &state)
{
	handle_messages(state, "[\"cam-1\",\"cam-2\"]");
}

BENCHMARK(BM_BareParse)->Arg(344)->Arg(1424);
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
