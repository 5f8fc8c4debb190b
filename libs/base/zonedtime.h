// Points in time as shown in a time zone: the instant with the zone's offset from UTC at that
// instant. Wire texts that carry the machine's local offset (and the log lines that print a time
// the way a person reads it) are written from these.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/base/timestamp.h"

namespace base {

struct ZonedTime {
  Timestamp Time{};
  seconds Offset{0};  // east of UTC
  std::string Zone;   // the zone's abbreviation; empty when only the offset is known
  bool operator==(const ZonedTime&) const = default;
};

// `t` in the machine's local zone; in UTC when the C library cannot say (the Windows one knows
// no local time before 1970 or after 3000).
ZonedTime InLocalZone(Timestamp t);
// `t` in UTC (offset 0, zone "UTC").
ZonedTime InUTC(Timestamp t);

// RFC 3339 to whole seconds with the offset: "2024-05-01T09:07:09-05:00", "...Z" at offset 0.
std::string FormatRFC3339Offset(const ZonedTime& t);
// The same with as many fractional-second digits as needed, up to nine.
std::string FormatRFC3339NanoOffset(const ZonedTime& t);
// A person's form: "2024-05-01 09:07:09.5 -0500 EST" (date, time with the fraction when there is
// one, offset, and the zone's abbreviation, or the offset again when it has none).
std::string FormatTimeText(const ZonedTime& t);
// Reads RFC 3339 with any fraction and either Z or a numeric offset, keeping the offset; a time
// whose offset is the machine's own at that instant gets the local zone's abbreviation.
Result<ZonedTime> ParseRFC3339Zoned(std::string_view text);

}  // namespace base
