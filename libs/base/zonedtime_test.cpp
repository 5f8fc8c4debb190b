/*
 * Tests for reading, converting and writing times that carry a zone offset. Times are parsed from
 * text or built from an instant plus an offset, formatted in three ways, and read back to prove
 * that nothing is lost on the way. The last test also changes the process-wide TZ variable, so it
 * has to put it back before its checks run.
 */
#include "libs/base/zonedtime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "libs/base/text.h"

namespace base {
namespace {

// The result is dereferenced unchecked, so the text must be one that ParseRFC3339 accepts.
TimePoint At(const char* rfc3339) { return *ParseRFC3339(rfc3339); }

// The rows cover a negative offset, a half-hour offset that moves the date (23:30Z plus 330
// minutes is 05:00 the next day) and UTC. With an empty zone name the text form repeats the offset
// in the name's place.
TEST(ZonedTime, FormsKeepTheZoneOffset) {
  struct Case {
    ZonedTime t;
    const char* seconds;
    const char* nano;
    const char* text;
  } cases[] = {
      {{At("2024-05-01T14:07:09.25Z"), hours(-5), "EST"}, "2024-05-01T09:07:09-05:00",
       "2024-05-01T09:07:09.25-05:00", "2024-05-01 09:07:09.25 -0500 EST"},
      {{At("2024-05-01T23:30:00Z"), minutes(330), ""}, "2024-05-02T05:00:00+05:30", "2024-05-02T05:00:00+05:30",
       "2024-05-02 05:00:00 +0530 +0530"},
      {InUTC(At("2024-05-01T14:07:09.000000001Z")), "2024-05-01T14:07:09Z", "2024-05-01T14:07:09.000000001Z",
       "2024-05-01 14:07:09.000000001 +0000 UTC"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Offset(c.t), c.seconds);
    EXPECT_EQ(FormatRFC3339NanoOffset(c.t), c.nano);
    EXPECT_EQ(FormatTimeText(c.t), c.text);
    // Read back, the instant and the offset are kept.
    auto back = ParseRFC3339Zoned(FormatRFC3339NanoOffset(c.t));
    // Must stop the test here, because the next lines dereference the result.
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(back->Time, c.t.Time);
    EXPECT_EQ(back->Offset, c.t.Offset);
  }
  // A blank instead of T and no offset: without an offset the instant would be unknown.
  EXPECT_FALSE(ParseRFC3339Zoned("2024-05-01 09:07:09"));
}

// Every time that four year digits write is written back as it was read: the years the nanosecond
// clock cannot hold included, in the text's own offset.
TEST(ZonedTime, EveryYearIsReadAndWrittenBackExactly) {
  // Two rows sit one nanosecond outside what a signed 64-bit count of nanoseconds from 1970 can
  // hold, one at each end.
  struct Case {
    const char* in;
    const char* out;   // empty: the same as `in`
    const char* text;  // the person's form
  } cases[] = {
      {"0000-01-01T00:00:00Z", "", "0000-01-01 00:00:00 +0000 UTC"},
      {"0001-01-01T00:00:00.000Z", "0001-01-01T00:00:00Z", "0001-01-01 00:00:00 +0000 UTC"},
      {"1600-02-29T12:00:00.5-05:00", "", "1600-02-29 12:00:00.5 -0500 -0500"},
      {"1677-09-21T00:12:43.145224191Z", "", "1677-09-21 00:12:43.145224191 +0000 UTC"},
      {"2262-04-11T23:47:16.854775808Z", "", "2262-04-11 23:47:16.854775808 +0000 UTC"},
      {"2300-01-01T00:00:00Z", "", "2300-01-01 00:00:00 +0000 UTC"},
      {"9999-12-31T23:59:59.999999999-23:59", "", "9999-12-31 23:59:59.999999999 -2359 -2359"},
      {"0000-01-01T00:00:00+01:00", "", "0000-01-01 00:00:00 +0100 +0100"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339Zoned(c.in);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(FormatRFC3339NanoOffset(*t), *c.out ? c.out : c.in);
    // The zone's abbreviation is the machine's when its offset matched; the offset is the text's.
    if (t->Zone.empty() || t->Zone == "UTC") EXPECT_EQ(FormatTimeText(*t), c.text);
  }
  // A default Timestamp is the start of year 1, not of 1970.
  EXPECT_EQ(FormatRFC3339Offset(InUTC(Timestamp{})), "0001-01-01T00:00:00Z");
  // 2023 is no leap year, whereas the 29 February of 1600 above is a real day.
  EXPECT_FALSE(ParseRFC3339Zoned("2023-02-29T00:00:00Z"));
}

#ifndef _WIN32
TEST(ZonedTime, LocalZoneFollowsTheMachinesRules) {
  const char* old = std::getenv("TZ");
  // Copied before setenv, which may overwrite or release the storage that getenv pointed to.
  std::string saved = old ? old : "";
  // POSIX counts hours west of Greenwich as positive, so EST5 is -05:00; daylight time runs from
  // the second Sunday of March to the first Sunday of November.
  setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
  tzset();
  ZonedTime winter = InLocalZone(At("2024-01-15T12:00:00Z"));
  ZonedTime summer = InLocalZone(At("2024-07-15T12:00:00Z"));
  // An unset TZ and an empty one mean different things, so an unset one is removed again.
  if (old) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  EXPECT_EQ(FormatRFC3339Offset(winter), "2024-01-15T07:00:00-05:00");
  EXPECT_EQ(winter.Zone, "EST");
  EXPECT_EQ(FormatRFC3339Offset(summer), "2024-07-15T08:00:00-04:00");
  EXPECT_EQ(summer.Zone, "EDT");
}
#endif

}  // namespace
}  // namespace base
