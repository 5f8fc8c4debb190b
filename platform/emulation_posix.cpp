/*
 * Keeps each emulated service's status in plain files in the service's own folder, and supplies
 * the file and socket helpers used around them. A status report takes the folder's lock, appends
 * an event if the state changed, then replaces status.json by rename. Readers take no lock,
 * because the rename shows them either the old file or the new one. CurrentStatus additionally
 * checks that a supervisor still runs before believing a state other than stopped.
 */
#include "platform/emulation_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "libs/base/clock.h"
#include "libs/base/text.h"
#include "platform/errno_posix.h"
#include "platform/fd_posix.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/syserror.h"

namespace agent::platform::emulation {

namespace fs = std::filesystem;

std::string ServicesDir() { return EmulationRoot() + "/services"; }
std::string ServiceDir(const std::string& name) { return ServicesDir() + "/" + name; }

// Through the host layer's reader, whose descriptor no started process inherits (the service
// frame reads its status while the program may be starting commands).
base::Result<std::string> ReadFile(const std::string& path) { return platform::ReadFile(path); }

// An error while looking, such as a folder that may not be searched, counts as not existing.
bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

base::Error MakeDirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return ErrnoError(fmt::format("mkdir {}: {}", dir, ec.message()), ec.value());
  return {};
}

base::Error WriteFileAtomic(const std::string& path, const std::string& content, unsigned mode) {
  fs::path p(path);
  if (base::Error err = MakeDirs(p.parent_path().string())) return err;
  // The temporary file shares the target's folder because rename cannot cross file systems. The
  // process id keeps processes apart, but threads writing the same path get the same name and need
  // a lock around the call.
  std::string tmp = p.parent_path().string() + "/." + p.filename().string() + ".tmp" + std::to_string(::getpid());
  // The umask may reduce this mode, and a leftover file keeps its old one, so fchmod sets the
  // exact mode after the content is written.
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return ErrnoErrorf(errno, "open {}", tmp);
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd.get(), content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Closing and unlinking may change errno, so it is saved first.
      int e = errno;
      fd.Reset();
      ::unlink(tmp.c_str());
      return ErrnoErrorf(e, "write {}", tmp);
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd.get(), mode);
  fd.Reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return ErrnoErrorf(e, "rename {}", path);
  }
  return {};
}

std::string StatusJson(const ServiceStatus& s) {
  nlohmann::ordered_json j;
  j["state"] = ServiceStateName(s.State);
  j["pid"] = s.ProcessId;
  j["accepted"] = s.Accepts;
  j["win32_exit_code"] = s.Win32ExitCode;
  j["service_exit_code"] = s.ServiceSpecificExitCode;
  j["checkpoint"] = s.CheckPoint;
  j["wait_hint_ms"] = s.WaitHint;
  j["updated"] = base::FormatRFC3339Millis(base::SystemClock().Now());
  return j.dump();
}

ServiceStatus StatusFromJson(const nlohmann::json& j) {
  ServiceStatus s;
  // A missing, negative or non-numeric value reads as 0, so a damaged field does not fail the
  // whole status.
  auto num = [&](const char* key) -> uint32_t {
    auto it = j.find(key);
    return it != j.end() && it->is_number_unsigned() ? it->get<uint32_t>() : 0;
  };
  auto it = j.find("state");
  s.State = it != j.end() && it->is_string() ? ServiceStateFromName(it->get<std::string>()) : 0;
  s.ProcessId = num("pid");
  s.Accepts = num("accepted");
  s.Win32ExitCode = num("win32_exit_code");
  s.ServiceSpecificExitCode = num("service_exit_code");
  s.CheckPoint = num("checkpoint");
  s.WaitHint = num("wait_hint_ms");
  return s;
}

base::Error AppendLine(const std::string& path, const std::string& line) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd) return ErrnoErrorf(errno, "open {}", path);
  std::string data = line + "\n";
  ssize_t n = ::write(fd.get(), data.data(), data.size());
  if (n != static_cast<ssize_t>(data.size())) return ErrnoErrorf(errno, "write {}", path);
  return {};
}

