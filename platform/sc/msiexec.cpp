// msiexec: the Windows Installer emulation. A package is a JSON document
//
//   {"format": "platform-msi/1", "product": "...", "version": "...",
//    "files": {"relative/path": "<base64>", ...}, "executables": ["relative/path", ...],
//    "service": {"name": "...", "display_name": "...", "command": ["relative/exe", "args"...]}}
//
// whose paths are relative to %PROGRAMFILES%/Corvel/. Switches: /i P (install; with the property
// REINSTALL=ALL, and REINSTALLMODE=vomus as Windows Installer wants it, a reinstall: the same as
// a repair), /fvomus P (repair), /update P (patch: same as a repair), /x P (remove), /quiet,
// /l*+ LOG (append a line per step and the outcome to LOG). Exit status 0, 1619 when the package cannot be opened or
// parsed, 1603 for any other failure; every run appends {"time", "args", "exit"} to
// $PLATFORM_ROOT/installer/history.jsonl and an installed product is recorded in
// $PLATFORM_ROOT/installer/products/<product>.json. As with Windows Installer, whose service does
// the work while msiexec only waits for it, a run that has begun goes on to its end when its
// caller kills msiexec (an upgrade of the caller's own service stops the caller, which ends what
// it started). While a run is under way it holds the lock on $PLATFORM_ROOT/installer/_MSIExecute,
// as Windows Installer holds its mutex _MSIExecute.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "libs/base/clock.h"
#include "libs/base/error.h"
#include "libs/base/text.h"
#include "libs/core/base64.h"
#include "platform/emulation_posix.h"
#include "platform/fd_posix.h"
#include "platform/install_paths.h"
#include "platform/process.h"
#include "platform/sc/tool.h"
#include "platform/scm.h"
#include "platform/syserror.h"

