// Tracks for maps and GIS tools: each track's last position as a GeoJSON
// FeatureCollection (RFC 7946: [longitude, latitude] in WGS 84), and one
// track's history, as JSON for the page and as a LineString.
//
// Tracks are read from the store in chunks, each copied out before its
// JSON is made, so the store's read lock is never held while a large answer
// is built; each feature is rendered on its own, so the answer is the only
// large thing in memory.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>

#include "http_api.h"
#include "http_json.h"
#include "zelq/logger.h"

namespace zelq::host {
namespace {

// Tracks read from the store at a time.
constexpr size_t kTrackChunk = 1000;

// A track row copied out of the reader.
struct OwnedTrack {
	std::string correlation;
	std::optional<std::string> track_id;
	int64_t first_us = 0, last_us = 0, events = 0;
	OwnedRow last;
};

int copy_track(void *arg, const zelq_audit_track *track)
{
	try {
		OwnedTrack owned{track->correlation, std::nullopt, track->first_us, track->last_us, track->events,
			owned_row(track->last)};
		if (track->track_id)
			owned.track_id = track->track_id;
		static_cast<std::vector<OwnedTrack> *>(arg)->push_back(std::move(owned));
		return 0;
	} catch (const std::exception &e) {
		zelq_log(ZELQ_LOG_ERROR, __FILE__, __LINE__, __func__, "Cannot copy stored track: %s\n", e.what());
		return 1;
	}
}

const char *destination_name(const std::optional<int> &code)
{
	if (!code)
		return "unknown";
	return *code == 2 ? "hostile" : *code == 1 ? "other" : "unknown";
}

// RFC 3339 in UTC with milliseconds, which GIS tools read as a time; null
// for 0 (not known) or a time gmtime cannot show.
json_t *time_value(int64_t us)
{
	if (us <= 0)
		return json_null();
	const time_t seconds = static_cast<time_t>(us / 1000000);
	std::tm parts{};
	if (!gmtime_r(&seconds, &parts))
		return json_null();
	char text[40];
	const size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
	if (n == 0)
		return json_null();
	std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(us / 1000 % 1000));
	return json_string(text);
}

json_t *optional_time_us(int64_t us)
{
	return us > 0 ? json_integer(us) : json_null();
}

// What a feature and the page's details say of a track.
json_t *track_properties(const OwnedTrack &track, const EventFacts &facts, const TrackClock &clock)
{
	json_t *p = json_object();
	json_object_set_new(p, "correlation", text_value(track.correlation));
	json_object_set_new(p, "track_id", track.track_id ? text_value(*track.track_id) : text_value(facts.track_id));
	json_object_set_new(p, "source", text_value(track.last.source));
	json_object_set_new(p, "destination", optional_integer(facts.destination));
	json_object_set_new(p, "destination_name", json_string(destination_name(facts.destination)));
	json_object_set_new(p, "first_us", optional_time_us(track.first_us));
	json_object_set_new(p, "last_us", json_integer(track.last_us));
	json_object_set_new(p, "first_seen", time_value(track.first_us));
	json_object_set_new(p, "last_seen", time_value(track.last_us));
	json_object_set_new(p, "reports", json_integer(track.events));
	json_object_set_new(p, "event_id", json_integer(track.last.id));
	json_object_set_new(p, "stale", json_boolean(clock.now_us - track.last_us > clock.stale_after_us));
	return p;
}

json_t *position(double lng, double lat)
{
	json_t *coordinates = json_array();
	json_array_append_new(coordinates, json_real(lng));
	json_array_append_new(coordinates, json_real(lat));
	return coordinates;
}

json_t *geometry(const char *type, json_t *coordinates)
{
	json_t *g = json_object();
	json_object_set_new(g, "type", json_string(type));
	json_object_set_new(g, "coordinates", coordinates);
	return g;
}

Json feature(const std::string &id, json_t *shape, json_t *properties)
{
	Json f(json_object());
	json_object_set_new(f.get(), "type", json_string("Feature"));
	json_object_set_new(f.get(), "id", text_value(id));
	json_object_set_new(f.get(), "geometry", shape ? shape : json_null());
	json_object_set_new(f.get(), "properties", properties);
	return f;
}

// A FeatureCollection with `members` besides the features (foreign members,
// which RFC 7946 allows) around the features' text, comma-separated.
std::string collection(json_t *members, const std::string &features)
{
	Json head(json_object());
	json_object_set_new(head.get(), "type", json_string("FeatureCollection"));
	json_object_update(head.get(), members);
	std::string text = dump(head.get());
	text.resize(text.size() - 2);  // "}\n"
	return text + ",\"features\":[" + features + "]}\n";
}

// Appends each track of the walk that has a position (in the box, when one
// is given) until `limit`; the cursor moves past every track read.
struct FeatureWriter {
	const TrackFeatureQuery &query;
	std::string features;
	size_t count = 0;

