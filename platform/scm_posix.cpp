// The service control manager of the posix emulation.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/base/context.h"
#include "platform/emulation_posix.h"
#include "platform/process.h"
#include "platform/scm.h"
#include "platform/syserror.h"

extern char** environ;

namespace agent::platform {

using namespace emulation;
namespace fs = std::filesystem;

namespace {

constexpr auto kControlTimeout = std::chrono::seconds(30);
// How long a control's reply waits for the handler to report a status after taking the request;
// a handler that reports nothing (power events, unknown controls) is answered with the status
// as it stands after that.
constexpr auto kReplyGrace = std::chrono::milliseconds(250);

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool ValidServiceName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool Installed(const std::string& name) {
  return ValidServiceName(name) && Exists(ServiceDir(name) + "/service.json");
}

// A Unix socket address for `path`. Paths longer than sun_path are reached through the folder's
// descriptor under /proc/self/fd, which `dirfd` then holds (close it after use).
bool SocketAddress(const std::string& dir, sockaddr_un& addr, int& dirfd) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  dirfd = -1;
  std::string path = dir + "/control.sock";
  if (path.size() >= sizeof addr.sun_path) {
    dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return false;
    path = fmt::format("/proc/self/fd/{}/control.sock", dirfd);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

// The recorded status, taking a status left behind by a supervisor that no longer runs (a
// killed process tree, a machine restart) for what it is: stopped.
ServiceStatus CurrentStatus(const std::string& dir) {
  ServiceStatus s = ReadStatus(dir);
  if (s.State != kServiceStopped && !SupervisorAlive(dir)) {
    s = ServiceStatus{};
    s.State = kServiceStopped;
    s.Win32ExitCode = kErrorProcessAborted;
  }
  return s;
}

bool WriteAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // Sockets are written without SIGPIPE: a peer that went away is an error, not a crash.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Reads up to the first line break (not included), EOF or `limit` bytes.
std::string ReadLine(int fd, size_t limit = 4096) {
  std::string out;
  char c;
  while (out.size() < limit) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    out += c;
  }
  return out;
}

void SetTimeouts(int fd, std::chrono::seconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Where the supervising program is: $PLATFORM_SC, the build's own copy, or platform-sc on PATH.
std::string SupervisorProgram() {
  std::string p = Env("PLATFORM_SC");
  if (!p.empty()) return p;
#ifdef AGENT_PLATFORM_SC_PATH
  if (::access(AGENT_PLATFORM_SC_PATH, X_OK) == 0) return AGENT_PLATFORM_SC_PATH;
#endif
  std::string path = Env("PATH");
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (!dir.empty()) {
      std::string candidate = dir + "/platform-sc";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return "platform-sc";
}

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

uint32_t ErrnoToSystemError(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR: return kErrorFileNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    default: return kErrorProcessAborted;
  }
}

nlohmann::json DefinitionJson(const ServiceDefinition& def) {
  nlohmann::ordered_json j;
  j["name"] = def.name;
  j["display_name"] = def.display_name;
  j["description"] = def.description;
  j["command"] = def.command;
  j["env"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : def.env) j["env"][k] = v;
  return j;
}

// The dispatcher's shared state: the last reported status and a count of reports, so that a
// control's reply can wait for the handler's answer to it.
struct DispatcherState {
  std::mutex mu;
  std::condition_variable cv;
  ServiceStatus current;
  uint64_t reports = 0;
  bool done = false;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Service side.

base::Error RunServiceDispatcher(const std::string& name, ServiceHandler& handler) {
  std::string service = Env("PLATFORM_SERVICE_NAME");
  if (!ValidServiceName(service)) return SystemError(kErrorFailedServiceControllerConnect);
  std::string dir = ServiceDir(service);
  if (base::Error err = MakeDirs(dir)) return err;

  int listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return base::Errorf("socket: {}", std::strerror(errno));
  sockaddr_un addr;
  int dirfd;
  if (!SocketAddress(dir, addr, dirfd)) {
    ::close(listen_fd);
    return base::Errorf("open {}: {}", dir, std::strerror(errno));
  }
  ::unlink(addr.sun_path);
  if (::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd, 16) != 0) {
    int e = errno;
    ::close(listen_fd);
    if (dirfd >= 0) ::close(dirfd);
    return base::Errorf("listen on {}/control.sock: {}", dir, std::strerror(e));
  }
  if (dirfd >= 0) ::close(dirfd);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    ::close(listen_fd);
    return base::Errorf("pipe: {}", std::strerror(errno));
  }

  base::Channel<ChangeRequest> requests(0);
  base::Channel<ServiceStatus> changes(0);
  base::Context exec_ctx = base::Context::WithCancel(base::Context::Background());
  auto state = std::make_shared<DispatcherState>();
  const uint32_t pid = static_cast<uint32_t>(::getpid());
  // The handler cannot hear of a status that failed to reach status.json: the first such failure
  // is the dispatcher's error when it returns.
  base::Error status_err;

  std::thread status_thread([&] {
    for (;;) {
      std::optional<ServiceStatus> s = changes.Recv();
      if (!s) return;
      ServiceStatus recorded = *s;
      recorded.ProcessId = recorded.State == kServiceStopped ? 0 : pid;
      if (base::Error err = RecordStatus(dir, recorded); err && !status_err) status_err = err;
      std::lock_guard lock(state->mu);
      state->current = *s;
      ++state->reports;
      state->cv.notify_all();
    }
  });

  std::thread control_thread([&] {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || (fds[1].revents & POLLIN)) return;
      int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      SetTimeouts(conn, std::chrono::seconds(5));
      std::string line = ReadLine(conn);
      uint32_t control = 0, event_type = 0;
      if (std::sscanf(line.c_str(), "%u %u", &control, &event_type) < 1) {
        ::close(conn);
        continue;
      }
      ChangeRequest req;
      req.Cmd = control;
      req.EventType = event_type;
      uint64_t before;
      {
        std::lock_guard lock(state->mu);
        req.CurrentStatus = state->current;
        before = state->reports;
      }
      base::Context send_ctx = base::Context::WithTimeout(exec_ctx, kControlTimeout);
      bool delivered = requests.Send(send_ctx, req);
      send_ctx.Cancel();
      if (delivered) {
        std::unique_lock lock(state->mu);
        state->cv.wait_for(lock, kReplyGrace, [&] { return state->reports != before || state->done; });
      }
      SetTimeouts(conn, std::chrono::seconds(5));
      WriteAll(conn, ReadFile(dir + "/status.json").value_or(StatusJson(ServiceStatus{kServiceStopped}) + "\n"));
      ::close(conn);
    }
  });

