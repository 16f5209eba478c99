// The calendar: UTC broken-down time by arithmetic, and the time of day of a
// sentence on today's date.
#include "nmea_internal.h"
#include "nmea_text.h"

#include <cstdint>
#include <ctime>
#include <type_traits>

namespace {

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

}  // namespace

extern "C" {

// Arithmetic, since gmtime_r takes the C library's time-zone lock on every call.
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

// "123519" or "123519.00": 12:35:19 today (UTC).
int nmea_parse_time(const char *text, struct tm *time)
{
	nmea_utc_calendar_time(::time(nullptr), time);
	if (!text || !*text)
		return -1;
	size_t consumed = 0;
	auto v = static_cast<uint32_t>(nmea_text::parse_unsigned(text, &consumed));
	time->tm_hour = static_cast<int>(v / 10000);
	time->tm_min = static_cast<int>(v % 10000 / 100);
	time->tm_sec = static_cast<int>(v % 100);
	bool valid = v % 10000 <= 5999 && v <= 239999 && time->tm_sec <= 59 && consumed >= 6;
	return valid ? 0 : -1;
}

}  // extern "C"
