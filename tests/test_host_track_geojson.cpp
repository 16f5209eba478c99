// The tracks' GeoJSON and history documents, built from a SQLite store of
// known entries with a clock the test chooses: which tracks each query
// gives and in what order, the box (across the antimeridian too), what is
// stale, the history's pages and shapes, and every shape checked against
// RFC 7946 by the validator that scripts/install-deps pins.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "http_api.h"
#include "support.h"
#include "zelq/audit.h"
#include "zelq/rco.h"

namespace {

using zelq::host::BoundingBox;
using zelq::host::TrackClock;
using zelq::host::TrackFeatureQuery;
using zelq_test::Json;
using zelq_test::TempDir;

// 1800000000 s after the epoch is 2027-01-15T08:00:00Z, the first_seen expected below.
constexpr int64_t kT0 = 1800000000000000;  // µs
constexpr int64_t kSecond = 1000000;

struct Sighting {
	const char *correlation;
	int64_t at;        // after kT0
	// Text rather than a number, so that a position that does not read, like "abc", can be stored.
	const char *lat;   // as the sensor wrote it; null: none
	const char *lng;
	int destination;   // -1: none
	const char *track_id;
};

// Newest last; ids 1 to 8 in this order.
const Sighting kSightings[] = {
	{"t-paris", 0, "48.8580", "2.2940", 2, "HOSTILE-1"},
	{"t-paris", 1 * kSecond, "48.8590", "2.2950", 2, "HOSTILE-1"},
	{"t-paris", 2 * kSecond, "48.8600", "2.2960", 2, "HOSTILE-1"},
	{"t-tokyo", 3 * kSecond, "35.6800", "139.6900", 1, "NEUTRAL-1"},
	{"t-fiji", 4 * kSecond, "-17.7000", "179.5000", -1, "<b>fiji</b>"},
	{"t-nopos", 5 * kSecond, "abc", "1.0", 1, "NOPOS-1"},
	{"t-anchorage", 6 * kSecond, "61.2000", "-149.9000", 2, "HOSTILE-2"},
	{"t-single", 7 * kSecond, "10.0000", "10.0000", 1, nullptr},
};

// Builds one audit entry and pushes it, leaving out the classifiers the sighting has no value for.
// The check for an unknown destination relies on such a gap.
void push(const Sighting &s)
{
	const int64_t us = kT0 + s.at;
	// timeval wants whole seconds and the rest in microseconds, so the sighting at +2 s becomes
	// 1800000002 and 0.
	const timeval tv{static_cast<time_t>(us / kSecond), static_cast<suseconds_t>(us % kSecond)};
	zelq_auditentry *entry = zelq_auditentry_alloc2("sensor-a", 3, 81, s.correlation, &tv);
	ASSERT_NE(entry, nullptr);
	if (s.destination >= 0)
		zelq_auditentry_add_classifier2(entry, "EVENT-DESTINATION", "{\"value\":\"%d\"}", s.destination);
	// In milliseconds, unlike kT0, hence the division by 1000; the cast matches %lld whatever type
	// int64_t is.
	zelq_auditentry_add_classifier2(entry, "GEO-target", "{\"value\":\"target\",\"inited_at\":\"%lld\"}",
		static_cast<long long>(kT0 / 1000));
	if (s.lat)
		zelq_auditentry_add_classifier2(entry, "GEO-lat", "{\"value\":\"%s\"}", s.lat);
	if (s.lng)
		zelq_auditentry_add_classifier2(entry, "GEO-lng", "{\"value\":\"%s\"}", s.lng);
	if (s.track_id)
		zelq_auditentry_add_classifier2(entry, "GEO-CoT-trackid", "{\"value\":\"%s\"}", s.track_id);
	ASSERT_EQ(zelq_auditlog_push(entry), 0);
	// Gives up the reference the allocation returned, now that the push has been made.
	rco_ref(entry, -1);
}

Json parse(const std::string &text)
{
	json_error_t error;
	Json json(json_loads(text.c_str(), 0, &error));
	EXPECT_TRUE(json) << error.text << " in " << text.substr(0, 200);
	return json;
}

// Keeps the document's order, so comparing the list checks the order as well as the selection.
std::vector<std::string> feature_ids(json_t *collection)
{
	std::vector<std::string> ids;
	json_t *features = json_object_get(collection, "features");
	for (size_t i = 0; i < json_array_size(features); ++i)
		ids.push_back(json_string_value(json_object_get(json_array_get(features, i), "id")));
	return ids;
}

json_t *properties_of(json_t *collection, size_t i)
{
	return json_object_get(json_array_get(json_object_get(collection, "features"), i), "properties");
}

int64_t integer(json_t *object, const char *key)
{
	return json_integer_value(json_object_get(object, key));
}

// Its tests share one store: they only read, and the audit log is started and stopped through free
// functions, so it is filled once for the whole suite.
class TrackGeoJson : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		dir_ = new TempDir();
		zelq_audit_options options{};
		options.host_name = "test-host";
		ASSERT_EQ(zelq_auditlog_start(dir_->file("audit.db").c_str(), &options), 0);
		for (const Sighting &s : kSightings)
			push(s);
		// The queries read the store, so the entries have to be flushed to it before the first
		// test runs.
		ASSERT_EQ(zelq_test::flush_audit(), 0);
	}
	static void TearDownTestSuite()
	{
		// Stopped before the directory goes, because its database file is in there.
		zelq_auditlog_stop();
		delete dir_;
	}

	// Now is the newest sighting's time plus a minute; stale after ten.
	static constexpr TrackClock kClock{kT0 + 67 * kSecond, 10 * kSecond};

	// Without `since` the newest tracks come first. With it, even at 0, the tracks whose newest
	// event id is greater come in ascending order of that id, so 0 lists all that have a position.
	static Json tracks(std::optional<int64_t> since, std::optional<BoundingBox> bbox = std::nullopt,
		size_t limit = zelq::host::kFeaturesDefaultLimit, TrackClock clock = kClock)
	{
		TrackFeatureQuery query;
		query.since = since;
		query.bbox = bbox;
		query.limit = limit;
		query.clock = clock;
		const zelq::host::Body body = zelq::host::tracks_geojson(query);
		EXPECT_EQ(body.status, 200u) << body.text;
		return parse(body.text);
	}

	static inline TempDir *dir_ = nullptr;
};

