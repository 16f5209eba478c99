// The stream decoder without sockets: streams fed in chunks cut every way,
// the events taken back compared byte for byte with the events written,
// and the final status and reason of every stream the decoder must refuse.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cot_stream.h"
#include "cot_test_support.h"
#include "support.h"

namespace {

using namespace std::string_literals;
using zelq_test::LogCapture;
using zelq_test::varint;

// Used wherever a test passes no limit of its own. The v1 case "64 bits" spells its value,
// 1048576, into the expected reason, so changing the default changes that text too.
constexpr size_t kLimit = COT_STREAM_DEFAULT_MAX_EVENT;

// An event as the tests keep it, with its own copy of the bytes. The decoder's cot_stream_event is
// a pointer and a length, and the next call to cot_stream_next may alter what stands behind it.
struct Event {
	cot_stream_kind kind;
	std::string bytes;
	bool operator==(const Event &other) const { return kind == other.kind && bytes == other.bytes; }
};

// googletest finds this by its name and argument and uses it when a comparison of events fails.
// PrintToString escapes NULs and other unprintable bytes, so a stray one shows in the message.
void PrintTo(const Event &event, std::ostream *out)
{
	*out << (event.kind == COT_STREAM_TAK ? "tak:" : "xml:") << ::testing::PrintToString(event.bytes);
}

Event xml(const std::string &bytes)
{
	return {COT_STREAM_XML, bytes};
}

Event tak(const std::string &bytes)
{
	return {COT_STREAM_TAK, bytes};
}

// A v1 stream frame around `message`.
std::string frame(const std::string &message)
{
	// The length counts the message alone, not the marker or itself. frame("ab") is 0xbf, 0x02,
	// 'a', 'b', four bytes, which is why later cases expect the next frame at offset 4.
	return "\xbf"s + varint(message.size()) + message;
}

// What a connection gave: its events, the status it ended with (a final
// one, or what finish said at close) and the reason.
struct Outcome {
	std::vector<Event> events;
	cot_stream_status status = COT_STREAM_NONE;
	std::string reason;
};

// Feeds `bytes` in the pieces `cuts` makes (ascending positions), taking
// every event after each piece, and closes the connection at the end. An
// XML event that holds `negotiation` switches the decoder to v1. Checks
// what holds for every stream: each event is non-empty, within the limit
// and followed by a NUL; what is held while waiting fits the limit.
Outcome decode(const std::string &bytes, const std::vector<size_t> &cuts, size_t limit = kLimit,
	const std::string &negotiation = "")
{
	cot_stream stream;
	// EXPECT and not ASSERT, since googletest's ASSERT macros return without a value and so fit
	// only functions that return void.
	EXPECT_EQ(cot_stream_init(&stream, limit), 0);
	Outcome outcome;
	size_t from = 0;
	// The end of the bytes is the last cut, so empty `cuts` give a single piece. With 5 bytes and
	// cuts {2}, the pieces are bytes 0 to 1 and 2 to 4. An empty stream is fed once with a length
	// of 0.
	std::vector<size_t> ends = cuts;
	ends.push_back(bytes.size());
	for (const size_t to : ends) {
		// A final status from the feed ends the loop at once and is kept as the outcome. The later
		// pieces are then not fed.
		outcome.status = cot_stream_feed(&stream, bytes.data() + from, to - from);
		from = to;
		if (outcome.status != COT_STREAM_NONE)
			break;
		cot_stream_event event {};
		// One piece may complete several events, so they are taken until the status is something
		// else: NONE when more bytes are needed, or a failure, which ends the outer loop below.
		while ((outcome.status = cot_stream_next(&stream, &event)) == COT_STREAM_EVENT) {
			EXPECT_GT(event.length, 0u);
			EXPECT_LE(event.length, limit);
			EXPECT_EQ(event.bytes[event.length], '\0');
			// The bytes are copied with their length, as they may hold NULs, and before the next
			// call, which puts back the byte that the event's closing NUL covered.
			outcome.events.push_back({event.kind, std::string(event.bytes, event.length)});
			// The switch has to come before the next cot_stream_next. Frames fed in the same piece
			// as the request are already waiting, and would otherwise be read as XML and refused
			// at their 0xbf.
			if (!negotiation.empty() && event.kind == COT_STREAM_XML &&
				outcome.events.back().bytes.find(negotiation) != std::string::npos)
				cot_stream_use_tak(&stream);
		}
		if (outcome.status != COT_STREAM_NONE)
			break;
		// Checked only once the events are drained. Straight after a feed the stream may hold
		// several whole events, together longer than the limit.
		EXPECT_LE(cot_stream_held(&stream), limit);
	}
	// The close is asked about only if nothing failed before, so a failure found while decoding
	// keeps its own status. finish then tells a stream that ended between events from one that
	// ended inside an event.
	if (outcome.status == COT_STREAM_NONE)
		outcome.status = cot_stream_finish(&stream);
	// Copied into the outcome's string before the stream is destroyed.
	outcome.reason = cot_stream_reason(&stream);
	cot_stream_destroy(&stream);
	return outcome;
}

Outcome decode_whole(const std::string &bytes, size_t limit = kLimit)
{
	return decode(bytes, {}, limit);
}

std::vector<size_t> byte_by_byte(const std::string &bytes)
{
	// A stream of n bytes gets the cuts 1 to n - 1, so n pieces of one byte. Streams of 0 or 1
	// byte get no cuts and are fed whole.
	std::vector<size_t> cuts;
	for (size_t i = 1; i < bytes.size(); ++i)
		cuts.push_back(i);
	return cuts;
}

// The same outcome whole, one byte at a time, and cut once at every
// position (the last shown on failure).
void expect_every_cut(const std::string &bytes, const std::vector<Event> &events,
	cot_stream_status status = COT_STREAM_NONE, size_t limit = kLimit, const std::string &negotiation = "")
{
	// A stream of n bytes is decoded n + 1 times: whole, byte by byte, and with n - 1 single cuts.
	// The work grows with the square of the length, so streams passed here should stay short.
	std::vector<std::vector<size_t>> chunkings{{}, byte_by_byte(bytes)};
	for (size_t at = 1; at < bytes.size(); ++at)
		chunkings.push_back({at});
	for (const auto &cuts : chunkings) {
		SCOPED_TRACE(cuts.size() == 1 ? "cut at " + std::to_string(cuts[0]) : std::to_string(cuts.size()) + " cuts");
		const Outcome outcome = decode(bytes, cuts, limit, negotiation);
		EXPECT_EQ(outcome.events, events);
		EXPECT_EQ(outcome.status, status) << outcome.reason;
		// Stops at the first chunking that fails, so that one fault does not print once for each
		// position. HasFailure looks at the whole running test, so after a failed case the later
		// cases of that test run only their first chunking, the uncut one.
		if (::testing::Test::HasFailure())
			return;
	}
}

// Longer than kSecond, which the limit tests rely on: a limit one byte short of kFirst must still
// let kSecond through. The close tests also cut it at 100 bytes and expect that to be inside the
// event.
const std::string kFirst =
	"<event version=\"2.0\" uid=\"RADAR-7.T0042\" type=\"a-h-G-U-C\" how=\"m-g\" "
	"time=\"2024-05-01T10:00:00.000Z\" start=\"2024-05-01T10:00:00.000Z\" stale=\"2024-05-01T10:05:00.000Z\">"
	"<point lat=\"48.858370\" lon=\"2.294481\" hae=\"35.0\" ce=\"9.9\" le=\"9.9\"/>"
	"<detail><remarks>west &amp; north</remarks></detail></event>";
// 89 bytes, with single quotes around its values where kFirst has double ones. Many cases append
// it to show that the decoder stands at the right byte after what came before.
const std::string kSecond =
	"<event version='2.0' uid='B' type='a-n-A'><point lat='1.5' lon='-2.25'/><detail/></event>";
const std::string kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

// ---- XML ----

TEST(CotStreamXml, TwoEventsCutAtEveryByte)
{
	// Nothing stands between the two events, so the second must be found at the very byte after
	// the first one's final '>'.
	expect_every_cut(kFirst + kSecond, {xml(kFirst), xml(kSecond)});
}

TEST(CotStreamXml, WhatMayStandBetweenEvents)
{
	struct Case {
		const char *what;
		std::string bytes;
		std::vector<Event> events;
	};
	// A declaration is part of the event that follows, along with the blanks between them. A NUL
	// breaks that tie and a later declaration replaces the earlier one. Literals with NULs need
	// the `s` suffix, as a plain literal would be cut at its first NUL when made into a string.
	const std::vector<Case> cases = {
		{"declarations kept with their events", kDeclaration + kFirst + kDeclaration + "\n" + kSecond,
			{xml(kDeclaration + kFirst), xml(kDeclaration + "\n" + kSecond)}},
		{"blanks and NULs around and between", "\n\r\t \0\0"s + kFirst + "\0\n\0"s + kSecond + "\r\n\0"s,
			{xml(kFirst), xml(kSecond)}},
		{"a declaration after blanks and NULs", "\0\n"s + kDeclaration + " \t\r\n" + kFirst,
			{xml(kDeclaration + " \t\r\n" + kFirst)}},
		{"a NUL after a declaration drops it", kDeclaration + "\0\n"s + kFirst, {xml(kFirst)}},
		{"a second declaration stands for the first", kDeclaration + "\n<?xml version='1.0'?>" + kFirst,
			{xml("<?xml version='1.0'?>" + kFirst)}},
		{"only blanks: nothing", "\n\n\0 "s, {}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		expect_every_cut(c.bytes, c.events);
	}
}

TEST(CotStreamXml, WhereAnEventEnds)
{
	struct Case {
		const char *what;
		std::string event;
	};
	// The end belongs to the root's own name. In the nested case the open elements called event
	// number 1, then 2, 1 after the inner end tag, still 1 after the empty <event/>, and 0 at the
	// last tag. An a:event does not count, and in <foo> the inner event pair does not either.
	const std::vector<Case> cases = {
		{"namespaced root", "<cot:event xmlns:cot='urn:x' uid='a' type='a-h'><cot:point lat='1' lon='2'/>"
			"<detail><event/></detail></cot:event>"},
		{"blanks before the end tag's '>'", "<event uid='a'><point/></event \t\r\n>"},
		{"self-closed root", "<event uid='a' type='a-h-G'/>"},
		{"self-closed root with blanks", "<event uid='a'\n/>"},
		{"\"</event>\" in a CDATA section", "<event><detail><![CDATA[ </event> ]] > ]]></detail></event>"},
		{"\"</event>\" in a comment", "<event><!-- </event> -- > --></event>"},
		{"\"</event>\" in a processing instruction", "<event><?pi </event> ? > ?></event>"},
		{"'>' and \"</event>\" in attribute values", "<event a=\"x > y\" b='</event>' c=\"'\" d='\"'></event>"},
		{"'/>' in a value is no empty root", "<event a='/>'>text</event>"},
		{"a nested event closes only itself", "<event><detail><event><x/></event><event/></detail></event>"},
		{"a nested namespaced event is another name", "<event><a:event></event>"},
		{"other elements left open", "<event><detail><remarks></event>"},
		{"a lone '<' in text", "<event>a < b <1</event>"},
		{"markup inside", "<event><!DOCTYPE x [ <!ELEMENT a 'b>'> ]></event>"},
		{"another root's name", "<foo><event></event></foo>"},
		{"a non-ASCII root name", "<\xc3\xa9v\xc3\xa9nement/>"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// With kSecond right behind, an end found too early leaves bytes that do not match, and an
		// end found too late swallows part of kSecond. Either way the two expected events differ.
		expect_every_cut(c.event + kSecond, {xml(c.event), xml(kSecond)});
	}
}

TEST(CotStreamXml, BytesThatCannotStartAnEvent)
{
	struct Case {
		std::string bytes;
		size_t events;      // handed on before the refusal
		std::string reason;
	};
	// After a '<' the offset names the byte behind it: in "<!-- hello -->" the '<' is at 0 and the
	// reason says 1. A 0xbf after an XML event is refused, although it could open a stream,
	// because the first event has settled the framing.
	const std::vector<Case> cases = {
		{"hello", 0, "byte 'h' at stream offset 0 cannot start an event"},
		{kFirst + "x", 1, "byte 'x' at stream offset " + std::to_string(kFirst.size()) + " cannot start an event"},
		{"\n\n" + kSecond + "\n" + kSecond + "\n</event>", 2, "'<' then byte '/' at stream offset"},
		{"<!-- hello -->" + kSecond, 0, "'<' then byte '!' at stream offset 1"},
		{"<!DOCTYPE event>" + kSecond, 0, "'<' then byte '!'"},
		{"<?pi x?>" + kSecond, 0, "'<' then byte '?'"},
		{"<?xml?>" + kSecond, 0, "'<' then byte '?'"},
		{"<?xmlx version='1.0'?>" + kSecond, 0, "'<' then byte '?'"},
		{"< event/>", 0, "'<' then byte ' ' at stream offset 1"},
		{"<1/>", 0, "'<' then byte '1'"},
		{kDeclaration + "x" + kSecond, 0, "byte 'x'"},
		{kSecond + "\xbf\x01x", 1, "byte '\\xbf' at stream offset"},
		{"\xef\xbb\xbf" + kSecond, 0, "byte '\\xef' at stream offset 0"},
		{"\x01" + kSecond, 0, "byte '\\x01' at stream offset 0"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(::testing::PrintToString(c.bytes));
		for (const auto &cuts : {std::vector<size_t>{}, byte_by_byte(c.bytes)}) {
			const Outcome outcome = decode(c.bytes, cuts);
			EXPECT_EQ(outcome.status, COT_STREAM_NOT_AN_EVENT);
			EXPECT_EQ(outcome.events.size(), c.events);
			// The expected text is a part of the reason, so cases may leave out the offset. The
			// count above includes the events handed on before the refused byte.
			EXPECT_NE(outcome.reason.find(c.reason), std::string::npos) << outcome.reason;
		}
	}
}

// A failed decoder stays failed and takes nothing more.
TEST(CotStreamXml, AFailureIsFinal)
{
	cot_stream stream;
	ASSERT_EQ(cot_stream_init(&stream, kLimit), 0);
	// The feed accepts a byte that can start nothing: it takes bytes in, and the verdict comes
	// from cot_stream_next.
	ASSERT_EQ(cot_stream_feed(&stream, "x", 1), COT_STREAM_NONE);
	cot_stream_event event {};
	EXPECT_EQ(cot_stream_next(&stream, &event), COT_STREAM_NOT_AN_EVENT);
	const std::string reason = cot_stream_reason(&stream);
	// From here each call must repeat the first failure with the same reason, even when fed a
	// whole valid event or switched to v1.
	EXPECT_EQ(cot_stream_feed(&stream, kSecond.data(), kSecond.size()), COT_STREAM_NOT_AN_EVENT);
	EXPECT_EQ(cot_stream_next(&stream, &event), COT_STREAM_NOT_AN_EVENT);
	EXPECT_EQ(event.bytes, nullptr);
	EXPECT_EQ(cot_stream_finish(&stream), COT_STREAM_NOT_AN_EVENT);
	EXPECT_EQ(cot_stream_reason(&stream), reason);
	cot_stream_use_tak(&stream);
	EXPECT_EQ(cot_stream_next(&stream, &event), COT_STREAM_NOT_AN_EVENT);
	// Just the refused 'x' is held. The kSecond fed after the failure was not taken in.
	EXPECT_EQ(cot_stream_held(&stream), 1u);
	// A reset clears the held bytes, the reason and the failure. The stream then decodes again
	// without another init.
	cot_stream_reset(&stream);
	EXPECT_EQ(cot_stream_held(&stream), 0u);
	EXPECT_STREQ(cot_stream_reason(&stream), "");
	ASSERT_EQ(cot_stream_feed(&stream, kSecond.data(), kSecond.size()), COT_STREAM_NONE);
	EXPECT_EQ(cot_stream_next(&stream, &event), COT_STREAM_EVENT);
	cot_stream_destroy(&stream);
}

// ---- The connection's close ----

TEST(CotStreamClose, WhatTheCloseFindsHeld)
{
	struct Case {
		std::string bytes;
		size_t events;
		cot_stream_status status;
		const char *reason;
	};
	// Blanks and NULs after an event leave nothing open, but a declaration does, since it belongs
	// to an event still to come. In "\xbf\x85" the byte 0x85 has its top bit set, which says that
	// more of the length follows, so the frame's size is not yet known.
	const std::vector<Case> cases = {
		{"", 0, COT_STREAM_NONE, ""},
		{kSecond + "\n\0"s, 1, COT_STREAM_NONE, ""},
		{kSecond + kFirst.substr(0, 100), 1, COT_STREAM_TRUNCATED,
			"the stream ended inside an event (100 bytes held)"},
		{"<", 0, COT_STREAM_TRUNCATED, "inside an event (1 bytes held)"},
		{"<?xm", 0, COT_STREAM_TRUNCATED, "inside an event (4 bytes held)"},
		{kDeclaration + "\n", 0, COT_STREAM_TRUNCATED, "inside an event"},
		{"<event><![CDATA[</event>", 0, COT_STREAM_TRUNCATED, "inside an event"},
		{"<event/>", 1, COT_STREAM_NONE, ""},
		{frame("ab"), 1, COT_STREAM_NONE, ""},
		{"\xbf", 0, COT_STREAM_TRUNCATED, "the stream ended inside a v1 frame's length"},
		{"\xbf\x85", 0, COT_STREAM_TRUNCATED, "inside a v1 frame's length"},
		{frame("ab") + "\xbf\x05xyz", 1, COT_STREAM_TRUNCATED, "inside a v1 frame (3 of 5 bytes)"},
		{"\xbf\x05", 0, COT_STREAM_TRUNCATED, "inside a v1 frame (0 of 5 bytes)"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(::testing::PrintToString(c.bytes));
		for (const auto &cuts : {std::vector<size_t>{}, byte_by_byte(c.bytes)}) {
			const Outcome outcome = decode(c.bytes, cuts);
			EXPECT_EQ(outcome.status, c.status);
			EXPECT_EQ(outcome.events.size(), c.events);
			// An empty expected reason is found in any text, so cases that end well rest on the
			// status and the count.
			EXPECT_NE(outcome.reason.find(c.reason), std::string::npos) << outcome.reason;
		}
	}
}

// ---- The limit ----

TEST(CotStreamLimit, EventsAtAndOverTheLimit)
{
	// 55 bytes of declaration, a line feed and 89 bytes of event make 145. The limit applies to
	// that sum: 145 passes and 144 is refused, though the event alone would fit.
	const std::string declared = kDeclaration + "\n" + kSecond;
	// Its frame takes 203 bytes, with the marker and a length of two bytes, yet a limit of 200
	// lets it through: for v1 the message alone is measured.
	const std::string message(200, 'm');
	struct Case {
		const char *what;
		std::string bytes;
		size_t limit;
		std::vector<Event> events;
		cot_stream_status status;
	};
	const std::vector<Case> cases = {
		{"XML at the limit", kSecond + kSecond, kSecond.size(), {xml(kSecond), xml(kSecond)}, COT_STREAM_NONE},
		{"XML a byte over", kFirst + kSecond, kFirst.size() - 1, {}, COT_STREAM_TOO_LONG},
		{"XML over after one within", kSecond + kFirst, kFirst.size() - 1, {xml(kSecond)}, COT_STREAM_TOO_LONG},
		{"a declaration counts", declared, declared.size(), {xml(declared)}, COT_STREAM_NONE},
		{"a declaration counts, over", declared, declared.size() - 1, {}, COT_STREAM_TOO_LONG},
		{"blanks between events do not", kSecond + std::string(3 * kSecond.size(), '\n') + kSecond, kSecond.size(),
			{xml(kSecond), xml(kSecond)}, COT_STREAM_NONE},
		{"v1 at the limit", frame(message) + frame(message), message.size(), {tak(message), tak(message)},
			COT_STREAM_NONE},
		{"v1 a byte over", frame(message + "m"), message.size(), {}, COT_STREAM_TOO_LONG},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		for (const auto &cuts : {std::vector<size_t>{}, byte_by_byte(c.bytes)}) {
			const Outcome outcome = decode(c.bytes, cuts, c.limit);
			EXPECT_EQ(outcome.events, c.events);
			EXPECT_EQ(outcome.status, c.status) << outcome.reason;
		}
	}
}

// An event over the limit is refused once the limit is passed, not at its
// end (which may never come), and what is held stays within the limit.
TEST(CotStreamLimit, RefusedWithoutWaitingForTheEnd)
{
	constexpr size_t kSmall = 1000;
	struct Case {
		const char *what;
		std::string head;
		std::string filler;   // fed again and again; none: the head alone passes the limit
		size_t offset;        // of the event refused
	};
	// Blanks count once a declaration has begun an event, or a peer could send them without end.
	// In "a cut opening" the bytes "<!" do not yet tell what kind of markup begins, and they must
	// count all the same.
	const std::vector<Case> cases = {
		{"text", "<event><detail><remarks>", "some words ", 0},
		{"an attribute value", "<event uid='", "abc", 0},
		{"a comment", "<event><!--", "-- ", 0},
		{"a declaration", "<?xml version='1.0'?>", " ", 0},
		{"after an event and blanks", kSecond + "\n<event>", "x", kSecond.size() + 1},
		{"a cut opening", "<event><!", "", 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Without filler the limit is one less than the head: "<event><!" has 9 bytes, so the
		// limit is 8 and the first cot_stream_next must refuse it.
		const size_t limit = c.filler.empty() ? c.head.size() - 1 : kSmall;
		cot_stream stream;
		ASSERT_EQ(cot_stream_init(&stream, limit), 0);
		cot_stream_status status = cot_stream_feed(&stream, c.head.data(), c.head.size());
		cot_stream_event event {};
		// The shortest filler is one byte, so a limit of 1000 is passed well within 2000 rounds.
		// The bound ends the test if the decoder never refuses; the status is then still NONE and
		// fails the check below.
		for (int i = 0; i < 2000 && status == COT_STREAM_NONE; ++i) {
			while ((status = cot_stream_next(&stream, &event)) == COT_STREAM_EVENT)
				;
			if (status != COT_STREAM_NONE)
				break;
			EXPECT_LE(cot_stream_held(&stream), limit);
			status = cot_stream_feed(&stream, c.filler.data(), c.filler.size());
		}
		EXPECT_EQ(status, COT_STREAM_TOO_LONG);
		// The offset is counted from the start of the stream and not of the buffer: after kSecond
		// and a line feed it is 89 + 1 = 90, although those bytes were consumed long before.
		EXPECT_EQ(cot_stream_reason(&stream), "the event at stream offset " + std::to_string(c.offset) +
			" is longer than the limit of " + std::to_string(limit) + " bytes");
		cot_stream_destroy(&stream);
	}
	// A v1 length over the limit is refused before any of its bytes.
	const Outcome outcome = decode_whole("\xbf"s + varint(kSmall + 1), kSmall);
	// The stream holds just the marker and the length. Had the decoder waited for the message, the
	// close would have given TRUNCATED.
	EXPECT_EQ(outcome.status, COT_STREAM_TOO_LONG);
	EXPECT_EQ(outcome.reason, "the v1 frame at stream offset 0 has 1001 bytes, over the limit of 1000");
}

TEST(CotStreamLimit, InitTakesLimitsWithinBounds)
{
	cot_stream stream;
	for (const size_t limit : {size_t{1}, size_t{COT_STREAM_DEFAULT_MAX_EVENT}, size_t{COT_STREAM_MAX_EVENT_LIMIT}}) {
		EXPECT_EQ(cot_stream_init(&stream, limit), 0);
		// No memory is taken before the first bytes arrive.
		EXPECT_EQ(cot_stream_allocated(&stream), 0u);
		cot_stream_destroy(&stream);
	}
	// The values just outside both ends. init returns -1 and logs the limit it was given, and the
	// stream is neither used nor destroyed afterwards.
	for (const size_t limit : {size_t{0}, size_t{COT_STREAM_MAX_EVENT_LIMIT} + 1}) {
		LogCapture log;
		EXPECT_EQ(cot_stream_init(&stream, limit), -1);
		EXPECT_TRUE(log.contains("A stream event limit of " + std::to_string(limit) + " bytes is outside 1 to 16777216"))
			<< log.joined();
	}
}

// ---- TAK v1 framing ----

TEST(CotStreamTak, TwoFramesCutAtEveryByte)
{
	// The message is all line feeds, bytes that are skipped between frames but must be kept within
	// one. 300 is 2 * 128 + 44, so its length is written 0xac 0x02, and a cut can fall between the
	// two.
	const std::string first(300, '\x0a');  // a length varint of two bytes
	// The literal is split because "\x03abc" would be read as one long hex escape. The message
	// ends in 0xbf to show that a marker byte inside a frame starts nothing.
	const std::string second = "\x12\x03" "abc\xbf";
	expect_every_cut(frame(first) + frame(second), {tak(first), tak(second)});
	expect_every_cut("\n\0"s + frame(second) + "\r\n\0"s + frame(first) + "\n",
		{tak(second), tak(first)});
}

TEST(CotStreamTak, FrameLengths)
{
	struct Case {
		const char *what;
		std::string bytes;
		std::vector<Event> events;
		cot_stream_status status;
		const char *reason;
	};
	// Each length byte gives 7 bits, lowest first: 0x83 0x80 0x00 is 3 + 0 + 0, so "abc" is whole.
	// Nine 0xff bytes fill 63 bits and the tenth has room for one more: 0x01 gives 2^64 - 1, a
	// valid number over the limit, while 0x02 passes 64 bits.
	const std::vector<Case> cases = {
		{"a redundant varint", "\xbf\x83\x80\x00"s + "abc", {tak("abc")}, COT_STREAM_NONE, ""},
		{"ten bytes of varint", "\xbf" + std::string(9, '\x80') + "\x00"s + frame("a"), {}, COT_STREAM_ZERO_LENGTH,
			"the v1 frame at stream offset 0 has a length of 0"},
		{"zero", frame("ab") + "\xbf\x00"s, {tak("ab")}, COT_STREAM_ZERO_LENGTH,
			"the v1 frame at stream offset 4 has a length of 0"},
		{"redundant zero", "\xbf\x80\x80\x00"s, {}, COT_STREAM_ZERO_LENGTH, "a length of 0"},
		{"eleven bytes", "\xbf" + std::string(11, '\xff'), {}, COT_STREAM_BAD_LENGTH,
			"the v1 frame at stream offset 0 has a length varint longer than 10 bytes"},
		{"over 64 bits", "\xbf" + std::string(9, '\xff') + "\x02", {}, COT_STREAM_BAD_LENGTH,
			"has a length over 64 bits"},
		{"64 bits", "\xbf" + std::string(9, '\xff') + "\x01", {}, COT_STREAM_TOO_LONG,
			"has 18446744073709551615 bytes, over the limit of 1048576"},
		{"XML after frames", frame("ab") + kSecond, {tak("ab")}, COT_STREAM_NOT_AN_EVENT,
			"byte '<' at stream offset 4 cannot start a v1 frame (0xbf)"},
		{"a mesh header", "\xbf\x01\xbf\x12\x01z"s, {tak("\xbf")}, COT_STREAM_NOT_AN_EVENT,
			"byte '\\x12' at stream offset 3 cannot start a v1 frame"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		for (const auto &cuts : {std::vector<size_t>{}, byte_by_byte(c.bytes)}) {
			const Outcome outcome = decode(c.bytes, cuts);
			EXPECT_EQ(outcome.events, c.events);
			EXPECT_EQ(outcome.status, c.status) << outcome.reason;
			EXPECT_NE(outcome.reason.find(c.reason), std::string::npos) << outcome.reason;
		}
	}
}

TEST(CotStreamTak, SwitchedAfterANegotiation)
{
	const std::string request =
		"<event version='2.0' uid='c1' type='t-x-takp-q' how='m-g'><point lat='0' lon='0'/>"
		"<detail><TakControl><TakRequest version='1'/></TakControl></detail></event>";
	const std::string message = "\x0a\x02" "zz";
	struct Case {
		const char *what;
		std::string bytes;
		std::vector<Event> events;
		cot_stream_status status;
	};
	// kSecond lacks the negotiation text, so the stream stays XML until the request has been
	// taken. After the switch a '<' is refused just as in a stream that began with frames.
	const std::vector<Case> cases = {
		{"frames right after the request", kSecond + request + frame(message) + frame("q"),
			{xml(kSecond), xml(request), tak(message), tak("q")}, COT_STREAM_NONE},
		{"a line feed after the request", kDeclaration + request + "\n" + frame(message),
			{xml(kDeclaration + request), tak(message)}, COT_STREAM_NONE},
		{"XML after the switch", request + kSecond, {xml(request)}, COT_STREAM_NOT_AN_EVENT},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// The cuts cover both ways the switch can meet the frames: already waiting behind the
		// request in the same piece, or arriving in a later feed.
		expect_every_cut(c.bytes, c.events, c.status, kLimit, "t-x-takp-q");
	}
}

TEST(CotStreamTak, FramingIsTakenFromTheFirstByte)
{
	cot_stream stream;
	ASSERT_EQ(cot_stream_init(&stream, kLimit), 0);
	EXPECT_EQ(cot_stream_framing_of(&stream), COT_STREAM_UNDECIDED);
	const std::string blanks = "\n\0"s;
	cot_stream_event event {};
	ASSERT_EQ(cot_stream_feed(&stream, blanks.data(), blanks.size()), COT_STREAM_NONE);
	// Blanks and NULs may precede either framing, so they are skipped without deciding it.
	EXPECT_EQ(cot_stream_next(&stream, &event), COT_STREAM_NONE);
	EXPECT_EQ(cot_stream_framing_of(&stream), COT_STREAM_UNDECIDED);
	const std::string frames = frame("a");
	ASSERT_EQ(cot_stream_feed(&stream, frames.data(), frames.size()), COT_STREAM_NONE);
	EXPECT_EQ(cot_stream_next(&stream, &event), COT_STREAM_EVENT);
	EXPECT_EQ(cot_stream_framing_of(&stream), COT_STREAM_FRAMING_TAK);
	cot_stream_use_tak(&stream);  // already v1: nothing changes
	EXPECT_EQ(cot_stream_next(&stream, &event), COT_STREAM_NONE);
	// The reset also forgets the framing, so the same stream can take XML next.
	cot_stream_reset(&stream);
	EXPECT_EQ(cot_stream_framing_of(&stream), COT_STREAM_UNDECIDED);
	ASSERT_EQ(cot_stream_feed(&stream, kSecond.data(), kSecond.size()), COT_STREAM_NONE);
	EXPECT_EQ(cot_stream_next(&stream, &event), COT_STREAM_EVENT);
	EXPECT_EQ(cot_stream_framing_of(&stream), COT_STREAM_FRAMING_XML);
	cot_stream_destroy(&stream);
}

// ---- Memory ----

// The buffer grows with what is held and goes back once a large one is
// emptied; an event's NUL never damages the bytes after it.
TEST(CotStreamMemory, TheBufferFollowsWhatIsHeld)
{
	// 307232 bytes, large enough to make the buffer grow many times but well under the default
	// limit.
	const std::string big = "<event><detail>" + std::string(300 * 1024, 'x') + "</detail></event>";
	cot_stream stream;
	ASSERT_EQ(cot_stream_init(&stream, kLimit), 0);
	const std::string bytes = big + kSecond;
	cot_stream_event event {};
	size_t fed = 0;
	// The last 10 bytes are held back, so "</event>" is never complete in this loop and each
	// cot_stream_next must answer NONE while keeping all that was fed.
	while (fed < big.size() - 10) {
		const size_t piece = std::min<size_t>(1460, big.size() - 10 - fed);
		ASSERT_EQ(cot_stream_feed(&stream, bytes.data() + fed, piece), COT_STREAM_NONE);
		fed += piece;
		ASSERT_EQ(cot_stream_next(&stream, &event), COT_STREAM_NONE);
		EXPECT_EQ(cot_stream_held(&stream), fed);
		// Bounds the spare room while growing: at most twice what is held plus 4096, so 7016 bytes
		// after the first piece of 1460.
		EXPECT_LE(cot_stream_allocated(&stream), 2 * fed + 4096);
	}
	ASSERT_EQ(cot_stream_feed(&stream, bytes.data() + fed, bytes.size() - fed), COT_STREAM_NONE);
	ASSERT_EQ(cot_stream_next(&stream, &event), COT_STREAM_EVENT);
	EXPECT_EQ(std::string(event.bytes, event.length), big);
	ASSERT_EQ(cot_stream_next(&stream, &event), COT_STREAM_EVENT);
	EXPECT_EQ(std::string(event.bytes, event.length), kSecond);
	// The memory is checked after this call and not after the last event, whose bytes still lie in
	// the buffer until the stream is asked again.
	EXPECT_EQ(cot_stream_next(&stream, &event), COT_STREAM_NONE);
	EXPECT_EQ(cot_stream_held(&stream), 0u);
	EXPECT_EQ(cot_stream_allocated(&stream), 0u);

	// A large buffer holding a small partial event shrinks at the next feed.
	ASSERT_EQ(cot_stream_feed(&stream, bytes.data(), big.size() + 20), COT_STREAM_NONE);
	ASSERT_EQ(cot_stream_next(&stream, &event), COT_STREAM_EVENT);
	ASSERT_EQ(cot_stream_next(&stream, &event), COT_STREAM_NONE);
	// The first 20 bytes of kSecond wait behind the big event, in a buffer still sized for it.
	EXPECT_EQ(cot_stream_held(&stream), 20u);
	EXPECT_GT(cot_stream_allocated(&stream), big.size());
	ASSERT_EQ(cot_stream_feed(&stream, bytes.data() + big.size() + 20, kSecond.size() - 20), COT_STREAM_NONE);
	// The feed of the remaining 69 bytes moves to a smaller buffer. The 20 bytes held must survive
	// that, which the comparison with kSecond below shows.
	EXPECT_LE(cot_stream_allocated(&stream), 64u * 1024u);
	ASSERT_EQ(cot_stream_next(&stream, &event), COT_STREAM_EVENT);
	EXPECT_EQ(std::string(event.bytes, event.length), kSecond);
	cot_stream_reset(&stream);
	EXPECT_EQ(cot_stream_allocated(&stream), 0u);
	cot_stream_destroy(&stream);
}

// Reading ahead of a NUL'd event sees the byte that was there.
TEST(CotStreamMemory, TheNulAfterAnEventIsPutBack)
{
	cot_stream stream;
	ASSERT_EQ(cot_stream_init(&stream, kLimit), 0);
	// The NUL after "<a/>" lands at offset 4, on the '<' of "<b/>". If it were not put back, the
	// decoder would skip it as a NUL between events and then refuse the 'b'.
	const std::string bytes = "<a/><b/>";
	ASSERT_EQ(cot_stream_feed(&stream, bytes.data(), bytes.size()), COT_STREAM_NONE);
	cot_stream_event event {};
	ASSERT_EQ(cot_stream_next(&stream, &event), COT_STREAM_EVENT);
	EXPECT_STREQ(event.bytes, "<a/>");
	ASSERT_EQ(cot_stream_next(&stream, &event), COT_STREAM_EVENT);
	EXPECT_STREQ(event.bytes, "<b/>");
	cot_stream_destroy(&stream);
}

}  // namespace
