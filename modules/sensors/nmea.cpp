// NMEA 0183 radar sentences: validation, $RATTM and $RAGLL parsing, dumps.
// The scanner (nmea_scan.cpp) matches a sentence against its template and
// the calendar (nmea_calendar.cpp) reads its time of day.
#include "nmea.h"
#include "nmea_internal.h"
#include "nmea_text.h"

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "zelq/logger.h"
#include "zelq/memory.h"
#include "zelq/strings.h"

// The record's track id is scanned with "%ld" and dumped with "%ld".
static_assert(std::is_same_v<int64_t, long>, "int64_t must be long on this platform");

namespace {

using namespace nmea_text;

// True when any byte of `word` equals `byte` (exact, no false positives).
constexpr bool has_byte(uint64_t word, unsigned char byte)
{
	constexpr uint64_t ones = 0x0101010101010101;
	constexpr uint64_t highs = 0x8080808080808080;
	uint64_t x = word ^ (ones * byte);
	return ((x - ones) & ~x & highs) != 0;
}

// Exclusive-or of the bytes from bytes[1] up to the first NUL, carriage
// return or "*"; `star` is the index of a "*", so the sum stops there at
// the latest. Eight bytes at a time while none of them ends the sum.
unsigned char checksum_of(const unsigned char *bytes, size_t star)
{
	size_t i = 1;
	uint64_t words = 0;
	for (uint64_t word; i + 8 <= star; i += 8) {
		memcpy(&word, bytes + i, sizeof word);
		if (has_byte(word, '\0') || has_byte(word, '\r') || has_byte(word, '*'))
			break;
		words ^= word;
	}
	words ^= words >> 32;
	words ^= words >> 16;
	words ^= words >> 8;
	auto sum = static_cast<unsigned char>(words);
	for (unsigned char c; (c = bytes[i]) != '\0' && c != '\r' && c != '*'; ++i)
		sum = static_cast<unsigned char>(sum ^ c);
	return sum;
}

// strtol(text, nullptr, 16) of the two-character text `c0 c1`. With two
// characters a "0x" prefix can never be followed by digits, so it reads as
// the 0 it starts with.
long two_hex_digits(unsigned char c0, unsigned char c1)
{
	const unsigned char text[2] = {c0, c1};
	size_t i = 0;
	while (i < 2 && is_space(text[i]))
		++i;
	bool negative = false;
	if (i < 2 && (text[i] == '+' || text[i] == '-'))
		negative = text[i++] == '-';
	long value = 0;
	for (; i < 2 && text[i] != '\0' && hex_value(text[i]) >= 0; ++i)
		value = value * 16 + hex_value(text[i]);
	return negative ? -value : value;
}

// Degrees and minutes as signed degrees; "S" and "W" are negative.
int coordinate_degrees(char *text, char hemisphere, double *degrees)
{
	struct nmea_coordinate coordinate;
	if (nmea_parse_coordinate(text, &coordinate) != 0)
		return -1;
	double value = coordinate.degrees + coordinate.minutes / 60;
	*degrees = hemisphere == 'S' || hemisphere == 'W' ? -value : value;
	return 0;
}

bool append_line(struct zelq_str **text, const char *fmt, ...) ZELQ_PRINTF(2, 3);
bool append_line(struct zelq_str **text, const char *fmt, ...)
{
	va_list ap;
	va_start(ap, fmt);
	int length = zelq_str_append_va(text, 0, fmt, ap);
	va_end(ap);
	return length >= 0;
}

// An incomplete dump would pass for a whole one: drop it. The memory
// service has already logged the failure.
struct zelq_str *finish_dump(struct zelq_str *text, bool complete)
{
	if (complete)
		return text;
	__zelq_free(text, ZELQ_HERE);
	return nullptr;
}

}  // namespace

