// The emulation's supervising process: it starts a service's process, records its start and
// its final state, and holds the service's start lock while it runs.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/emulation_posix.h"
#include "platform/errno_posix.h"
#include "platform/fd_posix.h"
#include "platform/scm.h"
#include "platform/syserror.h"

extern char** environ;

namespace agent::platform::emulation {

namespace fs = std::filesystem;

namespace {

// The C library keeps two real-time signals for itself and refuses to change them, but a
// process spawned through it starts with them ignored, and ignored signals survive exec: reset
// them with the system call itself so the service starts with default dispositions throughout.
void ResetInternalSignals() {
  struct KernelSigaction {
    void* handler;
    unsigned long flags;
    void* restorer;
    uint64_t mask;
  } ksa{};
  ksa.handler = reinterpret_cast<void*>(SIG_DFL);
  for (int sig = 32; sig < SIGRTMIN; ++sig) ::syscall(SYS_rt_sigaction, sig, &ksa, nullptr, sizeof ksa.mask);
}

// Marks every descriptor above the standard streams close-on-exec, whoever opened it: a
// started service gets its standard streams only.
void CloseOnExecAboveStandardStreams() {
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 lack the flag: each open descriptor in turn.
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (*end == '\0' && end != e->d_name && fd > 2 && fd != ::dirfd(d)) {
      ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
  }
  ::closedir(d);
}

}  // namespace

bool SupervisorAlive(const std::string& dir) {
  UniqueFd fd(::open((dir + "/supervisor.lock").c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

int RunSupervisor(const std::string& name) {
  // The start lock stays held on its descriptor until this process ends.
  constexpr int kLockFd = 3, kReportFd = 4;
  UniqueFd report_fd(kReportFd);
  auto report = [&](const std::string& text) {
    WriteAll(report_fd.get(), text);
    report_fd.Reset();
  };
  // Leave the starter at once: it waits for this process, the supervision goes on in a child.
  pid_t first = ::fork();
  if (first < 0) {
    report("err 1067\n");
    return 1;
  }
  if (first > 0) _exit(0);
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);

  std::string dir = ServiceDir(name);
  auto def = ScmServiceDefinition(name);
  if (!def || def->command.empty()) {
    report(fmt::format("err {}\n", kErrorServiceDoesNotExist));
    return 1;
  }

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (key == "PLATFORM_SERVICE_NAME" || def->env.count(key)) continue;
    env_strings.push_back(kv);
  }
  for (const auto& [k, v] : def->env) {
    if (k != "PLATFORM_SERVICE_NAME") env_strings.push_back(k + "=" + v);
  }
  env_strings.push_back("PLATFORM_SERVICE_NAME=" + name);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = def->command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  UniqueFd go_r, go_w, exec_err_r, exec_err_w;
  if (!MakePipe(go_r, go_w) || !MakePipe(exec_err_r, exec_err_w)) {
    report("err 1067\n");
    return 1;
  }
  UniqueFd out_fd(::open((dir + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  UniqueFd err_fd(::open((dir + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  UniqueFd null_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));

  pid_t child = ::fork();
  if (child < 0) {
    report("err 1067\n");
    return 1;
  }
  if (child == 0) {
    // The service process: no start lock, no report pipe, a clean signal state, its own
    // standard files; it waits until its START_PENDING state is on record. (It ends in exec or
    // _exit: the owners of this process's descriptors never close anything here.)
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ResetInternalSignals();
    ::close(kLockFd);
    ::close(kReportFd);
    if (null_fd) ::dup2(null_fd.get(), 0);
    if (out_fd) ::dup2(out_fd.get(), 1);
    if (err_fd) ::dup2(err_fd.get(), 2);
    char b;
    while (::read(go_r.get(), &b, 1) < 0 && errno == EINTR) {
    }
    CloseOnExecAboveStandardStreams();
    ::execvpe(argv[0], argv.data(), envp.data());
    int e = errno;
    [[maybe_unused]] ssize_t w = ::write(exec_err_w.get(), &e, sizeof e);
    _exit(127);
  }
  go_r.Reset();
  exec_err_w.Reset();
  out_fd.Reset();
  err_fd.Reset();
  null_fd.Reset();

  ServiceStatus pending;
  pending.State = kServiceStartPending;
  pending.ProcessId = static_cast<uint32_t>(child);
  if (RecordStatus(dir, pending)) {
    // The child waits for its START_PENDING to be on record: without it the start fails.
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    report("err 1067\n");
    return 1;
  }
  [[maybe_unused]] ssize_t w = ::write(go_w.get(), "g", 1);
  go_w.Reset();
  int exec_errno = 0;
  ssize_t n;
  while ((n = ::read(exec_err_r.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  exec_err_r.Reset();
  int wstatus = 0;
  if (n > 0) {
    while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    uint32_t code = WinErrorFromErrno(exec_errno, kErrorProcessAborted);
    ServiceStatus stopped;
    stopped.State = kServiceStopped;
    stopped.Win32ExitCode = code;
    // The starter hears the cause below; a STOPPED that could not be recorded still reads as
    // stopped once this supervisor has ended.
    (void)RecordStatus(dir, stopped);
    report(fmt::format("err {}\n", code));
    return 0;
  }
  report(fmt::format("ok {}\n", child));

  while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // Nobody waits for this process (it left its starter at once), so a final state that could not
  // be recorded shows in its exit status; the service reads as stopped once it has ended.
  int rc = RecordStoppedUnlessReported(dir, kErrorProcessAborted) ? 1 : 0;
  if (!Exists(dir + "/service.json")) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return rc;
}

}  // namespace agent::platform::emulation