	// True while more may be taken.
	bool add(const OwnedTrack &track)
	{
		const zelq_audit_row row = track.last.view();
		EventFacts facts = read_facts(row);
		if (!facts.lat || !facts.lng || (query.bbox && !query.bbox->contains(*facts.lat, *facts.lng)))
			return true;
		Json f = feature(track.correlation, geometry("Point", position(*facts.lng, *facts.lat)),
			track_properties(track, facts, query.clock));
		if (count++)
			features += ',';
		std::string text = dump(f.get());
		text.pop_back();
		features += text;
		return count < query.limit;
	}
};

}  // namespace

bool BoundingBox::contains(double lat, double lng) const
{
	if (lat < south || lat > north)
		return false;
	return west <= east ? lng >= west && lng <= east : lng >= west || lng <= east;
}

namespace {

// A plain decimal: an optional '-', 1 to 3 digits, optionally '.' and 1 to
// 15 digits.
std::optional<double> plain_decimal(const std::string &text)
{
	size_t i = text.size() > 0 && text[0] == '-' ? 1 : 0;
	const size_t int_start = i;
	while (i < text.size() && text[i] >= '0' && text[i] <= '9')
		++i;
	const size_t int_digits = i - int_start;
	if (int_digits < 1 || int_digits > 3)
		return std::nullopt;
	if (i < text.size()) {
		if (text[i] != '.')
			return std::nullopt;
		const size_t frac_start = ++i;
		while (i < text.size() && text[i] >= '0' && text[i] <= '9')
			++i;
		if (i != text.size() || i - frac_start < 1 || i - frac_start > 15)
			return std::nullopt;
	}
	return std::strtod(text.c_str(), nullptr);
}

}  // namespace

std::optional<BoundingBox> parse_bbox(const char *text)
{
	if (!text || std::strlen(text) > 100)
		return std::nullopt;
	double v[4];
	const char *cursor = text;
	for (int i = 0; i < 4; ++i) {
		const char *end = std::strchr(cursor, ',');
		if ((i < 3) != (end != nullptr))
			return std::nullopt;
		const std::string part = end ? std::string(cursor, end) : std::string(cursor);
		const std::optional<double> value = plain_decimal(part);
		if (!value)
			return std::nullopt;
		v[i] = *value;
		cursor = end ? end + 1 : cursor;
	}
	const BoundingBox box{v[0], v[1], v[2], v[3]};
	if (std::fabs(box.west) > 180 || std::fabs(box.east) > 180 || std::fabs(box.south) > 90 ||
		std::fabs(box.north) > 90 || box.south > box.north)
		return std::nullopt;
	return box;
}

Body tracks_geojson(const TrackFeatureQuery &query)
{
	FeatureWriter writer{query, {}, 0};
	const bool since = query.since.has_value();
	int64_t cursor = since ? *query.since : 0;
	int64_t next_since = cursor;
	bool more = false;
	for (bool going = true; going;) {
		std::vector<OwnedTrack> chunk;
		const int read = since ? zelq_auditlog_read_tracks_since(cursor, kTrackChunk, copy_track, &chunk)
				       : zelq_auditlog_read_tracks_newest(cursor, kTrackChunk, copy_track, &chunk);
		if (read < 0)
			return store_unavailable();
		for (size_t i = 0; i < chunk.size() && going; ++i) {
			const OwnedTrack &track = chunk[i];
			cursor = track.last.id;
			next_since = since || next_since == 0 ? std::max(next_since, cursor) : next_since;
			going = writer.add(track);
			more = !going && (i + 1 < chunk.size() || chunk.size() == kTrackChunk);
		}
		going = going && chunk.size() == kTrackChunk;
	}
	Json members(json_object());
	json_object_set_new(members.get(), "now_us", json_integer(query.clock.now_us));
	json_object_set_new(members.get(), "stale_after_s", json_integer(query.clock.stale_after_us / 1000000));
	json_object_set_new(members.get(), "next_since", json_integer(next_since));
	json_object_set_new(members.get(), "more", json_boolean(more));
	return Body{200, collection(members.get(), writer.features)};
}

