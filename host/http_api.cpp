/*
 * Builds the JSON bodies for stored events, tracks and sensor states. For events and tracks, rows
 * come from the audit log through a C callback that copies them; only after the read has ended are
 * their JSON columns parsed and the answer built, and a failed read becomes a 503 body. Tracks are
 * events grouped by track id, with the points of each put in time order. Ownership runs one way: a
 * finished value is released into its parent, whose owner frees the whole tree once it has been
 * written out as text.
 */
#include "http_api.h"
#include "http_json.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>

#include <jansson.h>

#include "zelq/audit.h"
#include "zelq/cot.h"
#include "zelq/logger.h"
#include "zelq/text.h"

namespace zelq::host {
namespace {


// Deleter for text from json_dumps(), which comes from malloc() by default and so needs free()
// rather than delete.
struct FreeText {
	void operator()(char *text) const { std::free(text); }
};

// The store's JSON columns were checked when written; a text that still does
// not load is shown as null rather than dropping the whole row.
Json load_column(const char *text, bool want_object)
{
	if (!text)
		return Json(json_null());
	Json value(json_loads(text, 0, nullptr));
	// Valid JSON of the wrong kind is turned into null as well: "[1]" where an object is wanted
	// gives null, so later code meets either the expected kind or null.
	if (!value || (want_object ? !json_is_object(value.get()) : !json_is_array(value.get())))
		return Json(json_null());
	return value;
}

// A classifier's "value" member, as the sensors write them: {"value":"..."}.
const char *classifier_text(json_t *classifiers, const char *key)
{
	// json_object_get() returns null for anything that is not an object, so a missing key or a
	// null column falls through both lookups without a test. The text returned belongs to
	// `classifiers` and lives only as long as it does.
	json_t *value = json_object_get(json_object_get(classifiers, key), "value");
	return json_is_string(value) ? json_string_value(value) : nullptr;
}

// A coordinate counts only if the whole text is a finite number within plus or minus `limit`: with
// a limit of 90, "12.5" passes, while "91", "12.5x" and "nan" give no value.
std::optional<double> coordinate(json_t *classifiers, const char *key, double limit)
{
	const char *text = classifier_text(classifiers, key);
	if (!text || !*text)
		return std::nullopt;
	char *end = nullptr;
	// strtod() sets errno on a range error but does not clear it, so a leftover value would make a
	// good number look bad.
	errno = 0;
	const double value = std::strtod(text, &end);
	if (errno != 0 || *end != '\0' || !std::isfinite(value) || std::fabs(value) > limit)
		return std::nullopt;
	return value;
}

std::optional<int> destination(json_t *classifiers)
{
	const char *text = classifier_text(classifiers, ZELQ_COT_KEY_DESTINATION);
	// Nine digits at most, so the largest value, 999999999, fits a 32-bit int and the loop below
	// cannot overflow.
	if (!text || !*text || std::strlen(text) > 9)
		return std::nullopt;
	int value = 0;
	for (const char *p = text; *p; ++p) {
		if (*p < '0' || *p > '9')
			return std::nullopt;
		// "42" goes 0, 4, 42. A sign or a space has already been refused as a non-digit.
		value = value * 10 + (*p - '0');
	}
	return value;
}

// A std::string must not be built from a null pointer, so a null column becomes an empty string.
// For the JSON columns that makes no difference: load_column() turns both into null.
std::string copy_text(const char *text)
{
	return text ? std::string(text) : std::string();
}

}  // namespace

// Returns a new reference for the caller to hand on. json_string() refuses text that is not valid
// UTF-8, so the second try replaces the bad bytes and the member is kept instead of lost.
json_t *text_value(const char *text)
{
	if (!text)
		return json_null();
	if (json_t *value = json_string(text))
		return value;
	return json_string(valid_utf8(text).c_str());
}

// Goes through c_str(), so the value ends at the first NUL byte. An empty string stays "" and does
// not become null.
json_t *text_value(const std::string &text)
{
	return text_value(text.c_str());
}

// Parses a row's JSON columns once and picks out the position and identity. `track_id` points into
// `classifiers`, so it must not be used after that object is gone. A fact that is missing or
// malformed is left empty and does not affect the others.
EventFacts read_facts(const zelq_audit_row &row)
{
	EventFacts facts;
	facts.classifiers = load_column(row.classifiers, true);
	facts.witnesses = load_column(row.witnesses, false);
	json_t *classifiers = facts.classifiers.get();
	facts.track_id = classifier_text(classifiers, ZELQ_COT_KEY_TRACK_ID);
	facts.destination = destination(classifiers);
	facts.lat = coordinate(classifiers, ZELQ_COT_KEY_LAT, 90.0);
	facts.lng = coordinate(classifiers, ZELQ_COT_KEY_LNG, 180.0);
	return facts;
}

// json_real() fails on NaN and infinity; coordinate() lets neither through, so a value from there
// gives a number.
json_t *optional_real(const std::optional<double> &value)
{
	return value ? json_real(*value) : json_null();
}

json_t *optional_integer(const std::optional<int> &value)
{
	return value ? json_integer(*value) : json_null();
}

// One event as the API shows it. Every member is present in each event, with null for a fact the
// row lacks, so a client need not test whether a key exists.
Json event_object(const zelq_audit_row &row)
{
	EventFacts facts = read_facts(row);
	Json event(json_object());
	json_object_set_new(event.get(), "id", json_integer(row.id));
	json_object_set_new(event.get(), "time_us", json_integer(row.time_us));
	json_object_set_new(event.get(), "source", text_value(row.source));
	json_object_set_new(event.get(), "type", json_integer(row.type));
	json_object_set_new(event.get(), "subtype", json_integer(row.subtype));
	json_object_set_new(event.get(), "correlation", text_value(row.correlation));
	json_object_set_new(event.get(), "track_id", text_value(facts.track_id));
	json_object_set_new(event.get(), "destination", optional_integer(facts.destination));
	json_object_set_new(event.get(), "lat", optional_real(facts.lat));
	json_object_set_new(event.get(), "lng", optional_real(facts.lng));
	// Witnesses that could not be read show as an empty array, unlike classifiers, which show as
	// null.
	json_object_set_new(event.get(), "witnesses",
		json_is_array(facts.witnesses.get()) ? facts.witnesses.release() : json_array());
	// This comes after `track_id` was copied into its own JSON string: the release gives the
	// object to the event, and `facts` no longer owns what `track_id` points into.
	json_object_set_new(event.get(), "classifiers", facts.classifiers.release());
	return event;
}

std::string dump(json_t *json)
{
	// Twelve significant digits leave nine decimals for a three-digit longitude: 179.123456789 is
	// written in full.
	std::unique_ptr<char, FreeText> text(json_dumps(json, JSON_COMPACT | JSON_REAL_PRECISION(12)));
	// A null result would otherwise reach the std::string constructor, so it is raised as an
	// exception; callers see either a complete body or a throw.
	if (!text)
		throw std::bad_alloc();
	return std::string(text.get()) + "\n";
}

// Puts the value under one named member, as in {"events":[...]}, with status 200. Ownership of
// `value` passes to the root, which is freed on return once the text exists.
Body wrap(const char *member, Json value)
{
	Json root(json_object());
	json_object_set_new(root.get(), member, value.release());
	return Body{200, dump(root.get())};
}

// Copies the texts so that the row can be used after the callback has returned.
OwnedRow owned_row(const zelq_audit_row &row)
{
	return OwnedRow{row.id, row.time_us, row.type, row.subtype, copy_text(row.source), copy_text(row.correlation),
		copy_text(row.classifiers), copy_text(row.witnesses)};
}

// Rows arrive through a C callback: no exception may leave it.
int copy_row(void *arg, const zelq_audit_row *row)
{
	try {
		// `arg` must be the std::vector<OwnedRow> given to the read call; the cast cannot check
		// it.
		static_cast<std::vector<OwnedRow> *>(arg)->push_back(owned_row(*row));
		return 0;
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, __FILE__, __LINE__, __func__, "Cannot copy stored event %lld: %s\n",
			static_cast<long long>(row->id), e.what());
		// A nonzero result tells the reader that this row failed.
		return 1;
	}
}