  ServiceHandler::ExitCode exit = handler.Execute({name}, requests, changes);

  exec_ctx.Cancel();
  changes.Close();
  status_thread.join();
  ServiceStatus stopped;
  stopped.State = kServiceStopped;
  if (exit.service_specific) {
    stopped.Win32ExitCode = kErrorServiceSpecificError;
    stopped.ServiceSpecificExitCode = exit.code;
  } else {
    stopped.Win32ExitCode = exit.code;
  }
  base::Error err = RecordStatus(dir, stopped);
  {
    std::lock_guard lock(state->mu);
    state->current = stopped;
    state->done = true;
    ++state->reports;
    state->cv.notify_all();
  }
  [[maybe_unused]] ssize_t w = ::write(wake[1], "x", 1);
  control_thread.join();
  ::close(wake[0]);
  ::close(wake[1]);
  ::close(listen_fd);
  sockaddr_un unlink_addr;
  if (SocketAddress(dir, unlink_addr, dirfd)) {
    ::unlink(unlink_addr.sun_path);
    if (dirfd >= 0) ::close(dirfd);
  }
  return base::Join({status_err, err});
}

// ---------------------------------------------------------------------------------------------
// Controller side.

base::Error ScmCreateService(const ServiceDefinition& def) {
  if (!ValidServiceName(def.name)) return base::Errorf("invalid service name {:?}", def.name);
  if (def.command.empty()) return base::Error::New("a service needs a command");
  if (base::Error err = CheckServiceDefinitionText(def)) return err;
  if (Installed(def.name)) return SystemError(kErrorServiceExists);
  std::string dir = ServiceDir(def.name);
  return WriteFileAtomic(dir + "/service.json", DefinitionJson(def).dump(2) + "\n");
}