namespace {

ServiceStatus Stopped() {
  ServiceStatus s;
  s.State = kServiceStopped;
  return s;
}

// Holds the folder's status lock for its life.
class StatusLock {
 public:
  // flock belongs to this one open of the file, so it shuts out threads as well as processes. A
  // second StatusLock on the same folder in the same thread would wait for itself forever.
  explicit StatusLock(const std::string& dir) : fd_(::open((dir + "/status.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    if (fd_) {
      while (::flock(fd_.get(), LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }

 private:
  UniqueFd fd_;
};


// The caller must hold the StatusLock, since comparing with the previous state and writing the new
// one have to be one step.
base::Error RecordLocked(const std::string& dir, const ServiceStatus& s) {
  // The event goes first: whoever reads a state from status.json finds its event recorded.
  ServiceStatus prev = ReadStatus(dir);
  // Without a status file ReadStatus answers STOPPED, so a first report of STOPPED would look like
  // no change and lose its event; the file check prevents that.
  if (prev.State != s.State || !Exists(dir + "/status.json")) {
    nlohmann::ordered_json ev;
    ev["time"] = base::FormatRFC3339Millis(base::SystemClock().Now());
    ev["state"] = ServiceStateName(s.State);
    ev["win32_exit_code"] = s.Win32ExitCode;
    if (base::Error err = AppendLine(dir + "/events.jsonl", ev.dump())) return err;
  }
  return WriteFileAtomic(dir + "/status.json", StatusJson(s) + "\n");
}

}  // namespace

ServiceStatus ReadStatus(const std::string& dir) {
  auto text = ReadFile(dir + "/status.json");
  if (!text) return Stopped();
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Stopped();
  ServiceStatus s = StatusFromJson(j);
  // State 0 means the file named no usable state, and callers are spared that value.
  if (s.State == 0) s.State = kServiceStopped;
  return s;
}

base::Error RecordStatus(const std::string& dir, const ServiceStatus& s) {
  if (base::Error err = MakeDirs(dir)) return err;
  StatusLock lock(dir);
  return RecordLocked(dir, s);
}

base::Error RecordStoppedUnlessReported(const std::string& dir, uint32_t win32_exit_code) {
  // The lock covers the check and the write, so the service cannot report between them.
  // RecordLocked is called directly because RecordStatus would take the lock again.
  StatusLock lock(dir);
  ServiceStatus prev = ReadStatus(dir);
  // STOPPED counts as reported only if the file exists; otherwise it is just ReadStatus's default.
  if (prev.State == kServiceStopped && Exists(dir + "/status.json")) return {};
  ServiceStatus s = Stopped();
  s.Win32ExitCode = win32_exit_code;
  return RecordLocked(dir, s);
}

// ---------------------------------------------------------------------------------------------
// Services.

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A slash would lead to another folder, the dot names to the services folder or its parent, and a
// NUL would cut the path short in system calls.
bool ValidServiceName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

bool Installed(const std::string& name) {
  return ValidServiceName(name) && Exists(ServiceDir(name) + "/service.json");
}

bool SocketAddress(const std::string& dir, sockaddr_un& addr, UniqueFd& dirfd) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  dirfd.Reset();
  std::string path = dir + "/control.sock";
  // One byte must remain for the closing NUL: with Linux's 108-byte sun_path, 107 characters fit
  // and 108 take the route through the descriptor.
  if (path.size() >= sizeof addr.sun_path) {
    dirfd.Reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dirfd) return false;
    path = fmt::format("/proc/self/fd/{}/control.sock", dirfd.get());
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  return true;
}

ServiceStatus CurrentStatus(const std::string& dir) {
  ServiceStatus s = ReadStatus(dir);
  if (s.State != kServiceStopped && !SupervisorAlive(dir)) {
    // Only the returned value changes; status.json keeps the old state. The fresh structure also
    // drops the dead process's id and accepted controls.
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
    // send works on sockets only, so a pipe or file falls back to write.
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadLine(int fd, size_t limit) {
  std::string out;
  char c;
  while (out.size() < limit) {
    // Reading byte by byte leaves whatever follows the line feed in the descriptor for the next
    // reader.
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // EOF, a timeout and a failure end the line just as a line feed does, so the caller gets what
    // had arrived, perhaps nothing.
    if (n <= 0 || c == '\n') break;
    out += c;
  }
  return out;
}

// The limit applies to each single send or receive, not to a whole message, and zero means waiting
// without limit.
void SetTimeouts(int fd, std::chrono::seconds d) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(d.count());
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

}  // namespace agent::platform::emulation