// Events keep the order in which the store delivered them; nothing is sorted here, and no rows
// give an empty array.
Body events_body(const std::vector<OwnedRow> &rows)
{
	Json list(json_array());
	for (const OwnedRow &row : rows)
		json_array_append_new(list.get(), event_object(row.view()).release());
	return wrap("events", std::move(list));
}

// The shared answer of the store readers below. Its text is fixed, so nothing about the store's
// target or its error reaches the client.
Body store_unavailable()
{
	return error_json(503, "the audit store cannot be read");
}

namespace {

struct TrackPoint {
	int64_t id;
	int64_t time_us;
	double lat, lng;
	std::optional<int> destination;
};

struct TrackGroup {
	std::string track_id;
	std::string source;         // of the newest point
	size_t first_seen_rank = 0; // newest tracks first
	std::vector<TrackPoint> points;
};

struct TrackCollector {
	std::map<std::string, TrackGroup> groups;
};

// Adds a row to its track. Rows without a track id or without both coordinates are left out, since
// they cannot be drawn. The first row seen of a track fixes its source and rank, so "newest" holds
// only while rows arrive newest first.
void collect_point(TrackCollector &collector, const OwnedRow &owned)
{
	const zelq_audit_row row = owned.view();
	EventFacts facts = read_facts(row);
	if (!facts.track_id || !facts.lat || !facts.lng)
		return;
	auto [it, inserted] = collector.groups.try_emplace(facts.track_id);
	TrackGroup &group = it->second;
	if (inserted) {
		group.track_id = facts.track_id;
		group.source = owned.source;
		// try_emplace() has already added the group, so the size is its place in order of arrival:
		// 1 for the first track, 2 for the second.
		group.first_seen_rank = collector.groups.size();
	}
	group.points.push_back({row.id, row.time_us, *facts.lat, *facts.lng, facts.destination});
}

Json track_object(TrackGroup &group)
{
	// Oldest point first, with the id deciding between equal times, so the order is the same on
	// each request. This reorders the group itself.
	std::sort(group.points.begin(), group.points.end(), [](const TrackPoint &a, const TrackPoint &b) {
		return a.time_us != b.time_us ? a.time_us < b.time_us : a.id < b.id;
	});
	Json points(json_array());
	for (const TrackPoint &point : group.points) {
		json_t *object = json_object();
		json_object_set_new(object, "id", json_integer(point.id));
		json_object_set_new(object, "time_us", json_integer(point.time_us));
		json_object_set_new(object, "lat", json_real(point.lat));
		json_object_set_new(object, "lng", json_real(point.lng));
		json_object_set_new(object, "destination", optional_integer(point.destination));
		json_array_append_new(points.get(), object);
	}
	Json track(json_object());
	json_object_set_new(track.get(), "track_id", text_value(group.track_id));
	json_object_set_new(track.get(), "source", text_value(group.source));
	// After the sort the last point is the newest, and its destination is shown even if it is null
	// and an earlier point had one. back() needs a point; collect_point() creates a group only
	// when it is about to add one.
	json_object_set_new(track.get(), "destination", optional_integer(group.points.back().destination));
	json_object_set_new(track.get(), "points", points.release());
	return track;
}

}  // namespace

