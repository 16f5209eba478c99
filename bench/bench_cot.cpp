// One datagram through cot_handle_message, next to a bare libxml2 parse of
// the same text in the same run. The audit store runs on a temporary file,
// so every push is real and the writer thread shares the machine.
//
// Read the figures as ratios: BM_CotHandleMessage/N over BM_BareParse/N.
// The same event as a TAK protocol v1 datagram goes through the same
// handler in BM_TakHandleMessage/N; BM_TakOverXml/N hands the two forms on
// in alternating batches and reports the v1 CPU time over the XML CPU time
// as tak_over_xml.
//
// The stream decoder: BM_StreamOverMemmem/N decodes a stream of events of N
// bytes fed in 1,460-byte pieces and reports its CPU time over that of a
// plain memmem scan of the same bytes for "</event>" (decode_over_memmem),
// with v1 frames of the same events beside it; BM_StreamOneByteAtATime/N
// feeds the same stream a byte at a time and reports the cost per byte over
// that of 1,460-byte pieces (one_byte_over_pieces), which stays flat from
// 344-byte to 64 KiB events when nothing is scanned twice.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "cot_internal.h"
#include "cot_stream.h"
#include "cot_tak.h"
#include "tak.pb-c.h"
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

// The event of cot_event(size) as a TAK protocol v1 mesh datagram: the same
// uid, type, times, point and detail children.
std::string tak_event(size_t size)
{
	const std::string xml = cot_event(size);
	const size_t open = xml.find("<detail>") + 8;
	std::string children = xml.substr(open, xml.find("</detail>") - open);
	Zelq__Tak__Detail detail = ZELQ__TAK__DETAIL__INIT;
	detail.xmldetail = children.data();
	Zelq__Tak__CotEvent event = ZELQ__TAK__COT_EVENT__INIT;
	std::string uid = "RADAR-7.T0042", type = "a-h-G-U-C", how = "m-g";
	event.uid = uid.data();
	event.type = type.data();
	event.how = how.data();
	event.sendtime = event.starttime = 1714557600000;
	event.staletime = 1714557900000;
	event.lat = 48.858370;
	event.lon = 2.294481;
	event.hae = 35.0;
	event.ce = event.le = 9.9;
	event.detail = &detail;
	Zelq__Tak__TakMessage message = ZELQ__TAK__TAK_MESSAGE__INIT;
	message.cotevent = &event;
	std::string datagram = "\xbf\x01\xbf";
	datagram.resize(3 + zelq__tak__tak_message__get_packed_size(&message));
	zelq__tak__tak_message__pack(&message, reinterpret_cast<uint8_t *>(datagram.data() + 3));
	return datagram;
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
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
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
	state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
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

void BM_TakHandleMessage(benchmark::State &state)
{
	const std::string datagram = tak_event(static_cast<size_t>(state.range(0)));
	Sensor sensor(nullptr);
	if (datagram.size() <= 3 || !sensor.record) {
		state.SkipWithError("no datagram or no sensor record");
		return;
	}
	zelq_audit_stats before{};
	zelq_auditlog_stats(&before);
	for (auto _ : state)
		cot_handle_message(sensor.record, datagram.data(), datagram.size());
	zelq_auditlog_flush();
	zelq_audit_stats after{};
	zelq_auditlog_stats(&after);
	state.counters["entries_per_datagram"] =
		static_cast<double>(after.committed - before.committed) / static_cast<double>(state.iterations());
	state.counters["datagram_bytes"] = static_cast<double>(datagram.size());
}

// Both forms of one event on the same sensor, in alternating batches, each
// batch timed by the thread's own CPU clock: time spent preempted on a
// busy machine, or waiting while the store catches up with the pushes, is
// left out of both, so the ratio is what each road costs the sensor.
double thread_cpu_us()
{
	struct timespec ts {};
	clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
	return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

void BM_TakOverXml(benchmark::State &state)
{
	constexpr int kBatch = 32;
	const std::string xml = cot_event(static_cast<size_t>(state.range(0)));
	const std::string datagram = tak_event(static_cast<size_t>(state.range(0)));
	Sensor sensor(nullptr);
	if (xml.empty() || !sensor.record) {
		state.SkipWithError("no event text or no sensor record");
		return;
	}
	double xml_us = 0, tak_us = 0;
	for (auto _ : state) {
		const double start = thread_cpu_us();
		for (int i = 0; i < kBatch; ++i)
			cot_handle_message(sensor.record, xml.c_str(), xml.size());
		const double middle = thread_cpu_us();
		for (int i = 0; i < kBatch; ++i)
			cot_handle_message(sensor.record, datagram.data(), datagram.size());
		tak_us += thread_cpu_us() - middle;
		xml_us += middle - start;
	}
	zelq_auditlog_flush();
	const double datagrams = static_cast<double>(state.iterations()) * kBatch;
	state.counters["xml_us"] = xml_us / datagrams;
	state.counters["tak_us"] = tak_us / datagrams;
	state.counters["tak_over_xml"] = tak_us / xml_us;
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

// The v1 decoder alone: header, protobuf-c and the checks on the report.
void BM_StageTakDecode(benchmark::State &state)
{
	const std::string datagram = tak_event(static_cast<size_t>(state.range(0)));
	for (auto _ : state) {
		cot_tak_report report{};
		benchmark::DoNotOptimize(cot_tak_decode(datagram.data(), datagram.size(), &report));
		cot_tak_report_release(&report);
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

// ---- The stream decoder ----

constexpr size_t kSegment = 1460;  // a TCP segment's payload on Ethernet
constexpr size_t kStreamBytes = 512 * 1024;

// Events of cot_event(size) one after another, about kStreamBytes in all.
std::string xml_stream(size_t size, size_t &events)
{
	const std::string event = cot_event(size);
	std::string stream;
	for (events = 0; !event.empty() && stream.size() < kStreamBytes; ++events)
		stream += event;
	return stream;
}

// The same events as v1 stream frames: 0xbf, the length as a varint, the
// TakMessage of tak_event(size) without its mesh header.
std::string tak_stream(size_t size, size_t events)
{
	const std::string message = tak_event(size).substr(3);
	std::string frame = "\xbf";
	for (size_t length = message.size(); length >= 0x80; length >>= 7)
		frame.push_back(static_cast<char>(0x80 | (length & 0x7f)));
	frame.push_back(static_cast<char>(message.size() >> (7 * (frame.size() - 1))));
	frame += message;
	std::string stream;
	for (size_t i = 0; i < events; ++i)
		stream += frame;
	return stream;
}

// Events taken from `bytes` fed to a new decoder in pieces of `piece` bytes.
size_t decode_stream(const std::string &bytes, size_t piece)
{
	cot_stream stream;
	if (cot_stream_init(&stream, COT_STREAM_DEFAULT_MAX_EVENT) != 0)
		return 0;
	size_t events = 0;
	for (size_t at = 0; at < bytes.size(); at += piece) {
		if (cot_stream_feed(&stream, bytes.data() + at, std::min(piece, bytes.size() - at)) != COT_STREAM_NONE)
			break;
		cot_stream_event event {};
		while (cot_stream_next(&stream, &event) == COT_STREAM_EVENT) {
			benchmark::DoNotOptimize(event.bytes);
			++events;
		}
	}
	cot_stream_destroy(&stream);
	return events;
}

size_t memmem_events(const std::string &bytes)
{
	static const char kEnd[] = "</event>";
	size_t events = 0;
	const char *at = bytes.data();
	const char *end = at + bytes.size();
	while ((at = static_cast<const char *>(memmem(at, static_cast<size_t>(end - at), kEnd, sizeof(kEnd) - 1)))) {
		at += sizeof(kEnd) - 1;
		++events;
	}
	return events;
}

void BM_StreamOverMemmem(benchmark::State &state)
{
	size_t events = 0;
	const std::string xml = xml_stream(static_cast<size_t>(state.range(0)), events);
	const std::string tak = tak_stream(static_cast<size_t>(state.range(0)), events);
	if (xml.empty() || decode_stream(xml, kSegment) != events || decode_stream(tak, kSegment) != events ||
		memmem_events(xml) != events) {
		state.SkipWithError("the stream does not decode to its events");
		return;
	}
	double xml_us = 0, memmem_us = 0, tak_us = 0;
	for (auto _ : state) {
		const double start = thread_cpu_us();
		benchmark::DoNotOptimize(decode_stream(xml, kSegment));
		const double decoded = thread_cpu_us();
		benchmark::DoNotOptimize(memmem_events(xml));
		const double scanned = thread_cpu_us();
		benchmark::DoNotOptimize(decode_stream(tak, kSegment));
		tak_us += thread_cpu_us() - scanned;
		memmem_us += scanned - decoded;
		xml_us += decoded - start;
	}
	const double taken = static_cast<double>(state.iterations()) * static_cast<double>(events);
	const double megabytes = static_cast<double>(state.iterations()) * static_cast<double>(xml.size()) / 1e6;
	state.counters["xml_ns_per_event"] = xml_us * 1e3 / taken;
	state.counters["memmem_ns_per_event"] = memmem_us * 1e3 / taken;
	state.counters["tak_ns_per_event"] = tak_us * 1e3 / taken;
	state.counters["xml_mb_per_s"] = megabytes / (xml_us / 1e6);
	state.counters["memmem_mb_per_s"] = megabytes / (memmem_us / 1e6);
	state.counters["decode_over_memmem"] = xml_us / memmem_us;
}

void BM_StreamOneByteAtATime(benchmark::State &state)
{
	size_t events = 0;
	const std::string xml = xml_stream(static_cast<size_t>(state.range(0)), events);
	if (xml.empty() || decode_stream(xml, 1) != events) {
		state.SkipWithError("the stream does not decode to its events");
		return;
	}
	double bytes_us = 0, pieces_us = 0;
	for (auto _ : state) {
		const double start = thread_cpu_us();
		benchmark::DoNotOptimize(decode_stream(xml, 1));
		const double middle = thread_cpu_us();
		benchmark::DoNotOptimize(decode_stream(xml, kSegment));
		pieces_us += thread_cpu_us() - middle;
		bytes_us += middle - start;
	}
	const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(xml.size());
	state.counters["one_byte_ns_per_byte"] = bytes_us * 1e3 / bytes;
	state.counters["pieces_ns_per_byte"] = pieces_us * 1e3 / bytes;
	state.counters["one_byte_over_pieces"] = bytes_us / pieces_us;
}

BENCHMARK(BM_BareParse)->Arg(344)->Arg(1424);
BENCHMARK(BM_StageParseAndQuery)->Arg(344)->Arg(1424);
BENCHMARK(BM_StageTakDecode)->Arg(344)->Arg(1424);
BENCHMARK(BM_StageCreateEvent);
BENCHMARK(BM_CotHandleMessage)->Arg(344)->Arg(1424);
BENCHMARK(BM_CotHandleMessageWithDevices)->Arg(344)->Arg(1424);
BENCHMARK(BM_TakHandleMessage)->Arg(344)->Arg(1424);
BENCHMARK(BM_TakOverXml)->Arg(344)->Arg(1424);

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
BENCHMARK(BM_StreamOverMemmem)->Arg(344)->Arg(1424);
BENCHMARK(BM_StreamOneByteAtATime)->Arg(344)->Arg(65536);