base::Error ScmDeleteService(const std::string& name) {
  if (!Installed(name)) return SystemError(kErrorServiceDoesNotExist);
  std::string dir = ServiceDir(name);
  if (::unlink((dir + "/service.json").c_str()) != 0) return base::Errorf("delete {}: {}", dir, std::strerror(errno));
  // A running service's folder goes when its supervisor ends.
  if (!SupervisorAlive(dir)) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return {};
}

base::Error emulation::UpdateServiceDefinition(const ServiceDefinition& def) {
  if (def.command.empty()) return base::Error::New("a service needs a command");
  if (base::Error err = CheckServiceDefinitionText(def)) return err;
  if (!Installed(def.name)) return SystemError(kErrorServiceDoesNotExist);
  return WriteFileAtomic(ServiceDir(def.name) + "/service.json", DefinitionJson(def).dump(2) + "\n");
}

base::Result<ServiceDefinition> ScmServiceDefinition(const std::string& name) {
  if (!Installed(name)) return SystemError(kErrorServiceDoesNotExist);
  auto text = ReadFile(ServiceDir(name) + "/service.json");
  if (!text) return text.error();
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::Errorf("service {}: service.json does not parse", name);
  ServiceDefinition def;
  def.name = name;
  def.display_name = j.value("display_name", "");
  def.description = j.value("description", "");
  if (auto it = j.find("command"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) def.command.push_back(a.get<std::string>());
    }
  }
  if (auto it = j.find("env"); it != j.end() && it->is_object()) {
    for (const auto& [k, v] : it->items()) {
      if (v.is_string()) def.env[k] = v.get<std::string>();
    }
  }
  return def;
}

base::Result<std::vector<std::string>> ScmListServices() {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(ServicesDir(), ec);
  if (ec) return out;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (Installed(name)) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

base::Result<ServiceStatus> ScmQueryStatus(const std::string& name) {
  if (!Installed(name)) return SystemError(kErrorServiceDoesNotExist);
  return CurrentStatus(ServiceDir(name));
}

base::Error ScmStartService(const std::string& name) {
  if (!Installed(name)) return SystemError(kErrorServiceDoesNotExist);
  std::string dir = ServiceDir(name);
  int lock_fd = ::open((dir + "/supervisor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock_fd < 0) return base::Errorf("open {}/supervisor.lock: {}", dir, std::strerror(errno));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    // A service that has reported STOPPED may still be ending its process: give it a moment.
    bool got = false;
    if (ReadStatus(dir).State == kServiceStopped) {
      for (int i = 0; i < 250 && !got; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        got = ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0;
      }
    }
    if (!got) {
      ::close(lock_fd);
      return SystemError(kErrorServiceAlreadyRunning);
    }
  }
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ::close(lock_fd);
    return base::Errorf("pipe: {}", std::strerror(errno));
  }

  // The supervisor starts in a session of its own, with the start lock on descriptor 3, the
  // report pipe on 4 and no other descriptor beyond its standard ones, no terminal, an empty
  // signal mask and default signal dispositions.
  std::string program = SupervisorProgram();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, lock_fd, 3);
  posix_spawn_file_actions_adddup2(&fa, report[1], 4);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  // Nothing else the starter holds open reaches the supervisor (and through it the service).
  posix_spawn_file_actions_addclosefrom_np(&fa, 5);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  std::string arg0 = "platform-sc", arg1 = "supervise";
  std::string arg2 = name;
  char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(lock_fd);
  ::close(report[1]);
  if (rc != 0) {
    ::close(report[0]);
    return base::Errorf("start the service supervisor {}: {}", program, std::strerror(rc));
  }
  std::string line = ReadLine(report[0]);
  ::close(report[0]);
  // The spawned process hands the supervision to a child of its own and ends at once.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  unsigned code = 0;
  if (line.rfind("ok ", 0) == 0) return {};
  if (std::sscanf(line.c_str(), "err %u", &code) == 1) return SystemError(code);
  return SystemError(kErrorProcessAborted);
}

