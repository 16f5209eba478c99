// CoT message handling and event emission, read back from a real audit
// store on a temporary file.
#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cot_internal.h"
#include "cot_test_support.h"
#include "support.h"
#include "zelq/audit.h"
#include "zelq/config.h"
#include "zelq/logger.h"
#include "zelq/rco.h"
#include "zelq/uuid.h"

using zelq_test::Category;
using zelq_test::Json;
using zelq_test::LogCapture;
using zelq_test::ScopedDebug;
using zelq_test::Sensor;

namespace {

// Feeds CoT datagrams straight to cot_handle_message and checks the three things that can come
// out: rows in the audit store, tracks in the sensor's table and captured log lines. The fixture
// builds a sensor under a new id, and that id is also the source of the rows it writes. The store
// is shared through a global test environment, so rows() flushes it, reads it back and keeps the
// rows of the current id. Tests then compare the classifiers, witnesses and snapshots as parsed
// JSON. A test that needs other settings or a clean table calls start() again, which replaces
// sensor and id.
struct Row {
	std::string source;
	std::string correlation;
	int64_t time_us = 0;
	std::string classifiers;
	std::string witnesses;
	std::string snapshots;
};

// Copies the texts into owned strings, so a Row does not depend on the callback's pointers. Null
// witnesses or snapshots become empty strings; source, correlation and classifiers go in unchecked
// and must not be null.
int collect_row(void *arg, const zelq_audit_row *row)
{
	static_cast<std::vector<Row> *>(arg)->push_back(Row{row->source, row->correlation, row->time_us,
		row->classifiers, row->witnesses ? row->witnesses : "", row->snapshots ? row->snapshots : ""});
	return 0;
}

// JSON_DECODE_ANY also accepts a bare value such as "cam-1" at the top level. Text that does not
// parse gives an empty Json, which callers test for or let fail a comparison.
Json parse(const std::string &text)
{
	return Json(json_loads(text.c_str(), JSON_DECODE_ANY, nullptr));
}

// The classifier `key` of a row as its JSON value.
Json classifier(const Row &row, const char *key)
{
	Json all = parse(row.classifiers);
	json_t *value = all ? json_object_get(all.get(), key) : nullptr;
	// json_object_get lends its reference and `all` is released on return, so the value needs a
	// reference of its own to outlive this function.
	return Json(value ? json_incref(value) : nullptr);
}

// A text field of classifier `key`, or "<missing>".
std::string field(const Row &row, const char *key, const char *name = "value")
{
	// A missing classifier, a missing name and a value that is not a string all end as a null
	// text, hence one "<missing>" for the three. The text is copied into the result before `value`
	// is released.
	Json value = classifier(row, key);
	const char *text = value ? json_string_value(json_object_get(value.get(), name)) : nullptr;
	return text ? text : "<missing>";
}

// The arguments go into the XML as they are, without escaping. A caller that wants a quote in the
// uid must write &quot; itself, as the track id test does.
std::string event_xml(const std::string &uid, const std::string &type, const std::string &lat = "48.85837",
	const std::string &lon = "2.294481")
{
	return "<event version=\"2.0\" uid=\"" + uid + "\" type=\"" + type +
		"\" time=\"2024-05-01T10:00:00Z\" how=\"m-g\"><point lat=\"" + lat + "\" lon=\"" + lon +
		"\" hae=\"0\" ce=\"9\" le=\"9\"/><detail/></event>";
}

// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment, so nothing here deletes it.
const auto *const g_store = ::testing::AddGlobalTestEnvironment(new zelq_test::AuditFileEnvironment);

// One sensor record with its own id, so each test reads back its own rows.
class CotEvents : public ::testing::Test {
protected:
	// Gives each test a sensor without extra variables; table-driven tests replace it by calling
	// start() per case.
	void SetUp() override { start({}); }

	void start(const std::vector<std::pair<std::string, std::string>> &extra)
	{
		// Static, so the number keeps rising across tests and restarts: ids run e1, e2, e3 and are
		// not reused within one run of the program.
		static int serial = 0;
		id_ = zelq_test::concat({"e", std::to_string(++serial)});
		// The old sensor was made from the old category, so it has to go before config_ is
		// replaced below.
		sensor_.reset();
		std::vector<std::pair<std::string, std::string>> variables = {{"UDP_LISTEN_PORT", "0"}};
		variables.insert(variables.end(), extra.begin(), extra.end());
		config_ = zelq_test::make_category(variables, id_);
		sensor_ = zelq_test::make_sensor(config_.get(), id_.c_str());
		ASSERT_NE(sensor_, nullptr);
	}

