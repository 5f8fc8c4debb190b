#include "platform/emulation_posix.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "libs/base/clock.h"
#include "libs/base/text.h"
#include "platform/files.h"
#include "platform/process.h"

namespace agent::platform::emulation {

namespace fs = std::filesystem;

std::string ServicesDir() { return EmulationRoot() + "/services"; }
std::string ServiceDir(const std::string& name) { return ServicesDir() + "/" + name; }

// Through the host layer's reader, whose descriptor no started process inherits (the service
// frame reads its status while the program may be starting commands).
base::Result<std::string> ReadFile(const std::string& path) { return platform::ReadFile(path); }

bool Exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

base::Error MakeDirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Errorf("mkdir {}: {}", dir, ec.message());
  return {};
}

base::Error WriteFileAtomic(const std::string& path, const std::string& content, unsigned mode) {
  fs::path p(path);
  if (base::Error err = MakeDirs(p.parent_path().string())) return err;
  std::string tmp = p.parent_path().string() + "/." + p.filename().string() + ".tmp" + std::to_string(::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::Errorf("open {}: {}", tmp, std::strerror(errno));
  size_t off = 0;
  while (off < content.size()) {
    ssize_t n = ::write(fd, content.data() + off, content.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return base::Errorf("write {}: {}", tmp, std::strerror(e));
    }
    off += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return base::Errorf("rename {}: {}", path, std::strerror(e));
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
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return base::Errorf("open {}: {}", path, std::strerror(errno));
  std::string data = line + "\n";
  ssize_t n = ::write(fd, data.data(), data.size());
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(data.size())) return base::Errorf("write {}: {}", path, std::strerror(e));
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
  explicit StatusLock(const std::string& dir) {
    fd_ = ::open((dir + "/status.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~StatusLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StatusLock(const StatusLock&) = delete;
  StatusLock& operator=(const StatusLock&) = delete;

 private:
  int fd_ = -1;
};


base::Error RecordLocked(const std::string& dir, const ServiceStatus& s) {
  // The event goes first: whoever reads a state from status.json finds its event recorded.
  ServiceStatus prev = ReadStatus(dir);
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
  if (s.State == 0) s.State = kServiceStopped;
  return s;
}

base::Error RecordStatus(const std::string& dir, const ServiceStatus& s) {
  if (base::Error err = MakeDirs(dir)) return err;
  StatusLock lock(dir);
  return RecordLocked(dir, s);
}

base::Error RecordStoppedUnlessReported(const std::string& dir, uint32_t win32_exit_code) {
  StatusLock lock(dir);
  ServiceStatus prev = ReadStatus(dir);
  if (prev.State == kServiceStopped && Exists(dir + "/status.json")) return {};
  ServiceStatus s = Stopped();
  s.Win32ExitCode = win32_exit_code;
  return RecordLocked(dir, s);
}

}  // namespace agent::platform::emulation