namespace agent::platform::sctool {

namespace {

namespace fs = std::filesystem;

constexpr int kSuccess = 0;
constexpr int kInstallFailure = 1603;      // ERROR_INSTALL_FAILURE
constexpr int kPackageOpenFailed = 1619;   // ERROR_INSTALL_PACKAGE_OPEN_FAILED
constexpr const char* kFormat = "platform-msi/1";
// How long a service that is starting or stopping is waited for.
constexpr std::chrono::seconds kPendingWait{60};

struct Package {
  std::string product;
  std::string version;
  std::map<std::string, std::string> files;  // relative path -> bytes
  std::vector<std::string> executables;
  std::optional<ServiceDefinition> service;  // command[0] relative to the base path
};

// A failure with the exit status it ends the run with.
struct Failure {
  int status;
  std::string text;
};

std::string InstallerDir() { return EmulationRoot() + "/installer"; }

// %PROGRAMFILES%/Corvel/, the folder every package path is relative to.
std::string BasePath() {
  const char* pf = std::getenv("PROGRAMFILES");
  std::string root = pf != nullptr && *pf != '\0' ? pf : DefaultProgramFiles();
  return root + "/Corvel/";
}

// A path inside the base folder: relative, no empty, "." or ".." part.
bool SafeRelative(const std::string& path) {
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string::npos) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::optional<Failure> Invalid(const std::string& path, const std::string& why) {
  return Failure{kPackageOpenFailed, fmt::format("package {} cannot be used: {}", path, why)};
}

std::optional<Failure> ParsePackage(const std::string& path, Package& out) {
  auto text = emulation::ReadFile(path);
  if (!text) return Failure{kPackageOpenFailed, fmt::format("package {} cannot be opened: {}", path, text.error())};
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Invalid(path, "not a JSON object");
  auto text_of = [&](const nlohmann::json& o, const char* key, std::string& dst) {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return false;
    dst = it->get<std::string>();
    return true;
  };
  std::string format;
  if (!text_of(j, "format", format) || format != kFormat) return Invalid(path, fmt::format("format is not {}", kFormat));
  if (!text_of(j, "product", out.product) || out.product.empty() || !SafeRelative(out.product) ||
      out.product.find('/') != std::string::npos) {
    return Invalid(path, "product is not a plain name");
  }
  if (!text_of(j, "version", out.version)) return Invalid(path, "version is not text");
  if (auto files = j.find("files"); files != j.end()) {
    if (!files->is_object()) return Invalid(path, "files is not an object");
    for (const auto& [rel, content] : files->items()) {
      if (!SafeRelative(rel)) return Invalid(path, fmt::format("file path {:?} leaves the install folder", rel));
      if (!content.is_string()) return Invalid(path, fmt::format("file {:?} is not Base64 text", rel));
      auto bytes = core::DecodeStdBase64(content.get<std::string>());
      if (!bytes) return Invalid(path, fmt::format("file {:?} is not Base64 text", rel));
      out.files[rel] = std::move(*bytes);
    }
  }
  if (auto execs = j.find("executables"); execs != j.end()) {
    if (!execs->is_array()) return Invalid(path, "executables is not a list");
    for (const auto& e : *execs) {
      if (!e.is_string() || !out.files.count(e.get<std::string>())) {
        return Invalid(path, "an executable is not one of the package's files");
      }
      out.executables.push_back(e.get<std::string>());
    }
  }
  if (auto svc = j.find("service"); svc != j.end() && !svc->is_null()) {
    if (!svc->is_object()) return Invalid(path, "service is not an object");
    ServiceDefinition def;
    if (!text_of(*svc, "name", def.name) || def.name.empty()) return Invalid(path, "the service has no name");
    text_of(*svc, "display_name", def.display_name);
    text_of(*svc, "description", def.description);
    if (def.display_name.empty()) def.display_name = def.name;
    auto cmd = svc->find("command");
    if (cmd == svc->end() || !cmd->is_array() || cmd->empty()) return Invalid(path, "the service has no command");
    for (const auto& a : *cmd) {
      if (!a.is_string()) return Invalid(path, "the service command is not a list of texts");
      def.command.push_back(a.get<std::string>());
    }
    if (!SafeRelative(def.command[0])) return Invalid(path, "the service program leaves the install folder");
    out.service = std::move(def);
  }
  return std::nullopt;
}

// One run: its switches, its log and its steps.
class Run {
 public:
  explicit Run(std::vector<std::string> args) : args_(std::move(args)) {}

  int Execute() {
    // Held to the end, history line included: while it is held, a run is under way.
    UniqueFd running = emulation::HoldInstallerLock();
    int status = Main();
    if (!log_.empty()) {
      Log(status == kSuccess ? "Product: the installation operation completed successfully."
                             : fmt::format("Product: the installation operation failed. Error status {}.", status));
    }
    nlohmann::ordered_json h;
    h["time"] = base::FormatRFC3339Millis(base::SystemClock().Now());
    h["args"] = args_;
    h["exit"] = status;
    (void)emulation::MakeDirs(InstallerDir());
    // The history is a record for tests; a run does not fail for want of it.
    (void)emulation::AppendLine(InstallerDir() + "/history.jsonl", h.dump());
    return status;
  }

 private:
  int Main() {
    std::string action, package, properties;
    bool reinstall = false;
    for (size_t i = 0; i < args_.size(); ++i) {
      const std::string& a = args_[i];
      if (a.starts_with("REINSTALL=") || a.starts_with("REINSTALLMODE=")) {
        if (a.ends_with("=")) return Usage();
        reinstall = reinstall || a.starts_with("REINSTALL=");
        properties += " " + a;
      } else if (a == "/i" || a == "/fvomus" || a == "/update" || a == "/x") {
        if (!action.empty() || i + 1 >= args_.size()) return Usage();
        action = a;
        package = args_[++i];
      } else if (a == "/quiet") {
        continue;
      } else if (a == "/l*+") {
        if (i + 1 >= args_.size()) return Usage();
        log_ = args_[++i];
      } else {
        return Usage();
      }
    }
    // The reinstall properties belong to an install.
    if (action.empty() || (!properties.empty() && action != "/i")) return Usage();
    Log(fmt::format("=== Logging started: {} {}{} ===", action, package, properties));

    Package p;
    if (auto f = ParsePackage(package, p)) return Fail(*f);
    Log(fmt::format("Product: {} version {}", p.product, p.version));
    std::optional<Failure> f;
    if (action == "/i" && !reinstall) {
      f = Install(p);
    } else if (action == "/x") {
      f = Remove(p);
    } else {
      f = Repair(p);
    }
    if (f) return Fail(*f);
    return kSuccess;
  }

