// platform-sc: the emulated service control manager's command line.
//
//   platform-sc create NAME [--display TEXT] [--description TEXT] [--env K=V]... -- ARGV...
//   platform-sc delete NAME
//   platform-sc start NAME
//   platform-sc stop NAME [--wait SECONDS]   (waits until STOPPED and the process has ended)
//   platform-sc control NAME CODE [EVENT_TYPE]
//   platform-sc query NAME
//   platform-sc list
//
// A failure prints the Windows call and error in full on standard error ("[SC] QueryServiceStatus
// FAILED 1060:" and the error's text), as sc does, and ends with the error's number as the exit
// status; the system keeps only its low 8 bits (1060 gives 36), so the printed number is the one
// to read.
// Called as `net`: `net start NAME` and `net stop NAME`; a failure prints "System error N has
// occurred." and the error's text, and ends with status 2, as net does.
// Called as `msiexec`: the Windows Installer emulation (msiexec.cpp).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/base/text.h"
#include "platform/emulation_posix.h"
#include "platform/scm.h"
#include "platform/sc/tool.h"
#include "platform/syserror.h"

namespace agent::platform::sctool {

bool WaitStopped(const std::string& name, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto s = ScmQueryStatus(name);
    if (!s) return true;
    if (s->State == kServiceStopped && !emulation::SupervisorAlive(emulation::ServiceDir(name))) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace agent::platform::sctool

namespace {

using namespace agent::platform;
using sctool::WaitStopped;

int Usage() {
  std::fputs(
      "usage:\n"
      "  platform-sc create NAME [--display TEXT] [--description TEXT] [--env K=V]... -- ARGV...\n"
      "  platform-sc delete NAME\n"
      "  platform-sc start NAME\n"
      "  platform-sc stop NAME [--wait SECONDS]\n"
      "  platform-sc control NAME CODE [EVENT_TYPE]\n"
      "  platform-sc query NAME\n"
      "  platform-sc list\n",
      stderr);
  return 2;
}

int Fail(const std::string& what, const base::Error& err) {
  auto code = SystemErrorCode(err);
  if (code) {
    std::fprintf(stderr, "[SC] %s FAILED %u:\n\n%s\n", what.c_str(), *code, err.Text().c_str());
    return static_cast<int>(*code);
  }
  std::fprintf(stderr, "[SC] %s FAILED:\n\n%s\n", what.c_str(), err.Text().c_str());
  return 1;
}

// The status as the service folder holds it, or as the manager sees it when the file is stale.
std::string StatusLine(const std::string& name, const ServiceStatus& s) {
  auto text = emulation::ReadFile(emulation::ServiceDir(name) + "/status.json");
  if (text) {
    nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
    if (!j.is_discarded() && j.is_object() && emulation::StatusFromJson(j).State == s.State) {
      while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
      return *text;
    }
  }
  return emulation::StatusJson(s);
}

// The longest wait `stop --wait` takes, in seconds (some 31 years): its deadline stays well
// within the clock's range.
constexpr double kMaxWaitSeconds = 1e9;

// A wait in seconds: a finite number from 0 to kMaxWaitSeconds, fractions allowed.
std::optional<std::chrono::milliseconds> ParseWait(const std::string& text) {
  auto v = base::ParseFloat(text);
  if (!v || !std::isfinite(*v) || *v < 0 || *v > kMaxWaitSeconds) return std::nullopt;
  return std::chrono::milliseconds(static_cast<long long>(*v * 1000));
}

bool ParseU32(const std::string& text, uint32_t& out) {
  auto v = base::ParseUint(text, 32);
  if (!v) return false;
  out = static_cast<uint32_t>(*v);
  return true;
}

int Create(const std::vector<std::string>& a) {
  if (a.size() < 2) return Usage();
  ServiceDefinition def;
  def.name = a[1];
  size_t i = 2;
  for (; i < a.size(); ++i) {
    if (a[i] == "--") {
      ++i;
      break;
    }
    if (i + 1 >= a.size()) return Usage();
    if (a[i] == "--display") {
      def.display_name = a[++i];
    } else if (a[i] == "--description") {
      def.description = a[++i];
    } else if (a[i] == "--env") {
      std::string kv = a[++i];
      size_t eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) return Usage();
      def.env[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else {
      return Usage();
    }
  }
  def.command.assign(a.begin() + static_cast<long>(i), a.end());
  if (def.command.empty()) return Usage();
  if (def.display_name.empty()) def.display_name = def.name;
  if (base::Error err = ScmCreateService(def)) return Fail("CreateService", err);
  std::puts("[SC] CreateService SUCCESS");
  return 0;
}

int Sc(const std::vector<std::string>& a) {
  if (a.empty()) return Usage();
  const std::string& cmd = a[0];
  if (cmd == "create") return Create(a);
  if (cmd == "list") {
    if (a.size() != 1) return Usage();
    auto names = ScmListServices();
    if (!names) return Fail("EnumServicesStatus", names.error());
    for (const std::string& n : *names) {
      auto s = ScmQueryStatus(n);
      std::printf("%s\t%s\n", n.c_str(), s ? ServiceStateName(s->State).c_str() : "UNKNOWN");
    }
    return 0;
  }
  if (cmd == "supervise") {
    if (a.size() != 2) return Usage();
    return emulation::RunSupervisor(a[1]);
  }
  if (a.size() < 2) return Usage();
  const std::string& name = a[1];
  if (cmd == "delete") {
    if (a.size() != 2) return Usage();
    if (base::Error err = ScmDeleteService(name)) return Fail("DeleteService", err);
    std::puts("[SC] DeleteService SUCCESS");
    return 0;
  }
  if (cmd == "start") {
    if (a.size() != 2) return Usage();
    if (base::Error err = ScmStartService(name)) return Fail("StartService", err);
    auto s = ScmQueryStatus(name);
    if (s) std::puts(StatusLine(name, *s).c_str());
    return 0;
  }
  if (cmd == "query") {
    if (a.size() != 2) return Usage();
    auto s = ScmQueryStatus(name);
    if (!s) return Fail("QueryServiceStatus", s.error());
    std::puts(StatusLine(name, *s).c_str());
    return 0;
  }
  if (cmd == "stop") {
    std::optional<std::chrono::milliseconds> wait;
    if (a.size() == 4 && a[2] == "--wait") {
      wait = ParseWait(a[3]);
      if (!wait) {
        std::fprintf(stderr, "platform-sc: --wait takes a number of seconds from 0 to %.0f, not \"%s\"\n",
                     kMaxWaitSeconds, a[3].c_str());
        return 2;
      }
    } else if (a.size() != 2) {
      return Usage();
    }
    auto s = ScmControlService(name, kControlStop);
    if (!s) return Fail("ControlService", s.error());
    if (wait) {
      if (!WaitStopped(name, *wait)) {
        return Fail("ControlService", SystemError(kErrorServiceRequestTimeout));
      }
      auto q = ScmQueryStatus(name);
      if (q) s = *q;
    }
    std::puts(StatusLine(name, *s).c_str());
    return 0;
  }
  if (cmd == "control") {
    uint32_t code = 0, event = 0;
    if (a.size() < 3 || a.size() > 4 || !ParseU32(a[2], code) || (a.size() == 4 && !ParseU32(a[3], event))) {
      return Usage();
    }
    auto s = ScmControlService(name, code, event);
    if (!s) return Fail("ControlService", s.error());
    std::puts(emulation::StatusJson(*s).c_str());
    return 0;
  }
  return Usage();
}

int NetFail(const base::Error& err) {
  auto code = SystemErrorCode(err);
  if (code) {
    std::fprintf(stderr, "System error %u has occurred.\n\n%s\n\n", *code, err.Text().c_str());
  } else {
    std::fprintf(stderr, "%s\n\n", err.Text().c_str());
  }
  return 2;
}

// `net start NAME` / `net stop NAME`: NAME is the service name or its display name; both wait
// for the change to finish, as net does.
int Net(const std::vector<std::string>& a) {
  if (a.size() != 2 || (a[0] != "start" && a[0] != "stop")) {
    std::fputs("usage: net start NAME | net stop NAME\n", stderr);
    return 1;
  }
  std::string name = a[1];
  auto def = ScmServiceDefinition(name);
  if (!def) {
    auto names = ScmListServices();
    if (names) {
      for (const std::string& n : *names) {
        auto d = ScmServiceDefinition(n);
        if (d && d->display_name == a[1]) {
          name = n;
          def = d;
          break;
        }
      }
    }
  }
  if (!def) return NetFail(def.error());
  std::string display = def->display_name.empty() ? name : def->display_name;
  if (a[0] == "start") {
    if (base::Error err = ScmStartService(name)) return NetFail(err);
    std::printf("The %s service is starting.\n", display.c_str());
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
      auto s = ScmQueryStatus(name);
      if (s && s->State == kServiceRunning) break;
      if (!s || s->State == kServiceStopped || std::chrono::steady_clock::now() >= end) {
        std::fprintf(stderr, "The %s service could not be started.\n\n", display.c_str());
        return 2;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("The %s service was started successfully.\n\n", display.c_str());
    return 0;
  }
  auto s = ScmControlService(name, kControlStop);
  if (!s) return NetFail(s.error());
  std::printf("The %s service is stopping.\n", display.c_str());
  if (!WaitStopped(name, std::chrono::seconds(60))) {
    std::fprintf(stderr, "The %s service could not be stopped.\n\n", display.c_str());
    return 2;
  }
  std::printf("The %s service was stopped successfully.\n\n", display.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  size_t slash = self.rfind('/');
  if (slash != std::string::npos) self = self.substr(slash + 1);
  std::vector<std::string> args(argv + 1, argv + argc);
  if (self == "net") return Net(args);
  if (self == "msiexec") return sctool::Msiexec(args);
  return Sc(args);
}
