// The one reader of durations in configuration texts: a whole number and
// one unit, s, m, h or d ("45s", "30m", "12h", "90d"). Nothing else is a
// duration: no sign, no blanks inside, no fraction, no bare number (it
// would leave the unit to guess), no zero.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zelq {

// Up to about a century, so a duration in microseconds stays far inside
// 64 bits whatever is added to it.
inline constexpr std::chrono::seconds kDurationMax{int64_t{36500} * 86400};

// False for a text that is not a duration, or one above kDurationMax.
constexpr bool parse_duration(std::string_view text, std::chrono::seconds &out)
{
	if (text.size() < 2)
		return false;
	int64_t unit = 0;
	switch (text.back()) {
	case 's': unit = 1; break;
	case 'm': unit = 60; break;
	case 'h': unit = 3600; break;
	case 'd': unit = 86400; break;
	default: return false;
	}
	int64_t count = 0;
	for (const char c : text.substr(0, text.size() - 1)) {
		if (c < '0' || c > '9')
			return false;
		count = count * 10 + (c - '0');
		if (count * unit > kDurationMax.count())
			return false;
	}
	if (count == 0)
		return false;
	out = std::chrono::seconds(count * unit);
	return true;
}

// A duration as parse_duration reads it, in the largest unit that gives a
// whole number ("90d", "36h", "90s").
inline std::string duration_text(std::chrono::seconds span)
{
	const int64_t s = span.count();
	for (const auto &[unit, letter] : {std::pair<int64_t, char>{86400, 'd'}, {3600, 'h'}, {60, 'm'}})
		if (s != 0 && s % unit == 0)
			return std::to_string(s / unit) + letter;
	return std::to_string(s) + 's';
}

}  // namespace zelq