  int Usage() {
    std::fputs("usage: msiexec {/i|/fvomus|/update|/x} PACKAGE [/quiet] [/l*+ LOG]\n"
               "       msiexec /i PACKAGE REINSTALL=ALL [REINSTALLMODE=vomus] [/quiet] [/l*+ LOG]\n",
               stderr);
    return kInstallFailure;
  }

  int Fail(const Failure& f) {
    std::fprintf(stderr, "msiexec: %s\n", f.text.c_str());
    Log("Error: " + f.text);
    return f.status;
  }

  void Log(const std::string& line) {
    if (log_.empty()) return;
    std::string text = fmt::format("MSI (emulation) [{}]: {}", base::FormatRFC3339Millis(base::SystemClock().Now()), line);
    if (base::Error err = emulation::AppendLine(log_, text)) {
      std::fprintf(stderr, "msiexec: cannot write the log: %s\n", err.Text().c_str());
    }
  }

  static std::optional<Failure> Failed(const std::string& what, const base::Error& err) {
    return Failure{kInstallFailure, fmt::format("{}: {}", what, err)};
  }

  std::optional<Failure> WriteFiles(const Package& p) {
    const std::string base = BasePath();
    for (const auto& [rel, bytes] : p.files) {
      bool exec = std::find(p.executables.begin(), p.executables.end(), rel) != p.executables.end();
      if (base::Error err = emulation::WriteFileAtomic(base + rel, bytes, exec ? 0755 : 0644)) {
        return Failed("writing " + rel, err);
      }
      Log("File written: " + base + rel);
    }
    return std::nullopt;
  }

  // The service as the package defines it, its program made absolute.
  static ServiceDefinition Definition(const Package& p) {
    ServiceDefinition def = *p.service;
    def.command[0] = BasePath() + def.command[0];
    return def;
  }

  std::optional<Failure> StartService(const std::string& name) {
    auto s = ScmQueryStatus(name);
    if (!s) return Failed("querying service " + name, s.error());
    if (s->State != kServiceStopped) return std::nullopt;
    if (base::Error err = ScmStartService(name)) return Failed("starting service " + name, err);
    Log("Service started: " + name);
    return std::nullopt;
  }

