// The listener's JSON documents and metrics text, built from the sensor
// snapshot and the audit store's read side. Each call returns a complete
// body; none keeps state between requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sensor_status.h"

namespace zelq::host {

// The most events one request may ask for, and the defaults.
constexpr size_t kEventsDefaultLimit = 100;
constexpr size_t kEventsMaxLimit = 1000;
// How many of the newest events /api/tracks groups into tracks.
constexpr size_t kTrackEventWindow = 1000;

// How many features one GeoJSON answer may hold, and the default.
constexpr size_t kFeaturesDefaultLimit = 10000;
constexpr size_t kFeaturesMaxLimit = 100000;
// How many positions one history LineString may hold (each is a stored
// entry read whole), and the default.
constexpr size_t kLinePointsMaxLimit = 10000;

// A non-negative decimal integer of at most 18 digits, or nothing.
std::optional<int64_t> parse_query_number(const char *text);

// A built body: HTTP status and text. A failed store read gives 503.
struct Body {
	unsigned status = 200;
	std::string text;
};

Body sensors_json(const std::vector<SensorStatus> &sensors);

// Entries with id above `since_id`, oldest first, at most `limit`.
Body events_since_json(int64_t since_id, size_t limit);
// The newest `count` entries, newest first.
Body events_latest_json(size_t count);
// The newest events' positions grouped by track id, points in time order.
Body tracks_json();

// An area of `bbox=west,south,east,north` in degrees; west above east
// crosses the antimeridian.
struct BoundingBox {
	double west, south, east, north;
	bool contains(double lat, double lng) const;
};

// Four plain decimal numbers (no exponent, no blanks), latitudes within
// ±90 with south not above north, longitudes within ±180; or nothing.
std::optional<BoundingBox> parse_bbox(const char *text);

// What makes a track stale: no report for `stale_after_us` before `now_us`.
struct TrackClock {
	int64_t now_us;
	int64_t stale_after_us;
};

// Which tracks /api/tracks.geojson gives: with `since`, those whose newest
// entry's id is above it, oldest first; without, the newest first.
struct TrackFeatureQuery {
	std::optional<int64_t> since;
	std::optional<BoundingBox> bbox;
	size_t limit = kFeaturesDefaultLimit;
	TrackClock clock{};
};

// A FeatureCollection of each track's last position.
Body tracks_geojson(const TrackFeatureQuery &query);

// One track's summary and its entries with an id below `before_id` (0: any),
// newest first, at most `limit`; 404 for a track that is not stored.
Body track_history_json(const std::string &correlation, int64_t before_id, size_t limit, const TrackClock &clock);

// The same entries' positions as a LineString Feature, oldest first.
Body track_history_geojson(const std::string &correlation, int64_t before_id, size_t limit, const TrackClock &clock);

// {"error": message} with the given status.
Body error_json(unsigned status, const std::string &message);

// Prometheus text exposition (format 0.0.4).
std::string metrics_text(const std::vector<SensorStatus> &sensors);

// Escapes a label value of the text format: backslash, double quote and
// line feed; bytes that are not UTF-8 become U+FFFD.
std::string escape_label_value(const std::string &value);

// Valid UTF-8 with every bad byte replaced by U+FFFD, so hostile bytes can
// neither break a document nor vanish silently.
std::string valid_utf8(const std::string &text);

}  // namespace zelq::host
