// Log lines of bounded size: values from outside (the cloud, the bus, a file, a package) cut to a
// few hundred bytes and their length, lines cut to a bound, and entries whose fields are built only
// when the logger writes them.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "internal/fxlog/logger.h"
#include "libs/base/cut.h"

namespace agent::fxlog {

// A value from outside as a field, cut as base::CutText shows it.
Field Cut(std::string_view key, std::string_view value);

// Logs `msg` at `level` with the fields that `build` passes to the function it is given, and calls
// `build` only when the logger will write the entry (its level and sampling), so that fields made
// from outside values cost nothing for entries that are dropped:
//
//   LogLazily(logger, Level::kInfo, "Broker: Invalid message", [&](auto log) { log({Cut("body", b)}); });
template <class Build>
void LogLazily(const Logger& logger, Level level, std::string_view msg, Build&& build) {
  if (!logger.WouldWrite(level, msg)) return;
  build([&](std::initializer_list<Field> fields) { logger.Log(level, msg, fields); });
}

// The longest line the logger writes; a longer one is cut (CutLine).
inline constexpr std::size_t kMaxLineBytes = 64 * 1024;

// `line` (one JSON object and its line break) when it is at most `max` bytes; otherwise cut to at
// most `max` bytes, still one JSON object ending in a line break: the last string value that fits
// is cut short and marked "... (cut from a line of N bytes)", and the objects and arrays open
// there are closed. A line that is no JSON object is cut at `max` and given its line break.
std::string CutLine(std::string_view line, std::size_t max);

}  // namespace agent::fxlog
