// Control events: the kinds their types make, the stream road telling them
// from reports (however the XML is written, in either framing), and the
// events the sensor builds itself read back by that same road.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cot_control.h"
#include "cot_stream.h"
#include "cot_test_support.h"
#include "support.h"
#include "zelq/logger.h"
#include "zelq/rco.h"
#include "zelq/xml.h"

namespace {

using cot::control::Event;
using cot::control::Kind;
using zelq_test::LogCapture;

// A report that is not friendly goes on to the audit log.
const auto *const g_store = ::testing::AddGlobalTestEnvironment(new zelq_test::AuditFileEnvironment);

// Turns a kind into a word so a failed check prints something readable. The switch has no default,
// which lets a compiler warn when a new kind is added without a name.
const char *name_of(Kind kind)
{
	switch (kind) {
	case Kind::kNone: return "none";
	case Kind::kOffer: return "offer";
	case Kind::kRequest: return "request";
	case Kind::kResponse: return "response";
	case Kind::kOtherTakp: return "other takp";
	case Kind::kPing: return "ping";
	case Kind::kPong: return "pong";
	}
	return "?";
}

TEST(CotControl, KindsByType)
{
	// The type must match exactly: no trimming, no folding of case. After "t-x-takp-" a single v,
	// q or r has its own kind, anything else that isn't empty is kOtherTakp, and nothing at all is
	// no control event.
	const struct {
		const char *type;
		Kind kind;
	} cases[] = {
		{"t-x-takp-v", Kind::kOffer},
		{"t-x-takp-q", Kind::kRequest},
		{"t-x-takp-r", Kind::kResponse},
		{"t-x-takp-x", Kind::kOtherTakp},
		{"t-x-takp-vq", Kind::kOtherTakp},
		{"t-x-c-t", Kind::kPing},
		{"t-x-c-t-r", Kind::kPong},
		// Near misses are reports like any other.
		{"t-x-takp-", Kind::kNone},
		{"t-x-takp", Kind::kNone},
		{"t-x-c-t-", Kind::kNone},
		{"t-x-c-tr", Kind::kNone},
		{"t-x-c-t-r-x", Kind::kNone},
		{"T-X-C-T", Kind::kNone},
		{" t-x-c-t", Kind::kNone},
		{"t-x-d-d", Kind::kNone},
		{"a-h-G", Kind::kNone},
		{"", Kind::kNone},
	};
	// One side is made a std::string so that the texts are compared, not the pointers.
	for (const auto &c : cases)
		EXPECT_EQ(name_of(cot::control::kind_of_type(c.type)), std::string(name_of(c.kind))) << c.type;
}

// The TakMessage of a stream frame, without the frame's 0xbf and length.
std::string frame_body(const std::string &frame)
{
	// Unwraps the frame with the sensor's own stream reader instead of cutting bytes by hand. If
	// no event comes out the body stays empty, which the caller has to check.
	cot_stream stream;
	EXPECT_EQ(cot_stream_init(&stream, COT_STREAM_DEFAULT_MAX_EVENT), 0);
	EXPECT_EQ(cot_stream_feed(&stream, frame.data(), frame.size()), COT_STREAM_NONE);
	cot_stream_event event{};
	std::string body;
	if (cot_stream_next(&stream, &event) == COT_STREAM_EVENT) {
		EXPECT_EQ(event.kind, COT_STREAM_TAK);
		// Copied out before the stream is asked again and destroyed.
		body.assign(event.bytes, event.length);
	}
	// A second event here would mean the frame held more than one message.
	EXPECT_EQ(cot_stream_next(&stream, &event), COT_STREAM_NONE);
	cot_stream_destroy(&stream);
	return body;
}

class CotControlRoad : public ::testing::Test {
protected:
	struct Outcome {
		Event control;
		size_t tracks = 0;
		int64_t reports = 0;
		std::string log;
	};

