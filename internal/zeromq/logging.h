// How the bus logs what its peers send: frames as log fields, cut to what a log line should carry,
// and entries whose fields are built only when the logger keeps them.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "internal/fxlog/logger.h"
#include "internal/zeromq/protocol.h"

namespace agent::zeromq {

// A frame list, or a part of one, as a log field (FramesJSON).
inline fxlog::Field FramesField(std::string_view key, std::span<const std::string> frames) {
  return fxlog::Field::Raw(key, FramesJSON(frames));
}

// One frame as a log field (FrameText).
inline fxlog::Field FrameField(std::string_view key, std::string_view frame) {
  return fxlog::Field(key, FrameText(frame));
}

// Logs `msg` at `level` with the fields that `build` passes to the function it is given, and calls
// `build` only when the logger will write the entry (its level and sampling), so that fields made
// from a peer's frames cost nothing for entries that are dropped:
//
//   LogLazily(logger, Level::kInfo, "Broker: Invalid message", [&](auto log) { log({FramesField("body", b)}); });
template <class Build>
void LogLazily(const fxlog::Logger& logger, fxlog::Level level, std::string_view msg, Build&& build) {
  if (!logger.WouldWrite(level, msg)) return;
  build([&](std::initializer_list<fxlog::Field> fields) { logger.Log(level, msg, fields); });
}

}  // namespace agent::zeromq
