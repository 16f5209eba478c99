// TAK Protocol v1 mesh datagrams: the decoder on a table of hand-encoded
// inputs, and the sensor's handling of them read back from a real audit
// store. The inputs are written byte by byte here, not by protobuf-c, so
// the decoder is judged against the wire format itself.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <jansson.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cot_internal.h"
#include "cot_tak.h"
#include "cot_test_support.h"
#include "support.h"
#include "zelq/audit.h"
#include "zelq/counters.h"
#include "zelq/logger.h"
#include "zelq/rco.h"

using zelq_test::LogCapture;
using zelq_test::varint;

// ---- The TAK decoder's heap blocks, seen through the host's allocator ----
// The sensor's objects are linked into this program, so their calls reach
// these definitions first; each hands on to the library's own.

namespace {

std::mutex g_blocks_mutex;
std::set<const void *> g_tak_blocks;  // handed to the TAK code and not yet freed
size_t g_tak_blocks_made = 0;

bool from_tak(const char *file)
{
	return file && std::strstr(file, "cot_tak") != nullptr;
}

template <typename Fn>
Fn library_function(const char *name)
{
	return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

void *__zelq_calloc(size_t count, size_t size, const char *file, int line, const char *func)
{
	static const auto next = library_function<decltype(&__zelq_calloc)>("__zelq_calloc");
	void *block = next(count, size, file, line, func);
	if (block && from_tak(file)) {
		std::lock_guard<std::mutex> lock(g_blocks_mutex);
		g_tak_blocks.insert(block);
		++g_tak_blocks_made;
	}
	return block;
}

void __zelq_free(void *ptr, const char *file, int line, const char *func)
{
	static const auto next = library_function<decltype(&__zelq_free)>("__zelq_free");
	if (ptr && from_tak(file)) {
		std::lock_guard<std::mutex> lock(g_blocks_mutex);
		g_tak_blocks.erase(ptr);
	}
	next(ptr, file, line, func);
}

}  // extern "C"

namespace {

// ---- The wire format, by hand ----

enum Wire { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

std::string key(int field, Wire wire)
{
	return varint(static_cast<uint64_t>(field) << 3 | static_cast<uint64_t>(wire));
}

std::string bytes_field(int field, const std::string &bytes)
{
	return key(field, kBytes) + varint(bytes.size()) + bytes;
}

std::string double_field(int field, double value)
{
	std::string out = key(field, kFixed64);
	unsigned char raw[8];
	std::memcpy(raw, &value, sizeof(raw));  // little-endian, as the wire
	out.append(reinterpret_cast<const char *>(raw), sizeof(raw));
	return out;
}

std::string u64_field(int field, uint64_t value)
{
	return key(field, kVarint) + varint(value);
}

// A CotEvent body: type, uid, times, how, point, and a detail whose
// contact (field 2) the sensor does not read.
std::string cot_event(const std::string &uid, const std::string &type, double lat = 48.85837,
	double lon = 2.294481)
{
	std::string body;
	if (!type.empty())
		body += bytes_field(1, type);
	if (!uid.empty())
		body += bytes_field(5, uid);
	body += u64_field(6, 1700000000123) + u64_field(7, 1700000000123) + u64_field(8, 1700000060123);
	body += bytes_field(9, "m-g") + double_field(10, lat) + double_field(11, lon) + double_field(12, 35.0) +
		double_field(13, 9.9) + double_field(14, 9.9);
	body += bytes_field(15, bytes_field(1, "<remarks>west</remarks>") + bytes_field(2, bytes_field(1, "ALPHA")));
	return body;
}

std::string tak_message(const std::string &event_body)
{
	return bytes_field(2, event_body);
}

const std::string kHeader = "\xbf\x01\xbf";

std::string v1(const std::string &message)
{
	return kHeader + message;
}

// A v1 stream frame: 0xbf, the message's length, the message.
std::string frame(const std::string &message)
{
	return "\xbf" + varint(message.size()) + message;
}

struct DecodeCase {
	const char *what;
	std::string bytes;
	cot_tak_status status;
	uint64_t version = 1;
	const char *uid = "";
	const char *type = "";
};

std::vector<DecodeCase> decode_cases()
{
	const std::string hostile = tak_message(cot_event("H-1", "a-h-G-U-C"));
	return {
		{"hostile", v1(hostile), COT_TAK_REPORT, 1, "H-1", "a-h-G-U-C"},
		{"friendly", v1(tak_message(cot_event("F-1", "a-f-G"))), COT_TAK_REPORT, 1, "F-1", "a-f-G"},
		{"other", v1(tak_message(cot_event("N-1", "a-n-G"))), COT_TAK_REPORT, 1, "N-1", "a-n-G"},
		{"control beside an event", v1(bytes_field(1, u64_field(1, 1)) + hostile), COT_TAK_REPORT, 1, "H-1",
			"a-h-G-U-C"},
		{"unknown fields", v1(u64_field(9, 7) + hostile + bytes_field(12, "x")), COT_TAK_REPORT, 1, "H-1",
			"a-h-G-U-C"},
		// Larger than the report's own space: the rest comes from the heap.
		{"detail of 60,000 bytes", v1(tak_message(cot_event("H-1", "a-h") + bytes_field(15, bytes_field(1,
			std::string(60000, 'r'))))), COT_TAK_REPORT, 1, "H-1", "a-h"},
		// One stream frame as the datagram, as some clients send to a
		// unicast address: read as version 1 when its length is the rest.
		{"stream frame", frame(hostile), COT_TAK_REPORT, 1, "H-1", "a-h-G-U-C"},
		{"stream frame of 300 bytes", frame(tak_message(cot_event("H-1", "a-h") + bytes_field(15, bytes_field(1,
			std::string(150, 'r'))))), COT_TAK_REPORT, 1, "H-1", "a-h"},
		{"stream frame one byte short", frame(hostile).substr(0, frame(hostile).size() - 1), COT_TAK_BAD_HEADER, 0},
		{"stream frame with a byte more", frame(hostile) + "x", COT_TAK_BAD_HEADER, 0},
		{"stream frame of a length that is not minimal", zelq_test::concat({"\xbf", std::string(1,
			static_cast<char>(0x80 | hostile.size())), std::string(1, '\0'), hostile}), COT_TAK_REPORT, 1, "H-1",
			"a-h-G-U-C"},
		{"stream frame of length 0", std::string("\xbf\x00", 2), COT_TAK_BAD_HEADER, 0},
		{"stream frame with a length past 64 bits", zelq_test::concat({"\xbf", std::string(10, '\xff'), "\x01",
			hostile}), COT_TAK_BAD_HEADER, 0},
		{"two stream frames", frame(hostile) + frame(hostile), COT_TAK_BAD_HEADER, 0},
		// Truncated.
		{"header cut", "\xbf\x01", COT_TAK_BAD_HEADER, 0},
		{"one byte", "\xbf", COT_TAK_BAD_HEADER, 0},
		{"datagram cut", v1(hostile.substr(0, hostile.size() - 3)), COT_TAK_UNDECODABLE},
		// The event's own length agrees with what is left, its field does not.
		{"event cut in a text", v1(tak_message(cot_event("H-1", "a-h").substr(0, 4))), COT_TAK_UNDECODABLE},
		{"event cut in a double", v1(tak_message(cot_event("H-1", "a-h").substr(0, 40))), COT_TAK_UNDECODABLE},
		{"length beyond the end", v1(key(2, kBytes) + varint(200) + cot_event("H-1", "a-h")), COT_TAK_UNDECODABLE},
		// Versions.
		{"version 0", std::string("\xbf\x00\xbf", 3) + hostile, COT_TAK_BAD_VERSION, 0},
		{"version 2", "\xbf\x02\xbf" + hostile, COT_TAK_BAD_VERSION, 2},
		{"version 300", zelq_test::concat({"\xbf", varint(300), "\xbf", hostile}), COT_TAK_BAD_VERSION, 300},
		{"no second 0xbf", "\xbf\x01\x12" + hostile, COT_TAK_BAD_HEADER, 0},
		// Wrong wire types.
		{"uid as a varint", v1(tak_message(key(5, kVarint) + varint(5) + bytes_field(1, "a-h"))), COT_TAK_UNDECODABLE},
		{"lat as fixed32", v1(tak_message(bytes_field(1, "a-h") + bytes_field(5, "u") + key(10, kFixed32) + "abcd")),
			COT_TAK_UNDECODABLE},
		{"cotEvent as a varint", v1(key(2, kVarint) + varint(1)), COT_TAK_UNDECODABLE},
		{"start time as bytes", v1(tak_message(bytes_field(7, "12345") + bytes_field(5, "u"))), COT_TAK_UNDECODABLE},
		// Oversized varints.
		{"version of eleven bytes", zelq_test::concat({"\xbf", std::string(10, '\xff'), "\x01\xbf", hostile}), COT_TAK_BAD_HEADER, 0},
		{"version past 64 bits", zelq_test::concat({"\xbf", std::string(9, '\xff'), "\x02\xbf", hostile}), COT_TAK_BAD_HEADER, 0},
		{"length of eleven bytes", v1(key(2, kBytes) + std::string(10, '\xff') + "\x01"), COT_TAK_UNDECODABLE},
		{"key of eleven bytes", v1(std::string(10, '\x80') + "\x01"), COT_TAK_UNDECODABLE},
		// Events the road cannot take.
		{"no uid", v1(tak_message(cot_event("", "a-h-G"))), COT_TAK_NO_UID_TYPE, 1, "", "a-h-G"},
		{"no type", v1(tak_message(cot_event("H-2", ""))), COT_TAK_NO_UID_TYPE, 1, "H-2", ""},
		{"empty cotEvent", v1(tak_message("")), COT_TAK_NO_UID_TYPE},
		{"takControl only", v1(bytes_field(1, u64_field(1, 1) + u64_field(2, 1))), COT_TAK_CONTROL_ONLY},
		{"empty message", v1(""), COT_TAK_NO_EVENT},
		{"garbage after the header", v1("\xff\xff\xff\xff"), COT_TAK_UNDECODABLE},
		// Texts must be UTF-8; these would end in a track name and JSON.
		{"uid not UTF-8", v1(tak_message(cot_event("H-\xff", "a-h"))), COT_TAK_UNDECODABLE},
		{"type with a surrogate", v1(tak_message(cot_event("H-1", "a-h-\xed\xa0\x80"))), COT_TAK_UNDECODABLE},
		{"uid overlong", v1(tak_message(cot_event("\xc0\xaf", "a-h"))), COT_TAK_UNDECODABLE},
		{"uid cut in a character", v1(tak_message(cot_event("H-\xe2\x82", "a-h"))), COT_TAK_UNDECODABLE},
		{"UTF-8 uid", v1(tak_message(cot_event("\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x9a\x81", "a-h"))),
			COT_TAK_REPORT, 1, "\xc3\xa9-\xe2\x82\xac-\xf0\x9f\x9a\x81", "a-h"},
		{"group wire type", v1("\x13\x14"), COT_TAK_UNDECODABLE},
		// A NUL would end the text protobuf-c gives: uids that differ after
		// it would share a track. Only the uid and type protobuf-c keeps
		// (the last given) count.
		{"uid with a NUL", v1(tak_message(cot_event(std::string("H-1\0-a", 6), "a-h"))), COT_TAK_UNDECODABLE},
		{"uid ending in a NUL", v1(tak_message(cot_event(std::string("H-1\0", 4), "a-h"))), COT_TAK_UNDECODABLE},
		{"type with a NUL", v1(tak_message(cot_event("H-1", std::string("a-h\0-G", 6)))), COT_TAK_UNDECODABLE},
		{"NUL uid in a second cotEvent", v1(hostile + tak_message(bytes_field(5, std::string("H\0", 2)))),
			COT_TAK_UNDECODABLE},
		{"NUL uid given over", v1(tak_message(bytes_field(5, std::string("H\0x", 3)) + cot_event("H-1", "a-h"))),
			COT_TAK_REPORT, 1, "H-1", "a-h"},
		{"NUL in a text not read", v1(tak_message(cot_event("H-1", "a-h") + bytes_field(9, std::string("m\0g", 3)))),
			COT_TAK_REPORT, 1, "H-1", "a-h"},
	};
}

TEST(CotTakDecode, TableOfDatagrams)
{
	for (const auto &c : decode_cases()) {
		SCOPED_TRACE(c.what);
		EXPECT_TRUE(cot_tak_is_tak(c.bytes.data(), c.bytes.size()));
		cot_tak_report report{};
		EXPECT_EQ(cot_tak_decode(c.bytes.data(), c.bytes.size(), &report), c.status);
		EXPECT_EQ(report.version, c.version);
		EXPECT_STREQ(report.uid, c.uid);
		EXPECT_STREQ(report.type, c.type);
		if (c.status == COT_TAK_REPORT) {
			EXPECT_DOUBLE_EQ(report.lat, 48.85837);
			EXPECT_DOUBLE_EQ(report.lon, 2.294481);
			EXPECT_EQ(report.start_ms, 1700000000123u);
			EXPECT_EQ(report.stale_ms, 1700000060123u);
		}
		cot_tak_report_release(&report);
		EXPECT_EQ(report.message, nullptr);
	}
}

// Texts that together outgrow the report's own space: what comes after the
// first must not be carved from space the first already took, nor from
// beyond the report. The report sits in a larger block whose tail is
// watched.
TEST(CotTakDecode, LongTextsDecodeWholeWithinTheirSpace)
{
	struct Watched {
		cot_tak_report report;
		unsigned char after[4096];
	};
	const struct {
		size_t uid;
		size_t type;
	} cases[] = {{1200, 1200}, {1900, 1900}, {100, 3000}, {COT_TAK_ARENA_SIZE, 1}};
	for (const auto &c : cases) {
		const std::string uid(c.uid, 'u'), type = "a-h-" + std::string(c.type, 't');
		SCOPED_TRACE("uid of " + std::to_string(uid.size()) + " bytes, type of " + std::to_string(type.size()));
		const std::string bytes = v1(tak_message(cot_event(uid, type)));
		auto watched = std::make_unique<Watched>();
		std::memset(watched->after, 0x5a, sizeof watched->after);
		ASSERT_EQ(cot_tak_decode(bytes.data(), bytes.size(), &watched->report), COT_TAK_REPORT);
		// Compared whole, shown by length: a failure would print kilobytes.
		EXPECT_TRUE(watched->report.uid == uid) << strlen(watched->report.uid) << " bytes of uid";
		EXPECT_TRUE(watched->report.type == type) << strlen(watched->report.type) << " bytes of type";
		EXPECT_DOUBLE_EQ(watched->report.lon, 2.294481);
		EXPECT_LE(watched->report.arena_used, sizeof watched->report.arena.bytes);
		EXPECT_EQ(std::count(std::begin(watched->after), std::end(watched->after), 0x5a),
			static_cast<std::ptrdiff_t>(sizeof watched->after))
			<< "written past the report's space";
		cot_tak_report_release(&watched->report);
	}
}

TEST(CotTakDecode, XmlIsNoTakDatagram)
{
	const std::string xml = "<event uid=\"u\" type=\"a-h\"/>";
	EXPECT_FALSE(cot_tak_is_tak(xml.data(), xml.size()));
	EXPECT_FALSE(cot_tak_is_tak("", 0));
	// A byte-order mark before XML begins with 0xef, not 0xbf.
	EXPECT_FALSE(cot_tak_is_tak("\xef\xbb\xbf<event/>", 11));
}

// ---- The sensor's handling, read back from a real audit store ----

const auto *const g_store = ::testing::AddGlobalTestEnvironment(new zelq_test::AuditFileEnvironment);

struct Row {
	std::string correlation;
	std::string classifiers;
	std::string witnesses;
	std::string snapshots;
};

// The rows of sensor `source`, oldest first.
std::vector<Row> rows_of(const std::string &source)
{
	EXPECT_EQ(zelq_test::flush_audit(), 0);
	struct Reader {
		std::string source;
		std::vector<Row> rows;
	} reader{source, {}};
	zelq_auditlog_read_newest(100000, [](void *arg, const zelq_audit_row *row) {
		auto *r = static_cast<Reader *>(arg);
		if (r->source == row->source)
			r->rows.insert(r->rows.begin(), Row{row->correlation, row->classifiers,
				row->witnesses ? row->witnesses : "", row->snapshots ? row->snapshots : ""});
		return 0;
	}, &reader);
	return reader.rows;
}

// The classifiers of a row as an object.
zelq_test::Json classifiers(const Row &row)
{
	return zelq_test::Json(json_loads(row.classifiers.c_str(), 0, nullptr));
}

std::string value(const Row &row, const char *key, const char *name = "value")
{
	zelq_test::Json all = classifiers(row);
	const char *text = all ? json_string_value(json_object_get(json_object_get(all.get(), key), name)) : nullptr;
	return text ? text : "<missing>";
}

std::string at_loop(const std::string &message)
{
	return "cot_sensor_loop: " + message;
}

class CotTak : public ::testing::Test {
protected:
	void SetUp() override { start({}); }

