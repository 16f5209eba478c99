// The scanner: sscanf's rules for the two sentence templates, by hand,
// since sscanf would be most of a parse (docs/performance.md). It keeps
// sscanf's behaviour exactly (conversion count, values bit for bit,
// what each conversion consumes); the differential fuzzer holds the two side
// by side.
#include "nmea_internal.h"
#include "nmea_text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

using namespace nmea_text;

namespace {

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

}  // namespace

namespace nmea_text {

const char *skip_space(const char *p)
{
	while (is_space(static_cast<unsigned char>(*p)))
		++p;
	return p;
}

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

}  // namespace nmea_text

namespace {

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

}  // namespace

extern "C" {

// $RATTM,11,0.5,36.1,T,10.6,0.7,T,-0.2,12.3,N,,T,,123519.00,A
// gives track_id 11, target_rate 0.5, bearing 36.1, speed 10.6, course 0.7,
// approach -0.2, time_to_approach 12.3, units N, status T, time "123519.00".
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

// $RAGLL,4916.45,N,12311.12,W,225444,A,
// gives "4916.45", N, "12311.12", W, "225444" and fixed A.
int nmea_scan_RAGLL(const char *sentence, char lat_text[NMEA_TEXT_SIZE], char *lat_hemisphere,
	char lon_text[NMEA_TEXT_SIZE], char *lon_hemisphere, char time_text[NMEA_TEXT_SIZE], char *fixed)
{
	Scanner s(sentence);
	(void)(s.literal("$RAGLL,") && s.field(lat_text) && s.literal(",") && s.character(lat_hemisphere) &&
		s.literal(",") && s.field(lon_text) && s.literal(",") && s.character(lon_hemisphere) &&
		s.literal(",") && s.field(time_text) && s.literal(",") && s.character(fixed) && s.literal(","));
	return s.result();
}

}  // extern "C"
