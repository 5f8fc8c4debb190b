/*
 * Converts between a single nanosecond count and whole seconds plus a non-negative nanosecond
 * part.
 */
#include "libs/base/timestamp.h"

namespace base {

namespace {
constexpr int64_t kNanosPerSecond = 1000000000;
}  // namespace

Timestamp::Timestamp(TimePoint t) {
  const int64_t ns = t.time_since_epoch().count();
  Seconds = ns / kNanosPerSecond;
  int64_t sub = ns % kNanosPerSecond;
  // Division truncates toward zero: -1 ns gives 0 and -1, which become Seconds -1 and Nanos
  // 999,999,999.
  if (sub < 0) {
    sub += kNanosPerSecond;
    --Seconds;
  }
  Nanos = static_cast<int32_t>(sub);
}

TimePoint Timestamp::ToTimePoint() const {
  int64_t ns;
  if (__builtin_mul_overflow(Seconds, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, int64_t{Nanos}, &ns)) {
    return Seconds < 0 ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint(Duration(ns));
}

}  // namespace base