TEST_F(TrackGeoJson, QueriesGiveTheirTracksInOrder)
{
	struct Case {
		const char *what;
		std::optional<int64_t> since;
		std::optional<BoundingBox> bbox;
		size_t limit;
		std::vector<std::string> ids;
		// The event id to pass as the next `since`. A since page cut by its limit gives the id of
		// its last track: since 3 with a limit of 2 lists tokyo (4) and fiji (5), so 5. The other
		// cases give the store's newest id, 8.
		int64_t next_since;
		bool more;
	};
	// West, south, east, north. `pacific` runs from 170 to -140: a west greater than the east
	// means that the box crosses the antimeridian.
	const BoundingBox europe{-10, 35, 30, 60}, pacific{170, -30, -140, 70}, nowhere{-1, -1, 1, 1};
	const size_t all = zelq::host::kFeaturesDefaultLimit;
	const Case cases[] = {
		// A track whose position does not read (t-nopos) has no feature.
		{"newest first", {}, {}, all, {"t-single", "t-anchorage", "t-fiji", "t-tokyo", "t-paris"}, 8, false},
		{"newest two", {}, {}, 2, {"t-single", "t-anchorage"}, 8, true},
		{"since 0", 0, {}, all, {"t-paris", "t-tokyo", "t-fiji", "t-anchorage", "t-single"}, 8, false},
		{"since paris", 3, {}, all, {"t-tokyo", "t-fiji", "t-anchorage", "t-single"}, 8, false},
		{"since, a page", 3, {}, 2, {"t-tokyo", "t-fiji"}, 5, true},
		{"since the newest", 8, {}, all, {}, 8, false},
		{"in europe", {}, europe, all, {"t-paris"}, 8, false},
		{"across the antimeridian", {}, pacific, all, {"t-anchorage", "t-fiji"}, 8, false},
		{"across it, since", 0, pacific, all, {"t-fiji", "t-anchorage"}, 8, false},
		{"box and limit", 0, pacific, 1, {"t-fiji"}, 5, true},
		{"an empty box", {}, nowhere, all, {}, 8, false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Json root = tracks(c.since, c.bbox, c.limit);
		EXPECT_EQ(feature_ids(root.get()), c.ids);
		EXPECT_EQ(integer(root.get(), "next_since"), c.next_since);
		EXPECT_EQ(json_is_true(json_object_get(root.get(), "more")), c.more);
		EXPECT_EQ(integer(root.get(), "stale_after_s"), 10);
		EXPECT_EQ(integer(root.get(), "now_us"), kClock.now_us);
	}
}

TEST_F(TrackGeoJson, FeatureHoldsTheNewestPositionAndTheSummary)
{
	// With a since of 0 the track heard longest ago leads, so paris is feature 0 and fiji feature
	// 2.
	Json root = tracks(0);
	json_t *paris = json_array_get(json_object_get(root.get(), "features"), 0);
	EXPECT_STREQ(json_string_value(json_object_get(json_object_get(paris, "geometry"), "type")), "Point");
	json_t *coordinates = json_object_get(json_object_get(paris, "geometry"), "coordinates");
	EXPECT_DOUBLE_EQ(json_number_value(json_array_get(coordinates, 0)), 2.296);  // longitude first
	EXPECT_DOUBLE_EQ(json_number_value(json_array_get(coordinates, 1)), 48.86);
	json_t *p = json_object_get(paris, "properties");
	EXPECT_STREQ(json_string_value(json_object_get(p, "track_id")), "HOSTILE-1");
	EXPECT_STREQ(json_string_value(json_object_get(p, "source")), "sensor-a");
	EXPECT_EQ(integer(p, "destination"), 2);
	EXPECT_STREQ(json_string_value(json_object_get(p, "destination_name")), "hostile");
	// Taken from the first of the three reports, while the position, last_us and event_id are
	// those of the third.
	EXPECT_EQ(integer(p, "first_us"), kT0);
	EXPECT_EQ(integer(p, "last_us"), kT0 + 2 * kSecond);
	EXPECT_STREQ(json_string_value(json_object_get(p, "first_seen")), "2027-01-15T08:00:00.000Z");
	EXPECT_STREQ(json_string_value(json_object_get(p, "last_seen")), "2027-01-15T08:00:02.000Z");
	EXPECT_EQ(integer(p, "reports"), 3);
	EXPECT_EQ(integer(p, "event_id"), 3);

	// Markup in a uid is a string like any other; no destination is unknown.
	json_t *fiji = properties_of(root.get(), 2);
	EXPECT_STREQ(json_string_value(json_object_get(fiji, "track_id")), "<b>fiji</b>");
	EXPECT_TRUE(json_is_null(json_object_get(fiji, "destination")));
	EXPECT_STREQ(json_string_value(json_object_get(fiji, "destination_name")), "unknown");
}

// Stale: no report for longer than the setting before now.
TEST_F(TrackGeoJson, TracksUnheardPastTheSettingAreStale)
{
	struct Case {
		int64_t now;  // after kT0
		int64_t after;
		std::vector<bool> stale;  // paris, tokyo, fiji, anchorage, single
	};
	// A track's age is now minus its last report. At +7 s paris, last heard at +2 s, is 5 s old:
	// not stale at a setting of 5, stale at 4. At +8 s with 1 s allowed, anchorage (2 s) is stale
	// and single (1 s) is not.
	const Case cases[] = {
		{7 * kSecond, 300 * kSecond, {false, false, false, false, false}},
		{7 * kSecond, 5 * kSecond, {false, false, false, false, false}},  // paris's 5 s: not past it
		{7 * kSecond, 4 * kSecond, {true, false, false, false, false}},
		{7 * kSecond, 3 * kSecond, {true, true, false, false, false}},
		{8 * kSecond, 1 * kSecond, {true, true, true, true, false}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("now +" + std::to_string(c.now / kSecond) + " s, stale after " +
			std::to_string(c.after / kSecond) + " s");
		Json root = tracks(0, std::nullopt, zelq::host::kFeaturesDefaultLimit, TrackClock{kT0 + c.now, c.after});
		std::vector<bool> stale;
		for (size_t i = 0; i < json_array_size(json_object_get(root.get(), "features")); ++i)
			stale.push_back(json_is_true(json_object_get(properties_of(root.get(), i), "stale")));
		EXPECT_EQ(stale, c.stale);
	}
}

TEST_F(TrackGeoJson, HistoryPagesBackAndDrawsTheLineOldestFirst)
{
	struct Case {
		const char *correlation;
		// 0 starts at the newest event; any other value gives the events with smaller ids.
		int64_t before;
		size_t limit;
		std::vector<int64_t> ids;  // newest first
		// Set when older events remain, to the smallest id of the page: {3, 2} gives 2, and asking
		// before 2, as the third case does, gives the last page {1}, whose next is null.
		std::optional<int64_t> next_before;
		const char *shape;         // of the GeoJSON; null: no geometry
		// Counts the positions that read, not the events, and so goes with the shape: two or more
		// make a LineString, one a Point, none no geometry. t-nopos has one event but 0 points.
		size_t points;
	};
	const Case cases[] = {
		{"t-paris", 0, 100, {3, 2, 1}, {}, "LineString", 3},
		{"t-paris", 0, 2, {3, 2}, 2, "LineString", 2},
		{"t-paris", 2, 100, {1}, {}, "Point", 1},
		{"t-single", 0, 100, {8}, {}, "Point", 1},
		{"t-nopos", 0, 100, {6}, {}, nullptr, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(std::string(c.correlation) + " before " + std::to_string(c.before));
		Json history = parse(zelq::host::track_history_json(c.correlation, c.before, c.limit, kClock).text);
		std::vector<int64_t> ids;
		json_t *events = json_object_get(history.get(), "events");
		for (size_t i = 0; i < json_array_size(events); ++i)
			ids.push_back(integer(json_array_get(events, i), "id"));
		EXPECT_EQ(ids, c.ids);
		json_t *next = json_object_get(history.get(), "next_before");
		// JSON null becomes an empty optional, so that "no further page" and an id are compared in
		// the same way.
		EXPECT_EQ(json_is_null(next) ? std::nullopt : std::optional<int64_t>(json_integer_value(next)), c.next_before);
		EXPECT_STREQ(json_string_value(json_object_get(json_object_get(history.get(), "track"), "correlation")),
			c.correlation);

		Json geo = parse(zelq::host::track_history_geojson(c.correlation, c.before, c.limit, kClock).text);
		json_t *feature = json_array_get(json_object_get(geo.get(), "features"), 0);
		json_t *geometry = json_object_get(feature, "geometry");
		if (c.shape)
			EXPECT_STREQ(json_string_value(json_object_get(geometry, "type")), c.shape);
		else
			EXPECT_TRUE(json_is_null(geometry));
		EXPECT_EQ(integer(json_object_get(feature, "properties"), "points"), static_cast<int64_t>(c.points));
	}
	// The line runs in time order: its first position is the oldest report.
	Json geo = parse(zelq::host::track_history_geojson("t-paris", 0, 100, kClock).text);
	json_t *line = json_object_get(
		json_object_get(json_array_get(json_object_get(geo.get(), "features"), 0), "geometry"), "coordinates");
	// A position's latitude comes second, hence index 1: 48.858 is event 1 and 48.86 event 3.
	EXPECT_DOUBLE_EQ(json_number_value(json_array_get(json_array_get(line, 0), 1)), 48.858);
	EXPECT_DOUBLE_EQ(json_number_value(json_array_get(json_array_get(line, 2), 1)), 48.86);

	// A correlation without events is answered as not found in both forms, rather than with an
	// empty document.
	for (const auto &body : {zelq::host::track_history_json("t-none", 0, 100, kClock),
		     zelq::host::track_history_geojson("t-none", 0, 100, kClock)})
		EXPECT_EQ(body.status, 404u) << body.text;
}

// What the validator says of every shape the documents take.
TEST_F(TrackGeoJson, DocumentsAreValidRfc7946)
{
	const std::string checker = std::string(ZELQ_SOURCE_DIR) + "/tests/geojson/check.mjs";
	const std::string modules = std::string(ZELQ_SOURCE_DIR) + "/tests/geojson/node_modules/@placemarkio/check-geojson";
	struct stat info {};
	// A machine without node skips the test, while node without the validator fails it with the
	// name of the script to run.
	if (std::system("command -v node >/dev/null 2>&1") != 0)
		GTEST_SKIP() << "no node on this machine: the GeoJSON is not checked against RFC 7946";
	ASSERT_EQ(stat(modules.c_str(), &info), 0) << "the validator is not installed: run scripts/install-deps";

	TrackFeatureQuery none;
	// No sighting lies within a degree of 0, 0, so this query gives a collection without features.
	none.bbox = BoundingBox{-1, -1, 1, 1};
	const std::vector<std::pair<std::string, std::string>> documents = {
		{"tracks", zelq::host::tracks_geojson(TrackFeatureQuery{}).text},
		{"no-tracks", zelq::host::tracks_geojson(none).text},
		{"line", zelq::host::track_history_geojson("t-paris", 0, 100, kClock).text},
		{"point", zelq::host::track_history_geojson("t-single", 0, 100, kClock).text},
		{"no-geometry", zelq::host::track_history_geojson("t-nopos", 0, 100, kClock).text},
		// The validator itself refuses what is not GeoJSON: a line of one
		// position, a position of one number.
		{"bad-line", R"({"type":"FeatureCollection","features":[{"type":"Feature","properties":{},)"
			     R"("geometry":{"type":"LineString","coordinates":[[1,2]]}}]})"},
		{"bad-point", R"({"type":"Feature","properties":{},"geometry":{"type":"Point","coordinates":[1]}})"},
	};
	TempDir dir;
	std::string files;
	for (const auto &[name, text] : documents) {
		zelq_test::write_file(dir.file(name + ".geojson"), text);
		files += " " + dir.file(name + ".geojson");
	}
	const std::string out = dir.file("check.out");
	// The exit status is not looked at; each file's verdict is read from the output. stderr goes
	// to the same file, so that an error of node itself shows in the failure message.
	std::system(("node " + checker + files + " > " + out + " 2>&1").c_str());
	const std::string report = zelq_test::read_file(out);
	for (const auto &[name, text] : documents) {
		SCOPED_TRACE(name);
		const bool valid = report.find(dir.file(name + ".geojson") + ": valid\n") != std::string::npos;
		// rfind at position 0 tests for the prefix: documents named bad- have to be refused, the
		// others found valid.
		EXPECT_EQ(valid, name.rfind("bad-", 0) != 0) << report;
	}
}

TEST(BoundingBoxText, ReadsFourPlainDecimalsInRange)
{
	struct Case {
		const char *text;
		bool valid;
	};
	// The limits themselves are in range, as -180,-90,180,90 shows. West greater than east is
	// accepted, since such a box crosses the antimeridian, but south above north is not.
	// Exponents, a plus sign, spaces and a point without digits on both sides are refused.
	const Case cases[] = {
		{"-10,35,30,60", true},
		{"170,-30,-140,70", true},
		{"-180,-90,180,90", true},
		{"2.2945,48.8583,2.2950,48.8590", true},
		{"0,0,0,0", true},
		{"", false},
		{"1,2,3", false},
		{"1,2,3,4,5", false},
		{"1,2,3,", false},
		{",1,2,3", false},
		{"1e1,2,3,4", false},
		{"1, 2,3,4", false},
		{"+1,2,3,4", false},
		{"1.,2,3,4", false},
		{".5,2,3,4", false},
		{"nan,2,3,4", false},
		{"inf,2,3,4", false},
		{"0x10,2,3,4", false},
		{"181,0,0,0", false},
		{"0,-91,0,0", false},
		{"0,0,0,90.5", false},
		{"0,10,0,5", false},  // south above north
		{"1000,0,0,0", false},
		{"1.1234567890123456,0,0,0", false},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		EXPECT_EQ(zelq::host::parse_bbox(c.text).has_value(), c.valid);
	}
	const auto box = zelq::host::parse_bbox("170,-30,-140,70");
	ASSERT_TRUE(box);
	// contains takes the latitude first, unlike the text. In this box a longitude fits from 170 up
	// or from -140 down, so 179.9 and -179.9 are in and 0 is out; the corner -30, -140 shows that
	// the edges belong to it.
	EXPECT_TRUE(box->contains(0, 179.9));
	EXPECT_TRUE(box->contains(0, -179.9));
	EXPECT_TRUE(box->contains(-30, -140));
	EXPECT_FALSE(box->contains(0, 0));
	EXPECT_FALSE(box->contains(71, 175));
}

}  // namespace
