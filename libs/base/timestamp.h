// Points in time anywhere in the years 0000 to 9999 that RFC 3339 texts name. A TimePoint
// (nanoseconds since 1970 in 64 bits) reaches only from 1677-09-21 to 2262-04-11, so a time read
// from a document or a record is kept as a Timestamp, written back as it was read, and becomes a
// TimePoint only where it is measured against the clock.
#pragma once

#include <compare>
#include <cstdint>

#include "libs/base/clock.h"

namespace base {

struct Timestamp {
  // 0001-01-01T00:00:00Z: the zero time, which records write for a time that was never set.
  static constexpr int64_t kZeroSeconds = -62135596800;

  int64_t Seconds = kZeroSeconds;  // whole seconds since 1970-01-01T00:00:00Z
  int32_t Nanos = 0;               // into that second, 0 to 999,999,999

  constexpr Timestamp() = default;
  constexpr Timestamp(int64_t seconds, int32_t nanos) : Seconds(seconds), Nanos(nanos) {}
  // Every TimePoint is one, exactly. (TimePoint{} is 1970, not the zero time.)
  Timestamp(TimePoint t);  // NOLINT(google-explicit-constructor)

  bool IsZero() const { return *this == Timestamp{}; }
  // The same instant; one outside TimePoint's span is held at its nearest end.
  TimePoint ToTimePoint() const;

  friend constexpr auto operator<=>(const Timestamp&, const Timestamp&) = default;
};

}  // namespace base
