// Character classes and the C library's number readers, as the NMEA
// scanner and parsers use them. Internal to the toolkit (C++ only).
#pragma once

#include <cstddef>

namespace nmea_text {

// The C locale's classes; the scanner must not depend on the process locale
// for anything but what sscanf itself takes from it.
inline constexpr bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
inline constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
inline constexpr bool is_upper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline constexpr bool is_alpha(unsigned char c) { return is_upper(c) || (c >= 'a' && c <= 'z'); }
inline constexpr unsigned char to_lower(unsigned char c) { return is_upper(c) ? static_cast<unsigned char>(c + 32) : c; }

inline constexpr int hex_value(unsigned char c)
{
	if (is_digit(c))
		return c - '0';
	c = to_lower(c);
	return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// White space as isspace in the C locale.
const char *skip_space(const char *p);

// strtol(p, &end, 10) without the white space skip: an optional sign and
// the digits as far as they go, saturating at LONG_MIN / LONG_MAX. Returns
// the end of the number, or p when there is none (value 0).
const char *parse_long(const char *p, long *value);

// strtod(p, &end), bit for bit, for any text.
double parse_double(const char *p, const char **end);

// strtoul(text, &end, 10): the value and the characters consumed (0 when
// there are no digits), white space and sign included.
unsigned long parse_unsigned(const char *text, size_t *consumed);

}  // namespace nmea_text