	// Calls the handler in the test's own thread, so its direct effects on tracks and log can be
	// checked as soon as this returns.
	void handle(const std::string &text) { cot_handle_message(sensor_.get(), text.c_str(), text.size()); }

	// This sensor's stored rows, oldest first.
	std::vector<Row> rows()
	{
		// Flushed first, so that entries still waiting to be written are in the store when it is
		// read.
		EXPECT_EQ(zelq_test::flush_audit(), 0);
		std::vector<Row> all;
		zelq_auditlog_read_newest(100000, collect_row, &all);
		std::vector<Row> mine;
		// The read delivers newest rows first and mixes the sources; walking it backwards while
		// filtering by id gives this sensor's rows in the order they were sent.
		for (auto it = all.rbegin(); it != all.rend(); ++it)
			if (it->source == id_)
				mine.push_back(*it);
		return mine;
	}

	size_t tracks() const { return rco_container_count(sensor_->tracks); }

	// References to the track of `uid` beside the table's (creates it when absent).
	int extra_refs(const std::string &uid)
	{
		cot_track *track = cot_track_get(sensor_->tracks, uid.c_str());
		// Two references are expected: the table's and the one cot_track_get just handed out. A
		// count of 2 gives 0; a handler that kept its reference would leave 3 and give 1.
		int refs = rco_refcount(track) - 2;
		rco_ref(track, -1);
		return refs;
	}

	std::string uuid_of(const std::string &uid)
	{
		// Looks up by uid and, like extra_refs, would create an absent track. It gives a
		// meaningful uuid only for a uid the sensor has already handled. The reference taken here
		// is dropped once the text is copied out.
		cot_track *track = cot_track_get(sensor_->tracks, uid.c_str());
		char text[ZELQ_UUID_STR_LEN] = {};
		zelq_uuid_to_str(track->uuid, text, sizeof(text));
		rco_ref(track, -1);
		return text;
	}

	// Names both the category and the sensor, and is what rows() matches against the source
	// column.
	std::string id_;
	// Declared before sensor_ because members are destroyed in reverse order: the sensor goes
	// first, while the category it points at still exists.
	Category config_;
	Sensor sensor_;
};

// Builds the text as the log shows it, function name first, so a match also pins down which
// function logged it.
std::string at(const char *func, const std::string &message)
{
	return std::string(func) + ": " + message;
}

// The handler's shortcuts give what the plain road gives: coordinates read
// as strtod reads them, and associated devices that follow the configured
// text from one event to the next.
TEST_F(CotEvents, CoordinatesReadAsStrtodReadsThem)
{
	// Plain decimals, ties and near-ties at the sixth place, and every
	// form that only strtod understands.
	const std::vector<std::string> texts = {"48.85837", "-33.8688", "0", "-0", ".5", "5.", "0.0000005",
		"2.0000005", "48.8583705", "-0.0000015", "0.1234565000000000000000000001",
		"123456789012345678901234567890.25", "00012.5", "1e-7", "4.5E1", " 12.5", "\t-3", "+3", "0x1p4",
		"12.5abc", "12.5 ", "abc", "-", ".", "", "inf", "nan", "1e400", "-.25"};
	// One uid per text (c0, c1 and so on) and one event each, so that row i belongs to texts[i].
	for (size_t i = 0; i < texts.size(); ++i)
		handle(event_xml(zelq_test::concat({"c", std::to_string(i)}), "a-h-G", texts[i]));
	const auto stored = rows();
	ASSERT_EQ(stored.size(), texts.size());
	for (size_t i = 0; i < texts.size(); ++i) {
		SCOPED_TRACE("lat='" + texts[i] + "'");
		char expected[512];
		// The expectation comes from strtod itself rather than a hand-written table: "12.5abc"
		// gives 12.500000, "0x1p4" gives 16.000000 and "abc" gives 0.000000. The 30-digit number
		// needs 37 characters, well inside the buffer.
		std::snprintf(expected, sizeof(expected), "%.6f", std::strtod(texts[i].c_str(), nullptr));
		EXPECT_EQ(field(stored[i], "GEO-lat"), expected);
	}
}

TEST_F(CotEvents, AssociatedDevicesFollowTheConfiguredText)
{
	// Each step points the record at a category holding this text, as a
	// host would after reconfiguring the sensor.
	const struct {
		const char *devices;  // null: no variable
		const char *witnesses;
		// Expected for each event with a bad value, not just the first: the object text appears in
		// two steps running, and both must log.
		bool logs_failure;
	} steps[] = {
		{"[\"cam-1\"]", "[\"cam-1\"]", false},
		{"[\"cam-1\"]", "[\"cam-1\"]", false},  // same text, new place
		{"[\"cam-2\",\"cam-3\"]", "[\"cam-2\",\"cam-3\"]", false},
		{"{\"cam\":1}", "[]", true},
		{"{\"cam\":1}", "[]", true},
		{nullptr, "[]", false},
		{"[\"cam-2\",\"cam-3\"]", "[\"cam-2\",\"cam-3\"]", false},
		{"[]", "[]", false},
		{"[\"cam-1\"]", "[\"cam-1\"]", false},
	};
	// Keeps the categories of all steps alive together, so equal text in the second step really
	// sits at another address and cannot reuse freed storage.
	std::vector<Category> configs;
	LogCapture log;
	for (const auto &step : steps) {
		if (step.devices)
			configs.push_back(zelq_test::make_category({{"ASSOCIATED_DEVICES", step.devices}}, id_));
		else
			configs.push_back(zelq_test::make_category({}, id_));
		// The pointer is swapped under a live sensor, without start(), so whatever the sensor
		// remembers from the previous step is still there when the next event arrives.
		sensor_->config = configs.back().get();
		// Cleared per step; otherwise the failure of an earlier step would still be found in the
		// later ones.
		log.clear();
		handle(event_xml("dev", "a-h-G", "1.5"));
		SCOPED_TRACE(step.devices ? step.devices : "(none)");
		EXPECT_EQ(log.contains("Failed to parse 'ASSOCIATED_DEVICES' attribute"), step.logs_failure);
	}
	// `configs` dies at the end of this test while the sensor lives until the fixture is torn
	// down, so the pointer must go back to the fixture's category.
	sensor_->config = config_.get();
	const auto stored = rows();
	ASSERT_EQ(stored.size(), std::size(steps));
	for (size_t i = 0; i < stored.size(); ++i) {
		SCOPED_TRACE(i);
		Json got(json_loads(stored[i].witnesses.c_str(), 0, nullptr));
		Json expected(json_loads(steps[i].witnesses, 0, nullptr));
		// Compared as JSON, so spacing does not matter. json_equal is false when either side is
		// null, so witnesses that do not parse fail here too.
		EXPECT_TRUE(json_equal(got.get(), expected.get())) << stored[i].witnesses;
	}
}

}  // namespace

