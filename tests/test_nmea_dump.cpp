// Record dumps, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "nmea.h"
#include "support.h"
#include "zelq/memory.h"
#include "zelq/strings.h"

namespace {

// Takes the dump's text and frees the dump.
std::string take(struct zelq_str *dump)
{
	// EXPECT_NE records the failure but does not stop the function, so the null check below is
	// still needed.
	EXPECT_NE(dump, nullptr);
	if (!dump)
		return {};
	// The length is passed explicitly, so a stray NUL inside the dump would show up in the
	// comparison. The text is copied before the dump is freed.
	std::string text(zelq_str_buffer(dump), zelq_str_strlen(dump));
	zelq_free(dump);
	return text;
}

// The date fields stay zero, which does no harm because the dumps print the time of day only.
struct tm time_of_day(int hour, int minute, int second)
{
	struct tm tm {};
	tm.tm_hour = hour;
	tm.tm_min = minute;
	tm.tm_sec = second;
	return tm;
}

// A record as written and the same position parsed from its sentence dump
// alike.
TEST(NmeaDump, Ragll)
{
	// Six decimals: 49 + 16.45 / 60 gives 49.274167, and 123 + 11.12 / 60 gives 123.185333,
	// negative for W.
	const char *const vancouver = "$RAGLL:\n\tlat:\t49.274167\n\tlon:\t-123.185333\n\ttime:\t22:54:44\n\tfixed:\tA\n";
	struct nmea_RAGLL_message parsed {};
	ASSERT_EQ(nmea_RAGLL_parse("$RAGLL,4916.45,N,12311.12,W,225444,A,", &parsed), 0);
	struct Case {
		const char *what;
		struct nmea_RAGLL_message message;
		const char *expected;
	};
	// In the last case -0.0000004 rounds to zero at six decimals but keeps its minus sign.
	const Case cases[] = {
		{"as written", {49.274166666666666, -123.18533333333333, time_of_day(22, 54, 44), 'A'}, vancouver},
		{"parsed", parsed, vancouver},
		{"a negative zero and no fix", {0, -0.0000004, time_of_day(1, 2, 3), 'V'},
			"$RAGLL:\n\tlat:\t0.000000\n\tlon:\t-0.000000\n\ttime:\t01:02:03\n\tfixed:\tV\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(take(nmea_dump_RAGLL_message(&c.message)), c.expected);
	}
}

TEST(NmeaDump, Rattm)
{
	struct nmea_RATTM_message m;
	// The status in the dump is the T after the empty name field, not one of the two reference
	// letters before it.
	ASSERT_EQ(nmea_RATTM_parse("$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,010203.00,A", &m), 0);
	EXPECT_EQ(take(nmea_dump_RATTM_message(&m)),
		"$RATTM:\n"
		"\ttrack_id:\t11\n"
		"\ttarget_rate:\t0.500000\n"
		"\tbearing:\t36.100000\n"
		"\tspeed:\t10.600000\n"
		"\tcourse:\t0.700000\n"
		"\tapproach:\t-0.200000\n"
		"\ttime_to_approach:\t12.300000\n"
		"\tunits:\tN\n"
		"\tstatus:\tT\n"
		"\ttime:\t01:02:03\n");
}

// Far past the first 128 bytes: the text grows and nothing is cut.
TEST(NmeaDump, GrowsPastItsFirstCapacity)
{
	struct nmea_RATTM_message m {};
	// The longest 64-bit decimal, 20 characters with its sign.
	m.track_id = INT64_MIN;
	m.target_rate = 1e300;
	m.units = 'K';
	m.status = 'L';
	m.time = time_of_day(23, 59, 59);
	// The double nearest to 1e300 written out in full: 301 digits before the point and six after
	// it.
	const std::string big =
		"1000000000000000052504760255204420248704468581108159154915854115511802457988908195786371375080447864043704443832883878176942523235360430575644792184786706982848"
		"387200926575803737830233794788090059368953234970799945081119038967640880074652742780142494579258788820056842838115669472196386865459400540160.000000";
	EXPECT_EQ(take(nmea_dump_RATTM_message(&m)),
		"$RATTM:\n\ttrack_id:\t-9223372036854775808\n\ttarget_rate:\t" + big +
			"\n\tbearing:\t0.000000\n\tspeed:\t0.000000\n\tcourse:\t0.000000\n\tapproach:\t0.000000\n"
			"\ttime_to_approach:\t0.000000\n\tunits:\tK\n\tstatus:\tL\n\ttime:\t23:59:59\n");
}

TEST(NmeaDump, NullRecord)
{
	zelq_test::LogCapture log;
	// A null record yields no dump, so there is nothing to free, and each call logs which kind of
	// record was missing.
	EXPECT_EQ(nmea_dump_RATTM_message(nullptr), nullptr);
	EXPECT_EQ(nmea_dump_RAGLL_message(nullptr), nullptr);
	EXPECT_TRUE(log.contains("No $RATTM record to dump"));
	EXPECT_TRUE(log.contains("No $RAGLL record to dump"));
}

}  // namespace
