// The controller side of the emulation's service control manager: creating, deleting, starting
// and controlling services through their folders and control sockets.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/emulation_posix.h"
#include "platform/errno_posix.h"
#include "platform/fd_posix.h"
#include "platform/scm.h"
#include "platform/spawn_posix.h"
#include "platform/syserror.h"

namespace agent::platform {

using namespace emulation;
namespace fs = std::filesystem;

namespace {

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

}  // namespace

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
  if (::unlink((dir + "/service.json").c_str()) != 0) return ErrnoErrorf(errno, "delete {}", dir);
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
  UniqueFd lock_fd(::open((dir + "/supervisor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!lock_fd) return ErrnoErrorf(errno, "open {}/supervisor.lock", dir);
  if (::flock(lock_fd.get(), LOCK_EX | LOCK_NB) != 0) {
    // A service that has reported STOPPED may still be ending its process (under a sanitizer, on a
    // loaded machine, that takes seconds); the manager starts it again all the same, so the start
    // waits for the old supervisor to let go of the lock, up to kStoppedProcessEndWait.
    bool got = false;
    if (ReadStatus(dir).State == kServiceStopped) {
      constexpr auto kPoll = std::chrono::milliseconds(20);
      for (auto waited = kPoll.zero(); waited < kStoppedProcessEndWait && !got; waited += kPoll) {
        std::this_thread::sleep_for(kPoll);
        got = ::flock(lock_fd.get(), LOCK_EX | LOCK_NB) == 0;
      }
    }
    if (!got) return SystemError(kErrorServiceAlreadyRunning);
  }
  UniqueFd report_r, report_w;
  if (!MakePipe(report_r, report_w)) return ErrnoErrorf(errno, "pipe");

  // The supervisor starts in a session of its own, with the start lock on descriptor 3, the
  // report pipe on 4 and no other descriptor beyond its standard ones, no terminal, an empty
  // signal mask and default signal dispositions.
  SpawnOptions spawn;
  spawn.program = SupervisorProgram();
  spawn.argv = {"platform-sc", "supervise", name};
  spawn.dups = {{3, lock_fd.get()}, {4, report_w.get()}};
  spawn.null_fds = {{0, O_RDONLY}, {1, O_WRONLY}, {2, O_WRONLY}};
  // Nothing else the starter holds open reaches the supervisor (and through it the service).
  spawn.close_from = 5;
  spawn.all_signals_default = true;
  spawn.group = SpawnOptions::Group::kNewSession;
  base::Result<pid_t> spawned = Spawn(spawn);
  lock_fd.Reset();
  report_w.Reset();
  if (!spawned) return base::Wrapf("start the service supervisor {}: {}", spawn.program, spawned.error());
  std::string line = ReadLine(report_r.get());
  report_r.Reset();
  // The spawned process hands the supervision to a child of its own and ends at once.
  while (::waitpid(*spawned, nullptr, 0) < 0 && errno == EINTR) {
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
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return ErrnoErrorf(errno, "socket");
  {
    sockaddr_un addr;
    UniqueFd dirfd;
    if (!SocketAddress(dir, addr, dirfd) ||
        ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return SystemError(kErrorServiceCannotAcceptCtrl);
    }
  }
  SetTimeouts(fd.get(), kControlTimeout + std::chrono::seconds(5));
  if (!WriteAll(fd.get(), fmt::format("{} {}\n", control, event_type))) return SystemError(kErrorServiceCannotAcceptCtrl);
  std::string reply = ReadLine(fd.get(), 1 << 16);
  fd.Reset();
  nlohmann::json j = nlohmann::json::parse(reply, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return CurrentStatus(dir);
  return StatusFromJson(j);
}

base::Result<uint32_t> ScmTerminateServiceProcess(const std::string& name) {
  if (!Installed(name)) return SystemError(kErrorServiceDoesNotExist);
  // The recorded process is the supervisor's child, which it has not reaped while its service is
  // not recorded stopped, so the number cannot belong to another process yet. A stopped process
  // (SIGSTOP) ends too.
  ServiceStatus cur = CurrentStatus(ServiceDir(name));
  if (cur.State == kServiceStopped || cur.ProcessId == 0) return SystemError(kErrorServiceNotActive);
  if (::kill(static_cast<pid_t>(cur.ProcessId), SIGKILL) != 0 && errno != ESRCH) {
    return ErrnoErrorf(errno, "end process {} of service {}", cur.ProcessId, name);
  }
  return cur.ProcessId;
}

}  // namespace agent::platform
