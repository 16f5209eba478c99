// Differential: the toolkit's hand scanner against sscanf with the same
// templates, and its number and calendar conversions against the C
// library's. Any difference in a conversion count or a converted value (bit
// for bit) aborts with both sides printed.
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "nmea.h"
#include "nmea_internal.h"

namespace {

// Prints both results and aborts, so it never returns and the comparison helpers need no code
// after a mismatch.
[[noreturn]] void differ(const char *what, const std::string &input, const std::string &ours,
	const std::string &theirs)
{
	fprintf(stderr, "%s differs for \"%s\": ours %s, reference %s\n", what, input.c_str(), ours.c_str(),
		theirs.c_str());
	abort();
}

// Shows a double as a hexadecimal float and as its raw 64 bits, so values that print alike, such
// as two NaNs with different payloads, can be told apart. 1.0 gives "0x1p+0 (0x3ff0000000000000)".
std::string bits(double value)
{
	uint64_t raw;
	memcpy(&raw, &value, sizeof raw);
	char text[64];
	snprintf(text, sizeof text, "%a (0x%016llx)", value, static_cast<unsigned long long>(raw));
	return text;
}

// The length is bounded by size because a buffer that no conversion reached holds only filler and
// has no terminator.
std::string quoted(const char *text, size_t size)
{
	return "\"" + std::string(text, strnlen(text, size)) + "\"";
}

// Takes long so that counts, characters and the calendar's offset all pass through one check.
void same_int(const char *what, const std::string &input, long ours, long theirs)
{
	if (ours != theirs)
		differ(what, input, std::to_string(ours), std::to_string(theirs));
}

// Bit for bit; two NaNs with the same bits are the same.
void same_double(const char *what, const std::string &input, double ours, double theirs)
{
	if (memcmp(&ours, &theirs, sizeof ours) != 0)
		differ(what, input, bits(ours), bits(theirs));
}

// Compares the whole buffer, not just the text up to its NUL, so a stray write behind the
// terminator counts as a difference too. Both buffers must hold NMEA_TEXT_SIZE bytes.
void same_text(const char *what, const std::string &input, const char *ours, const char *theirs)
{
	if (memcmp(ours, theirs, NMEA_TEXT_SIZE) != 0)
		differ(what, input, quoted(ours, NMEA_TEXT_SIZE), quoted(theirs, NMEA_TEXT_SIZE));
}

// Both sides start from the same filler, so a field written by one side
// only differs too.
void compare_rattm(const std::string &input)
{
	struct nmea_RATTM_message ours, theirs;
	char our_time[NMEA_TEXT_SIZE], their_time[NMEA_TEXT_SIZE];
	memset(&ours, 0x5a, sizeof ours);
	memset(&theirs, 0x5a, sizeof theirs);
	memset(our_time, 0x5a, sizeof our_time);
	memset(their_time, 0x5a, sizeof their_time);
	const char *s = input.c_str();
	int our_count = nmea_scan_RATTM(s, &ours, our_time);
	// The pointers must stay in the order of the template's conversions.
	int their_count = sscanf(s, NMEA_RATTM_TEMPLATE, &theirs.track_id, &theirs.target_rate, &theirs.bearing,
		&theirs.speed, &theirs.course, &theirs.approach, &theirs.time_to_approach, &theirs.units,
		&theirs.status, their_time);
	// The fields below are compared whatever the count was: one that neither side reached still
	// holds the same filler on both.
	same_int("RATTM count", input, our_count, their_count);
	same_int("RATTM track_id", input, ours.track_id, theirs.track_id);
	same_double("RATTM target_rate", input, ours.target_rate, theirs.target_rate);
	same_double("RATTM bearing", input, ours.bearing, theirs.bearing);
	same_double("RATTM speed", input, ours.speed, theirs.speed);
	same_double("RATTM course", input, ours.course, theirs.course);
	same_double("RATTM approach", input, ours.approach, theirs.approach);
	same_double("RATTM time_to_approach", input, ours.time_to_approach, theirs.time_to_approach);
	same_int("RATTM units", input, ours.units, theirs.units);
	same_int("RATTM status", input, ours.status, theirs.status);
	same_text("RATTM time text", input, our_time, their_time);
}

// Declared here because compare_ragll passes its scanned texts on to both.
void compare_coordinate(const std::string &input, const char *text);
void compare_time(const std::string &input, const char *text);

void compare_ragll(const std::string &input)
{
	char ours[3][NMEA_TEXT_SIZE], theirs[3][NMEA_TEXT_SIZE];
	char our_letters[3], their_letters[3];
	memset(ours, 0x5a, sizeof ours);
	memset(theirs, 0x5a, sizeof theirs);
	memset(our_letters, 0x5a, sizeof our_letters);
	memset(their_letters, 0x5a, sizeof their_letters);
	const char *s = input.c_str();
	int our_count = nmea_scan_RAGLL(s, ours[0], &our_letters[0], ours[1], &our_letters[1], ours[2],
		&our_letters[2]);
	int their_count = sscanf(s, NMEA_RAGLL_TEMPLATE, theirs[0], &their_letters[0], theirs[1],
		&their_letters[1], theirs[2], &their_letters[2]);
	same_int("RAGLL count", input, our_count, their_count);
	const char *names[] = {"RAGLL latitude", "RAGLL longitude", "RAGLL time"};
	const char *letters[] = {"RAGLL latitude letter", "RAGLL longitude letter", "RAGLL fixed"};
	for (int i = 0; i < 3; ++i) {
		same_text(names[i], input, ours[i], theirs[i]);
		same_int(letters[i], input, our_letters[i], their_letters[i]);
	}
	// The texts the parser goes on to read, against the C library's
	// conversions.
	for (int i = 0; i < 3 && our_count >= 2 * i + 1; ++i) {
		// Texts and letters alternate, so text i is conversion 2 * i + 1. A count of 3 means texts
		// 0 and 1 were written while text 2 is still filler without a terminator, and must not be
		// read. Each text goes to both converters, whichever field it came from.
		compare_coordinate(input, ours[i]);
		compare_time(input, ours[i]);
	}
}

// The reference takes the minutes from two characters before the dot and the degrees from what
// stands ahead of them: "4807.038" gives 7.038 minutes and 48 degrees.
void compare_coordinate(const std::string &input, const char *text)
{
	// The parser gets a writable copy because the text it leaves behind is compared as well. The
	// zeroed arrays and the limit of NMEA_TEXT_SIZE - 1 keep both copies terminated.
	char ours[NMEA_TEXT_SIZE + 1] = {};
	char theirs[NMEA_TEXT_SIZE + 1] = {};
	strncpy(ours, text, NMEA_TEXT_SIZE - 1);
	strncpy(theirs, text, NMEA_TEXT_SIZE - 1);
	struct nmea_coordinate coordinate;
	int result = nmea_parse_coordinate(ours, &coordinate);
	const char *dot = strchr(theirs, '.');
	// Two characters must stand before the dot: "7.5" is refused, while "07.5" passes with no
	// degree digits, which strtol reads as 0.
	int expected = theirs[0] && dot && dot - theirs >= 2 ? 0 : -1;
	same_int("coordinate result", input, result, expected);
	if (expected != 0)
		return;
	// The C library's conversions may set errno on a range error, so it is put back after the
	// reference has run.
	int saved = errno;
	// The minutes have to be read first, as the next step writes a NUL over their first digit to
	// end the degrees.
	double minutes = strtod(dot - 2, nullptr);
	theirs[dot - 2 - theirs] = '\0';
	auto degrees = static_cast<int32_t>(strtol(theirs, nullptr, 10));
	errno = saved;
	same_double("coordinate minutes", input, coordinate.minutes, minutes);
	same_int("coordinate degrees", input, coordinate.degrees, degrees);
	same_text("coordinate text left", input, ours, theirs);
}

// The reference reads the time as one number and splits it by division: "123519" gives 12 hours,
// 35 minutes and 19 seconds.
void compare_time(const std::string &input, const char *text)
{
	struct tm parsed;
	int result = nmea_parse_time(text, &parsed);
	// For an empty text only the result is compared; the parsed fields are not looked at.
	if (!*text) {
		same_int("empty time result", input, result, -1);
		return;
	}
	char *end = nullptr;
	int saved = errno;
	auto v = static_cast<uint32_t>(strtoul(text, &end, 10));
	errno = saved;
	size_t consumed = static_cast<size_t>(end - text);
	// The three limits hold minutes to 59, hours to 23 and seconds to 59. At least six characters
	// must be consumed, which counts leading blanks or a sign but not a fraction.
	int expected = v % 10000 <= 5999 && v <= 239999 && v % 100 <= 59 && consumed >= 6 ? 0 : -1;
	same_int("time result", input, result, expected);
	// The fields must agree for refused times too: "126000" gives -1, yet is still split into 12,
	// 60 and 0.
	same_int("time hours", input, parsed.tm_hour, static_cast<long>(v / 10000));
	same_int("time minutes", input, parsed.tm_min, static_cast<long>(v % 10000 / 100));
	same_int("time seconds", input, parsed.tm_sec, static_cast<long>(v % 100));
}

// The calendar arithmetic against gmtime_r, for times spread over years
// far on both sides of today.
void compare_calendar(const std::string &input, const uint8_t *data, size_t size)
{
	// An input shorter than eight bytes fills part of the number and leaves the rest zero.
	int64_t raw = 0;
	memcpy(&raw, data, size < sizeof raw ? size : sizeof raw);
	// The remainder keeps its sign and stays under 2^42 seconds, about 139,000 years either side
	// of 1970, so the year fits in tm_year.
	time_t t = static_cast<time_t>(raw % (int64_t{1} << 42));
	struct tm ours, theirs;
	memset(&ours, 0, sizeof ours);
	memset(&theirs, 0, sizeof theirs);
	nmea_utc_calendar_time(t, &ours);
	if (!gmtime_r(&t, &theirs))
		return;
	same_int("calendar year", input, ours.tm_year, theirs.tm_year);
	same_int("calendar month", input, ours.tm_mon, theirs.tm_mon);
	same_int("calendar day", input, ours.tm_mday, theirs.tm_mday);
	same_int("calendar hour", input, ours.tm_hour, theirs.tm_hour);
	same_int("calendar minute", input, ours.tm_min, theirs.tm_min);
	same_int("calendar second", input, ours.tm_sec, theirs.tm_sec);
	same_int("calendar weekday", input, ours.tm_wday, theirs.tm_wday);
	same_int("calendar day of year", input, ours.tm_yday, theirs.tm_yday);
	same_int("calendar dst", input, ours.tm_isdst, theirs.tm_isdst);
	same_int("calendar offset", input, ours.tm_gmtoff, theirs.tm_gmtoff);
	// The zone names are compared as text, since the two sides may point at different copies of
	// the same name.
	if (strcmp(ours.tm_zone, theirs.tm_zone) != 0)
		differ("calendar zone", input, ours.tm_zone, theirs.tm_zone);
}

// Validation step by step in the plainest form: a byte loop for the sum
// and strtol for the digits.
int reference_validate(const char *sentence, size_t length, int32_t check_checksum)
{
	// The length test comes first, so the indexes counted from either end stay inside the input.
	// The shortest sentence that passes is nine bytes, such as "$RATTM,\r\n".
	if (length < 9 || length > 82 || sentence[0] != '$' || sentence[length - 2] != '\r' ||
		sentence[length - 1] != '\n')
		return -1;
	for (size_t i = 1; i <= 5; ++i) {
		if (sentence[i] < 'A' || sentence[i] > 'Z')
			return -1;
	}
	if (sentence[6] != ',')
		return -1;
	// The sum is checked only on request and only when '*' stands where "*hh\r\n" would put it; a
	// sentence without it passes unchecked.
	if (check_checksum != 1 || sentence[length - 5] != '*')
		return 0;
	unsigned char sum = 0;
	// The sum leaves out the '$' and stops at the first '*', which is at length - 5 at the latest,
	// so the loop cannot leave the input.
	for (size_t i = 1; sentence[i] != '\0' && sentence[i] != '\r' && sentence[i] != '*'; ++i)
		sum = static_cast<unsigned char>(sum ^ static_cast<unsigned char>(sentence[i]));
	const char digits[3] = {sentence[length - 4], sentence[length - 3], '\0'};
	return (strtol(digits, nullptr, 16) & 0xff) == sum ? 0 : -1;
}

// Uses the raw bytes rather than the text, so that sentences with a NUL inside are compared as
// well; input only labels a failure.
void compare_validate(const std::string &input, const uint8_t *data, size_t size)
{
	const auto *bytes = reinterpret_cast<const char *>(data);
	for (int32_t check : {0, 1}) {
		same_int("validate", input, nmea_validate(bytes, size, check), reference_validate(bytes, size, check));
	}
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	// sscanf sees the text up to its first NUL, and so does the scanner.
	std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
	compare_rattm(text);
	compare_ragll(text);
	// The same bytes behind each sentence head reach the fields sooner.
	compare_rattm("$RATTM," + text);
	compare_ragll("$RAGLL," + text);
	// Cut to the length a scanned field can have. The temporary string lives until the call
	// returns, so the pointer stays valid throughout.
	compare_coordinate(text, text.substr(0, NMEA_TEXT_SIZE - 1).c_str());
	compare_time(text, text.substr(0, NMEA_TEXT_SIZE - 1).c_str());
	compare_calendar(text, data, size);
	compare_validate(text, data, size);
	return 0;
}