// ---- Datagrams that raise nothing ----

TEST_F(CotEvents, RejectedDatagramsAreLoggedAndRaiseNothing)
{
	const struct {
		const char *what;
		std::string text;
		// Mostly just the start of the quoted datagram, matched as part of a line. An empty string
		// means that nothing may be logged.
		std::string line; // expected log line, after "cot_sensor_loop: "
		// True for friendly types alone: they are well-formed events that get a track but no row,
		// and they are passed over silently.
		bool makes_track;
	} cases[] = {
		{"not XML", "hello", "Wrong content of message: 'hello'", false},
		{"truncated XML", "<event uid=\"u\" type=\"a-h\"><point", "Wrong content of message: '<event uid", false},
		{"doctype", "<!DOCTYPE event [<!ENTITY x \"y\">]><event uid=\"u\" type=\"a-h\"><point lat=\"1\" lon=\"2\"/></event>",
			"Wrong content of message: '<!DOCTYPE", false},
		{"foreign root", "<track uid=\"u\" type=\"a-h\"><point lat=\"1\" lon=\"2\"/></track>",
			"No <event> in the message: '<track uid", false},
		{"event below the root", "<cot>" + event_xml("u", "a-h") + "</cot>",
			"No <event> in the message: '<cot>", false},
		{"no type", "<event uid=\"u\"><point lat=\"1\" lon=\"2\"/></event>",
			"No uid|type attributes in the <event>: '<event uid=\"u\">", false},
		{"no uid", "<event type=\"a-h\"><point lat=\"1\" lon=\"2\"/></event>",
			"No uid|type attributes in the <event>: '<event type", false},
		{"no point", "<event uid=\"u\" type=\"a-h\"/>", "No 'event/point node", false},
		{"grandchild point", "<event uid=\"u\" type=\"a-h\"><detail><point lat=\"1\" lon=\"2\"/></detail></event>",
			"No 'event/point node", false},
		{"no lat", "<event uid=\"u\" type=\"a-h\"><point lon=\"2\"/></event>", "No 'lat' and 'lon' attributes", false},
		{"no lon", "<event uid=\"u\" type=\"a-h\"><point lat=\"1\"/></event>", "No 'lat' and 'lon' attributes", false},
		{"friendly", event_xml("u", "a-f-G-U-C"), "", true},
		{"friendly, short", event_xml("u", "a-f"), "", true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		// A new sensor per case starts with an empty table, so the track count below belongs to
		// this datagram.
		start({});
		LogCapture log;
		handle(c.text);
		if (!c.line.empty()) {
			EXPECT_EQ(log.count(at("cot_sensor_loop", c.line)), 1u) << log.joined();
		} else {
			EXPECT_EQ(log.joined(), "");
		}
		EXPECT_EQ(tracks(), c.makes_track ? 1u : 0u);
		EXPECT_TRUE(rows().empty());
	}
}

// A refusal quotes at most the first 256 bytes of a datagram, cut between
// characters, and its length: junk of 60 KB costs the log a short line.
TEST_F(CotEvents, LongRefusedDatagramsAreQuotedByTheirStart)
{
	std::string accents;
	// Each letter takes two bytes in UTF-8, so 30000 of them make 60000 bytes.
	for (int i = 0; i < 30000; ++i)
		accents += "\xc3\xa9";
	const struct {
		const char *what;
		std::string text;
		// The quote and the padding add up to 256 bytes: "<track>" is 7, leaving 249 spaces, and
		// the <event> tag is 18, leaving 238. With a "j" in front, 255 bytes hold 1 + 127 * 2, and
		// byte 256 would be half a letter, so the cut falls back to 255. The length in brackets is
		// that of the whole datagram, such as 7 + 60000 + 8 = 60015. At exactly 256 bytes neither
		// dots nor length appear.
		std::string line;  // after "cot_sensor_loop: "
	} cases[] = {
		{"256 bytes, whole", std::string(256, 'j'), "Wrong content of message: '" + std::string(256, 'j') + "'"},
		{"60000 bytes of junk", std::string(60000, 'j'),
			"Wrong content of message: '" + std::string(256, 'j') + "... (60000 bytes)'"},
		{"two-byte characters", accents, "Wrong content of message: '" + accents.substr(0, 256) + "... (60000 bytes)'"},
		{"odd cut of two-byte characters", "j" + accents,
			"Wrong content of message: '" + ("j" + accents).substr(0, 255) + "... (60001 bytes)'"},
		{"foreign root", "<track>" + std::string(60000, ' ') + "</track>",
			"No <event> in the message: '<track>" + std::string(249, ' ') + "... (60015 bytes)'"},
		{"no uid", "<event type=\"a-h\">" + std::string(60000, ' ') + "</event>",
			"No uid|type attributes in the <event>: '<event type=\"a-h\">" + std::string(238, ' ') + "... (60026 bytes)'"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		start({});
		LogCapture log;
		handle(c.text);
		// A failure message shows at most 600 characters of the log, since the datagrams
		// themselves are huge.
		EXPECT_EQ(log.count(at("cot_sensor_loop", c.line)), 1u) << log.joined().substr(0, 600);
	}
}

// Refused for its DOCTYPE, not as text that is not well-formed.
TEST_F(CotEvents, DoctypeIsRefusedForTheDoctype)
{
	// Debug output is turned up to 10 here so that the reason for the refusal is looked for along
	// with the handler's own error line.
	ScopedDebug debug(10);
	LogCapture log;
	handle("<!DOCTYPE event><event uid=\"u\" type=\"a-h\"><point lat=\"1\" lon=\"2\"/></event>");
	EXPECT_EQ(log.count("XML text refused: it carries a DOCTYPE"), 1u) << log.joined();
	EXPECT_EQ(log.count("not well-formed"), 0u) << log.joined();
	EXPECT_EQ(log.count(at("cot_sensor_loop", "Wrong content of message: '<!DOCTYPE event>")), 1u) << log.joined();
	EXPECT_EQ(tracks(), 0u);
	EXPECT_TRUE(rows().empty());
}

// inited_at and created are seconds then milliseconds padded to three
// digits: 1700000000 s and 5,000 us read 1700000000005.
TEST_F(CotEvents, FirstSightingMillisecondsArePadded)
{
	// Built by hand instead of through cot_track_get, because the test has to choose the moment
	// stamped into the uuid.
	auto *track = static_cast<cot_track *>(rco_alloc(sizeof(cot_track), cot_track_destructor));
	ASSERT_NE(track, nullptr);
	strcpy(track->name, "PADDED");
	const timeval stamped{1700000000, 5000};
	// The uuid is the only place the time is set, so inited_at must be read back out of it.
	// Without padding, 5 ms would give 17000000005, two digits short.
	track->uuid = zelq_uuid_generate_time(&stamped);
	cot_create_event(sensor_.get(), track, "a-h-G", 1.0, 2.0, 2);
	// Drops the reference from rco_alloc; cot_create_event was only lent the track.
	rco_ref(track, -1);
	auto stored = rows();
	ASSERT_EQ(stored.size(), 1u);
	EXPECT_EQ(field(stored[0], "GEO-target", "inited_at"), "1700000000005");
}

// Datagrams without a usable <event>, uid or type are errors; an identified event that lacks its
// point or coordinates is a warning.
TEST_F(CotEvents, FailuresUseTheirLevels)
{
	const struct {
		std::string text;
		const char *level;
	} cases[] = {
		{"hello", "ERROR["},
		{"<track/>", "ERROR["},
		{"<event uid=\"u\"/>", "ERROR["},
		{"<event uid=\"u\" type=\"a-h\"/>", "WARNING["},
		{"<event uid=\"u\" type=\"a-h\"><point/></event>", "WARNING["},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.text);
		LogCapture log;
		handle(c.text);
		// Exactly one line per failure. It is an ASSERT because the next check indexes lines()[0].
		ASSERT_EQ(log.lines().size(), 1u);
		EXPECT_NE(log.lines()[0].find(c.level), std::string::npos) << log.lines()[0];
	}
}

// ---- Events ----

TEST_F(CotEvents, DestinationFollowsTheType)
{
	// Types starting with "a-h" go to "2" and the others here to "1". The match is case-sensitive,
	// so "A-H-A" gets "1", and an empty type attribute still counts as present and raises an
	// event.
	const struct {
		const char *type;
		const char *destination;
	} cases[] = {
		{"a-h-A", "2"}, {"a-h", "2"}, {"a-n-G", "1"}, {"b-m-p-s-p-i", "1"},
		{"a-", "1"},    {"a", "1"},   {"", "1"},      {"A-H-A", "1"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.type);
		start({});
		handle(event_xml("target", c.type));
		auto stored = rows();
		ASSERT_EQ(stored.size(), 1u);
		EXPECT_EQ(field(stored[0], "EVENT-DESTINATION"), c.destination);
		// The handler has to return the reference it took on the track, or the track would outlive
		// its removal from the table.
		EXPECT_EQ(extra_refs("target"), 0);
	}
}

// RECORD_TYPES: a prefix of the type records it; a type it does not name
// leaves no event and no track, and is counted. Friendly types keep their
// track and are never recorded, whatever the key.
TEST_F(CotEvents, RecordTypesSaysWhichTypesAreRecorded)
{
	// Prefixes are compared character by character, not by dash-separated parts: "a-h" matches
	// "a-hx", while "a-h-G-U-C" does not match the shorter "a-h-G-U". A space after a comma is
	// ignored, an empty item does no harm to its neighbours, and case counts. Listing "a-f" still
	// records no friendly event.
	const struct {
		const char *list;  // null: no key
		const char *type;
		bool event;
		bool track;
	} cases[] = {
		{nullptr, "b-t-f", true, true},
		{nullptr, "a-f-G", false, true},
		{"a-", "a-h-G-U-C", true, true},
		{"a-", "a-n-G", true, true},
		{"a-", "b-t-f", false, false},
		{"a-", "t-x-c-t", false, false},
		{"a-", "t-x-d-d", false, false},
		{"a-", "b-m-p-s-p-i", false, false},
		{"a-", "a-f-G-U-C", false, true},
		{"a-f", "a-f-G", false, true},
		{"a-h, a-n", "a-n-A", true, true},
		{"a-h, a-n", "a-u-G", false, false},
		{"a-h-G-U-C", "a-h-G-U-C-I", true, true},
		{"a-h-G-U-C", "a-h-G-U", false, false},
		{"a-h", "a-hx", true, true},
		{"a-h", "A-H-G", false, false},
		{"b-t-f,,a-", "b-t-f", true, true},
	};
	zelq_test::CotCounters registered;
	zelq_test::CounterBlock counters;
	// Bound for the whole loop, so the counter runs on from case to case and each case looks at
	// the difference.
	counters.bind();
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string(c.list ? c.list : "(no key)") + " for " + c.type);
		if (c.list)
			start({{"RECORD_TYPES", c.list}});
		else
			start({});
		// If the counter could not be read, both readings would be -1 and the difference 0, which
		// fails the cases that expect a skip.
		const int64_t skipped = counters.value("events_skipped").value_or(-1);
		handle(event_xml("typed", c.type));
		EXPECT_EQ(rows().size(), c.event ? 1u : 0u);
		EXPECT_EQ(tracks(), c.track ? 1u : 0u);
		// Skipped: neither an event nor a track.
		EXPECT_EQ(counters.value("events_skipped").value_or(-1) - skipped, c.track ? 0 : 1);
	}
	counters.unbind();
}

