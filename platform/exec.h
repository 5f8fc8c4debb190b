// Running a program with its output piped back.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"

namespace agent::platform {

struct ExecResult {
  std::string stdout_text;
  std::string stderr_text;
  int exit_code = 0;    // valid when !killed
  bool killed = false;  // ended by the context
  // "exit status N" or "signal: killed", as a waiting caller reports it; empty for status 0.
  std::string WaitError() const;
  // Whether the program ended by itself with the Windows exit code `code`. The emulation's system
  // keeps only the low 8 bits of a status, so there those are compared (3010 is seen as 194).
  bool EndedWith(uint32_t code) const;
};

// Starts `command` with `args`, reads its standard output and standard error to their end at the
// same time, and waits for it; the process is killed when `ctx` ends. The command interpreter
// ("cmd" with "/C" and a line) runs as /bin/sh -c on the emulation; other names are looked up on
// PATH. Fails only when the program cannot be started.
base::Result<ExecResult> Exec(const base::Context& ctx, const std::string& command, const std::vector<std::string>& args);

}  // namespace agent::platform
