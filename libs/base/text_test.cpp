/*
 * Pins down the exact texts and limits of the conversions, mostly with tables of input and
 * expected result. Durations, booleans and integers come first, then RFC 3339 times in several
 * steps: ordinary values, dates around 1970, the ends of the nanosecond clock, impossible dates,
 * and the wider range of Timestamp. The last test covers UTF-8. Error messages are compared word
 * for word in places, so rewording one breaks a test.
 */
#include "libs/base/text.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace base {
namespace {

TEST(Text, DurationText) {
  // The cases take in each unit, dropped trailing zeros, and zero minutes and seconds that stay
  // once a larger unit is present.
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration::zero(), "0s"},
      {Duration(1), "1ns"},
      {Duration(1500), "1.5\xC2\xB5s"},
      {milliseconds(500), "500ms"},
      {Duration(2500000), "2.5ms"},
      {milliseconds(2500), "2.5s"},
      {seconds(90), "1m30s"},
      {minutes(35), "35m0s"},
      {milliseconds(252500), "4m12.5s"},
      {hours(4), "4h0m0s"},
      {hours(24), "24h0m0s"},
      {-seconds(2), "-2s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(Text, ParseDurationForms) {
  EXPECT_EQ(*ParseDuration("2500ms"), milliseconds(2500));
  EXPECT_EQ(*ParseDuration("60s"), seconds(60));
  EXPECT_EQ(*ParseDuration("1h30m"), minutes(90));
  EXPECT_EQ(*ParseDuration("1.5h"), minutes(90));
  EXPECT_EQ(*ParseDuration("-1.5s"), -milliseconds(1500));
  // Zero needs no unit, unlike the "5" below.
  EXPECT_EQ(*ParseDuration("0"), Duration::zero());
  EXPECT_EQ(*ParseDuration("10us"), microseconds(10));
  EXPECT_EQ(ParseDuration("").error().Text(), "time: invalid duration \"\"");
  EXPECT_EQ(ParseDuration("5").error().Text(), "time: missing unit in duration \"5\"");
  EXPECT_EQ(ParseDuration("5x").error().Text(), "time: unknown unit \"x\" in duration \"5x\"");
  // A unit without a number fails, and so does a trailing space, which is read as part of the
  // unit.
  EXPECT_FALSE(ParseDuration("s"));
  EXPECT_FALSE(ParseDuration("1s "));
}

TEST(Text, ParseBoolIntUint) {
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  for (const char* bad : {"", "yes", "tRUE", " 1"}) EXPECT_FALSE(ParseBool(bad)) << bad;

  struct Case {
    const char* text;
    // want is not looked at for "1_000", which must fail.
    int64_t want;
  } ints[] = {{"42", 42}, {"-7", -7}, {"0x1F", 31}, {"0o17", 15}, {"017", 15}, {"0b101", 5}, {"0", 0}, {"1_000", 0}};
  for (const auto& c : ints) {
    auto r = ParseInt(c.text);
    // Comparing as std::string compares the characters, not the pointers.
    if (std::string(c.text) == "1_000") {
      EXPECT_FALSE(r) << "underscores need a base prefix";
    } else {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, c.want) << c.text;
    }
  }
  // The prefix counts as a digit, so an underscore may follow it directly.
  EXPECT_EQ(*ParseInt("0x_1F"), 31);
  EXPECT_EQ(ParseInt("").error().Text(), "strconv.ParseInt: parsing \"\": invalid syntax");
  // The 8-bit range is not symmetric: 128 is one too many, while -128 below is the lowest value.
  EXPECT_EQ(ParseInt("128", 8).error().Text(), "strconv.ParseInt: parsing \"128\": value out of range");
  EXPECT_EQ(*ParseInt("-128", 8), -128);
  EXPECT_FALSE(ParseUint("-1"));
  EXPECT_EQ(*ParseUint("65535", 16), 65535u);
  EXPECT_FALSE(ParseUint("65536", 16));
}