extern "C" {

// "4916.45": 49 degrees, 16.45 minutes.
int nmea_parse_coordinate(char *text, struct nmea_coordinate *coordinate)
{
	coordinate->minutes = 0;
	coordinate->degrees = 0;
	if (!text || !*text)
		return -1;
	char *dot = strchr(text, '.');
	if (!dot || dot - text < 2)
		return -1;
	char *minutes = dot - 2;
	const char *unused = nullptr;
	coordinate->minutes = parse_double(minutes, &unused);
	*minutes = '\0';
	long degrees = 0;
	parse_long(skip_space(text), &degrees);
	coordinate->degrees = static_cast<int32_t>(degrees);
	return 0;
}

// $RAGLL,4916.45,N,12311.12,W,225444,A,*19<CR><LF>
// length 9 to 82, "$", five capitals, ",", CR LF; with check_checksum 1, the
// two hex digits after a "*" five bytes from the end are the exclusive-or of
// the bytes between "$" and "*".
ZELQ_API int nmea_validate(const char *sentence, size_t length, int32_t check_checksum)
{
	if (!sentence || length < 9 || length > 82)
		return -1;
	const auto *bytes = reinterpret_cast<const unsigned char *>(sentence);
	if (bytes[0] != '$' || bytes[length - 2] != '\r' || bytes[length - 1] != '\n')
		return -1;
	for (size_t i = 1; i <= 5; ++i) {
		if (!is_upper(bytes[i]))
			return -1;
	}
	if (bytes[6] != ',')
		return -1;
	if (check_checksum != 1 || bytes[length - 5] != '*')
		return 0;
	long expected = two_hex_digits(bytes[length - 4], bytes[length - 3]);
	return (expected & 0xff) == checksum_of(bytes, length - 5) ? 0 : -1;
}

// $RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,123519.00,A
// track 11, 0.5 away at bearing 36.1 true, speed 10.6 on course 0.7 true,
// closest approach -0.2 in 12.3, units N, status T, at 12:35:19.
ZELQ_API int nmea_RATTM_parse(const char *sentence, struct nmea_RATTM_message *message)
{
	if (!sentence || !message)
		return -1;
	char time_text[NMEA_TEXT_SIZE] = {};
	if (nmea_scan_RATTM(sentence, message, time_text) < 10)
		return -1;
	return nmea_parse_time(time_text, &message->time);
}

// $RAGLL,4916.45,N,12311.12,W,225444,A,
// 49 deg 16.45 min north, 123 deg 11.12 min west, at 22:54:44, status A.
ZELQ_API int nmea_RAGLL_parse(const char *sentence, struct nmea_RAGLL_message *message)
{
	if (!sentence || !message)
		return -1;
	char lat_text[NMEA_TEXT_SIZE] = {};
	char lon_text[NMEA_TEXT_SIZE] = {};
	char time_text[NMEA_TEXT_SIZE] = {};
	char lat_hemisphere = 0;
	char lon_hemisphere = 0;
	if (nmea_scan_RAGLL(sentence, lat_text, &lat_hemisphere, lon_text, &lon_hemisphere, time_text,
		    &message->fixed) < 6)
		return -1;
	if (nmea_parse_time(time_text, &message->time) != 0)
		return -1;
	if (coordinate_degrees(lat_text, lat_hemisphere, &message->lat) != 0)
		return -1;
	if (coordinate_degrees(lon_text, lon_hemisphere, &message->lon) != 0)
		return -1;
	return 0;
}

ZELQ_API struct zelq_str *nmea_dump_RAGLL_message(const struct nmea_RAGLL_message *m)
{
	if (!m) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "No $RAGLL record to dump\n");
		return nullptr;
	}
	struct zelq_str *text = zelq_str_create(128);
	if (!text)
		return nullptr;
	bool complete = append_line(&text, "$RAGLL:\n") && append_line(&text, "\tlat:\t%f\n", m->lat) &&
		append_line(&text, "\tlon:\t%f\n", m->lon) &&
		append_line(&text, "\ttime:\t%02d:%02d:%02d\n", m->time.tm_hour, m->time.tm_min, m->time.tm_sec) &&
		append_line(&text, "\tfixed:\t%c\n", m->fixed);
	return finish_dump(text, complete);
}

ZELQ_API struct zelq_str *nmea_dump_RATTM_message(const struct nmea_RATTM_message *m)
{
	if (!m) {
		zelq_log(ZELQ_LOG_ERROR, ZELQ_HERE, "No $RATTM record to dump\n");
		return nullptr;
	}
	struct zelq_str *text = zelq_str_create(128);
	if (!text)
		return nullptr;
	bool complete = append_line(&text, "$RATTM:\n") && append_line(&text, "\ttrack_id:\t%ld\n", m->track_id) &&
		append_line(&text, "\ttarget_rate:\t%f\n", m->target_rate) &&
		append_line(&text, "\tbearing:\t%f\n", m->bearing) && append_line(&text, "\tspeed:\t%f\n", m->speed) &&
		append_line(&text, "\tcourse:\t%f\n", m->course) &&
		append_line(&text, "\tapproach:\t%f\n", m->approach) &&
		append_line(&text, "\ttime_to_approach:\t%f\n", m->time_to_approach) &&
		append_line(&text, "\tunits:\t%c\n", m->units) && append_line(&text, "\tstatus:\t%c\n", m->status) &&
		append_line(&text, "\ttime:\t%02d:%02d:%02d\n", m->time.tm_hour, m->time.tm_min, m->time.tm_sec);
	return finish_dump(text, complete);
}

}  // extern "C"
