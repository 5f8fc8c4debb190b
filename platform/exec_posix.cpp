#include "platform/exec.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libs/base/headtail.h"
#include "platform/errno_posix.h"
#include "platform/fd_posix.h"
#include "platform/spawn_posix.h"

namespace agent::platform {

std::string ExecResult::WaitError() const {
  if (killed) return "signal: killed";
  if (exit_code == 0) return "";
  if (exit_code < 0) return "signal: " + std::string(strsignal(-exit_code));
  return "exit status " + std::to_string(exit_code);
}

bool ExecResult::EndedWith(uint32_t code) const { return !killed && exit_code == static_cast<int>(code & 0xFF); }

namespace {

std::vector<std::string> HostArgv(const std::string& command, const std::vector<std::string>& args) {
  if (command == "cmd" && !args.empty() && (args[0] == "/C" || args[0] == "/c")) {
    std::string line;
    for (size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + args[i];
    return {"/bin/sh", "-c", line};
  }
  std::vector<std::string> argv{command};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Whether the process has ended, without reaping it: until it is reaped its number stays
// reserved, so its process group can still be signalled safely.
bool Ended(pid_t pid) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid == pid;
}

// Reads once from each pipe that poll found ready; a pipe at its end (or failing) is closed and
// taken out of the set.
void ReadReady(pollfd* fds, UniqueFd* pipes, base::HeadTail* sinks, int& open_pipes) {
  char buf[65536];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
    if (got > 0) {
      sinks[i].Append(std::string_view(buf, static_cast<size_t>(got)));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      pipes[i].Reset();
      fds[i].fd = -1;
      --open_pipes;
    }
  }
}

}  // namespace

base::Result<ExecResult> Exec(const base::Context& ctx, const std::string& command, const std::vector<std::string>& args) {
  UniqueFd pipes[2], out_w, err_w;
  if (!MakePipe(pipes[0], out_w) || !MakePipe(pipes[1], err_w)) return ErrnoErrorf(errno, "pipe");
  SpawnOptions spawn;
  spawn.argv = HostArgv(command, args);
  // The command gets its standard streams and nothing else this process holds open.
  spawn.dups = {{1, out_w.get()}, {2, err_w.get()}};
  spawn.null_fds = {{0, O_RDONLY}};
  spawn.default_signals = {SIGINT, SIGTERM, SIGPIPE};
  // A group of its own, so that a kill also reaches what the command started (a shell's children
  // would otherwise keep the pipes open).
  spawn.group = SpawnOptions::Group::kNewGroup;
  // And killed when this process ends, however it ends: what this process waits for never runs on
  // without it.
  spawn.die_with_parent = true;
  base::Result<pid_t> spawned = Spawn(spawn);
  out_w.Reset();
  err_w.Reset();
  if (!spawned) return base::Wrapf("exec: \"{}\": {}", command, spawned.error());
  const pid_t pid = *spawned;

  // The end of the process wakes the poll through its pidfd; without one (old kernels) the
  // periodic look at the context notices it.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ExecResult r;
  pollfd fds[3] = {{pipes[0].get(), POLLIN, 0}, {pipes[1].get(), POLLIN, 0}, {pidfd.get(), POLLIN, 0}};
  base::HeadTail sinks[2] = {{kKeptOutputBytes, kKeptOutputBytes}, {kKeptOutputBytes, kKeptOutputBytes}};
  int open_pipes = 2;
  bool ended = false;
  // Done when the process has ended and both streams are read to their end. The limit ends the
  // whole group whatever the command did with its output; after that, streams still held open
  // by a process that left the group are read for what they hold and then let go.
  for (;;) {
    if (!r.killed && ctx.Done()) {
      ::kill(-pid, SIGKILL);
      r.killed = true;
    }
    if (ended && (open_pipes == 0 || r.killed)) break;
    int n = ::poll(fds, 3, 50);
    if (n < 0 && errno != EINTR) break;
    if (n > 0) ReadReady(fds, pipes, sinks, open_pipes);
    if (!ended && Ended(pid)) {
      ended = true;
      fds[2].fd = -1;
    }
  }
  for (int round = 0; open_pipes > 0 && round < 64 && ::poll(fds, 2, 0) > 0; ++round) {
    ReadReady(fds, pipes, sinks, open_pipes);
  }
  for (UniqueFd& p : pipes) p.Reset();
  pidfd.Reset();
  r.stdout_text = sinks[0].Text();
  r.stdout_size = sinks[0].Size();
  r.stderr_text = sinks[1].Text();
  r.stderr_size = sinks[1].Size();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.exit_code = -WTERMSIG(status);
  }
  return r;
}

}  // namespace agent::platform
