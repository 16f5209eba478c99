// $RATTM and $RAGLL parsing, the time and coordinate rules, and the hand
// scanner held against sscanf with the same templates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "nmea.h"
#include "nmea_internal.h"

namespace {

// The two empty fields are the target name and the reference target. The T between them is the
// status, while the T after the bearing and the one after the course are fixed reference letters.
const char kRattm[] = "$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,123519.00,A";
const char kRagll[] = "$RAGLL,4916.45,N,12311.12,W,225444,A,";

struct tm utc_now()
{
	time_t now = time(nullptr);
	struct tm tm {};
	gmtime_r(&now, &tm);
	return tm;
}

// The time of day is left out on purpose, because the parsed one comes from the sentence and not
// from the clock.
bool same_date(const struct tm &a, const struct tm &b)
{
	return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday && a.tm_wday == b.tm_wday &&
		a.tm_yday == b.tm_yday;
}

// The date fields hold today's UTC date (either side of a midnight that
// falls during the call).
void expect_today(const struct tm &before, const struct tm &parsed, const struct tm &after)
{
	// The clock is read on both sides of the call, so one of the two dates must match even if
	// midnight passes in between. The message turns tm_year, counted from 1900, and tm_mon,
	// counted from 0, into a readable date.
	EXPECT_TRUE(same_date(parsed, before) || same_date(parsed, after))
		<< parsed.tm_year + 1900 << "-" << parsed.tm_mon + 1 << "-" << parsed.tm_mday;
}

void expect_time_of_day(const struct tm &tm, int hour, int minute, int second)
{
	EXPECT_EQ(tm.tm_hour, hour);
	EXPECT_EQ(tm.tm_min, minute);
	EXPECT_EQ(tm.tm_sec, second);
}

TEST(NmeaParse, RattmExample)
{
	struct nmea_RATTM_message m;
	memset(&m, 0, sizeof m);
	struct tm before = utc_now();
	ASSERT_EQ(nmea_RATTM_parse(kRattm, &m), 0);
	struct tm after = utc_now();
	EXPECT_EQ(m.track_id, 11);
	// Exact comparison is intended: the parser must reach the same double as the compiler does for
	// the same decimal text.
	EXPECT_EQ(m.target_rate, 0.5);
	EXPECT_EQ(m.bearing, 36.1);
	EXPECT_EQ(m.speed, 10.6);
	EXPECT_EQ(m.course, 0.7);
	EXPECT_EQ(m.approach, -0.2);
	EXPECT_EQ(m.time_to_approach, 12.3);
	EXPECT_EQ(m.units, 'N');
	EXPECT_EQ(m.status, 'T');
	expect_time_of_day(m.time, 12, 35, 19);
	expect_today(before, m.time, after);
}

TEST(NmeaParse, RagllExample)
{
	struct nmea_RAGLL_message m;
	memset(&m, 0, sizeof m);
	struct tm before = utc_now();
	ASSERT_EQ(nmea_RAGLL_parse(kRagll, &m), 0);
	struct tm after = utc_now();
	// The tolerance is half a unit in the sixth decimal, the precision of the constants written
	// here.
	EXPECT_NEAR(m.lat, 49.274167, 5e-7);
	EXPECT_NEAR(m.lon, -123.185333, 5e-7);
	// This one is exact, so the parser has to add the degrees to minutes / 60 without another
	// rounding on the way.
	EXPECT_EQ(m.lat, 49 + 16.45 / 60);
	EXPECT_EQ(m.fixed, 'A');
	expect_time_of_day(m.time, 22, 54, 44);
	expect_today(before, m.time, after);
}

TEST(NmeaParse, RattmVariants)
{
	struct Case {
		const char *sentence;
		int expected;
	};
	// The units letter may be any character, even a blank, whereas the reference letters must be
	// T. The time " 12351" passes because its blank counts as the sixth character, while "12351"
	// has only five.
	const Case cases[] = {
		{kRattm, 0},
		// What follows the time text is never looked at.
		{"$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,123519", 0},
		{"$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,123519,A,*7F", 0},
		// Numbers skip white space and take a sign.
		{"$RATTM, 11,+0.5,\t36.1,T, 10.6,0.7,T,-0.2,12.3,N,,T,,123519.00,A", 0},
		{"$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3, ,,T,,123519.00,A", 0},
		{"$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,, 12351,A", 0},
		// A target name, or R for a bearing or course reference.
		{"$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,TGT1,T,,123519.00,A", -1},
		{"$RATTM,11,0.5,36.1,R,10.6,0.7,T,-0.2,12.3,N,,T,,123519.00,A", -1},
		{"$RATTM,11,0.5,36.1,T,10.6,0.7,R,-0.2,12.3,N,,T,,123519.00,A", -1},
		// A reference target, a missing or non-numeric number.
		{"$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,R,123519.00,A", -1},
		{"$RATTM,,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,123519.00,A", -1},
		{"$RATTM,11,0.5,36.1,T,,0.7,T,-0.2,12.3,N,,T,,123519.00,A", -1},
		{"$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,x,N,,T,,123519.00,A", -1},
		{"$RATTM,1.5,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,123519.00,A", -1},
		// An empty, short or impossible time; a sentence cut short.
		{"$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,,A", -1},
		{"$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,12351,A", -1},
		{"$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,126000,A", -1},
		{"$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,", -1},
		{"$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N", -1},
		{"$RATTN,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,123519.00,A", -1},
		{"", -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.sentence);
		// Left uninitialised, since only the return value is checked here.
		struct nmea_RATTM_message m;
		EXPECT_EQ(nmea_RATTM_parse(c.sentence, &m), c.expected);
	}
}

TEST(NmeaParse, RagllVariants)
{
	// The position is compared for refused sentences as well, so lat and lon record what a failed
	// parse leaves behind.
	struct Case {
		const char *sentence;
		int expected;
		double lat;
		double lon;
	};
	const double lat = 49 + 16.45 / 60;
	const double lon = 123 + 11.12 / 60;
	// A bad time such as 240000 leaves both coordinates at 0, while a bad longitude leaves the
	// latitude stored. The time therefore has to be checked before any coordinate is written. The
	// letter after the time is required too: a sentence that ends in "225444," fails.
	const Case cases[] = {
		{kRagll, 0, lat, -lon},
		// S and W are negative on either coordinate, anything else positive.
		{"$RAGLL,4916.45,S,12311.12,E,225444,A,", 0, -lat, lon},
		{"$RAGLL,4916.45,W,12311.12,S,225444,A,", 0, -lat, -lon},
		{"$RAGLL,4916.45,n,12311.12,w,225444,V,", 0, lat, lon},
		{"$RAGLL,4916.45,N,12311.12,W,225444.50,A", 0, lat, -lon},
		{"$RAGLL,0916.45,N,00011.12,W,225444,A,", 0, 9 + 16.45 / 60, -11.12 / 60},
		// Only minutes before the ".": zero whole degrees.
		{"$RAGLL,16.45,N,11.12,W,225444,A,", 0, 16.45 / 60, -11.12 / 60},
		// No "." or fewer than two characters before it.
		{"$RAGLL,4916,N,12311.12,W,225444,A,", -1, 0, 0},
		{"$RAGLL,6.45,N,12311.12,W,225444,A,", -1, 0, 0},
		{"$RAGLL,.45,N,12311.12,W,225444,A,", -1, 0, 0},
		// The latitude is stored before the longitude fails.
		{"$RAGLL,4916.45,N,12311,W,225444,A,", -1, lat, 0},
		// An empty time field does not convert; nor does an empty position.
		{"$RAGLL,4916.45,N,12311.12,W,,A,", -1, 0, 0},
		{"$RAGLL,,N,12311.12,W,225444,A,", -1, 0, 0},
		{"$RAGLL,4916.45,N,12311.12,W,240000,A,", -1, 0, 0},
		{"$RAGLL,4916.45,N,12311.12,W,225444", -1, 0, 0},
		{"$RAGLL,4916.45,N,12311.12,W,225444,", -1, 0, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.sentence);
		struct nmea_RAGLL_message m;
		// The zeros are what the table expects wherever the parser stores nothing.
		memset(&m, 0, sizeof m);
		EXPECT_EQ(nmea_RAGLL_parse(c.sentence, &m), c.expected);
		EXPECT_EQ(m.lat, c.lat);
		EXPECT_EQ(m.lon, c.lon);
	}
}

TEST(NmeaParse, TimeTexts)
{
	struct Case {
		const char *text;
		int expected;
		// An hour of -1 means that the time of day is not compared.
		int hour, minute, second;
	};
	// The text is read as one number and split by hundreds: 123519 gives 12, 35 and 19. The fields
	// are filled in before the checks, so refused texts have expected values too: "12351" gives 1,
	// 23 and 51 but is one character short. "-123519" wraps to the unsigned 32-bit value
	// 4294843777, which splits into 429484, 37 and 77.
	const Case cases[] = {
		{"123519", 0, 12, 35, 19},
		{"123519.00", 0, 12, 35, 19},
		{"000000", 0, 0, 0, 0},
		{"235959", 0, 23, 59, 59},
		{"12351", -1, 1, 23, 51},
		{"240000", -1, 24, 0, 0},
		{"126000", -1, 12, 60, 0},
		{"123560", -1, 12, 35, 60},
		// Six characters consumed, the blank or sign included.
		{" 12351", 0, 1, 23, 51},
		{"+12351", 0, 1, 23, 51},
		{"-123519", -1, 429484, 37, 77},
		// Only the low 32 bits count: 2^32 + 123519.
		{"4295090815", 0, 12, 35, 19},
		{"abcdef", -1, 0, 0, 0},
		{"", -1, -1, -1, -1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "time text \"" << c.text << "\"");
		struct tm before = utc_now();
		struct tm parsed {};
		EXPECT_EQ(nmea_parse_time(c.text, &parsed), c.expected);
		struct tm after = utc_now();
		// The date is expected even when the text is refused, the empty text included.
		expect_today(before, parsed, after);
		if (c.hour >= 0)
			expect_time_of_day(parsed, c.hour, c.minute, c.second);
	}
}

// The date comes from arithmetic, not gmtime_r; both must agree on every
// day, leap days and century years included, either side of 1970.
TEST(NmeaParse, CalendarMatchesGmtime)
{
	// A failed ASSERT leaves only the lambda, so the loops below go on to the next time.
	auto expect_same = [](time_t t) {
		struct tm ours {}, theirs {};
		nmea_utc_calendar_time(t, &ours);
		ASSERT_NE(gmtime_r(&t, &theirs), nullptr);
		// The fields are compared one by one because tm_zone is a pointer: two equal zone names
		// may lie at different addresses, so the text is what counts.
		bool same = ours.tm_year == theirs.tm_year && ours.tm_mon == theirs.tm_mon &&
			ours.tm_mday == theirs.tm_mday && ours.tm_hour == theirs.tm_hour &&
			ours.tm_min == theirs.tm_min && ours.tm_sec == theirs.tm_sec &&
			ours.tm_wday == theirs.tm_wday && ours.tm_yday == theirs.tm_yday &&
			ours.tm_isdst == theirs.tm_isdst && ours.tm_gmtoff == theirs.tm_gmtoff &&
			strcmp(ours.tm_zone, theirs.tm_zone) == 0;
		ASSERT_TRUE(same) << "time " << t;
	};
	// Pairs on either side of a day boundary. -1 is the last second of 1969-12-31, so the day
	// number must round down; rounding towards zero would put it in 1970. 2100 is no leap year, so
	// the second after 2100-02-28 23:59:59 falls on March 1. 2147483647 and 2147483648 straddle
	// the signed 32-bit limit.
	const time_t edges[] = {0, -1, 86399, 86400, -86400, -86401, 951782400 /* 2000-02-29 */,
		4107542399 /* 2100-02-28 23:59:59 */, 4107542400, 2147483647, 2147483648, -2208988800 /* 1900 */};
	for (time_t t : edges)
		expect_same(t);
	// Every day from 1582 to 2500, at a time of day that moves 7 s a day.
	for (time_t t = -12219292800; t < 16725225600; t += 86407)
		expect_same(t);
}

TEST(NmeaParse, Coordinates)
{
	struct Case {
		const char *text;
		int expected;
		int degrees;
		double minutes;
		// What the call leaves in the text. On success it is cut two characters before the first
		// ".", so "4916.45" becomes "49" once 16.45 has been read as the minutes. "16.45" becomes
		// empty, which gives 0 degrees. A refused text stays as it was.
		const char *left;
	};
	// A minus sign goes to the degrees only: "-4916.45" gives -49 and plain 16.45. In "4916.45.1"
	// the first "." decides the split and the minutes end at the second.
	const Case cases[] = {
		{"4916.45", 0, 49, 16.45, "49"},
		{"12311.12", 0, 123, 11.12, "123"},
		{"16.45", 0, 0, 16.45, ""},
		{"-4916.45", 0, -49, 16.45, "-49"},
		{"4916.", 0, 49, 16, "49"},
		{"4916.45.1", 0, 49, 16.45, "49"},
		{"4916", -1, 0, 0, "4916"},
		{"", -1, 0, 0, ""},
		{"6.45", -1, 0, 0, "6.45"},
		{".45", -1, 0, 0, ".45"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "coordinate \"" << c.text << "\"");
		// The parser shortens the text in place, so it needs a writable buffer and not the literal
		// from the table.
		char text[NMEA_TEXT_SIZE] = {};
		strcpy(text, c.text);
		// Starts with minutes 1.0 and degrees 1, so that the zeros expected after a refusal prove
		// that the parser reset both.
		struct nmea_coordinate coordinate {1.0, 1};
		EXPECT_EQ(nmea_parse_coordinate(text, &coordinate), c.expected);
		EXPECT_EQ(coordinate.degrees, c.degrees);
		EXPECT_EQ(coordinate.minutes, c.minutes);
		EXPECT_STREQ(text, c.left);
	}
}

TEST(NmeaParse, SentenceIsLeftUnchanged)
{
	const std::string rattm = kRattm;
	const std::string ragll = kRagll;
	std::vector<char> rattm_copy(rattm.begin(), rattm.end() + 1);
	std::vector<char> ragll_copy(ragll.begin(), ragll.end() + 1);
	struct nmea_RATTM_message t;
	struct nmea_RAGLL_message g;
	ASSERT_EQ(nmea_RATTM_parse(rattm_copy.data(), &t), 0);
	ASSERT_EQ(nmea_RAGLL_parse(ragll_copy.data(), &g), 0);
	// The parsers were given writable copies, so a separator overwritten during parsing would show
	// up here.
	EXPECT_STREQ(rattm_copy.data(), kRattm);
	EXPECT_STREQ(ragll_copy.data(), kRagll);
}

TEST(NmeaParse, NullArguments)
{
	struct nmea_RATTM_message t;
	struct nmea_RAGLL_message g;
	// Each argument is null once while the other is valid, so one check cannot hide the lack of
	// the other.
	EXPECT_EQ(nmea_RATTM_parse(nullptr, &t), -1);
	EXPECT_EQ(nmea_RATTM_parse(kRattm, nullptr), -1);
	EXPECT_EQ(nmea_RAGLL_parse(nullptr, &g), -1);
	EXPECT_EQ(nmea_RAGLL_parse(kRagll, nullptr), -1);
}

// The scanner's count, values (bit for bit) and texts against sscanf's.
// Every field starts from the same filler on both sides, so a field written
// by one side only shows up as well.
void expect_rattm_scan_like_sscanf(const char *sentence)
{
	struct nmea_RATTM_message ours, theirs;
	char our_time[NMEA_TEXT_SIZE], their_time[NMEA_TEXT_SIZE];
	memset(&ours, 0x5a, sizeof ours);
	memset(&theirs, 0x5a, sizeof theirs);
	memset(our_time, 0x5a, sizeof our_time);
	memset(their_time, 0x5a, sizeof their_time);
	// The scanner returns the time as text and leaves the time member alone; turning it into a
	// time is a later step.
	int our_count = nmea_scan_RATTM(sentence, &ours, our_time);
	int their_count = sscanf(sentence, NMEA_RATTM_TEMPLATE, &theirs.track_id, &theirs.target_rate,
		&theirs.bearing, &theirs.speed, &theirs.course, &theirs.approach, &theirs.time_to_approach,
		&theirs.units, &theirs.status, their_time);
	// The count must agree for an empty sentence as well, where sscanf returns EOF and not 0.
	EXPECT_EQ(our_count, their_count);
	// Stops short of the time member, which neither side writes. Padding holds the same filler in
	// both records and cannot cause a difference.
	EXPECT_EQ(memcmp(&ours, &theirs, offsetof(nmea_RATTM_message, time)), 0);
	// The whole buffer is compared, so the scanner may not touch the bytes behind the closing NUL,
	// not even to clear them.
	EXPECT_EQ(memcmp(our_time, their_time, sizeof our_time), 0);
}

void expect_ragll_scan_like_sscanf(const char *sentence)
{
	// The rows hold latitude, longitude and time; the letters are the two hemispheres and the fix.
	// The arguments below alternate between text and letter, as the fields of the sentence do.
	char ours[3][NMEA_TEXT_SIZE], theirs[3][NMEA_TEXT_SIZE];
	char our_letters[3], their_letters[3];
	memset(ours, 0x5a, sizeof ours);
	memset(theirs, 0x5a, sizeof theirs);
	memset(our_letters, 0x5a, sizeof our_letters);
	memset(their_letters, 0x5a, sizeof their_letters);
	int our_count = nmea_scan_RAGLL(sentence, ours[0], &our_letters[0], ours[1], &our_letters[1], ours[2],
		&our_letters[2]);
	int their_count = sscanf(sentence, NMEA_RAGLL_TEMPLATE, theirs[0], &their_letters[0], theirs[1],
		&their_letters[1], theirs[2], &their_letters[2]);
	EXPECT_EQ(our_count, their_count);
	EXPECT_EQ(memcmp(ours, theirs, sizeof ours), 0);
	EXPECT_EQ(memcmp(our_letters, their_letters, sizeof our_letters), 0);
}

TEST(NmeaScan, RattmLikeSscanf)
{
	const std::string tail = ",0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,123519.00,A";
	// The values lie at and just beyond the limits of a signed 64-bit integer, with some far
	// longer ones. 18446744073709551617 is 2^64 + 1 and would turn into 1 if the scanner let its
	// sum wrap around.
	const char *track_ids[] = {"11", "+11", "-11", " \t\n11", "0x1F", "007", "9223372036854775807",
		"9223372036854775808", "-9223372036854775808", "-9223372036854775809", "99999999999999999999999",
		"-92233720368547758081", "92233720368547758070", "18446744073709551617",
		"-", "+", " ", "", "x"};
	for (const char *id : track_ids) {
		std::string sentence = "$RATTM," + std::string(id) + tail;
		SCOPED_TRACE(sentence);
		expect_rattm_scan_like_sscanf(sentence.c_str());
	}
	// Besides plain numbers there are exponents without digits ("1e", "1e+"), hexadecimal floats,
	// and whole or broken spellings of inf and nan. 1e400 overflows and -1e-400 underflows.
	// 9007199254740993 is 2^53 + 1, halfway between two doubles, so it tests the rounding. The
	// expected results come from the sscanf of the machine that runs the test.
	const char *numbers[] = {"0.5", "-0.5", "+.5", "5.", ".", "-.", "1e5", "1E-5", "1e", "1e+", "1e+-5",
		"1.5e3.2", "0x1p3", "0x1P-3", "0x.8", "0x", "-0x", "0xp3", "0x.p", "0X1G", "inf", "-INF", "infinity",
		"+Infinity", "infi", "infinite", "nan", "-NaN", "nan(123)", "na", "n", "i", "-", "+", " -1.25",
		"123456789012345678901234567890", "0.000000000000000000000000000001", "1e400", "-1e-400",
		"4.9406564584124654e-324", "2.2250738585072011e-308", "9007199254740993", "0.1000000000000000055511151231257827",
		"123456789012345.6", "12345678901234.56"};
	for (const char *number : numbers) {
		std::string sentence = "$RATTM,11," + std::string(number) + ",36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,123519,A";
		SCOPED_TRACE(sentence);
		expect_rattm_scan_like_sscanf(sentence.c_str());
	}
	// Sentences cut off at various points, where the count and the untouched fields matter most.
	// One has a 20-digit time, and the last has commas in the places of the letters.
	const char *whole[] = {kRattm, "", "$", "$RATTM", "$RATTM,", "$RATTM,  ", "$RATTM,1", "$RATTM,1,",
		"$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,", "$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N",
		"$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,",
		"$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,12345678901234567890,A",
		"$RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,,,,,1,"};
	for (const char *sentence : whole) {
		SCOPED_TRACE(sentence);
		expect_rattm_scan_like_sscanf(sentence);
	}
}

TEST(NmeaScan, RagllLikeSscanf)
{
	// Here the fields are empty, blank or overlong, or hold two letters where one belongs. In
	// "$RAGLL,4916.45,," a comma stands where the hemisphere letter is read.
	const char *sentences[] = {kRagll, "", "$RAGLL", "$RAGLL,", "$RAGLL,,", "$RAGLL,4916.45",
		"$RAGLL,4916.45,", "$RAGLL,4916.45,,", "$RAGLL,4916.45,N,12311.12,W,,A,",
		"$RAGLL,4916.45,N,12311.12,W,225444,A", "$RAGLL, 4916.45 , ,12311.12,\t,225444, ,",
		"$RAGLL,0123456789abcdefghij,N,12311.12,W,225444,A,", "$RAGLL,4916.45,N,12311.12,W,225444,",
		"$RAGLL,4916.45,NN,12311.12,W,225444,A,"};
	for (const char *sentence : sentences) {
		SCOPED_TRACE(sentence);
		expect_ragll_scan_like_sscanf(sentence);
	}
}

}  // namespace
