// Running an external command with a time limit, its output written to the process log.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/fxlog/logger.h"
#include "libs/base/clock.h"
#include "libs/base/context.h"
#include "libs/base/error.h"

namespace agent::oscmd {

inline constexpr base::Duration maxCommandTimeout = std::chrono::seconds(300);

// Runs `command` with `args`, ended after maxCommandTimeout or when `parent` ends. Standard error
// is logged as an error line and standard output as an info line (NUL bytes removed, so UTF-16
// output reads as text); a non-zero status or a kill by the limit is an error.
base::Error RunOsCommand(const base::Context& parent, const fxlog::Logger& logger, const std::string& command,
                         const std::vector<std::string>& args, base::Duration limit = maxCommandTimeout);

// Whether err is RunOsCommand's error for a command that ended by itself with the Windows exit
// code `code` (the emulation's system keeps only the code's low 8 bits, and those are compared).
bool EndedWithCode(const base::Error& err, uint32_t code);

}  // namespace agent::oscmd