// Elements are matched by local name: a prefix, a default namespace and even a point in another
// namespace than its event are all accepted.
TEST_F(CotEvents, NamespacedRootsAreEvents)
{
	const char *cases[] = {
		"<cot:event xmlns:cot=\"urn:example:cot\" uid=\"ns\" type=\"a-h-G\"><cot:point lat=\"1.5\" lon=\"2.5\"/></cot:event>",
		"<event xmlns=\"urn:example:cot\" uid=\"ns\" type=\"a-h-G\"><point lat=\"1.5\" lon=\"2.5\"/></event>",
		"<x:event xmlns:x=\"urn:a\" xmlns:y=\"urn:b\" uid=\"ns\" type=\"a-h-G\"><y:point lat=\"1.5\" lon=\"2.5\"/></x:event>",
	};
	for (const char *text : cases) {
		SCOPED_TRACE(text);
		start({});
		handle(text);
		auto stored = rows();
		ASSERT_EQ(stored.size(), 1u);
		EXPECT_EQ(field(stored[0], "GEO-lat"), "1.500000");
		EXPECT_EQ(field(stored[0], "GEO-CoT-trackid"), "ns");
	}
}

TEST_F(CotEvents, EntryCarriesSevenClassifiersInOrder)
{
	handle(event_xml("ENTRY-1", "a-h-G"));
	auto stored = rows();
	ASSERT_EQ(stored.size(), 1u);
	const Row &row = stored[0];
	// The uid has been handled already, so uuid_of finds the same track, and the row must carry
	// its uuid.
	EXPECT_EQ(row.correlation, uuid_of("ENTRY-1"));

	const char *keys[] = {"EVENT-SOURCE", "EVENT-DESTINATION", "GEO-target", "GEO-lat", "GEO-lng",
		"GEO-CoT-trackid", "message"};
	Json all = parse(row.classifiers);
	ASSERT_TRUE(all) << row.classifiers;
	EXPECT_EQ(json_object_size(all.get()), 7u);
	// Order is checked in the stored text by the position of each quoted key; the size check above
	// rules out extra classifiers.
	size_t previous = 0;
	for (const char *key : keys) {
		SCOPED_TRACE(key);
		size_t position = row.classifiers.find(std::string("\"") + key + "\"");
		ASSERT_NE(position, std::string::npos);
		EXPECT_GE(position, previous);
		previous = position;
	}
	EXPECT_EQ(field(row, "EVENT-SOURCE"), "sensor");
	EXPECT_EQ(field(row, "GEO-target"), "target");
	EXPECT_EQ(field(row, "GEO-lat"), "48.858370");
	EXPECT_EQ(field(row, "GEO-lng"), "2.294481");
	EXPECT_EQ(field(row, "GEO-CoT-trackid"), "ENTRY-1");
	EXPECT_EQ(field(row, "message", "text"), "");
	// The entry's time is the created time, to the millisecond.
	EXPECT_EQ(field(row, "GEO-target", "created"), std::to_string(row.time_us / 1000));
}