// Plain digits only: null, empty, signed or longer text gives no value. Eighteen digits stay below
// the int64_t maximum of about 9.22e18, so the sum cannot overflow.
std::optional<int64_t> parse_query_number(const char *text)
{
	if (!text || !*text || std::strlen(text) > 18)
		return std::nullopt;
	int64_t value = 0;
	for (const char *p = text; *p; ++p) {
		if (*p < '0' || *p > '9')
			return std::nullopt;
		value = value * 10 + (*p - '0');
	}
	return value;
}

// Copies valid sequences whole and puts U+FFFD in place of each byte that starts none: "a\xFFb"
// keeps its a and b with one replacement between them.
std::string valid_utf8(const std::string &text)
{
	static const char replacement[] = "\xEF\xBF\xBD";
	std::string out;
	out.reserve(text.size());
	for (size_t i = 0; i < text.size();) {
		if (size_t len = zelq_utf8_sequence_length(text.data(), text.size(), i)) {
			out.append(text, i, len);
			i += len;
		} else {
			out += replacement;
			// Moving on by a single byte lets a valid character right after a bad byte be found,
			// and ensures that the loop ends.
			++i;
		}
	}
	return out;
}

Body error_json(unsigned status, const std::string &message)
{
	Json root(json_object());
	json_object_set_new(root.get(), "error", text_value(message));
	return Body{status, dump(root.get())};
}

