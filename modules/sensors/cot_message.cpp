// One datagram to at most one audit event: the message road. A datagram is
// read into a report here (XML) or by the TAK v1 decoder (cot_tak.cpp), and
// this road hands every report, whatever it was read from, on through the
// track table, the friendly check and event emission.
#include "cot_common.h"
#include "cot_control.h"
#include "cot_stream.h"
#include "cot_tak.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "zelq/cot.h"
#include "zelq/counters.h"
#include "zelq/xml.h"

using namespace cot;

namespace {

constexpr const char *kEventPath = "/*[local-name() = 'event']";
constexpr const char *kPointPath = "/*[local-name() = 'event']/*[local-name() = 'point']";

// Everything taken from the host for one datagram, given back in the
// order the handler's exits need: coordinates, identity, results, document.
struct datagram_objects {
	struct zelq_xml_doc *doc = nullptr;
	struct zelq_xml_xpath_results *results = nullptr;
	const char *uid = nullptr;
	const char *type = nullptr;
	const char *lat = nullptr;
	const char *lon = nullptr;

	datagram_objects() = default;
	datagram_objects(const datagram_objects &) = delete;
	datagram_objects &operator=(const datagram_objects &) = delete;
	~datagram_objects()
	{
		zelq_xml_free_attr(lon);
		zelq_xml_free_attr(lat);
		zelq_xml_free_attr(type);
		zelq_xml_free_attr(uid);
		zelq_xml_xpath_results_free(results);
		zelq_xml_close(doc);
	}

	// The first node of `path`, keeping its result set; null when none.
	struct zelq_xml_node *query_first(const char *path)
	{
		zelq_xml_xpath_results_free(results);
		results = zelq_xml_query(doc, path);
		return results ? zelq_xml_xpath_get_first_result(results) : nullptr;
	}
};

// A coordinate text read as strtod reads it. A plain decimal such as
// 48.858370 (the usual case) goes through from_chars, which gives the same
// correctly rounded value in a third of the time; anything else (blanks,
// signs, exponents, hex, junk behind the number) is strtod's.
double coordinate(const char *text)
{
	const char first = text[0];
	if (first == '-' || first == '.' || (first >= '0' && first <= '9')) {
		double value = 0.0;
		const char *end = text + strlen(text);
		const auto [stop, error] = std::from_chars(text, end, value, std::chars_format::fixed);
		if (error == std::errc() && stop == end)
			return value;
	}
	return strtod(text, nullptr);
}

// 0 for a friendly type (no event), else the destination code.
int destination_of(const char *type)
{
	if (strncmp(type, "a-f", 3) == 0)
		return 0;
	if (strncmp(type, "a-h", 3) == 0)
		return ZELQ_COT_DESTINATION_HOSTILE;
	return ZELQ_COT_DESTINATION_OTHER;
}

// Whether RECORD_TYPES (every type without it) names a prefix of `type`.
bool recorded(const cot_settings &settings, const char *type)
{
	if (settings.record_type_count == 0)
		return true;
	for (size_t i = 0; i < settings.record_type_count; ++i)
		if (strncmp(type, settings.record_types[i].text, settings.record_types[i].length) == 0)
			return true;
	return false;
}

// Reads the event's uid and type and its point's lat and lon into `report`,
// whose texts stay in `held`. False (logged) when the datagram holds no
// such event. With `control` (a stream's event), a control event is read
// into it instead, and false.
bool read_xml_report(const char *text, size_t length, datagram_objects &held, cot_report &report,
	control::Event *control = nullptr)
{
	held.doc = zelq_xml_read_memory(text, length);
	if (!held.doc) {
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "Wrong content of message: '%s'\n",
			cot::quoted_datagram(text, length, ZELQ_ESCAPE_LOG).c_str());
		return false;
	}
	struct zelq_xml_node *event = held.query_first(kEventPath);
	if (!event) {
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "No <event> in the message: '%s'\n",
			cot::quoted_datagram(text, length, ZELQ_ESCAPE_LOG).c_str());
		return false;
	}
	held.uid = zelq_xml_get_attribute(event, "uid");
	held.type = zelq_xml_get_attribute(event, "type");
	if (!held.uid || !held.type) {
		COT_LOG(ZELQ_LOG_ERROR, kFnLoop, "No uid|type attributes in the <event>: '%s'\n",
			cot::quoted_datagram(text, length, ZELQ_ESCAPE_LOG).c_str());
		return false;
	}
	if (control) {
		if (const control::Kind kind = control::kind_of_type(held.type); kind != control::Kind::kNone) {
			*control = control::read_detail(held.doc, kind);
			return false;
		}
	}
	struct zelq_xml_node *point = held.query_first(kPointPath);
	if (!point) {
		COT_LOG(ZELQ_LOG_WARNING, kFnLoop, "No 'event/point node\n");
		return false;
	}
	held.lat = zelq_xml_get_attribute(point, "lat");
	held.lon = zelq_xml_get_attribute(point, "lon");
	if (!held.lat || !held.lon) {
		COT_LOG(ZELQ_LOG_WARNING, kFnLoop, "No 'lat' and 'lon' attributes\n");
		return false;
	}
	report.uid = held.uid;
	report.type = held.type;
	report.latitude = coordinate(held.lat);
	report.longitude = coordinate(held.lon);
	report.source = COT_REPORT_XML;
	return true;
}