// Text without a leading number, including an empty attribute, counts as 0 and does not stop the
// event. Trailing text is ignored, and "1e2" reads as 100.
TEST_F(CotEvents, CoordinatesAreLeadingNumbers)
{
	const struct {
		const char *lat;
		const char *lon;
		const char *geo_lat;
		const char *geo_lng;
	} cases[] = {
		{"48.85837", "2.294481", "48.858370", "2.294481"},
		{"abc", "-122.5", "0.000000", "-122.500000"},
		{"12.5xyz", "", "12.500000", "0.000000"},
		{" -33.8688", "1e2", "-33.868800", "100.000000"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.lat);
		start({});
		handle(event_xml("geo", "a-n-G", c.lat, c.lon));
		auto stored = rows();
		ASSERT_EQ(stored.size(), 1u);
		EXPECT_EQ(field(stored[0], "GEO-lat"), c.geo_lat);
		EXPECT_EQ(field(stored[0], "GEO-lng"), c.geo_lng);
	}
}

TEST_F(CotEvents, SameUidKeepsCorrelationAndFirstSighting)
{
	handle(event_xml("REPEAT", "a-h-G"));
	// `created` has millisecond resolution; without a pause both events could fall into the same
	// one and the strict comparison at the end would fail.
	std::this_thread::sleep_for(std::chrono::milliseconds(3));
	// Another type on purpose: correlation and first sighting hang on the uid alone.
	handle(event_xml("REPEAT", "a-n-G"));
	auto stored = rows();
	ASSERT_EQ(stored.size(), 2u);
	EXPECT_EQ(tracks(), 1u);
	EXPECT_EQ(stored[0].correlation, stored[1].correlation);
	const std::string inited = field(stored[0], "GEO-target", "inited_at");
	EXPECT_EQ(field(stored[1], "GEO-target", "inited_at"), inited);
	const long long inited_ms = std::stoll(inited);
	const long long created0 = std::stoll(field(stored[0], "GEO-target", "created"));
	const long long created1 = std::stoll(field(stored[1], "GEO-target", "created"));
	// Not strict, because the track and its first event may be made within the same millisecond.
	EXPECT_LE(inited_ms, created0);
	EXPECT_LT(created0, created1);
}

