// Starting a program with posix_spawn: what the command runner and the emulation's service
// starter share.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "libs/base/error.h"

namespace agent::platform {

struct SpawnOptions {
  // The arguments; argv[0] is the name the program sees.
  std::vector<std::string> argv;
  // The file to run; empty: argv[0], looked up on PATH.
  std::string program;
  // Descriptors of the child: {child descriptor, descriptor of this process to duplicate}.
  std::vector<std::pair<int, int>> dups;
  // Descriptors of the child opened on /dev/null: {child descriptor, open flags}.
  std::vector<std::pair<int, int>> null_fds;
  // Every descriptor from this one up that the actions above did not make is closed in the child.
  int close_from = 3;
  // Signals the child starts with at their default disposition (none, or all); its signal mask
  // starts empty either way.
  std::vector<int> default_signals;
  bool all_signals_default = false;
  enum class Group { kInherited, kNewGroup, kNewSession };
  // kNewGroup: a process group of its own (a kill of the group reaches what it starts);
  // kNewSession: a session of its own, with no controlling terminal.
  Group group = Group::kInherited;
  // The child is killed (SIGKILL) when the thread that started it ends, the process's end
  // included, so that nothing it runs outlives a caller that waits for it (Linux; elsewhere the
  // setting does nothing). Such a child is started with fork and exec, as posix_spawn runs no
  // code of ours between them.
  bool die_with_parent = false;
};

// Starts the program with this process's environment; the error, with posix_spawn's number,
// when it cannot be started.
base::Result<pid_t> Spawn(const SpawnOptions& options);

}  // namespace agent::platform
