/*
 * Shows an instant in a zone by adding the offset to its seconds and splitting the sum into
 * calendar fields with UTC arithmetic. The formatters all start from those fields and differ in
 * layout and in whether they print the fraction. InLocalZone derives the machine's offset through
 * the C library, and ParseRFC3339Zoned compares a parsed offset with it to choose the zone's name.
 */
#include "libs/base/zonedtime.h"

#include <ctime>

#include <fmt/format.h>

#include "libs/base/text.h"

namespace base {

namespace {

struct Parts {
  int year, mon, day, hour, min, sec;
  int64_t sub_ns;
};

// The calendar fields of `t` shifted by `offset`.
Parts FieldsAt(const Timestamp& t, seconds offset) {
  const int64_t secs = t.Seconds + offset.count();
  // The offset is in whole seconds, so the nanoseconds pass through unchanged.
  const int64_t sub = t.Nanos;
  // Floor, not truncation, keeps times before 1970 right: second -1 falls on 1969-12-31 with
  // in_day 86399, which is 23:59:59.
  const std::chrono::sys_days date =
      std::chrono::floor<std::chrono::days>(std::chrono::sys_seconds(std::chrono::seconds(secs)));
  const std::chrono::year_month_day ymd(date);
  const int64_t in_day = secs - static_cast<int64_t>(date.time_since_epoch().count()) * 86400;
  return Parts{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
               static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(in_day / 3600),
               static_cast<int>(in_day / 60 % 60), static_cast<int>(in_day % 60), sub};
}

std::string OffsetText(seconds offset, bool colon) {
  int64_t s = offset.count();
  char sign = s < 0 ? '-' : '+';
  // The sign is kept apart so that both fields print without one: -12600 gives -03:30.
  if (s < 0) s = -s;
  return colon ? fmt::format("{}{:02d}:{:02d}", sign, s / 3600, s / 60 % 60)
               : fmt::format("{}{:02d}{:02d}", sign, s / 3600, s / 60 % 60);
}

std::string Fraction(int64_t sub_ns) {
  if (sub_ns == 0) return {};
  // Padded to nine digits before the trailing zeros go: 50,000,000 becomes 050000000, then .05.
  // Zero has returned above, so the loop stops at a nonzero digit.
  std::string frac = fmt::format("{:09d}", sub_ns);
  while (frac.back() == '0') frac.pop_back();
  return "." + frac;
}

std::string Rfc3339(const ZonedTime& t, bool nanos) {
  Parts p = FieldsAt(t.Time, t.Offset);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", p.year, p.mon, p.day, p.hour, p.min, p.sec);
  if (nanos) out += Fraction(p.sub_ns);
  out += t.Offset.count() == 0 ? "Z" : OffsetText(t.Offset, true);
  return out;
}

}  // namespace

ZonedTime InLocalZone(Timestamp t) {
  const std::time_t secs = static_cast<std::time_t>(t.Seconds);
  std::tm local{};
#if defined(_WIN32)
  if (localtime_s(&local, &secs) != 0) return InUTC(t);
#else
  if (localtime_r(&secs, &local) == nullptr) return InUTC(t);
#endif
  // The offset is what the local fields read as UTC differ from the instant.
  const std::chrono::sys_days date = std::chrono::year_month_day(
      std::chrono::year(local.tm_year + 1900), std::chrono::month(static_cast<unsigned>(local.tm_mon + 1)),
      std::chrono::day(static_cast<unsigned>(local.tm_mday)));
  // Instant 0 shown locally as 1969-12-31 19:00 gives -86400 + 68400 = -18000, five hours west.
  const int64_t as_utc = static_cast<int64_t>(date.time_since_epoch().count()) * 86400 + local.tm_hour * 3600 +
                         local.tm_min * 60 + local.tm_sec;
  char zone[64] = {};
  std::strftime(zone, sizeof zone, "%Z", &local);
  return ZonedTime{t, seconds(as_utc - static_cast<int64_t>(secs)), zone};
}

ZonedTime InUTC(Timestamp t) { return ZonedTime{t, seconds(0), "UTC"}; }

std::string FormatRFC3339Offset(const ZonedTime& t) { return Rfc3339(t, false); }

std::string FormatRFC3339NanoOffset(const ZonedTime& t) { return Rfc3339(t, true); }

std::string FormatTimeText(const ZonedTime& t) {
  Parts p = FieldsAt(t.Time, t.Offset);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}{} {} {}", p.year, p.mon, p.day, p.hour, p.min, p.sec,
                     Fraction(p.sub_ns), OffsetText(t.Offset, false),
                     t.Zone.empty() ? OffsetText(t.Offset, false) : t.Zone);
}

Result<ZonedTime> ParseRFC3339Zoned(std::string_view text) {
  Result<Timestamp> instant = ParseRFC3339Timestamp(text);
  if (!instant) return instant.error();
  // The reader has checked the form; the offset is the text after the seconds and fraction.
  seconds offset{0};
  const char last = text.back();
  if (last != 'Z' && last != 'z' && text.size() >= 6) {
    // The last six characters have the form -05:30, with digits at 1, 2, 4 and 5; this one gives
    // -(18000 + 1800) = -19800.
    std::string_view off = text.substr(text.size() - 6);
    const int h = (off[1] - '0') * 10 + (off[2] - '0');
    const int m = (off[4] - '0') * 10 + (off[5] - '0');
    offset = seconds((h * 3600 + m * 60) * (off[0] == '-' ? -1 : 1));
  }
  ZonedTime local = InLocalZone(*instant);
  // Tested before the zero case, so a machine whose own offset is 0 at that instant keeps its
  // local abbreviation.
  if (local.Offset == offset) return local;
  if (offset.count() == 0) return InUTC(*instant);
  return ZonedTime{*instant, offset, ""};
}

}  // namespace base