base::Result<ServiceStatus> ScmControlService(const std::string& name, uint32_t control, uint32_t event_type) {
  if (!Installed(name)) return SystemError(kErrorServiceDoesNotExist);
  std::string dir = ServiceDir(name);
  ServiceStatus cur = CurrentStatus(dir);
  if (cur.State == kServiceStopped) return SystemError(kErrorServiceNotActive);
  uint32_t needed = control == kControlStop ? kAcceptStop : control == kControlShutdown ? kAcceptShutdown : 0;
  if (needed != 0 && (cur.Accepts & needed) == 0) {
    bool pending = cur.State == kServiceStartPending || cur.State == kServiceStopPending;
    return SystemError(pending ? kErrorServiceCannotAcceptCtrl : kErrorInvalidServiceControl);
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Errorf("socket: {}", std::strerror(errno));
  sockaddr_un addr;
  int dirfd;
  if (!SocketAddress(dir, addr, dirfd) || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (dirfd >= 0) ::close(dirfd);
    ::close(fd);
    return SystemError(kErrorServiceCannotAcceptCtrl);
  }
  if (dirfd >= 0) ::close(dirfd);
  SetTimeouts(fd, kControlTimeout + std::chrono::seconds(5));
  if (!WriteAll(fd, fmt::format("{} {}\n", control, event_type))) {
    ::close(fd);
    return SystemError(kErrorServiceCannotAcceptCtrl);
  }
  std::string reply = ReadLine(fd, 1 << 16);
  ::close(fd);
  nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return CurrentStatus(dir);
  return StatusFromJson(j);
}

// ---------------------------------------------------------------------------------------------
// The supervising process.

namespace emulation {

bool SupervisorAlive(const std::string& dir) {
  int fd = ::open((dir + "/supervisor.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

int RunSupervisor(const std::string& name) {
  constexpr int kLockFd = 3, kReportFd = 4;
  auto report = [&](const std::string& text) {
    WriteAll(kReportFd, text);
    ::close(kReportFd);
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

  int go[2], exec_err[2];
  if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(exec_err, O_CLOEXEC) != 0) {
    report("err 1067\n");
    return 1;
  }
  int out_fd = ::open((dir + "/stdout.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err_fd = ::open((dir + "/stderr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

  pid_t child = ::fork();
  if (child < 0) {
    report("err 1067\n");
    return 1;
  }
  if (child == 0) {
    // The service process: no start lock, no report pipe, a clean signal state, its own
    // standard files; it waits until its START_PENDING state is on record.
    sigset_t empty;
    sigemptyset(&empty);
    ::sigprocmask(SIG_SETMASK, &empty, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL);
    ResetInternalSignals();
    ::close(kLockFd);
    ::close(kReportFd);
    if (null_fd >= 0) ::dup2(null_fd, 0);
    if (out_fd >= 0) ::dup2(out_fd, 1);
    if (err_fd >= 0) ::dup2(err_fd, 2);
    char b;
    while (::read(go[0], &b, 1) < 0 && errno == EINTR) {
    }
    CloseOnExecAboveStandardStreams();
    ::execvpe(argv[0], argv.data(), envp.data());
    int e = errno;
    [[maybe_unused]] ssize_t w = ::write(exec_err[1], &e, sizeof e);
    _exit(127);
  }
  ::close(go[0]);
  ::close(exec_err[1]);
  if (out_fd >= 0) ::close(out_fd);
  if (err_fd >= 0) ::close(err_fd);
  if (null_fd >= 0) ::close(null_fd);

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
  [[maybe_unused]] ssize_t w = ::write(go[1], "g", 1);
  ::close(go[1]);
  int exec_errno = 0;
  ssize_t n;
  while ((n = ::read(exec_err[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  ::close(exec_err[0]);
  int wstatus = 0;
  if (n > 0) {
    while (::waitpid(child, &wstatus, 0) < 0 && errno == EINTR) {
    }
    uint32_t code = ErrnoToSystemError(exec_errno);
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

}  // namespace emulation

}  // namespace agent::platform