	void start(std::vector<std::pair<std::string, std::string>> extra)
	{
		static int serial = 0;
		id_ = "7a" + std::to_string(++serial);
		sensor_.reset();
		extra.insert(extra.begin(), {"UDP_LISTEN_PORT", "0"});
		config_ = zelq_test::make_category(extra, id_);
		sensor_ = zelq_test::make_sensor(config_.get(), id_.c_str());
		ASSERT_NE(sensor_, nullptr);
	}

	void handle(const std::string &bytes) { cot_handle_message(sensor_.get(), bytes.data(), bytes.size()); }
	std::vector<Row> rows() const { return rows_of(id_); }
	size_t tracks() const { return rco_container_count(sensor_->tracks); }

	std::string id_;
	zelq_test::Category config_;
	zelq_test::Sensor sensor_;
};

TEST_F(CotTak, ReportsTakTheRoadOfXml)
{
	const struct {
		const char *what;
		std::string bytes;
		const char *destination;  // null: nothing stored
	} cases[] = {
		{"hostile", v1(tak_message(cot_event("H-1", "a-h-G-U-C"))), "2"},
		{"friendly", v1(tak_message(cot_event("F-1", "a-f-G-U-C"))), nullptr},
		{"other", v1(tak_message(cot_event("N-1", "a-n-G"))), "1"},
		{"short type", v1(tak_message(cot_event("N-2", "b"))), "1"},
		{"hostile in a stream frame", frame(tak_message(cot_event("H-2", "a-h-G-U-C"))), "2"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		start({});
		zelq_test::CotCounters registered;
		zelq_test::CounterBlock counters;
		counters.bind();
		LogCapture log(1);
		handle(c.bytes);
		counters.unbind();
		EXPECT_EQ(log.joined(), "");
		EXPECT_EQ(tracks(), 1u);
		EXPECT_EQ(counters.value("reports_tak"), 1);
		EXPECT_EQ(counters.value("events", "udp-v1"), 1);
		EXPECT_EQ(counters.value("reports_xml"), 0);
		EXPECT_EQ(counters.host().xml_parsed, 0u);
		const auto stored = rows();
		ASSERT_EQ(stored.size(), c.destination ? 1u : 0u);
		if (c.destination) {
			EXPECT_EQ(value(stored[0], "EVENT-DESTINATION"), c.destination);
			EXPECT_EQ(value(stored[0], "GEO-lat"), "48.858370");
			EXPECT_EQ(value(stored[0], "GEO-lng"), "2.294481");
		}
	}
}

// One event given as XML and then as v1 builds the same entry: the same
// track, the same seven classifiers in the same order with the same values,
// the same witnesses and snapshots. Only the created time moves on.
TEST_F(CotTak, OneEventGivenBothWaysGivesTheSameEntry)
{
	start({{"ASSOCIATED_DEVICES", "[\"cam-1\",\"cam-2\"]"}});
	const std::string xml = "<event version=\"2.0\" uid=\"both &quot;ways&quot;\" type=\"a-h-G-U-C\" how=\"m-g\" "
				"time=\"2023-11-14T22:13:20.123Z\" start=\"2023-11-14T22:13:20.123Z\" "
				"stale=\"2023-11-14T22:14:20.123Z\"><point lat=\"48.85837\" lon=\"-2.294481\" hae=\"35.0\" "
				"ce=\"9.9\" le=\"9.9\"/><detail><remarks>west</remarks><contact callsign=\"ALPHA\"/></detail></event>";
	handle(xml);
	handle(v1(tak_message(cot_event("both \"ways\"", "a-h-G-U-C", 48.85837, -2.294481))));
	const auto stored = rows();
	ASSERT_EQ(stored.size(), 2u);
	const Row &from_xml = stored[0], &from_tak = stored[1];
	EXPECT_EQ(from_tak.correlation, from_xml.correlation);
	EXPECT_EQ(from_tak.witnesses, from_xml.witnesses);
	EXPECT_EQ(from_tak.snapshots, from_xml.snapshots);
	EXPECT_EQ(from_tak.witnesses, "[\"cam-1\",\"cam-2\"]");
	EXPECT_EQ(value(from_tak, "GEO-CoT-trackid"), "both \"ways\"");
	EXPECT_EQ(value(from_tak, "GEO-lng"), "-2.294481");
	EXPECT_EQ(value(from_tak, "GEO-target", "inited_at"), value(from_xml, "GEO-target", "inited_at"));
	EXPECT_LE(std::stoll(value(from_xml, "GEO-target", "created")), std::stoll(value(from_tak, "GEO-target", "created")));

	zelq_test::Json xml_classifiers = classifiers(from_xml), tak_classifiers = classifiers(from_tak);
	ASSERT_TRUE(xml_classifiers && tak_classifiers);
	json_object_del(json_object_get(xml_classifiers.get(), "GEO-target"), "created");
	json_object_del(json_object_get(tak_classifiers.get(), "GEO-target"), "created");
	EXPECT_TRUE(json_equal(xml_classifiers.get(), tak_classifiers.get())) << from_xml.classifiers << "\n"
									      << from_tak.classifiers;
	// The same keys in the same order.
	std::vector<std::string> xml_keys, tak_keys;
	for (auto *keys : {&xml_keys, &tak_keys}) {
		const Row &row = keys == &xml_keys ? from_xml : from_tak;
		zelq_test::Json ordered(json_loads(row.classifiers.c_str(), JSON_PRESERVE_ORDER, nullptr));
		const char *name;
		json_t *unused;
		json_object_foreach(ordered.get(), name, unused)
			keys->push_back(name);
	}
	EXPECT_EQ(tak_keys, xml_keys);
	EXPECT_EQ(tak_keys.size(), 7u);
}

// What does not decode is refused as a text that is no XML is: counted in
// the sensor's Refused view (the host's count) and in tak_refused. A
// message that decodes but holds no report is not refused, as XML with no
// event is not.
TEST_F(CotTak, RefusedDatagramsAreLoggedEscapedCountedAndStoreNothing)
{
	const std::string no_uid = v1(tak_message(bytes_field(1, "a-h")));
	const struct {
		const char *what;
		std::string bytes;
		std::string line;  // after "cot_sensor_loop: "
		bool refused;
	} cases[] = {
		{"version 2", "\xbf\x02\xbf" + tak_message(cot_event("H-1", "a-h")),
			"TAK protocol version 2 is not supported (only 1): '\\xbf\\x02\\xbf\\x12", true},
		{"no header", "\xbf\x01<event/>", "No TAK protocol header (0xbf, version, 0xbf) in the message: '\\xbf\\x01<event/>'",
			true},
		{"garbage", v1("\xff\xff\x00\\"), "Cannot decode the TAK protocol v1 message: '\\xbf\\x01\\xbf\\xff\\xff'", true},
		{"garbage with a NUL and a backslash", v1(std::string("\x0a\x05\x00\\\x01\x02", 6) + "\xff"),
			"Cannot decode the TAK protocol v1 message: '\\xbf\\x01\\xbf\\x0a\\x05\\x00\\\\\\x01\\x02\\xff'", true},
		{"wrong wire type", v1(key(2, kVarint) + varint(1)),
			"Cannot decode the TAK protocol v1 message: '\\xbf\\x01\\xbf\\x10\\x01'", true},
		{"uid with a NUL", v1(tak_message(bytes_field(1, "a-h") + bytes_field(5, std::string("U\0V", 3)))),
			"Cannot decode the TAK protocol v1 message: '\\xbf\\x01\\xbf\\x12\\x0a\\x0a\\x03a-h*\\x03U\\x00V'", true},
		{"no cotEvent", kHeader, "No <event> in the message: '\\xbf\\x01\\xbf'", false},
		{"no uid", no_uid, "No uid|type attributes in the <event>: '\\xbf\\x01\\xbf\\x12\\x05\\x0a\\x03a-h'", false},
		{"60000 bytes of junk", "\xbf\x01<" + std::string(59997, 'j'),
			"No TAK protocol header (0xbf, version, 0xbf) in the message: '\\xbf\\x01<" + std::string(253, 'j') +
				"... (60000 bytes)'", true},
	};
	zelq_test::CotCounters registered;
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		start({});
		zelq_test::CounterBlock counters;
		counters.bind();
		LogCapture log;
		handle(c.bytes);
		counters.unbind();
		EXPECT_EQ(log.count(at_loop(c.line)), 1u) << log.joined();
		EXPECT_EQ(log.lines().size(), 1u) << log.joined();
		EXPECT_EQ(log.count(" ERROR["), 1u) << log.joined();
		EXPECT_EQ(tracks(), 0u);
		EXPECT_TRUE(rows().empty());
		EXPECT_EQ(counters.value("tak_refused"), c.refused ? 1 : 0);
		EXPECT_EQ(counters.host().refused, c.refused ? 1u : 0u);
		EXPECT_EQ(counters.host().xml_failed, 0u);
	}
}

// Uids that differ only after a NUL keep apart: neither is taken.
TEST_F(CotTak, UidsThatDifferAfterANulShareNoTrack)
{
	LogCapture log;
	handle(v1(tak_message(cot_event(std::string("H-1\0a", 5), "a-h"))));
	handle(v1(tak_message(cot_event(std::string("H-1\0b", 5), "a-h"))));
	handle(v1(tak_message(cot_event("H-1", "a-h"))));
	EXPECT_EQ(log.count(at_loop("Cannot decode the TAK protocol v1 message: ")), 2u) << log.joined();
	EXPECT_EQ(tracks(), 1u);
	EXPECT_EQ(rows().size(), 1u);
}

TEST_F(CotTak, ControlMessagesAreADebugLineAlone)
{
	const std::string control = v1(bytes_field(1, u64_field(1, 1) + u64_field(2, 1)));
	{
		LogCapture log;
		handle(control);
		EXPECT_EQ(log.joined(), "");
	}
	zelq_test::ScopedDebug debug(10);
	LogCapture log;
	handle(control);
	EXPECT_EQ(log.count(at_loop("TAK protocol control message, no event: '\\xbf\\x01\\xbf\\x0a\\x04\\x08\\x01\\x10\\x01'")),
		1u)
		<< log.joined();
	EXPECT_EQ(log.count(" ERROR["), 0u);
	EXPECT_EQ(tracks(), 0u);
	EXPECT_TRUE(rows().empty());
}

// Messages larger than a report's own space, on each way through the
// handler: every block the decoder took from the heap is back when the
// handler returns.
TEST_F(CotTak, LargeMessagesLeaveNoHeapBlockBehind)
{
	const std::string large_detail = bytes_field(15, bytes_field(1, std::string(60000, 'r')));
	const struct {
		const char *what;
		std::string bytes;
	} cases[] = {
		{"hostile report", v1(tak_message(cot_event("BIG-H", "a-h-G") + large_detail))},
		{"friendly report", v1(tak_message(cot_event("BIG-F", "a-f-G") + large_detail))},
		{"no uid", v1(tak_message(cot_event("", "a-h-G") + large_detail))},
		{"control beside unknown fields", v1(bytes_field(1, bytes_field(7, std::string(60000, 'c'))))},
		{"uid not UTF-8", v1(tak_message(cot_event("BIG-\xff", "a-h-G") + large_detail))},
	};
	zelq_log_stderr(0);  // the refused ones are logged whole
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		LogCapture log;
		size_t made_before = 0;
		{
			std::lock_guard<std::mutex> lock(g_blocks_mutex);
			g_tak_blocks.clear();
			made_before = g_tak_blocks_made;
		}
		handle(c.bytes);
		std::lock_guard<std::mutex> lock(g_blocks_mutex);
		EXPECT_GT(g_tak_blocks_made, made_before) << "the message fit the report's own space";
		EXPECT_EQ(g_tak_blocks.size(), 0u) << "blocks the decoder took and did not give back";
	}
	zelq_log_stderr(1);
	EXPECT_EQ(rows().size(), 1u);
}

TEST_F(CotTak, ControlLinesFollowTheLevelsOfTheModuleAndOfTheDecodersFile)
{
	const std::string control = v1(bytes_field(1, u64_field(1, 1)));
	const struct {
		const char *name;
		bool shown;
	} cases[] = {
		{"mod_sensor_cot", true},
		{"mod_sensor_cot.cpp", true},  // the module's one file before it was split
		{"cot_tak.cpp", true},
		{"cot_message.cpp", false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		zelq_test::ScopedDebug debug(0, ZELQ_OPT_DEBUG_MODULE);
		zelq_debug_set_by_module(c.name, 10);
		LogCapture log;
		handle(control);
		zelq_debug_set_by_module(c.name, -1);
		EXPECT_EQ(log.count(at_loop("TAK protocol control message, no event: ")), c.shown ? 1u : 0u)
			<< log.joined();
	}
}

TEST_F(CotTak, XmlSettingRefusesV1AsBefore)
{
	start({{"TAK_PROTOCOL", "xml"}});
	LogCapture log;
	handle(v1(tak_message(cot_event("H-1", "a-h-G"))));
	EXPECT_EQ(log.count(at_loop("Wrong content of message: '")), 1u) << log.joined();
	EXPECT_EQ(tracks(), 0u);
	EXPECT_TRUE(rows().empty());
	// XML still goes through.
	handle("<event uid=\"X-1\" type=\"a-h-G\"><point lat=\"1.5\" lon=\"2.5\"/></event>");
	EXPECT_EQ(rows().size(), 1u);
}

TEST(CotTakSetting, AutoByDefaultXmlOnRequestOtherwiseTheStartStops)
{
	const struct {
		const char *value;  // null: no key
		int decode_tak;     // -1: init fails
	} cases[] = {{nullptr, 1}, {"auto", 1}, {"AUTO", 1}, {"xml", 0}, {"Xml", 0}, {"v1", -1}, {"", -1}, {"auto,xml", -1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value ? c.value : "(none)");
		std::vector<std::pair<std::string, std::string>> variables = {{"UDP_LISTEN_PORT", "8087"}};
		if (c.value)
			variables.emplace_back("TAK_PROTOCOL", c.value);
		auto config = zelq_test::make_category(variables);
		LogCapture log;
		void *record = nullptr;
		const int result = cot_sensor_init(config.get(), "1a2b", &record);
		if (c.decode_tak < 0) {
			EXPECT_EQ(result, -1);
			EXPECT_EQ(record, nullptr);
			EXPECT_EQ(log.count(std::string("cot_sensor_init: Invalid 'TAK_PROTOCOL' value: '") + c.value +
					    "' (auto to read TAK protocol v1 datagrams and XML, or xml for XML alone)"),
				1u)
				<< log.joined();
		} else {
			ASSERT_EQ(result, 0);
			EXPECT_EQ(static_cast<cot_sensor *>(record)->settings.decode_tak, c.decode_tak);
			EXPECT_EQ(log.joined(), "");
		}
		cot_sensor_destroy(record);
	}
}

}  // namespace
