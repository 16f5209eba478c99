// TAK Protocol v1 mesh datagrams: the decoder on a table of hand-encoded
// inputs, and the sensor's handling of them read back from a real audit
// store. The inputs are written byte by byte here, not by protobuf-c, so
// the decoder is judged against the wire format itself.
#include <gtest/gtest.h>
#include <jansson.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cot_internal.h"
#include "cot_tak.h"
#include "cot_test_support.h"
#include "support.h"

using zelq_test::LogCapture;

namespace {

// ---- The wire format, by hand ----

enum Wire { kVarint = 0, kFixed64 = 1, kBytes = 2, kFixed32 = 5 };

std::string varint(uint64_t value)
{
	std::string out;
	do {
		unsigned char byte = value & 0x7fu;
		value >>= 7;
		if (value)
			byte |= 0x80u;
		out.push_back(static_cast<char>(byte));
	} while (value);
	return out;
}

std::string key(int field, Wire wire)
{
	return varint(static_cast<uint64_t>(field) << 3 | wire);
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
		{"version 300", "\xbf" + varint(300) + "\xbf" + hostile, COT_TAK_BAD_VERSION, 300},
		{"no second 0xbf", "\xbf\x01\x12" + hostile, COT_TAK_BAD_HEADER, 0},
		// Wrong wire types.
		{"uid as a varint", v1(tak_message(key(5, kVarint) + varint(5) + bytes_field(1, "a-h"))), COT_TAK_UNDECODABLE},
		{"lat as fixed32", v1(tak_message(bytes_field(1, "a-h") + bytes_field(5, "u") + key(10, kFixed32) + "abcd")),
			COT_TAK_UNDECODABLE},
		{"cotEvent as a varint", v1(key(2, kVarint) + varint(1)), COT_TAK_UNDECODABLE},
		{"start time as bytes", v1(tak_message(bytes_field(7, "12345") + bytes_field(5, "u"))), COT_TAK_UNDECODABLE},
		// Oversized varints.
		{"version of eleven bytes", "\xbf" + std::string(10, '\xff') + "\x01\xbf" + hostile, COT_TAK_BAD_HEADER, 0},
		{"version past 64 bits", "\xbf" + std::string(9, '\xff') + "\x02\xbf" + hostile, COT_TAK_BAD_HEADER, 0},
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

TEST(CotTakDecode, XmlIsNoTakDatagram)
{
	const std::string xml = "<event uid=\"u\" type=\"a-h\"/>";
	EXPECT_FALSE(cot_tak_is_tak(xml.data(), xml.size()));
	EXPECT_FALSE(cot_tak_is_tak("", 0));
	// A byte-order mark before XML begins with 0xef, not 0xbf.
	EXPECT_FALSE(cot_tak_is_tak("\xef\xbb\xbf<event/>", 11));
}

TEST(CotTakSetting, AutoByDefaultXmlOnRequestOtherwiseRefused)
{
	const struct {
		const char *value;  // null: no key
		int setting;
	} cases[] = {{nullptr, 1}, {"auto", 1}, {"AUTO", 1}, {"xml", 0}, {"Xml", 0}, {"v1", -1}, {"", -1}};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.value ? c.value : "(none)");
		auto config = c.value ? zelq_test::make_category({{"TAK_PROTOCOL", c.value}})
				      : zelq_test::make_category({});
		LogCapture log;
		EXPECT_EQ(cot_tak_protocol_setting(config.get()), c.setting);
		if (c.setting < 0)
			EXPECT_EQ(log.count(std::string("Bad 'TAK_PROTOCOL' value '") + c.value + "': expected auto or xml"), 1u)
				<< log.joined();
		else
			EXPECT_EQ(log.joined(), "");
	}
}

}  // namespace