TEST(Text, RFC3339) {
  // The extra 123456 ns lie below a millisecond and must be cut from both texts.
  TimePoint t = TimePoint(Duration(1714566896789000000LL + 123456));
  EXPECT_EQ(FormatRFC3339Millis(t), "2024-05-01T12:34:56.789Z");
  EXPECT_EQ(FormatRFC3339(t), "2024-05-01T12:34:56Z");
  auto back = ParseRFC3339("2024-05-01T12:34:56.789Z");
  ASSERT_TRUE(back);
  EXPECT_EQ(FormatRFC3339Millis(*back), "2024-05-01T12:34:56.789Z");
  auto offset = ParseRFC3339("2024-05-01T14:34:56+02:00");
  ASSERT_TRUE(offset);
  EXPECT_EQ(FormatRFC3339(*offset), "2024-05-01T12:34:56Z");
  // A space in place of "T" is refused, and so is a time without "Z" or an offset.
  EXPECT_FALSE(ParseRFC3339("2024-05-01 12:34:56Z"));
  EXPECT_FALSE(ParseRFC3339("2024-05-01T12:34:56"));
}

// The calendar on both sides of 1970 (within the nanosecond clock's years), leap days and offsets
// that move the date.
TEST(Text, RFC3339CalendarEdges) {
  struct Case {
    const char* in;
    int64_t unix_seconds;
    const char* out;
  };
  // 1900 is not a leap year but 2000 is, which the March 1 and February 29 rows rely on. The
  // offset rows cross midnight: 01:30 at +02:00 on January 1 is 23:30 UTC on December 31 of the
  // year before.
  const Case cases[] = {
      {"1700-01-01T00:00:00Z", -8520336000, "1700-01-01T00:00:00Z"},
      {"1969-12-31T23:59:59Z", -1, "1969-12-31T23:59:59Z"},
      {"1970-01-01T00:00:00Z", 0, "1970-01-01T00:00:00Z"},
      {"1900-03-01T00:00:00Z", -2203891200, "1900-03-01T00:00:00Z"},
      {"2000-02-29T12:00:00Z", 951825600, "2000-02-29T12:00:00Z"},
      {"2024-01-01T01:30:00+02:00", 1704065400, "2023-12-31T23:30:00Z"},
      {"1969-12-31T20:00:00-05:00", 3600, "1970-01-01T01:00:00Z"},
      {"2200-12-31T23:59:59Z", 7289654399, "2200-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t);
    // The seconds must stay within about 9.22 billion either way, or this product overflows
    // int64_t.
    EXPECT_EQ(t->time_since_epoch().count(), c.unix_seconds * 1000000000);
    EXPECT_EQ(FormatRFC3339(*t), c.out);
  }
  // One millisecond before 1970 must borrow from the second, giving 59.999 and not a negative
  // fraction.
  EXPECT_EQ(FormatRFC3339Millis(TimePoint(Duration(-1000000))), "1969-12-31T23:59:59.999Z");
}

// Years from 0001 to 9999 are read exactly; a time the nanosecond clock cannot hold (before late
// 1677 or after early 2262) is held at that end of its range, never wrapped into another century.
TEST(Text, RFC3339YearsOutsideTheClockSaturate) {
  struct Case {
    const char* in;
    TimePoint want;
  };
  const TimePoint lo = TimePoint::min(), hi = TimePoint::max();
  // The clock ends at 9223372036.854775807 s, so the row ending in 807 is hi itself and the one
  // ending in 808 is held there. At the low end, 00:12:44 is the first whole second that fits. The
  // last two rows use the offset to move the time further out.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", lo},
      {"1600-01-01T00:00:00Z", lo},
      {"1677-09-21T00:12:43Z", lo},
      {"1677-09-21T00:12:44Z", TimePoint(seconds(-9223372036))},
      {"2262-04-11T23:47:16Z", TimePoint(seconds(9223372036))},
      {"2262-04-11T23:47:16.854775807Z", hi},
      {"2262-04-11T23:47:16.854775808Z", hi},
      {"2262-04-11T23:47:17Z", hi},
      {"2300-01-01T00:00:00Z", hi},
      {"9999-12-31T23:59:59.999999999Z", hi},
      {"9999-12-31T23:59:59-23:59", hi},
      {"0001-01-01T00:00:00+23:59", lo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, c.want);
  }
  // The writer covers the whole range of the clock, both ends included.
  EXPECT_EQ(FormatRFC3339(lo), "1677-09-21T00:12:43Z");
  // hi ends in .854775807, and the writer cuts it to .854.
  EXPECT_EQ(FormatRFC3339Millis(hi), "2262-04-11T23:47:16.854Z");
}