  std::optional<Failure> StopService(const std::string& name) {
    auto s = ScmQueryStatus(name);
    if (!s) return Failed("querying service " + name, s.error());
    // A service that is still starting accepts no control yet: Windows Installer waits for it to
    // come up (or down) before it asks it to stop.
    for (auto end = std::chrono::steady_clock::now() + kPendingWait; s->State == kServiceStartPending;) {
      if (std::chrono::steady_clock::now() >= end) {
        return Failed("stopping service " + name, SystemError(kErrorServiceRequestTimeout));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      s = ScmQueryStatus(name);
      if (!s) return Failed("querying service " + name, s.error());
    }
    if (s->State != kServiceStopped) {
      auto c = ScmControlService(name, kControlStop);
      if (!c && SystemErrorCode(c.error()) != kErrorServiceNotActive) return Failed("stopping service " + name, c.error());
    }
    if (!WaitStopped(name, kPendingWait)) {
      return Failed("stopping service " + name, SystemError(kErrorServiceRequestTimeout));
    }
    Log("Service stopped: " + name);
    return std::nullopt;
  }

  std::optional<Failure> RecordProduct(const Package& p) {
    nlohmann::ordered_json j;
    j["product"] = p.product;
    j["version"] = p.version;
    j["installed"] = base::FormatRFC3339Millis(base::SystemClock().Now());
    j["files"] = nlohmann::json::array();
    for (const auto& [rel, bytes] : p.files) j["files"].push_back(rel);
    j["service"] = p.service ? p.service->name : "";
    if (base::Error err = emulation::WriteFileAtomic(ProductRecord(p), j.dump(2) + "\n")) {
      return Failed("recording the product", err);
    }
    Log("Product recorded: " + p.product);
    return std::nullopt;
  }

  static std::string ProductRecord(const Package& p) { return InstallerDir() + "/products/" + p.product + ".json"; }

  std::optional<Failure> Install(const Package& p) {
    if (auto f = WriteFiles(p)) return f;
    if (p.service) {
      auto exists = ScmServiceDefinition(p.service->name);
      if (!exists) {
        if (SystemErrorCode(exists.error()) != kErrorServiceDoesNotExist) {
          return Failed("looking up service " + p.service->name, exists.error());
        }
        if (base::Error err = ScmCreateService(Definition(p))) return Failed("creating service " + p.service->name, err);
        Log("Service created: " + p.service->name);
      }
      if (auto f = StartService(p.service->name)) return f;
    }
    return RecordProduct(p);
  }

  std::optional<Failure> Repair(const Package& p) {
    bool exists = false;
    if (p.service) {
      auto def = ScmServiceDefinition(p.service->name);
      exists = def.ok();
      if (!exists && SystemErrorCode(def.error()) != kErrorServiceDoesNotExist) {
        return Failed("looking up service " + p.service->name, def.error());
      }
      if (exists) {
        if (auto f = StopService(p.service->name)) return f;
      }
    }
    if (auto f = WriteFiles(p)) return f;
    if (p.service) {
      base::Error err = exists ? emulation::UpdateServiceDefinition(Definition(p)) : ScmCreateService(Definition(p));
      if (err) return Failed("defining service " + p.service->name, err);
      Log((exists ? "Service updated: " : "Service created: ") + p.service->name);
      if (auto f = StartService(p.service->name)) return f;
    }
    return RecordProduct(p);
  }

  std::optional<Failure> Remove(const Package& p) {
    const std::string record = ProductRecord(p);
    bool installed = emulation::Exists(record);
    if (p.service) {
      auto def = ScmServiceDefinition(p.service->name);
      if (def) {
        installed = true;
        if (auto f = StopService(p.service->name)) return f;
        if (base::Error err = ScmDeleteService(p.service->name)) return Failed("deleting service " + p.service->name, err);
        Log("Service deleted: " + p.service->name);
      } else if (SystemErrorCode(def.error()) != kErrorServiceDoesNotExist) {
        return Failed("looking up service " + p.service->name, def.error());
      }
    }
    if (!installed) return Failure{kInstallFailure, fmt::format("product {} is not installed", p.product)};
    const std::string base = BasePath();
    for (const auto& [rel, bytes] : p.files) {
      std::error_code ec;
      fs::remove(base + rel, ec);
      if (ec) return Failed("removing " + rel, base::Error::New(ec.message()));
      Log("File removed: " + base + rel);
    }
    std::error_code ec;
    fs::remove(record, ec);
    if (ec) return Failed("removing the product record", base::Error::New(ec.message()));
    Log("Product removed: " + p.product);
    return std::nullopt;
  }

  std::vector<std::string> args_;
  std::string log_;
};

}  // namespace

int Msiexec(const std::vector<std::string>& args) {
  // The run in a session of its own, out of reach of a kill of this process's group; this
  // process waits for it and ends with its status.
  std::fflush(nullptr);
  pid_t run = ::fork();
  if (run < 0) return Run(args).Execute();
  if (run == 0) {
    ::setsid();
    // Its caller's pipes may close under it.
    ::signal(SIGPIPE, SIG_IGN);
    int status = Run(args).Execute();
    std::fflush(nullptr);
    _exit(status);
  }
  int status = 0;
  while (::waitpid(run, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : kInstallFailure;
}

}  // namespace agent::platform::sctool
