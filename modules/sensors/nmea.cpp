// NMEA 0183 radar sentences: validation, $RATTM and $RAGLL parsing, dumps.
//
// The parsers scan by hand rather than through sscanf, which costs several
// times more than all the other work of a parse. The scanner keeps sscanf's
// behaviour exactly (conversion count, values bit for bit, what each
// conversion consumes), so a sentence parses the same either way; the
// differential fuzzer holds the two side by side.
#include "nmea.h"
#include "nmea_internal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "zelq/logger.h"
#include "zelq/memory.h"
#include "zelq/strings.h"

// The record's track id is scanned with "%ld" and dumped with "%ld".
static_assert(std::is_same_v<int64_t, long>, "int64_t must be long on this platform");

namespace {

// The C locale's classes; the scanner must not depend on the process locale
// for anything but what sscanf itself takes from it.
constexpr bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
constexpr bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_alpha(unsigned char c) { return is_upper(c) || (c >= 'a' && c <= 'z'); }
constexpr unsigned char to_lower(unsigned char c) { return is_upper(c) ? static_cast<unsigned char>(c + 32) : c; }

constexpr int hex_value(unsigned char c)
{
	if (is_digit(c))
		return c - '0';
	c = to_lower(c);
	return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

const char *skip_space(const char *p)
{
	while (is_space(static_cast<unsigned char>(*p)))
		++p;
	return p;
}

// strtol(p, &end, 10) without the white space skip: an optional sign and
// the digits as far as they go, saturating at LONG_MIN / LONG_MAX. Returns
// the end of the number, or p when there is none (value 0).
const char *parse_long(const char *p, long *value)
{
	const char *q = p;
	bool negative = false;
	if (*q == '+' || *q == '-')
		negative = *q++ == '-';
	if (!is_digit(static_cast<unsigned char>(*q))) {
		*value = 0;
		return p;
	}
	constexpr unsigned long limit = static_cast<unsigned long>(LONG_MAX) + 1;
	unsigned long magnitude = 0;
	for (; is_digit(static_cast<unsigned char>(*q)); ++q) {
		auto digit = static_cast<unsigned long>(*q - '0');
		magnitude = magnitude > limit / 10 ? limit : std::min(magnitude * 10 + digit, limit);
	}
	if (negative)
		*value = magnitude >= limit ? LONG_MIN : -static_cast<long>(magnitude);
	else
		*value = magnitude >= limit ? LONG_MAX : static_cast<long>(magnitude);
	return q;
}

// Short plain decimals ([sign]digits[.digits], at most 15 digits in all)
// are an integer over a power of ten, both exact doubles, so one correctly
// rounded division gives exactly what strtod gives. False for anything else.
bool parse_short_decimal(const char *p, double *value, const char **end)
{
	static constexpr double powers_of_ten[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11,
		1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
	constexpr int max_digits = 15;          // keeps the mantissa below 2^53
	constexpr int max_fraction_digits = 22; // 10^22 is the largest exact power

	const char *q = p;
	bool negative = false;
	if (*q == '+' || *q == '-')
		negative = *q++ == '-';
	const char *first_digit = q;
	uint64_t mantissa = 0;
	int digits = 0;
	int fraction_digits = 0;
	auto take_digit = [&](char c) {
		mantissa = mantissa * 10 + static_cast<uint64_t>(c - '0');
		return mantissa == 0 || ++digits <= max_digits;
	};
	for (; is_digit(static_cast<unsigned char>(*q)); ++q) {
		if (!take_digit(*q))
			return false;
	}
	bool any_digit = q != first_digit;
	if (*q == '.') {
		for (++q; is_digit(static_cast<unsigned char>(*q)); ++q) {
			any_digit = true;
			if (++fraction_digits > max_fraction_digits || !take_digit(*q))
				return false;
		}
	}
	// An exponent, a hexadecimal prefix, "inf" or "nan" is strtod's to read.
	if (!any_digit || is_alpha(static_cast<unsigned char>(*q)))
		return false;
	// Negate before dividing, so the division rounds the signed value in
	// whatever rounding mode is in force, as strtod does.
	double magnitude = static_cast<double>(mantissa);
	*value = (negative ? -magnitude : magnitude) / powers_of_ten[fraction_digits];
	*end = q;
	return true;
}

// strtod(p, &end), bit for bit, for any text.
double parse_double(const char *p, const char **end)
{
	double value = 0;
	if (parse_short_decimal(p, &value, end))
		return value;
	char *strtod_end = nullptr;
	int saved_errno = errno;
	value = strtod(p, &strtod_end);
	errno = saved_errno;
	*end = strtod_end;
	return value;
}

// One sscanf run over a text: conversions succeed one after the other until
// the first that fails. Each step returns false once the run has stopped.
class Scanner {
public:
	explicit Scanner(const char *text) : p_(text) {}

	// sscanf's result: the conversions made, or -1 (EOF) when the text
	// ended before the first conversion.
	int result() const { return ended_ && done_ == 0 ? -1 : done_; }

	// Template characters must match one by one.
	bool literal(const char *expected)
	{
		for (; *expected; ++expected, ++p_) {
			if (!*p_)
				return end_of_input();
			if (*p_ != *expected)
				return mismatch();
		}
		return true;
	}

	// "%c": any one character, no white space skipped.
	bool character(char *out)
	{
		if (!*p_)
			return end_of_input();
		*out = *p_++;
		return converted();
	}

	// "%15[^,]": 1 to 15 characters up to the next comma.
	bool field(char out[NMEA_TEXT_SIZE])
	{
		if (!*p_)
			return end_of_input();
		size_t n = 0;
		while (n < NMEA_TEXT_SIZE - 1 && p_[n] && p_[n] != ',') {
			out[n] = p_[n];
			++n;
		}
		if (n == 0)
			return mismatch();
		out[n] = '\0';
		p_ += n;
		return converted();
	}

	// "%ld": white space, then an optional sign and decimal digits.
	bool integer(long *out)
	{
		p_ = skip_space(p_);
		if (!*p_)
			return end_of_input();
		long value = 0;
		const char *end = parse_long(p_, &value);
		if (end == p_)
			return mismatch();
		p_ = end;
		*out = value;
		return converted();
	}

	// "%lf": white space, then what sscanf reads as a floating-point number.
	bool real(double *out)
	{
		p_ = skip_space(p_);
		if (!*p_)
			return end_of_input();
		const char *start = p_;
		const char *q = p_;
		bool sign = *q == '+' || *q == '-';
		if (sign && !*++q)
			return mismatch();
		unsigned char first = to_lower(static_cast<unsigned char>(*q));
		if (first == 'n')
			return special(start, q, "nan", nullptr, out);
		if (first == 'i')
			return special(start, q, "inf", "inity", out);
		const char *end = scan_number_text(q);
		size_t length = static_cast<size_t>(end - start);
		bool hex = end - q >= 2 && q[0] == '0' && to_lower(static_cast<unsigned char>(q[1])) == 'x';
		if (length == static_cast<size_t>(sign) || (hex && length == 2 + static_cast<size_t>(sign)))
			return mismatch();
		// sscanf hands what it read to strtod. strtod never reads further
		// than that on the whole text, so it can read the text in place.
		const char *parsed = nullptr;
		double value = parse_double(start, &parsed);
		if (parsed == start)
			return mismatch();
		p_ = end;
		*out = value;
		return converted();
	}

private:
	bool converted()
	{
		++done_;
		return true;
	}
	bool mismatch() { return false; }
	bool end_of_input()
	{
		ended_ = true;
		return false;
	}

	// The characters sscanf takes for a number after its sign: digits, one
	// ".", one exponent letter after a digit with a sign right after it, and
	// hexadecimal digits after a leading "0x".
	static const char *scan_number_text(const char *q)
	{
		bool hex = false;
		bool got_digit = false;
		bool got_dot = false;
		bool got_exponent = false;
		if (*q == '0') {
			++q;
			if (to_lower(static_cast<unsigned char>(*q)) == 'x') {
				hex = true;
				++q;
			} else {
				got_digit = true;
			}
		}
		const unsigned char exponent = hex ? 'p' : 'e';
		for (;; ++q) {
			auto c = static_cast<unsigned char>(*q);
			if (is_digit(c) || (hex && !got_exponent && hex_value(c) >= 0)) {
				got_digit = true;
			} else if (got_exponent && to_lower(static_cast<unsigned char>(q[-1])) == exponent &&
				   (c == '+' || c == '-')) {
				// a sign right after the exponent letter
			} else if (got_digit && !got_exponent && to_lower(c) == exponent) {
				got_exponent = got_dot = true;
			} else if (!got_dot && c == '.') {
				got_dot = true;
			} else {
				return q;
			}
		}
	}

	// The rest of `word` in any case at q; null when it differs.
	static const char *match_word(const char *q, const char *word)
	{
		for (; *word; ++word, ++q) {
			if (to_lower(static_cast<unsigned char>(*q)) != static_cast<unsigned char>(*word))
				return nullptr;
		}
		return q;
	}

	// "nan", "inf" or "infinity" in any case: sscanf insists on the whole
	// word once it has begun one, so a started "infinity" must end.
	bool special(const char *start, const char *q, const char *word, const char *longer, double *out)
	{
		q = match_word(q, word);
		if (q && longer && to_lower(static_cast<unsigned char>(*q)) == static_cast<unsigned char>(*longer))
			q = match_word(q, longer);
		if (!q)
			return mismatch();
		char copy[16] = {};
		memcpy(copy, start, static_cast<size_t>(q - start));
		*out = strtod(copy, nullptr);
		p_ = q;
		return converted();
	}

	const char *p_;
	int done_ = 0;
	bool ended_ = false;
};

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

// strtoul(text, &end, 10): the value and the characters consumed (0 when
// there are no digits), white space and sign included.
unsigned long parse_unsigned(const char *text, size_t *consumed)
{
	const char *q = skip_space(text);
	bool negative = false;
	if (*q == '+' || *q == '-')
		negative = *q++ == '-';
	if (!is_digit(static_cast<unsigned char>(*q))) {
		*consumed = 0;
		return 0;
	}
	unsigned long value = 0;
	bool overflow = false;
	for (; is_digit(static_cast<unsigned char>(*q)); ++q) {
		auto digit = static_cast<unsigned long>(*q - '0');
		if (value > (ULONG_MAX - digit) / 10)
			overflow = true;
		else if (!overflow)
			value = value * 10 + digit;
	}
	*consumed = static_cast<size_t>(q - text);
	if (overflow)
		return ULONG_MAX;
	return negative ? 0 - value : value;
}

// Division rounding towards minus infinity; plain division when unsigned.
template <typename Int>
constexpr Int floor_div(Int a, Int b)
{
	if constexpr (std::is_unsigned_v<Int>)
		return a / b;
	else
		return a / b - (a % b < 0 ? 1 : 0);
}

// The C library's own text for the UTC zone, so a record never points into
// this module (which may be unloaded while the record lives on).
const char *utc_zone_name()
{
	static const char *const name = [] {
		time_t epoch = 0;
		struct tm tm {};
		return gmtime_r(&epoch, &tm) ? tm.tm_zone : "GMT";
	}();
	return name;
}

// The date from days since 1970-01-01, counting in 400-year eras of years
// that start on March 1, so leap days fall at the end of a year. Unsigned
// for days after 1970 (every real clock), where division is cheapest.
template <typename Int>
void civil_date(Int days, struct tm *tm)
{
	static constexpr int days_before_month[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
	Int shifted = days + 719468;  // from 0000-03-01
	Int era = floor_div<Int>(shifted, 146097);
	Int day_of_era = shifted - era * 146097;
	Int year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
	Int day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
	Int month_index = (5 * day_of_year + 2) / 153;  // 0 is March
	Int day = day_of_year - (153 * month_index + 2) / 5 + 1;
	Int month = month_index < 10 ? month_index + 3 : month_index - 9;
	auto year = static_cast<int64_t>(year_of_era) + static_cast<int64_t>(era) * 400 + (month <= 2 ? 1 : 0);
	bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
	tm->tm_mday = static_cast<int>(day);
	tm->tm_mon = static_cast<int>(month - 1);
	tm->tm_year = static_cast<int>(year - 1900);
	tm->tm_yday = days_before_month[month - 1] + static_cast<int>(day) - 1 + (leap && month > 2 ? 1 : 0);
	Int weekday_base = days + 4;  // 1970-01-01 was a Thursday
	tm->tm_wday = static_cast<int>(weekday_base - floor_div<Int>(weekday_base, 7) * 7);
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

// gmtime_r takes the C library's time-zone lock on every call, which cost
// more than all the rest of a parse; UTC needs only arithmetic.
void nmea_utc_calendar_time(time_t t, struct tm *tm)
{
	int64_t days = floor_div<int64_t>(t, 86400);
	int64_t seconds = t - days * 86400;
	if (days >= 0)
		civil_date(static_cast<uint64_t>(days), tm);
	else
		civil_date(days, tm);
	tm->tm_hour = static_cast<int>(seconds / 3600);
	tm->tm_min = static_cast<int>(seconds / 60 % 60);
	tm->tm_sec = static_cast<int>(seconds % 60);
	tm->tm_isdst = 0;
	tm->tm_gmtoff = 0;
	tm->tm_zone = utc_zone_name();
}

int nmea_parse_time(const char *text, struct tm *time)
{
	nmea_utc_calendar_time(::time(nullptr), time);
	if (!text || !*text)
		return -1;
	size_t consumed = 0;
	auto v = static_cast<uint32_t>(parse_unsigned(text, &consumed));
	time->tm_hour = static_cast<int>(v / 10000);
	time->tm_min = static_cast<int>(v % 10000 / 100);
	time->tm_sec = static_cast<int>(v % 100);
	bool valid = v % 10000 <= 5999 && v <= 239999 && time->tm_sec <= 59 && consumed >= 6;
	return valid ? 0 : -1;
}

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

int nmea_scan_RATTM(const char *sentence, struct nmea_RATTM_message *m, char time_text[NMEA_TEXT_SIZE])
{
	Scanner s(sentence);
	(void)(s.literal("$RATTM,") && s.integer(&m->track_id) && s.literal(",") &&
		s.real(&m->target_rate) && s.literal(",") && s.real(&m->bearing) && s.literal(",T,") &&
		s.real(&m->speed) && s.literal(",") && s.real(&m->course) && s.literal(",T,") &&
		s.real(&m->approach) && s.literal(",") && s.real(&m->time_to_approach) && s.literal(",") &&
		s.character(&m->units) && s.literal(",,") && s.character(&m->status) && s.literal(",,") &&
		s.field(time_text) && s.literal(","));
	return s.result();
}

int nmea_scan_RAGLL(const char *sentence, char lat_text[NMEA_TEXT_SIZE], char *lat_hemisphere,
	char lon_text[NMEA_TEXT_SIZE], char *lon_hemisphere, char time_text[NMEA_TEXT_SIZE], char *fixed)
{
	Scanner s(sentence);
	(void)(s.literal("$RAGLL,") && s.field(lat_text) && s.literal(",") && s.character(lat_hemisphere) &&
		s.literal(",") && s.field(lon_text) && s.literal(",") && s.character(lon_hemisphere) &&
		s.literal(",") && s.field(time_text) && s.literal(",") && s.character(fixed) && s.literal(","));
	return s.result();
}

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

ZELQ_API int nmea_RATTM_parse(const char *sentence, struct nmea_RATTM_message *message)
{
	if (!sentence || !message)
		return -1;
	char time_text[NMEA_TEXT_SIZE] = {};
	if (nmea_scan_RATTM(sentence, message, time_text) < 10)
		return -1;
	return nmea_parse_time(time_text, &message->time);
}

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