// A day or a time of day that no calendar has is refused, never carried into the next month or day.
TEST(Text, RFC3339RefusesDatesThatDoNotExist) {
  // The shape of each text is right and one field is out of range, so these fail on the range
  // checks and not on the layout. A leap second, 23:59:60, is refused as well.
  for (const char* in : {
           "2024-02-30T00:00:00Z", "2024-04-31T00:00:00Z", "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z",
           "2024-13-01T00:00:00Z", "2024-00-10T00:00:00Z", "2024-01-00T00:00:00Z", "2024-01-32T00:00:00Z",
           "2024-01-01T24:00:00Z", "2024-01-01T23:60:00Z", "2024-01-01T23:59:60Z", "2024-01-01T00:00:00+24:00",
           "2024-01-01T00:00:00-05:60",
       }) {
    SCOPED_TRACE(in);
    auto t = ParseRFC3339Timestamp(in);
    // The error is read next, so the test must stop here if parsing succeeded.
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Text(), fmt::format("parsing time \"{}\": not RFC 3339", in));
    EXPECT_FALSE(ParseRFC3339(in));
  }
  // The nearest values that do exist, so the checks are not too strict: year 0000 counts as a leap
  // year, and +23:59 is the largest offset.
  for (const char* in : {"2024-02-29T23:59:59Z", "2000-02-29T00:00:00Z", "0000-02-29T00:00:00Z",
                         "2024-04-30T00:00:00Z", "2024-12-31T00:00:00+23:59"}) {
    EXPECT_TRUE(ParseRFC3339Timestamp(in)) << in;
  }
}

// The reader keeps every year that four digits write; only its TimePoint form saturates.
TEST(Text, RFC3339TimestampsCoverEveryYear) {
  struct Case {
    const char* in;
    Timestamp want;
  };
  // Nanoseconds count forward from the second, also before 1970. The 1677 row is one nanosecond
  // before the clock's first instant and the 2262 row one after its last. The +01:00 row is 3600
  // seconds below the first one.
  const Case cases[] = {
      {"0000-01-01T00:00:00Z", {-62167219200, 0}},
      {"0001-01-01T00:00:00Z", Timestamp{}},
      {"0001-01-01T00:00:00.000Z", Timestamp{}},
      {"1677-09-21T00:12:43.145224191Z", {-9223372037, 145224191}},
      {"1970-01-01T00:00:00Z", {0, 0}},
      {"2262-04-11T23:47:16.854775808Z", {9223372036, 854775808}},
      {"2300-01-01T00:00:00Z", {10413792000, 0}},
      {"9999-12-31T23:59:59.999999999Z", {253402300799, 999999999}},
      {"0000-01-01T00:00:00+01:00", {-62167222800, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339Timestamp(c.in);
    ASSERT_TRUE(t) << t.error().Text();
    EXPECT_EQ(*t, c.want);
  }
  // The zero Timestamp is the start of year 0001, so 1970, the zero TimePoint, is not zero here.
  EXPECT_TRUE(Timestamp{}.IsZero());
  EXPECT_FALSE(Timestamp(TimePoint{}).IsZero());
  // A TimePoint and back are exact; past its ends the TimePoint form holds at the end.
  for (TimePoint t : {TimePoint::min(), TimePoint(Duration(-1)), TimePoint{}, TimePoint::max()}) {
    EXPECT_EQ(Timestamp(t).ToTimePoint(), t);
  }
  // One nanosecond before 1970 is second -1 plus 999999999 ns.
  EXPECT_EQ(Timestamp(TimePoint(Duration(-1))), (Timestamp{-1, 999999999}));
  EXPECT_EQ(ParseRFC3339Timestamp("2300-01-01T00:00:00Z")->ToTimePoint(), TimePoint::max());
  EXPECT_EQ(Timestamp{}.ToTimePoint(), TimePoint::min());
}

TEST(Text, InvalidUtf8IsReplaced) {
  EXPECT_EQ(ToValidUtf8("ok \xC3\xA9"), "ok \xC3\xA9");
  // The literal is split because "b" would otherwise be read as another hexadecimal digit of the
  // escape.
  EXPECT_EQ(ToValidUtf8("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  // A lead byte with nothing after it is replaced on its own.
  EXPECT_EQ(ToValidUtf8("\xC3"), "\xEF\xBF\xBD");
  // These bytes decode to U+D800, well formed in layout but not a character.
  EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80"));  // a surrogate
}

}  // namespace
}  // namespace base
