// How the bus logs what its peers send: frames as log fields, cut to what a log line should carry,
// and entries whose fields are built only when the logger keeps them.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "internal/fxlog/bounded.h"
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

// Entries whose fields are built only when the logger keeps them (fxlog::LogLazily).
using fxlog::LogLazily;

}  // namespace agent::zeromq
