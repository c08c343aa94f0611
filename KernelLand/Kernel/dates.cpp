/*
 * Calendar conversion between broken-down Gregorian dates and milliseconds
 * since 1970-01-01 00:00:00 UTC, for file-system timestamps.
 *
 * Days are counted from 2000-01-01, the start of a 400-year cycle, which
 * keeps the cycle arithmetic simple; all divisions round towards minus
 * infinity so times before 2000 convert as well. Day and month count from 0.
 */
#include <kovra.h>

namespace {

constexpr Sint16 DAYS_BEFORE[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};

constexpr Sint64 cDaysPer400Years = 146097;
constexpr Sint64 cDaysPerCentury = 36524; // a century that does not start with a leap year
constexpr Sint64 cDaysPer4Years = 1461;   // four years that start with a leap year
constexpr Sint64 cSecondsTo2000 = 946684800;
constexpr Sint64 cDaysTo2000 = 10957;
constexpr Sint64 cMsPerDay = 86400000;

constexpr bool IsLeap(Sint64 Year) { return (Year % 4 == 0 && Year % 100 != 0) || Year % 400 == 0; }

constexpr Sint64 FloorDiv(Sint64 Num, Sint64 Den)
{
	const Sint64 q = Num / Den;
	return (Num % Den != 0 && (Num < 0) != (Den < 0)) ? q - 1 : q;
}

// Leap years in [1, Year).
constexpr Sint64 LeapYearsBefore(Sint64 Year)
{
	const Sint64 y = Year - 1;
	return FloorDiv(y, 4) - FloorDiv(y, 100) + FloorDiv(y, 400);
}

// Days from 2000-01-01 to January 1 of Year (negative before 2000).
constexpr Sint64 DaysFrom2000(Sint64 Year)
{
	return 365 * (Year - 2000) + LeapYearsBefore(Year) - LeapYearsBefore(2000);
}

static_assert(DaysFrom2000(2001) == 366);
static_assert(DaysFrom2000(1970) == -cDaysTo2000);

} // namespace

extern "C" Sint64 timestamp(int sec, int mins, int hrs, int day, int month, int year)
{
	// Compared unsigned, so negative fields fail too.
	if ((unsigned)sec >= 60 || (unsigned)mins >= 60 || (unsigned)hrs >= 24 || (unsigned)day >= 31 ||
	    (unsigned)month >= 12)
		return 0;

	Sint64 days = day + DAYS_BEFORE[month] + DaysFrom2000(year);
	if (IsLeap(year) && month > 1)
		days++;
	const Sint64 seconds = days * 86400 + cSecondsTo2000 + hrs * 3600 + mins * 60 + sec;
	return seconds * 1000;
}

extern "C" void format_date(tTime TS, int *year, int *month, int *day, int *hrs, int *mins, int *sec, int *ms)
{
	Sint64 days = FloorDiv(TS, cMsPerDay);
	Sint64 msOfDay = TS - days * cMsPerDay;
	const int outMs = (int)(msOfDay % 1000);
	msOfDay /= 1000;
	const int outSec = (int)(msOfDay % 60);
	msOfDay /= 60;
	const int outMins = (int)(msOfDay % 60);
	const int outHrs = (int)(msOfDay / 60);

	days -= cDaysTo2000;
	const Sint64 cycles = FloorDiv(days, cDaysPer400Years);
	days -= cycles * cDaysPer400Years;
	Sint64 y = 2000 + 400 * cycles;

	// The first century of the cycle starts with a leap year (2000), the
	// others do not.
	bool centuryStartsLeap = true;
	if (days >= cDaysPerCentury + 1) {
		days -= cDaysPerCentury + 1;
		const Sint64 c = days / cDaysPerCentury;
		days -= c * cDaysPerCentury;
		y += 100 * (c + 1);
		centuryStartsLeap = false;
	}

	bool leap;
	if (!centuryStartsLeap && days < 4 * 365) {
		// The century's first four years have no leap day.
		y += days / 365;
		days %= 365;
		leap = false;
	}
	else {
		if (!centuryStartsLeap) {
			days -= 4 * 365;
			y += 4;
		}
		const Sint64 quads = days / cDaysPer4Years;
		days -= quads * cDaysPer4Years;
		y += 4 * quads;
		if (days >= 366) {
			days -= 366;
			y += 1 + days / 365;
			days %= 365;
			leap = false;
		}
		else
			leap = true;
	}

	int m, d;
	if (leap && days == 59) {
		m = 1;
		d = 28;
	}
	else {
		if (leap && days > 59)
			days--;
		m = 11;
		while (DAYS_BEFORE[m] > days)
			m--;
		d = (int)(days - DAYS_BEFORE[m]);
	}

	if (year)
		*year = (int)y;
	if (month)
		*month = m;
	if (day)
		*day = d;
	if (hrs)
		*hrs = outHrs;
	if (mins)
		*mins = outMins;
	if (sec)
		*sec = outSec;
	if (ms)
		*ms = outMs;
}
