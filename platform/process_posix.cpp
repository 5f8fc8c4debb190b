/*
 * Derives the emulation's folders from environment variables, moves standard error to a file and
 * turns termination signals into a blocking wait. The folder functions read the environment at
 * every call, and a variable set to an empty string counts as unset. The signal functions share
 * one pipe, which must exist before the handler that writes to it is installed.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "platform/errno_posix.h"
#include "platform/fd_posix.h"

namespace agent::platform {

const char kPathSeparator = '/';

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::atomic<std::FILE*> stderr_before{nullptr};

// The signal handler only writes the signal number to a pipe; the waiting thread reads it.
int signal_pipe[2] = {-1, -1};

// Runs in signal context, where write is allowed but taking locks or allocating memory is not.
void OnSignal(int sig) {
  unsigned char b = static_cast<unsigned char>(sig);
  [[maybe_unused]] ssize_t n = ::write(signal_pipe[1], &b, 1);
}

}  // namespace

base::Result<bool> IsWindowsService() { return !Env("PLATFORM_SERVICE_NAME").empty(); }

constexpr const char* kDefaultEmulationRoot = "/var/lib/agent-platform";

std::string EmulationRoot() {
  std::string root = Env("PLATFORM_ROOT");
  return root.empty() ? kDefaultEmulationRoot : root;
}

std::optional<std::string> DefaultEmulationRoot() {
  if (!Env("PLATFORM_ROOT").empty()) return std::nullopt;
  return kDefaultEmulationRoot;
}

std::string ProgramDataRoot() {
  std::string pd = Env("ProgramData");
  if (!pd.empty()) return pd;
  return EmulationRoot() + "/ProgramData";
}

base::Result<std::string> UserCacheDir() {
  std::string dir = Env("XDG_CACHE_HOME");
  if (!dir.empty()) return dir;
  std::string home = Env("HOME");
  if (home.empty()) return base::Error::New("neither $XDG_CACHE_HOME nor $HOME are defined");
  return home + "/.cache";
}

base::Error RedirectStderrToFile(const std::string& path, unsigned mode) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode));
  if (!fd) return ErrnoErrorf(errno, "open {}", path);
  if (stderr_before.load() == nullptr) {
    // The copy gets descriptor 3 or higher, so it cannot take the place of a closed standard
    // stream.
    UniqueFd kept(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    std::FILE* f = kept ? ::fdopen(kept.get(), "w") : nullptr;
    if (f != nullptr) {
      // The stream owns the descriptor now; without the release it would be closed under the
      // stream.
      kept.Release();
      stderr_before.store(f);
    }
  }
  if (::dup2(fd.get(), STDERR_FILENO) < 0) return ErrnoErrorf(errno, "Failed to redirect stderr to file");
  return {};
}

std::FILE* StderrBeforeRedirection() { return stderr_before.load(); }

void CatchTerminationSignals() {
  // A second pipe would strand a signal already waiting in the first.
  if (signal_pipe[0] >= 0) return;
  if (::pipe2(signal_pipe, O_CLOEXEC) != 0) return;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  // The terminal going away stands for the console window being closed.
  ::sigaction(SIGHUP, &sa, nullptr);
}

std::string WaitForTerminationSignal() {
  CatchTerminationSignals();
  if (signal_pipe[0] < 0) return "terminated";
  unsigned char b = 0;
  for (;;) {
    // A signal caught before this call is still in the pipe, so the wait then ends at once.
    ssize_t n = ::read(signal_pipe[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return "terminated";
  }
  return b == SIGINT ? "interrupt" : "terminated";
}

}  // namespace agent::platform