	// Hands one stream event to the road of a fresh sensor.
	Outcome handle(cot_stream_kind kind, const std::string &bytes)
	{
		// Every call gets an id of its own ("c01", "c02" and so on), so no sensor meets the name
		// or the tracks of an earlier one.
		static int serial = 0;
		const std::string id = "c0" + std::to_string(++serial);
		zelq_test::Category config = zelq_test::make_category({{"UDP_LISTEN_PORT", "0"}}, id);
		zelq_test::Sensor sensor = zelq_test::make_sensor(config.get(), id.c_str());
		Outcome outcome;
		if (!sensor)
			return outcome;
		zelq_test::CotCounters registered;
		zelq_test::CounterBlock counters;
		LogCapture log(ZELQ_LOG_NOTICE);
		// Bound only around the one call, so the counts belong to this event alone.
		counters.bind();
		const std::string held = bytes;  // the road wants a NUL after the bytes
		const cot_stream_event event{kind, held.c_str(), held.size()};
		outcome.control = cot_handle_stream_event(sensor.get(), event, COT_TRANSPORT_TCP);
		counters.unbind();
		outcome.tracks = rco_container_count(sensor->tracks);
		// A counter that can't be found counts as -1, so with both absent the sum is -2 and can't
		// pass for the zero that control events expect.
		outcome.reports = counters.value("reports_xml").value_or(-1) + counters.value("reports_tak").value_or(-1);
		outcome.log = log.joined();
		return outcome;
	}
};

// Type and detail go in as they are, without escaping. That lets a case pass markup or a character
// reference, and means a caller must supply well-formed text.
std::string xml_event(const std::string &type, const std::string &detail)
{
	return "<event version=\"2.0\" uid=\"u-1\" type=\"" + type +
		"\" how=\"m-g\" time=\"2024-05-01T12:00:00Z\" start=\"2024-05-01T12:00:00Z\" "
		"stale=\"2024-05-01T12:00:20Z\"><point lat=\"1.5\" lon=\"2.5\" hae=\"0\" ce=\"9\" le=\"9\"/><detail>" +
		detail + "</detail></event>";
}

TEST_F(CotControlRoad, XmlControlEventsAreReadNotStored)
{
	// yes is true for an offer that has version 1 among its versions, a request for version 1, and
	// a response with status "true". The elements count only inside detail and TakControl; for the
	// other kinds it stays false.
	const std::string support1 = "<TakControl><TakProtocolSupport version=\"1\"/></TakControl>";
	const struct {
		const char *what;
		std::string bytes;
		Kind kind;
		bool yes;
	} cases[] = {
		{"offer of 1", xml_event("t-x-takp-v", support1), Kind::kOffer, true},
		{"offer of 2 and 1", xml_event("t-x-takp-v", "<TakControl><TakProtocolSupport version=\"2\"/>"
			"<TakProtocolSupport version=\"1\"/></TakControl>"), Kind::kOffer, true},
		{"offer of 2 alone", xml_event("t-x-takp-v", "<TakControl><TakProtocolSupport version=\"2\"/></TakControl>"),
			Kind::kOffer, false},
		{"offer without detail", xml_event("t-x-takp-v", ""), Kind::kOffer, false},
		{"support outside TakControl", xml_event("t-x-takp-v", "<TakProtocolSupport version=\"1\"/>"),
			Kind::kOffer, false},
		{"support outside detail", "<event uid=\"u\" type=\"t-x-takp-v\">" + support1 + "<detail/></event>",
			Kind::kOffer, false},
		{"request of 1", xml_event("t-x-takp-q", "<TakControl><TakRequest version=\"1\"/></TakControl>"),
			Kind::kRequest, true},
		{"request of 3", xml_event("t-x-takp-q", "<TakControl><TakRequest version=\"3\"/></TakControl>"),
			Kind::kRequest, false},
		{"request without a version", xml_event("t-x-takp-q", "<TakControl><TakRequest/></TakControl>"),
			Kind::kRequest, false},
		{"response true", xml_event("t-x-takp-r", "<TakControl><TakResponse status=\"true\"/></TakControl>"),
			Kind::kResponse, true},
		{"response false", xml_event("t-x-takp-r", "<TakControl><TakResponse status=\"false\"/></TakControl>"),
			Kind::kResponse, false},
		{"other takp", xml_event("t-x-takp-z", support1), Kind::kOtherTakp, false},
		{"ping", xml_event("t-x-c-t", ""), Kind::kPing, false},
		{"pong", xml_event("t-x-c-t-r", ""), Kind::kPong, false},
		// Written as XML allows.
		{"attributes in another order, single quotes",
			"<event type='t-x-takp-q' version='2.0' uid='u'><detail><TakControl><TakRequest version='1'/>"
			"</TakControl></detail><point lat='0' lon='0'/></event>", Kind::kRequest, true},
		{"type through a character reference", xml_event("t-x-c-&#116;", ""), Kind::kPing, false},
		{"namespaced throughout",
			"<c:event xmlns:c=\"urn:cot\" uid=\"u\" type=\"t-x-takp-v\"><c:detail><c:TakControl>"
			"<c:TakProtocolSupport version=\"1\"/></c:TakControl></c:detail></c:event>", Kind::kOffer, true},
		{"default namespace", "<event xmlns=\"urn:cot\" uid=\"u\" type=\"t-x-takp-r\"><detail><TakControl>"
			"<TakResponse status=\"true\"/></TakControl></detail></event>", Kind::kResponse, true},
		{"no point", "<event uid=\"u\" type=\"t-x-c-t\"/>", Kind::kPing, false},
		{"declaration before it", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + xml_event("t-x-c-t-r", ""),
			Kind::kPong, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const Outcome outcome = handle(COT_STREAM_XML, c.bytes);
		EXPECT_STREQ(name_of(outcome.control.kind), name_of(c.kind));
		EXPECT_EQ(outcome.control.yes, c.yes);
		// A control event leaves no trace in the sensor: no track, no counted report and no log
		// line.
		EXPECT_EQ(outcome.tracks, 0u);
		EXPECT_EQ(outcome.reports, 0);
		EXPECT_EQ(outcome.log, "");
		// A client without the road (cot-send) reads it alike.
		const Event alone = cot::control::read_xml(c.bytes);
		EXPECT_STREQ(name_of(alone.kind), name_of(c.kind));
		EXPECT_EQ(alone.yes, c.yes);
	}
}

TEST_F(CotControlRoad, OtherEventsTakeTheDatagramRoad)
{
	// What decides is the event's type, not its content: a TakControl inside an "a-f-G" report
	// changes nothing. An unclosed event is not a ping either, although its type says so, because
	// the XML has to parse first.
	const struct {
		const char *what;
		std::string bytes;
		size_t tracks;
		const char *line;  // a part of the one line said, or null
	} cases[] = {
		{"friendly report", xml_event("a-f-G", ""), 1, nullptr},
		{"report with a TakControl", xml_event("a-f-G", "<TakControl><TakRequest version=\"1\"/></TakControl>"),
			1, nullptr},
		{"near-miss type", xml_event("t-x-c-tr", ""), 1, nullptr},
		{"no type", "<event uid=\"u\"><point lat=\"0\" lon=\"0\"/></event>", 0, "No uid|type attributes"},
		{"not XML", "<event uid=\"u\" type=\"t-x-c-t\">", 0, "Wrong content of message"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		const Outcome outcome = handle(COT_STREAM_XML, c.bytes);
		EXPECT_STREQ(name_of(outcome.control.kind), "none");
		EXPECT_STREQ(name_of(cot::control::read_xml(c.bytes).kind), "none");
		EXPECT_EQ(outcome.tracks, c.tracks);
		// The sensor is new for each case, so an accepted report makes exactly one track and one
		// count, and a refused one neither.
		EXPECT_EQ(outcome.reports, static_cast<int64_t>(c.tracks));
		if (c.line)
			EXPECT_NE(outcome.log.find(c.line), std::string::npos) << outcome.log;
		else
			EXPECT_EQ(outcome.log, "");
	}
}

// What the sensor sends, read back by the road it would reach on the far
// side: as XML, and as a v1 frame's TakMessage.
TEST_F(CotControlRoad, BuiltEventsReadBackInBothFramings)
{
	// A fixed time, 2024-05-01T12:00:00.123Z, so the events built are the same on every run. The
	// odd 123 milliseconds show whether the fraction survives.
	constexpr int64_t kNow = 1714564800123;
	const struct {
		const char *what;
		cot::control::Outgoing event;
		Kind kind;
		bool yes;
	} cases[] = {
		{"offer", cot::control::offer(kNow), Kind::kOffer, true},
		{"request", cot::control::request(kNow), Kind::kRequest, true},
		{"response accepted", cot::control::response(true, kNow), Kind::kResponse, true},
		{"response refused", cot::control::response(false, kNow), Kind::kResponse, false},
		{"ping", cot::control::ping("zelq-1a", kNow), Kind::kPing, false},
		{"pong", cot::control::pong("zelq-1a", kNow), Kind::kPong, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(c.event.time_ms, kNow);
		EXPECT_EQ(c.event.stale_ms, kNow + cot::control::kControlStaleMs);
		const std::string xml = cot::control::to_xml(c.event);
		// The road takes the bare message, so the frame's header has to come off first.
		const std::string body = frame_body(cot::control::to_tak_frame(c.event));
		ASSERT_FALSE(body.empty());
		// Both framings must give the same outcome, so they share one set of checks.
		for (const auto &[kind, bytes] : {std::pair{COT_STREAM_XML, xml}, std::pair{COT_STREAM_TAK, body}}) {
			SCOPED_TRACE(kind == COT_STREAM_XML ? "xml: " + xml : "v1");
			const Outcome outcome = handle(kind, bytes);
			EXPECT_STREQ(name_of(outcome.control.kind), name_of(c.kind));
			EXPECT_EQ(outcome.control.yes, c.yes);
			EXPECT_EQ(outcome.tracks, 0u);
			EXPECT_EQ(outcome.log, "");
		}
	}
}

// The announcement names the sensor by its callsign, whatever it holds,
// at its position; on the far side it is a friendly report.
TEST_F(CotControlRoad, AnnouncementCarriesTheIdentity)
{
	// The callsigns hold what XML would otherwise damage. Quotes and brackets need escaping, and a
	// tab or newline in an attribute is read back as a space unless written as a character
	// reference. The last one has characters of two and three bytes.
	const cot::control::Identity identities[] = {
		{"zelq-1a2b", 0.0, 0.0},
		{"Gate \"North\" <&> 'x'", 48.8583701, -2.2944813},
		{"tab\tand\nline", -89.5, 179.25},
		{"\xc3\xa9\xe2\x82\xac", 1.0, 2.0},
	};
	constexpr int64_t kNow = 1714564800123;
	for (const auto &identity : identities) {
		SCOPED_TRACE(identity.callsign);
		const cot::control::Outgoing event = cot::control::announcement(identity, kNow);
		EXPECT_EQ(event.stale_ms, kNow + cot::control::kAnnouncementStaleMs);
		const std::string xml = cot::control::to_xml(event);
		zelq_xml_doc *doc = zelq_xml_read_memory(xml.data(), xml.size());
		ASSERT_NE(doc, nullptr) << xml;
		// Copies the value before freeing both it and the query result, so the text outlives them.
		// An absent attribute becomes "<missing>", which equals no expected value and makes
		// std::stod throw. It reads from doc, so it can't be used after the close.
		const auto attribute = [&](const char *path, const char *name) {
			zelq_xml_xpath_results *found = zelq_xml_query(doc, path);
			const char *value = found ? zelq_xml_get_attribute(zelq_xml_xpath_get_first_result(found), name) : nullptr;
			std::string text = value ? value : "<missing>";
			zelq_xml_free_attr(value);
			zelq_xml_xpath_results_free(found);
			return text;
		};
		EXPECT_EQ(attribute("/event", "uid"), identity.callsign);
		EXPECT_EQ(attribute("/event", "type"), "a-f-G-E-S");
		EXPECT_EQ(attribute("/event", "time"), "2024-05-01T12:00:00.123Z");
		EXPECT_EQ(attribute("/event", "start"), "2024-05-01T12:00:00.123Z");
		// Exactly one day after the start, unlike the shorter-lived control events above.
		EXPECT_EQ(attribute("/event", "stale"), "2024-05-02T12:00:00.123Z");
		EXPECT_EQ(attribute("/event/detail/contact", "callsign"), identity.callsign);
		// Compared with a tolerance because the position passes through decimal text; 1e-7 matches
		// the seven decimals of the finest position in the table.
		EXPECT_NEAR(std::stod(attribute("/event/point", "lat")), identity.lat, 1e-7);
		EXPECT_NEAR(std::stod(attribute("/event/point", "lon")), identity.lon, 1e-7);
		zelq_xml_close(doc);

		for (const auto &[kind, bytes] : {std::pair{COT_STREAM_XML, xml},
			     std::pair{COT_STREAM_TAK, frame_body(cot::control::to_tak_frame(event))}}) {
			const Outcome outcome = handle(kind, bytes);
			// The announcement is no control event: the far side stores it as a track and counts
			// it like any friendly report.
			EXPECT_STREQ(name_of(outcome.control.kind), "none");
			EXPECT_EQ(outcome.tracks, 1u);
			EXPECT_EQ(outcome.reports, 1);
		}
	}
}

TEST(CotControl, IsoTimes)
{
	// The two times in 2000 lie one day and one millisecond apart, because 29 February is between
	// them. For -1 the seconds must round down to -1 with 999 milliseconds left; rounding towards
	// zero would leave a negative fraction.
	const struct {
		int64_t ms;
		const char *text;
	} cases[] = {
		{0, "1970-01-01T00:00:00.000Z"},
		{1714564800123, "2024-05-01T12:00:00.123Z"},
		{951782399999, "2000-02-28T23:59:59.999Z"},
		{951868800000, "2000-03-01T00:00:00.000Z"},
		{-1, "1969-12-31T23:59:59.999Z"},
	};
	for (const auto &c : cases)
		EXPECT_EQ(cot::control::iso_time(c.ms), c.text) << c.ms;
}

}  // namespace
