// Running a program with its output piped back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libs/base/context.h"
#include "libs/base/error.h"

namespace agent::platform {

// How much of each output stream a run keeps of its start, and again of its end.
inline constexpr size_t kKeptOutputBytes = 65536;

struct ExecResult {
  // Each stream whole when it carried at most 2 * kKeptOutputBytes; otherwise its first and its
  // last kKeptOutputBytes around the line "[... N bytes cut ...]".
  std::string stdout_text;
  std::string stderr_text;
  size_t stdout_size = 0;  // the bytes each stream carried, those cut included
  size_t stderr_size = 0;
  int exit_code = 0;    // valid when !killed
  bool killed = false;  // ended by the context
  // "exit status N" or "signal: killed", as a waiting caller reports it; empty for status 0.
  std::string WaitError() const;
  // Whether the program ended by itself with the Windows exit code `code`. The emulation's system
  // keeps only the low 8 bits of a status, so there those are compared (3010 is seen as 194).
  bool EndedWith(uint32_t code) const;
};

// Starts `command` with `args`, reads its standard output and standard error to their end at the
// same time, keeping of each what ExecResult says (the command never waits on a full pipe, and
// its output costs a bound however long it is), and waits for it; the process is killed when
// `ctx` ends, and also when this process ends, whatever the way it ends. The command interpreter
// ("cmd" with "/C" and a line) runs as /bin/sh -c on the emulation; other names are looked up on
// PATH. Fails only when the program cannot be started.
base::Result<ExecResult> Exec(const base::Context& ctx, const std::string& command, const std::vector<std::string>& args);

}  // namespace agent::platform
