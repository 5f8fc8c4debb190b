#include "platform/spawn_posix.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "platform/errno_posix.h"
#ifdef __linux__
#include "platform/fd_posix.h"
#endif

extern char** environ;

namespace agent::platform {

#ifdef __linux__
namespace {

// Tells the parent the child's errno through `fd` and ends the child.
[[noreturn]] void ChildFailed(int fd) {
  int err = errno;
  (void)!::write(fd, &err, sizeof err);
  _exit(127);
}

// Closes the child's descriptors from `from` up, but `keep`.
void CloseFrom(int from, int keep, int limit) {
  auto close_range = [limit](int lo, int hi) {
    if (lo > hi) return;
    if (::close_range(static_cast<unsigned>(lo), static_cast<unsigned>(hi), 0) == 0) return;
    for (int fd = lo; fd <= hi && fd < limit; ++fd) ::close(fd);
  };
  if (keep < from) {
    close_range(from, INT32_MAX);
  } else {
    close_range(from, keep - 1);
    close_range(keep + 1, INT32_MAX);
  }
}

// fork and exec, with the parent-death signal set in the child before it runs the program.
// Everything the child needs is made before the fork: between the two it calls only
// async-signal-safe functions. Like posix_spawn, it fails when the program cannot be run.
base::Result<pid_t> ForkExec(const SpawnOptions& options, char* const* argv) {
  UniqueFd report_r, report_w;
  if (!MakePipe(report_r, report_w)) return ErrnoErrorf(errno, "pipe");
  rlimit files{};
  const int limit = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 65536 ? static_cast<int>(files.rlim_cur)
                                                                                      : 65536;
  sigset_t defaults;
  sigemptyset(&defaults);
  if (options.all_signals_default) sigfillset(&defaults);
  for (int sig : options.default_signals) sigaddset(&defaults, sig);
  const pid_t parent = ::getpid();
  // No handler of this process runs in the child: every signal stays blocked until the child
  // has put its handled signals back to their default.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int report = report_w.get();
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction current{};
      if (::sigaction(sig, nullptr, &current) != 0) continue;
      bool handled =
          (current.sa_flags & SA_SIGINFO) != 0 || (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
      if (handled || sigismember(&defaults, sig)) {
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        (void)::sigaction(sig, &dfl, nullptr);
      }
    }
    if (options.group == SpawnOptions::Group::kNewGroup && ::setpgid(0, 0) != 0) ChildFailed(report);
    if (options.group == SpawnOptions::Group::kNewSession && ::setsid() < 0) ChildFailed(report);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) ChildFailed(report);
    // The parent may have ended before the signal was set, and then nothing would send it.
    if (::getppid() != parent) _exit(127);
    for (const auto& [child, own] : options.dups) {
      if (own == child ? ::fcntl(own, F_SETFD, 0) != 0 : ::dup2(own, child) < 0) ChildFailed(report);
    }
    for (const auto& [child, flags] : options.null_fds) {
      int fd = ::open("/dev/null", flags);
      if (fd < 0) ChildFailed(report);
      if (fd != child) {
        if (::dup2(fd, child) < 0) ChildFailed(report);
        ::close(fd);
      }
    }
    CloseFrom(options.close_from, report, limit);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (options.program.empty()) {
      ::execvp(argv[0], argv);
    } else {
      ::execv(options.program.c_str(), argv);
    }
    ChildFailed(report);
  }
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return ErrnoError(std::strerror(fork_errno), fork_errno);
  report_w.Reset();
  // The report pipe closes at the exec; an errno before that means the program did not start.
  int child_errno = 0;
  ssize_t n;
  while ((n = ::read(report_r.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(sizeof child_errno)) return pid;
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return ErrnoError(std::strerror(child_errno), child_errno);
}

}  // namespace
#endif

base::Result<pid_t> Spawn(const SpawnOptions& options) {
  std::vector<std::string> args = options.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
#ifdef __linux__
  if (options.die_with_parent) return ForkExec(options, argv.data());
#endif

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