TEST_F(CotEvents, TrackIdStaysValidJson)
{
	const struct {
		const char *what;
		// Tab and line breaks are written as character references, because an XML parser turns
		// literal ones in an attribute into spaces.
		std::string uid_xml; // as written in the attribute
		std::string uid;     // as the parser hands it on
	} cases[] = {
		{"double quote", "a&quot;b", "a\"b"},
		{"backslash", "back\\slash", "back\\slash"},
		{"tab and newline", "t&#9;n&#10;", "t\tn\n"},
		{"carriage return", "c&#13;r", "c\rr"},
		{"non-ASCII", "caf\xc3\xa9", "caf\xc3\xa9"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		start({});
		LogCapture log(ZELQ_LOG_WARNING);
		handle(event_xml(c.uid_xml, "a-h"));
		auto stored = rows();
		ASSERT_EQ(stored.size(), 1u);
		Json value = classifier(stored[0], "GEO-CoT-trackid");
		// A character left unescaped would break the whole classifiers text, not just this entry,
		// and leave `value` null.
		ASSERT_TRUE(json_is_object(value.get())) << stored[0].classifiers;
		EXPECT_EQ(field(stored[0], "GEO-CoT-trackid"), c.uid);
		EXPECT_EQ(log.joined(), "");
	}
}

TEST_F(CotEvents, LongUidKeepsOneTrackAndOneCorrelation)
{
	const struct {
		const char *what;
		std::string uid;
		// The uid as stored, cut to at most COT_TRACK_KEY_MAX bytes and never inside a letter: 255
		// bytes hold 127 two-byte letters, 254 bytes, and the half letter left over is dropped.
		std::string trackid;
	} cases[] = {
		{"ASCII", std::string(300, 'L'), std::string(COT_TRACK_KEY_MAX, 'L')},
		// 150 two-byte letters: the stored 255 bytes end inside one.
		{"cut inside a letter", [] {
			 std::string s;
			 for (int i = 0; i < 150; ++i)
				 s += "\xc3\xa9";
			 return s;
		 }(),
			[] {
				std::string s;
				for (int i = 0; i < 127; ++i)
					s += "\xc3\xa9";
				return s;
			}()},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		start({});
		handle(event_xml(c.uid, "a-h"));
		// Sent twice because lookup and storage must shorten the uid alike; if they differed, the
		// second event would miss the stored key and make another track.
		handle(event_xml(c.uid, "a-h"));
		auto stored = rows();
		ASSERT_EQ(stored.size(), 2u);
		EXPECT_EQ(tracks(), 1u);
		EXPECT_EQ(stored[0].correlation, stored[1].correlation);
		EXPECT_EQ(field(stored[0], "GEO-CoT-trackid"), c.trackid);
	}
}

// A friendly event writes no row but fixes the track's uuid, so a later hostile event with the
// same uid carries the correlation made at that first sighting.
TEST_F(CotEvents, TrackIsMadeBeforeTheFriendlyCheck)
{
	handle(event_xml("FRIEND", "a-f-G-U-C"));
	ASSERT_EQ(tracks(), 1u);
	const std::string first_uuid = uuid_of("FRIEND");
	handle(event_xml("FRIEND", "a-h-G"));
	auto stored = rows();
	ASSERT_EQ(stored.size(), 1u);
	EXPECT_EQ(stored[0].correlation, first_uuid);
	EXPECT_EQ(extra_refs("FRIEND"), 0);
}

// ---- Associated devices ----

TEST_F(CotEvents, AssociatedDevicesBecomeWitnessesAndSnapshots)
{
	const struct {
		const char *what;
		const char *value; // null: no variable
		const char *witnesses;
		// One snapshot is expected per device, in the order of the configured array.
		std::vector<std::string> snapshot_devices;
		bool logs_failure;
	} cases[] = {
		{"two cameras", "[\"cam-1\",\"cam-2\"]", "[\"cam-1\", \"cam-2\"]", {"cam-1", "cam-2"}, false},
		{"empty array", "[]", "[]", {}, false},
		{"absent", nullptr, "[]", {}, false},
		{"object", "{\"cam\":\"cam-1\"}", "[]", {}, true},
		{"not JSON", "cam-1, cam-2", "[]", {}, true},
		{"bare text", "\"cam-1\"", "[]", {}, true},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		if (c.value)
			start({{"ASSOCIATED_DEVICES", c.value}});
		else
			start({});
		LogCapture log;
		handle(event_xml("seen", "a-h"));
		// The error quotes the configured value in full, so the whole line can be matched.
		const std::string failure = at("cot_create_event",
			std::string("Failed to parse 'ASSOCIATED_DEVICES' attribute: '") + (c.value ? c.value : "") + "'");
		EXPECT_EQ(log.count(failure), c.logs_failure ? 1u : 0u) << log.joined();
		if (c.logs_failure) {
			EXPECT_NE(log.joined().find("ERROR["), std::string::npos);
		}

		// The entry goes out in every case; a bad value only costs its witnesses.
		auto stored = rows();
		ASSERT_EQ(stored.size(), 1u);
		// Parsed before comparing, since the stored text may space its items differently from the
		// table.
		Json witnesses = parse(stored[0].witnesses);
		Json expected = parse(c.witnesses);
		EXPECT_TRUE(json_equal(witnesses.get(), expected.get())) << stored[0].witnesses;
		Json snapshots = parse(stored[0].snapshots);
		ASSERT_TRUE(json_is_array(snapshots.get())) << stored[0].snapshots;
		ASSERT_EQ(json_array_size(snapshots.get()), c.snapshot_devices.size());
		for (size_t i = 0; i < c.snapshot_devices.size(); ++i) {
			json_t *snapshot = json_array_get(snapshots.get(), i);
			EXPECT_STREQ(json_string_value(json_object_get(snapshot, "device")), c.snapshot_devices[i].c_str());
			EXPECT_EQ(json_integer_value(json_object_get(snapshot, "retry")), 0);
		}
	}
}

// ---- Debug lines ----

TEST_F(CotEvents, DebugLinesFollowTheModuleLevels)
{
	// The line needs level 8 or more. It may come from the global level, or, with the module
	// option on, from a level set for the module, for this source file or for the file's historic
	// name. A level for another file does not count, nor does a module level while the option is
	// off.
	const struct {
		const char *what;
		int global;
		unsigned int options;
		const char *name;
		int level;
		bool shown;
	} cases[] = {
		{"off", 0, 0, nullptr, 0, false},
		{"global 8", 8, 0, nullptr, 0, true},
		{"global 7", 7, 0, nullptr, 0, false},
		{"module 8", 0, ZELQ_OPT_DEBUG_MODULE, "mod_sensor_cot", 8, true},
		{"file 9", 0, ZELQ_OPT_DEBUG_MODULE, "cot_event.cpp", 9, true},
		{"historic file 10", 0, ZELQ_OPT_DEBUG_MODULE, "mod_sensor_cot.cpp", 10, true},
		{"another file 10", 0, ZELQ_OPT_DEBUG_MODULE, "cot_loop.cpp", 10, false},
		{"module 7", 0, ZELQ_OPT_DEBUG_MODULE, "mod_sensor_cot", 7, false},
		{"module levels off", 0, 0, "mod_sensor_cot", 9, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		ScopedDebug debug(c.global, c.options);
		if (c.name)
			zelq_debug_set_by_module(c.name, c.level);
		LogCapture log;
		handle(event_xml("DBG", "a-h-G", "1", "2"));
		// The level was set outside ScopedDebug, so it is put back to -1 here, before the next
		// case can see it.
		if (c.name)
			zelq_debug_set_by_module(c.name, -1);
		// The cases share one sensor and one uid, so the uuid in the line stays the same
		// throughout; each case has its own LogCapture, which keeps the counts apart.
		const std::string line = at("cot_create_event", "Track 'DBG', " + uuid_of("DBG") +
			", type: 'a-h-G', lat: 1.000000, lon: 2.000000");
		EXPECT_EQ(log.count(line), c.shown ? 1u : 0u) << log.joined();
	}
}
