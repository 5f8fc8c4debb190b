// Text forms shared by logs, configuration and wire texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/base/timestamp.h"

namespace base {

// The duration text of log lines and messages: "2.5s", "1m30s", "35m0s", "1h0m0s", "500ms",
// "1.5µs", "0s".
std::string FormatDuration(Duration d);
// A sequence of number and unit ("2500ms", "1h30m", "-1.5h"); units ns, us, µs, ms, s, m, h.
Result<Duration> ParseDuration(std::string_view text);

// "1", "t", "T", "true", "TRUE", "True" and "0", "f", "F", "false", "FALSE", "False".
Result<bool> ParseBool(std::string_view text);
// Decimal, or with a base prefix (0x, 0o, 0b, or a leading 0 for octal); underscores may
// separate digits after a prefix. `bits` bounds the range (8 to 64).
Result<int64_t> ParseInt(std::string_view text, int bits = 64);
Result<uint64_t> ParseUint(std::string_view text, int bits = 64);
Result<double> ParseFloat(std::string_view text);

// RFC 3339 in UTC: "2024-05-01T12:34:56.789Z" (three fractional digits) and
// "2024-05-01T12:34:56Z" (seconds).
std::string FormatRFC3339Millis(TimePoint t);
std::string FormatRFC3339(TimePoint t);
// Accepts any fraction and either Z or a numeric offset; refuses a day or a time of day that does
// not exist (2024-02-30, 2023-02-29, 24:00:00) and an offset past 23:59.
Result<Timestamp> ParseRFC3339Timestamp(std::string_view text);
// The same as a TimePoint: a time outside its span is held at the nearest end.
Result<TimePoint> ParseRFC3339(std::string_view text);

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
std::string ToValidUtf8(std::string_view text);
bool IsValidUtf8(std::string_view text);

}  // namespace base
