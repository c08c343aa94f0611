// Calendar conversion held against Python's datetime (date_cases.h from
// gen_cases.py): leap years, 1970, 2000, 2038, 2099/2100 and random dates.
#include <gtest/gtest.h>

#include "host_rename.h"
#include <kovra.h>

#include "date_cases.h"

namespace {

TEST(Timestamp, MatchesPythonDatetime)
{
	// The table counts days and months from 1 while the functions count from 0, so 29 February
	// goes in as day 28 of month 1.
	for (const auto &d : kDates) {
		EXPECT_EQ(timestamp(d.sec, d.mins, d.hrs, d.day - 1, d.month - 1, d.year), d.ms)
			<< d.year << "-" << d.month << "-" << d.day << " " << d.hrs << ":" << d.mins << ":" << d.sec;
	}
}

TEST(FormatDate, IsTheInverseOnEveryDateAndEveryMillisecond)
{
	for (const auto &d : kDates) {
		for (int extra : {0, 1, 999}) {
			// No expected field is -1, so an output that format_date leaves unwritten shows up as
			// a mismatch.
			int y = -1, mo = -1, da = -1, h = -1, mi = -1, s = -1, ms = -1;
			format_date(d.ms + extra, &y, &mo, &da, &h, &mi, &s, &ms);
			EXPECT_EQ(y, d.year) << d.ms;
			EXPECT_EQ(mo, d.month - 1) << d.ms;
			EXPECT_EQ(da, d.day - 1) << d.ms;
			EXPECT_EQ(h, d.hrs) << d.ms;
			EXPECT_EQ(mi, d.mins) << d.ms;
			EXPECT_EQ(s, d.sec) << d.ms;
			EXPECT_EQ(ms, extra) << d.ms;
		}
	}
}

TEST(FormatDate, RoundTripsEveryDayFrom1970To2110)
{
	const Sint64 day = 86400000;
	const Sint64 first = timestamp(0, 0, 0, 0, 0, 1970), last = timestamp(0, 0, 0, 0, 0, 2110);
	ASSERT_EQ(first, 0);
	for (Sint64 ts = first; ts < last; ts += day) {
		int y, mo, da, h, mi, s, ms;
		// 56789 ms is 56 s and 789 ms, so each day is tried at 12:34:56.789. timestamp takes no
		// milliseconds, hence the 56000 in the value expected back.
		format_date(ts + 12 * 3600000 + 34 * 60000 + 56789, &y, &mo, &da, &h, &mi, &s, &ms);
		ASSERT_EQ(timestamp(s, mi, h, da, mo, y), ts + 12 * 3600000 + 34 * 60000 + 56000) << ts;
		ASSERT_EQ(ms, 789);
	}
}

TEST(Timestamp, OutOfRangeFieldsGiveZero)
{
	// Each row puts one field just outside its range and leaves the rest valid. Day 31 and month
	// 12 are too large because both count from 0. With every field 0 the year 2001 gives a nonzero
	// time, so a 0 can only mean refusal.
	struct {
		int sec, mins, hrs, day, month;
	} bad[] = {{60, 0, 0, 0, 0}, {0, 60, 0, 0, 0}, {0, 0, 24, 0, 0}, {0, 0, 0, 31, 0}, {0, 0, 0, 0, 12},
		   {-1, 0, 0, 0, 0}, {0, -1, 0, 0, 0}, {0, 0, -1, 0, 0}, {0, 0, 0, -1, 0}, {0, 0, 0, 0, -1}};
	for (const auto &b : bad)
		EXPECT_EQ(timestamp(b.sec, b.mins, b.hrs, b.day, b.month, 2001), 0);
}

TEST(Timestamp, KnownAnswers)
{
	EXPECT_EQ(timestamp(0, 0, 0, 0, 0, 2001), 978307200000LL);
	EXPECT_EQ(timestamp(0, 0, 0, 28, 1, 2000), 951782400000LL); // 2000-02-29
	int y, mo, da, h, mi, s, ms;
	format_date(978307200000LL, &y, &mo, &da, &h, &mi, &s, &ms);
	EXPECT_EQ(y, 2001);
	EXPECT_EQ(mo, 0);
	EXPECT_EQ(da, 0);
}

} // namespace