namespace {

// A track and one page of its entries, or the status that says why not.
struct HistoryPage {
	unsigned status = 200;
	OwnedTrack track;
	std::vector<OwnedRow> rows;  // newest first
	std::optional<int64_t> next_before;
};

HistoryPage read_history(const std::string &correlation, int64_t before_id, size_t limit)
{
	HistoryPage page;
	std::vector<OwnedTrack> found;
	const int read = zelq_auditlog_read_track(correlation.c_str(), copy_track, &found);
	if (read < 0 || (read > 0 && found.empty())) {
		page.status = 503;
		return page;
	}
	if (read == 0) {
		page.status = 404;
		return page;
	}
	page.track = std::move(found.front());
	// One more than asked, to tell whether an older page exists.
	if (zelq_auditlog_read_track_entries(correlation.c_str(), before_id, limit + 1, copy_row, &page.rows) < 0) {
		page.status = 503;
		return page;
	}
	if (page.rows.size() > limit) {
		page.rows.resize(limit);
		page.next_before = page.rows.back().id;
	}
	return page;
}

Body history_failure(unsigned status)
{
	return status == 404 ? error_json(404, "no such track") : store_unavailable();
}

json_t *summary_object(const OwnedTrack &track, const TrackClock &clock)
{
	const zelq_audit_row row = track.last.view();
	EventFacts facts = read_facts(row);
	json_t *summary = track_properties(track, facts, clock);
	json_object_set_new(summary, "lat", optional_real(facts.lat));
	json_object_set_new(summary, "lng", optional_real(facts.lng));
	return summary;
}

json_t *next_before_value(const HistoryPage &page)
{
	return page.next_before ? json_integer(*page.next_before) : json_null();
}

}  // namespace

Body track_history_json(const std::string &correlation, int64_t before_id, size_t limit, const TrackClock &clock)
{
	HistoryPage page = read_history(correlation, before_id, limit);
	if (page.status != 200)
		return history_failure(page.status);
	Json events(json_array());
	for (const OwnedRow &row : page.rows)
		json_array_append_new(events.get(), event_object(row.view()).release());
	Json root(json_object());
	json_object_set_new(root.get(), "track", summary_object(page.track, clock));
	json_object_set_new(root.get(), "events", events.release());
	json_object_set_new(root.get(), "next_before", next_before_value(page));
	return Body{200, dump(root.get())};
}

Body track_history_geojson(const std::string &correlation, int64_t before_id, size_t limit, const TrackClock &clock)
{
	HistoryPage page = read_history(correlation, before_id, limit);
	if (page.status != 200)
		return history_failure(page.status);
	json_t *line = json_array();
	size_t points = 0;
	for (auto it = page.rows.rbegin(); it != page.rows.rend(); ++it) {
		const zelq_audit_row row = it->view();
		const EventFacts facts = read_facts(row);
		if (facts.lat && facts.lng) {
			json_array_append_new(line, position(*facts.lng, *facts.lat));
			++points;
		}
	}
	// A LineString needs two positions: one is a Point, none no geometry.
	json_t *shape = nullptr;
	if (points >= 2) {
		shape = geometry("LineString", line);
	} else {
		if (points == 1)
			shape = geometry("Point", json_incref(json_array_get(line, 0)));
		json_decref(line);
	}
	const zelq_audit_row last = page.track.last.view();
	json_t *properties = track_properties(page.track, read_facts(last), clock);
	json_object_set_new(properties, "points", json_integer(static_cast<json_int_t>(points)));
	Json f = feature(page.track.correlation, shape, properties);
	std::string text = dump(f.get());
	text.pop_back();
	Json members(json_object());
	json_object_set_new(members.get(), "next_before", next_before_value(page));
	return Body{200, collection(members.get(), text)};
}

}  // namespace zelq::host