void count_report(const cot_report &report)
{
	const bool tak = report.source == COT_REPORT_TAK;
	cot_count(tak ? COT_COUNTER_REPORTS_TAK : COT_COUNTER_REPORTS_XML, 1);
	// The events counters come in pairs, XML then v1, in transport order.
	const int pair = report.transport == COT_TRANSPORT_TLS ? 2 : report.transport == COT_TRANSPORT_TCP ? 1 : 0;
	cot_count(static_cast<cot_counter>(COT_COUNTER_EVENTS_UDP_XML + 2 * pair + (tak ? 1 : 0)), 1);
}

}  // namespace

void cot_handle_report(struct cot_sensor *record, const struct cot_report *report)
{
	count_report(*report);
	const int destination = destination_of(report->type);
	// A type the operator does not record leaves no event and no track:
	// chat and pings come with a fresh uid each, which would crowd out the
	// targets' tracks. A friendly one keeps its track, as it always has.
	if (destination != 0 && !recorded(record->settings, report->type)) {
		cot_count(COT_COUNTER_EVENTS_SKIPPED, 1);
		COT_DEBUG(kFnLoop, "Not recording '%s' of type '%s': 'RECORD_TYPES' names no prefix of it\n", report->uid,
			report->type);
		return;
	}
	struct cot_track *track = cot_track_heard(record, report->uid);
	if (!track)
		return;
	if (destination != 0)
		cot_create_event(record, track, report->type, report->latitude, report->longitude, destination);
	__rco_ref(track, -1, "", __FILE__, __LINE__, kFnLoop);
}

namespace {

// A TAK v1 message that is no report, said as cot_tak_log_refused says it;
// one that does not decode at all is refused as XML that is no XML is:
// counted in the sensor's Refused view and in a series of its own.
void refuse_tak(enum cot_tak_status status, const cot_tak_report &decoded, const char *bytes, size_t length)
{
	if (status == COT_TAK_BAD_HEADER || status == COT_TAK_BAD_VERSION || status == COT_TAK_UNDECODABLE) {
		cot_count(COT_COUNTER_TAK_REFUSED, 1);
		zelq_thread_counters_refused();
	}
	cot_tak_log_refused(status, &decoded, bytes, length);
}

void handle_tak_report(cot_sensor *record, const cot_tak_report &decoded, cot_transport transport)
{
	cot_report report {};
	report.transport = transport;
	report.uid = decoded.uid;
	report.type = decoded.type;
	report.latitude = decoded.lat;
	report.longitude = decoded.lon;
	report.source = COT_REPORT_TAK;
	cot_handle_report(record, &report);
}

// A stream's TakMessage: a report, a control event (its detail read from
// the message's XML detail), or refused with the datagram road's lines.
control::Event handle_stream_tak(cot_sensor *record, const char *bytes, size_t length, cot_transport transport)
{
	control::Event control;
	cot_tak_report decoded;
	const enum cot_tak_status status = cot_tak_decode_message(bytes, length, &decoded);
	if (status == COT_TAK_REPORT) {
		control.kind = control::kind_of_type(decoded.type);
		if (control.kind == control::Kind::kNone) {
			handle_tak_report(record, decoded, transport);
		} else {
			control = control::read_tak_detail(control.kind, decoded.xml_detail);
		}
	} else {
		refuse_tak(status, decoded, bytes, length);
	}
	cot_tak_report_release(&decoded);
	return control;
}

}  // namespace

void cot_tak_handle_message(struct cot_sensor *record, const char *bytes, size_t length)
{
	cot_tak_report decoded;
	const enum cot_tak_status status = cot_tak_decode(bytes, length, &decoded);
	if (status == COT_TAK_REPORT)
		handle_tak_report(record, decoded, COT_TRANSPORT_UDP);
	else
		refuse_tak(status, decoded, bytes, length);
	cot_tak_report_release(&decoded);
}

void cot_handle_message(struct cot_sensor *record, const char *text, size_t length)
{
	if (record->settings.decode_tak && cot_tak_is_tak(text, length)) {
		cot_tak_handle_message(record, text, length);
		return;
	}
	datagram_objects held;
	cot_report report {};
	if (read_xml_report(text, length, held, report))
		cot_handle_report(record, &report);
}

control::Event cot_handle_stream_event(cot_sensor *record, const cot_stream_event &event, cot_transport transport)
{
	if (event.kind == COT_STREAM_TAK)
		return handle_stream_tak(record, event.bytes, event.length, transport);
	control::Event control;
	datagram_objects held;
	cot_report report {};
	if (read_xml_report(event.bytes, event.length, held, report, &control)) {
		report.transport = transport;
		cot_handle_report(record, &report);
	}
	return control;
}