namespace {

// An entry of the "counters" list, which tells a client how to read the member of the same name.
// An empty label makes both label members null, marking the counter as a plain number.
json_t *counter_description(const CounterValue &c)
{
	json_t *entry = json_object();
	json_object_set_new(entry, "name", text_value(c.name));
	json_object_set_new(entry, "kind", text_value(c.gauge ? "gauge" : "counter"));
	json_object_set_new(entry, "help", text_value(c.help));
	json_object_set_new(entry, "label", c.label.empty() ? json_null() : text_value(c.label));
	json_object_set_new(entry, "label_value", c.label.empty() ? json_null() : text_value(c.label_value));
	json_object_set_new(entry, "column", c.column.empty() ? json_null() : text_value(c.column));
	json_object_set_new(entry, "value", json_integer(static_cast<json_int_t>(c.value)));
	return entry;
}

// Each counter as a member of the sensor (a labelled one as an object of
// its label values), and the list that says what each is.
void add_module_counters(json_t *sensor, const std::vector<CounterValue> &counters)
{
	json_t *described = json_array();
	for (const CounterValue &c : counters) {
		json_t *value = json_integer(static_cast<json_int_t>(c.value));
		if (c.label.empty()) {
			json_object_set_new(sensor, c.name.c_str(), value);
		} else {
			// Counters sharing a name are merged: "frames" with label values "a" at 3 and "b" at 5
			// becomes {"a":3,"b":5}. The first of them finds no object and creates it. `by_value`
			// is owned by the sensor, so it is not released here.
			json_t *by_value = json_object_get(sensor, c.name.c_str());
			if (!json_is_object(by_value)) {
				by_value = json_object();
				json_object_set_new(sensor, c.name.c_str(), by_value);
			}
			json_object_set_new(by_value, c.label_value.c_str(), value);
		}
		json_array_append_new(described, counter_description(c));
	}
	json_object_set_new(sensor, "counters", described);
}

}  // namespace

// Works from the given snapshot alone, without reading the store. The fixed members are set before
// the module's counters are added, and an empty list gives an empty array.
Body sensors_json(const std::vector<SensorStatus> &sensors)
{
	Json list(json_array());
	for (const SensorStatus &s : sensors) {
		json_t *object = json_object();
		json_object_set_new(object, "name", text_value(s.name));
		json_object_set_new(object, "interface", text_value(s.interface));
		json_object_set_new(object, "id", text_value(s.id));
		json_object_set_new(object, "port", text_value(s.port));
		json_object_set_new(object, "state", text_value(sensor_state_name(s.state)));
		// A negative age means there is none to show, and becomes null.
		json_object_set_new(object, "heartbeat_age_s",
			s.heartbeat_age_s >= 0 ? json_real(s.heartbeat_age_s) : json_null());
		json_object_set_new(object, "restarts", json_integer(s.restarts));
		json_object_set_new(object, "documents_parsed", json_integer(static_cast<json_int_t>(s.xml_parsed)));
		json_object_set_new(object, "xml_failures", json_integer(static_cast<json_int_t>(s.xml_failed)));
		json_object_set_new(object, "texts_refused", json_integer(static_cast<json_int_t>(s.refused)));
		json_object_set_new(object, "entries_pushed", json_integer(static_cast<json_int_t>(s.audit_pushed)));
		json_t *groups = json_array();
		for (const std::string &group : s.groups)
			json_array_append_new(groups, text_value(group));
		json_object_set_new(object, "multicast_groups", groups);
		add_module_counters(object, s.counters);
		json_array_append_new(list.get(), object);
	}
	return wrap("sensors", std::move(list));
}

// Any rows copied before a failed read are dropped: the client gets the 503 body and not a partial
// list.
Body events_since_json(int64_t since_id, size_t limit)
{
	std::vector<OwnedRow> rows;
	if (zelq_auditlog_read_since(since_id, limit, copy_row, &rows) < 0)
		return store_unavailable();
	return events_body(rows);
}

Body events_latest_json(size_t count)
{
	std::vector<OwnedRow> rows;
	if (zelq_auditlog_read_newest(count, copy_row, &rows) < 0)
		return store_unavailable();
	return events_body(rows);
}

// Tracks are drawn from the newest kTrackEventWindow events only, so a track whose events are all
// older does not appear, and a long one may show only its latest part.
Body tracks_json()
{
	std::vector<OwnedRow> rows;
	if (zelq_auditlog_read_newest(kTrackEventWindow, copy_row, &rows) < 0)
		return store_unavailable();
	TrackCollector collector;
	for (const OwnedRow &row : rows)
		collect_point(collector, row);
	// The map is ordered by track id, so the groups are sorted by rank through pointers. These
	// stay valid because the map is not changed any more, and the groups need not be copied.
	std::vector<TrackGroup *> order;
	for (auto &[key, group] : collector.groups)
		order.push_back(&group);
	std::sort(order.begin(), order.end(),
		[](const TrackGroup *a, const TrackGroup *b) { return a->first_seen_rank < b->first_seen_rank; });
	Json list(json_array());
	for (TrackGroup *group : order)
		json_array_append_new(list.get(), track_object(*group).release());
	return wrap("tracks", std::move(list));
}

}  // namespace zelq::host
