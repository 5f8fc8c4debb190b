#include "platform/spawn_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cstring>

#include "platform/errno_posix.h"

extern char** environ;

namespace agent::platform {

base::Result<pid_t> Spawn(const SpawnOptions& options) {
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  for (const auto& [child, own] : options.dups) posix_spawn_file_actions_adddup2(&fa, own, child);
  for (const auto& [child, flags] : options.null_fds) posix_spawn_file_actions_addopen(&fa, child, "/dev/null", flags, 0);
  posix_spawn_file_actions_addclosefrom_np(&fa, options.close_from);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t mask, defaults;
  sigemptyset(&mask);
  if (options.all_signals_default) {
    sigfillset(&defaults);
  } else {
    sigemptyset(&defaults);
    for (int sig : options.default_signals) sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigmask(&attr, &mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (options.group == SpawnOptions::Group::kNewGroup) {
    posix_spawnattr_setpgroup(&attr, 0);
    flags |= POSIX_SPAWN_SETPGROUP;
  } else if (options.group == SpawnOptions::Group::kNewSession) {
    flags |= POSIX_SPAWN_SETSID;
  }
  posix_spawnattr_setflags(&attr, flags);

  pid_t pid = -1;
  int rc = options.program.empty() ? ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), environ)
                                   : ::posix_spawn(&pid, options.program.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return ErrnoError(std::strerror(rc), rc);
  return pid;
}

}  // namespace agent::platform
